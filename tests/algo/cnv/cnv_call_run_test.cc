// The panel and call flows of CNV through the driver, on generated
// coverage tables: 20 normals and a case with a loss and a gain over 181
// targets on three contigs (the last of one target), plus a one-sample BAM
// of the case for the BAM road.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "support/random_fasta.h"
#include "test_support.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

struct Target {
  std::string contig;
  int start, end;
  std::string name;
};

class CnvCallRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    std::mt19937 rng(17);
    std::string fasta, fai;
    for (const auto& [contig, length] : {std::pair<const char*, int>{"c1", 130000}, {"c2", 70000}, {"c3", 3000}}) {
      const size_t offset = fasta.size() + std::strlen(contig) + 2;
      fasta += test_support::randomFastaRecord(rng, contig, length);
      fai += std::string(contig) + '\t' + std::to_string(length) + '\t' + std::to_string(offset) + "\t60\t61\n";
    }
    dir_->write("ref.fa", fasta);
    dir_->write("ref.fa.fai", fai);
    std::ostringstream bed;
    for (const auto& [contig, count] : {std::pair<const char*, int>{"c1", 120}, {"c2", 60}, {"c3", 1}}) {
      for (int i = 0; i < count; ++i) {
        Target t{contig, 500 + 1000 * i, 700 + 1000 * i, "T" + std::to_string(targets_.size())};
        bed << t.contig << '\t' << t.start << '\t' << t.end << '\t' << t.name << '\n';
        targets_.push_back(t);
      }
    }
    dir_->write("targets.bed", bed.str());
    // Capture bias per target, shared by all samples.
    std::lognormal_distribution<double> bias(0, 0.3), noise(0, 0.04);
    std::vector<double> biases;
    for (size_t t = 0; t < targets_.size(); ++t) biases.push_back(bias(rng));
    std::vector<std::string> normals;
    std::vector<std::vector<double>> counts;
    for (int s = 0; s < 20; ++s) {
      normals.push_back("N" + std::to_string(s));
      const double scale = 0.7 + 0.03 * s;
      std::vector<double> column;
      for (size_t t = 0; t < targets_.size(); ++t)
        column.push_back(std::round(2000 * biases[t] * scale * noise(rng)));
      counts.push_back(column);
    }
    writeCoverage("normals.tsv", normals, counts);
    std::vector<double> tumour;
    for (size_t t = 0; t < targets_.size(); ++t) tumour.push_back(std::round(2000 * biases[t] * ratio(t) * noise(rng)));
    writeCoverage("case.tsv", {"CASE"}, {tumour});

    if (!test_support::missingTool({"samtools"}).empty()) return;
    // The case as reads: 60 reads of 50 bases per copy ratio unit per
    // target, one read group.
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:130000\n@SQ\tSN:c2\tLN:70000\n@SQ\tSN:c3\tLN:3000\n"
           "@RG\tID:bc\tSM:BAMCASE\n";
    int id = 0;
    for (size_t t = 0; t < targets_.size(); ++t) {
      const int reads = static_cast<int>(std::round(60 * biases[t] * ratio(t) * noise(rng)));
      for (int r = 0; r < reads; ++r) {
        const int pos = targets_[t].start + 1 + static_cast<int>(rng() % 150);
        sam << "r" << id++ << "\t0\t" << targets_[t].contig << '\t' << pos << "\t60\t50M\t*\t0\t0\t"
            << std::string(50, 'A') << '\t' << std::string(50, 'I') << "\tRG:Z:bc\n";
      }
    }
    dir_->write("case.sam", sam.str());
    const std::string d = dir_->path() + "/";
    ProgramResult r = runProgram("/bin/sh", {"-c", "samtools sort -o " + d + "case.bam " + d +
                                                       "case.sam 2>&1 && samtools index " + d + "case.bam"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // The case's copy ratio: a loss over T30..T59 (c1), a gain over
  // T140..T159 (c2).
  static double ratio(size_t t) {
    if (t >= 30 && t <= 59) return 0.5;
    if (t >= 140 && t <= 159) return 1.5;
    return 1.0;
  }

  static void writeCoverage(const std::string& name, const std::vector<std::string>& samples,
                            const std::vector<std::vector<double>>& counts) {
    std::ostringstream out;
    out << "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname";
    for (const std::string& s : samples) out << '\t' << s;
    out << '\n';
    for (size_t t = 0; t < targets_.size(); ++t) {
      out << targets_[t].contig << '\t' << targets_[t].start << '\t' << targets_[t].end << '\t'
          << targets_[t].name;
      for (const auto& column : counts) out << '\t' << column[t];
      out << '\n';
    }
    dir_->write(name, out.str());
  }

  static std::string path(const std::string& name) { return dir_->path(name); }

  static ProgramResult cnv(std::vector<std::string> driverWords, const std::vector<std::string>& algoWords) {
    driverWords.insert(driverWords.begin(), {"-r", path("ref.fa")});
    driverWords.push_back("--algo");
    driverWords.push_back("CNV");
    driverWords.push_back("--target");
    driverWords.push_back(path("targets.bed"));
    driverWords.push_back("--target_padding");
    driverWords.push_back("0");
    driverWords.insert(driverWords.end(), algoWords.begin(), algoWords.end());
    return runProgram(kDriver, driverWords);
  }

  // The panel of the 20 normals, made once.
  static const std::string& panel() {
    static const std::string pon = [] {
      ProgramResult r = cnv({}, {"--coverage", path("normals.tsv"), "--create_pon", path("pon.h5")});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      return path("pon.h5");
    }();
    return pon;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::vector<Target> targets_;
};
std::unique_ptr<TempDir> CnvCallRun::dir_;
std::vector<Target> CnvCallRun::targets_;

std::vector<std::vector<std::string>> tableLines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    out.push_back(fields);
  }
  return out;
}

TEST_F(CnvCallRun, PanelThenCallWritesTheSegmentTable) {
  ASSERT_FALSE(panel().empty());
  EXPECT_TRUE(std::filesystem::exists(path("pon.h5.targetWeights")));
  const std::string out = path("call.tsv");
  ProgramResult r = cnv({}, {"--coverage", path("case.tsv"), "--pon", panel(), out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(out + ".targetWeights"));
  EXPECT_TRUE(std::filesystem::exists(out + ".tn.tsv"));
  EXPECT_NE(r.err.find("Contig c1: number of segments: 3.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Total number of segments: "), std::string::npos) << r.err;
  const std::string text = test_support::readFile(out);
  SCOPED_TRACE(text);
  const auto lines = tableLines(text);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], (std::vector<std::string>{"Sample", "Chromosome", "Start", "End", "Num_Probes",
                                                 "Segment_Mean", "Segment_Call"}));
  // Contigs in reference order; the loss and the gain called where they
  // are (the panel may leave out low-coverage targets at their edges).
  std::string order;
  int losses = 0, gains = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto& l = lines[i];
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[0], "CASE");
    if (order.empty() || order.substr(order.size() - 2) != l[1]) order += l[1];
    const int start = std::stoi(l[2]), end = std::stoi(l[3]);
    if (l[6] == "-") {
      ++losses;
      EXPECT_EQ(l[1], "c1");
      EXPECT_GE(start, 30 * 1000 + 501);
      EXPECT_LE(end, 59 * 1000 + 700);
      EXPECT_GE(std::stoi(l[4]), 15);
    } else if (l[6] == "+") {
      ++gains;
      EXPECT_EQ(l[1], "c2");
      EXPECT_GE(start, 20 * 1000 + 501);
      EXPECT_LE(end, 39 * 1000 + 700);
    }
  }
  EXPECT_TRUE(order == "c1c2" || order == "c1c2c3") << order;
  EXPECT_EQ(losses, 1);
  EXPECT_EQ(gains, 1);
}

// A call from a coverage table reads no reads: a recalibration table or a
// read filter would change nothing, so each is refused naming it before the
// run (exit 1, no output), as --interval is; the same call without them
// runs.
TEST_F(CnvCallRun, ReadOptionsAreRefusedWhenCallingFromATable) {
  ASSERT_FALSE(panel().empty());
  const std::string out = path("read_options.tsv");
  const std::string table = std::string(KORV_TEST_DATA) + "/qualcal_small.table";
  for (const std::vector<std::string>& given :
       {std::vector<std::string>{"-q", table}, {"--read_filter", "MapQualFilter,min_map_qual=20"}}) {
    const ProgramResult r = cnv(given, {"--coverage", path("case.tsv"), "--pon", panel(), out});
    EXPECT_EQ(r.exit_code, 1) << given[0] << "\n" << r.err;
    EXPECT_NE(r.err.find("CNV: " + given[0] + " is not supported with --coverage: CNV reads no reads when it calls "
                         "from a coverage table; give " + given[0] + " to the run that counted the coverage instead."),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << given[0];
  }
  EXPECT_EQ(cnv({}, {"--coverage", path("case.tsv"), "--pon", panel(), out}).exit_code, 0);
}

TEST_F(CnvCallRun, CaseFromBamAndCoverageTableGivesOneTableWithBothSamples) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const std::string out = path("both.tsv");
  ProgramResult r = cnv({"-i", path("case.bam")}, {"--coverage", path("case.tsv"), "--pon", panel(), out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> samples;
  int headers = 0;
  for (const auto& l : tableLines(test_support::readFile(out))) {
    if (l[0] == "Sample") ++headers;
    else samples.insert(l[0]);
  }
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(samples, (std::set<std::string>{"BAMCASE", "CASE"}));
}

TEST_F(CnvCallRun, SameTableAcrossThreadsAndBesideAnotherGroup) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  auto call = [&](const std::string& threads, const std::string& out) {
    ProgramResult r = cnv({"-t", threads, "-i", path("case.bam")}, {"--pon", panel(), out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test_support::readFile(out);
  };
  const std::string one = call("1", path("t1.tsv"));
  ASSERT_NE(one.find("BAMCASE\tc1"), std::string::npos) << one;
  EXPECT_EQ(call("8", path("t8.tsv")), one);
  // Two CNV groups in one command, one with other segmentation settings.
  const std::string other = path("other.tsv");
  {
    ProgramResult r = cnv({"-t", "4", "-i", path("case.bam")}, {"--pon", panel(), "--nperm", "200", other});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::string otherAlone = test_support::readFile(other);
  ProgramResult r = runProgram(
      kDriver, {"-t", "4", "-r", path("ref.fa"), "-i", path("case.bam"), "--algo", "CNV", "--target",
                path("targets.bed"), "--target_padding", "0", "--pon", panel(), "--nperm", "200",
                path("g1.tsv"), "--algo", "CNV", "--target", path("targets.bed"), "--target_padding", "0",
                "--pon", panel(), path("g2.tsv")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test_support::readFile(path("g1.tsv")), otherAlone);
  EXPECT_EQ(test_support::readFile(path("g2.tsv")), one);
}

TEST_F(CnvCallRun, CallFaults) {
  // A segment table that cannot be created is refused before the run.
  std::filesystem::create_directories(path("adir"));
  ProgramResult r = cnv({}, {"--coverage", path("case.tsv"), "--pon", panel(), path("adir")});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("cannot open file " + path("adir")), std::string::npos) << r.err;

  // A panel whose target factors lack a target of its log-normal matrix
  // (one of F's names replaced by a name the raw targets lack): refused at
  // load naming the dataset and the panel, not a division by zero. The edit
  // drops the strings' checksum, as a panel written before panels carried
  // one, so the load gets as far as comparing the lists.
  const std::string broken = path("broken.h5");
  std::filesystem::copy_file(panel(), broken, std::filesystem::copy_options::overwrite_existing);
  ProgramResult edit = runProgram(
      "/usr/bin/python3",
      {"-c",
       "import h5py, sys\n"
       "f = h5py.File(sys.argv[1], 'r+')\n"
       "names = [n.decode() if isinstance(n, bytes) else n for n in f['/target_factors/index'][()]]\n"
       "kept = set(n.decode() if isinstance(n, bytes) else n for n in f['/reduced_pon/axis1'][()])\n"
       "i = next(i for i, n in enumerate(names) if n in kept)\n"
       "print(names[i])\n"
       "f['/target_factors/index'][i] = b'renamed'\n"
       "f['/target_factors/index'].attrs.pop('strings_fnv1a64', None)\n",
       broken});
  if (edit.exit_code != 0) GTEST_SKIP() << "h5py: " << edit.err;
  r = cnv({}, {"--coverage", path("case.tsv"), "--pon", broken, path("broken.tsv")});
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_NE(r.err.find("Dataset at /target_factors/index lists target renamed, which /raw_targets/index does not "
                       "list in that place.\n" + broken + "\n"),
            std::string::npos)
      << r.err;
}

// Every file a CNV run reads, named as one of its outputs, is refused
// before anything is written, and stays as it was.
TEST_F(CnvCallRun, OutputsNeverReplaceInputs) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const std::string pon = path("roles_pon.h5");
  std::filesystem::copy_file(panel(), pon, std::filesystem::copy_options::overwrite_existing);
  const std::string normals = path("normals.tsv"), caseTable = path("case.tsv"), bed = path("targets.bed");
  // Tables named as a run names the files it derives from its output path.
  const std::string normalWeights = dir_->write("pon_roles.targetWeights", test_support::readFile(normals));
  const std::string caseWeights = dir_->write("call_roles.targetWeights", test_support::readFile(caseTable));
  const std::string ratios = dir_->write("ratios.tn.tsv", test_support::readFile(caseTable));
  const std::string bam = path("case.bam");
  struct Case {
    const char* role;
    std::vector<std::string> driver, algo;
    std::string input;  // the file named as an output
  } cases[] = {
      {"panel", {}, {"--coverage", caseTable, "--pon", pon, pon}, pon},
      {"case table", {}, {"--coverage", caseTable, "--pon", pon, caseTable}, caseTable},
      {"target file", {}, {"--coverage", caseTable, "--pon", pon, bed}, bed},
      {"BAM", {"-i", bam}, {"--pon", pon, bam}, bam},
      {"normals table", {}, {"--coverage", normals, "--create_pon", normals}, normals},
      {"coverage beside the panel", {}, {"--coverage", normalWeights, "--create_pon", path("pon_roles")},
       normalWeights},
      {"coverage table over its source", {}, {"--coverage", normals, "--create_coverage", normals}, normals},
      {"coverage beside the table", {}, {"--coverage", caseWeights, "--pon", pon, path("call_roles")}, caseWeights},
      {"ratios beside the table", {}, {"--coverage", ratios, "--pon", pon, path("ratios")}, ratios},
  };
  for (const Case& c : cases) {
    const std::string before = test_support::readFile(c.input);
    ProgramResult r = cnv(c.driver, c.algo);
    EXPECT_EQ(r.exit_code, 1) << c.role << "\n" << r.err;
    EXPECT_NE(r.err.find("is the same file as input " + c.input), std::string::npos) << c.role << "\n" << r.err;
    EXPECT_EQ(test_support::readFile(c.input), before) << c.role;
  }
  // Two CNV groups with one output: one table would be lost.
  const std::string shared = path("shared.tsv");
  ProgramResult r = runProgram(
      kDriver, {"-r", path("ref.fa"), "--algo", "CNV", "--target", bed, "--target_padding", "0", "--coverage",
                caseTable, "--pon", pon, shared, "--algo", "CNV", "--target", bed, "--target_padding", "0",
                "--coverage", caseTable, "--pon", pon, "--nperm", "200", shared});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("CNV: output " + shared + " is also written by CNV"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(shared));
}

// A failed library or a damaged table ends the run naming the sample or the
// file, and the outputs of an earlier run stay as they were.
TEST_F(CnvCallRun, FailedLibrariesAndDamagedTablesAreRefused) {
  const size_t n = targets_.size();
  writeCoverage("zeros.tsv", {"EMPTY"}, {std::vector<double>(n, 0)});
  std::vector<double> one(n, 100);
  one[5] = -3;
  writeCoverage("negative_case.tsv", {"CASE"}, {one});
  writeCoverage("negative_normals.tsv", {"N1", "N2"}, {std::vector<double>(n, 100), one});
  std::vector<double> huge(n, 100);
  huge[0] = 1e308;
  writeCoverage("huge_case.tsv", {"CASE"}, {huge});
  struct Case {
    const char* what;
    std::vector<std::string> driver, algo;
    std::string message;
  } cases[] = {
      {"a case without reads on the targets", {}, {"--coverage", path("zeros.tsv"), "--pon", panel()},
       "ERROR: Sample EMPTY has no reads on the targets.\n" + path("zeros.tsv") + "\n"},
      // A count no read counter makes: every ratio would be NaN.
      {"a huge count in the case", {}, {"--coverage", path("huge_case.tsv"), "--pon", panel()},
       "Ill-constructed input data file.\n" + path("huge_case.tsv") +
           ", line 4: count 1e+308 is not a whole number from 0 to 1000000000000"},
      // Row 6 of the table is line 9 of the file.
      {"a negative count in the case", {}, {"--coverage", path("negative_case.tsv"), "--pon", panel()},
       "Ill-constructed input data file.\n" + path("negative_case.tsv") + ", line 9: negative count -3"},
      {"a negative count in the normals", {}, {"--coverage", path("negative_normals.tsv"), "--create_pon"},
       "Ill-constructed input data file.\n" + path("negative_normals.tsv") + ", line 9: negative count -3"},
      {"a panel from a one-sample table", {}, {"--coverage", path("case.tsv"), "--create_pon"},
       "ERROR: Need more than one sample to create a Panel of Normals."},
  };
  const std::string out = path("kept.tsv");
  for (const Case& c : cases) {
    for (const char* suffix : {"", ".targetWeights", ".tn.tsv"})
      dir_->write(std::string("kept.tsv") + suffix, "earlier");
    std::vector<std::string> algo = c.algo;
    algo.push_back(out);
    ProgramResult r = cnv(c.driver, algo);
    EXPECT_NE(r.exit_code, 0) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    for (const char* suffix : {"", ".targetWeights", ".tn.tsv"})
      EXPECT_EQ(test_support::readFile(out + suffix), "earlier") << c.what << " " << suffix;
  }
  // The same library counted from a BAM file whose reads all miss the
  // targets.
  if (const std::string tool = test_support::missingTool({"samtools"}); !tool.empty())
    GTEST_SKIP() << "the cases above ran; the BAM case is not run: " << tool << " is not installed";
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:130000\n@SQ\tSN:c2\tLN:70000\n"
                    "@SQ\tSN:c3\tLN:3000\n@RG\tID:o\tSM:OFF\n";
  for (int i = 0; i < 20; ++i)
    sam += "o" + std::to_string(i) + "\t0\tc3\t" + std::to_string(2001 + 10 * i) + "\t60\t50M\t*\t0\t0\t" +
           std::string(50, 'A') + "\t" + std::string(50, 'I') + "\tRG:Z:o\n";
  dir_->write("off.sam", sam);
  ProgramResult made = runProgram("/bin/sh", {"-c", "samtools view -b -o " + path("off.bam") + " " + path("off.sam") +
                                                        " 2>&1 && samtools index " + path("off.bam")});
  ASSERT_EQ(made.exit_code, 0) << made.out;
  ProgramResult r = cnv({"-i", path("off.bam")}, {"--pon", panel(), out});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("ERROR: Sample OFF has no reads on the targets.\n" + path("off.bam") + "\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(test_support::readFile(out), "earlier");
}

// A sample given twice makes a table or a panel that no later run takes:
// refused from the headers before the run (exit 1, no read counted),
// naming the files and the sample.
TEST_F(CnvCallRun, SamplesGivenTwiceAreRefused) {
  const size_t n = targets_.size();
  std::vector<std::vector<double>> four;
  for (int s = 0; s < 4; ++s) four.emplace_back(n, 100 + s);
  writeCoverage("twice.tsv", {"N0", "N1", "N2", "N1"}, four);
  writeCoverage("with_bam_sample.tsv", {"N0", "BAMCASE"}, {four[0], four[1]});
  const std::string twice = path("twice.tsv"), withBam = path("with_bam_sample.tsv");
  const std::string inTable = "ERROR: Sample N1 has two columns in the coverage table (columns 6 and 8): each "
                              "sample may be given once.\n" + twice + "\n";
  const std::string inBoth = "ERROR: Sample BAMCASE is both counted from the input BAM files and a column of the "
                             "coverage table: each sample may be given once.\n" + path("case.bam") + "\n" +
                             withBam + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> driver, algo;
    std::string message;
  } cases[] = {
      {"a panel from a table", {}, {"--coverage", twice, "--create_pon"}, inTable},
      {"a coverage table from a table", {}, {"--coverage", twice, "--create_coverage"}, inTable},
      {"a panel from a BAM and a table", {"-i", path("case.bam")}, {"--coverage", withBam, "--create_pon"}, inBoth},
      {"a coverage table from a BAM and a table", {"-i", path("case.bam")},
       {"--coverage", withBam, "--create_coverage"}, inBoth},
      {"a call of a BAM and a table", {"-i", path("case.bam")}, {"--coverage", withBam, "--pon", panel()}, inBoth},
  };
  const std::string out = path("twice_out");
  const std::string noSamtools = test_support::missingTool({"samtools"});
  std::string notRun;
  for (const Case& c : cases) {
    if (!c.driver.empty() && !noSamtools.empty()) {
      notRun += std::string(notRun.empty() ? "" : ", ") + c.what;
      continue;
    }
    std::vector<std::string> algo = c.algo;
    algo.push_back(out);
    ProgramResult r = cnv(c.driver, algo);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("progress"), std::string::npos) << c.what << "\n" << r.err;
    for (const char* suffix : {"", ".targetWeights", ".tn.tsv"})
      EXPECT_FALSE(std::filesystem::exists(out + suffix)) << c.what << " " << suffix;
  }
  if (!notRun.empty()) GTEST_SKIP() << "not run (their BAM needs " << noSamtools << "): " << notRun;
}

// A run whose main output cannot be made leaves none of the files beside
// it: none made new, and earlier ones as they were. A panel that a device or
// a FIFO cannot hold (the null device aside), and files that would be named
// after a device, are refused before the run.
TEST_F(CnvCallRun, AFailedRunLeavesNoSideFiles) {
  const std::string dir = path("sides");
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/fifo.h5", device = dir + "/zero.h5", full = dir + "/full.tsv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", device);
  std::filesystem::create_symlink("/dev/full", full);
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> algo;
    std::string message;
    int exitCode;
  } cases[] = {
      {"a panel to a FIFO", fifo, {"--coverage", path("normals.tsv"), "--create_pon"},
       "Failed to open Panel of Normals output file.\n" + fifo + ": not a regular file\n", 1},
      {"a panel to a device", device, {"--coverage", path("normals.tsv"), "--create_pon"},
       "Failed to open Panel of Normals output file.\n" + device + ": not a regular file\n", 1},
      {"a panel its filter leaves without targets", dir + "/none.h5",
       {"--coverage", path("normals.tsv"), "--create_pon", "--min_median_target_percentile", "100"},
       " targets left by --min_median_target_percentile 100", 255},
      {"a call table on a full device", full, {"--coverage", path("case.tsv"), "--pon", panel()},
       "CNV: output " + full + " is a device, beside which the files named after it (" + full +
           ".targetWeights, " + full + ".tn.tsv) cannot be made; ",
       1},
  };
  const bool noFull = !std::filesystem::exists("/dev/full");
  for (const Case& c : cases) {
    if (c.output == full && noFull) continue;  // said below
    for (bool earlier : {false, true}) {
      for (const char* suffix : {".targetWeights", ".tn.tsv"}) {
        if (earlier) dir_->write("sides/" + std::filesystem::path(c.output).filename().string() + suffix, "earlier");
        else std::filesystem::remove(c.output + suffix);
      }
      std::vector<std::string> algo = c.algo;
      algo.push_back(c.output);
      ProgramResult r = cnv({}, algo);
      EXPECT_EQ(r.exit_code, c.exitCode) << c.what << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
      for (const char* suffix : {".targetWeights", ".tn.tsv"}) {
        if (earlier) EXPECT_EQ(test_support::readFile(c.output + suffix), "earlier") << c.what << " " << suffix;
        else EXPECT_FALSE(std::filesystem::exists(c.output + suffix)) << c.what << " " << suffix;
      }
      for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string().rfind(".korv_", 0), 0u) << c.what << ": " << entry.path();
    }
  }
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
  EXPECT_TRUE(std::filesystem::is_symlink(device));
  EXPECT_TRUE(std::filesystem::is_symlink(full));
  if (noFull) GTEST_SKIP() << "the other cases ran; \"a call table on a full device\" is not run: no /dev/full";
}

// A panel into the null device, as the refusal of standard output advises
// for a panel: the run counts, checks and builds the panel as it would for
// a file, then keeps nothing, and makes no file named after the output.
// A panel its checks refuse still fails the run.
TEST_F(CnvCallRun, APanelIntoTheNullDeviceIsBuiltAndKeptNowhere) {
  ProgramResult refused = cnv({}, {"--coverage", path("normals.tsv"), "--create_pon", "-"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("CNV: output - is standard output, beside which the files named after it "
                             "(-.targetWeights) cannot be made; give the output a file name (they are written beside "
                             "it), or /dev/null to make none of them"),
            std::string::npos)
      << refused.err;
  const std::string dir = path("null_panel");
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink("/dev/null", dir + "/null.h5");
  for (const std::string& output : {std::string("/dev/null"), dir + "/null.h5"}) {
    SCOPED_TRACE(output);
    ProgramResult r = cnv({}, {"--coverage", path("normals.tsv"), "--create_pon", output});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("SVD is done with "), std::string::npos) << r.err;
    ProgramResult bound = cnv({}, {"--coverage", path("normals.tsv"), "--create_pon", output,
                                   "--min_median_target_percentile", "100"});
    EXPECT_EQ(bound.exit_code, 255) << bound.err;
    EXPECT_NE(bound.err.find(" targets left by --min_median_target_percentile 100"), std::string::npos) << bound.err;
  }
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) made.push_back(entry.path().filename().string());
  EXPECT_EQ(made, std::vector<std::string>{"null.h5"});
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/null.h5"));
  EXPECT_FALSE(std::filesystem::exists("/dev/null.targetWeights"));
}

// Options at the ends of their ranges either finish with a result or end
// the run naming the option, never in a library's message.
TEST_F(CnvCallRun, OptionsAtTheirBoundsFinishOrNameTheOption) {
  struct Case {
    const char* option;
    const char* value;
    std::string message;
  } cases[] = {
      {"--outlier_median_sample_percentile", "50",
       "0 of 20 samples left by --outlier_median_sample_percentile 50: a Panel of Normals needs at least 1.\n"},
      {"--min_median_target_percentile", "100",
       " targets left by --min_median_target_percentile 100: a Panel of Normals needs at least 2.\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r =
        cnv({}, {"--coverage", path("normals.tsv"), "--create_pon", path("bounds.h5"), c.option, c.value});
    EXPECT_EQ(r.exit_code, 255) << c.option << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.option << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("bounds.h5"))) << c.option;
  }
  // No trimming: the noise level is the plain one, and the calls stand.
  ProgramResult r = cnv({}, {"--coverage", path("case.tsv"), "--pon", panel(), "--trim", "0", path("untrimmed.tsv")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int losses = 0, gains = 0;
  for (const auto& l : tableLines(test_support::readFile(path("untrimmed.tsv")))) {
    if (l[0] == "Sample") continue;
    EXPECT_TRUE(std::isfinite(std::stod(l[5]))) << l[5];
    losses += l[6] == "-";
    gains += l[6] == "+";
  }
  EXPECT_EQ(losses, 1);
  EXPECT_EQ(gains, 1);
}

}  // namespace

// A panel the previous writer made (chunks of up to 2^20 values that are
// not split evenly), kept in tests/data with its case and the outputs the
// program then gave: the call reads it and gives the same bytes.
TEST(CnvOldPanel, CallsItsCaseAsBefore) {
  const std::string data = std::string(KORV_TEST_DATA) + "/cnv/old_panel/";
  TempDir dir;
  // The reference is all N: written from its index.
  const std::string fai = test_support::readFile(data + "ref.fa.fai");
  std::string fasta;
  std::istringstream lines(fai);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string contig;
    long length = 0;
    fields >> contig >> length;
    fasta += ">" + contig + "\n";
    for (long at = 0; at < length; at += 60) fasta += std::string(static_cast<size_t>(std::min(60L, length - at)), 'N') + "\n";
  }
  dir.write("ref.fa", fasta);
  dir.write("ref.fa.fai", fai);
  const std::string out = dir.path("calls.tsv");
  ProgramResult r = runProgram(kDriver, {"-r", dir.path("ref.fa"), "--algo", "CNV", "--target", data + "targets.bed",
                                         "--target_padding", "0", "--coverage", data + "case.cov.tsv", "--pon",
                                         data + "pon.h5", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test_support::readFile(out), test_support::readFile(data + "calls.expected.tsv"));
  EXPECT_EQ(test_support::readFile(out + ".tn.tsv"), test_support::readFile(data + "calls.tn.expected.tsv"));
}
