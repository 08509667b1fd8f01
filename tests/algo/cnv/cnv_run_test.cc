// The CNV algo through the driver: its options and usage, the checks of its
// targets and modes, and the counting of reads per target and sample
// against samtools on a small generated BAM.
//
// Designed differences from `samtools view -c -F 0x404 -r <group>`: reads
// stored without bases (SEQ "*") are not counted here, so the oracle reads
// a copy of the BAM without them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "support/random_fasta.h"
#include "test_support.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

// Targets of the fixture, unpadded (t1 and t2 touch, t2 and t3 overlap
// once padded, t6 lies on a contig the reference lacks).
const char kTargets[] =
    "c1\t1000\t1200\tt1\nc1\t1200\t1400\tt2\nc1\t1700\t1900\tt3\nc1\t5000\t5150\tt4\n"
    "c2\t100\t300\tt5\ncZ\t10\t20\tt6\n";
// The rows the counts belong to with the default padding of 250: t1/t2
// split at (1450 + 950 + 1) / 2, t2/t3 at (1650 + 1450 + 1) / 2, worked out
// by hand.
const struct Row {
  const char* contig;
  int start, end;
  const char* name;
} kRows[] = {{"c1", 750, 1200, "t1"}, {"c1", 1200, 1550, "t2"}, {"c1", 1550, 2150, "t3"},
             {"c1", 4750, 5400, "t4"}, {"c2", 0, 550, "t5"}};

class CnvRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    std::mt19937 rng(7);
    dir_->write("ref.fa", test_support::randomFastaRecord(rng, "c1", 8000) +
                              test_support::randomFastaRecord(rng, "c2", 3000));
    dir_->write("ref.fa.fai", "c1\t8000\t4\t60\t61\nc2\t3000\t8142\t60\t61\n");
    dir_->write("targets.bed", kTargets);
    if (!test_support::missingTool({"samtools"}).empty()) return;
    // Reads of samples A (one read group) and B (two), with
    // duplicates, unmapped reads placed at a position, secondary and
    // QC-failed reads, deletions, soft clips and reads without bases.
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:8000\n@SQ\tSN:c2\tLN:3000\n"
           "@RG\tID:ra\tSM:A\n@RG\tID:rb\tSM:B\n@RG\tID:rb2\tSM:B\n";
    const char* groups[] = {"\tRG:Z:ra", "\tRG:Z:rb", "\tRG:Z:rb2"};
    for (int i = 0; i < 4000; ++i) {
      const bool c2 = rng() % 4 == 0;
      const int len = 30 + static_cast<int>(rng() % 120);
      const int pos = 1 + static_cast<int>(rng() % ((c2 ? 3000 : 8000) - len - 50));
      int flag = 0;
      const int kind = static_cast<int>(rng() % 20);
      if (kind == 0) flag = 0x400;
      if (kind == 1) flag = 0x4;
      if (kind == 2) flag = 0x100;
      if (kind == 3) flag = 0x200;
      if (kind == 4) flag = 0x10;
      std::string cigar = std::to_string(len) + "M";
      int seqLen = len;
      if (kind == 5 && len > 20) {
        cigar = "5S" + std::to_string(len - 10) + "M40D5M";
        seqLen = len;
      }
      std::string seq(static_cast<size_t>(seqLen), 'A');
      std::string qual(static_cast<size_t>(seqLen), 'I');
      std::string name = "r" + std::to_string(i);
      if (kind == 6) {
        seq = qual = "*";
        name = "noseq" + std::to_string(i);
      }
      sam << name << '\t' << flag << '\t' << (c2 ? "c2" : "c1") << '\t' << pos << "\t60\t"
          << (flag & 0x4 ? "*" : cigar) << "\t*\t0\t0\t" << seq << '\t' << qual << groups[rng() % 3]
          << '\n';
    }
    dir_->write("reads.sam", sam.str());
    const std::string d = dir_->path() + "/";
    run("samtools sort -o " + d + "reads.bam " + d + "reads.sam 2>&1 && samtools index " + d +
        "reads.bam && samtools view -h " + d + "reads.bam | awk '/^@/ || $10 != \"*\"' | "
        "samtools view -b -o " + d + "withseq.bam - && samtools index " + d + "withseq.bam");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static void run(const std::string& command) {
    ProgramResult r = runProgram("/bin/sh", {"-c", command});
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
  }
  static std::string path(const std::string& name) { return dir_->path(name); }

  // driver -r ref.fa <driver words> --algo CNV <algo words>
  static ProgramResult cnv(const std::vector<std::string>& driverWords,
                           const std::vector<std::string>& algoWords) {
    std::vector<std::string> args = driverWords;
    args.push_back("--algo");
    args.push_back("CNV");
    args.insert(args.end(), algoWords.begin(), algoWords.end());
    return runProgram(kDriver, args);
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> CnvRun::dir_;

TEST_F(CnvRun, UsageText) {
  ProgramResult r = runProgram(kDriver, {"--help", "--algo", "CNV"});
  EXPECT_EQ(r.exit_code, 0);
  const std::string usage =
      "Usage for CNV: Two algo modes: \n"
      "  1. Create Panel of Normal:\n"
      "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
      "         --algo CNV [algo_options] --target target.bed \\\n"
      "         --create_pon output_PoN.h5\n"
      "  2. Call Copy Number Variant:\n"
      "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
      "         --algo CNV [algo_options] --target target.bed \\\n"
      "         --pon input_pon.h5 output_vcall\n"
      "  \n"
      "Algo options:\n"
      "      --target          Target file (Required)\n"
      "      --target_padding  Target padding. Default 250\n"
      "      --create_pon      Create Panel of Normals from input BAMs\n"
      "      --coverage        Path to target coverage file.\n"
      "      --pon             Panel of Normals file\n";
  EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
}

TEST_F(CnvRun, OptionAndModeFaults) {
  const std::string ref = path("ref.fa"), bed = path("targets.bed"), out = path("opt.tsv");
  const std::string kNotCombined =
      "CNV: --create_pon and --create_coverage cannot be combined: a run either creates a Panel of Normals or "
      "writes a coverage table; run CNV once for each.";
  struct Case {
    std::vector<std::string> driver, algo;
    std::string message;
    int exit;
  } cases[] = {
      {{"-r", ref}, {"--bogus", out}, "CNV: invalid option", 1},
      {{"-r", ref}, {"--target_padding", "x", out}, "CNV: Invalid target_padding value x.", 1},
      {{"-r", ref}, {"--target_padding", "12abc", out}, "CNV: Invalid target_padding value 12abc.", 1},
      {{"-r", ref}, {"--target_padding", "-1", out},
       "CNV: target_padding value -1 is out of range [0, INT_MAX].", 1},
      {{"-r", ref}, {"--min_median_target_percentile", "100.5", out},
       "CNV: min_median_target_percentile value 100.5 is out of range [0.000000, 100.000000].", 1},
      {{"-r", ref}, {"--truncate_percentile", "50", out},
       "CNV: truncate_percentile value 50 is out of range [0.000000, 49.000000].", 1},
      {{"-r", ref}, {"--nperm", "99", out}, "CNV: nperm value 99 is out of range [100, 1000000].", 1},
      // Permutation counts whose stopping boundary would take minutes (or
      // more memory than there is) to compute.
      {{"-r", ref}, {"--nperm", "100000000", out}, "CNV: nperm value 100000000 is out of range [100, 1000000].", 1},
      {{"-r", ref}, {"--nperm", "100000", out},
       "CNV: nperm value 100000 with alpha 0.01 needs a stopping boundary of 1001 rows; nperm * alpha must be at "
       "most 300.", 1},
      {{"-r", ref}, {"--alpha", "0.1", out},
       "CNV: nperm value 10000 with alpha 0.1 needs a stopping boundary of 1001 rows; nperm * alpha must be at "
       "most 300.", 1},
      {{"-r", ref}, {"--min_target_per_segment", "6", out},
       "CNV: min_target_per_segment value 6 is out of range [2, 5].", 1},
      {{"-r", ref}, {"--num_eigen_samples", "99999999999", out},
       "CNV: num_eigen_samples value 99999999999 is out of range [-1, INT_MAX].", 1},
      {{"-r", ref}, {"--alpha", "1", out}, "CNV: alpha value 1 is out of range [0.000000, 0.500000].", 1},
      {{"-r", ref}, {"--alpha", "-0.1", out}, "CNV: alpha value -0.1 is out of range [0.000000, 0.500000].", 1},
      {{"-r", ref}, {"--kmax", "0", out}, "CNV: kmax value 0 is out of range [1, INT_MAX].", 1},
      {{"-r", ref}, {"--nmin", "0", out}, "CNV: nmin value 0 is out of range [1, INT_MAX].", 1},
      {{"-r", ref}, {"--trim", "0.5", out}, "CNV: trim value 0.5 is out of range [0.000000, 0.490000].", 1},
      {{"-r", ref}, {"--undo_prune", "-1", out},
       "CNV: undo_prune value -1 is out of range [0.000000, 1.000000].", 1},
      {{"-r", ref}, {"--undo_SD", "0", out}, "CNV: undo_SD value 0 is out of range [1, INT_MAX].", 1},
      {{"-r", ref}, {"--outlier_cutoff", "nan", out}, "CNV: Invalid outlier_cutoff value nan.", 1},
      {{"-r", ref}, {"--neutral_threshold", "1e999", out}, "CNV: neutral_threshold value 1e999 is out of range [0.000000, DOUBLE_MAX].", 1},
      {{"-r", ref}, {"--undo_splits", "both", out}, "CNV: undoSplits option can only be 'prune' or 'sdundo'.", 1},
      {{"-r", ref}, {"--kmax", "50", out}, "CNV: nmin should be larger than 4 * kmax.", 1},
      {{"-r", ref}, {"--kmax", "1000000000", "--nmin", "2000000000", out},
       "CNV: nmin should be larger than 4 * kmax.", 1},
      {{"-r", ref}, {"--target", bed}, "CNV: missing output file", 1},
      {{"-r", ref}, {"--target", bed, out, "more"}, "CNV: extra argument after output", 1},
      {{}, {"--target", bed, "--create_coverage", out}, "CNV: missing reference", 1},
      {{"-r", ref}, {"--target", bed, out},
       "You need to define the file of Panel of Normals to run CNV, or use --create_pon option to "
       "create Panel of Normals.", 1},
      {{"-r", ref}, {"--target", bed, "--create_coverage", out},
       "CNV: You need to specify either the input BAM file(s) or input target weight file (use "
       "--coverage algo option).", 1},
      {{"-r", ref}, {"--coverage", bed, "--create_coverage", out}, "CNV: missing target file.", 1},
      {{"-r", ref}, {"--target", bed, "--coverage", bed, "--create_pon", "--create_coverage", out},
       kNotCombined, 1},
      // Each mode with an output of its own, as the pages write them.
      {{"-r", ref}, {"--target", bed, "--create_pon", path("x.h5"), "--create_coverage", path("x.tsv")},
       kNotCombined, 1},
      {{"-r", ref}, {"--target", path("missing.bed"), "--create_coverage", out},
       "CNV: --target " + path("missing.bed") + ": No such file or directory", 1},
  };
  for (const Case& c : cases) {
    ProgramResult r = cnv(c.driver, c.algo);
    EXPECT_EQ(r.exit_code, c.exit) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << c.message << "\n" << r.err;
  }
}

// A target file that opens but cannot be used ends the run before the
// stages (exit status 1, no run log), naming the file and the line.
TEST_F(CnvRun, TargetFileFaultsEndTheRunBeforeTheStages) {
  const std::string ref = path("ref.fa"), out = path("check.tsv");
  const std::string overlap = dir_->write("overlap.bed", "c1\t100\t200\tt1\nc1\t150\t300\tt2\n");
  // A standard three-column BED: no target has a name.
  const std::string noName = dir_->write("noname.bed", "# targets\nc1\t100\t200\nc1\t300\t400\n");
  const std::string oneUnnamed = dir_->write("oneunnamed.bed", "c1\t100\t200\tt1\nc1\t300\t400\nc2\t100\t200\tt3\n");
  const std::string twice = dir_->write("twice.bed", "c1\t100\t200\tt1\nc1\t300\t400\tt2\nc2\t100\t200\tt1\n");
  // Listed out of order: the later line is the one named.
  const std::string twiceUnsorted = dir_->write("twice2.bed", "c2\t100\t200\tt1\nc1\t100\t200\tt1\n");
  const std::string regions = dir_->write("regions.list", "c1:100-200\n");
  // Targets the reference does not hold: none on its contigs, or one past
  // its contig's end (c2 has 3000 bases).
  const std::string nowhere = dir_->write("nowhere.bed", "# made for another reference\ncN\t10\t20\tn1\ncN\t30\t40\tn2\n");
  const std::string past = dir_->write("past.bed", "c1\t100\t200\tt1\nc2\t2900\t3100\tt2\nc2\t3000\t3200\tt3\n");
  const std::string fix =
      "Every target needs a name: add a fourth column of unique target names to the file (such as ";
  struct Case {
    std::string bed, message;
  } cases[] = {
      {overlap, "Invalid input bed file with overlapping intervals between target t1 and t2.\n" + overlap + ", line 2"},
      {noName, "Target name cannot be empty in the input bed file. Exiting.\n" + noName + ", line 2\n" + fix +
                   "c1_100_200 for this line)."},
      {oneUnnamed, "Target name cannot be empty in the input bed file. Exiting.\n" + oneUnnamed + ", line 2\n" +
                       fix + "c1_300_400 for this line)."},
      {twice, "Target name t1 is not unique.\n" + twice + ", line 3: line 1 has the same name"},
      {twiceUnsorted, "Target name t1 is not unique.\n" + twiceUnsorted + ", line 2: line 1 has the same name"},
      {regions, "Interval list has no target information\n" + regions},
      {nowhere, "No target lies on a contig of the reference: target n1 lies on contig cN, which the reference "
                "does not hold.\n" + nowhere + ", line 2"},
      {past, "Target t3 (c2:3001-3200) lies past the end of contig c2 (3000 bp) in the reference.\n" + past +
                 ", line 3"},
  };
  // Files the other options name are there: the input check would
  // refuse them before the target file is read.
  test_support::writeFile(path("any.tsv"), "x\n");
  test_support::writeFile(path("x.h5"), "x\n");
  for (const Case& c : cases) {
    // Counting, a panel and a call alike.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{"--create_coverage", out},
                                                 {"--create_pon", out}, {"--pon", path("x.h5"), out}}) {
      std::vector<std::string> algo{"--target", c.bed, "--coverage", path("any.tsv")};
      algo.insert(algo.end(), mode.begin(), mode.end());
      ProgramResult r = cnv({"-r", ref}, algo);
      EXPECT_EQ(r.exit_code, 1) << c.message << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << c.message << "\n" << r.err;
      EXPECT_EQ(r.err.find("algo: CNV"), std::string::npos) << "run log printed\n" << r.err;
      EXPECT_FALSE(std::filesystem::exists(out)) << c.bed;
    }
  }
}

// Faults found once the run has started (init): exit status 255.
TEST_F(CnvRun, TargetAndModeChecks) {
  // A panel file that is there: the input check refuses a missing one first.
  test_support::writeFile(path("x.h5"), "x\n");
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const std::string ref = path("ref.fa"), bam = path("reads.bam"), out = path("check.tsv");
  const std::string other = dir_->write("other.bed", "c1\t100\t200\ttx\n");
  // A coverage table of the fixture's targets, to check matching against.
  ProgramResult made = cnv({"-r", ref, "-i", bam}, {"--target", path("targets.bed"), "--create_coverage",
                                                    path("match.tsv")});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  struct Case {
    std::vector<std::string> driver, algo;
    std::string message;
  } cases[] = {
      {{"-r", ref}, {"--target", other, "--coverage", path("match.tsv"), "--create_coverage", out},
       "ERROR: Input bed file does not match targets in the coverage file."},
      {{"-r", ref, "-i", bam, "--shard", "c1:1-4000"}, {"--target", path("targets.bed"), "--create_coverage", out},
       "Algo CNV does not support sharded traversal mode"},
      {{"-r", ref, "-i", bam}, {"--target", path("targets.bed"), "--pon", path("x.h5"), out},
       "ERROR: Only a single-sample BAM file is supported for CNV call."},
      {{"-r", ref}, {"--target", path("targets.bed"), "--coverage", path("match.tsv"), "--pon", path("x.h5"), out},
       "ERROR: Only a single-sample BAM file is supported for CNV call."},
  };
  for (const Case& c : cases) {
    ProgramResult r = cnv(c.driver, c.algo);
    EXPECT_EQ(r.exit_code, 255) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << c.message << "\n" << r.err;
  }
  // A table whose rows are the targets' but one end: refused naming the
  // table, in a call as in a copy, before any panel is looked at.
  std::string table = test_support::readFile(path("match.tsv"));
  table.replace(table.find("\t1550\tt2\t"), 10, "\t1551\tt2\t");
  const std::string damaged = dir_->write("damaged.tsv", table);
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"--create_coverage", out}, {"--pon", path("x.h5"), out}}) {
    std::vector<std::string> algo{"--target", path("targets.bed"), "--coverage", damaged};
    algo.insert(algo.end(), mode.begin(), mode.end());
    ProgramResult r = cnv({"-r", ref}, algo);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_NE(r.err.find("ERROR: Input bed file does not match targets in the coverage file.\n" +
                         path("targets.bed") + "\n" + damaged + "\n"),
              std::string::npos)
        << r.err;
  }

  // Touching targets are accepted.
  const std::string touching = dir_->write("touching.bed", "c1\t100\t200\tt1\nc1\t200\t300\tt2\n");
  ProgramResult r = cnv({"-r", ref, "-i", bam}, {"--target", touching, "--create_coverage", out});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The coverage table of `rows` with samtools' counts of the reads of
// samples A and B on each.
std::string countsBySamtools(const std::vector<Row>& rows, const std::string& bam) {
  std::ostringstream expected;
  expected << "##fileFormat  = tsv\n##title= Read counts per target and sample\n"
              "contig\tstart\tstop\tname\tA\tB\n";
  for (const Row& row : rows) {
    expected << row.contig << '\t' << row.start << '\t' << row.end << '\t' << row.name << '\t';
    const std::string region = std::string(row.contig) + ":" + std::to_string(row.start + 1) + "-" +
                               std::to_string(row.end);
    for (const char* groups : {"-r ra", "-r rb -r rb2"}) {
      ProgramResult n = runProgram("/bin/sh", {"-c", "samtools view -c -F 0x404 " + std::string(groups) + " " +
                                                         bam + " " + region});
      EXPECT_EQ(n.exit_code, 0) << n.err;
      expected << n.out.substr(0, n.out.size() - 1) << (groups[4] == 'a' ? "\t" : "\n");
    }
  }
  return expected.str();
}

TEST_F(CnvRun, CountsMatchSamtools) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const std::string out = path("counts.tsv");
  ProgramResult r = cnv({"-t", "3", "-r", path("ref.fa"), "-i", path("reads.bam")},
                        {"--target", path("targets.bed"), "--create_coverage", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Sample list (total 2):\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Target list (total 5).\n"), std::string::npos) << r.err;
  EXPECT_EQ(test_support::readFile(out),
            countsBySamtools(std::vector<Row>(std::begin(kRows), std::end(kRows)), path("withseq.bam")));
}

// The driver's --interval would cut the traversal short of the padded
// targets (the reads in the padding, every target elsewhere): CNV refuses
// it in every mode and however the region is given, even as the whole
// genome, before the run (exit 1, no output); without it the same run
// counts every padded target as samtools does.
TEST_F(CnvRun, IntervalIsRefusedNamingTheOption) {
  // A panel file that is there: the input check refuses a missing one first.
  test_support::writeFile(path("x.h5"), "x\n");
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const std::string ref = path("ref.fa"), bam = path("reads.bam"), bed = path("targets.bed");
  const std::string out = path("interval.tsv");
  const std::string whole = dir_->write("whole.bed", "c1\t0\t8000\nc2\t0\t3000\n");
  const std::string onTargets = dir_->write("on_targets.bed", "c1\t1000\t1400\nc1\t1700\t1900\nc2\t100\t300\n");
  const std::string refused =
      "CNV: --interval is not supported: CNV counts every target of --target with its padding; give only the "
      "targets to count in --target instead.\n";
  const std::vector<std::vector<std::string>> intervals = {{"--interval", "c1"},
                                                           {"--interval", "c1:1-8000"},
                                                           {"--interval", onTargets},
                                                           {"--interval", whole},
                                                           {"--interval", onTargets, "--interval_padding", "250"}};
  const std::vector<std::vector<std::string>> modes = {
      {"--create_coverage", out}, {"--create_pon", out}, {"--pon", path("x.h5"), out}};
  for (const std::vector<std::string>& interval : intervals) {
    for (const std::vector<std::string>& mode : modes) {
      std::vector<std::string> driver{"-r", ref, "-i", bam}, algo{"--target", bed};
      driver.insert(driver.end(), interval.begin(), interval.end());
      algo.insert(algo.end(), mode.begin(), mode.end());
      const ProgramResult r = cnv(driver, algo);
      EXPECT_EQ(r.exit_code, 1) << interval[1] << " " << mode[0] << "\n" << r.err;
      EXPECT_NE(r.err.find(refused), std::string::npos) << interval[1] << " " << mode[0] << "\n" << r.err;
      EXPECT_FALSE(std::filesystem::exists(out)) << interval[1] << " " << mode[0];
    }
  }
  const ProgramResult r = cnv({"-r", ref, "-i", bam}, {"--target", bed, "--create_coverage", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test_support::readFile(out),
            countsBySamtools(std::vector<Row>(std::begin(kRows), std::end(kRows)), path("withseq.bam")));
}

// Targets near the ends of c1 (8000 bases) and c2 (3000): at every padding
// the rows of neighbours meet between the targets, where the padded
// targets meet before any clipping (A1/A2 at (100 + 150 + 1) / 2 = 125,
// not taking bases of A2), and no row ends past its contig; each row
// counts what samtools counts on it.
TEST_F(CnvRun, PaddedRowsSplitBetweenTargetsAndStayWithinTheirContig) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const std::string ref = path("ref.fa");
  const std::string bed =
      dir_->write("edges.bed", "c1\t10\t100\tA1\nc1\t150\t300\tA2\nc1\t7800\t7950\tA3\nc2\t2900\t2990\tB1\n");
  struct Case {
    const char* padding;  // nullptr: the default, 250
    std::vector<Row> rows;
  } cases[] = {
      {"0", {{"c1", 10, 100, "A1"}, {"c1", 150, 300, "A2"}, {"c1", 7800, 7950, "A3"}, {"c2", 2900, 2990, "B1"}}},
      {"25", {{"c1", 0, 125, "A1"}, {"c1", 125, 325, "A2"}, {"c1", 7775, 7975, "A3"}, {"c2", 2875, 3000, "B1"}}},
      {nullptr, {{"c1", 0, 125, "A1"}, {"c1", 125, 550, "A2"}, {"c1", 7550, 8000, "A3"}, {"c2", 2650, 3000, "B1"}}},
      {"4000", {{"c1", 0, 125, "A1"}, {"c1", 125, 4050, "A2"}, {"c1", 4050, 8000, "A3"}, {"c2", 0, 3000, "B1"}}},
      {"2147483647",
       {{"c1", 0, 125, "A1"}, {"c1", 125, 4050, "A2"}, {"c1", 4050, 8000, "A3"}, {"c2", 0, 3000, "B1"}}},
  };
  const std::string out = path("edges.tsv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding ? c.padding : "default");
    std::vector<std::string> algo{"--target", bed, "--create_coverage", out};
    if (c.padding) algo.insert(algo.end(), {"--target_padding", c.padding});
    ProgramResult r = cnv({"-r", ref, "-i", path("reads.bam")}, algo);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test_support::readFile(out), countsBySamtools(c.rows, path("withseq.bam")));
  }
  // Targets that overlap before padding are refused at every padding.
  const std::string overlap = dir_->write("overlap2.bed", "c1\t100\t200\tt1\nc1\t150\t300\tt2\n");
  for (const char* padding : {"0", "1", "2147483647"}) {
    ProgramResult r =
        cnv({"-r", ref, "-i", path("reads.bam")}, {"--target", overlap, "--target_padding", padding, "--create_coverage", out + ".x"});
    EXPECT_EQ(r.exit_code, 1) << padding << "\n" << r.err;
    EXPECT_NE(r.err.find("Invalid input bed file with overlapping intervals between target t1 and t2.\n" + overlap +
                         ", line 2\n"),
              std::string::npos)
        << padding << "\n" << r.err;
  }
}

TEST_F(CnvRun, SameTableWhateverThreadsShardsAndTargetOrder) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const std::string ref = path("ref.fa"), bam = path("reads.bam"), bed = path("targets.bed");
  // The same targets in another order: padding overlaps are split between
  // genome neighbours, not file neighbours.
  const std::string shuffled = dir_->write(
      "shuffled.bed", "c1\t5000\t5150\tt4\nc1\t1700\t1900\tt3\nc2\t100\t300\tt5\nc1\t1000\t1200\tt1\n"
                      "cZ\t10\t20\tt6\nc1\t1200\t1400\tt2\n");
  struct Run {
    std::vector<std::string> driver;
    std::string bed;
  } runs[] = {{{"-t", "1"}, bed},
              {{"-t", "8"}, bed},
              {{"-t", "8", "--traverse_param", "2000/100"}, bed},
              {{"-t", "2", "--traverse_param", "1000/1000"}, shuffled},
              {{"-t", "1"}, bed}};
  std::string first;
  int i = 0;
  for (const Run& run : runs) {
    std::vector<std::string> driver = run.driver;
    driver.insert(driver.end(), {"-r", ref, "-i", bam});
    const std::string out = path("det" + std::to_string(i++) + ".tsv");
    ProgramResult r = cnv(driver, {"--target", run.bed, "--create_coverage", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string table = test_support::readFile(out);
    if (first.empty()) first = table;
    EXPECT_EQ(table, first) << out;
  }
}

TEST_F(CnvRun, CoverageTableReplacesOrExtendsTheCounting) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const std::string ref = path("ref.fa"), bed = path("targets.bed");
  const std::string counted = path("counted.tsv");
  ASSERT_EQ(cnv({"-r", ref, "-i", path("reads.bam")}, {"--target", bed, "--create_coverage", counted}).exit_code, 0);
  // Samples renamed, in a column order that is not sorted.
  std::string table = test_support::readFile(counted);
  table.replace(table.find("\tA\tB\n"), 5, "\tZ\tY\n");
  const std::string renamed = dir_->write("renamed.tsv", table);

  const std::string copy = path("copy.tsv");
  ProgramResult r = cnv({"-r", ref}, {"--target", bed, "--coverage", renamed, "--create_coverage", copy});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test_support::readFile(copy), table);

  const std::string both = path("both.tsv");
  r = cnv({"-r", ref, "-i", path("reads.bam")}, {"--target", bed, "--coverage", renamed, "--create_coverage", both});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(test_support::readFile(both));
  std::istringstream original(test_support::readFile(counted));
  for (std::string line, before; std::getline(lines, line) && std::getline(original, before);) {
    if (line[0] == '#') continue;
    // Each line: the counted columns, then the table's.
    const std::string values = before.substr(before.find('\t', before.find('\t', before.find('\t', before.find('\t') + 1) + 1) + 1));
    if (line.rfind("contig", 0) == 0) EXPECT_EQ(line, "contig\tstart\tstop\tname\tA\tB\tZ\tY");
    else EXPECT_EQ(line, before + values);
  }
}

}  // namespace
