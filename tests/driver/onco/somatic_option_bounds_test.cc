// The somatic callers word a bad number alike: a setting with a floor alone
// names the floor, a bounded one its range, a number beyond any double none.

#include <gtest/gtest.h>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

TEST(SomaticOptionBounds, TheThreeCallersWordAFaultAlike) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const std::string out = genome().dir.path("bounds.vcf.gz");
  struct Case {
    std::vector<std::string> words;
    std::string text;  // after "<algo>: "
  } cases[] = {
      {{"--min_tumor_lod", "-1"}, "min_tumor_lod val -1 is out of range: must be at least 0"},
      {{"--min_init_tumor_lod", "-0.5"}, "min_init_tumor_lod val -0.5 is out of range: must be at least 0"},
      {{"--min_normal_lod", "-1e400"}, "min_normal_lod val -1e400 is out of range: must be at least 0"},
      {{"--min_dbsnp_normal_lod", "-2"}, "min_dbsnp_normal_lod val -2 is out of range: must be at least 0"},
      {{"--min_tumor_lod", "1e400"}, "min_tumor_lod val 1e400 is out of range"},
      {{"--max_normal_alt_frac", "2"}, "max_normal_alt_frac val 2 is out of range [0.000000, 1.000000]"},
      {{"--max_normal_alt_cnt", "-1"}, "max_normal_alt_cnt val -1 is out of range [0, 2147483647]"},
  };
  for (const char* algo : {"TNsnv", "VUvizedaduve", "Mutaris"}) {
    for (const Case& c : cases) {
      std::vector<std::string> words = c.words;
      words.push_back(out);
      ProgramResult r = runSomatic({}, words, {}, algo);
      SCOPED_TRACE(std::string(algo) + " " + c.words[0] + " " + c.words[1]);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      // The whole line: nothing follows the text.
      EXPECT_NE(r.err.find(std::string(algo) + ": " + c.text + "\n"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace somatictest
