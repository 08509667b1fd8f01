// Sample roles: which read group is the tumour and which the normal, and
// what a run is told when a name matches nothing.

#include "algo/onco/common/sample_roles.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/align/input_header.h"

namespace {

// Read groups with these SM names (null for a group without SM), the
// sample numbers given in order of first appearance.
std::vector<ReadGroup> groups(const std::vector<const char*>& samples) {
  std::vector<ReadGroup> rgs;
  std::vector<std::string> seen;
  for (const char* sm : samples) {
    ReadGroup rg;
    rg.sample = sm;
    if (sm) {
      size_t i = 0;
      while (i < seen.size() && seen[i] != sm) ++i;
      if (i == seen.size()) seen.emplace_back(sm);
      rg.sampleIndex = static_cast<int32_t>(i);
    }
    rg.index = static_cast<int32_t>(rgs.size());
    rgs.push_back(rg);
  }
  return rgs;
}

TEST(SomaticSampleRoles, MissingSampleNamesTheValueAndTheInputsSamples) {
  struct Case {
    std::vector<const char*> samples;
    std::string tumor, normal;
    std::string fault;  // "" when the roles resolve
  } cases[] = {
      {{"TUMOR", "NORMAL", "TUMOR"}, "TUMOR", "NORMAL", ""},
      {{"TUMOR", "NORMAL"}, "TUMOUR", "NORMAL",
       "TNsnv: tumor sample SM tag is not present in the bam file; --tumor_sample TUMOUR matches no sample "
       "(samples in the input: TUMOR, NORMAL)"},
      // Without the option the tumour is never found: say it is required.
      {{"TUMOR", "NORMAL"}, "", "NORMAL",
       "TNsnv: tumor sample SM tag is not present in the bam file; --tumor_sample is required "
       "(samples in the input: TUMOR, NORMAL)"},
      // Each name once; a group without SM adds none.
      {{"TUMOR", nullptr, "TUMOR", "NORMAL"}, "TUMOR", "NONE",
       "TNsnv: normal sample SM tag is not present in the bam file; --normal_sample NONE matches no sample "
       "(samples in the input: TUMOR, NORMAL)"},
      {{nullptr}, "TUMOR", "",
       "TNsnv: tumor sample SM tag is not present in the bam file; --tumor_sample TUMOR matches no sample "
       "(samples in the input: none)"},
      {{"TUMOR", "NORMAL"}, "TUMOR", "", "TNsnv: the input bam file has SM tags that are not being used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tumor + "/" + c.normal);
    std::string tumor = c.tumor;
    std::string fault;
    try {
      resolveSomaticSamples("TNsnv", groups(c.samples), false, false, tumor, c.normal);
    } catch (const std::invalid_argument& e) {
      fault = e.what();
    }
    EXPECT_EQ(fault, c.fault);
  }
}

}  // namespace
