// VariantEvaluator against bcftools on simulated calls: a seeded 300 kb
// simulation at low depth (so that calls are missed) is called by
// Vorodazivu through bench/vorodazivu_accuracy.sh, which normalises calls
// and truth and writes the evaluator's report; evaluator_oracle.py then
// compares the report (and a perturbed copy of the calls) with bcftools
// isec and stats, checks known + novel = all, and that -t 1, -t 8 and
// 20 kb shards give the same bytes.

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "test_support.h"

namespace {

TEST(VariantEvaluatorOracle, SimulatedCallsAgainstBcftools) {
  KORV_SKIP_WITHOUT_TOOLS("bcftools", "tabix", "bgzip");
  for (const char* tool : {"bwa", "wgsim", "python3"})
    if (!test_support::toolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir dir;
  const std::string driver = KORV_DRIVER_BIN;
  const std::string work = dir.path("acc");
  int code = 0;
  std::string out = test_support::runCommand(
      "KORV_DRIVER='" + driver + "' '" KORV_SOURCE_DIR "/bench/vorodazivu_accuracy.sh' --ref-size 300000 "
      "--coverage 8 --threads 2 '" + work + "' 2>&1", &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("evaluator CompOverlap nEvalVariants"), std::string::npos) << out;
  out = test_support::runCommand("python3 '" KORV_SOURCE_DIR "/tests/data/varcal/evaluator_oracle.py' '" +
                                     driver + "' '" + work + "' 3 2>&1",
                                 &code);
  EXPECT_EQ(code, 0) << out;
}

}  // namespace
