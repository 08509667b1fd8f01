// CoverageMetrics end to end: its option and input errors, the per-locus
// file and reports of a hand-made fixture against goldens (every counting
// rule has a read there), and a simulated sample against samtools depth,
// mosdepth and an independent rebuild of the reports; the bytes do not
// depend on threads, shard sizes or interval cuts.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::run;

namespace {

// The driver binary and the data directory come in as build-time macros, so the tests run the
// program as a separate process and see only its exit code, its streams and its files.
const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kFixtureScript = kData + "/metrics/make_coverage_fixture.py";
const std::string kReportsScript = kData + "/metrics/coverage_reports.py";

// Keeps empty fields: "a\t\tb" gives "a", "", "b", and an empty line gives one empty field. The
// result therefore has at least one element, which is why callers may read f[0] without a check.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    out.push_back(line.substr(at, tab - at));
  // The text after the last tab has no tab to end it, so the loop leaves it for this line.
  out.push_back(line.substr(at));
  return out;
}

// Every file of `dir`, by name.
std::map<std::string, std::string> filesOf(const std::string& dir) {
  // A map makes the comparison of two runs independent of directory order, and it compares file
  // names as well as bytes, so a stray file makes two runs unequal.
  std::map<std::string, std::string> files;
  // The iterator does not descend, and each entry is read as a file, so the directory passed in
  // should hold plain files only.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename().string()] = test_support::readFile(entry.path().string());
  return files;
}

// Column `column` (by header name) of a per-locus file, by locus.
std::map<std::string, std::string> locusColumn(const std::string& text, const std::string& column) {
  std::map<std::string, std::string> out;
  std::vector<std::string> rows = bamtest::lines(text);
  // An output without even a header gives an empty map, which a caller must not take for
  // agreement; expectEqualAtOurLoci asserts against that.
  if (rows.empty()) return out;
  std::vector<std::string> header = splitTabs(rows[0]);
  // An absent column leaves col equal to header.size(). The check below then records a failure but
  // does not stop the function, so the row loop has its own bound.
  size_t col = std::find(header.begin(), header.end(), column) - header.begin();
  EXPECT_LT(col, header.size()) << column;
  for (size_t i = 1; i < rows.size(); ++i) {
    // The first field is the locus, such as "c1:150", with a 1-based position; it is the key that
    // each comparison in these tests joins on.
    std::vector<std::string> f = splitTabs(rows[i]);
    if (col < f.size()) out[f[0]] = f[col];
  }
  return out;
}

// ------------------------------------------------------------ options

class CoverageOptions : public ::testing::Test {
 protected:
  // Runs once per suite. CoverageFixture inherits it, so that suite builds the same inputs again
  // in a directory of its own, held by the same static pointer.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    // The script writes cov.fa and cov.sam into the directory. The order of the chain matters: a
    // BAM can be indexed only after the coordinate sort, and && stops at the first step that
    // fails.
    run("python3 " + kFixtureScript + " " + dir_->path("") + " && samtools faidx " +
        dir_->path("cov.fa") + " && samtools sort -o " + dir_->path("cov.bam") + " " +
        dir_->path("cov.sam") + " 2>/dev/null && samtools index " + dir_->path("cov.bam"));
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools"); }
  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> CoverageOptions::dir_;

// Each case is a command line that must end with exit code 1, its message on stderr and no output
// file.
TEST_F(CoverageOptions, ErrorsInTheirOrderExitOne) {
  const std::string ref = dir_->path("cov.fa"), bam = dir_->path("cov.bam");
  const std::string out = dir_->path("out.txt");
  struct Case {
    // Arguments placed before "--algo CoverageMetrics"; those in `algo` follow it and belong to
    // the algorithm, the output operand included.
    std::vector<std::string> driver;
    std::vector<std::string> algo;
    std::string message;
  };
  // The messages are matched literally, so rewording one in the driver means changing it here too.
  // A bad partition is quoted with its whole list, as in "sample,,bogus", not just the faulty
  // element. The count_type 9999999999 does not fit in 32 bits and must still be reported as out
  // of range, with the number as typed, not as an invalid value or a wrapped one.
  const std::vector<Case> cases = {
      {{"-r", ref, "-i", bam}, {"--bogus", out}, "CoverageMetrics: unknown option"},
      {{"-r", ref, "-i", bam}, {"--partition", "Sample", out},
       "CoverageMetrics: unknown partition Sample"},
      {{"-r", ref, "-i", bam}, {"--partition", "sample,,bogus", out},
       "CoverageMetrics: unknown partition sample,,bogus"},
      {{"-r", ref, "-i", bam}, {"--partition", "readgroup,sample", out},
       "CoverageMetrics: unsupported partition readgroup,sample, readdgroup cannot combine with "
       "the others"},
      {{"-r", ref, "-i", bam}, {"--histogram_scale", "Log", out},
       "CoverageMetrics: unknown histogram_scale Log"},
      {{"-r", ref, "-i", bam}, {"--gene_list", dir_->path("none.txt"), out},
       "CoverageMetrics: --gene_list " + dir_->path("none.txt") + ": No such file or directory"},
      {{"-r", ref, "-i", bam}, {"--min_map_qual", "twenty", out},
       "CoverageMetrics: Invalid min_map_qual value twenty"},
      {{"-r", ref, "-i", bam}, {"--cov_thresh", "15x", out},
       "CoverageMetrics: Invalid cov_thresh value 15x"},
      {{"-r", ref, "-i", bam}, {"--count_type", "9999999999", out},
       "CoverageMetrics: count_type val 9999999999 is out of range [0, 2]"},
      {{"-r", ref, "-i", bam}, {"--histogram_low", "-1", out},
       "CoverageMetrics: histogram_low -1 is negative"},
      {{"-r", ref, "-i", bam}, {"--histogram_low", "10", "--histogram_high", "10", out},
       "CoverageMetrics: histogram_high 10 is not above histogram_low 10"},
      {{"-r", ref, "-i", bam}, {"--histogram_scale", "linear", "--histogram_bin_count", "0", out},
       "CoverageMetrics: histogram_bin_count 0 is out of range [1, 1000000]"},
      {{"-r", ref, "-i", bam}, {"--histogram_high", "2147483000", out},
       "CoverageMetrics: histogram_high 2147483000 is above 1000000"},
      {{"-r", ref, "-i", bam}, {}, "CoverageMetrics: missing output file"},
      {{"-r", ref, "-i", bam}, {out, dir_->path("two.txt")},
       "CoverageMetrics: extra argument after output"},
      {{}, {out}, "CoverageMetrics: missing reference and bam input"},
      {{"-i", bam}, {out}, "CoverageMetrics: missing reference"},
      {{"-r", ref}, {out}, "CoverageMetrics: missing bam input"},
      // Options act before the operands are looked at.
      {{}, {"--partition", "x"}, "CoverageMetrics: unknown partition x"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.driver;
    args.insert(args.end(), {"--algo", "CoverageMetrics"});
    args.insert(args.end(), c.algo.begin(), c.algo.end());
    ProgramResult r = runProgram(kDriver, args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.exit_code, 1);
    // The newline pins the end of the message. Without it, "missing reference" would also be found
    // in "missing reference and bam input", and the two cases could not be told apart.
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    // The cases share one output path, so a file left by one case would fail the later ones as
    // well; the first failure in the list is the one to look at.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(CoverageOptions, HelpIsListedAndTheOutputIsNoInput) {
  // Help is read from stderr and must succeed with no reference or input given.
  ProgramResult help = runProgram(kDriver, {"--help", "--algo", "CoverageMetrics"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("Usage for CoverageMetrics:\n  driver -i input.bam -r reference.fasta "
                          "[driver_options] \\\n         --algo CoverageMetrics [algo_options] "
                          "depth\n\nOptions for CoverageMetrics:\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("--histogram_scale"), std::string::npos);
  // This option name must stay out of the help text.
  EXPECT_EQ(help.err.find("overlapping_transcript_count_multiple"), std::string::npos);
  // With no arguments the algorithm has to be listed, on either stream; the exit code is not part
  // of this check.
  ProgramResult usage = runProgram(kDriver, {});
  EXPECT_NE((usage.out + usage.err).find("CoverageMetrics"), std::string::npos);

  // The per-locus file or a report named like an input is refused, and the
  // input is left as it was.
  const std::string bam = dir_->path("cov.bam");
  // The bytes are taken before the run, because the run names the BAM as both its input and its
  // output.
  const std::string before = test_support::readFile(bam);
  ProgramResult same = runProgram(
      kDriver, {"-r", dir_->path("cov.fa"), "-i", bam, "--algo", "CoverageMetrics", bam});
  EXPECT_EQ(same.exit_code, 1) << same.err;
  // The exit code alone would not show whether the file had been truncated before the refusal, so
  // the content is compared too.
  EXPECT_EQ(test_support::readFile(bam), before);
}

// ------------------------------------------------------------ the fixture

class CoverageFixture : public CoverageOptions {
 protected:
  // The outputs of one run into a fresh directory, by file name.
  static std::map<std::string, std::string> runCoverage(const std::string& tag,
                                                        const std::vector<std::string>& options,
                                                        const std::vector<std::string>& driver = {
                                                            "-t", "2"}) {
    // The tag names a subdirectory, so runs with different tags in one suite cannot overwrite each
    // other.
    const std::string dir = dir_->path(tag);
    // Leftovers of an earlier run under the same tag would turn up in filesOf and be taken for
    // outputs of this one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"-r", dir_->path("cov.fa"), "-i", dir_->path("cov.bam")};
    args.insert(args.end(), driver.begin(), driver.end());
    args.insert(args.end(), {"--algo", "CoverageMetrics"});
    args.insert(args.end(), options.begin(), options.end());
    // The output operand goes last, after the options. The reports are written beside it with its
    // name as their prefix, for example cov.txt.sample_summary, so reading the directory collects
    // them all.
    args.push_back(dir + "/cov.txt");
    ProgramResult r = runProgram(kDriver, args);
    // A fatal assertion returns without a value and so cannot be used in a function that returns a
    // map. After a failed run the caller still gets whatever files exist, and its own comparisons
    // may fail too.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return filesOf(dir);
  }
};

// The tag serves twice: as the run's output subdirectory and as the name of the golden directory
// under metrics/coverage. A new run needs a golden directory of the same name.
struct GoldenRun {
  const char* tag;
  std::vector<std::string> options;
};

const std::vector<GoldenRun>& goldenRuns() {
  // "GENES" is a placeholder, since the temporary directory is not known when this table is built;
  // the test replaces it with a real path. The ct1 run gives its partitions as one comma list and
  // ct2 as two options, so both spellings are covered.
  static const std::vector<GoldenRun> runs = {
      {"default", {"--print_base_counts", "--gene_list", "GENES"}},
      {"ct1",
       {"--count_type", "1", "--min_base_qual", "10", "--include_del", "--print_base_counts",
        "--partition", "sample,library"}},
      {"ct2",
       {"--count_type", "2", "--min_base_qual", "10", "--min_map_qual", "10", "--ignore_del_sites",
        "--include_del", "--include_ref_N", "--print_base_counts", "--partition", "sample",
        "--partition", "library"}},
      {"rg", {"--partition", "readgroup", "--include_del"}},
  };
  return runs;
}

TEST_F(CoverageFixture, EveryOutputMatchesItsGolden) {
  for (const GoldenRun& g : goldenRuns()) {
    SCOPED_TRACE(g.tag);
    // A copy, because the shared table is const and the placeholder must be replaced for this
    // run's directory.
    std::vector<std::string> options = g.options;
    for (std::string& o : options)
      if (o == "GENES") o = dir_->path("genes.txt");
    std::map<std::string, std::string> got = runCoverage(g.tag, options);
    std::map<std::string, std::string> want = filesOf(kData + "/metrics/coverage/" + g.tag);
    // The name sets are compared first, so a missing or an extra report fails by name. The text
    // loop then looks only at files that both sides have, and does not report a missing one a
    // second time.
    std::set<std::string> gotNames, wantNames;
    for (const auto& [name, text] : got) gotNames.insert(name);
    for (const auto& [name, text] : want) wantNames.insert(name);
    EXPECT_EQ(gotNames, wantNames);
    for (const auto& [name, text] : want)
      if (got.count(name)) EXPECT_EQ(got[name], text) << name;
  }
}

// The counting rules at the loci that show them, read from fresh runs, so a
// golden regenerated from a faulty build cannot hide a fault here.
TEST_F(CoverageFixture, CountingRulesAtTheirLoci) {
  struct Mode {
    const char* tag;
    std::vector<std::string> options;
  };
  // The order of the modes is the order of the depth columns in the cases below. m0 runs on the
  // defaults, m1 counts deletions and puts a floor on base quality, and m2 adds a mapping quality
  // floor, skips deletion sites and includes loci with a reference N.
  const std::vector<Mode> modes = {
      {"m0", {}},
      {"m1", {"--count_type", "1", "--min_base_qual", "10", "--include_del"}},
      {"m2", {"--count_type", "2", "--min_base_qual", "10", "--min_map_qual", "10",
              "--ignore_del_sites", "--include_del", "--include_ref_N"}},
  };
  struct Case {
    const char* locus;
    const char* what;
    std::vector<const char*> depth;  // per mode; "" for no line
  };
  // Where mates agree at c1:151, the default counts both reads (2) while count types 1 and 2 count
  // the fragment once. Where they disagree at c1:461, type 1 still counts 1 and type 2 counts 0.
  // With the first mate below the quality floor at c1:471 it is the other way round: type 1 gives
  // 0 and type 2 gives 1. The deletion at c1:721 counts only in m1, as m2 includes deletions but
  // ignores deletion sites.
  const std::vector<Case> cases = {
      {"c1:150", "before the mates overlap", {"1", "1", "1"}},
      {"c1:151", "agreeing overlap", {"2", "1", "1"}},
      {"c1:180", "agreeing overlap, last", {"2", "1", "1"}},
      {"c1:461", "mates disagree", {"2", "1", "0"}},
      {"c1:471", "first mate below min_base_qual", {"2", "0", "1"}},
      {"c1:611", "same start, bases differ", {"2", "1", "1"}},
      {"c1:721", "deletion", {"0", "1", "0"}},
      {"c1:301", "reference N", {"", "", "1"}},
      {"c1:806", "no qualities", {"0", "0", "0"}},
      {"c1:812", "deletion of a read without qualities", {"0", "1", "0"}},
      {"c1:856", "MAPQ 5", {"1", "1", "0"}},
      {"c1:862", "deletion of a MAPQ 5 read", {"0", "1", "0"}},
      {"c1:1020", "reverse read clipped before its mate", {"1", "1", "1"}},
      {"c1:1021", "both short-fragment reads", {"2", "2", "2"}},
      {"c1:1050", "forward read's last counted base", {"2", "2", "2"}},
      {"c1:1051", "forward read clipped", {"1", "1", "1"}},
      {"c2:100", "contig end", {"1", "1", "1"}},
      {"c2:101", "past the contig", {"", "", ""}},
  };
  for (size_t m = 0; m < modes.size(); ++m) {
    // One run per mode serves all the cases, so adding a locus to the table costs no further run.
    std::map<std::string, std::string> files = runCoverage(modes[m].tag, modes[m].options);
    std::map<std::string, std::string> depth = locusColumn(files["cov.txt"], "Total_Depth");
    for (const Case& c : cases) {
      // A locus without a line is compared as "", which keeps "no line" apart from a line with
      // depth 0. At c1:301 the first two modes must have no line, whereas c1:806 must have one
      // that says 0.
      auto it = depth.find(c.locus);
      EXPECT_EQ(it == depth.end() ? "" : it->second, c.depth[m])
          << modes[m].tag << " " << c.locus << " " << c.what;
    }
  }
  // IUPAC codes and '=' count under N.
  std::map<std::string, std::string> files = runCoverage("bases", {"--print_base_counts"});
  // The lookups below use operator[], which gives "" for an absent locus, so a missing line fails
  // the comparison. The space at the end of each expected value is part of the format.
  std::map<std::string, std::string> s1 = locusColumn(files["cov.txt"], "S1_base_counts");
  EXPECT_EQ(s1["c1:905"], "A:0 C:0 G:0 T:0 N:1 ");
  EXPECT_EQ(s1["c1:907"], "A:0 C:0 G:0 T:0 N:1 ");
}

TEST_F(CoverageFixture, OmittedOutputsAndThreadCounts) {
  std::map<std::string, std::string> omitted =
      runCoverage("omit", {"--omit_base_output", "--omit_locus_stat", "--omit_interval_stat",
                           "--cov_thresh", "1", "--cov_thresh", "2"});
  EXPECT_EQ(omitted.size(), 3u);  // the empty per-locus file, summary, statistics
  // Omitting the base output still creates the named file, but leaves it empty.
  EXPECT_EQ(omitted["cov.txt"], "");
  EXPECT_EQ(bamtest::lines(omitted["cov.txt.sample_summary"])[0],
            "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_1\t"
            "%_bases_above_2");
  // Thresholds in option order; the Total row keeps six fields.
  EXPECT_EQ(bamtest::lines(omitted["cov.txt.sample_summary"]).back(),
            "Total\t695\t0.54\tN/A\tN/A\tN/A");
  // No part files were made: nothing but the job's own files is left.
  const std::map<std::string, std::string> base = runCoverage("t1", {}, {"-t", "1"});
  // Eight threads with the default shards, then three threads with a much smaller traverse
  // parameter. Both must reproduce the one-thread file set, names included.
  for (const char* tag : {"t8", "p100"}) {
    std::vector<std::string> driver = {"-t", "8"};
    // The tag is a char pointer, so it is turned into a string to compare the text and not the
    // address.
    if (std::string(tag) == "p100") driver = {"-t", "3", "--traverse_param", "100/10"};
    EXPECT_EQ(runCoverage(tag, {}, driver), base) << tag;
  }
}

// A reference cut short under its index is refused before the run (1),
// naming the index, and an output that cannot be written ends the run
// (255) naming it; neither leaves an output behind.
TEST_F(CoverageFixture, UnreadableReferenceAndFullDiskFailTheRun) {
  // A directory of its own, so the damaged reference and its index never sit beside the inputs
  // that the other tests share.
  TempDir bad;
  const std::string fa = test_support::readFile(dir_->path("cov.fa"));
  bad.write("cut.fa", fa.substr(0, fa.size() - 100));  // c2 ends early
  // The index is copied from the full file and so describes more sequence than the cut file holds;
  // that mismatch is what the driver has to detect.
  std::filesystem::copy_file(dir_->path("cov.fa.fai"), bad.path("cut.fa.fai"));
  ProgramResult r = runProgram(kDriver, {"-r", bad.path("cut.fa"), "-i", dir_->path("cov.bam"),
                                         "--algo", "CoverageMetrics", bad.path("cov.txt")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Stale index for FASTA file " + bad.path("cut.fa") + ": " + bad.path("cut.fa.fai") +
                       " does not fit the file"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(bad.path("cov.txt")));
  EXPECT_FALSE(std::filesystem::exists(bad.path("cov.txt.sample_summary")));

  // The reports left out: a device has no place for them.
  ProgramResult full = runProgram(kDriver, {"-r", dir_->path("cov.fa"), "-i", dir_->path("cov.bam"), "--algo",
                                            "CoverageMetrics", "--omit_sample_stat", "--omit_locus_stat",
                                            "--omit_interval_stat", "/dev/full"});
  // /dev/full can be opened, but each write to it fails with ENOSPC. The error therefore appears
  // only while output is being written, which is why this is 255 and not the 1 of a run refused at
  // the start.
  EXPECT_EQ(full.exit_code, 255);
  EXPECT_NE(full.err.find("CoverageMetrics: Failed to write to file /dev/full, No space left on "
                          "device"),
            std::string::npos)
      << full.err;
}

// ------------------------------------------------------------ simulation

class CoverageSimulation : public ::testing::Test {
 protected:
  // Builds one simulated data set for the suite. The awk step swaps the @RG header line for two
  // and rewrites each read's RG tag: names ending in 0 to 7 go to rgA, the others to rgB. Mates
  // share a name, so a pair always stays in one group.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string sim = dir_->path("sim");
    // The fixed seed makes the reads repeatable. Sanitized builds run slower and get a smaller
    // reference.
    run(std::string(KORV_SOURCE_DIR) + "/scripts/simulate-reads --ref-size " +
        (kSanitizedBuild ? "60000" : "300000") + " --coverage 12 --seed 42 --threads 2 " + sim +
        " >/dev/null 2>&1");
    // Two read groups of one sample, by read name.
    run("samtools view -h " + sim + "/reads.bam | awk 'BEGIN{OFS=\"\\t\"} /^@RG/ { print "
        "\"@RG\\tID:rgA\\tSM:SIM\\tLB:la\"; print \"@RG\\tID:rgB\\tSM:SIM\\tLB:lb\"; next } /^@/ "
        "{ print; next } { sub(/RG:Z:[^\\t]*/, ($1 ~ /[0-7]$/) ? \"RG:Z:rgA\" : \"RG:Z:rgB\"); "
        "print }' | samtools view -b -o " + dir_->path("reads.bam") + " - && samtools index " +
        dir_->path("reads.bam"));
    ref_ = sim + "/ref.fa";
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "mosdepth"); }

  // The per-locus file (and reports, by suffix) of one run.
  static std::map<std::string, std::string> coverage(const std::string& tag,
                                                     const std::vector<std::string>& options,
                                                     const std::vector<std::string>& driver = {}) {
    // Unlike runCoverage, this does not empty the directory. A tag used twice overwrites files of
    // the same name and keeps the rest, so use a new tag wherever the whole returned map is
    // compared.
    const std::string dir = dir_->path(tag);
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"-r", ref_, "-i", dir_->path("reads.bam")};
    args.insert(args.end(), driver.begin(), driver.end());
    args.insert(args.end(), {"--algo", "CoverageMetrics"});
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir + "/cov.txt");
    ProgramResult r = runProgram(kDriver, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return filesOf(dir);
  }

  // samtools depth's "contig pos depth" lines as locus -> depth.
  static std::map<std::string, std::string> samtoolsDepth(const std::string& options,
                                                          const std::string& bam) {
    std::map<std::string, std::string> out;
    // With -a, samtools also prints positions of depth 0, so our zero-depth loci find a partner
    // instead of counting as missing. Its positions are 1-based like ours and need no shift.
    for (const std::string& line : bamtest::lines(run("samtools depth -a " + options + " " + bam))) {
      std::vector<std::string> f = splitTabs(line);
      out[f[0] + ":" + f[1]] = f[2];
    }
    return out;
  }

  // Compares in one direction only: each of our loci must be in the other map with the same text,
  // but loci that only the other tool lists, such as those with a reference N, are ignored.
  static void expectEqualAtOurLoci(const std::map<std::string, std::string>& ours,
                                   const std::map<std::string, std::string>& theirs,
                                   const std::string& what) {
    // Without this, an empty result would pass, because the loop would have nothing to compare.
    ASSERT_FALSE(ours.empty()) << what;
    int64_t differ = 0;
    std::string first;
    for (const auto& [locus, depth] : ours) {
      auto it = theirs.find(locus);
      if (it == theirs.end() || it->second != depth) {
        // The post-increment counts each difference but is zero only for the first, so a broken
        // run reports a total and one example instead of a line per locus.
        if (!differ++) first = locus + " ours " + depth + " theirs " +
                               (it == theirs.end() ? "none" : it->second);
      }
    }
    EXPECT_EQ(differ, 0) << what << ": first at " << first;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::string ref_;
};
std::unique_ptr<TempDir> CoverageSimulation::dir_;
std::string CoverageSimulation::ref_;

TEST_F(CoverageSimulation, TotalAndReadGroupDepthsEqualSamtoolsDepth) {
  const std::string bam = dir_->path("reads.bam");
  struct Case {
    const char* tag;
    std::vector<std::string> options;
    std::string samtools;
  };
  // Each case pairs our options with the samtools flags that mean the same: -Q and -q set the
  // mapping and base quality floors, and -J counts deletions. Overlapping mates count twice on
  // both sides, as samtools removes overlaps only when asked to.
  const std::vector<Case> cases = {
      {"q0", {"--min_map_qual", "0", "--min_base_qual", "0"}, "-Q 0 -q 0"},
      {"q20", {"--min_map_qual", "20", "--min_base_qual", "20"}, "-Q 20 -q 20"},
      {"del", {"--include_del"}, "-J"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> ours = locusColumn(coverage(c.tag, c.options)["cov.txt"],
                                                          "Total_Depth");
    expectEqualAtOurLoci(ours, samtoolsDepth(c.samtools, bam), c.tag);
  }
  const std::string rg = coverage("rg", {"--partition", "readgroup"})["cov.txt"];
  for (const char* id : {"rgA", "rgB"}) {
    // Samtools has no per-group column here, so each read group is extracted to its own BAM and
    // its depth is compared with that group's column in our single run.
    const std::string subset = dir_->path(std::string(id) + ".bam");
    run("samtools view -b -r " + std::string(id) + " -o " + subset + " " + bam +
        " && samtools index " + subset);
    // The column name is built from the sample, "_rg_" and the group id, for example
    // SIM_rg_rgA_Depth.
    expectEqualAtOurLoci(locusColumn(rg, std::string("SIM_rg_") + id + "_Depth"),
                         samtoolsDepth("", subset), id);
  }
}

// mosdepth counts a mate overlap once and no deletions: our count_type 1.
// On the fixture it differs only where ours differs by design (bases
// without qualities, the short-fragment clip; N loci have no line).
TEST_F(CoverageSimulation, MosdepthPerBaseAndThresholds) {
  // Expands mosdepth's runs of equal depth into single loci. BED is 0-based and half-open, so a
  // row "sim1 99 102 5" becomes sim1:100, sim1:101 and sim1:102, each with "5".
  auto perBase = [](const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (const std::string& line : bamtest::lines(run("zcat " + prefix + ".per-base.bed.gz"))) {
      std::vector<std::string> f = splitTabs(line);
      for (int64_t p = std::stoll(f[1]); p < std::stoll(f[2]); ++p)
        out[f[0] + ":" + std::to_string(p + 1)] = f[3];
    }
    return out;
  };
  // The hand-made fixture belongs to the other suites' directory, so it is built again here.
  TempDir fix;
  run("python3 " + kFixtureScript + " " + fix.path("") + " && samtools faidx " +
      fix.path("cov.fa") + " && samtools sort -o " + fix.path("cov.bam") + " " +
      fix.path("cov.sam") + " 2>/dev/null && samtools index " + fix.path("cov.bam") +
      " && cd " + fix.path("") + " && mosdepth md cov.bam");
  ProgramResult r = runProgram(kDriver, {"-r", fix.path("cov.fa"), "-i", fix.path("cov.bam"),
                                         "--algo", "CoverageMetrics", "--count_type", "1",
                                         fix.path("cov.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> ours =
      locusColumn(test_support::readFile(fix.path("cov.txt")), "Total_Depth");
  std::map<std::string, std::string> theirs = perBase(fix.path("md"));
  std::set<std::string> differ;
  // operator[] gives "" for a locus that mosdepth does not list, so such a locus is recorded as a
  // difference.
  for (const auto& [locus, depth] : ours)
    if (theirs[locus] != depth) differ.insert(locus);
  // The sets must be equal, so a designed difference that disappears fails just like a new one.
  // The ranges give 30 + 20 + 50 = 100 loci; 811 and 812 are left out because the read has a
  // deletion there and both tools count 0.
  std::set<std::string> designed;
  for (int p = 801; p <= 832; ++p)
    if (p != 811 && p != 812) designed.insert("c1:" + std::to_string(p));  // no qualities
  for (int p = 1001; p <= 1020; ++p) designed.insert("c1:" + std::to_string(p));
  for (int p = 1051; p <= 1100; ++p) designed.insert("c1:" + std::to_string(p));
  EXPECT_EQ(differ, designed);

  // The simulation: fragments are long, so only N loci would differ.
  const std::string bam = dir_->path("reads.bam");
  run("cd " + dir_->path("") + " && mosdepth -t 2 sim_md " + bam);
  std::map<std::string, std::string> one =
      locusColumn(coverage("ct1", {"--count_type", "1"})["cov.txt"], "Total_Depth");
  expectEqualAtOurLoci(one, perBase(dir_->path("sim_md")), "mosdepth per-base");

  // Thresholds per interval: loci of the interval at or above each depth.
  const std::string bed = dir_->write("targets.bed", "sim1\t1000\t5000\nsim1\t20000\t20500\n"
                                                     "sim2\t300\t9000\n");
  run("cd " + dir_->path("") + " && mosdepth -n -T 1,5,10,20 -b " + bed + " thr " + bam);
  std::vector<std::string> rows = bamtest::lines(run("zcat " + dir_->path("thr.thresholds.bed.gz")));
  // One header row and one row for each of the three intervals. This has to be fatal, as the loop
  // below would pass on an empty table.
  ASSERT_EQ(rows.size(), 4u);
  std::map<std::string, std::string> depth = locusColumn(
      coverage("ivl", {"--count_type", "1"}, {"--interval", bed})["cov.txt"], "Total_Depth");
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f = splitTabs(rows[i]);
    // The interval is 0-based and half-open while our loci are 1-based, hence p + 1 in the lookup:
    // 1000 to 5000 covers sim1:1001 to sim1:5000.
    const int64_t b = std::stoll(f[1]), e = std::stoll(f[2]);
    const int thresholds[] = {1, 5, 10, 20};
    for (int t = 0; t < 4; ++t) {
      int64_t n = 0;
      for (int64_t p = b; p < e; ++p) {
        auto it = depth.find(f[0] + ":" + std::to_string(p + 1));
        if (it != depth.end() && std::stoll(it->second) >= thresholds[t]) ++n;
      }
      // The first four columns are chromosome, start, end and region, so the count for threshold t
      // is in column 4 + t.
      EXPECT_EQ(std::to_string(n), f[4 + t]) << rows[i] << " threshold " << thresholds[t];
    }
  }
}

// The reports rebuilt from the per-locus file by an independent script
// (abutting intervals would be joined by the driver, so they are apart).
TEST_F(CoverageSimulation, ReportsEqualAnIndependentRebuild) {
  // The gap between 2500 and 2501 is a single base, the smallest that still keeps two intervals
  // apart.
  const std::string bed = dir_->write("cuts.bed", "sim1\t0\t700\nsim1\t1000\t2500\n"
                                                  "sim1\t2501\t40000\nsim2\t100\t150\n"
                                                  "sim2\t5000\t90000\n");
  // The returned map is not needed: the script and the loop below read the files from the run's
  // directory.
  coverage("rebuild", {"--cov_thresh", "5", "--cov_thresh", "12"}, {"--interval", bed});
  const std::string prefix = dir_->path("rebuild/py.");
  // The thresholds 5 and 12 must match the --cov_thresh values above, in the same order, since
  // they shape the report columns.
  run("python3 " + kReportsScript + " " + dir_->path("rebuild/cov.txt") + " " + bed + " " +
      prefix + " 5 12");
  for (const char* suffix : {"summary", "statistics", "cumulative_coverage_counts",
                             "cumulative_coverage_proportions", "interval_summary",
                             "interval_statistics"}) {
    const std::string ours = test_support::readFile(dir_->path("rebuild/cov.txt.sample_") + suffix);
    // Two empty texts would compare equal, so our report must first be shown to have content.
    EXPECT_FALSE(ours.empty()) << suffix;
    EXPECT_EQ(ours, test_support::readFile(prefix + suffix)) << suffix;
  }
}

// Loci whose reference base is N have no line, wherever they fall among
// the stretches of reference the engines read: at a shard's or a window's
// edge, at the 64 kb edge of a read and in its margins. The per-locus file
// against an N-less reference is this one with those lines added.
TEST_F(CoverageSimulation, ReferenceNLociWhereverTheReferenceIsRead) {
  std::string fa = test_support::readFile(ref_);
  const size_t head = fa.find(">sim1\n");
  ASSERT_NE(head, std::string::npos);
  // Offset of the first base of sim1, just past the header's newline. The next newline gives the
  // line width, and the next '>' gives the end of the contig, or npos if sim1 is the last one,
  // which is why the loop takes the minimum with the file size.
  const size_t first = fa.find('\n', head) + 1;
  const size_t width = fa.find('\n', first) - first;
  const size_t end = fa.find('>', first);
  size_t length = 0;
  for (size_t i = first; i < std::min(end, fa.size()); ++i) length += fa[i] != '\n';
  std::set<int64_t> nLoci;  // 0-based
  // Most positions come in pairs around an edge, such as 199 and 200 or 65535 and 65536, so both
  // sides are tested. Those past the end of sim1 are skipped, which keeps a short reference from
  // being written outside the contig.
  for (int64_t p : {0, 199, 200, 999, 1000, 64799, 64800, 65535, 65536, 65735, 65736, 66335,
                    66336, 129999, 130000, 130335, 130336, 199999})
    if (static_cast<size_t>(p) < length) nLoci.insert(p);
  // Each full line takes width + 1 bytes with its newline. With 60-base lines, position 200 is 3
  // lines and 20 bases in, at offset 3 * 61 + 20 = 203 from the first base. One byte replaces
  // another, so contig lengths stay the same and the existing BAM still fits.
  for (int64_t p : nLoci) fa[first + p / width * (width + 1) + p % width] = 'N';
  const std::string nref = dir_->write("nref.fa", fa);
  run("samtools faidx " + nref);
  const std::string bed =
      dir_->write("nref.bed", "sim1\t1000\t" + std::to_string(length) + "\nsim2\t0\t500\n");

  // The third driver's interval starts at 1000, so the N at 1000 is its first locus and the one at
  // 999 lies just outside it.
  const std::vector<std::vector<std::string>> drivers = {
      {"-t", "1"},
      {"-t", "4", "--traverse_param", "20000/1000"},
      {"-t", "3", "--interval", bed},
  };
  for (const auto& driver : drivers) {
    SCOPED_TRACE(driver[1] + " " + driver.back());
    const std::string plain = coverage("nplain", {}, driver).at("cov.txt");
    const std::string dir = dir_->path("nref");
    // The directory is used by each driver in turn and is emptied so that the file read below
    // comes from this run.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"-r", nref, "-i", dir_->path("reads.bam")};
    args.insert(args.end(), driver.begin(), driver.end());
    args.insert(args.end(), {"--algo", "CoverageMetrics", dir + "/cov.txt"});
    ProgramResult r = runProgram(kDriver, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected;
    size_t dropped = 0;
    for (const std::string& line : bamtest::lines(plain)) {
      const std::string locus = line.substr(0, line.find('\t'));
      // "sim1:" is five characters long, so substr(5) is the 1-based position, and subtracting 1
      // matches the 0-based set: sim1:200 is looked up as 199. The header line does not start with
      // "sim1:" and is kept.
      if (locus.starts_with("sim1:") && nLoci.count(std::stoll(locus.substr(5)) - 1)) {
        ++dropped;
        continue;
      }
      expected += line + "\n";
    }
    // If no line were dropped, the comparison would say nothing about N loci.
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(test_support::readFile(dir + "/cov.txt"), expected);
  }
}

// The same bytes for any thread count and shard size, with intervals cut
// into many shards (one interval summary row per interval), and no row for
// unplaced reads when another algo of the run traverses them.
TEST_F(CoverageSimulation, SameBytesForThreadsShardsAndIntervalCuts) {
  const std::string bed = dir_->write("many.bed", "sim1\t100\t30000\nsim1\t30001\t31000\n"
                                                  "sim1\t50000\t150000\nsim2\t0\t60000\n");
  const std::vector<std::string> options = {"--partition", "readgroup", "--partition", "sample"};
  const auto base = coverage("id1", options, {"-t", "1", "--interval", bed});
  // One header row and four intervals. More rows would mean that an interval cut into shards had
  // been reported once per piece.
  ASSERT_EQ(bamtest::lines(base.at("cov.txt.readgroup_interval_summary")).size(), 5u);
  EXPECT_EQ(coverage("id8", options, {"-t", "8", "--interval", bed}), base);
  EXPECT_EQ(coverage("idp", options, {"-t", "8", "--interval", bed, "--traverse_param", "2000/100"}),
            base);
  const auto whole = coverage("w1", {}, {"-t", "1"});
  EXPECT_EQ(coverage("w8", {}, {"-t", "8", "--traverse_param", "20000/1000"}), whole);
  // Parts on another file system than the output are appended through the
  // buffers instead of inside the kernel: the same bytes.
  struct stat shm {}, out {};
  // mkdtemp replaces the X characters in place, so the template has to be a writable string, and
  // afterwards `parts` holds the real directory name.
  std::string parts = "/dev/shm/korv_cov_XXXXXX";
  // The order of the conditions matters: mkdtemp comes last, so a directory is created only when
  // /dev/shm exists and is on another device than the output. Otherwise this check is skipped and
  // nothing is left to remove.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(dir_->path().c_str(), &out) == 0 &&
      shm.st_dev != out.st_dev && ::mkdtemp(parts.data())) {
    EXPECT_EQ(coverage("wt", {}, {"-t", "4", "--traverse_param", "20000/1000", "--temp_dir", parts}),
              whole);
    std::error_code ec;
    // The error_code overload does not throw, so a failed clean-up cannot fail the test.
    std::filesystem::remove_all(parts, ec);
  }

  // QualDistribution counts unplaced reads, so the run has a NO_COOR shard.
  std::vector<std::string> args = {"-t", "4", "-r", ref_, "-i", dir_->path("reads.bam"),
                                   "--algo", "QualDistribution", dir_->path("qd.txt"),
                                   "--algo", "CoverageMetrics", dir_->path("nc.txt")};
  ProgramResult r = runProgram(kDriver, args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An extra row for the unplaced reads would show up here as a difference from the one-thread run
  // without the second algorithm.
  EXPECT_EQ(test_support::readFile(dir_->path("nc.txt.sample_interval_summary")),
            whole.at("cov.txt.sample_interval_summary"));
  EXPECT_EQ(test_support::readFile(dir_->path("nc.txt")), whole.at("cov.txt"));
}

}  // namespace
