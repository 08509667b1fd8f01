// Reads through whole driver runs: the walkers' caches hand every read to
// the algos once, in genome order, as samtools lists them; two inputs are
// merged and traversed in reference order; read filters act on every
// cache; header faults, reference mismatches and refused options end the
// run with their messages.

#include <gtest/gtest.h>

#include <algorithm>

#include "readdata/bam/read_cache_fixture.h"
#include "test_support.h"

namespace {

// The runs with --algo ReadDump start this binary; only the filter listing in the last test starts
// KORV_DRIVER_BIN.
const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;
// Length of c1 and c2 in the first input and in the references that match it. second() spells the
// same 60000 out in its @SQ lines, so the two must change together.
constexpr int kLen = 60000;

// Takes a copy, so the caller's vector keeps its order. Comparing two sorted copies ignores order
// but still counts duplicates.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The directory and the two input paths are static and shared by the tests of one process, while
// refs_ starts again at 0 for each test, since gtest builds a new fixture object every time.
class ReadCacheRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new bamtest::TempDir; }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip"); }
  // The inputs are made on first use: under ctest every test is a process
  // of its own, and not every test reads them.
  static const std::string& bam() {
    // An empty path means the file has not been made yet; later calls return the stored path.
    if (bam_.empty())
      bam_ = cachetest::sortedBam(*dir_, "in", cachetest::deepSam(6000, {"c1", "c2"}, kLen, 200, 3));
    return bam_;
  }
  // Declares c0 before c1 and holds reads on it.
  static const std::string& second() {
    if (!second_.empty()) return second_;
    std::string b = "@HD\tVN:1.6\n@SQ\tSN:c0\tLN:5000\n@SQ\tSN:c1\tLN:60000\n"
                    "@SQ\tSN:c2\tLN:60000\n@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n";
    // Starts run from 1 to 150 * 29 + 1 = 4351, so the last 40M read ends at 4390, inside the 5000
    // bases of c0.
    for (int i = 0; i < 30; ++i)
      b += "z" + std::to_string(i) + "\t0\tc0\t" + std::to_string(150 * i + 1) +
           "\t60\t40M\t*\t0\t0\t*\t*\tRG:Z:rg1\n";
    // These reads share c2 with the first input, so that contig needs a real merge. They start at
    // 1, 1001 and so on up to 29001. c1 gets no reads from this input.
    for (int i = 0; i < 30; ++i)
      b += "y" + std::to_string(i) + "\t0\tc2\t" + std::to_string(1000 * i + 1) +
           "\t60\t40M\t*\t0\t0\t*\t*\tRG:Z:rg1\n";
    second_ = cachetest::sortedBam(*dir_, "second", b);
    return second_;
  }
  // The paths point into dir_, so they are cleared with it. If the suite is repeated in one
  // process, bam() and second() then make their files again in the new directory.
  static void TearDownTestSuite() {
    delete dir_;
    bam_.clear();
    second_.clear();
  }

  // A reference with the given contigs (all bases N) and its .fai.
  std::string reference(const std::vector<std::pair<std::string, int>>& contigs) {
    // The counter gives each call within a test its own file. The names restart at ref0.fa in the
    // next test, so a path should not be kept across tests.
    std::string path = dir_->file("ref" + std::to_string(refs_++) + ".fa"), text;
    // Sequence is wrapped at 60 bases because faidx needs equal line lengths within a contig,
    // except for the last line. A contig of 5000 gives 83 full lines and one of 20.
    for (const auto& [name, len] : contigs) {
      text += ">" + name + "\n";
      for (int at = 0; at < len; at += 60) text += std::string(std::min(60, len - at), 'N') + "\n";
    }
    bamtest::writeFile(path, text);
    bamtest::run("samtools faidx '" + path + "'");
    return path;
  }
  // Keeps read name, contig and position, the columns ReadDump is expected to print for a single
  // input. args go before the file name, so samtools options such as "-q 30" can narrow the
  // expected list.
  static std::vector<std::string> view(const std::string& bam, const std::string& args = "") {
    return bamtest::lines(bamtest::run("samtools view " + args + " '" + bam + "' | cut -f1,3,4"));
  }

  static bamtest::TempDir* dir_;
  static std::string bam_, second_;
  int refs_ = 0;
};
bamtest::TempDir* ReadCacheRun::dir_ = nullptr;
std::string ReadCacheRun::bam_, ReadCacheRun::second_;

TEST_F(ReadCacheRun, EveryReadOnceInFileOrderAcrossShardsAndThreads) {
  std::string ref = reference({{"c1", kLen}, {"c2", kLen}});
  // Reading ahead in large steps, and seeking for every window, must not
  // change which reads the algos see.
  struct Case {
    const char* threads;
    EnvChanges env;
  } cases[] = {
      {"1", {}},
      {"3", {}},
      {"3", {{"MIN_FILL_SIZE", "5000"}}},
      {"2", {{"MIN_SKIP_DIST", "0"}}},
  };
  // Every case is held against the same samtools listing, in order, so a lost, repeated or
  // misplaced read fails whatever the thread count or environment.
  for (const Case& c : cases) {
    ProgramResult r = runProgram(kTestDriver, {"-t", c.threads, "-r", ref, "-i", bam(),
                                               "--traverse_param", "7000/1000", "--algo",
                                               "ReadDump"},
                                 c.env);
    // A failed run ends the test here, as its output would say nothing about the reads; a mere
    // difference in the listing lets the remaining cases run.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(bamtest::lines(r.out), view(bam()))
        << c.threads << (c.env.empty() ? "" : " " + c.env[0].first);
  }
}

TEST_F(ReadCacheRun, ReadFiltersActInEveryCache) {
  // Runs without a reference, unlike the test above. samtools -q 30 keeps reads with quality 30
  // and drops 29, so the filter's minimum must be inclusive as well.
  ProgramResult r = runProgram(kTestDriver, {"-t", "2", "-i", bam(), "--traverse_param",
                                             "20000/1000", "--read_filter",
                                             "MapQualFilter,min_map_qual=30", "--algo",
                                             "ReadDump"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(bamtest::lines(r.out), view(bam(), "-q 30"));
}

TEST_F(ReadCacheRun, TwoInputsTraversedInReferenceOrder) {
  // The merged header lists c1, c2, c0 (first seen); the reference puts c0
  // first, and so does the traversal.
  std::string ref = reference({{"c0", 5000}, {"c1", kLen}, {"c2", kLen}});
  // The order of the -i options matters: it decides the input number that ends each output line.
  ProgramResult r = runProgram(kTestDriver, {"-t", "3", "-r", ref, "-i", bam(), "-i", second(),
                                             "--traverse_param", "9000/1000", "--algo",
                                             "ReadDump"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> got = bamtest::lines(r.out), want;
  std::vector<std::string> contigOrder;
  // Takes the second column, so "z0\tc0\t1\t0" gives "c0", and records it only when it changes.
  // Going back to an earlier contig would add another entry and fail the comparison below.
  for (std::string& line : got) {
    std::string contig = line.substr(line.find('\t') + 1);
    contig = contig.substr(0, contig.find('\t'));
    if (contigOrder.empty() || contigOrder.back() != contig) contigOrder.push_back(contig);
  }
  // Reads without a contig, shown as "*", must come after all the others.
  EXPECT_EQ(contigOrder, (std::vector<std::string>{"c0", "c1", "c2", "*"}));
  // With two inputs each line has a fourth column, 0 for the first -i file and 1 for the second.
  for (const std::string& line : view(bam())) want.push_back(line + "\t0");
  for (const std::string& line : view(second())) want.push_back(line + "\t1");
  // Compared without order, so reads of the two inputs may interleave freely within a contig; only
  // the contig order is checked, above.
  EXPECT_EQ(sorted(got), sorted(want));
}

TEST_F(ReadCacheRun, HeaderFaultsOfAllInputsThenInvalidInput) {
  // Each file has one fault: the first has a read group but is marked unsorted, the second is
  // marked sorted but has no read group.
  std::string rg = "@RG\tID:a\tSM:s\n", sq = "@SQ\tSN:c1\tLN:1000\n";
  std::string a = cachetest::bamWithHeaderText(*dir_, "unsorted", sq,
                                               "@HD\tVN:1.6\tSO:unsorted\n" + sq + rg);
  std::string b = cachetest::bamWithHeaderText(*dir_, "norg", sq, "@HD\tVN:1.6\tSO:coordinate\n" + sq);
  for (const std::string& p : {a, b}) bamtest::run("samtools index '" + p + "'");
  ProgramResult r = runProgram(kTestDriver, {"-i", a, "-i", b, "--algo", "ReadDump"});
  EXPECT_EQ(r.exit_code, 1);
  // Searched as one unbroken string, which requires both faults in -i order with the closing line
  // directly after them. Stopping at the first bad file would fail.
  EXPECT_NE(r.err.find("BAM file " + a + " is not sorted by coordinate\n"
                       "There is no readgroup (@RG) in BAM file " + b + "\n"
                       "Invalid input BAM files\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ReadCacheRun, ReferenceMismatchesEndTheRun) {
  const std::string order =
      " are not in the same order as the reference contigs. The input bam file need be sorted "
      "in the reference order.\n";
  // The cases are a contig missing from the reference, c2 one base longer there (60001 against
  // 60000), and the right contigs in swapped order. The first two messages are only the ends of
  // lines, so their beginnings are not checked.
  struct Case {
    std::vector<std::pair<std::string, int>> contigs;
    std::string message;
  } cases[] = {
      {{{"c1", kLen}}, " lacks: c2; use the reference the BAM was aligned to\n"},
      {{{"c1", kLen}, {"c2", kLen + 1}},
       ": c2 (" + std::to_string(kLen) + " bases, " + std::to_string(kLen + 1) +
           " in the reference); use the reference the BAM was aligned to\n"},
      {{{"c2", kLen}, {"c1", kLen}}, "Contigs in bam file " + bam() + order},
  };
  for (const Case& c : cases) {
    ProgramResult r = runProgram(kTestDriver, {"-r", reference(c.contigs), "-i", bam(), "--algo",
                                               "ReadDump"});
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(ReadCacheRun, RefusedFiltersAndTables) {
  struct Case {
    // Placed between the input and --algo, so the first case runs as -i, the BAM, -q table.txt,
    // --algo ReadDump. The table names are relative and no such file is made here; the expected
    // messages depend on their absence.
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-q", "table.txt"},
       "driver: --qual_cal table.txt: No such file or directory\n"},
      {{"--read_filter", "QualCalFilter,table=t.txt"},
       "driver: --read_filter QualCalFilter table t.txt: No such file or directory\n"},
      {{"--read_filter", "MapQualFilter,min_mapq=5"},
       "MapQualFilter: Unknown option min_mapq\nInvalid read filter string "
       "\"MapQualFilter,min_mapq=5\"\n"},
      {{"--read_filter", "OverclippingFilter,min_align_len=-1"},
       "OverclippingFilter: min_align_len need be non-negative\nInvalid read filter string "
       "\"OverclippingFilter,min_align_len=-1\"\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-i", bam()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--algo", "ReadDump"});
    ProgramResult r = runProgram(kTestDriver, args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  ProgramResult list = runProgram(KORV_DRIVER_BIN, {"--list_read_filter"});
  EXPECT_EQ(list.exit_code, 0);
  // Compares the whole of stderr, so adding or renaming a filter, or printing anything else there,
  // means updating this text.
  EXPECT_EQ(list.err,
            "Available read filters:\n  MapQualFilter\n  OverclippingFilter\n  QualCalFilter\n");
}

}  // namespace
