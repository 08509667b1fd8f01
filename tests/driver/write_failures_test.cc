// Every failed write of an output says which file and the system's reason,
// once, in plain words, whatever writer failed: the block-gzip and plain
// VCF writers, the BAM and CRAM writers, the recalibration table, a
// metrics report, the sorted score file, on a full device (reached through
// a symbolic link where the writer takes its format from the name) and over
// a file-size limit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

const std::string kDriver = KORV_DRIVER_BIN;

std::string quoted(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += " '" + w + "'";
  return text;
}

TEST(WriteFailures, NameTheFileAndTheSystemsReasonOnce) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const SomaticGenome& g = genome();
  TempDir d;
  const std::string score = d.path("score.gz");
  ASSERT_EQ(runProgram(kDriver, {"-t", "2", "-i", g.tumorBam, "--algo", "LocusCollector", score}).exit_code, 0);
  for (const char* name : {"full.vcf.gz", "full.vcf", "full.bam", "full.cram", "full.score.gz"})
    fs::create_symlink("/dev/full", d.path(name));
  const std::string full = "No space left on device", tooLarge = "File too large";
  struct Case {
    const char* what;
    std::vector<std::string> algo;  // the words after --algo
    std::string file;               // as the message names it
    std::string reason;
    int sizeLimit = -1;             // ulimit -f, KiB; -1: none
  };
  const std::vector<Case> cases = {
      {"block-gzip VCF", {"Genotyper", d.path("full.vcf.gz")}, d.path("full.vcf.gz"), full},
      {"plain VCF", {"Genotyper", d.path("full.vcf")}, d.path("full.vcf"), full},
      {"BAM", {"ReadWriter", d.path("full.bam")}, d.path("full.bam"), full},
      {"CRAM", {"ReadWriter", d.path("full.cram")}, d.path("full.cram"), full},
      {"recalibration table", {"QualCal", "/dev/full"}, "/dev/full", full},
      // No file may grow: the table is the run's only output.
      {"recalibration table over the size limit", {"QualCal", d.path("table.txt")}, d.path("table.txt"), tooLarge,
       0},
      {"metrics report", {"AlignmentStat", "/dev/full"}, "/dev/full", full},
      {"duplicate metrics", {"Dedup", "--score_info", score, "--metrics", "/dev/full", d.path("dedup.bam")},
       "/dev/full", full},
      {"sorted score file", {"LocusCollector", d.path("full.score.gz")}, d.path("full.score.gz"), full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words = {kDriver, "-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo"};
    words.insert(words.end(), c.algo.begin(), c.algo.end());
    // The limit binds the driver alone: its messages reach the test's file
    // through a pipe.
    const std::string limit = c.sizeLimit >= 0 ? "ulimit -f " + std::to_string(c.sizeLimit) + "; " : "";
    const ProgramResult r = runProgram(
        "/bin/bash", {"-c", "set -o pipefail; (" + limit + "exec" + quoted(words) + " >/dev/null) 2>&1 | cat >&2"});
    EXPECT_EQ(r.exit_code, 255) << r.err;
    std::vector<std::string> said;
    for (const std::string& l : callertest::lines(r.err))
      if (l.find(c.reason) != std::string::npos) said.push_back(l);
    ASSERT_EQ(said.size(), 1u) << "the reason \"" << c.reason << "\" once in\n" << r.err;
    EXPECT_NE(said[0].find(c.file), std::string::npos) << said[0];
    EXPECT_TRUE(said[0].ends_with(", " + c.reason) || said[0].ends_with(": " + c.reason)) << said[0];
    EXPECT_EQ(said[0].find("read write"), std::string::npos) << said[0];
  }
  EXPECT_FALSE(fs::exists(d.path("table.txt")));
  EXPECT_FALSE(fs::exists(d.path("dedup.bam")));
}

}  // namespace
}  // namespace somatictest
