// Every failed write of an output says which file and the system's reason,
// once, in plain words, whatever writer failed: the block-gzip and plain
// VCF writers, the BAM and CRAM writers, the recalibration table, a
// metrics report, the sorted score file, on a full device (reached through
// a symbolic link where the writer takes its format from the name) and over
// a file-size limit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

const std::string kDriver = KORV_DRIVER_BIN;

std::string quoted(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += " '" + w + "'";
  return text;
}

TEST(WriteFailures, NameTheFileAndTheSystemsReasonOnce) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const SomaticGenome& g = genome();
  TempDir d;
  const std::string score = d.path("score.gz");
  ASSERT_EQ(runProgram(kDriver, {"-t", "2", "-i", g.tumorBam, "--algo", "LocusCollector", score}).exit_code, 0);
  for (const char* name : {"full.vcf.gz", "full.vcf", "full.bam", "full.cram", "full.score.gz"})
    fs::create_symlink("/dev/full", d.path(name));
  const std::string full = "No space left on device", tooLarge = "File too large";
  struct Case {
    const char* what;
    std::vector<std::string> algo;  // the words after --algo
    std::string file;               // as the message names it
    std::string reason;
    int sizeLimit = -1;             // ulimit -f, KiB; -1: none
  };
  const std::vector<Case> cases = {
      {"block-gzip VCF", {"Genotyper", d.path("full.vcf.gz")}, d.path("full.vcf.gz"), full},
      {"plain VCF", {"Genotyper", d.path("full.vcf")}, d.path("full.vcf"), full},
      {"BAM", {"ReadWriter", d.path("full.bam")}, d.path("full.bam"), full},
      {"CRAM", {"ReadWriter", d.path("full.cram")}, d.path("full.cram"), full},
      {"recalibration table", {"QualCal", "/dev/full"}, "/dev/full", full},
      // No file may grow: the table is the run's only output.
      {"recalibration table over the size limit", {"QualCal", d.path("table.txt")}, d.path("table.txt"), tooLarge,
       0},
      {"metrics report", {"AlignmentStat", "/dev/full"}, "/dev/full", full},
      {"duplicate metrics", {"Dedup", "--score_info", score, "--metrics", "/dev/full", d.path("dedup.bam")},
       "/dev/full", full},
      {"sorted score file", {"LocusCollector", d.path("full.score.gz")}, d.path("full.score.gz"), full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words = {kDriver, "-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo"};
    words.insert(words.end(), c.algo.begin(), c.algo.end());
    // The limit binds the driver alone: its messages reach the test's file
    // through a pipe.
    const std::string limit = c.sizeLimit >= 0 ? "ulimit -f " + std::to_string(c.sizeLimit) + "; " : "";
    const ProgramResult r = runProgram(
        "/bin/bash", {"-c", "set -o pipefail; (" + limit + "exec" + quoted(words) + " >/dev/null) 2>&1 | cat >&2"});
    EXPECT_EQ(r.exit_code, 255) << r.err;
    std::vector<std::string> said;
    for (const std::string& l : callertest::lines(r.err))
      if (l.find(c.reason) != std::string::npos) said.push_back(l);
    ASSERT_EQ(said.size(), 1u) << "the reason \"" << c.reason << "\" once in\n" << r.err;
    EXPECT_NE(said[0].find(c.file), std::string::npos) << said[0];
    EXPECT_TRUE(said[0].ends_with(", " + c.reason) || said[0].ends_with(": " + c.reason)) << said[0];
    EXPECT_EQ(said[0].find("read write"), std::string::npos) << said[0];
  }
  EXPECT_FALSE(fs::exists(d.path("table.txt")));
  EXPECT_FALSE(fs::exists(d.path("dedup.bam")));
}

// A write that fails wherever its bytes went (the output's temporary name,
// a shard's part, a sorter's chunk, an index, a scratch file made for the
// output) names the algo first and the output as the user gave it, with
// the system's reason, once: over every kind of output an algo writes, and
// for names holding a blank, a comma, a colon or a parenthesis. No file may
// grow, so the run's first write fails.
TEST(WriteFailures, NameTheAlgoAndTheOutputAsGiven) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  TempDir d;
  const std::string score = d.path("score.gz");
  ASSERT_EQ(runProgram(kDriver, {"-t", "2", "-i", g.tumorBam, "--algo", "LocusCollector", score}).exit_code, 0);
  const std::vector<std::string> pair = {"-i", g.normalBam, "--algo"};
  const std::vector<std::string> samples = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
  struct Case {
    const char* what;
    std::vector<std::string> words;    // after -r and -i tumour
    std::vector<std::string> outputs;  // as given: the message names one
  };
  auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string out = d.path("out");
  const std::vector<Case> cases = {
      {"text report", {"--algo", "AlignmentStat", out + ".txt"}, {out + ".txt"}},
      {"sharded text", {"--algo", "CoverageMetrics", out + ".cov"}, {out + ".cov"}},
      {"plain VCF", {"--algo", "Genotyper", out + ".vcf"}, {out + ".vcf"}},
      {"block-gzip VCF", {"--algo", "Genotyper", out + ".vcf.gz"}, {out + ".vcf.gz"}},
      {"GVCF", {"--algo", "Vorodazivu", "--emit_mode", "gvcf", out + ".g.vcf.gz"}, {out + ".g.vcf.gz"}},
      {"BAM", {"--algo", "ReadWriter", out + ".bam"}, {out + ".bam"}},
      {"CRAM", {"--algo", "ReadWriter", out + ".cram"}, {out + ".cram"}},
      {"deduplicated BAM", {"--algo", "Dedup", "--score_info", score, out + ".dedup.bam"}, {out + ".dedup.bam"}},
      {"sorted score file", {"--algo", "LocusCollector", out + ".score.gz"}, {out + ".score.gz"}},
      {"duplicate metrics", {"--algo", "Dedup", "--score_info", score, "--metrics", out + ".m.txt", out + ".d2.bam"},
       {out + ".m.txt", out + ".d2.bam"}},
      {"somatic VCF", joined(pair, joined({"TNsnv"}, joined(samples, {out + ".tn.vcf.gz"}))), {out + ".tn.vcf.gz"}},
      {"side table",
       joined(pair, joined({"TNsnv"}, joined(samples, {"--call_stats_out", out + ".cs.txt", out + ".tn2.vcf.gz"}))),
       {out + ".cs.txt", out + ".tn2.vcf.gz"}},
      {"evidence files", joined(pair, joined({"TNsv"}, joined(samples, {out}))),
       {out + ".data.vcf.gz", out + ".mat.vcf.gz", out + ".bam"}},
      {"evidence files of a combined caller",
       joined({"--shard", "c2"},
              joined(pair, joined({"Mutaris"}, joined(samples, {"--disable_detector", "snv_indel",
                                                                 "--sv_data_tmp_output", out + ".ev.data.vcf.gz",
                                                                 "--sv_mate_tmp_output", out + ".ev.mat.vcf.gz",
                                                                 "--sv_bam_tmp_output", out + ".ev.bam",
                                                                 out + ".mu.vcf.gz"})))),
       {out + ".ev.data.vcf.gz", out + ".ev.mat.vcf.gz", out + ".ev.bam", out + ".mu.vcf.gz"}},
      {"combined caller's scratch", joined(pair, joined({"Mutaris"}, joined(samples, {out + ".all.vcf.gz"}))),
       {out + ".all.vcf.gz"}},
      // Names as a shell gives them, whatever they hold.
      {"a name with a blank", {"--algo", "Genotyper", d.path("sp dir/big out.vcf")}, {d.path("sp dir/big out.vcf")}},
      {"a name with a comma", {"--algo", "ReadWriter", out + "a, b.bam"}, {out + "a, b.bam"}},
      {"a name with a colon", {"--algo", "Genotyper", out + "c:d.vcf.gz"}, {out + "c:d.vcf.gz"}},
      {"a name with a parenthesis", {"--algo", "Vorodazivu", "--emit_mode", "gvcf", out + "g(1).g.vcf.gz"},
       {out + "g(1).g.vcf.gz"}},
  };
  fs::create_directory(d.path("sp dir"));
  const std::string reason = "File too large";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words = {kDriver, "-t", "2", "-r", g.ref, "-i", g.tumorBam};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // The limit binds the driver alone: its messages reach the test's file
    // through a pipe.
    const ProgramResult r = runProgram(
        "/bin/bash", {"-c", "set -o pipefail; (ulimit -f 0; exec" + quoted(words) + " >/dev/null) 2>&1 | cat >&2"});
    EXPECT_EQ(r.exit_code, 255) << r.err;
    std::vector<std::string> said;
    for (const std::string& l : callertest::lines(r.err))
      if (l.find(reason) != std::string::npos) said.push_back(l);
    ASSERT_EQ(said.size(), 1u) << "the reason \"" << reason << "\" once in\n" << r.err;
    const std::string& line = said[0];
    const std::string algo = c.words[std::find(c.words.begin(), c.words.end(), "--algo") - c.words.begin() + 1];
    EXPECT_TRUE(line.starts_with(algo + ": ")) << line;
    EXPECT_TRUE(line.ends_with(", " + reason) || line.ends_with(": " + reason)) << line;
    size_t named = 0;
    for (const std::string& o : c.outputs)
      for (const std::string& end : {std::string(", "), std::string(": ")})
        if (line.find(" " + o + end) != std::string::npos) ++named;
    EXPECT_EQ(named, 1u) << "one output as given in: " << line;
    for (const char* hidden : {"/.korv_", ".parts_", ".tmp_", "_-1"})
      EXPECT_EQ(line.find(hidden), std::string::npos) << line;
  }
}

// Scratch a failed run cannot remove, because its folder was made
// unwritable meanwhile (here by the mapper command), is named with the
// system's reason; root may remove anything, so as root the run is made as
// another user.
TEST(WriteFailures, ScratchLeftBehindIsNamed) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  TempDir d;
  std::string program = kDriver;
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    if (!test_support::toolAvailable("setpriv")) GTEST_SKIP() << "needs setpriv to run as a user";
    fs::permissions(d.path(), fs::perms::all);
    for (const std::string& f : {g.ref, g.tumorBam, g.normalBam})
      fs::permissions(fs::path(f).parent_path(), fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::add);
    program = "/usr/bin/setpriv";
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", kDriver};
  }
  const std::string folder = d.path("out");
  fs::create_directory(folder);
  // The run's user makes it unwritable: it must own it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  const std::vector<std::string> words = {
      "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2", "--algo", "Mutaris", "--tumor_sample",
      "TUMOR", "--normal_sample", "NORMAL", "--sv_map_cmd", "chmod a-w '" + folder + "'; exit 1 #",
      folder + "/out.vcf.gz"};
  args.insert(args.end(), words.begin(), words.end());
  const ProgramResult r = runProgram(program, args);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().string());
  ASSERT_FALSE(left.empty()) << "the folder kept nothing: the case no longer shows the fault";
  for (const std::string& path : left)
    EXPECT_NE(r.err.find(path + " is left behind: Permission denied\n"), std::string::npos) << path << " in\n"
                                                                                           << r.err;
}

}  // namespace
}  // namespace somatictest
