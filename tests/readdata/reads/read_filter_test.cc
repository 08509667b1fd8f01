/*
 * Checks that template builders enter themselves in the filter registry under their given names,
 * and that create() hands its options to the new filter and returns null when the filter refuses
 * them. The test filter stores what it was given in a static, so the text can still be read
 * through the base pointer create() returns.
 */
#include "readdata/reads/read_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class PickyFilter : public ReadFilter {
 public:
  PickyFilter() { name = "PickyFilter"; }
  Read* filter(Read* read) override { return read; }
  bool parseOptions(const char* options) override {
    // Null gets its own text, so a test can tell it from an empty string.
    seen = options ? options : "(null)";
    return !options || strcmp(options, "bad") != 0;
  }
  static inline std::string seen;
};

TemplateReadFilterBuilder<PickyFilter> visible("UnitPicky");
TemplateReadFilterBuilder<PickyFilter> hidden("_UnitPicky");

TEST(ReadFilterRegistry, BuildersRegisterAndHideUnderscoreNames) {
  const ReadFilterRegistry& registry = readFilterRegistry();
  ASSERT_EQ(registry.at("UnitPicky"), &visible);
  EXPECT_TRUE(registry.at("UnitPicky")->isVisible());
  EXPECT_FALSE(registry.at("_UnitPicky")->isVisible());
}

TEST(ReadFilterRegistry, TemplateBuilderParsesOptionsAndRefusesBadOnes) {
  std::unique_ptr<ReadFilter> plain(visible.create(nullptr));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->name, "PickyFilter");
  EXPECT_EQ(PickyFilter::seen, "(null)");
  EXPECT_EQ(plain->getPending(), nullptr);

  std::unique_ptr<ReadFilter> with(visible.create("a=1"));
  EXPECT_NE(with, nullptr);
  EXPECT_EQ(PickyFilter::seen, "a=1");
  EXPECT_EQ(visible.create("bad"), nullptr);
}

}  // namespace
