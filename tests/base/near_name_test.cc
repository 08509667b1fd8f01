#include "base/near_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(NearName, CaseAndDashesAreFreeOtherChangesAreBounded) {
  const std::vector<std::string> options = {"score_info", "metrics", "rmdup", "dup_read_name", "output_dup_read_name"};
  const std::vector<std::string> algos = {"Dedup", "Genotyper", "LocusCollector", "ReadWriter", "TNsv", "VarCal"};
  struct Case {
    const char* word;
    const std::vector<std::string>& known;
    const char* near;
  } cases[] = {
      {"score-info", options, "score_info"},
      {"SCORE_INFO", options, "score_info"},
      {"scoreinfo", options, "score_info"},        // one letter off in ten
      {"score_inf0s", options, "score_info"},      // two
      {"scor_inf", options, "score_info"},         // two removed
      {"scr_inf", options, ""},                    // three
      {"rmdupp", options, "rmdup"},                // one in six
      {"rmdp", options, "rmdup"},                  // one in four
      {"rdp", options, ""},                        // a short word must match but for case
      {"colour", options, ""},
      {"dup-read-name", options, "dup_read_name"},  // the exact one, not the longer
      {"dedup", algos, "Dedup"},
      {"tnsv", algos, "TNsv"},
      {"Genotyper2", algos, "Genotyper"},
      {"Nonsense", algos, ""},
      {"", algos, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(near_name(c.word, c.known), c.near) << c.word;
}
