/*
 * Checks that registering a builder under kind 1 puts it in the INFO map and under kinds 2 and 7
 * in the FORMAT map, and that a repeated name replaces the earlier builder.
 */
#include "algo/vcall/core/annotator_registry.h"

#include <gtest/gtest.h>

namespace {

class NullBuilder : public AnnotatorBuilder {
 public:
  Annotator* create(int) override { return nullptr; }
  AnnotationRawData* newRawData(const char*) override { return nullptr; }
};

// Static lifetime matters: the registries still hold these addresses after the test ends.
NullBuilder first, second;

TEST(AnnotatorRegistry, KindOneIsInfoAnyOtherKindIsFormat) {
  registerAnnotator("UNIT_INFO", 1, &first);
  registerAnnotator("UNIT_FORMAT", 2, &first);
  registerAnnotator("UNIT_ODD", 7, &first);
  EXPECT_EQ(infoAnnotatorRegistry.at("UNIT_INFO"), &first);
  EXPECT_EQ(infoAnnotatorRegistry.count("UNIT_FORMAT"), 0u);
  EXPECT_EQ(formatAnnotatorRegistry.at("UNIT_FORMAT"), &first);
  EXPECT_EQ(formatAnnotatorRegistry.at("UNIT_ODD"), &first);

  registerAnnotator("UNIT_INFO", 1, &second);
  EXPECT_EQ(infoAnnotatorRegistry.at("UNIT_INFO"), &second);
}

}  // namespace
