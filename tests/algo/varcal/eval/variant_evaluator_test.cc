// VariantEvaluator end to end: its option table and refusals, the naming
// of tracks, a golden report of hand-made tracks (every counting rule has
// a record there), small cases of single rows, the same bytes over
// threads and shard sizes, and checked report writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run.h"
#include "test_support.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = std::string(KORV_TEST_DATA) + "/varcal";

std::vector<std::string> splitOn(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t cut; (cut = text.find(sep, at)) != std::string::npos; at = cut + 1)
    out.push_back(text.substr(at, cut - at));
  out.push_back(text.substr(at));
  return out;
}

// The data rows of one table, fields split at tabs.
std::vector<std::vector<std::string>> tableRows(const std::string& report, const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : splitOn(report, '\n')) {
    std::vector<std::string> f = splitOn(line, '\t');
    if (f.size() > 1 && f[0] == table && f[1] != "CompRod") rows.push_back(f);
  }
  return rows;
}

// "comp/eval/novelty" of every row of a table, in report order.
std::vector<std::string> strataOf(const std::string& report, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& f : tableRows(report, table)) out.push_back(f[1] + "/" + f[2] + "/" + f[4]);
  return out;
}

class VariantEvaluatorRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::missingTool({"bgzip", "tabix"}).empty()) return;
    dir_ = std::make_unique<TempDir>();
    writeReference("ref.fa", 2000);
    writeReference("short.fa", 1500);
    for (const char* name : {"eval", "comp", "sites"})
      index(name, test_support::readFile(kData + "/" + name + "_fixture.vcf"));
    // A contig the reference lacks: refused by the strict check only.
    std::string extra = test_support::readFile(kData + "/comp_fixture.vcf");
    extra.insert(extra.find("#CHROM"), "##contig=<ID=chr9,length=100>\n");
    index("extra", extra);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix"); }

  static void writeReference(const std::string& name, int length) {
    std::string fa = ">chr1\n";
    for (int i = 0; i < length; ++i) fa += "ACGT"[i % 4] + std::string((i + 1) % 60 == 0 || i + 1 == length ? "\n" : "");
    dir_->write(name, fa);
    dir_->write(name + ".fai", "chr1\t" + std::to_string(length) + "\t6\t60\t61\n");
  }
  // Writes `text` as <name>.vcf.gz with its index.
  static std::string index(const std::string& name, const std::string& text) {
    dir_->write(name + ".vcf", text);
    const std::string path = dir_->path(name + ".vcf");
    ProgramResult r = test_support::runShell("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path + ".gz";
  }
  static std::string vcf(const std::string& name) { return dir_->path(name + ".vcf.gz"); }
  static std::string path(const std::string& name) { return dir_->path(name); }

  // Runs the driver with `driverArgs`, then the algo with `algoArgs`.
  static ProgramResult evaluate(const std::vector<std::string>& driverArgs,
                                const std::vector<std::string>& algoArgs) {
    std::vector<std::string> args = driverArgs;
    args.push_back("--algo");
    args.push_back("VariantEvaluator");
    args.insert(args.end(), algoArgs.begin(), algoArgs.end());
    return runProgram(kDriver, args);
  }
  // The report of a run that must succeed.
  static std::string report(const std::vector<std::string>& algoArgs,
                            const std::vector<std::string>& driverArgs = {}) {
    const std::string out = path("report.txt");
    std::vector<std::string> d = {"-r", path("ref.fa")};
    d.insert(d.end(), driverArgs.begin(), driverArgs.end());
    std::vector<std::string> a = algoArgs;
    a.push_back(out);
    ProgramResult r = evaluate(d, a);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test_support::readFile(out);
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> VariantEvaluatorRun::dir_;

TEST_F(VariantEvaluatorRun, RefusalsExitOneWithTheirTexts) {
  const std::string ref = path("ref.fa"), out = path("out.txt");
  const std::string ev = vcf("eval"), comp = vcf("comp"), extra = vcf("extra");
  struct Case {
    std::vector<std::string> driver;
    std::vector<std::string> algo;
    std::string message;
  };
  const std::string bad = "VariantEvaluator: Contigs in vcf ";
  const std::vector<Case> cases = {
      {{"-r", ref}, {"--bogus", "--eval", ev, out}, "VariantEvaluator: unknown option"},
      // A track given a second file would drop the first without a word.
      {{"-r", ref}, {"--eval", ev, "--eval", comp, "--comp", comp, out},
       "VariantEvaluator: track eval of --eval is given twice: " + ev + ", then " + comp +
           "; give each file its own --name"},
      {{"-r", ref}, {"--name", "X", "--eval", ev, "--comp", comp, "--comp", ev, out},
       "VariantEvaluator: track X of --comp is given twice: " + comp + ", then " + ev +
           "; give each file its own --name"},
      {{"-r", ref}, {"--eval", ev, "--dbsnp", comp, "-d", extra, out},
       "VariantEvaluator: --dbsnp (-d) is given twice: " + comp + ", then " + extra + "; it takes one value"},
      {{"-r", ref}, {"--comp", comp, out}, "VariantEvaluator: no evaluation track"},
      {{"-r", ref}, {"--dbsnp", comp, "--name", "x", "--comp", comp, out},
       "VariantEvaluator: no evaluation track"},
      {{"-r", ref}, {"--eval", ev}, "VariantEvaluator: missing output file"},
      {{"-r", ref}, {"--eval", ev, out, path("two.txt")}, "VariantEvaluator: extra argument after output"},
      {{}, {"--eval", ev, "--comp", comp, out}, "VariantEvaluator: missing reference"},
      {{"-r", ref}, {"--eval", ev, out}, "VariantEvaluator: no comparison track (use --comp or --dbsnp)"},
      // The contig check: strict for eval and comp, lengths for all four.
      {{"-r", ref}, {"--eval", extra, "--comp", comp, out}, bad + extra + " are not compatible with reference"},
      {{"-r", ref}, {"--eval", ev, "--comp", extra, out}, bad + extra + " are not compatible with reference"},
      {{"-r", path("short.fa")}, {"--eval", ev, "--dbsnp", comp, out},
       bad + ev + " are not compatible with reference"},
      {{"-r", path("short.fa")}, {"--dbsnp", comp, "--eval", ev, out},
       bad + comp + " are not compatible with reference"},
      {{"-r", path("short.fa")}, {"--known", comp, "--eval", ev, out},
       bad + comp + " are not compatible with reference"},
      // Checked as the option is read, before the operands.
      {{"-r", path("short.fa")}, {"-k", comp}, bad + comp + " are not compatible with reference"},
  };
  for (const Case& c : cases) {
    ProgramResult r = evaluate(c.driver, c.algo);
    EXPECT_EQ(r.exit_code, 1) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << c.message << "\n" << r.err;
  }
  // A contig the reference lacks is no fault of a dbSNP or known file.
  for (const char* option : {"--dbsnp", "--known"}) {
    ProgramResult r = evaluate({"-r", ref}, {"--eval", ev, option, extra, out});
    EXPECT_EQ(r.exit_code, 0) << option << "\n" << r.err;
  }
}

TEST_F(VariantEvaluatorRun, UnlistedButRunsWhenNamed) {
  ProgramResult usage = runProgram(kDriver, {});
  EXPECT_NE(usage.err.find("Available algos"), std::string::npos) << usage.err;
  EXPECT_EQ(usage.err.find("VariantEvaluator"), std::string::npos);
  ProgramResult help = runProgram(kDriver, {"--help", "--algo", "VariantEvaluator"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.err.find("--algo VariantEvaluator [algo_options] --eval eval.vcf report.txt\n\n"
                          "Options for VariantEvaluator:\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("Track name for the next comp or eval file"), std::string::npos) << help.err;
  EXPECT_FALSE(report({"--eval", vcf("sites"), "--comp", vcf("comp")}).empty());
}

TEST_F(VariantEvaluatorRun, TrackNaming) {
  struct Case {
    std::vector<std::string> algo;
    // comp/eval/novelty of the CompOverlap rows, then nEvalVariants and
    // nVariantsAtComp of the first row.
    std::vector<std::string> strata;
    std::string evalVariants;
    std::string atComp;
  };
  const std::string ev = vcf("eval"), comp = vcf("comp"), sites = vcf("sites");
  const std::vector<Case> cases = {
      // A name stays in force for every later eval and comp file.
      {{"--name", "X", "--comp", comp, "--eval", sites}, {"X/X/all", "X/X/novel"}, "3", "2"},
      // The dbSNP track ignores the pending name.
      {{"--eval", sites, "--name", "X", "--dbsnp", comp}, {"dbsnp/eval/all", "dbsnp/eval/novel"}, "3", "2"},
      {{"--eval", sites, "--dbsnp", ev}, {"dbsnp/eval/all", "dbsnp/eval/novel"}, "3", "1"},
      // --known names the comp track that reads its file ...
      {{"--eval", sites, "--comp", comp, "--known", comp},
       {"comp/eval/all", "comp/eval/known", "comp/eval/novel"}, "3", "2"},
      // ... or adds one of its own.
      {{"--eval", sites, "--comp", ev, "--known", comp},
       {"comp/eval/all", "comp/eval/novel", "known/eval/all", "known/eval/known", "known/eval/novel"},
       "3", "1"},
      // Tracks in name order, comp outermost.
      {{"--name", "b", "--comp", comp, "--name", "a", "--comp", comp, "--name", "y", "--eval", sites, "--name",
        "x", "--eval", sites},
       {"a/x/all", "a/x/novel", "a/y/all", "a/y/novel", "b/x/all", "b/x/novel", "b/y/all", "b/y/novel"},
       "3", "2"},
  };
  for (const Case& c : cases) {
    const std::string text = report(c.algo);
    EXPECT_EQ(strataOf(text, "CompOverlap"), c.strata) << testing::PrintToString(c.algo);
    auto rows = tableRows(text, "CompOverlap");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][5], c.evalVariants) << testing::PrintToString(c.algo);
    EXPECT_EQ(rows[0][7], c.atComp) << testing::PrintToString(c.algo);
  }
}

// The golden report: two eval tracks (one with two samples, one sites-only)
// against one comp track that is also the known track. Every number of it
// was checked by hand against the counting rules.
TEST_F(VariantEvaluatorRun, GoldenReportOverThreadsAndShards) {
  const std::vector<std::string> algo = {"--eval", vcf("eval"), "--comp", vcf("comp"), "--known", vcf("comp"),
                                         "--name", "sites", "--eval", vcf("sites")};
  const std::string golden = test_support::readFile(kData + "/evaluator_golden.txt");
  EXPECT_EQ(report(algo), golden);
  // Records sit on the last base of 50-base windows, and on the first
  // base of a shard and of a window with shards of 99 and windows of 33.
  for (const auto& driver : std::vector<std::vector<std::string>>{
           {"-t", "1"}, {"-t", "3", "--traverse_param", "50/50"}, {"-t", "3", "--traverse_param", "99/33"}})
    EXPECT_EQ(report(algo, driver), golden) << testing::PrintToString(driver);
}

TEST_F(VariantEvaluatorRun, SingleRowCases) {
  const std::string header =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  // Monomorphic comp and eval records only: no Poly on either side.
  const std::string mono = index("mono", header + "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/0\n");
  const std::string monoEval = index("mono_eval", header + "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/0\n"
                                                          "chr1\t300\t.\tA\tAT\t50\tPASS\t.\tGT\t0/1\n");
  std::string text = report({"--eval", monoEval, "--comp", mono});
  auto rows = tableRows(text, "ValidationReport");
  ASSERT_EQ(rows.size(), 2u) << text;  // all, novel
  EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 5, rows[0].end()),
            splitOn("1\t0\t0\t0\t1\t100.00\t100.00\t100.00\t0.00\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0", '\t'));

  // A reference call (ALT ".") alone in the novel stratum: counted as a
  // called reference locus, and by the evaluators that count every eval
  // record only.
  const std::string snp = index("snp", header + "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n");
  const std::string refCall = index("ref_call", header + "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n"
                                                       "chr1\t300\t.\tC\t.\t50\tPASS\t.\tGT\t0/0\n");
  text = report({"--eval", refCall, "--comp", snp, "--known", snp});
  std::vector<std::string> novel;
  for (const char* table : {"CompOverlap", "CountVariants", "IndelLengthHistogram", "IndelSummary",
                            "MultiallelicSummary", "TiTvVariantEvaluator", "ValidationReport", "VariantSummary"})
    for (const auto& row : tableRows(text, table))
      if (row[4] == "novel") novel.push_back(table);
  EXPECT_EQ(novel, (std::vector<std::string>{"CompOverlap", "CountVariants", "IndelSummary"})) << text;
  rows = tableRows(text, "CountVariants");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][6] + " " + rows[2][7] + " " + rows[2][8], "1 1 0");  // nCalledLoci nRefLoci nVariantLoci

  // An 11-base deletion is no histogram entry: that table has no row but
  // keeps its three lines and the empty line.
  const std::string longDel =
      index("long_del", header + "chr1\t500\t.\tAGGGGGGGGGGG\tA\t50\tPASS\t.\tGT\t0/1\n");
  text = report({"--eval", longDel, "--comp", mono});
  EXPECT_NE(text.find("#:GATKTable:7:0:%s:%s:%s:%s:%s:%d:%.2f:;\n#:GATKTable:IndelLengthHistogram:Indel "
                      "length histogram\nIndelLengthHistogram\tCompRod\tEvalRod\tJexlExpression\tNovelty\t"
                      "Length\tFreq\n\n#:GATKTable:30:"),
            std::string::npos)
      << text;
  EXPECT_EQ(tableRows(text, "IndelSummary")[0][20], "1");  // n_large_deletions
}

TEST_F(VariantEvaluatorRun, FailedWritesKeepTheEarlierReport) {
  const std::string out = path("kept.txt");
  dir_->write("kept.txt", "earlier\n");
  // The report is larger than the file size limit: its write fails.
  ProgramResult r = test_support::runShell("trap '' XFSZ; ulimit -f 2; exec " + kDriver + " -r " + path("ref.fa") +
                                           " --algo VariantEvaluator --eval " + vcf("eval") + " --comp " +
                                           vcf("comp") + " " + out);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_NE(r.err.find("VariantEvaluator: Failed to write to file " + out + ", File too large"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(test_support::readFile(out), "earlier\n");
  for (const auto& entry : std::filesystem::directory_iterator(dir_->path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.find("kept") == std::string::npos || name == "kept.txt") << name;
  }
  // A device is written in place; its failure is an error too.
  r = evaluate({"-r", path("ref.fa")}, {"--eval", vcf("eval"), "--comp", vcf("comp"), "/dev/full"});
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_NE(r.err.find("VariantEvaluator: Failed to write to file /dev/full, No space left on device"),
            std::string::npos)
      << r.err;
}

}  // namespace
