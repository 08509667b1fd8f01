/*
 * Checks that a table of kernel variants is resolved by its order: the first entry whose test
 * passes for the given CpuFeatures is chosen. A pin replaces that choice until unpin restores it.
 * The features are built by hand, so the results do not depend on the machine running the test.
 */
#include "base/simd_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kernel = int (*)(int);
// The kernels add 2, 1 and 0, so the result shows which one ran: 5 gives 7, 6 or 5.
int wide(int x) { return x + 2; }
int narrow(int x) { return x + 1; }
int scalar(int x) { return x; }

// Order is preference. The null test of scalar passes for any features, so entries after it would
// not be chosen.
const SimdVariant<Kernel> kVariants[] = {
    {"wide", [](const CpuFeatures& f) { return f.avx2; }, wide},
    {"narrow", [](const CpuFeatures& f) { return f.sse41; }, narrow},
    {"scalar", nullptr, scalar},
};

CpuFeatures with(bool sse41, bool avx2) {
  CpuFeatures f;
  f.sse41 = sse41;
  f.avx2 = avx2;
  return f;
}

TEST(SimdChoice, TakesTheFirstVariantTheProcessorRuns) {
  const struct {
    bool sse41, avx2;
    const char* chosen;
  } cases[] = {
      {true, true, "wide"},
      {false, true, "wide"},
      {true, false, "narrow"},
      {false, false, "scalar"},
  };
  for (const auto& c : cases) {
    const SimdChoice<Kernel> choice(kVariants, with(c.sse41, c.avx2));
    EXPECT_STREQ(choice.chosen().name, c.chosen);
    EXPECT_STREQ(choice.best().name, c.chosen);
    EXPECT_EQ(choice.kernel(), choice.chosen().kernel);
  }
}

TEST(SimdChoice, PinsOnlyWhatTheProcessorRunsAndUnpinsToTheStartUpChoice) {
  SimdChoice<Kernel> choice(kVariants, with(true, false));
  EXPECT_FALSE(choice.pin("wide"));  // the processor lacks it
  EXPECT_FALSE(choice.pin("nosuch"));
  EXPECT_STREQ(choice.chosen().name, "narrow");
  EXPECT_TRUE(choice.pin("scalar"));
  EXPECT_EQ(choice.kernel()(5), 5);
  EXPECT_STREQ(choice.best().name, "narrow");
  choice.unpin();
  EXPECT_EQ(choice.kernel()(5), 6);

  std::string runnable;
  for (const SimdVariant<Kernel>& v : choice)
    if (choice.runs(v)) runnable += std::string(v.name) + " ";
  EXPECT_EQ(runnable, "narrow scalar ");
}

}  // namespace
