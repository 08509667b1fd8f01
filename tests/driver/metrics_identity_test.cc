// Every read is counted exactly once: the read-metrics reports are the
// same bytes for any thread count, shard size and run, and with interval
// lists each read overlapping the list is counted once (samtools as the
// oracle of the count).

#include <gtest/gtest.h>

#include <random>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

class MetricsIdentity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    // Reads spread over three 500 kb contigs with clips, indels, long
    // splices (reads across many windows and shards) and unplaced reads.
    bamtest::generateSam(dir_->path("reads.sam"), kSanitizedBuild ? 4000 : 30000);
    std::mt19937 rng(5);
    std::string fasta;
    for (int c = 1; c <= 3; ++c) {
      fasta += ">c" + std::to_string(c) + "\n";
      for (int i = 0; i < 500000; ++i) {
        fasta += "ACGT"[rng() % 4];
        if (i % 60 == 59) fasta += '\n';
      }
      if (fasta.back() != '\n') fasta += '\n';
    }
    dir_->write("ref.fa", fasta);
    run("samtools faidx " + dir_->path("ref.fa"));
    // The unplaced reads get the read group too: a read without one is refused.
    run("awk '!/^@/ && !/RG:Z:/ { $0 = $0 \"\\tRG:Z:rg1\" } 1' " + dir_->path("reads.sam") +
        " | samtools sort -o " + dir_->path("reads.bam") + " - 2>/dev/null && samtools index " +
        dir_->path("reads.bam"));
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools"); }

  // The three reports of one run, joined.
  static std::string reports(const std::string& tag, const std::vector<std::string>& driverOptions,
                             const std::string& input = "reads.bam") {
    std::vector<std::string> args = {"-r", dir_->path("ref.fa"), "-i", dir_->path(input)};
    args.insert(args.end(), driverOptions.begin(), driverOptions.end());
    for (const char* algo : {"AlignmentStat", "MeanQualityByCycle", "QualDistribution"})
      args.insert(args.end(), {"--algo", algo, dir_->path(tag + "." + algo)});
    ProgramResult r = runProgram(kDriver, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string all;
    for (const char* algo : {"AlignmentStat", "MeanQualityByCycle", "QualDistribution"})
      all += test_support::readFile(dir_->path(tag + "." + algo));
    return all;
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> MetricsIdentity::dir_;

// TOTAL_READS of every row but PAIR.
int64_t totalReads(const std::string& report) {
  int64_t total = 0;
  for (const std::string& line : bamtest::lines(report.substr(0, report.find("\n\n")))) {
    if (line.rfind("CATEGORY", 0) == 0 || line.rfind("PAIR\t", 0) == 0) continue;
    size_t tab = line.find('\t');
    total += std::stoll(line.substr(tab + 1));
  }
  return total;
}

TEST_F(MetricsIdentity, ReportsDoNotDependOnThreadsOrShards) {
  const std::string base = reports("t1", {"-t", "1"});
  ASSERT_FALSE(base.empty());
  struct Case {
    const char* tag;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"t8", {"-t", "8"}},
      {"t1again", {"-t", "1"}},
      {"p20000", {"-t", "4", "--traverse_param", "20000/1000"}},
      {"p1000", {"-t", "4", "--traverse_param", "1000/100"}},
  };
  for (const Case& c : cases) EXPECT_EQ(reports(c.tag, c.options), base) << c.tag;
  // The same reads as CRAM give the same reports.
  run("samtools view -C -T " + dir_->path("ref.fa") + " -o " + dir_->path("reads.cram") + " " +
      dir_->path("reads.bam") + " && samtools index " + dir_->path("reads.cram"));
  EXPECT_EQ(reports("cram", {"-t", "4", "--traverse_param", "1000/100"}, "reads.cram"), base);
  const int64_t records = std::stoll(
      run("samtools view -c -F 0x900 " + dir_->path("reads.bam")));
  EXPECT_EQ(totalReads(base), records);
}

// Adjacent, overlapping and separate intervals of one contig, and two
// contigs; a read starting before an interval and reaching into it is
// counted once, also when it reaches over the gap into the next interval.
TEST_F(MetricsIdentity, IntervalListsCountEachReadOnce) {
  struct Case {
    const char* tag;
    const char* intervals;  // BED lines
  };
  const std::vector<Case> cases = {
      {"adjacent", "c1\t1000\t50000\nc1\t50000\t90000\n"},
      {"overlapping", "c1\t1000\t60000\nc1\t40000\t90000\nc2\t0\t30000\n"},
      {"separate", "c1\t1000\t20000\nc1\t20050\t20100\nc1\t35000\t90000\nc3\t100000\t100001\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string bed = dir_->write(std::string(c.tag) + ".bed", c.intervals);
    const std::string one = reports(std::string(c.tag) + "1", {"-t", "1", "--interval", bed});
    EXPECT_EQ(reports(std::string(c.tag) + "8",
                      {"-t", "8", "--interval", bed, "--traverse_param", "1000/100"}),
              one);
    const int64_t overlapping = std::stoll(run("samtools view -c -F 0x900 -M -L " + bed + " " +
                                               dir_->path("reads.bam")));
    EXPECT_EQ(totalReads(one), overlapping);
  }
}

}  // namespace
