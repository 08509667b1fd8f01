// The recalibration pipeline on a small seeded simulation with false
// positives: Vorodazivu, VarCal and ApplyVarCal for SNPs and then indels,
// scored against hard filters by bench/varcal_accuracy.sh --ci, whose
// gates sit just below the figures of the first run.

#include <gtest/gtest.h>

#include <string>

#include "algo/varcal/recal/varcal_fixture.h"

namespace {

using namespace varcaltest;

TEST(VarCalAccuracySlice, RecalibrationBeatsHardFilters) {
  KORV_SKIP_WITHOUT_TOOLS("python3", "bgzip", "tabix", "bcftools", "samtools", "bwa", "wgsim");
  TempDir dir;
  std::string command = "KORV_DRIVER='" + kDriver + "' '" KORV_SOURCE_DIR "/bench/varcal_accuracy.sh' --ci --threads 3 '";
  command += dir.path() + "' 2>&1";
  int rc = -1;
  const std::string report = test_support::runCommand(command, &rc);
  EXPECT_EQ(rc, 0) << report;
  EXPECT_EQ(report.find("gate FAIL"), std::string::npos) << report;
  EXPECT_NE(report.find("gate ok    INDEL VQSLOD fp at the hard recall"), std::string::npos) << report;
}

}  // namespace
