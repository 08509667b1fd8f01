// The read-metrics algos end to end through the driver: option refusals,
// reports of the hand-made inputs of tests/data/metrics/make_fixtures.py
// (what each read is for is written there), the output road, and reports
// that do not depend on threads, shard sizes or interval lists.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

ProgramResult drive(const std::vector<std::string>& args) { return runProgram(kDriver, args); }

// The fixtures, made once: ref.fa with .fai and one sorted, indexed BAM
// per case.
class MetricsRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    run("python3 " KORV_TEST_DATA "/metrics/make_fixtures.py " + dir_->path());
    run("samtools faidx " + ref());
    for (const char* name : {"empty", "pairs100", "paired", "unpaired", "median_even",
                             "median_odd", "uneven"})
      run("samtools sort -o " + bam(name) + " " + dir_->path(std::string(name) + ".sam") +
          " 2>/dev/null && samtools index " + bam(name));
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools"); }

  static std::string ref() { return dir_->path("ref.fa"); }
  static std::string bam(const std::string& name) { return dir_->path(name + ".bam"); }
  static std::string out(const std::string& name) { return dir_->path(name); }

  // Runs one algo over a fixture and returns its report.
  static std::string report(const std::string& fixture, const std::string& algo,
                            const std::vector<std::string>& options = {},
                            const std::vector<std::string>& driverOptions = {}) {
    std::string path = out(fixture + "." + algo + ".txt");
    std::vector<std::string> args = {"-t", "2", "-r", ref(), "-i", bam(fixture)};
    args.insert(args.end(), driverOptions.begin(), driverOptions.end());
    args.insert(args.end(), {"--algo", algo});
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    ProgramResult r = drive(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test_support::readFile(path);
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> MetricsRun::dir_;

// Fields of a tab-separated line that ends in a tab.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    f.push_back(line.substr(at, tab - at));
  return f;
}

// The alignment summary as category -> column -> text.
std::map<std::string, std::map<std::string, std::string>> summaryTable(const std::string& text) {
  std::vector<std::string> rows = bamtest::lines(text);
  std::map<std::string, std::map<std::string, std::string>> table;
  if (rows.empty()) return table;
  std::vector<std::string> header = fields(rows[0]);
  for (size_t i = 1; i < rows.size() && !rows[i].empty(); ++i) {
    std::vector<std::string> f = fields(rows[i]);
    for (size_t c = 1; c < f.size() && c < header.size(); ++c) table[f[0]][header[c]] = f[c];
  }
  return table;
}

const std::string kSummaryHeader =
    "CATEGORY\tTOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\t"
    "PCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\t"
    "PF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\t"
    "PF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\t"
    "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER\t\n";

TEST_F(MetricsRun, OptionsAndErrorsAreRefusedWithTheirTexts) {
  const std::string r = ref(), b = bam("paired"), o = out("refused.txt");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;  // the end of standard error
  };
  const std::vector<Case> cases = {
      {{"-r", r, "-i", b, "--algo", "AlignmentStat"}, 1, "AlignmentStat: missing output file\n"},
      {{"-r", r, "-i", b, "--algo", "QualDistribution", o, o + "2"},
       1, "QualDistribution: extra argument after output\n"},
      {{"-i", b, "--algo", "AlignmentStat", o}, 1, "AlignmentStat: missing reference\n"},
      {{"-r", r, "--algo", "MeanQualityByCycle", o}, 1, "MeanQualityByCycle: missing bam input\n"},
      {{"--algo", "AlignmentStat", o}, 1, "AlignmentStat: missing reference and bam input\n"},
      {{"-r", r, "-i", b, "--algo", "AlignmentStat", "--foo", o}, 1,
       "AlignmentStat: invalid option ?\n"},
      {{"-r", r, "-i", b, "--algo", "MeanQualityByCycle", "--foo"}, 1,
       "MeanQualityByCycle: invalid option --foo\n"},
      {{"-r", r, "-i", b, "--algo", "QualDistribution", "--foo", o}, 1,
       "QualDistribution: invalid option --foo\n"},
      {{"-r", r, "-i", b, "--algo", "AlignmentStat", out("no/such/dir/x.txt")}, 1,
       "cannot open file " + out("no/such/dir/x.txt") + ", No such file or directory\n"},
      {{"-r", r, "-i", b, "--algo", "QualDistribution", b}, 1,
       "QualDistribution: output " + b + " is the same file as input " + b + "\n"},
      {{"-r", r, "-i", b, "--shard", "chr1:1-1000", "--algo", "AlignmentStat", o}, 255,
       "Algo AlignmentStat does not support sharded traversal mode\n"},
      {{"-r", r, "-i", b, "--passthru", "--algo", "MeanQualityByCycle", o}, 255,
       "Algo MeanQualityByCycle does not support non-traversal mode\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProgramResult res = drive(c.args);
    EXPECT_EQ(res.exit_code, c.exit);
    ASSERT_GE(res.err.size(), c.err.size()) << res.err;
    EXPECT_EQ(res.err.substr(res.err.size() - c.err.size()), c.err) << res.err;
    struct stat st;
    EXPECT_NE(::stat(o.c_str(), &st), 0) << "a refused run left a report";
  }
}

TEST_F(MetricsRun, HelpPrintsEachUsage) {
  struct Case {
    const char* algo;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {"AlignmentStat",
       "Usage for AlignmentStat:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
       "         --algo AlignmentStat [algo_options] aln_metrics.txt\n\n"
       "Options for AlignmentStat:\n"
       "      --adapter_seq     Comma separated list of adapters\n"
       "                        (default: 6 illumina adapters)\n"},
      {"MeanQualityByCycle",
       "Usage for MeanQualityByCycle:\n  driver -i input.bam -r reference.fasta [driver_options] "
       "\\\n         --algo MeanQualityByCycle mq_metrics.txt\n\n"},
      {"QualDistribution",
       "Usage for QualDistribution:\n  driver -i input.bam -r reference.fasta [driver_options] "
       "\\\n         --algo QualDistribution qd_metrics.txt\n\n"},
  };
  for (const Case& c : cases) {
    ProgramResult res = drive({"--help", "--algo", c.algo});
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.err, c.usage);
  }
  ProgramResult list = drive({});
  for (const char* name : {"  AlignmentStat\n", "  MeanQualityByCycle\n", "  QualDistribution\n"})
    EXPECT_NE(list.err.find(name), std::string::npos) << name;
}

TEST_F(MetricsRun, EmptyInputWritesHeadersAndOneRowOfZeros) {
  EXPECT_EQ(report("empty", "AlignmentStat"),
            kSummaryHeader +
                "UNPAIRED\t0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t"
                "0.000000\t0.000000\t0.000000\t0\t0.000000\t0\t0.000000\t0.000000\t0.000000\t\n\n");
  EXPECT_EQ(report("empty", "MeanQualityByCycle"), "CYCLE\tMEAN_QUALITY\t\n\n\n\n");
  EXPECT_EQ(report("empty", "QualDistribution"), "QUALITY\tCOUNT_OF_Q\t\n\n\n\n");
}

// Cells of the alignment summary, worked out in make_fixtures.py.
TEST_F(MetricsRun, AlignmentSummaryCellsOfTheDesignedReads) {
  struct Cell {
    const char* fixture;
    const char* category;
    const char* column;
    const char* value;
  };
  const std::vector<Cell> cells = {
      // Pairs only: no UNPAIRED row; the QC-failed pair counts in
      // TOTAL_READS and MEAN_READ_LENGTH; secondary/supplementary nowhere.
      {"paired", "FIRST_OF_PAIR", "TOTAL_READS", "8"},
      {"paired", "SECOND_OF_PAIR", "TOTAL_READS", "10"},  // with P7's two
      {"paired", "PAIR", "TOTAL_READS", "18"},
      {"paired", "PAIR", "PF_READS", "16"},
      {"paired", "FIRST_OF_PAIR", "MEAN_READ_LENGTH", "20.625000"},
      {"paired", "FIRST_OF_PAIR", "PF_ALIGNED_BASES", "138"},  // P8's 18 M bases
      {"paired", "FIRST_OF_PAIR", "PF_HQ_ALIGNED_READS", "5"},
      {"paired", "FIRST_OF_PAIR", "PF_MISMATCH_RATE", "0.000000"},  // T over C
      {"paired", "SECOND_OF_PAIR", "PF_MISMATCH_RATE", "0.005556"},  // A over G, 1/180
      {"paired", "PAIR", "PF_MISMATCH_RATE", "0.003155"},  // 1/317
      {"paired", "SECOND_OF_PAIR", "PF_HQ_ERROR_RATE", "0.007143"},  // 1/140
      {"paired", "FIRST_OF_PAIR", "PF_INDEL_RATE", "0.014493"},  // 2/138
      {"paired", "FIRST_OF_PAIR", "PCT_CHIMERAS", "0.166667"},  // P3 of P1-P5, P8
      {"paired", "SECOND_OF_PAIR", "PCT_CHIMERAS", "0.125000"},  // P3 of 8
      {"paired", "SECOND_OF_PAIR", "STRAND_BALANCE", "0.111111"},  // P7's 35
      {"paired", "PAIR", "READS_ALIGNED_IN_PAIRS", "16"},
      {"paired", "PAIR", "BAD_CYCLES", "0"},
      {"unpaired", "UNPAIRED", "TOTAL_READS", "100"},
      {"unpaired", "UNPAIRED", "BAD_CYCLES", "1"},  // 80 % counts, 79 % not
      {"unpaired", "UNPAIRED", "PCT_ADAPTER", "0.020000"},  // U16, U16x1
      {"unpaired", "UNPAIRED", "MEAN_READ_LENGTH", "19.830000"},
      {"unpaired", "UNPAIRED", "PF_HQ_MEDIAN_MISMATCHES", "2.000000"},
      {"median_even", "UNPAIRED", "PF_HQ_MEDIAN_MISMATCHES", "0.500000"},
      {"median_even", "UNPAIRED", "PF_HQ_ERROR_RATE", "0.025000"},
      {"median_odd", "UNPAIRED", "PF_HQ_MEDIAN_MISMATCHES", "3.000000"},
      {"median_odd", "UNPAIRED", "PF_HQ_ERROR_RATE", "0.100000"},
  };
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> tables;
  for (const Cell& c : cells) {
    if (!tables.count(c.fixture)) {
      std::string text = report(c.fixture, "AlignmentStat");
      EXPECT_EQ(text.substr(0, kSummaryHeader.size()), kSummaryHeader);
      tables[c.fixture] = summaryTable(text);
    }
    EXPECT_EQ(tables[c.fixture][c.category][c.column], c.value)
        << c.fixture << " " << c.category << " " << c.column;
  }
  EXPECT_EQ(tables["paired"].count("UNPAIRED"), 0u);
  EXPECT_EQ(tables["unpaired"].count("FIRST_OF_PAIR"), 0u);
}

TEST_F(MetricsRun, AdapterListOption) {
  struct Case {
    std::string adapters;
    const char* pct;
  };
  const std::string a = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG";
  const std::vector<Case> cases = {
      {"", "0.000000"},                    // no adapters at all
      {a.substr(0, 16), "0.000000"},       // 16 bases: no k-mer
      {a.substr(0, 17), "0.020000"},       // 17: the k-mer at 0
      {"CCCC," + a.substr(0, 17) + ",", "0.020000"},
  };
  for (const Case& c : cases) {
    auto table = summaryTable(report("unpaired", "AlignmentStat", {"--adapter_seq", c.adapters}));
    EXPECT_EQ(table["UNPAIRED"]["PCT_ADAPTER"], c.pct) << c.adapters;
  }
}

TEST_F(MetricsRun, QualityByCycleAndDistribution) {
  // Pairs of 100 bases: cycles 1-100 for first reads, 101-200 for second
  // reads; the reverse read's last stored quality is its cycle 1.
  // B1's 'N' of quality 2 is a quality like any other here: cycle 51 is
  // (40 + 2) / 2.
  std::string expected = "CYCLE\tMEAN_QUALITY\t\n1\t20.000000\t\n";
  for (int c = 2; c <= 100; ++c)
    expected += std::to_string(c) + (c == 51 ? "\t21.000000\t\n" : "\t35.000000\t\n");
  expected += "101\t10.000000\t\n";
  for (int c = 102; c <= 200; ++c) expected += std::to_string(c) + "\t20.000000\t\n";
  EXPECT_EQ(report("pairs100", "MeanQualityByCycle"), expected + "\n\n\n");
  // The 'N' of quality 2 and the copies of quality 7 are not counted.
  EXPECT_EQ(report("pairs100", "QualDistribution"),
            "QUALITY\tCOUNT_OF_Q\t\n0\t1\t\n10\t1\t\n20\t199\t\n30\t99\t\n40\t99\t\n\n\n\n");

  // Cycles no first read reaches print one fixed token; a read without
  // qualities adds no cycle and no quality.
  expected = "CYCLE\tMEAN_QUALITY\t\n";
  for (int c = 1; c <= 10; ++c) expected += std::to_string(c) + "\t40.000000\t\n";
  for (int c = 11; c <= 20; ++c) expected += std::to_string(c) + "\tNaN\t\n";
  for (int c = 21; c <= 40; ++c) expected += std::to_string(c) + "\t20.000000\t\n";
  EXPECT_EQ(report("uneven", "MeanQualityByCycle"), expected + "\n\n\n");
  EXPECT_EQ(report("uneven", "QualDistribution"),
            "QUALITY\tCOUNT_OF_Q\t\n20\t20\t\n40\t10\t\n\n\n\n");
}

// The output road: a refused or failed run keeps an earlier report.
TEST_F(MetricsRun, FailedWritesLeaveNoReport) {
  ProgramResult full = drive({"-r", ref(), "-i", bam("paired"), "--algo", "AlignmentStat", "/dev/full"});
  EXPECT_EQ(full.exit_code, 255);
  EXPECT_NE(full.err.find("AlignmentStat: Failed to write to file /dev/full, No space left on device\n"),
            std::string::npos)
      << full.err;

  // A regular file that cannot grow past 1 KiB: the report is larger.
  TempDir dir;
  const std::string path = dir.write("mq.txt", "earlier report\n");
  ProgramResult small = test_support::runShell("trap '' XFSZ; ulimit -f 2; exec " + kDriver + " -r " + ref() +
                                 " -i " + bam("pairs100") + " --algo MeanQualityByCycle " + path);
  EXPECT_EQ(small.exit_code, 255) << small.err;
  EXPECT_NE(small.err.find("MeanQualityByCycle: Failed to write to file " + path), std::string::npos)
      << small.err;
  EXPECT_EQ(test_support::readFile(path), "earlier report\n");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u) << "a temporary report was left";

  // A later refusal (another algo's bad option) leaves it too.
  ProgramResult refused = drive({"-r", ref(), "-i", bam("paired"), "--algo", "MeanQualityByCycle",
                                 path, "--algo", "QualDistribution"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(test_support::readFile(path), "earlier report\n");
}

// A reference cut short under its index is refused at the open, naming the
// index, before the run, instead of counting every base as a mismatch.
TEST_F(MetricsRun, AnUnreadableReferenceEndsTheRun) {
  TempDir dir;
  const std::string fasta = dir.write("ref.fa", test_support::readFile(ref()));
  // The index keeps the cut file's time: it is held to the file whatever
  // the dates.
  run("samtools faidx " + fasta + " && truncate -s 200 " + fasta + " && touch -r " + fasta + " " + fasta + ".fai");
  const std::string path = dir.path("aln.txt");
  ProgramResult r = drive({"-r", fasta, "-i", bam("paired"), "--algo", "AlignmentStat", path});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Stale index for FASTA file " + fasta + ": " + fasta + ".fai does not fit the file"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
