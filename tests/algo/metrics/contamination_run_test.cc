// ContaminationAssessment end to end: option and input refusals in their
// order, the base report of a hand-made fixture (what each read is for is
// written in tests/data/metrics/make_contamination_fixture.py), the exit
// statuses with their warnings, failing outputs and reference, and the
// mixtures of scripts/simulate-contamination: the estimate against the mixed
// fraction, categories, the base report against samtools mpileup, and the
// same bytes whatever the threads and shards.

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::run;

namespace {

// The driver, the test data and the source tree are located through macros set by the build, so
// the tests do not depend on the working directory.
const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kSimulate = std::string(KORV_SOURCE_DIR) + "/scripts/simulate-contamination";
const char kAlgo[] = "ContaminationAssessment";
// The tests pick table fields by index: 3 is the estimate, 5 and 6 the ends of the interval, 7 the
// number of sites. A change in the columns must be carried through to those indexes.
const char kTableHeader[] =
    "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
    "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n";
// Fields 5 and 6 are the major and minor allele letters, 9 and 10 their counts, and 11 to 14 the
// counts of A, C, G and T.
const char kReportHeader[] =
    "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
    "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n";

// Empty fields are kept: "a", tab, tab, "b" gives three fields. The rest after the last tab is
// added once the loop ends, so a line without tabs gives one field and the result is never empty.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    out.push_back(line.substr(at, tab - at));
  out.push_back(line.substr(at));
  return out;
}

bool hasLine(const std::string& text, const std::string& line) {
  // The newline put in front lets the first line match like the others. Requiring one on both
  // sides means a longer line that merely contains the text does not count.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The table's rows by name, each split at tabs.
std::map<std::string, std::vector<std::string>> tableRows(const std::string& table) {
  std::map<std::string, std::vector<std::string>> rows;
  std::vector<std::string> lines = bamtest::lines(table);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = splitTabs(lines[i]);
    rows[f[0]] = f;
  }
  return rows;
}

struct Outputs {
  ProgramResult program;
  std::string table;
  std::string report;
};

// ------------------------------------------------------------ hand-made fixture

class ContaminationFixture : public ::testing::Test {
 protected:
  // The input files are made once and shared by the suite's tests, which keep their own outputs
  // apart by tag.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string d = dir_->path("");
    // The order matters: the BAM must be sorted before it can be indexed, and tabix needs the
    // bgzip-compressed file, which takes the place of the plain VCF.
    run("cd " + d + " && python3 " + kData + "/metrics/make_contamination_fixture.py . && "
        "samtools faidx ref.fa && samtools sort -o reads.bam reads.sam 2>/dev/null && "
        "samtools index reads.bam && for v in population genotypes hets; do "
        "bgzip -f $v.vcf && tabix -p vcf $v.vcf.gz; done");
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // Skipping has to happen here, before each test, because the suite-wide set-up cannot skip a
  // test by returning.
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix"); }

  static std::string path(const std::string& name) { return dir_->path(name); }
  static std::vector<std::string> inputs() {
    return {"-r", path("ref.fa"), "-i", path("reads.bam")};
  }
  static std::vector<std::string> vcfs() {
    return {"--pop_vcf", path("population.vcf.gz"), "--genotype_vcf", path("genotypes.vcf.gz")};
  }

  // Runs the algo with the fixture's inputs and VCFs, a base report and
  // `options` (a VCF option among them takes the place of the fixture's:
  // each takes one file); returns the status and both outputs.
  static Outputs assess(const std::vector<std::string>& options, const std::string& tag,
                    const std::vector<std::string>& driverOptions = {"-t", "2"}) {
    // The command line is built in the order the driver reads it: its own options and inputs, then
    // --algo, then the algo's options, with the output file last.
    std::vector<std::string> args = driverOptions;
    for (const std::string& a : inputs()) args.push_back(a);
    args.insert(args.end(), {"--algo", kAlgo});
    std::vector<std::string> words = vcfs();
    words.insert(words.end(), {"--base_report", path(tag + ".report.txt")});
    words = test_support::wordsWith(words, options, {"--pop_vcf", "--genotype_vcf"});
    args.insert(args.end(), words.begin(), words.end());
    args.push_back(path(tag + ".table.txt"));
    Outputs r;
    r.program = runProgram(kDriver, args);
    // The exit status is left to the caller, since some tests expect a failure. The outputs are
    // read into strings at once, so a later run with the same tag may overwrite the files.
    r.table = test_support::readFile(path(tag + ".table.txt"));
    r.report = test_support::readFile(path(tag + ".report.txt"));
    return r;
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> ContaminationFixture::dir_;

TEST_F(ContaminationFixture, RefusalsInTheirOrderExitOne) {
  const std::string out = path("refused.txt");
  const std::string pop = path("population.vcf.gz"), gt = path("genotypes.vcf.gz");
  const std::vector<std::string> in = inputs();
  // Driver options that lack one input, used to show which of several problems is reported first.
  const std::vector<std::string> noRef = {"-i", path("reads.bam")};
  const std::vector<std::string> noBam = {"-r", path("ref.fa")};
  // Several cases hold more than one mistake, and the message must be that of the first check.
  // Without a reference, for example, an empty or an extra output name is still reported ahead of
  // the missing reference, and with neither VCF the population one is named. The bad numbers
  // include trailing text and a letter O in place of a zero.
  struct Case {
    std::vector<std::string> driver;
    std::vector<std::string> algo;
    std::string message;
  } cases[] = {
      {in, {"--bogus", "1", "--pop_vcf", pop, "--genotype_vcf", gt, out}, ": unknown option"},
      {in, {"--type", "meta", "--pop_vcf", pop, "--genotype_vcf", gt, out},
       ": invalid type (must be SAMPLE, READGROUP or META) meta"},
      {in, {"--pop_vcf", pop, "--genotype_vcf", gt}, ": missing output file"},
      {noRef, {"--pop_vcf", pop, "--genotype_vcf", gt, ""}, ": output name is empty"},
      {noRef, {"--pop_vcf", pop, "--genotype_vcf", gt, out, out}, ": extra argument after output"},
      {noRef, {"--pop_vcf", pop, "--genotype_vcf", gt, out}, ": missing reference"},
      {{}, {"--pop_vcf", pop, "--genotype_vcf", gt, out}, ": missing reference and bam input"},
      {noBam, {"--pop_vcf", pop, "--genotype_vcf", gt, out}, ": missing bam input"},
      {in, {out}, ": must provide population vcf name"},
      {in, {"--genotype_vcf", gt, out}, ": must provide population vcf name"},
      {in, {"--pop_vcf", pop, out}, ": must provide genotype vcf name"},
      {in, {"--precision", "0", "--pop_vcf", pop, "--genotype_vcf", gt, out},
       ": precision val 0 is out of range [0.001, 100]"},
      {in, {"--precision", "-0.5", "--pop_vcf", pop, "--genotype_vcf", gt, out},
       ": precision val -0.5 is out of range [0.001, 100]"},
      {in, {"--precision", "nan", "--pop_vcf", pop, "--genotype_vcf", gt, out},
       ": Invalid precision value nan"},
      {in, {"--precision", "0.1x", "--pop_vcf", pop, "--genotype_vcf", gt, out},
       ": Invalid precision value 0.1x"},
      {in, {"--min_bq", "2O", "--pop_vcf", pop, "--genotype_vcf", gt, out},
       ": Invalid min_bq value 2O"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.driver;
    args.insert(args.end(), {"--algo", kAlgo});
    args.insert(args.end(), c.algo.begin(), c.algo.end());
    ProgramResult r = runProgram(kDriver, args);
    EXPECT_EQ(r.exit_code, 1) << c.message << "\n" << r.err;
    // The whole line must match, so the algo's name has to stand directly before the message.
    EXPECT_TRUE(hasLine(r.err, kAlgo + c.message)) << c.message << "\n" << r.err;
    // All cases share one output path, so a file left behind by any refused run would show here.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.message;
  }
}

TEST_F(ContaminationFixture, HiddenOptionsAreAcceptedAndChangeNothing) {
  // The help text goes to standard error, which is why err is searched.
  ProgramResult help = runProgram(kDriver, {"-h", "--algo", kAlgo});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* shown : {"--type", "--min_bq", "--trim_thresh", "--precision", "--pop_vcf",
                            "--genotype_vcf", "--base_report"})
    EXPECT_NE(help.err.find(shown), std::string::npos) << shown;
  for (const char* hidden : {"--beta_thresh", "--trim_interval", "--min_depth",
                             "--min_genotype_depth", "--min_genotype_ratio", "--min_ug_likelihood"})
    EXPECT_EQ(help.err.find(hidden), std::string::npos) << hidden;

  // The fixture has only 18 valid bases, fewer than the default minimum of 500; without a lower
  // --min_basecount the run would end without an estimate.
  const Outputs plain = assess({"--min_basecount", "1"}, "plain");
  // The values are not numbers, so a run that parsed them would fail. --beta_thresh and
  // --min_depth are also left out of the help but do have an effect, as other tests here show, and
  // so are not among these.
  const Outputs noOps = assess({"--min_basecount", "1", "--trim_interval", "x", "--min_genotype_depth",
                            "y", "--min_genotype_ratio", "z", "--min_ug_likelihood", "w"},
                           "noops");
  // Both runs must have succeeded, or two equally empty outputs would pass for agreement.
  ASSERT_EQ(plain.program.exit_code, 0) << plain.program.err;
  ASSERT_EQ(noOps.program.exit_code, 0) << noOps.program.err;
  EXPECT_EQ(noOps.table, plain.table);
  EXPECT_EQ(noOps.report, plain.report);
}

TEST_F(ContaminationFixture, TrimThresholdTakesTheLastOfItsTwoNames) {
  // rg3 has four records, one of p 15/16 (three major bases, no minor):
  // with every record allowed to go, a threshold of 0.9 trims it and 0.95
  // does not.
  auto rg3Sites = [](const std::vector<std::string>& order, const std::string& tag) {
    std::vector<std::string> options = {"--type", "READGROUP", "--min_basecount", "1",
                                        "--trim_frac", "1"};
    options.insert(options.end(), order.begin(), order.end());
    const Outputs r = assess(options, tag);
    EXPECT_EQ(r.program.exit_code, 0) << r.program.err;
    // A missing rg3 row gives an empty vector, on which at() throws instead of reading out of
    // bounds.
    return tableRows(r.table)["rg3"].at(7);
  };
  // 15/16 is 0.9375: at or above 0.9 the record goes and 3 of 4 remain, below 0.95 it stays.
  // Swapping the two names shows that the position on the command line decides, not the name.
  EXPECT_EQ(rg3Sites({"--beta_thresh", "0.95", "--trim_thresh", "0.9"}, "trim1"), "3");
  EXPECT_EQ(rg3Sites({"--trim_thresh", "0.9", "--beta_thresh", "0.95"}, "trim2"), "4");
}

TEST_F(ContaminationFixture, BaseReportCountsEveryRule) {
  // The fixture script writes the expected lines along with the inputs, without the header.
  const std::string expected = test_support::readFile(path("expected_base_report.txt"));
  const Outputs byGroup = assess({"--type", "READGROUP", "--min_basecount", "1"}, "rg");
  ASSERT_EQ(byGroup.program.exit_code, 0) << byGroup.program.err;
  EXPECT_EQ(byGroup.report, kReportHeader + expected);
  // The header and one row for each of the three read groups.
  EXPECT_EQ(bamtest::lines(byGroup.table).size(), 4u) << byGroup.table;
  // The frequency of 1.5 is skipped with a warning, not turned into NaN.
  EXPECT_NE(byGroup.program.err.find(
                "ContaminationAssessment WARN :skipped 1 sites of population CEU with a "
                "frequency outside [0, 1], the first at c1:601"),
            std::string::npos)
      << byGroup.program.err;

  // SAMPLE pools rg1 and rg2 (sample s1); rg3 is s2.
  std::string pooled = kReportHeader;
  std::vector<std::string> lines = bamtest::lines(expected);
  // The expected lines come in threes, one per read group at each site. The bound i + 2 keeps all
  // three reads of the vector in range.
  for (size_t i = 0; i + 2 < lines.size(); i += 3) {
    std::vector<std::string> a = splitTabs(lines[i]), b = splitTabs(lines[i + 1]);
    a[0] = "s1";
    // Fields from 9 on are counts and add up across rg1 and rg2; the fields before them are taken
    // over from rg1's line.
    for (size_t k = 9; k < a.size(); ++k) a[k] = std::to_string(std::stoll(a[k]) + std::stoll(b[k]));
    std::vector<std::string> c = splitTabs(lines[i + 2]);
    // rg3 is the only group of its sample, so only the name changes.
    c[0] = "s2";
    for (const auto& f : {a, c}) {
      std::string line;
      // The separator is left out while the line is still empty, which works because the first
      // field, the name, is never empty.
      for (const std::string& field : f) line += (line.empty() ? "" : "\t") + field;
      pooled += line + "\n";
    }
  }
  const Outputs bySample = assess({"--type", "SAMPLE", "--min_basecount", "1"}, "sample");
  ASSERT_EQ(bySample.program.exit_code, 0) << bySample.program.err;
  // Compared as whole files, so the order of the samples within a site counts as well as the sums.
  EXPECT_EQ(bySample.report, pooled);
  std::map<std::string, std::vector<std::string>> rows = tableRows(bySample.table);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.count("s1") && rows.count("s2")) << bySample.table;
}

TEST_F(ContaminationFixture, NoEstimateEndsWithItsStatusAndTheHeaderOnly) {
  // Each stage that runs out of data has its own status: 1 for the population's sites, 2 for
  // hom-var genotypes, 3 for coverage, 4 for the base total of a category. The case without
  // options fails on the pooled 18 bases against 500, the last one on rg2's 2 bases against 14.
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string warning;
  } cases[] = {
      {{"--population", "YRI"}, 1, "no valid site having variant for population YRI"},
      {{"--genotype_vcf", path("hets.vcf.gz")}, 2, "no valid hom variant site from genotype vcf"},
      {{"--min_depth", "100"}, 3, "no valid site with enough read coverage"},
      {{}, 4, "cnt of total valid bases (18) is smaller than 500 for category META"},
      {{"--type", "READGROUP", "--min_basecount", "14"}, 4,
       "cnt of total valid bases (2) is smaller than 14 for category rg2"},
  };
  for (const Case& c : cases) {
    const Outputs r = assess(c.options, "status" + std::to_string(c.status));
    EXPECT_EQ(r.program.exit_code, c.status) << c.warning << "\n" << r.program.err;
    EXPECT_NE(r.program.err.find("ContaminationAssessment WARN :" + c.warning), std::string::npos)
        << r.program.err;
    // The table is still written, with its header and no rows, so whatever reads it finds a
    // well-formed file.
    EXPECT_EQ(r.table, kTableHeader) << c.warning;
    // The run shut down as usual: its profile report came.
    EXPECT_NE(r.program.err.find("\noverall: "), std::string::npos) << r.program.err;
  }
}

TEST_F(ContaminationFixture, FailingOutputsAndReferenceEndTheRun) {
  // A directory that does not exist, so opening anything in it fails even for a user who may write
  // everywhere.
  const std::string missing = path("no/such/dir/");
  std::vector<std::string> args = inputs();
  args.insert(args.end(), {"--algo", kAlgo});
  for (const std::string& a : vcfs()) args.push_back(a);
  std::vector<std::string> table = args;
  table.push_back(missing + "out.txt");
  // Both refused before the run.
  ProgramResult r = runProgram(kDriver, table);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(hasLine(r.err, "ContaminationAssessment: cannot open file " + missing +
                                 "out.txt, No such file or directory"))
      << r.err;

  // Here the table's path is good and only the report's is bad. The table must not appear either,
  // so a refused run leaves no partial result.
  std::vector<std::string> report = args;
  report.insert(report.end(), {"--base_report", missing + "report.txt", path("unused.txt")});
  r = runProgram(kDriver, report);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(hasLine(r.err, "ContaminationAssessment: cannot open file " + missing +
                                 "report.txt, No such file or directory"))
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(path("unused.txt")));

  // A reference cut short after its index was made, the index given the
  // cut file's time: it is refused at the open whatever the dates, naming
  // the index, before the run.
  const std::string cut = path("cut.fa");
  // The index is copied before the cut, so it still describes the full-length sequences while the
  // FASTA holds only its first 1100 bytes.
  run("cp " + path("ref.fa") + " " + cut + " && cp " + path("ref.fa.fai") + " " + cut +
      ".fai && truncate -s 1100 " + cut + " && touch -r " + cut + " " + cut + ".fai");
  // Spelled out instead of taken from inputs(), which would bring in the fixture's intact
  // reference.
  std::vector<std::string> cutArgs = {"-r", cut, "-i", path("reads.bam"), "--algo", kAlgo};
  for (const std::string& a : vcfs()) cutArgs.push_back(a);
  cutArgs.push_back(path("cut.txt"));
  r = runProgram(kDriver, cutArgs);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Stale index for FASTA file " + cut + ": " + cut + ".fai does not fit the file"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(path("cut.txt")));
}

// ------------------------------------------------------------ simulation

// One simulated sample with B mixed in at 0, 0.5, 1, 2 and 5 %.
class ContaminationSimulation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves dir_ null and mixtures_ empty when a tool is missing; SetUp then skips each test
    // before either is used.
    if (!test_support::missingTool({"samtools", "bgzip", "tabix", "bwa", "wgsim"}).empty()) return;
    dir_ = std::make_unique<TempDir>();
    run(kSimulate + " --ref-size 1000000 --site-every 25 --threads 3 " + dir_->path("sim") +
        " >/dev/null");
    std::istringstream truth(test_support::readFile(dir_->path("sim/truth.tsv")));
    std::string line;
    // Reads past the header of the truth table.
    std::getline(truth, line);
    while (std::getline(truth, line)) {
      // Field 0 is the BAM's base name and field 1 the label of the mixture. Fields 2 and 3 are
      // B's mapped reads and the total, 4 and 5 the same within rgA2.
      std::vector<std::string> f = splitTabs(line);
      Mixture m;
      m.bam = dir_->path("sim/" + f[0] + ".bam");
      // The reference value is what was really mixed in, not the nominal label: 200 of 10000 reads
      // would give 2.0.
      m.percent = 100.0 * std::stod(f[2]) / std::stod(f[3]);
      m.groupPercent = 100.0 * std::stod(f[4]) / std::stod(f[5]);
      // Keyed by the label as text, which is why the tests ask for "2" or "5".
      mixtures_[f[1]] = m;
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    // Must come before the count below: without the tools there are no mixtures, and the tests
    // would fail where they should be skipped.
    KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix", "bwa", "wgsim");
    // A fatal failure in SetUp keeps the test body from running, so the bodies may rely on their
    // mixture being there.
    ASSERT_EQ(mixtures_.size(), 5u);
  }

  static std::string sim(const std::string& name) { return dir_->path("sim/" + name); }

  static Outputs assess(const std::string& mixture, const std::vector<std::string>& options,
                    const std::string& tag,
                    const std::vector<std::string>& driverOptions = {"-t", "4"}) {
    std::vector<std::string> args = driverOptions;
    // An unknown label makes at() throw, where operator[] would add an empty mixture and run on no
    // BAM.
    args.insert(args.end(), {"-r", sim("ref.fa"), "-i", mixtures_.at(mixture).bam, "--algo", kAlgo,
                             "--pop_vcf", sim("population.vcf.gz"), "--genotype_vcf",
                             sim("genotypes.vcf.gz"), "--base_report", sim(tag + ".report.txt")});
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(sim(tag + ".table.txt"));
    Outputs r;
    r.program = runProgram(kDriver, args);
    // Each simulated run is expected to give an estimate, so the status is checked here once for
    // all callers.
    EXPECT_EQ(r.program.exit_code, 0) << r.program.err;
    r.table = test_support::readFile(sim(tag + ".table.txt"));
    r.report = test_support::readFile(sim(tag + ".report.txt"));
    return r;
  }

  // The functions above may use this type because member function bodies are compiled as if the
  // class were complete; the static map below needs it declared first.
  struct Mixture {
    std::string bam;
    double percent = 0;       // B's share of the mapped reads
    double groupPercent = 0;  // ... of rgA2's
  };
  static std::unique_ptr<TempDir> dir_;
  static std::map<std::string, Mixture> mixtures_;
};
std::unique_ptr<TempDir> ContaminationSimulation::dir_;
std::map<std::string, ContaminationSimulation::Mixture> ContaminationSimulation::mixtures_;

// Tolerance in percentage points: a fifth of the truth, but at least 0.3. At 0.5 % it is 0.3, at 2
// % it is 0.4 and at 5 % it is 1; the two rules meet at 1.5 %.
double allowed(double truth) { return std::max(0.3, 0.2 * truth); }

TEST_F(ContaminationSimulation, EstimatesTheMixedFraction) {
  for (const auto& [name, m] : mixtures_) {
    const Outputs r = assess(name, {}, "meta-" + name);
    std::map<std::string, std::vector<std::string>> rows = tableRows(r.table);
    ASSERT_EQ(rows.size(), 1u) << r.table;
    const double estimate = std::stod(rows["META"].at(3));
    const double low = std::stod(rows["META"].at(5)), high = std::stod(rows["META"].at(6));
    // Comparing with 0 exactly is sound here, as no reads of B gives precisely 0. The estimate
    // itself stays above 0, because the grid's last point lies one step short of it.
    if (m.percent == 0) {
      EXPECT_GT(estimate, 0) << "never 0";
      EXPECT_LE(estimate, 0.3) << name;
    } else {
      EXPECT_NEAR(estimate, m.percent, allowed(m.percent)) << name;
    }
    // The interval has to contain the estimate, but either end may coincide with it.
    EXPECT_LE(low, estimate);
    EXPECT_GE(high, estimate);
    // Guards against an estimate that lands near the truth by chance on a handful of sites.
    EXPECT_GE(std::stoi(rows["META"].at(7)), 1000) << r.table;
  }
}

TEST_F(ContaminationSimulation, ReadGroupsApartAndSamplesPooled) {
  // B went into rgA2 only.
  const Mixture& m = mixtures_.at("2");
  const Outputs byGroup = assess("2", {"--type", "READGROUP"}, "rg-2");
  std::map<std::string, std::vector<std::string>> rows = tableRows(byGroup.table);
  ASSERT_EQ(rows.size(), 2u) << byGroup.table;
  // rgA2 is measured against B's share of its own reads, which rgA1's reads dilute in the figure
  // for the whole file.
  EXPECT_NEAR(std::stod(rows["rgA2"].at(3)), m.groupPercent, allowed(m.groupPercent));
  // The bound used for the unmixed sample: B's reads in one group must not leak into the other's
  // estimate.
  EXPECT_LE(std::stod(rows["rgA1"].at(3)), 0.3);

  const Outputs meta = assess("2", {}, "meta-again-2");
  const Outputs bySample = assess("2", {"--type", "SAMPLE"}, "sample-2");
  // Both read groups belong to sample A, so pooling by sample and pooling everything see the same
  // bases.
  std::vector<std::string> pooled = tableRows(bySample.table)["A"];
  std::vector<std::string> all = tableRows(meta.table)["META"];
  // A missing row comes back as an empty vector, so a difference in size must end the test before
  // begin() + 1 is taken.
  ASSERT_EQ(pooled.size(), all.size()) << bySample.table;
  // Everything but the name must agree as text, down to the last printed digit.
  EXPECT_EQ(std::vector<std::string>(pooled.begin() + 1, pooled.end()),
            std::vector<std::string>(all.begin() + 1, all.end()));
}

// A, C, G and T per site of samtools mpileup's base column.
std::map<std::pair<std::string, int>, std::array<int, 4>> mpileupCounts(const std::string& text) {
  std::map<std::pair<std::string, int>, std::array<int, 4>> counts;
  for (const std::string& line : bamtest::lines(text)) {
    std::vector<std::string> f = splitTabs(line);
    // The base column is field 4, so shorter lines have nothing to count.
    if (f.size() < 5) continue;
    std::array<int, 4> c{};
    const char ref = static_cast<char>(std::toupper(f[2][0]));
    const std::string& bases = f[4];
    for (size_t i = 0; i < bases.size(); ++i) {
      char b = bases[i];
      // A caret marks the start of a read and is followed by its mapping quality as one character.
      // That character can look like a base, so both are passed over.
      if (b == '^') {
        ++i;
        continue;
      }
      // An indel is a sign, a length and that many letters, none of them bases at this site. In
      // ".+2ACT" the sign is at 1, the length ends before j = 3, and i becomes 3 + 2 - 1 = 4, the
      // C; the loop's own step then reaches the T, which is counted.
      if (b == '+' || b == '-') {
        size_t j = i + 1;
        int n = 0;
        while (j < bases.size() && std::isdigit(static_cast<unsigned char>(bases[j])))
          n = n * 10 + (bases[j++] - '0');
        i = j + n - 1;
        continue;
      }
      // A dot or a comma is a base equal to the reference, on the forward or the reverse strand.
      if (b == '.' || b == ',') b = ref;
      const char* at = std::strchr("ACGT", std::toupper(b));
      // Upper-casing folds the reverse strand's letters in. Marks such as $ and *, and N, are not
      // found and are left out; testing *at rejects the terminator, which strchr also finds.
      if (at && *at) ++c[at - "ACGT"];
    }
    // Keyed by contig and one-based position, the same pair the report prints.
    counts[{f[0], std::stoi(f[1])}] = c;
  }
  return counts;
}

TEST_F(ContaminationSimulation, BaseReportAgreesWithSamtoolsMpileup) {
  const Outputs r = assess("2", {}, "oracle-2");
  // -B, -x and -A turn off samtools' base quality adjustment, its handling of overlapping mates
  // and its dropping of anomalous pairs, which would otherwise change the counts. -Q and -q set
  // the minimum base and mapping quality.
  const std::string pileup =
      test_support::runCommand("samtools mpileup -B -x -A -Q 20 -q 20 -l " + sim("sites.bed") +
                               " -f " + sim("ref.fa") + " " + mixtures_.at("2").bam + " 2>/dev/null");
  auto oracle = mpileupCounts(pileup);
  std::vector<std::string> lines = bamtest::lines(r.report);
  ASSERT_GT(lines.size(), 1000u);
  EXPECT_EQ(lines[0] + "\n", kReportHeader);
  // The empty name sorts before any contig, so the first line passes the order check.
  std::pair<std::string, int> previous{"", 0};
  size_t withBases = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = splitTabs(lines[i]);
    ASSERT_EQ(f.size(), 15u) << lines[i];
    EXPECT_EQ(f[0], "META");
    const std::pair<std::string, int> site{f[1], std::stoi(f[2])};
    // Strictly less, so a repeated site fails as well as a misplaced one. Contig names are
    // compared as strings.
    EXPECT_LT(previous, site) << "genome order, one line per site";
    previous = site;
    std::array<int, 4> ours = {std::stoi(f[11]), std::stoi(f[12]), std::stoi(f[13]),
                               std::stoi(f[14])};
    auto it = oracle.find(site);
    // samtools prints no line for some sites without bases; the report's counts must then be all
    // zero.
    std::array<int, 4> theirs = it == oracle.end() ? std::array<int, 4>{} : it->second;
    EXPECT_EQ(ours, theirs) << lines[i];
    // Matched sites are taken out, so what is left after the loop are sites that samtools saw and
    // the report does not list.
    if (it != oracle.end()) oracle.erase(it);
    if (ours != std::array<int, 4>{}) ++withBases;
    // The major and minor columns count their letters.
    const int major = std::stoi(f[9]), minor = std::stoi(f[10]);
    // The position of the allele's letter in "ACGT" is also its index in ours.
    EXPECT_EQ(major, ours[std::strchr("ACGT", f[5][0]) - "ACGT"]) << lines[i];
    EXPECT_EQ(minor, ours[std::strchr("ACGT", f[6][0]) - "ACGT"]) << lines[i];
  }
  // A leftover site is acceptable only if none of its bases were counted.
  for (const auto& [site, c] : oracle)
    EXPECT_EQ(c, (std::array<int, 4>{})) << site.first << ":" << site.second << " has no line";
  // Sites used: every line, less at most 1% trimmed.
  const int64_t sites = std::stoll(tableRows(r.table)["META"].at(7));
  // Less one for the header line.
  const int64_t records = static_cast<int64_t>(lines.size()) - 1;
  EXPECT_LE(sites, records);
  // The integer division rounds down just as the trimming does: of 250 records at most 2 may go.
  EXPECT_GE(sites, records - records / 100);
  // Without this the comparison could succeed on lines that are nearly all zeros.
  EXPECT_GT(withBases, 1000u);
}

TEST_F(ContaminationSimulation, SameBytesWhateverThreadsAndShards) {
  const std::vector<std::string> options = {"--type", "READGROUP"};
  // One thread is the baseline. Running eight twice catches results that depend on how the threads
  // happen to be scheduled, and the last run changes how the genome is traversed.
  const Outputs one = assess("5", options, "id-t1", {"-t", "1"});
  const Outputs eight = assess("5", options, "id-t8", {"-t", "8"});
  const Outputs again = assess("5", options, "id-t8b", {"-t", "8"});
  const Outputs shards = assess("5", options, "id-small", {"-t", "3", "--traverse_param", "20000/1000"});
  // A header and two read groups, so the files compared below are known to hold results.
  ASSERT_EQ(bamtest::lines(one.table).size(), 3u) << one.table;
  for (const Outputs* r : {&eight, &again, &shards}) {
    // Text equality covers each printed digit, so the order in which partial sums are combined
    // must not show in the output.
    EXPECT_EQ(r->table, one.table);
    EXPECT_EQ(r->report, one.report);
  }
}

}  // namespace
