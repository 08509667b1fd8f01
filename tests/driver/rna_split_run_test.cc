// RNASplitReadsAtJunction end to end through the driver, with samtools as
// the oracle: refused commands, a golden output worked out by hand
// (tests/data/make_rna_split_fixture.py), the overhang options, the step
// histograms, a reference that cannot be read, and on simulated spliced
// reads (scripts/simulate-spliced) determinism across threads and shard
// sizes, base accounting (scripts/check-split-reads) and samtools reading
// the output back.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::lines;
using bamtest::run;

namespace {

// Two suites drive the same algo: RnaSplitRun over a small fixture with known results,
// RnaSplitSimulated over generated reads. Both build their inputs once, on first use, and share
// them among their tests until the suite is torn down, so output names within a suite must not
// clash. Commands go through drive, and the resulting BAM files are turned into text by samtools
// and compared as strings.
const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kScripts = std::string(KORV_SOURCE_DIR) + "/scripts";
const std::string kAlgo = "RNASplitReadsAtJunction";

ProgramResult drive(const std::vector<std::string>& args) { return runProgram(kDriver, args); }

// Puts a blank before every word. It only labels failures and is not quoted for a shell.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " " + a;
  return s;
}

// The record lines of `bam` whose name is `name`, "<flag> <pos> <CIGAR>".
std::vector<std::string> placesOf(const std::string& bam, const std::string& name) {
  // Gives one entry per record in file order, so a read cut in two yields two entries, and
  // comparing the whole vector also checks the number of pieces.
  std::vector<std::string> out;
  for (const std::string& l : lines(run("samtools view '" + bam + "'"))) {
    std::vector<std::string> f;
    // Cuts out just the first six SAM columns; of these, 1, 3 and 5 are the flag, the 1-based
    // position and the CIGAR.
    for (size_t at = 0; f.size() < 6;) {
      size_t tab = l.find('\t', at);
      f.push_back(l.substr(at, tab - at));
      at = tab + 1;
    }
    if (f[0] == name) out.push_back(f[1] + " " + f[3] + " " + f[5]);
  }
  return out;
}

// The constructor's order matters: the reference is copied before faidx, which writes its index
// beside the FASTA and so stays out of the test data, and the BAM is sorted before it is indexed.
struct Fixture {
  TempDir dir;
  std::string ref, bam;
  Fixture() {
    ref = dir.file("ref.fa");
    std::filesystem::copy_file(kData + "/rna_split.fa", ref);
    run("samtools faidx '" + ref + "'");
    bam = dir.file("in.bam");
    run("samtools sort -o '" + bam + "' '" + kData + "/rna_split_in.sam' 2>&1 && samtools index '" +
        bam + "'");
  }
};
// Owned by the suite: made by the first call of fx() and deleted in TearDownTestSuite.
Fixture* shared_fixture = nullptr;

class RnaSplitRun : public ::testing::Test {
 protected:
  // Building on demand, rather than at suite start, keeps samtools from being called before SetUp
  // has checked that it is there.
  static Fixture& fx() {
    if (!shared_fixture) shared_fixture = new Fixture;
    return *shared_fixture;
  }
  static void TearDownTestSuite() {
    delete shared_fixture;
    // Back to null, so that a repeated run of the suite in the same process builds a new fixture
    // rather than using a deleted one.
    shared_fixture = nullptr;
  }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools"); }
  // All tests of the suite write into this one directory. A test that expects a file to be absent,
  // such as o.bam or h2.bam, relies on no other test writing that name.
  std::string file(const std::string& name) { return fx().dir.file(name); }
  // The driver over the fixture with `algoArgs` after the algo name.
  ProgramResult split(std::vector<std::string> algoArgs, std::vector<std::string> driverArgs = {}) {
    // Driver options have to come before --algo, since the words after the algo name belong to the
    // algo. Callers put the output file last among algoArgs, or leave it out to provoke an error.
    std::vector<std::string> args = driverArgs;
    for (const std::string& w : {std::string("-r"), fx().ref, std::string("-i"), fx().bam,
                                 std::string("--algo"), kAlgo})
      args.push_back(w);
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    return drive(args);
  }
};

TEST_F(RnaSplitRun, CommandsAreRefusedWithTheirTexts) {
  const std::string ref = fx().ref, in = fx().bam, out = file("o.bam");
  // Supplies a complete set of inputs, so that only the algo's own words can be at fault; the
  // cases about missing inputs spell out their whole command instead.
  auto algo = [&](std::vector<std::string> words) {
    std::vector<std::string> args = {"-r", ref, "-i", in, "--algo", kAlgo};
    args.insert(args.end(), words.begin(), words.end());
    return args;
  };
  const std::string A = kAlgo + ": ";
  // The last two cases also pin the defaults. Readbehind 599 is one below twice the default
  // readahead of 300, and a readahead of 400 would need 800 where the default readbehind is 600.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {algo({"--reassign_mapq", "255", out}), A + "invalid reassign_mapq value 255, \"from:to\" expected"},
      {algo({"--reassign_mapq", "255:60x", out}), A + "invalid reassign_mapq value 255:60x, \"from:to\" expected"},
      {algo({"--reassign_mapq", "-1:60", out}), A + "invalid mapq values, [0,255] expected"},
      {algo({"--reassign_mapq", "255:256", out}), A + "invalid mapq values, [0,255] expected"},
      {algo({}), A + "missing output file"},
      {algo({out, file("p.bam")}), A + "extra argument after output"},
      {{"-i", in, "--algo", kAlgo, out}, A + "missing reference"},
      {{"-r", ref, "--algo", kAlgo, out}, A + "missing bam input"},
      {{"--algo", kAlgo, out}, A + "missing reference and bam input"},
      // Misspelt options and missing values stop the run.
      {algo({"--ignore_overhnag", out}), A + "unknown option (did you mean --ignore_overhang?)"},
      {algo({out, "--reads_hist"}), A + "option '--reads_hist' requires an argument"},
      {algo({"--readahead", "abc", out}), A + "Invalid readahead value abc"},
      {algo({"--readahead", "-5", out}), A + "readahead val -5 is out of range [0, 2147483647]"},
      {algo({"--readbehind", "-1", out}), A + "readbehind val -1 is out of range [0, 2147483647]"},
      {algo({"--overhang_max_bases", "4x", out}), A + "Invalid overhang_max_bases value 4x"},
      {algo({"--overhang_max_mismatches", "-1", out}),
       A + "overhang_max_mismatches val -1 is out of range [0, 2147483647]"},
      // The cache would free reads a later step still needs.
      {algo({"--readbehind", "599", out}), A + "readbehind 599 is below twice readahead 300"},
      {algo({"--readahead", "400", out}), A + "readbehind 600 is below twice readahead 400"},
  };
  for (const Case& c : cases) {
    ProgramResult r = drive(c.args);
    EXPECT_EQ(r.exit_code, 1) << joined(c.args) << "\n" << r.err;
    // The newline added to the message pins its end, so a longer text that merely starts the same
    // way does not pass. Other output may come before it.
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << joined(c.args) << "\n" << r.err;
  }
  // None of the refused commands may have created the output, not even as an empty file.
  EXPECT_FALSE(std::filesystem::exists(out));

  ProgramResult help = drive({"--help", "--algo", kAlgo});
  EXPECT_EQ(help.exit_code, 0);
  // rfind with position 0 can match only at the very start, so this is a test that the help begins
  // with this text.
  EXPECT_EQ(help.err.rfind("Usage for " + kAlgo + ":\n  driver -i input.bam -r reference.fasta "
                           "[driver_options] \\\n         --algo " + kAlgo +
                           " --reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n", 0),
            0u)
      << help.err;
  EXPECT_NE(help.err.find("--overhang_max_mismatches"), std::string::npos);
  EXPECT_EQ(help.err.find("--readbehind"), std::string::npos);  // hidden
  // With no arguments the algo must show up in the list of algos. The list is looked for in both
  // streams, and the exit status is left open.
  ProgramResult usage = drive({});
  EXPECT_NE((usage.out + usage.err).find("  " + kAlgo + "\n"), std::string::npos);
}

// Running with 1 and with 8 threads against one golden text also shows that the order of the
// records does not depend on the thread count.
TEST_F(RnaSplitRun, GoldenRecords) {
  const std::string golden = test_support::readFile(kData + "/rna_split_out.sam");
  for (const char* threads : {"1", "8"}) {
    const std::string out = file(std::string("golden") + threads + ".bam");
    ProgramResult r = split({"--reassign_mapq", "255:60", out}, {"-t", threads});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Viewed without the header, whose @PG line would bring in the command line and its temporary
    // paths; the header is checked separately below.
    EXPECT_EQ(run("samtools view '" + out + "'"), golden) << threads;
    EXPECT_NE(r.err.find("max reads per step "), std::string::npos);
    const std::string header = run("samtools view -H '" + out + "'");
    EXPECT_NE(header.find("@PG\tID:korvanta-" + kAlgo + "\t"), std::string::npos) << header;
    EXPECT_NE(header.find("SO:coordinate"), std::string::npos);
  }
  // Without --reassign_mapq the qualities stay as they were.
  const std::string plain = file("plain.bam");
  ASSERT_EQ(split({plain}).exit_code, 0);
  // The hard clips count the skipped reference bases as well as the read bases of the other piece.
  // Position 101 plus 10M ends before 111, and the next piece starts at 1111, a gap of 1000: the
  // first piece gets 1000+20 = 1020H, the second 10+1000 = 1010H.
  EXPECT_EQ(placesOf(plain, "split1"), (std::vector<std::string>{"99 101 10M1020H",
                                                                 "99 1111 1010H20M"}));
  // 255 is the highest mapping quality there is, so -q 255 counts exactly the records that have
  // it.
  EXPECT_EQ(run("samtools view -q 255 -c '" + plain + "'"), "34\n");
}

// An overhang is clipped when it is no longer than the base limit and has more mismatches than
// allowed, or when at least half of it mismatches. The 41-base overhang is too long for the
// defaults but within 60, where 8 mismatches exceed 2. The 40-base one is clipped by default,
// while its 2 mismatches are allowed once the limit is 2. For 2 of 3 the share decides, so raising
// the limits changes nothing.
TEST_F(RnaSplitRun, OverhangOptionsMoveTheLimits) {
  const std::string wide = file("wide.bam");
  ASSERT_EQ(split({"--overhang_max_bases", "60", "--overhang_max_mismatches", "2", wide}).exit_code, 0);
  struct Case {
    const char* read;
    const char* golden;  // with the defaults
    const char* wide;    // 60 bases, 2 mismatches
  } cases[] = {
      {"oh41mm9", "0 540 122M", "0 540 81M41H"},   // 8 mismatches in 41 bases
      {"oh40mm2", "0 541 80M40H", "0 541 120M"},   // 2 of 40
      {"oh10mm2", "0 605 16M10H", "0 605 26M"},    // 2 of 10
      {"oh3mm2", "0 601 20M3H", "0 601 20M3H"},    // 2 of 3: half or more
      {"left3mm2", "0 1121 3H17M", "0 1121 3H17M"},
  };
  // Here this is the output of a run with default options, not the golden SAM file.
  const std::string golden = file("defaults.bam");
  ASSERT_EQ(split({golden}).exit_code, 0);
  for (const Case& c : cases) {
    // Comparing with a vector of one entry also requires that the read stays in a single piece.
    EXPECT_EQ(placesOf(golden, c.read), std::vector<std::string>{c.golden}) << c.read;
    EXPECT_EQ(placesOf(wide, c.read), std::vector<std::string>{c.wide}) << c.read;
  }

  // --ignore_overhang cuts at N but never clips.
  const std::string plain = file("ignore.bam");
  ProgramResult r = split({"--ignore_overhang", plain});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(placesOf(plain, "oh3mm2"), std::vector<std::string>{"0 601 23M"});
  // Clipping on the left moves the start: without it the read lies at 1118 with 20M, with it at
  // 1118+3 = 1121 with 3H17M.
  EXPECT_EQ(placesOf(plain, "left3mm2"), std::vector<std::string>{"0 1118 20M"});
  // The junction is still cut, with the same way of counting: a gap of 500 plus 20 read bases
  // gives 520H on either side.
  EXPECT_EQ(placesOf(plain, "j1"), (std::vector<std::string>{"0 601 20M520H", "0 1121 520H20M"}));
  EXPECT_NE(r.err.find("max reads per step 0\nmax splices per step 0\n"), std::string::npos) << r.err;
}

TEST_F(RnaSplitRun, StepHistograms) {
  // chr2 is one step: 6 pieces, and one junction seen by three reads.
  std::string first;
  // The second run with 8 threads catches results that vary from run to run. It writes to the same
  // names, so it also needs the earlier files to be replaced and not appended to.
  for (const char* threads : {"1", "8", "8"}) {
    const std::string reads = file(std::string("reads") + threads + ".txt");
    const std::string splices = file(std::string("splices") + threads + ".txt");
    ProgramResult r = split({"--reads_hist", reads, "--splices_hist", splices, file("h.bam")},
                            {"-t", threads, "--interval", "chr2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("max reads per step 6\nmax splices per step 1\n"), std::string::npos) << r.err;
    // A line holds a value and the number of steps that had it. The one step had 6 reads, so 0 to
    // 5 are listed with a count of 0 and 6 with a count of 1.
    EXPECT_EQ(test_support::readFile(reads), "0 0\n1 0\n2 0\n3 0\n4 0\n5 0\n6 1\n");
    // The junction counts once, although three reads show it.
    EXPECT_EQ(test_support::readFile(splices), "0 0\n1 1\n");
  }
  // Without --interval the run covers three steps. Ignoring overhangs collects neither reads nor
  // splices, so all three fall under the value 0.
  ProgramResult r = split({"--ignore_overhang", "--reads_hist", file("ri.txt"), "--splices_hist",
                           file("si.txt"), file("h.bam")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test_support::readFile(file("ri.txt")), "0 3\n");  // three steps, all 0
  EXPECT_EQ(test_support::readFile(file("si.txt")), "0 3\n");

  // A histogram that cannot be written stops the run before it starts.
  r = split({"--reads_hist", file("none/r.txt"), file("h2.bam")});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(file("h2.bam")));
  EXPECT_NE(r.err.find(kAlgo + ": cannot open file " + file("none/r.txt")), std::string::npos) << r.err;
}

TEST_F(RnaSplitRun, ReferenceThatCannotBeReadFailsTheRun) {
  // The index promises more than the file holds.
  const std::string ref = file("short.fa");
  const std::string text = test_support::readFile(fx().ref);
  // Keeps the first 1200 characters only, while the index copied next describes the full file.
  test_support::writeFile(ref, text.substr(0, 1200));
  std::filesystem::copy_file(fx().ref + ".fai", ref + ".fai");
  const std::string out = file("short.bam");
  // Refused at the open, naming the index, before the run.
  ProgramResult r = drive({"-t", "1", "-r", ref, "-i", fx().bam, "--algo", kAlgo, out});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Stale index for FASTA file " + ref + ": " + ref + ".fai does not fit the file"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// ------------------------------------------------------------ simulated

struct Simulation {
  TempDir dir;
  std::string ref, bam, clips;
  Simulation() {
    run("'" + kScripts + "/simulate-spliced' --ref-size 60000 '" + dir.file("sim") + "' 2>&1");
    ref = dir.file("sim/ref.fa");
    bam = dir.file("sim/reads.bam");
    clips = dir.file("sim/clips.tsv");
  }
};
Simulation* shared_simulation = nullptr;

class RnaSplitSimulated : public ::testing::Test {
 protected:
  static Simulation& sim() {
    if (!shared_simulation) shared_simulation = new Simulation;
    return *shared_simulation;
  }
  static void TearDownTestSuite() {
    delete shared_simulation;
    shared_simulation = nullptr;
  }
  // Asks for python3 as well as samtools, before any test body can start the simulation through
  // sim().
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "python3"); }
  // Returns the path of the output even after a failed run, because gtest's fatal ASSERT macros
  // cannot be used in a function that returns a value. The tag names the file, so two runs whose
  // outputs are both needed must have different tags.
  std::string split(const std::string& tag, std::vector<std::string> driverArgs) {
    const std::string out = sim().dir.file(tag + ".bam");
    std::vector<std::string> args = driverArgs;
    for (const std::string& w : {std::string("-r"), sim().ref, std::string("-i"), sim().bam,
                                 std::string("--algo"), kAlgo, std::string("--reassign_mapq"),
                                 std::string("255:60"), out})
      args.push_back(w);
    ProgramResult r = drive(args);
    EXPECT_EQ(r.exit_code, 0) << joined(args) << "\n" << r.err;
    return out;
  }
};

TEST_F(RnaSplitSimulated, SameRecordsWhateverTheThreadsAndShards) {
  // Spliced reads cross the seams of 5000-base shards.
  int crossing = 0;
  for (const std::string& l : lines(run("samtools view '" + sim().bam + "'"))) {
    std::vector<std::string> f;
    for (size_t at = 0; f.size() < 6;) {
      size_t tab = l.find('\t', at);
      f.push_back(l.substr(at, tab - at));
      at = tab + 1;
    }
    // Leaves only spliced reads. Unmapped ones go too, as their CIGAR "*" has no N, so the walk
    // below always finds an operation after the digits.
    if (f[5].find('N') == std::string::npos) continue;
    // Turns the 1-based position into a 0-based start; end is kept one past the last reference
    // base.
    long pos = std::stol(f[3]) - 1, end = pos;
    for (size_t at = 0; at < f[5].size();) {
      size_t op = f[5].find_first_not_of("0123456789", at);
      // Only operations that use up reference bases move the end; insertions and clips do not.
      // From 4990, 20M100N20M reaches 5130.
      if (std::string("MDN=X").find(f[5][op]) != std::string::npos) end += std::stol(f[5].substr(at, op - at));
      at = op + 1;
    }
    // Compares the shards of the first and the last base. For 4990 to 5130 these are 0 and
    // 5129/5000 = 1, so the read crosses; one that ends at exactly 5000 has its last base at 4999
    // and does not.
    if (pos / 5000 != (end - 1) / 5000) ++crossing;
  }
  EXPECT_GE(crossing, 5);

  const std::string base = run("samtools view '" + split("t1", {"-t", "1"}) + "'");
  // Without this, outputs that were all empty would compare as equal.
  ASSERT_FALSE(base.empty());
  // The plain 8-thread run is listed twice to catch differences between identical runs. The others
  // change the shard size, and the last one the thread count as well.
  const std::vector<std::vector<std::string>> variants = {
      {"-t", "8"},
      {"-t", "8"},
      {"-t", "8", "--traverse_param", "20000/1000"},
      {"-t", "8", "--traverse_param", "5000/1000"},
      {"-t", "3", "--traverse_param", "5000/1000"},
  };
  for (size_t i = 0; i < variants.size(); ++i)
    EXPECT_EQ(run("samtools view '" + split("v" + std::to_string(i), variants[i]) + "'"), base)
        << joined(variants[i]);
}

// Small shards and 8 threads are used on purpose, so that the accounting covers pieces made near
// many shard boundaries.
TEST_F(RnaSplitSimulated, EveryBaseOnceAndPeersReadItBack) {
  const std::string out = split("peers", {"-t", "8", "--traverse_param", "5000/1000"});
  // Every input base lies in exactly one piece, but for the overhangs the
  // simulation says must be clipped.
  ProgramResult check = test_support::runShell("'" + kScripts + "/check-split-reads' '" +
                                               sim().bam + "' '" + out + "' --clips '" +
                                               sim().clips + "'");
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  std::vector<std::string> g;
  ASSERT_TRUE(test_support::regexMatch(check.out, "reads \\d+ pieces \\d+ bases \\d+ clipped (\\d+)\n",
                                       true, &g))
      << check.out;
  // At least one overhang must really have been clipped, or the check against the clips table
  // would prove nothing.
  EXPECT_GT(std::stoi(g[1]), 0);

  run("samtools quickcheck '" + out + "'");
  // Removes any index left by the run, so that the one made next is samtools' own reading of the
  // file.
  std::filesystem::remove(out + ".bai");
  run("samtools index '" + out + "'");
  const std::string again = sim().dir.file("again.bam");
  // Goes from BAM to SAM text and back, so samtools has to parse every record and encode it anew;
  // the two views must then be the same.
  run("samtools view -h '" + out + "' | samtools view -b -o '" + again + "' -");
  EXPECT_EQ(run("samtools view '" + again + "'"), run("samtools view '" + out + "'"));

  // Mapping quality 255 is left only on unmapped records.
  EXPECT_EQ(run("samtools view -c -F 4 -q 255 '" + out + "'"), "0\n");
  // Unmapped records keep their 255, so their number must equal that of the input.
  EXPECT_EQ(run("samtools view -c -f 4 -q 255 '" + out + "'"),
            run("samtools view -c -f 4 -q 255 '" + sim().bam + "'"));
  // Makes sure the equality above is not just 0 against 0.
  EXPECT_NE(run("samtools view -c -f 4 -q 255 '" + out + "'"), "0\n");
}

}  // namespace
