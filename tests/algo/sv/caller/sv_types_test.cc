/*
 * Checks how a comma-separated list of types becomes a bit mask, how a mask is printed, and some
 * entries of the read prefix table. Names match in either letter case, and an unknown one is
 * reported on stderr while the rest of the list still counts.
 */
#include "algo/sv/caller/sv_types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A removal holds even when it comes before the ALL it cuts into: "-DEL,ALL" ends without DEL.
// "-ALL" is no removal and sets the same four bits as "ALL".
TEST(SvTypes, ParseTable) {
  struct Case {
    const char* text;
    SvTypeMask lowBits;  // the four bits that are tested
    const char* messages;
  };
  const Case cases[] = {
      {"del,Inv", kSvMaskDEL | kSvMaskINV, ""},
      {"ALL", 15, ""},
      {"-ALL", 15, ""},
      {"ALL,-DEL,-INV", kSvMaskDUP | kSvMaskFUS, ""},
      {"-DEL,ALL", kSvMaskINV | kSvMaskDUP | kSvMaskFUS, ""},
      {"ALL,-DUP", kSvMaskDEL | kSvMaskINV | kSvMaskFUS, ""},
      {"-DEL", 0, ""},
      {"fus", kSvMaskFUS, ""},
      {"DEL,FOO", kSvMaskDEL, "Error: unrecognized SV Type: FOO\n"},
      {"DEL,,INV", kSvMaskDEL | kSvMaskINV, "Error: unrecognized SV Type: \n"},
      {"dup,-bar", kSvMaskDUP, "Error: unrecognized SV Type: BAR\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    SvTypeMask mask = parseSvTypes(c.text);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mask & 15, c.lowBits) << c.text;
    EXPECT_EQ(err, c.messages) << c.text;
  }
  EXPECT_EQ(parseSvTypes("ALL"), kSvMaskALL);
}

TEST(SvTypes, DefaultSelectionAndMessage) {
  EXPECT_EQ(svSelectionLine(selectSvTypes("", 0)), "SV detections with FUS \n");
  EXPECT_EQ(svSelectionLine(selectSvTypes("", 1)), "SV detections with DEL INV DUP \n");
  // 11 is 8 + 2 + 1, so the bit worth 4, DUP, is the one left out.
  EXPECT_EQ(svSelectionLine(11), "SV detections with DEL INV FUS \n");
  EXPECT_EQ(svSelectionLine(0), "SV detections with \n");
  // A given text wins over the default of either mode.
  EXPECT_EQ(selectSvTypes("DEL", 0), kSvMaskDEL);
  EXPECT_EQ(selectSvTypes("-DEL", 1), 0);
}

TEST(SvTypes, ReadPrefixClasses) {
  const auto& classes = svReadPrefixClasses();
  EXPECT_EQ(classes.size(), 7u);
  EXPECT_EQ(classes.at("RS"), 0);
  EXPECT_EQ(classes.at("IS"), 2);
  EXPECT_EQ(classes.at("ID"), 4);
  EXPECT_EQ(classes.at("FD"), 6);
}

}  // namespace
