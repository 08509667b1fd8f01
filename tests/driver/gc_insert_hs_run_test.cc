// GCBias, InsertSizeMetricAlgo and HsMetricAlgo through the driver on the
// seeded fixture of tests/data/metrics/make_gc_hs_fixture.py: option and
// list refusals, reports that do not depend on threads or shard sizes, and
// the hybrid-selection target depths against samtools depth.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

class GcInsertHsRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    run("python3 " KORV_TEST_DATA "/metrics/make_gc_hs_fixture.py " + dir_->path());
    run("samtools faidx " + path("ref.fa"));
    run("samtools sort -o " + path("pairs.bam") + " " + path("pairs.sam") +
        " 2>/dev/null && samtools index " + path("pairs.bam"));
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools"); }

  static std::string path(const std::string& name) { return dir_->path(name); }

  static ProgramResult drive(const std::vector<std::string>& driverOptions,
                             const std::vector<std::string>& groups) {
    std::vector<std::string> args = driverOptions;
    args.insert(args.end(), groups.begin(), groups.end());
    return runProgram(kDriver, args);
  }

  // All three algos in one pass; returns the four reports joined.
  static std::string allReports(const std::string& tag, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-r", path("ref.fa"), "-i", path("pairs.bam")};
    args.insert(args.end(), options.begin(), options.end());
    ProgramResult r = drive(args, {"--algo", "GCBias", "--summary", path(tag + ".gcs"),
                                   "--accum_level", "SAMPLE,ALL_READS", "--also_ignore_duplicates",
                                   path(tag + ".gc"), "--algo", "InsertSizeMetricAlgo",
                                   path(tag + ".is"), "--algo", "HsMetricAlgo", "--targets_list",
                                   path("targets.interval_list"), path(tag + ".hs")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string all;
    for (const char* ext : {".gcs", ".gc", ".is", ".hs"})
      all += test_support::readFile(path(tag + ext));
    return all;
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> GcInsertHsRun::dir_;

TEST_F(GcInsertHsRun, OptionAndListRefusals) {
  const std::vector<std::string> inputs = {"-r", path("ref.fa"), "-i", path("pairs.bam")};
  struct Case {
    std::vector<std::string> group;
    std::string message;
  };
  const std::string out = path("refused.txt");
  const std::string t = path("targets.interval_list");
  const std::vector<Case> cases = {
      {{"GCBias", out}, "GCBias: missing option --summary"},
      {{"GCBias", "--bogus", out}, "GCBias: invalid option"},
      {{"GCBias", "--summary", path("s.txt"), "--accum_level", "SAMPLE,READGROUP", out},
       "GCBias: unknown accumulation level READGROUP"},
      {{"GCBias", "--summary", out, out}, out},  // summary and report the same file
      {{"HsMetricAlgo", out}, "HsMetricAlgo: missing options --targets_list and --baits_list"},
      {{"HsMetricAlgo", "--targets_list", path("bed.interval_list"), out},
       "HsMetricAlgo: invalid interval list file " + path("bed.interval_list")},
      {{"HsMetricAlgo", "--targets_list", path("missing.interval_list"), out},
       "HsMetricAlgo: cannot open interval list file"},
      {{"HsMetricAlgo", "--targets_list", path("other.interval_list"), "--baits_list", t, out},
       "HsMetricAlgo: the contig lists in target list and reference file are not matched"},
      {{"HsMetricAlgo", "--targets_list", t, "--baits_list", path("other.interval_list"), out},
       "HsMetricAlgo: the contig lists in baits list and reference file are not matched"},
      {{"HsMetricAlgo", "--targets_list", t, "--clip_overlapping_reads", "yes", out},
       "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "},
      {{"HsMetricAlgo", "--targets_list", t, "--min_base_qual", "x20", out},
       "HsMetricAlgo: Invalid min_base_qual value x20"},
      {{"HsMetricAlgo", "--targets_list", t, "--min_map_qual", "", out},
       "HsMetricAlgo: Invalid min_map_qual value"},
      {{"HsMetricAlgo", "--targets_list", t, "--coverage_cap", "70000", out},
       "HsMetricAlgo: coverage_cap val 70000 is out of range [1, 32767]"},
      {{"HsMetricAlgo", "--targets_list", t, "--coverage_cap", "0", out},
       "coverage_cap val 0 is out of range"},
      {{"InsertSizeMetricAlgo"}, "InsertSizeMetricAlgo: missing output file"},
      {{"InsertSizeMetricAlgo", out, path("more.txt")},
       "InsertSizeMetricAlgo: extra argument after output"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> group = {"--algo"};
    group.insert(group.end(), c.group.begin(), c.group.end());
    ProgramResult r = drive(inputs, group);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    struct stat st;
    EXPECT_NE(::stat(out.c_str(), &st), 0) << c.message;  // nothing left behind
  }
  // Without a reference or input, before anything else.
  ProgramResult r = drive({"-i", path("pairs.bam")}, {"--algo", "InsertSizeMetricAlgo", out});
  EXPECT_NE(r.err.find("InsertSizeMetricAlgo: missing reference"), std::string::npos) << r.err;
}

TEST_F(GcInsertHsRun, FailedGcWriteLeavesNeitherNewReport) {
  // One of the two reports goes to a full device. The other, written
  // completely, must not appear when new, and must keep its earlier bytes.
  for (const bool detailFails : {true, false}) {
    SCOPED_TRACE(detailFails ? "detail fails" : "summary fails");
    const std::string fresh = path("fresh.txt"), earlier = path("earlier.txt");
    test_support::writeFile(earlier, "earlier\n");
    for (const std::string& written : {fresh, earlier}) {
      const std::string summary = detailFails ? written : "/dev/full";
      const std::string detail = detailFails ? "/dev/full" : written;
      ProgramResult r = drive({"-r", path("ref.fa"), "-i", path("pairs.bam")},
                              {"--algo", "GCBias", "--summary", summary, detail});
      EXPECT_EQ(r.exit_code, 255) << r.err;
      EXPECT_NE(r.err.find("GCBias: Failed to write to file /dev/full"), std::string::npos)
          << r.err;
    }
    struct stat st;
    EXPECT_NE(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(test_support::readFile(earlier), "earlier\n");
    for (const auto& e : std::filesystem::directory_iterator(dir_->path()))
      EXPECT_NE(e.path().filename().string().rfind(".korv_", 0), 0u) << "left " << e.path();
  }
}

TEST_F(GcInsertHsRun, ReportsIndependentOfThreadsAndShards) {
  const std::string one = allReports("t1", {"-t", "1"});
  EXPECT_EQ(allReports("t3", {"-t", "3"}), one);
  EXPECT_EQ(allReports("small", {"-t", "3", "--traverse_param", "1000/100"}), one);
  EXPECT_EQ(allReports("seams", {"-t", "2", "--traverse_param", "777/50"}), one);
  EXPECT_EQ(allReports("again", {"-t", "1"}), one);
}

// Column -> value of the hybrid-selection summary row.
std::map<std::string, std::string> hsRow(const std::string& text) {
  std::vector<std::string> rows = bamtest::lines(text);
  std::map<std::string, std::string> row;
  std::istringstream head(rows.at(0)), values(rows.at(1));
  for (std::string h, v; std::getline(head, h, '\t') && std::getline(values, v, '\t');) row[h] = v;
  return row;
}

TEST_F(GcInsertHsRun, TargetDepthsMatchSamtoolsDepth) {
  // No deletions, all qualities 30, inserts longer than two reads: the
  // depth definitions agree (samtools depth drops duplicates like we do).
  run("samtools depth -a -Q 20 -b " + path("targets.bed") + " " + path("pairs.bam") + " > " +
      path("depth.txt"));
  std::istringstream depth(test_support::readFile(path("depth.txt")));
  int64_t bases = 0, sum = 0;
  const int thresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};
  int64_t reached[8] = {};
  for (std::string contig; depth >> contig;) {
    int64_t pos, d;
    depth >> pos >> d;
    ++bases;
    sum += d;
    for (int k = 0; k < 8; ++k) reached[k] += d >= thresholds[k];
  }
  ASSERT_EQ(bases, 1150);
  for (const char* clip : {"true", "false"}) {
    const std::string out = path(std::string("depth_") + clip + ".hs");
    ProgramResult r = drive({"-t", "3", "-r", path("ref.fa"), "-i", path("pairs.bam")},
                            {"--algo", "HsMetricAlgo", "--targets_list",
                             path("targets.interval_list"), "--clip_overlapping_reads", clip, out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto row = hsRow(test_support::readFile(out));
    EXPECT_NEAR(std::stod(row["MEAN_TARGET_COVERAGE"]), double(sum) / bases, 1e-4);
    for (int k = 0; k < 8; ++k)
      EXPECT_NEAR(std::stod(row["PCT_TARGET_BASES_" + std::to_string(thresholds[k]) + "X"]),
                  double(reached[k]) / bases, 1e-5)
          << thresholds[k];
    EXPECT_EQ(row["BAIT_SET"], "targets");
    EXPECT_EQ(row["BAIT_TERRITORY"], row["TARGET_TERRITORY"]);
  }
}

}  // namespace
