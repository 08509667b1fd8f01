// CRAM inputs end to end: a seeded wgsim/bwa simulation written by samtools
// as CRAM 3.0 and 2.1 is read by the driver, and what comes out is checked
// against samtools view of the same file (the records), against the driver's
// own run on the BAM it came from (regions, shards, threads, callers), and
// the refused inputs against their messages and exit codes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "readdata/bam/bam_test_support.h"
#include "readdata/cram/cram_index.h"
#include "support/random_fasta.h"
#include "test_support.h"

using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kTools = KORV_SOURCE_DIR "/scripts/tools/";

class CramInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::missingTool({"samtools", "bwa", "wgsim"}).empty()) return;
    dir_ = std::make_unique<TempDir>();
    std::mt19937 rng(38);
    auto contig = [&](const char* name, int length) { return test_support::randomFastaRecord(rng, name, length); };
    const std::string ref = contig("s1", 150000) + contig("s2", 60000);
    dir_->write("ref.fa", ref);
    // Reads from a contig the reference lacks stay unplaced.
    dir_->write("source.fa", ref + contig("s3", 5000));
    const std::string d = dir_->path() + "/";
    const int pairs = kSanitizedBuild ? 2000 : 12000;
    run("cd " + d + " && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && wgsim -S 38 -N " +
        std::to_string(pairs) + " -1 100 -2 100 -e 0.01 -r 0.002 -R 0.3 source.fa r1.fq r2.fq >/dev/null && "
        "bwa mem -t 2 -R '@RG\\tID:rg\\tSM:s' ref.fa r1.fq r2.fq 2>/dev/null | samtools sort -o in.bam - 2>/dev/null"
        " && samtools index in.bam");
    for (const char* v : {"3.0", "2.1"})
      run("cd " + d + " && samtools view -T ref.fa -O cram,version=" + v + ",seqs_per_slice=1000 -o in-" + v +
          ".cram in.bam && samtools index in-" + v + ".cram");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim"); }

  static std::string path(const std::string& name) { return dir_->path() + "/" + name; }

  // Runs the driver with samtools kept off the network.
  static ProgramResult driver(const std::vector<std::string>& args) { return runProgram(kDriver, args); }

  // The records of an alignment file as samtools prints them.
  static std::string records(const std::string& file, const std::string& options = "") {
    return run("REF_PATH=" + path("cache/%s") + " REF_CACHE=" + path("cache/%s") + " samtools view " + options +
               " -T " + path("ref.fa") + " '" + file + "'");
  }

  // Empty when both files hold the same records (tags compared as sets),
  // else the differences.
  static std::string differences(const std::string& expected, const std::string& actual) {
    dir_->write("exp.sam", expected);
    dir_->write("act.sam", actual);
    ProgramResult cmp = test_support::runShell("python3 " + kTools + "compare_sam_records.py " + path("exp.sam") + " " +
                                 path("act.sam"));
    return cmp.exit_code == 0 ? "" : cmp.out + cmp.err;
  }

  static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<TempDir> CramInput::dir_;

TEST_F(CramInput, RecordsEqualSamtools) {
  struct Case {
    const char* version;
    const char* readOptions;
    const char* samtoolsOptions;
  };
  for (const Case& c : {Case{"3.0", "", ""}, Case{"2.1", "", ""},
                        Case{"3.0", "decode_md=0", "--input-fmt-option decode_md=0"}}) {
    SCOPED_TRACE(std::string(c.version) + " " + c.readOptions);
    std::string cram = path(std::string("in-") + c.version + ".cram");
    std::string out = path("out.bam");
    std::vector<std::string> args{"-t", "3", "-r", path("ref.fa"), "-i", cram};
    if (*c.readOptions) args.insert(args.end(), {"--cram_read_options", c.readOptions});
    args.insert(args.end(), {"--algo", "ReadWriter", out});
    ProgramResult r = driver(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(differences(records(cram, c.samtoolsOptions), records(out)), "");
  }
}

// Regions, shard sizes and thread counts cut the CRAM differently; the
// records must come out as the BAM run gives them.
TEST_F(CramInput, ShardsThreadsAndRegionsMatchTheBamRun) {
  struct Case {
    std::vector<std::string> options;
  };
  const std::string ref = path("ref.fa");
  for (const Case& c : {Case{{"-t", "1"}}, Case{{"-t", "3", "--traverse_param", "20000/1000"}},
                        Case{{"-t", "3", "--traverse_param", "1000/100"}},
                        Case{{"-t", "2", "--interval", "s1:50001-60000,s1:59000-90000,s2:1-500"}},
                        Case{{"-t", "2", "--interval", "s2:59800-60000"}}}) {
    std::string label;
    for (const auto& o : c.options) label += o + " ";
    SCOPED_TRACE(label);
    auto runOn = [&](const std::string& input, const std::string& out) {
      std::vector<std::string> args{"-r", ref, "-i", input};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {"--algo", "ReadWriter", out});
      ProgramResult r = driver(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      return records(out);
    };
    std::string fromBam = runOn(path("in.bam"), path("bam.bam"));
    EXPECT_FALSE(fromBam.empty());
    EXPECT_EQ(differences(fromBam, runOn(path("in-3.0.cram"), path("c3.bam"))), "");
    EXPECT_EQ(differences(fromBam, runOn(path("in-2.1.cram"), path("c2.bam"))), "");
  }
  // Unplaced reads come last and complete.
  driver({"-r", ref, "-i", path("in-3.0.cram"), "--algo", "ReadWriter", path("all.bam")});
  EXPECT_EQ(run("samtools view -c -f 4 " + path("all.bam")), run("samtools view -c -f 4 " + path("in.bam")));
  EXPECT_EQ(differences(run("samtools view " + path("in.bam") + " '*'"), run("samtools view " + path("all.bam") + " '*'")), "");
}

TEST_F(CramInput, CallersGiveTheBamCalls) {
  for (const char* algo : {"Genotyper", "Vorodazivu"}) {
    SCOPED_TRACE(algo);
    auto body = [&](const std::string& input, const std::string& out) {
      ProgramResult r = driver({"-t", "3", "-r", path("ref.fa"), "-i", input, "--algo", algo, out});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      return run("zcat -f " + out + " | grep -v '^#'");
    };
    std::string fromBam = body(path("in.bam"), path("bam.vcf.gz"));
    EXPECT_FALSE(fromBam.empty());
    EXPECT_EQ(body(path("in-3.0.cram"), path("cram.vcf.gz")), fromBam);
  }
}

// The .crai the index class builds equals samtools' line for line, and an
// index kept only in .bai form reads the same records.
TEST_F(CramInput, BuiltIndexesMatchSamtools) {
  for (const char* v : {"3.0", "2.1"}) {
    SCOPED_TRACE(v);
    std::string cram = path(std::string("copy ") + v + "$x.cram");
    run("cp '" + path(std::string("in-") + v + ".cram") + "' '" + cram + "'");
    CramIndex built(cram, nullptr, "2");
    EXPECT_EQ(run("zcat '" + cram + ".crai'"), run("zcat '" + path(std::string("in-") + v + ".cram.crai") + "'"));
    run("rm '" + cram + ".crai'");
    ProgramResult r = runProgram(kDriver, {"-r", path("ref.fa"), "-i", cram, "--interval", "s1:70001-80000",
                                           "--algo", "ReadWriter", path("bai.bam")},
                                 {{"cram_index_crai_first", "0"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ProgramResult b = driver({"-r", path("ref.fa"), "-i", path("in.bam"), "--interval", "s1:70001-80000", "--algo",
                              "ReadWriter", path("bam.bam")});
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(differences(records(path("bam.bam")), records(path("bai.bam"))), "");
  }
}

TEST_F(CramInput, RefusedInputs) {
  const std::string d = dir_->path() + "/";
  // A reference with one base changed in s1 (the MD5 check), one without s2.
  std::string ref = test_support::readFile(path("ref.fa"));
  size_t at = ref.find('\n') + 100;
  ref[at] = ref[at] == 'A' ? 'C' : 'A';
  dir_->write("bad.fa", ref);
  dir_->write("short.fa", ref.substr(0, ref.find(">s2")));
  run("cd " + d + " && samtools faidx bad.fa && samtools faidx short.fa");
  run("cd " + d + " && cp in-3.0.cram noidx.cram");
  // A flipped byte in the first data container's header (its reference id).
  std::string bytes = test_support::readFile(path("in-3.0.cram"));
  std::string flipped = bytes;
  int64_t first = std::stoll(run("zcat " + path("in-3.0.cram.crai") + " | head -1 | cut -f4"));
  flipped[static_cast<size_t>(first) + 4] ^= 1;
  dir_->write("crc.cram", flipped);
  dir_->write("cut.cram", bytes.substr(0, bytes.size() - 38));
  run("cd " + d + " && cp in-3.0.cram.crai crc.cram.crai && cp in-3.0.cram.crai cut.cram.crai");
  run("cd " + d + " && samtools view -T ref.fa -O cram,version=3.1 -o v31.cram in.bam && samtools index v31.cram");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> texts;
  };
  const std::string r = path("ref.fa"), c3 = path("in-3.0.cram");
  const std::vector<Case> cases{
      {"no reference", {"-i", c3}, 1, {"cram input needs reference"}},
      {"no index", {"-r", r, "-i", path("noidx.cram")}, 1, {"failed to find index file, either .crai or .bai"}},
      {"wrong bases", {"-r", path("bad.fa"), "-i", c3}, 255,
       {c3, "md5sum reference mismatch for ref s1 pos ", "CRAM: ", "Ref : "}},
      // The contig check of the run catches it before any slice is read.
      {"missing contig", {"-r", path("short.fa"), "-i", c3}, 1,
       {"Contig s2 from the bam files is not present in the reference"}},
      {"crc", {"-r", r, "-i", path("crc.cram")}, 255, {path("crc.cram") + ": CRC error"}},
      {"no end-of-file container", {"-r", r, "-i", path("cut.cram")}, 1,
       {path("cut.cram") + ": truncated file: missing end-of-file container"}},
      {"version 3.1", {"-r", r, "-i", path("v31.cram")}, 1, {path("v31.cram") + ": CRAM version 3.1 is not supported"}},
      {"unknown option", {"-r", r, "-i", c3, "--cram_read_options", "decode_md=0,reads_per_slice=5"}, 1,
       {"supported cram read options", "cram_read_options: Unknown option keys: reads_per_slice"}},
      {"bad option value", {"-r", r, "-i", c3, "--cram_read_options", "ignore_md5=yes"}, 1,
       {"cram_read_options: Invalid ignore_md5 value yes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--algo", "ReadWriter", path("refused.bam")});
    run("rm -f " + path("refused.bam"));
    ProgramResult res = driver(args);
    EXPECT_EQ(res.exit_code, c.exit) << res.err;
    for (const std::string& t : c.texts) EXPECT_NE(res.err.find(t), std::string::npos) << t << "\n" << res.err;
    EXPECT_FALSE(std::filesystem::exists(path("refused.bam")));
  }
  // The digest check is what ignore_md5 turns off.
  ProgramResult ok = driver({"-r", path("bad.fa"), "-i", c3, "--cram_read_options", "ignore_md5=1", "--algo",
                             "ReadWriter", path("ignored.bam")});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

}  // namespace
