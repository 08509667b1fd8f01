// GCBias, InsertSizeMetricAlgo and HsMetricAlgo through the driver on the
// seeded fixture of tests/data/metrics/make_gc_hs_fixture.py: option and
// list refusals, failed writes, reports that do not depend on threads or
// shard sizes, and the reports against independent tools: target depths
// against samtools depth and mosdepth, GC windows and read starts against a
// count of their own (tests/data/metrics/independent_counts.py), insert
// sizes against samtools stats and the same script.
//
// Designed differences from those tools, which the fixtures avoid or the
// checks allow for:
// - PCT_EXC_OFF_TARGET counts bases inside targets that were excluded for
//   another reason too; the tools have no such column (not compared).
// - Target depth is not saturated (32-bit counts); only the coverage
//   histogram clamps depths above --coverage_cap into its last bin.
// - A read is attributed to the GC window at pos+1 (forward) or end-100
//   (reverse), not where its first base lies; window 0 of a contig is never
//   counted, nor a read attributed to it; the window ending at a contig's
//   last base is not counted, though reads attributed to it are.
// - MEDIAN_ABSOLUTE_DEVIATION is the median of the deviations truncated to
//   whole numbers (with a median of x.5 it differs from the exact one).
// - samtools stats counts duplicates and reports only the main 99% of the
//   insert sizes unless given -d and -m 1; it counts each pair once, as we
//   do.
// - mosdepth without --fast-mode counts the overlap of two mates once,
//   where --clip_overlapping_reads true drops the overlap from one mate
//   only when its base quality is not better; with equal qualities the two
//   agree.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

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
    for (const char* name : {"pairs", "overlap"})
      run("samtools sort -o " + path(std::string(name) + ".bam") + " " +
          path(std::string(name) + ".sam") + " 2>/dev/null && samtools index " +
          path(std::string(name) + ".bam"));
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
  static std::string allReports(const std::string& tag, const std::vector<std::string>& options,
                                const std::string& input = "pairs.bam") {
    std::vector<std::string> args = {"-r", path("ref.fa"), "-i", path(input)};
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
       "HsMetricAlgo: --targets_list " + path("missing.interval_list") + ": No such file or directory"},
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

TEST_F(GcInsertHsRun, GcEdgesOfContigsAndDuplicates) {
  // Single 50-base reads on chr1 (20000 bases) and chr2 (80 bases, shorter
  // than a window). Forward reads start in the window at pos+1, reverse
  // reads at end-100 (0-based).
  const std::string ref = test_support::readFile(path("ref.fa"));
  std::string chr1;
  for (size_t at = ref.find('\n') + 1; ref[at] != '>'; at = ref.find('\n', at) + 1)
    chr1 += ref.substr(at, ref.find('\n', at) - at);
  struct Read {
    const char* name;
    int flag;
    const char* contig;
    int pos;  // 0-based
    bool counted;
  };
  const Read reads[] = {
      {"fwd_at_0", 0, "chr1", 0, true},         // window 1
      {"dup_fwd_at_0", 0x400, "chr1", 0, true}, // window 1, not in UNIQUE
      {"rev_end_99", 16, "chr1", 49, false},    // window -1
      {"rev_end_100", 16, "chr1", 50, false},   // window 0: never counted
      {"rev_end_101", 16, "chr1", 51, true},    // window 1
      {"on_chr2", 0, "chr2", 10, false},        // no window on a short contig
  };
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:80\n"
                    "@RG\tID:g1\tSM:s1\n";
  for (const Read& r : reads) {
    const std::string seq = r.contig == std::string("chr1") ? chr1.substr(r.pos, 50)
                                                            : std::string(50, 'A');
    sam += std::string(r.name) + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" +
           std::to_string(r.pos + 1) + "\t60\t50M\t*\t0\t0\t" + seq + "\t" + std::string(50, '?') +
           "\tRG:Z:g1\n";
  }
  test_support::writeFile(path("edges.sam"), sam);
  run("samtools sort -o " + path("edges.bam") + " " + path("edges.sam") + " 2>/dev/null && samtools index " +
      path("edges.bam"));
  ProgramResult r = drive({"-t", "2", "-r", path("ref.fa"), "-i", path("edges.bam")},
                          {"--algo", "GCBias", "--summary", path("edges.gcs"),
                           "--also_ignore_duplicates", path("edges.gc")});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  int window1 = 0;
  for (char b : chr1.substr(1, 100)) window1 += b == 'G' || b == 'C';
  // Windows 1 .. 19898 of chr1 without five N; none of chr2, none at 0.
  int64_t windowsExpected = 0;
  for (size_t p = 1; p + 100 < chr1.size(); ++p)
    windowsExpected += std::count(chr1.begin() + p, chr1.begin() + p + 100, 'N') <= 4;
  std::map<std::string, int64_t> windows, starts;
  std::map<std::string, std::string> startClasses;
  for (const std::string& line : bamtest::lines(test_support::readFile(path("edges.gc")))) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string v; std::getline(in, v, '\t');) f.push_back(v);
    if (f.size() < 5 || f[0] != "All Reads") continue;
    windows[f[1]] += std::stoll(f[3]);
    starts[f[1]] += std::stoll(f[4]);
    if (f[4] != "0") startClasses[f[1]] += f[2] + " ";
  }
  for (const char* level : {"ALL", "UNIQUE"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(windows[level], windowsExpected);
    EXPECT_EQ(startClasses[level], std::to_string(window1) + " ");
  }
  EXPECT_EQ(starts["ALL"], 3);
  EXPECT_EQ(starts["UNIQUE"], 2);
  // Summary: every read is a cluster and aligned; the duplicate only in ALL.
  std::vector<std::string> summary = bamtest::lines(test_support::readFile(path("edges.gcs")));
  ASSERT_GE(summary.size(), 3u);
  EXPECT_EQ(summary[1].rfind("All Reads\tALL\t100\t6\t6\t", 0), 0u) << summary[1];
  EXPECT_EQ(summary[2].rfind("All Reads\tUNIQUE\t100\t5\t5\t", 0), 0u) << summary[2];
}

TEST_F(GcInsertHsRun, ReportsIndependentOfThreadsAndShards) {
  const std::string one = allReports("t1", {"-t", "1"});
  EXPECT_EQ(allReports("t3", {"-t", "3"}), one);
  EXPECT_EQ(allReports("small", {"-t", "3", "--traverse_param", "1000/100"}), one);
  EXPECT_EQ(allReports("seams", {"-t", "2", "--traverse_param", "777/50"}), one);
  EXPECT_EQ(allReports("again", {"-t", "1"}), one);
  // The same reads as CRAM give the same reports.
  run("samtools view -C -T " + path("ref.fa") + " -o " + path("pairs.cram") + " " + path("pairs.bam") +
      " && samtools index " + path("pairs.cram"));
  EXPECT_EQ(allReports("cram", {"-t", "3", "--traverse_param", "777/50"}, "pairs.cram"), one);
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

// Depths mosdepth gives the target bases of one run.
struct TargetDepths {
  std::vector<double> regionMeans;   // per target, two decimals
  std::vector<int64_t> reached;      // bases at 1, 2, 10, 20, 30, 40, 50, 100X
  std::map<int64_t, int64_t> bases;  // depth (capped at 200) -> target bases
  int64_t total = 0, sum = 0;
};

const char kThresholds[] = "1,2,10,20,30,40,50,100";

TargetDepths mosdepthOf(const std::string& prefix, const std::string& bam,
                        const std::string& targetsBed, const std::string& extra) {
  run("mosdepth -t 8 " + extra + " --by " + targetsBed + " --thresholds " + kThresholds +
      " -Q 20 " + prefix + " " + bam);
  TargetDepths d;
  std::istringstream regions(bamtest::run("zcat " + prefix + ".regions.bed.gz"));
  for (std::string contig; regions >> contig;) {
    int64_t b, e;
    double mean;
    regions >> b >> e >> mean;
    d.regionMeans.push_back(mean);
  }
  d.reached.assign(8, 0);
  std::istringstream thresholds(bamtest::run("zcat " + prefix + ".thresholds.bed.gz | grep -v '^#'"));
  for (std::string line; std::getline(thresholds, line);) {
    std::istringstream f(line);
    std::string contig, name;
    int64_t b, e;
    f >> contig >> b >> e >> name;
    for (int64_t& r : d.reached) {
      int64_t v;
      f >> v;
      r += v;
    }
  }
  // Per-base runs clipped to the targets.
  std::vector<std::pair<int64_t, int64_t>> targets;
  std::istringstream bed(test_support::readFile(targetsBed));
  for (std::string contig; bed >> contig;) {
    int64_t b, e;
    bed >> b >> e;
    targets.push_back({b, e});
  }
  std::istringstream perBase(bamtest::run("zcat " + prefix + ".per-base.bed.gz"));
  for (std::string contig; perBase >> contig;) {
    int64_t b, e, depth;
    perBase >> b >> e >> depth;
    for (const auto& [tb, te] : targets) {
      const int64_t n = std::min(e, te) - std::max(b, tb);
      if (n <= 0) continue;
      d.bases[std::min<int64_t>(depth, 200)] += n;
      d.total += n;
      d.sum += n * depth;
    }
  }
  return d;
}

// depth -> target bases, from the report's coverage histogram.
std::map<int64_t, int64_t> coverageHistogram(const std::string& report) {
  std::map<int64_t, int64_t> h;
  std::vector<std::string> rows = bamtest::lines(report);
  size_t at = 0;
  while (at < rows.size() && rows[at].rfind("coverage\t", 0) != 0) ++at;
  for (++at; at < rows.size() && !rows[at].empty(); ++at) {
    std::istringstream f(rows[at]);
    int64_t depth, count;
    f >> depth >> count;
    if (count) h[depth] = count;
  }
  return h;
}

TEST_F(GcInsertHsRun, TargetDepthsMatchMosdepth) {
  KORV_SKIP_WITHOUT_TOOLS("mosdepth");
  struct Case {
    const char* bam;
    const char* clip;
    const char* mosdepthMode;
  };
  // pairs: inserts longer than two reads, so clipping changes nothing and
  // mosdepth's mate correction has nothing to correct. overlap: every pair
  // overlaps; without clipping each mate counts, like --fast-mode; with it,
  // the overlap counts once (equal qualities), like mosdepth's default.
  const Case cases[] = {{"pairs", "true", ""},
                        {"overlap", "false", "--fast-mode"},
                        {"overlap", "true", ""}};
  for (const Case& c : cases) {
    const std::string tag = std::string(c.bam) + "_" + c.clip;
    SCOPED_TRACE(tag);
    TargetDepths md = mosdepthOf(path("md_" + tag), path(std::string(c.bam) + ".bam"),
                                 path("targets.bed"), c.mosdepthMode);
    ASSERT_EQ(md.total, 1150);
    const std::string out = path("md_" + tag + ".hs");
    ProgramResult r = drive({"-t", "3", "-r", path("ref.fa"), "-i", path(std::string(c.bam) + ".bam")},
                            {"--algo", "HsMetricAlgo", "--targets_list",
                             path("targets.interval_list"), "--clip_overlapping_reads", c.clip, out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string report = test_support::readFile(out);
    auto row = hsRow(report);
    EXPECT_NEAR(std::stod(row["MEAN_TARGET_COVERAGE"]), double(md.sum) / md.total, 1e-4);
    const char* columns[8] = {"1X", "2X", "10X", "20X", "30X", "40X", "50X", "100X"};
    for (int k = 0; k < 8; ++k)
      EXPECT_NEAR(std::stod(row[std::string("PCT_TARGET_BASES_") + columns[k]]),
                  double(md.reached[k]) / md.total, 1e-5)
          << columns[k];
    // Every base's depth, hence every target's mean depth, through the
    // histogram; the deep amplicon target lies above the cap of 200.
    EXPECT_EQ(coverageHistogram(report), md.bases);
    if (std::string(c.bam) == "pairs") EXPECT_GT(md.regionMeans.at(3), 200);
  }
}

TEST_F(GcInsertHsRun, GcWindowsAndReadStartsMatchAnIndependentCount) {
  const std::string counted =
      run("samtools view " + path("pairs.bam") + " | python3 " KORV_TEST_DATA
          "/metrics/independent_counts.py gc " + path("ref.fa"));
  allReports("gc_oracle", {"-t", "3"});
  // Level rows "ALL" and "UNIQUE" of the detail report, by class.
  std::map<std::string, std::map<int, std::vector<std::string>>> rows;
  for (const std::string& line : bamtest::lines(test_support::readFile(path("gc_oracle.gc")))) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string v; std::getline(in, v, '\t');) f.push_back(v);
    if (f.size() > 7 && f[0] == "All Reads") rows[f[1]][std::stoi(f[2])] = f;
  }
  int64_t W = 0, R = 0, U = 0;
  std::vector<std::array<int64_t, 4>> expected;
  std::istringstream in(counted);
  for (std::array<int64_t, 4> e; in >> e[0] >> e[1] >> e[2] >> e[3];) {
    expected.push_back(e);
    W += e[1], R += e[2], U += e[3];
  }
  ASSERT_GT(expected.size(), 20u);
  ASSERT_EQ(rows["ALL"].size(), expected.size());
  for (const auto& [g, windows, starts, unique] : expected) {
    SCOPED_TRACE(g);
    for (const auto& [level, n, total] : {std::tuple{"ALL", starts, R}, std::tuple{"UNIQUE", unique, U}}) {
      const std::vector<std::string>& f = rows[level][static_cast<int>(g)];
      ASSERT_FALSE(f.empty()) << level;
      EXPECT_EQ(f[3], std::to_string(windows));
      EXPECT_EQ(f[4], std::to_string(n));
      // Read starts per window over the mean per window.
      EXPECT_NEAR(std::stod(f[6]), (double(n) / windows) / (double(total) / W), 1e-6);
    }
  }
}

TEST_F(GcInsertHsRun, InsertSizesMatchSamtoolsStatsAndAnIndependentCount) {
  const std::string out = path("is_oracle.is");
  ProgramResult r = drive({"-t", "3", "-r", path("ref.fa"), "-i", path("pairs.bam")},
                          {"--algo", "InsertSizeMetricAlgo", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> report = bamtest::lines(test_support::readFile(out));
  std::map<int64_t, int64_t> ours;
  size_t at = 0;
  while (at < report.size() && report[at].rfind("insert_size\t", 0) != 0) ++at;
  ASSERT_LT(at, report.size());
  for (++at; at < report.size() && !report[at].empty(); ++at) {
    std::istringstream f(report[at]);
    int64_t size, count;
    f >> size >> count;
    ours[size] = count;
  }
  // IS: size, pairs total, inward (FR), outward, other.
  std::map<int64_t, int64_t> inward;
  std::istringstream stats(run("samtools stats -d -m 1 " + path("pairs.bam") + " | grep '^IS'"));
  for (std::string tag; stats >> tag;) {
    int64_t size, total, in, outward, other;
    stats >> size >> total >> in >> outward >> other;
    if (in) inward[size] = in;
  }
  EXPECT_EQ(ours, inward);

  std::istringstream counted(run("samtools view " + path("pairs.bam") + " | python3 " KORV_TEST_DATA
                                 "/metrics/independent_counts.py insert"));
  double median, mad;
  int64_t lo, hi, n;
  counted >> median >> mad >> lo >> hi >> n;
  std::string word;
  counted >> word;
  std::vector<std::string> widths(10);
  for (std::string& w : widths) counted >> w;
  std::vector<std::string> f;
  std::istringstream row(report.at(1));
  for (std::string v; std::getline(row, v, '\t');) f.push_back(v);
  ASSERT_EQ(f.size(), 18u);
  EXPECT_EQ(std::stod(f[0]), median);
  EXPECT_EQ(std::stod(f[1]), mad);
  EXPECT_EQ(f[2], std::to_string(lo));
  EXPECT_EQ(f[3], std::to_string(hi));
  EXPECT_EQ(f[6], std::to_string(n));
  EXPECT_EQ(std::vector<std::string>(f.begin() + 8, f.end()), widths);
}

}  // namespace
