// ApplyVarCal: the filter a score gets, the FILTER merging of a record,
// header line IDs, the command line with its exact refusals, and one
// hand-made call set whose whole output is known.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algo/varcal/apply/apply_varcal.h"
#include "algo/varcal/recal/tranche.h"
#include "algo/varcal/recal/varcal_fixture.h"
#include "readdata/vcf/vcf_line.h"

namespace {

using namespace varcaltest;

Tranche tranche(double target, double minVQSLod, const std::string& name) {
  Tranche t;
  t.targetTruthSensitivity = target;
  t.minVQSLod = minVQSLod;
  t.filterName = name;
  t.model = 1;
  return t;
}

const std::string kBand100 = "VQSRTrancheSNP99.90to100.00", kBand999 = "VQSRTrancheSNP99.00to99.90",
                  kBand99 = "VQSRTrancheSNP90.00to99.00";

TEST(ApplyVarCalFilter, TranchesAndCutoff) {
  FilterChoice three;  // targets 100, 99.9, 99 kept by --sensitivity 99
  three.tranches = {tranche(100, -10, kBand100), tranche(99.9, -1, kBand999), tranche(99, 2, kBand99)};
  FilterChoice one;
  one.tranches = {tranche(100, -10, kBand100)};
  FilterChoice cutoff;  // neither --sensitivity nor --vqslod_cutoff: 0
  FilterChoice cutoffOne;
  cutoffOne.cutoff = 1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const FilterChoice* choice;
    double x;
    std::string filter;
  } cases[] = {
      {&three, 3, "PASS"},          {&three, 2, "PASS"},          {&three, 0, kBand999},
      {&three, -1, kBand999},       {&three, -5, kBand100},       {&three, -10, kBand100},
      {&three, -20, kBand100 + "+"}, {&three, nan, kBand100 + "+"}, {&one, -10, "PASS"},
      {&one, -10.5, kBand100 + "+"}, {&cutoff, -0.001, "LOW_VQSLOD"}, {&cutoff, 0, "PASS"},
      {&cutoff, nan, "PASS"},       {&cutoffOne, 0.5, "LOW_VQSLOD"}, {&cutoffOne, 1, "PASS"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.choice->choose(c.x), c.filter) << c.x;

  EXPECT_EQ(three.headerLines(),
            "##FILTER=<ID=VQSRTrancheSNP99.90to100.00,Description=\"Truth sensitivity tranche level for SNP model "
            "at VQS Lod: -10.000000 <= x < -1.000000\">\n"
            "##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description=\"Truth sensitivity tranche level for SNP model "
            "at VQS Lod: -1.000000 <= x < 2.000000\">\n"
            "##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description=\"Truth sensitivity tranche level for SNP model "
            "at VQS Lod < -10.000000\">\n"
            "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
  // One tranche: no band line, only its "+" line.
  EXPECT_EQ(one.headerLines(),
            "##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description=\"Truth sensitivity tranche level for SNP model "
            "at VQS Lod < -10.000000\">\n"
            "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
  EXPECT_EQ(cutoff.headerLines(),
            "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">\n"
            "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
}

// The record as written, from a line and the filter added to it.
std::string edited(const std::string& text, const char* filter) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  VCFLine line;
  EXPECT_EQ(line.parse(buffer.data()), 0) << text;
  EditableRecord record;
  record.parse(line);
  if (filter) record.addFilter(filter);
  return record.text();
}

TEST(ApplyVarCalRecord, FilterMergingAndPassThrough) {
  struct Case {
    std::string line;
    const char* filter;
    std::string written;
  } cases[] = {
      {"c1\t5\t.\tA\tG\t9\tLowQual\tX=1", "PASS", "c1\t5\t.\tA\tG\t9\tLowQual;PASS\tX=1\n"},
      {"c1\t5\t.\tA\tG\t9\tLowQual\tX=1", "LowQual", "c1\t5\t.\tA\tG\t9\tLowQual\tX=1\n"},
      {"c1\t5\t.\tA\tG\t9\tq10;LowQual\tX=1", "LowQual", "c1\t5\t.\tA\tG\t9\tq10;LowQual\tX=1\n"},
      {"c1\t5\t.\tA\tG\t9\t.\tX=1", "LOW_VQSLOD", "c1\t5\t.\tA\tG\t9\tLOW_VQSLOD\tX=1\n"},
      {"c1\t5\t.\tA\tG\t9\tpass\tX=1", "LOW_VQSLOD", "c1\t5\t.\tA\tG\t9\tLOW_VQSLOD\tX=1\n"},
      {"c1\t5\t.\tA\tG\t9\t\tX=1", "LOW_VQSLOD", "c1\t5\t.\tA\tG\t9\tLOW_VQSLOD\tX=1\n"},
      // Passing through: INFO in key order, a repeated key once with its
      // last value, an empty FILTER as PASS, samples as they were.
      {"c1\t5\trs1\tA\tG,T\t9\t\tZ=1;AB;Z=2;M=3\tGT:AD\t0/1:3,4\t1/1:0,9", nullptr,
       "c1\t5\trs1\tA\tG,T\t9\tPASS\tAB;M=3;Z=2\tGT:AD\t0/1:3,4\t1/1:0,9\n"},
      {"c1\t5\t.\tA\tA\t.\t.\t.", nullptr, "c1\t5\t.\tA\tA\t.\t.\t.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(edited(c.line, c.filter), c.written) << c.line;
}

TEST(ApplyVarCalHeader, LineIds) {
  struct Case {
    std::string line, id;
  } cases[] = {
      {"##INFO=<ID=QD,Number=1,Type=Float>\n", "QD"},
      {"##FILTER=<Description=\"a,ID=x\",ID=Real>\n", "Real"},
      {"##FILTER=<Description=\"a\\\",ID=x\",ID=Real>", "Real"},
      {"##INFO=<Number=1,Type=Flag>\n", ""},
      {"##source=x\n", ""},
      {"##FILTER=<ID=q10>\n", "q10"},
  };
  for (const Case& c : cases) EXPECT_EQ(headerLineId(c.line), c.id) << c.line;
}

const char* const kRecalHeader =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used to build the negative "
    "training set of bad variants\">\n"
    "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used to build the positive "
    "training set of good variants\">\n"
    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio of being a true variant versus being false "
    "under the trained gaussian mixture model\">\n"
    "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The annotation which was the worst performing in the "
    "Gaussian mixture model, likely the reason why the variant was filtered out\">\n"
    "##contig=<ID=c1,length=2000,assembly=hg19>\n"
    "##contig=<ID=c2,length=500,assembly=hg19>\n"
    "##reference=file://ref.fa\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

std::string recalRecord(const std::string& contig, int pos, int end, const std::string& info) {
  return contig + "\t" + std::to_string(pos) + "\t.\tN\t<VQSR>\t.\t.\tEND=" + std::to_string(end) + info + "\n";
}

class ApplyVarCalRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::missingTool({"bgzip", "tabix"}).empty()) return;
    dir = new TempDir();
    ref = writeReference(*dir);
    longFilter = "##FILTER=<ID=Long,Description=\"" + std::string(5000, 'x') + "\">\n";
    inputHeader = std::string("##fileformat=VCFv4.2\n") +
                  "##FILTER=<ID=LowQual,Description=\"Low quality\">\n" + longFilter +
                  "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
                  "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"an older score\">\n"
                  "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Quality, by depth\">\n"
                  "##source=hand\n"
                  "##contig=<ID=c1,length=2000>\n##contig=<ID=c2,length=500>\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    const std::string records =
        "c1\t100\t.\tA\tG\t50\tPASS\tQD=5;AC=1\tGT\t0/1\n"
        "c1\t200\t.\tA\tA\t10\tPASS\tQD=1;AB=2\tGT\t0/0\n"  // no ALT differs: written as it is
        "c1\t210\t.\tC\t\t10\tLowQual\t.\n"                  // no ALT at all: the same
        "c1\t300\t.\tA\tG\t40\tPASS\tQD=1\tGT\t0/1\n"        // a split multi-allelic record:
        "c1\t300\t.\tA\tT\t40\tPASS\tQD=2\tGT\t0/1\n"        // each takes its own score
        "c1\t400\t.\tAC\tA\t30\t.\tSOR=1;FS=2\tGT\t0/1\n"   // an indel under --var_type SNP
        "c1\t500\t.\tG\tC\t20\tLowQual\tVQSLOD=-20;culprit=FS\tGT\t0/1\n"  // its own score wins
        "c1\t600\t.\tT\tC\t20\tLowQual\t.\tGT\t0/1\n"       // the recal record has another END
        "c1\t700\t.\tG\tA\t30\t\t.\tGT\t1/1\n"              // INFO "." receives the recal entries
        "c1\t800\t.\tGA\tTC\t40\tPASS\tEND=801;QD=3\tGT\t0/1\n"  // an MNP with END, matched
        "c1\t1000\t.\tC\tA\t20\tLowQual\tQD=1\tGT\t0/1\n"    // one score for two records: the
        "c1\t1000\t.\tC\tT\t40\tPASS\tQD=9\tGT\t0/1\n"       // filtered one was not scored
        "c2\t50\t.\tA\tAT\t30\t\tQD=4\tGT\t0/1\n"           // an indel with an empty FILTER
        "c2\t60\t.\tA\tG\t30\tPASS\tQD=6\tGT\t0/1\n";
    calls = writeVcf(*dir, "calls.vcf", records, inputHeader);
    const std::string recalBody = recalRecord("c1", 100, 100, ";POSITIVE_TRAIN_SITE;VQSLOD=3.0000;culprit=QD") +
                                  recalRecord("c1", 300, 300, ";VQSLOD=0.5000;culprit=QD") +
                                  recalRecord("c1", 300, 300, ";VQSLOD=-5.0000;culprit=MQ") +
                                  recalRecord("c1", 400, 401, ";VQSLOD=9.0000;culprit=QD") +
                                  recalRecord("c1", 500, 500, ";NEGATIVE_TRAIN_SITE;VQSLOD=5.0000;culprit=QD") +
                                  recalRecord("c1", 600, 602, ";VQSLOD=7.0000;culprit=QD") +
                                  recalRecord("c1", 700, 700, ";POSITIVE_TRAIN_SITE;VQSLOD=2.0000;culprit=MQ") +
                                  recalRecord("c1", 800, 801, ";VQSLOD=-1.0000;culprit=FS") +
                                  recalRecord("c1", 900, 900, ";VQSLOD=1.0000;culprit=FS") +
                                  recalRecord("c1", 1000, 1000, ";VQSLOD=4.0000;culprit=QD") +
                                  recalRecord("c2", 50, 50, ";VQSLOD=-3.0000;culprit=FS") +
                                  recalRecord("c2", 60, 60, ";VQSLOD=10.0000;culprit=QD");
    recal = writeVcf(*dir, "recal.vcf", recalBody, kRecalHeader);
    // The recal file of other calls: one record of the same site, the rest
    // elsewhere or with another END.
    foreignRecal = writeVcf(*dir, "foreign.recal.vcf",
                            recalRecord("c1", 100, 100, ";VQSLOD=3.0000;culprit=QD") +
                                recalRecord("c1", 150, 150, ";VQSLOD=1.0000;culprit=QD") +
                                recalRecord("c1", 700, 701, ";VQSLOD=2.0000;culprit=MQ"),
                            kRecalHeader);
    // Calls of a caller whose header knows no VQSLOD.
    plainCalls = writeVcf(*dir, "plain.vcf", "c1\t100\t.\tA\tG\t50\tPASS\tQD=5\tGT\t0/1\n");
    tranches = dir->file("out.tranches");
    saveTrancheFile({tranche(90, 5, ""), tranche(99, 2, ""), tranche(99.9, -1, ""), tranche(100, -10, "")}, tranches);
    std::string header = kHeader;
    extraContig = writeVcf(*dir, "extra.vcf", "", header.insert(header.find("#CHROM"), "##contig=<ID=c3,length=9>\n"));
    noColumns = writeVcf(*dir, "nocolumns.vcf", "c1\t100\t.\tA\tG\t5\tPASS\t.\n", "##fileformat=VCFv4.2\n");
    emptyTranches = dir->write("empty.tranches", "# Variant quality score tranches file\n# Version number 5\n");
    badModel = dir->write("bad.tranches", "99.00,1,2,2.0,2.0,1.0,VQSRTrancheMNP0.00to99.00,MNP,3,3,1.0\n");
    const std::string top = "# Variant quality score tranches file\n# Version number 5\n";
    nanTarget = dir->write("nantarget.tranches", top + "99.00,1,2,2.0,2.0,1.0,VQSRTrancheSNP0.00to99.00,SNP,3,3,1.0\n" +
                                                     "nan,1,2,2.0,2.0,0.5,VQSRTrancheSNP99.00to99.90,SNP,3,3,1.0\n");
    nanScore = dir->write("nanscore.tranches", top + "99.00,1,2,2.0,2.0,NaN,VQSRTrancheSNP0.00to99.00,SNP,3,3,1.0\n");
  }
  static void TearDownTestSuite() { delete dir; }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix"); }

  static ProgramResult run(const std::vector<std::string>& driver, const std::vector<std::string>& algo) {
    std::vector<std::string> args = driver;
    args.insert(args.end(), {"--algo", "ApplyVarCal"});
    args.insert(args.end(), algo.begin(), algo.end());
    return runDriver(args);
  }
  // A complete command with `extra` words put before the output.
  // A complete command with `extra` before the output; a file option of the
  // command given in `extra` takes the place of the command's.
  static std::vector<std::string> with(const std::vector<std::string>& extra) {
    std::vector<std::string> w = test_support::wordsWith({"-v", calls, "--recal", recal, "--tranches_file", tranches},
                                                         extra, {"-v", "--recal", "--tranches_file"});
    w.push_back(dir->file("out.vcf.gz"));
    return w;
  }
  static std::string output() {
    return test_support::runCommand("bgzip -dc '" + dir->file("out.vcf.gz") + "'", nullptr);
  }

  static TempDir* dir;
  static std::string ref, calls, recal, tranches, extraContig, noColumns, emptyTranches, badModel, longFilter,
      inputHeader, foreignRecal, plainCalls, nanTarget, nanScore;
};

TempDir* ApplyVarCalRun::dir = nullptr;
std::string ApplyVarCalRun::ref, ApplyVarCalRun::calls, ApplyVarCalRun::recal, ApplyVarCalRun::tranches,
    ApplyVarCalRun::extraContig, ApplyVarCalRun::noColumns, ApplyVarCalRun::emptyTranches, ApplyVarCalRun::badModel,
    ApplyVarCalRun::longFilter, ApplyVarCalRun::inputHeader, ApplyVarCalRun::foreignRecal,
    ApplyVarCalRun::plainCalls, ApplyVarCalRun::nanTarget, ApplyVarCalRun::nanScore;

TEST_F(ApplyVarCalRun, RefusalsAreExactAndExitOne) {
  const std::string out = dir->file("out.vcf.gz");
  const std::vector<std::string> r = {"-r", ref};
  struct Case {
    std::vector<std::string> driver, algo;
    std::string message;
  } cases[] = {
      {r, with({"--no_such", "1"}), "ApplyVarCal: unknown option"},
      {r, with({"--var_type", "MNP"}), "ApplyVarCal: Invalid var_type value MNP: --var_type takes SNP, INDEL or BOTH"},
      {r, with({"--sensitivity", "abc"}), "ApplyVarCal: Invalid sensitivity value abc"},
      {r, with({"--sensitivity", "100.5"}),
       "ApplyVarCal: sensitivity val 100.5 is out of range [0.000000, 100.000000]"},
      {r, with({"--sensitivity", "-1"}), "ApplyVarCal: sensitivity val -1 is out of range [0.000000, 100.000000]"},
      {r, with({"--vqslod_cutoff", "1e999"}), "ApplyVarCal: Invalid vqslod_cutoff value 1e999"},
      {r, with({"--vqslod_cutoff", "x"}), "ApplyVarCal: Invalid vqslod_cutoff value x"},
      {r, with({"--sensitivity", "99", "--vqslod_cutoff", "1"}),
       "ApplyVarCal: cannot set both --sensitivity and --vqslod_cutoff"},
      {r, {"-v", calls, "--recal", recal, "--tranches_file", tranches}, "ApplyVarCal: missing output file"},
      {r, with({out}), "ApplyVarCal: extra argument after output"},
      {{}, with({}), "ApplyVarCal: missing reference"},
      {r, {"--recal", recal, "--tranches_file", tranches, out}, "ApplyVarCal: missing input vcf file"},
      {r, {"-v", calls, "--tranches_file", tranches, out}, "ApplyVarCal: missing option --recal"},
      {r, {"-v", calls, "--recal", recal, out}, "ApplyVarCal: missing option --tranches_file"},
      {r, with({"-v", extraContig}),
       "ApplyVarCal: Contigs in vcf " + extraContig + " are not compatible with reference"},
      // A missing tranches file is refused with its option.
      {r, with({"--tranches_file", dir->file("none.tranches")}),
       "ApplyVarCal: --tranches_file " + dir->file("none.tranches") + ": No such file or directory"},
      // Tranche-file errors pass through as they are.
      {r, with({"--tranches_file", badModel}), "Unsupported model=MNP in tranche file " + badModel},
      // A sensitivity no tranche reaches would filter nothing.
      {r, with({"--sensitivity", "99", "--tranches_file", emptyTranches}),
       "ApplyVarCal: no tranche at or above sensitivity 99 in tranches file " + emptyTranches},
      // A NaN would neither select nor filter: the file and line are named.
      {r, with({"--sensitivity", "99", "--tranches_file", nanTarget}),
       "targetTruthSensitivity is NaN in tranche file " + nanTarget + ", line 4"},
      {r, with({"--sensitivity", "99", "--tranches_file", nanScore}),
       "minVQSLod is NaN in tranche file " + nanScore + ", line 3"},
      // A VCF without VQSLOD is no recal file.
      {r, with({"--recal", plainCalls}),
       "ApplyVarCal: the recal file " + plainCalls + " has no VQSLOD: it is not a VarCal recal file for " + calls},
  };
  for (const Case& c : cases) {
    const ProgramResult result = run(c.driver, c.algo);
    EXPECT_EQ(result.exit_code, 1) << c.message << "\n" << result.err;
    EXPECT_EQ(lastLine(result.err), c.message);
  }
  // A recal file that does not belong to the calls is found while the
  // records are paired: refused with exit 1 and no output, the count of
  // the scorable records without a recal record named.
  auto unpaired = [&](const char* counts, const char* cls, const std::string& recalFile) {
    return "ApplyVarCal: " + std::string(counts) + " " + cls + " records of " + calls +
           " that passed their filters find no record at their position and END in the recal file " + recalFile +
           ": it was not made from these calls";
  };
  const Case late[] = {
      {r, with({"--recal", foreignRecal}), unpaired("6 of 7", "SNP", foreignRecal)},
      // The calls themselves (their header has a VQSLOD of its own).
      {r, with({"--recal", calls, "--var_type", "INDEL"}), unpaired("2 of 2", "INDEL", calls)},
      // The recalibration did not ignore LowQual: two records it skipped
      // now ask for a score.
      {r, with({"--var_type", "both", "--ignore_input_filters", "LowQual,."}),
       unpaired("2 of 12", "SNP or INDEL", recal)},
  };
  for (const Case& c : late) {
    std::remove(out.c_str());
    const ProgramResult result = run(c.driver, c.algo);
    EXPECT_EQ(result.exit_code, 1) << c.message << "\n" << result.err;
    EXPECT_NE(result.err.find("\n" + c.message + "\n"), std::string::npos) << c.message << "\n" << result.err;
    EXPECT_TRUE(test_support::readFile(out).empty()) << c.message;
  }
  // Above the highest target: refused the same way.
  const std::string above = dir->write("low.tranches", "90.00,1,2,2.0,2.0,1.0,VQSRTrancheSNP0.00to90.00,SNP,3,3,1.0\n");
  const ProgramResult low = run(r, with({"--sensitivity", "90.5", "--tranches_file", above}));
  EXPECT_EQ(low.exit_code, 1);
  EXPECT_EQ(lastLine(low.err), "ApplyVarCal: no tranche at or above sensitivity 90.5 in tranches file " + above);

  for (const auto& words : {with({"--sensitivity", "0", "--vqslod_cutoff", "1"}), with({"--sensitivity", "100"}),
                            with({"--var_type", "both"})}) {
    const ProgramResult ok = run(r, words);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
  }
}

TEST_F(ApplyVarCalRun, HeaderWithoutColumnLineFails) {
  std::remove(dir->file("out.vcf.gz").c_str());
  const ProgramResult result = run({"-r", ref}, with({"-v", noColumns}));
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.err.find("ApplyVarCal: the header of " + noColumns + " has no #CHROM line"), std::string::npos)
      << result.err;
  // The failed run leaves no output behind.
  EXPECT_TRUE(test_support::readFile(dir->file("out.vcf.gz")).empty());
}

TEST_F(ApplyVarCalRun, WholeOutputOfAHandMadeCallSet) {
  std::remove(dir->file("out.vcf.gz").c_str());
  const ProgramResult result = run({"-r", ref, "-t", "2"}, with({"--sensitivity", "99"}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string recalInfo(kRecalHeader);
  auto recalLine = [&](const char* id) {
    size_t at = recalInfo.find(std::string("##INFO=<ID=") + id + ",");
    return recalInfo.substr(at, recalInfo.find('\n', at) + 1 - at);
  };
  const std::string expected =
      "##fileformat=VCFv4.2\n##source=hand\n##contig=<ID=c1,length=2000>\n##contig=<ID=c2,length=500>\n" +
      longFilter + "##FILTER=<ID=LowQual,Description=\"Low quality\">\n" +
      "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n"
      "##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description=\"Truth sensitivity tranche level for SNP model at VQS "
      "Lod: -1.000000 <= x < 2.000000\">\n"
      "##FILTER=<ID=VQSRTrancheSNP99.90to100.00,Description=\"Truth sensitivity tranche level for SNP model at VQS "
      "Lod: -10.000000 <= x < -1.000000\">\n"
      "##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description=\"Truth sensitivity tranche level for SNP model at VQS "
      "Lod < -10.000000\">\n" +
      recalLine("END") + recalLine("NEGATIVE_TRAIN_SITE") + recalLine("POSITIVE_TRAIN_SITE") +
      "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Quality, by depth\">\n" + recalLine("VQSLOD") +
      recalLine("culprit") + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n" +
      "c1\t100\t.\tA\tG\t50\tPASS\tAC=1;POSITIVE_TRAIN_SITE;QD=5;VQSLOD=3.0000;culprit=QD\tGT\t0/1\n"
      "c1\t200\t.\tA\tA\t10\tPASS\tAB=2;QD=1\tGT\t0/0\n"
      "c1\t210\t.\tC\t\t10\tLowQual\t.\n"
      "c1\t300\t.\tA\tG\t40\tVQSRTrancheSNP99.00to99.90\tQD=1;VQSLOD=0.5000;culprit=QD\tGT\t0/1\n"
      "c1\t300\t.\tA\tT\t40\tVQSRTrancheSNP99.90to100.00\tQD=2;VQSLOD=-5.0000;culprit=MQ\tGT\t0/1\n"
      "c1\t400\t.\tAC\tA\t30\t.\tFS=2;SOR=1\tGT\t0/1\n"
      "c1\t500\t.\tG\tC\t20\tLowQual;VQSRTrancheSNP99.90to100.00+\tNEGATIVE_TRAIN_SITE;VQSLOD=-20;culprit=FS\tGT\t0/1\n"
      "c1\t600\t.\tT\tC\t20\tLowQual\t.\tGT\t0/1\n"
      "c1\t700\t.\tG\tA\t30\tPASS\tPOSITIVE_TRAIN_SITE;VQSLOD=2.0000;culprit=MQ\tGT\t1/1\n"
      "c1\t800\t.\tGA\tTC\t40\tVQSRTrancheSNP99.00to99.90\tQD=3;VQSLOD=-1.0000;culprit=FS\tGT\t0/1\n"
      "c1\t1000\t.\tC\tA\t20\tLowQual\tQD=1\tGT\t0/1\n"
      "c1\t1000\t.\tC\tT\t40\tPASS\tQD=9;VQSLOD=4.0000;culprit=QD\tGT\t0/1\n"
      "c2\t50\t.\tA\tAT\t30\tPASS\tQD=4\tGT\t0/1\n"
      "c2\t60\t.\tA\tG\t30\tPASS\tQD=6;VQSLOD=10.0000;culprit=QD\tGT\t0/1\n";
  EXPECT_EQ(output(), expected);
  // The index answers region queries.
  int rc = -1;
  const std::string hit = test_support::runCommand("tabix '" + dir->file("out.vcf.gz") + "' c1:300-300", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::count(hit.begin(), hit.end(), '\n'), 2) << hit;

  // Cutoff mode by default; indels only take their scores with INDEL.
  ASSERT_EQ(run({"-r", ref}, with({"--var_type", "INDEL"})).exit_code, 0);
  const std::string indel = output();
  EXPECT_NE(indel.find("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">\n"), std::string::npos);
  EXPECT_NE(indel.find("c1\t400\t.\tAC\tA\t30\tPASS\tFS=2;SOR=1;VQSLOD=9.0000;culprit=QD\tGT\t0/1\n"),
            std::string::npos);
  EXPECT_NE(indel.find("c1\t100\t.\tA\tG\t50\tPASS\tAC=1;QD=5\tGT\t0/1\n"), std::string::npos);
  EXPECT_NE(indel.find("c2\t50\t.\tA\tAT\t30\tLOW_VQSLOD\tQD=4;VQSLOD=-3.0000;culprit=FS\tGT\t0/1\n"),
            std::string::npos);
}

TEST(ApplyVarCalHelp, UsageAndAlgoList) {
  const ProgramResult help = runDriver({"--help", "--algo", "ApplyVarCal"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("Usage for ApplyVarCal:\n  driver -r reference.fasta [driver_options] \\\n"
                          "         --algo ApplyVarCal --vcf input.vcf --var_type SNP \\\n"
                          "         --recal recal.vcf --sensitivity 99 \\\n"
                          "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n"
                          "Options for ApplyVarCal:\n  -v, --vcf             VCF file\n"),
            std::string::npos)
      << help.err;
  for (const char* hidden : {"--vqslod_cutoff", "--ignore_input_filters"})
    EXPECT_EQ(help.err.find(hidden), std::string::npos) << hidden;
  const ProgramResult list = runDriver({});
  EXPECT_NE((list.out + list.err).find("\n  ApplyVarCal\n"), std::string::npos);
}

}  // namespace
