// Every failed write of an output says which file and the system's reason,
// once, in plain words, whatever writer failed: the block-gzip and plain
// VCF writers, the BAM and CRAM writers, the recalibration table, a
// metrics report, the sorted score file, on a full device (reached through
// a symbolic link where the writer takes its format from the name) and over
// a file-size limit. And every output of every algo, over the catalogue
// of them, written where its writing fails (no file may grow; a limit
// below its largest file; through a link into a full tmpfs; through a
// link to /dev/full; through a link into a tmpfs with room for the file
// but not its index, which one line says: the algo, the index as given and
// the reason): the run ends by its own exit with a message naming
// the output, leaving every earlier output as it was (bytes and mode) and
// nothing else behind, no temporary name and no job folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/onco/somatic_fixture.h"
#include "driver/output_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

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

// A run with few descriptors (ulimit -n 12 down to 8, five outputs, some
// written when the limit bites) either succeeds or fails, and a failed one
// still removes every temporary output and folder it made: removing a file
// takes no descriptor. The earlier outputs then stay. Where the limit
// bites depends on the threads, so each limit may end either way; one of
// them must fail.
TEST(WriteFailures, WithNoDescriptorLeftTheCleanUpRemovesEveryTemporaryOutput) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  TempDir d;
  const std::string out = d.path("out/");
  fs::create_directory(out);
  const std::vector<std::string> outputs = {"a.txt", "m.txt", "g.vcf.gz", "r.bam", "q.txt"};
  const std::vector<std::string> words = {
      kDriver, "-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "AlignmentStat", out + "a.txt", "--algo",
      "MeanQualityByCycle", out + "m.txt", "--algo", "Genotyper", out + "g.vcf.gz", "--algo", "ReadWriter",
      out + "r.bam", "--algo", "QualDistribution", out + "q.txt"};
  bool failed = false;
  for (int limit = 12; limit >= 8; --limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    for (const auto& e : fs::directory_iterator(out)) fs::remove_all(e.path());
    for (const std::string& o : outputs) test_support::writeFile(out + o, "an earlier " + o + "\n");
    const ProgramResult r = runProgram("/bin/bash", {"-c", "ulimit -n " + std::to_string(limit) + "; exec" + quoted(words)});
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = outputs;
    if (r.exit_code == 0) expected.insert(expected.end(), {"g.vcf.gz.tbi", "r.bam.bai"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << r.err;
    for (const std::string& o : outputs)
      EXPECT_EQ(test_support::readFile(out + o) == "an earlier " + o + "\n", r.exit_code != 0) << o << "\n" << r.err;
    failed = failed || r.exit_code != 0;
  }
  EXPECT_TRUE(failed) << "no limit made the run fail: the case no longer shows the fault";
}

// ------------------------------------------------------------ every output of every algo

// The inputs of the catalogue's runs besides the somatic genome and
// sideInputs(), made once: a score file, a gVCF and parts to merge of the
// genome's tumour (of the pair too, for the somatic callers' merges); a
// table, an interval list and a gene list over it; a call set with
// its resources and a recalibration of it (tests/data/varcal); the
// contamination fixture (tests/data/metrics) with its reference, reads and
// call sets.
struct CatalogueInputs {
  TempDir dir;
  std::string score, gvcf, vcfPart, qualPart, dedupPart, table, intervals, genes, varcal, recal, tranches, mix;
  std::string tnsnvPart, statsPart, mutarisPart, evidencePart;
  CatalogueInputs() {
    const SomaticGenome& g = genome();
    auto make = [&](std::vector<std::string> words) {
      const ProgramResult r = runProgram(kDriver, words);
      EXPECT_EQ(r.exit_code, 0) << quoted(words) << "\n" << r.err;
    };
    score = dir.path("score.gz");
    make({"-i", g.tumorBam, "--algo", "LocusCollector", score});
    gvcf = dir.path("t.g.vcf.gz");
    make({"-r", g.ref, "-i", g.tumorBam, "--algo", "Vorodazivu", "--emit_mode", "gvcf", gvcf});
    vcfPart = dir.path("part.vcf.gz");
    make({"-r", g.ref, "-i", g.tumorBam, "--shard", "c1:1-8000", "--algo", "Genotyper", vcfPart});
    qualPart = dir.path("qual.part");
    make({"-r", g.ref, "-i", g.tumorBam, "--shard", "c1:1-8000", "--algo", "QualCal", qualPart});
    dedupPart = dir.path("dedup.part");
    make({"-i", g.tumorBam, "--shard", "c1:1-8000", "--algo", "Dedup", "--score_info", score, "--metrics",
          dedupPart, dir.path("dedup.part.bam")});
    const std::vector<std::string> pair = {"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--shard", "c1:1-8000",
                                           "--algo"};
    auto somatic = [&](std::vector<std::string> words) {
      words.insert(words.begin() + 1, {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"});
      words.insert(words.begin(), pair.begin(), pair.end());
      return words;
    };
    tnsnvPart = dir.path("tnsnv.part.vcf.gz");
    statsPart = dir.path("stats.part");
    make(somatic({"TNsnv", "--call_stats_out", statsPart, tnsnvPart}));
    mutarisPart = dir.path("mutaris.part.vcf.gz");
    make(somatic({"Mutaris", "--disable_detector", "sv", mutarisPart}));
    evidencePart = dir.path("ev.part.data.vcf.gz");
    make(somatic({"Mutaris", "--disable_detector", "snv_indel", "--sv_data_tmp_output", evidencePart,
                  "--sv_mate_tmp_output", dir.path("ev.part.mat.vcf.gz"), "--sv_bam_tmp_output",
                  dir.path("ev.part.bam"), dir.path("ev.part.vcf.gz")}));
    table = dir.path("recal.table");
    make({"-r", g.ref, "-i", g.tumorBam, "--algo", "QualCal", table});
    std::string list = "@HD\tVN:1.6\n";
    for (const auto& [contig, length] : g.contigs)
      list += "@SQ\tSN:" + contig + "\tLN:" + std::to_string(length) + "\n";
    intervals = dir.write("targets.interval_list", list + "c1\t1001\t6000\t+\tt1\nc2\t501\t4000\t+\tt2\n");
    // One transcript of two exons on c1.
    genes = dir.write("genes.txt",
                      "0\tNM_1\tc1\t+\t900\t5000\t950\t4900\t2\t900,3000,\t2000,5000,\t0\tG1\tcmpl\tcmpl\t0,0,\n");
    const std::string data = KORV_TEST_DATA;
    varcal = dir.path("varcal");
    mix = dir.path("mix");
    fs::create_directories(varcal);
    fs::create_directories(mix);
    int code = -1;
    const std::string out = test_support::runCommand(
        "cd '" + varcal + "' && python3 " + data + "/varcal/make_recal_fixture.py . --records 1500 && " +
            "for f in calls truth known; do bgzip -f $f.vcf && tabix -f -p vcf $f.vcf.gz; done && cd '" + mix +
            "' && python3 " + data + "/metrics/make_contamination_fixture.py . && samtools faidx ref.fa && " +
            "samtools sort -o reads.bam reads.sam 2>/dev/null && samtools index reads.bam && " +
            "for v in population genotypes; do bgzip -f $v.vcf && tabix -p vcf $v.vcf.gz; done 2>&1",
        &code);
    EXPECT_EQ(code, 0) << out;
    recal = dir.path("recal.vcf.gz");
    tranches = dir.path("recal.tranches");
    std::vector<std::string> words = {"-r", varcal + "/ref.fa", "--algo", "VarCal"};
    const std::vector<std::string> model = varCalModel();
    words.insert(words.end(), model.begin(), model.end());
    words.insert(words.end(), {"--tranches_file", tranches, recal});
    make(words);
  }
  // VarCal's inputs and model, without its outputs.
  std::vector<std::string> varCalModel() const {
    return {"-v", varcal + "/calls.vcf.gz", "--resource", varcal + "/truth.vcf.gz", "--resource_param",
            "truthset,known=false,training=true,truth=true,prior=12", "--resource", varcal + "/known.vcf.gz",
            "--resource_param", "knownset,known=true,prior=2", "--annotation", "QD", "--annotation", "FS",
            "--annotation", "MQ"};
  }
};

const CatalogueInputs& catalogueInputs() {
  static CatalogueInputs* s = new CatalogueInputs;
  return *s;
}

// One run of the catalogue: the driver's words, where "@name" is the output
// `name` in the run's output folder and "%name" an input the row writes
// there first (the text of `inputs`, "@" in it made the output folder).
struct OutputRow {
  const char* what;
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> inputs = {};
};

// Each file under `dir` (names relative to it) as a run may leave it: its
// bytes (a link: where it points) and its permission bits.
struct FileState {
  std::string bytes;
  unsigned mode = 0;
  bool operator==(const FileState&) const = default;
};
using Files = std::map<std::string, FileState>;

Files filesUnder(const std::string& dir) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    const fs::file_status st = e.symlink_status();
    FileState& f = files[name];
    f.mode = static_cast<unsigned>(st.permissions());
    if (fs::is_symlink(st))
      f.bytes = "-> " + fs::read_symlink(e.path()).string();
    else if (fs::is_directory(st))
      f.bytes = "/";
    else
      f.bytes = test_support::readFile(e.path().string());
  }
  return files;
}

bool isIndex(const std::string& name) {
  for (const char* s : {".tbi", ".csi", ".idx", ".bai", ".crai"})
    if (name.ends_with(s)) return true;
  return false;
}

// A tmpfs mounted over a folder, filled so that no write finds room; "" in
// why() when it is mounted. Unmounted when it goes.
class FullTmpfs {
 public:
  explicit FullTmpfs(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
      why_ = std::string("cannot mount a tmpfs on ") + dir_ + ": " + std::strerror(errno);
  }
  ~FullTmpfs() {
    if (why_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }
  void clear() {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }
  // Gives back room for `bytes` (whole pages) out of the filler's; false
  // when the tmpfs holds less than that.
  bool freeRoomFor(size_t bytes) {
    const std::string filler = dir_ + "/filler";
    const size_t room = (bytes + 4095) / 4096 * 4096, held = fs::file_size(filler);
    return room < held && ::truncate(filler.c_str(), static_cast<off_t>(held - room)) == 0;
  }
  // Fills the room left with a file of its own.
  void fill() {
    const std::string filler = dir_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0) << filler;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string dir_, why_;
};

class OutputCatalogue {
 public:
  explicit OutputCatalogue(const TempDir& d)
      : out_(d.path("out")), tmp_(d.path("tmp")), tmpfs_(d.path("full")) {
    fs::create_directories(out_);
    fs::create_directories(tmp_);
  }
  const std::string& tmpfsUnavailable() const { return tmpfs_.why(); }

  // The row's healthy run, then the same run over an earlier output set
  // (every file of the healthy run, mode 0600) with each failing write:
  // no file may grow, a limit below its largest file, and each file it
  // names (no index) on a full tmpfs through a link and linked to
  // /dev/full.
  void check(const OutputRow& row) {
    SCOPED_TRACE(row.what);
    clearOut();
    const ProgramResult healthy = run(row, -1);
    ASSERT_EQ(healthy.exit_code, 0) << quoted(words(row)) << "\n" << healthy.err;
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the healthy run left its temp folder full";
    Files made = filesUnder(out_);
    for (const auto& [name, text] : row.inputs) made.erase(name);
    ASSERT_FALSE(made.empty());
    size_t largest = 0;
    std::vector<std::string> named;  // every file of the set, as the run names it
    for (const auto& [name, state] : made) {
      largest = std::max(largest, state.bytes.size());
      named.push_back(out_ + "/" + name);
    }
    auto oldSet = [&] {
      clearOut();
      for (const auto& [name, state] : made) {
        test_support::writeFile(out_ + "/" + name, "an earlier " + name + "\n");
        fs::permissions(out_ + "/" + name, fs::perms::owner_read | fs::perms::owner_write);
      }
      writeInputs(row);
    };
    {
      SCOPED_TRACE("no file may grow");
      oldSet();
      expectFailedAsItWas(row, run(row, 0), named, kTooLarge);
    }
    if (largest > 2048) {
      SCOPED_TRACE("the largest file over the limit");
      oldSet();
      expectFailedAsItWas(row, run(row, static_cast<int>(largest / 1024) - 1), named, kTooLarge);
    }
    for (const auto& [name, state] : made) {
      if (isIndex(name)) continue;
      const std::string path = out_ + "/" + name;
      {
        SCOPED_TRACE(name + " a link to /dev/full");
        oldSet();
        fs::remove(path);
        fs::create_symlink("/dev/full", path);
        expectFailedAsItWas(row, run(row, -1), {path}, kFull);
      }
      if (tmpfs_.why().empty()) {
        SCOPED_TRACE(name + " a link into a full tmpfs");
        oldSet();
        tmpfs_.clear();
        const std::string target = tmpfs_.dir() + "/" + fs::path(name).filename().string();
        fs::copy_file(path, target);
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(path);
        fs::create_symlink(target, path);
        tmpfs_.fill();
        const Files full = filesUnder(tmpfs_.dir());
        expectFailedAsItWas(row, run(row, -1), {path}, kFull);
        EXPECT_EQ(filesUnder(tmpfs_.dir()), full) << "the tmpfs changed";
        tmpfs_.clear();
      }
      std::string index;
      for (const char* s : {".tbi", ".csi", ".idx", ".bai", ".crai"})
        if (made.count(name + s)) index = name + s;
      // A file larger than the tmpfs takes is left out.
      if (tmpfs_.why().empty() && !index.empty() && state.bytes.size() + 16384 < kTmpfsBytes) {
        // The file fits, its index does not: one line names the algo, the
        // index as given (beside the link) and the reason.
        SCOPED_TRACE(name + " a link into a tmpfs with room for it but not its index");
        oldSet();
        tmpfs_.clear();
        const std::string target = tmpfs_.dir() + "/" + fs::path(name).filename().string();
        fs::remove(path);
        fs::create_symlink(target, path);
        tmpfs_.fill();
        ASSERT_TRUE(tmpfs_.freeRoomFor(state.bytes.size()));
        const ProgramResult r = run(row, -1);
        expectFailedAsItWas(row, r, {out_ + "/" + index}, kFull);
        std::vector<std::string> lines;
        for (const std::string& line : callertest::lines(r.err))
          if (line.find(kFull) != std::string::npos) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        const std::string algo = row.what;
        EXPECT_EQ(lines[0].rfind(algo.substr(0, algo.find_first_of(" ',")) + ": ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(out_ + "/" + index), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(std::string(kFull))) << lines[0];
        tmpfs_.clear();
      }
    }
  }

 private:
  static constexpr const char* kTooLarge = "File too large";
  static constexpr size_t kTmpfsBytes = 256 * 1024;  // FullTmpfs' size
  static constexpr const char* kFull = "No space left on device";

  void clearOut() {
    for (const auto& e : fs::directory_iterator(out_)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(tmp_)) fs::remove_all(e.path());
  }
  void writeInputs(const OutputRow& row) {
    for (const auto& [name, text] : row.inputs) {
      std::string t = text;
      for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, out_ + "/");
      test_support::writeFile(out_ + "/" + name, t);
    }
  }
  std::vector<std::string> words(const OutputRow& row) const {
    std::vector<std::string> w = {"-t", "2"};
    for (const std::string& word : row.words)
      w.push_back(word[0] == '@' || word[0] == '%' ? out_ + "/" + word.substr(1) : word);
    return w;
  }
  // The row's run with its temp folder; `limitKiB` >= 0: under that file
  // size limit, its messages reaching us through a pipe (a signal is then
  // an exit status of 128 and its number).
  ProgramResult run(const OutputRow& row, int limitKiB) {
    writeInputs(row);
    before_ = filesUnder(out_);
    const EnvChanges env = {{"KORVANTA_TMPDIR", tmp_.c_str()}};
    if (limitKiB < 0) return runProgram(kDriver, words(row), env);
    std::vector<std::string> all = {kDriver};
    const std::vector<std::string> w = words(row);
    all.insert(all.end(), w.begin(), w.end());
    return runProgram("/bin/bash",
                      {"-c", "set -o pipefail; (ulimit -f " + std::to_string(limitKiB) + "; exec" + quoted(all) +
                                 " >/dev/null) 2>&1 | cat >&2"},
                      env);
  }
  // The run ended by its own exit, not by a signal, with a message naming
  // one of `named` (with the system's `reason` when the run had begun),
  // and left the output folder as it was and its temp folder empty.
  void expectFailedAsItWas(const OutputRow& row, const ProgramResult& r, const std::vector<std::string>& named,
                           const std::string& reason) {
    EXPECT_EQ(r.signal, 0) << quoted(words(row)) << "\n" << r.err;
    EXPECT_TRUE(r.exit_code == 255 || r.exit_code == 1) << "exit " << r.exit_code << ": " << quoted(words(row))
                                                        << "\n" << r.err;
    bool said = false;
    for (const std::string& line : callertest::lines(r.err)) {
      EXPECT_EQ(line.find("/.korv_"), std::string::npos) << line;
      for (const std::string& n : named)
        said = said || (line.find(n) != std::string::npos &&
                        (r.exit_code == 1 || line.find(reason) != std::string::npos));
    }
    EXPECT_TRUE(said) << "no line names " << named.front() << (named.size() > 1 ? " or another output" : "")
                      << (r.exit_code == 1 ? "" : " with \"" + reason + "\"") << " in\n" << r.err;
    const Files now = filesUnder(out_);
    for (const auto& [name, state] : now) {
      if (!before_.count(name)) ADD_FAILURE() << "left " << name;
    }
    for (const auto& [name, state] : before_) {
      auto it = now.find(name);
      if (it == now.end())
        ADD_FAILURE() << "removed " << name;
      else if (!(it->second == state))
        ADD_FAILURE() << "changed " << name << " (mode " << std::oct << it->second.mode << std::dec << ")";
    }
    std::vector<std::string> scratch;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) scratch.push_back(e.path().string());
    EXPECT_TRUE(scratch.empty()) << "left in the temp folder: " << scratch.front();
  }

  std::string out_, tmp_;
  FullTmpfs tmpfs_;
  Files before_;
};

// The reads and reference of the somatic genome's tumour, then `words`.
std::vector<std::string> tumour(std::vector<std::string> words) {
  words.insert(words.begin(), {"-r", genome().ref, "-i", genome().tumorBam});
  return words;
}

// Runs every row; the full-tmpfs cases need a tmpfs mounted, which takes
// the right to mount: without it they are skipped, saying why, once the
// other cases ran.
void checkCatalogue(const std::vector<OutputRow>& rows) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "bgzip", "tabix", "python3");
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir d;
  OutputCatalogue catalogue(d);
  for (const OutputRow& row : rows) catalogue.check(row);
  if (!catalogue.tmpfsUnavailable().empty())
    GTEST_SKIP() << "the full-tmpfs cases did not run: " << catalogue.tmpfsUnavailable();
}

TEST(WriteFailures, EveryOutputOfTheMetricsAlgos) {
  const SideInputs& o = sideInputs();
  const CatalogueInputs& in = catalogueInputs();
  const std::string mix = in.mix + "/";
  checkCatalogue({
      {"AlignmentStat", tumour({"--algo", "AlignmentStat", "@as.txt"})},
      {"MeanQualityByCycle", tumour({"--algo", "MeanQualityByCycle", "@mq.txt"})},
      {"QualDistribution", tumour({"--algo", "QualDistribution", "@qd.txt"})},
      {"InsertSizeMetricAlgo", tumour({"--algo", "InsertSizeMetricAlgo", "@is.txt"})},
      {"GCBias and its summary", tumour({"--algo", "GCBias", "--summary", "@gc.summary", "@gc.txt"})},
      {"CoverageMetrics and its reports", tumour({"--algo", "CoverageMetrics", "@cov"})},
      {"CoverageMetrics' gene summary and a second partition's reports",
       tumour({"--algo", "CoverageMetrics", "--gene_list", in.genes, "--partition", "sample", "--partition",
               "library", "@gcov"})},
      {"HsMetricAlgo", tumour({"--algo", "HsMetricAlgo", "--targets_list", in.intervals, "--baits_list",
                               in.intervals, "@hs.txt"})},
      {"ContaminationAssessment and its base report",
       {"-r", mix + "ref.fa", "-i", mix + "reads.bam", "--algo", "ContaminationAssessment", "--min_basecount", "0",
        "--pop_vcf", mix + "population.vcf.gz", "--genotype_vcf", mix + "genotypes.vcf.gz", "--base_report",
        "@base.txt", "@ca.txt"}},
      {"CollectVCMetrics' reports",
       {"-r", genome().ref, "--algo", "CollectVCMetrics", "-v", o.calls, "-d", o.calls, "@vcm"}},
  });
}

TEST(WriteFailures, EveryOutputOfTheReadWritingAlgos) {
  const CatalogueInputs& in = catalogueInputs();
  checkCatalogue({
      {"ReadWriter BAM", tumour({"--algo", "ReadWriter", "@r.bam"})},
      {"ReadWriter CRAM", tumour({"--algo", "ReadWriter", "@r.cram"})},
      {"Realigner", tumour({"--algo", "Realigner", "@re.bam"})},
      {"RNASplitReadsAtJunction and its histograms",
       tumour({"--algo", "RNASplitReadsAtJunction", "--reads_hist", "@rh.txt", "--splices_hist", "@sh.txt",
               "@rna.bam"})},
      {"LocusCollector", tumour({"--algo", "LocusCollector", "@score.gz"})},
      {"Dedup and its metrics",
       tumour({"--algo", "Dedup", "--score_info", in.score, "--metrics", "@d.txt", "@d.bam"})},
      {"Dedup's read names",
       tumour({"--algo", "Dedup", "--score_info", in.score, "--output_dup_read_name", "@names.txt"})},
      {"Dedup's merge", {"--algo", "Dedup", "--merge", "@dm.txt", in.dedupPart}},
      {"QualCal", tumour({"--algo", "QualCal", "@q.table"})},
      {"QualCal's plot", {"--algo", "QualCal", "--plot", "--before", in.table, "@plot.csv"}},
      {"QualCal's merge", {"--algo", "QualCal", "--merge", "@qm.table", in.qualPart}},
  });
}

TEST(WriteFailures, EveryOutputOfTheVariantCallers) {
  const CatalogueInputs& in = catalogueInputs();
  const std::string ref = genome().ref;
  checkCatalogue({
      {"Genotyper block-gzip VCF", tumour({"--algo", "Genotyper", "@g.vcf.gz"})},
      {"Genotyper plain VCF", tumour({"--algo", "Genotyper", "@g.vcf"})},
      {"Genotyper's merge", {"--algo", "Genotyper", "--merge", "@gm.vcf.gz", in.vcfPart}},
      {"Vorodazivu GVCF", tumour({"--algo", "Vorodazivu", "--emit_mode", "gvcf", "@v.g.vcf.gz"})},
      {"DEREdudid", {"-r", ref, "--algo", "DEREdudid", "-v", in.gvcf, "@j.vcf.gz"}},
      {"DEREdudid's sample groups",
       {"-r", ref, "--algo", "DEREdudid", "--split_by_sample", "%split.txt", "-v", in.gvcf, "@j2.vcf.gz"},
       {{"split.txt", "@group.vcf.gz\tTUMOR\n"}}},
  });
}

TEST(WriteFailures, EveryOutputOfTheSomaticCallers) {
  const SomaticGenome& g = genome();
  const CatalogueInputs& in = catalogueInputs();
  const std::vector<std::string> pair = {"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--algo"};
  auto somatic = [&](std::vector<std::string> words) {
    words.insert(words.begin() + 1, {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"});
    words.insert(words.begin(), pair.begin(), pair.end());
    return words;
  };
  checkCatalogue({
      {"TNsnv and its side tables",
       somatic({"TNsnv", "--call_stats_out", "@cs.txt", "--stdcov_out", "@std.wig", "--q20cov_out", "@q20.wig",
                "--power_out", "@power.wig", "--tumor_depth_out", "@td.wig", "--normal_depth_out", "@nd.wig",
                "@tn.vcf.gz"})},
      {"VUvizedaduve and its area table", somatic({"VUvizedaduve", "--area_info", "@va.txt", "@vu.vcf.gz"})},
      {"Mutaris and its area table",
       somatic({"Mutaris", "--disable_detector", "sv", "--area_info", "@ma.txt", "@mu.vcf.gz"})},
      {"Mutaris' evidence files",
       somatic({"Mutaris", "--disable_detector", "snv_indel", "--sv_data_tmp_output", "@ev.data.vcf.gz",
                "--sv_mate_tmp_output", "@ev.mat.vcf.gz", "--sv_bam_tmp_output", "@ev.bam", "@mu2.vcf.gz"})},
      {"TNsv's evidence files", somatic({"TNsv", "@sv"})},
      {"TNsnv's merge", {"--algo", "TNsnv", "--merge", "@tm.vcf.gz", in.tnsnvPart}},
      {"TNsnv's merge of side tables", {"--algo", "TNsnv", "--merge", "--merge_txt", "@tm.txt", in.statsPart}},
      {"Mutaris' merge", {"--algo", "Mutaris", "--merge", "@mm.vcf.gz", in.mutarisPart}},
      {"Mutaris' merge of evidence", {"--algo", "Mutaris", "--merge_sv_data", "@md.vcf.gz", in.evidencePart}},
  });
}

TEST(WriteFailures, EveryOutputOfRecalibrationAndCopyNumber) {
  const SomaticGenome& g = genome();
  const SideInputs& o = sideInputs();
  // The table of ten normals the fixture's panel is made from.
  const std::string normals = o.dir.path("normals.tsv");
  const CatalogueInputs& in = catalogueInputs();
  const std::string ref = in.varcal + "/ref.fa";
  std::vector<std::string> varcal = {"-r", ref, "--algo", "VarCal"};
  const std::vector<std::string> model = in.varCalModel();
  varcal.insert(varcal.end(), model.begin(), model.end());
  varcal.insert(varcal.end(), {"--tranches_file", "@t.tranches", "--plot_file", "@p.plot", "--plot_sample_size",
                               "100", "--plot_simu_steps", "5", "@recal.vcf.gz"});
  const std::vector<std::string> cnv = {"-r", g.ref, "--algo", "CNV", "--target", o.targets, "--target_padding", "0"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  checkCatalogue({
      {"VarCal, its tranches and its plot", varcal},
      {"ApplyVarCal",
       {"-r", ref, "--algo", "ApplyVarCal", "-v", in.varcal + "/calls.vcf.gz", "--recal", in.recal,
        "--tranches_file", in.tranches, "--sensitivity", "99", "@a.vcf.gz"}},
      {"VariantEvaluator",
       {"-r", ref, "--algo", "VariantEvaluator", "--eval", in.varcal + "/calls.vcf.gz", "--comp",
        in.varcal + "/truth.vcf.gz", "@e.txt"}},
      {"CNV panel from a coverage table", with(cnv, {"--coverage", normals, "--create_pon", "@p.h5"})},
      {"CNV panel from reads",
       with({"-i", g.tumorBam, "-i", g.normalBam}, with(cnv, {"--create_pon", "@pr.h5"}))},
      {"CNV calls and their tables", with({"-i", g.tumorBam}, with(cnv, {"--pon", o.panel, "@cnv.tsv"}))},
      // --debug adds the panel's and the calls' intermediate tables.
      {"CNV panel and its tables", with({"-i", g.tumorBam, "-i", g.normalBam},
                                        with(cnv, {"--debug", "1", "--create_pon", "@pd.h5"}))},
      {"CNV calls and every table", with({"-i", g.tumorBam}, with(cnv, {"--debug", "1", "--pon", o.panel, "@cd.tsv"}))},
      {"CNV coverage table", with({"-i", g.tumorBam}, with(cnv, {"--create_coverage", "@cov.tsv"}))},
  });
}

// The plot is written after the model's scoring, which sets errno too: the
// message gives the failed write's own reason, and the algo's name once.
TEST(WriteFailures, VarCalPlotOnAFullDeviceGivesTheWritesReason) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix", "python3");
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const CatalogueInputs& in = catalogueInputs();
  TempDir d;
  std::vector<std::string> words = {"-r", in.varcal + "/ref.fa", "--algo", "VarCal"};
  const std::vector<std::string> model = in.varCalModel();
  words.insert(words.end(), model.begin(), model.end());
  words.insert(words.end(), {"--tranches_file", d.path("t.tranches"), "--plot_file", "/dev/full",
                             "--plot_sample_size", "100", "--plot_simu_steps", "5", d.path("r.vcf.gz")});
  const ProgramResult r = runProgram(kDriver, words);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  std::vector<std::string> said;
  for (const std::string& line : callertest::lines(r.err))
    if (line.find("/dev/full") != std::string::npos) said.push_back(line);
  ASSERT_EQ(said.size(), 1u) << r.err;
  EXPECT_EQ(said[0], "VarCal: failed to write plot file /dev/full, No space left on device");
  EXPECT_FALSE(fs::exists(d.path("t.tranches")));
  EXPECT_FALSE(fs::exists(d.path("r.vcf.gz")));
}

}  // namespace
}  // namespace somatictest
