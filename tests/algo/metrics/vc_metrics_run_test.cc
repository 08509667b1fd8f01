// CollectVCMetrics end to end on a hand-made call set: option and input
// errors, both tables against goldens worked out by hand (every counting
// rule has a record in the fixture), the same bytes whatever the threads,
// shard and window sizes, and outputs that cannot be written.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const char* const kSummary = ".variant_calling_summary_metrics";
const char* const kDetail = ".variant_calling_detail_metrics";

class VcMetricsRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    std::string cmd = "python3 " + kData + "/metrics/make_vcm_fixture.py " + dir_->path("") +
                      " && samtools faidx " + dir_->path("vcm.fa");
    for (const char* f : {"calls", "dbsnp", "sites"})
      cmd += std::string(" && bgzip -f ") + dir_->path(std::string(f) + ".vcf") +
             " && tabix -p vcf " + dir_->path(std::string(f) + ".vcf.gz");
    run(cmd);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix"); }

  static std::string path(const std::string& name) { return dir_->path(name); }

  // Runs the algo into `prefix` and returns both tables (empty when absent).
  static std::pair<std::string, std::string> tables(const std::string& prefix,
                                                    const std::vector<std::string>& driver,
                                                    const std::string& vcf = "calls.vcf.gz",
                                                    ProgramResult* result = nullptr) {
    std::vector<std::string> args = {"-r", path("vcm.fa")};
    args.insert(args.end(), driver.begin(), driver.end());
    args.insert(args.end(), {"--algo", "CollectVCMetrics", "-v", path(vcf), "--dbsnp",
                             path("dbsnp.vcf.gz"), prefix});
    ProgramResult r = runProgram(kDriver, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (result) *result = r;
    auto read = [](const std::string& p) {
      return std::filesystem::exists(p) ? test_support::readFile(p) : std::string();
    };
    return {read(prefix + kSummary), read(prefix + kDetail)};
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> VcMetricsRun::dir_;

TEST_F(VcMetricsRun, OptionErrorsExitOne) {
  const std::string ref = path("vcm.fa"), calls = path("calls.vcf.gz"), db = path("dbsnp.vcf.gz");
  const std::string out = path("err/out");
  std::filesystem::create_directories(path("err"));
  // A contig the reference has at another length.
  const std::string bad = path("badlen.vcf");
  run("bgzip -dc " + path("sites.vcf.gz") + " | sed 's/ID=c2,length=1000/ID=c2,length=999/' | bgzip > " +
      bad + ".gz && tabix -p vcf " + bad + ".gz");
  const std::string noIndex = dir_->write("noindex.vcf", "##fileformat=VCFv4.2\n");
  struct Case {
    std::vector<std::string> driver;
    std::vector<std::string> algo;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-r", ref}, {"--bogus", "-v", calls, "-d", db, out}, "CollectVCMetrics: unknown option"},
      {{"-r", ref}, {"-v", calls, "-d", db}, "CollectVCMetrics: missing output file"},
      {{"-r", ref}, {"-v", calls, "-d", db, out, out + "2"},
       "CollectVCMetrics: extra argument after output"},
      {{}, {"-v", calls, "-d", db, out}, "CollectVCMetrics: missing reference"},
      {{"-r", ref}, {"-v", calls, out}, "CollectVCMetrics: no reference dbSNP file"},
      {{"-r", ref}, {"-d", db, out}, "CollectVCMetrics: no vcf file for analysis"},
      // An option that takes one file, given twice, is refused naming both.
      {{"-r", ref}, {"-v", bad + ".gz", "-v", calls, "-d", db, out},
       "CollectVCMetrics: --vcf (-v) is given twice: " + bad + ".gz, then " + calls + "; it takes one value"},
      {{"-r", ref}, {"-v", bad + ".gz", "-d", db, out},
       "CollectVCMetrics: Contigs in vcf " + bad + ".gz are not compatible with reference"},
      {{"-r", ref}, {"-v", calls, "--dbsnp", bad + ".gz", out},
       "CollectVCMetrics: Contigs in vcf " + bad + ".gz are not compatible with reference"},
      // Options are checked before the operands.
      {{"-r", ref}, {"-d", bad + ".gz"},
       "CollectVCMetrics: Contigs in vcf " + bad + ".gz are not compatible with reference"},
      // The reader's own errors pass through.
      {{"-r", ref}, {"-v", path("none.vcf.gz"), "-d", db, out},
       "CollectVCMetrics: --vcf " + path("none.vcf.gz") + ": No such file or directory"},
      {{"-r", ref}, {"-v", calls, "-d", noIndex, out}, "Failed to load index for " + noIndex},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.driver;
    args.insert(args.end(), {"--algo", "CollectVCMetrics"});
    args.insert(args.end(), c.algo.begin(), c.algo.end());
    ProgramResult r = runProgram(kDriver, args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out + kSummary));
    EXPECT_FALSE(std::filesystem::exists(out + kDetail));
  }

  ProgramResult help = runProgram(kDriver, {"--help", "--algo", "CollectVCMetrics"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("Usage for CollectVCMetrics:\n  driver -r reference.fasta "
                          "[driver_options] \\\n         --algo CollectVCMetrics [algo_options] "
                          "--vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix\n\n"
                          "Options for CollectVCMetrics:\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("dbSNP file"), std::string::npos);
  EXPECT_NE(help.err.find("input vcf file for analysis"), std::string::npos);
  ProgramResult usage = runProgram(kDriver, {});
  EXPECT_NE((usage.out + usage.err).find("CollectVCMetrics"), std::string::npos);
}

// The goldens: the whole fixture; an interval that starts inside a deletion
// (not counted) and leaves c2 out; the one worked-example record; a call
// set without samples (a row of zeros, a detail table without rows).
TEST_F(VcMetricsRun, TablesMatchTheirGoldens) {
  struct Golden {
    const char* tag;
    std::vector<std::string> driver;
    const char* vcf;
  } goldens[] = {
      {"default", {"-t", "2"}, "calls.vcf.gz"},
      {"interval", {"--interval", "c1:97-2000"}, "calls.vcf.gz"},
      {"worked", {"--interval", "c1:100-100"}, "calls.vcf.gz"},
      {"sites", {}, "sites.vcf.gz"},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.tag);
    std::filesystem::create_directories(path(g.tag));
    ProgramResult r;
    auto [summary, detail] = tables(path(std::string(g.tag) + "/out"), g.driver, g.vcf, &r);
    const std::string golden = kData + "/metrics/vcm/" + g.tag + "/out";
    EXPECT_EQ(summary, test_support::readFile(golden + kSummary));
    EXPECT_EQ(detail, test_support::readFile(golden + kDetail));
    // Two records have a column beyond the header's samples: one warning.
    size_t warnings = 0;
    for (size_t at = 0; (at = r.err.find("more sample columns", at)) != std::string::npos; ++at)
      ++warnings;
    EXPECT_EQ(warnings, std::string(g.tag) == "default" ? 1u : 0u) << r.err;
  }
}

// Threads, shard sizes and windows cut the call set differently; a record
// spanning a window or shard seam (50/1 puts a seam after every base) counts
// once, and the bytes are the same.
TEST_F(VcMetricsRun, SameTablesForAnyThreadsAndShards) {
  const auto base = tables(path("t1"), {"-t", "1"});
  ASSERT_FALSE(base.first.empty());
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "8"},
      {"-t", "3", "--traverse_param", "20000/1000"},
      {"-t", "4", "--traverse_param", "50/1"},
      {"-t", "2", "--traverse_param", "200/7"},
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].back());
    EXPECT_EQ(tables(path("t" + std::to_string(i)), runs[i]), base);
  }
}

// An output that cannot be written ends the run with 255 and leaves
// neither table, and an earlier pair of tables stays as it was.
TEST_F(VcMetricsRun, UnwritableOutputFailsTheRun) {
  std::filesystem::create_directories(path("fail"));
  const std::string prefix = path("fail/out");
  const auto before = tables(prefix, {"--interval", "c1:100-100"});
  ASSERT_FALSE(before.first.empty());

  // The detail table lands on a full disk after the summary was written.
  std::filesystem::remove(prefix + kDetail);
  std::filesystem::create_symlink("/dev/full", prefix + kDetail);
  ProgramResult full = runProgram(
      kDriver, {"-r", path("vcm.fa"), "--algo", "CollectVCMetrics", "-v", path("calls.vcf.gz"),
                "-d", path("dbsnp.vcf.gz"), prefix});
  EXPECT_EQ(full.exit_code, 255);
  EXPECT_NE(full.err.find("CollectVCMetrics: Failed to write to file " + prefix + kDetail +
                          ", No space left on device"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(test_support::readFile(prefix + kSummary), before.first);

  ProgramResult noDir = runProgram(
      kDriver, {"-r", path("vcm.fa"), "--algo", "CollectVCMetrics", "-v", path("calls.vcf.gz"),
                "-d", path("dbsnp.vcf.gz"), path("missing/out")});
  EXPECT_EQ(noDir.exit_code, 1);  // before the run
  EXPECT_NE(noDir.err.find("CollectVCMetrics: cannot open file " + path("missing/out") + kSummary),
            std::string::npos)
      << noDir.err;
}

}  // namespace
