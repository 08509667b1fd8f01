// A small slice of the accuracy run (bench/vorodazivu_accuracy.sh): a
// seeded 300 kb diploid simulation at 30x with indels of up to 50 bases,
// called through the driver. Its first clean run scored SNP F1 0.9986 (one
// miss of 363) and indel F1 1.0 (82 of 82); the gates sit just below, at
// two or three more misses.

#include <gtest/gtest.h>

#include <string>

#include "driver/vcall/caller_fixture.h"
#include "support/files.h"
#include "test_support.h"

namespace {

bool have(const char* tool) {
  int code = 0;
  test_support::runCommand(std::string("command -v ") + tool + " >/dev/null 2>&1", &code);
  return code == 0;
}

TEST(VorodazivuAccuracy, SeededSimulationSlice) {
  for (const char* tool : {"bwa", "wgsim", "bcftools", "tabix", "python3"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir dir;
  const std::string cmd = std::string("KORV_DRIVER='") + callertest::kTestDriver + "' '" KORV_SOURCE_DIR
                          "/bench/vorodazivu_accuracy.sh' --ref-size 300000 --coverage 30 --max-indel 50 "
                          "--threads 2 --min-snp-f1 0.995 --min-indel-f1 0.985 '" +
                          dir.path("acc") + "' 2>&1";
  int code = 0;
  const std::string out = test_support::runCommand(cmd, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("snps"), std::string::npos) << out;
}

}  // namespace
