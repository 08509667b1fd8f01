// Every file an option names is an input of the run: given again as an
// output, of the same algo or of another, it is refused before the run and
// left as it was. The cases a run once replaced with its output: Mutaris'
// panel, COSMIC, dbSNP and given sites, with its SV detector on and off;
// HsMetricAlgo's targets and baits; CoverageMetrics' gene list; DEREdudid's
// sample groups. Their healthy look-alikes, a file of the same bytes at
// another path as the output, run. (Every algo's file rows are held to it
// in process by algo_help_test.cc.)

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/output_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

// What the rows read besides the reads: an indexed call set of the genome
// (a panel, COSMIC, dbSNP or given sites), a Picard interval list, a gene
// list and a GVCF. Made once.
struct RowInputs {
  TempDir dir;
  std::string calls, targets, genes, gvcf;
  RowInputs() {
    const SomaticGenome& g = genome();
    calls = sideInputs().calls;
    std::string list = "@HD\tVN:1.6\n";
    for (const auto& [contig, length] : g.contigs)
      list += "@SQ\tSN:" + contig + "\tLN:" + std::to_string(length) + "\n";
    targets = dir.write("targets.interval_list", list + "c1\t1001\t6000\t+\tt1\nc2\t501\t4000\t+\tt2\n");
    genes = dir.write("genes.txt",
                      "0\tNM_1\tc1\t+\t900\t5000\t950\t4900\t2\t900,3000,\t2000,5000,\t0\tG1\tcmpl\tcmpl\t0,0,\n");
    gvcf = dir.path("t.g.vcf.gz");
    const ProgramResult r = runProgram(kDriver, {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--interval", "c2", "--algo",
                                                 "Vorodazivu", "--emit_mode", "gvcf", gvcf});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
};

const RowInputs& rowInputs() {
  static RowInputs* inputs = new RowInputs;
  return *inputs;
}

// A file's bytes, and those of the index beside it.
std::string state(const std::string& path) {
  std::string text = test_support::readFile(path);
  if (fs::exists(path + ".tbi")) text += "|" + test_support::readFile(path + ".tbi");
  return text;
}

// Copies `from` (and its .tbi) to `to` in a case's folder.
std::string staged(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  if (fs::exists(from + ".tbi")) fs::copy_file(from + ".tbi", to + ".tbi", fs::copy_options::overwrite_existing);
  return to;
}

struct Case {
  std::string what;
  std::string algo;                // the algo whose output the file is given as
  std::vector<std::string> words;  // "@" where the file goes, as input and as output
  std::string source;              // what the file holds
};

std::vector<Case> cases() {
  const SomaticGenome& g = genome();
  const RowInputs& in = rowInputs();
  std::vector<Case> c;
  const std::vector<std::string> pair = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval",
                                         "c2", "--algo", "Mutaris", "--tumor_sample", "TUMOR", "--normal_sample",
                                         "NORMAL"};
  for (const char* option : {"--pon", "--cosmic", "--dbsnp", "--given"})
    for (const bool sv : {true, false})
      for (const bool own : {true, false}) {
        std::vector<std::string> words = pair;
        if (!sv) words.insert(words.end(), {"--disable_detector", "sv"});
        words.insert(words.end(), {option, "@"});
        if (own) {
          words.push_back("@");
        } else {
          words.insert(words.end(), {"%/mu.vcf.gz", "--algo", "AlignmentStat", "@"});
        }
        c.push_back({std::string("Mutaris ") + option + (sv ? "" : ", SV detector off") +
                         (own ? ", its own output" : ", AlignmentStat's output"),
                     own ? "Mutaris" : "AlignmentStat", words, in.calls});
      }
  const std::vector<std::string> reads = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  c.push_back({"HsMetricAlgo --targets_list", "HsMetricAlgo",
               with(reads, {"HsMetricAlgo", "--targets_list", "@", "--baits_list", in.targets, "@"}), in.targets});
  c.push_back({"HsMetricAlgo --baits_list", "HsMetricAlgo",
               with(reads, {"HsMetricAlgo", "--targets_list", in.targets, "--baits_list", "@", "@"}), in.targets});
  c.push_back({"CoverageMetrics --gene_list", "CoverageMetrics", with(reads, {"CoverageMetrics", "--gene_list", "@", "@"}),
               in.genes});
  c.push_back({"DEREdudid --split_by_sample", "DEREdudid",
               {"-r", g.ref, "--algo", "DEREdudid", "--split_by_sample", "@", "-v", in.gvcf, "@"}, ""});
  return c;
}

// `words` with "@" as `file` and "%" as `dir`.
std::vector<std::string> spelled(const std::vector<std::string>& words, const std::string& file, const std::string& dir) {
  std::vector<std::string> out;
  for (std::string w : words) {
    if (w == "@") w = file;
    if (w.rfind("%/", 0) == 0) w = dir + w.substr(1);
    out.push_back(w);
  }
  return out;
}

TEST(FileOptionInputs, AFileAnOptionNamesIsRefusedAsAnOutputBeforeTheRun) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    TempDir d;
    // Named as its kind is: readers tell a VCF by its name.
    const std::string file = d.path("in_" + (c.source.empty() ? "split.txt" : fs::path(c.source).filename().string()));
    if (c.source.empty())
      test_support::writeFile(file, d.path("group.vcf.gz") + "\tTUMOR\n");
    else
      staged(c.source, file);
    const std::string before = state(file);
    const ProgramResult r = runProgram(kDriver, spelled(c.words, file, d.path()));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.algo + ": output " + file + " is the same file as input " + file), std::string::npos)
        << r.err;
    // Refused before the run log, which only a run that passed every check
    // prints.
    EXPECT_EQ(r.err.find("sw version"), std::string::npos) << r.err;
    EXPECT_EQ(state(file), before);
  }
}

// The same rows with the output a copy of the file at another path: the
// copy is the run's to replace.
TEST(FileOptionInputs, AnOutputOfTheSameBytesElsewhereRuns) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix");
  for (const Case& c : cases()) {
    // One of each algo: Mutaris without its SV detector, where it runs quicker.
    if (c.what.find("AlignmentStat") != std::string::npos || c.what.find("--baits_list") != std::string::npos ||
        (c.algo == "Mutaris" && c.what != "Mutaris --pon, SV detector off, its own output"))
      continue;
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string name = c.source.empty() ? "split.txt" : fs::path(c.source).filename().string();
    const std::string file = d.path("in_" + name), copy = d.path("out_" + name);
    for (const std::string& path : {file, copy}) {
      if (c.source.empty())
        test_support::writeFile(path, d.path("group.vcf.gz") + "\tTUMOR\n");
      else
        staged(c.source, path);
    }
    const std::string before = state(file);
    std::vector<std::string> words = spelled(c.words, file, d.path());
    // The last word is the output.
    words.back() = copy;
    const ProgramResult r = runProgram(kDriver, words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(state(file), before);
    EXPECT_NE(test_support::readFile(copy), test_support::readFile(file)) << "the output was not written";
  }
}

}  // namespace
}  // namespace somatictest
