// CRAM inputs end to end: a seeded wgsim/bwa simulation written by samtools
// as CRAM 3.0 and 2.1 is read by the driver, and what comes out is checked
// against samtools view of the same file (the records), against the driver's
// own run on the BAM it came from (regions, shards, threads, callers), and
// the refused inputs against their messages and exit codes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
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

// The bytes of a CRAM file with the last byte of its last gzip member of
// 100 bytes or more changed: the high byte of the member's length, which
// every inflater checks only after giving out all the data.
std::string withLastGzipLengthChanged(std::string bytes) {
  for (size_t at = bytes.rfind("\x1f\x8b\x08"); at != std::string::npos && at > 0;
       at = bytes.rfind("\x1f\x8b\x08", at - 1)) {
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) break;
    z.next_in = reinterpret_cast<Bytef*>(bytes.data() + at);
    z.avail_in = static_cast<uInt>(bytes.size() - at);
    std::string out(1 << 16, '\0');
    int r = Z_OK;
    while (r == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      r = inflate(&z, Z_NO_FLUSH);
    }
    const size_t used = z.total_in;
    inflateEnd(&z);
    if (r == Z_STREAM_END && used >= 100) {
      bytes[at + used - 1] ^= 0x01;
      return bytes;
    }
  }
  ADD_FAILURE() << "no gzip member of 100 bytes or more";
  return bytes;
}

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

// A .crai without the unplaced reads' lines, or without a contig's lines,
// gives the run every record the whole index gives.
TEST_F(CramInput, IndexWithoutSomeLinesGivesEveryRecord) {
  const std::string d = dir_->path() + "/";
  for (const char* v : {"3.0", "2.1"}) {
    const std::string src = path(std::string("in-") + v + ".cram");
    ProgramResult whole = driver({"-t", "3", "-r", path("ref.fa"), "-i", src, "--algo", "ReadWriter", path("whole.bam")});
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    const std::string unplaced = run("samtools view -c -f 4 " + path("whole.bam"));
    ASSERT_NE(unplaced, "0\n");
    for (const char* drop : {"^-1\t", "^1\t"}) {
      SCOPED_TRACE(std::string(v) + " without " + drop);
      run("cd " + d + " && cp '" + src + "' part.cram && zcat '" + src + ".crai' | grep -Ev '" + drop +
          "' | gzip > part.cram.crai");
      ASSERT_NE(run("zcat " + path("part.cram.crai") + " | wc -l"), run("zcat '" + src + ".crai' | wc -l"));
      ProgramResult r = driver({"-t", "3", "-r", path("ref.fa"), "-i", path("part.cram"), "--algo", "ReadWriter",
                                path("part.bam")});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(run("samtools view -c -f 4 " + path("part.bam")), unplaced);
      EXPECT_EQ(differences(records(path("whole.bam")), records(path("part.bam"))), "");
    }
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
  // A changed byte in a gzip member's length: 2.1 has no block CRC, and
  // ignore_crc32 turns 3.0's off.
  for (const char* v : {"2.1", "3.0"}) {
    const std::string name = std::string("gz-") + v + ".cram";
    dir_->write(name, withLastGzipLengthChanged(test_support::readFile(path(std::string("in-") + v + ".cram"))));
    run("cd " + d + " && cp in-" + v + ".cram.crai " + name + ".crai");
  }
  // Indexes that are not lists of lines, or list nothing.
  run("cd " + d + " && cp in-3.0.cram junkidx.cram && printf 'junk\\001\\n' > junkidx.cram.crai");
  run("cd " + d + " && cp in-3.0.cram emptyidx.cram && printf '' | gzip > emptyidx.cram.crai");
  // A damaged magic.
  std::string magic = bytes;
  magic[2] = 'X';
  dir_->write("magic.cram", magic);
  run("cd " + d + " && cp in-3.0.cram.crai magic.cram.crai");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> texts;
  };
  const std::string r = path("ref.fa"), c3 = path("in-3.0.cram");
  const std::vector<Case> cases{
      {"no reference", {"-i", c3}, 1, {"cram input needs reference"}},
      {"no index", {"-r", r, "-i", path("noidx.cram")}, 1,
       {"failed to find index file, either .crai or .bai\n(looked for " + path("noidx.cram") + ".crai or " +
        path("noidx.cram") + ".bai; make it with: samtools index " + path("noidx.cram") + ")\n"}},
      {"wrong bases", {"-r", path("bad.fa"), "-i", c3}, 255,
       {c3, "md5sum reference mismatch for ref s1 pos ", "CRAM: ", "Ref : "}},
      // The contig check of the run catches it before any slice is read.
      {"missing contig", {"-r", path("short.fa"), "-i", c3}, 1,
       {"CRAM file " + c3 + " has 1 contig that the reference " + path("short.fa") + " lacks: s2; use the reference the CRAM was aligned to"}},
      {"crc", {"-r", r, "-i", path("crc.cram")}, 255, {path("crc.cram") + ": CRC error"}},
      {"no end-of-file container", {"-r", r, "-i", path("cut.cram")}, 1,
       {path("cut.cram") + ": truncated file: missing end-of-file container"}},
      {"version 3.1", {"-r", r, "-i", path("v31.cram")}, 1, {path("v31.cram") + ": CRAM version 3.1 is not supported"}},
      {"unknown option", {"-r", r, "-i", c3, "--cram_read_options", "decode_md=0,reads_per_slice=5"}, 1,
       {"supported cram read options", "cram_read_options: Unknown option keys: reads_per_slice"}},
      {"bad option value", {"-r", r, "-i", c3, "--cram_read_options", "ignore_md5=yes"}, 1,
       {"cram_read_options: Invalid ignore_md5 value yes"}},
      {"switch beyond 1", {"-r", r, "-i", c3, "--cram_read_options", "ignore_md5=2"}, 1,
       {"cram_read_options: Invalid ignore_md5 value 2"}},
      {"negative switch", {"-r", r, "-i", c3, "--cram_read_options", "ignore_crc32=-5"}, 1,
       {"cram_read_options: Invalid ignore_crc32 value -5"}},
      {"gzip length 2.1", {"-r", r, "-i", path("gz-2.1.cram")}, 255,
       {path("gz-2.1.cram") + ": failed to decompress a GZIP block", "at offset"}},
      {"gzip length 3.0 without CRCs", {"-r", r, "-i", path("gz-3.0.cram"), "--cram_read_options", "ignore_crc32=1"},
       255, {path("gz-3.0.cram") + ": failed to decompress a GZIP block", "at offset"}},
      {"junk index", {"-r", r, "-i", path("junkidx.cram")}, 1,
       {"failed to load index file " + path("junkidx.cram.crai") + ": malformed index file " +
        path("junkidx.cram.crai") + ", line 1"}},
      {"empty index", {"-r", r, "-i", path("emptyidx.cram")}, 1,
       {"failed to load index file " + path("emptyidx.cram.crai") + ": corrupted index: it has no lines, but " +
        path("emptyidx.cram") + " holds records"}},
      {"damaged magic", {"-r", r, "-i", path("magic.cram")}, 1,
       {path("magic.cram") + ": damaged CRAM file definition: it does not begin with \"CRAM\""}},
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

// Every CRAM file of the test packages and of scripts/make-cram-fixtures,
// read by the ReadWriter and by samtools view with the same reference:
// the same records, or the refusal the input-header rules give any input.
class CramPeerRecords : public ::testing::Test {
 protected:
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "python3"); }

  struct Outcome {
    int exit = 0;
    std::vector<std::string> texts;  // refusal lines; none: records compared
  };

  // Reads `cram` (copied and indexed in a scratch folder) both ways and
  // checks the outcome; returns the number of records compared.
  static size_t check(const std::string& cram, const std::string& ref, const Outcome& want, bool v21 = false) {
    TempDir d;
    const std::string x = d / "in.cram", out = d / "out.bam";
    run("cp '" + cram + "' '" + x + "' && samtools index '" + x + "' 2>/dev/null || true");
    ProgramResult r = runProgram(kDriver, {"-t", "2", "-r", ref, "-i", x, "--algo", "ReadWriter", out});
    EXPECT_EQ(r.exit_code, want.exit) << cram << "\n" << r.err;
    for (const std::string& t : want.texts)
      EXPECT_NE(r.err.find(std::regex_replace(t, std::regex("FILE"), x)), std::string::npos)
          << cram << ": " << t << "\n" << r.err;
    if (!want.texts.empty() || r.exit_code != 0) return 0;
    std::string env = "REF_PATH=" + (d / "c/%s") + " REF_CACHE=" + (d / "c/%s") + " ";
    std::string expected = run(env + "samtools view -T '" + ref + "' '" + x + "'");
    // samtools reads a 2.1 record stored without qualities as quality 30
    // then 0xFF bytes (printed '?' and spaces); the record had none and
    // comes out without them.
    if (v21) expected = std::regex_replace(expected, std::regex("\t\\? +(\t|\n)"), "\t*$1");
    d.write("exp.sam", expected);
    run("samtools view '" + out + "' > '" + (d / "act.sam") + "'");
    // Reads lose their PG tag on input whatever the format.
    ProgramResult cmp = test_support::runShell("python3 " + kTools + "compare_sam_records.py --drop-tag PG '" +
                                               (d / "exp.sam") + "' '" + (d / "act.sam") + "'");
    EXPECT_EQ(cmp.exit_code, 0) << cram << "\n" << cmp.out << cmp.err;
    return cmp.exit_code == 0 ? std::stoul(cmp.out) : 0;
  }
};

TEST_F(CramPeerRecords, PackageFiles) {
  const std::string h = "/usr/share/htslib-test/test/", s = "/usr/share/samtools/test/";
  if (!std::filesystem::exists(h + "range.cram") || !std::filesystem::exists(s + "dat/test_input_1_a.cram"))
    GTEST_SKIP() << "htslib-test and samtools-test are not installed (scripts/setup-env)";
  const std::string notSorted = "CRAM file FILE is not sorted by coordinate", noRg = "There is no readgroup (@RG) in BAM file FILE";
  const std::string truncated = "FILE: truncated file: missing end-of-file container";
  struct Case {
    std::string cram, ref;
    Outcome want;
  };
  const std::string mp = s + "dat/mpileup.ref.fa";
  const std::vector<Case> cases{
      {h + "range.cram", h + "ce.fa", {}},
      {s + "quickcheck/6.quickcheck.cram21.ok.cram", mp, {}},
      {s + "quickcheck/7.quickcheck.cram30.ok.cram", mp, {}},
      // Designed differences: the header rules every input passes.
      {h + "auxf#values_java.cram", h + "auxf.fa", {1, {notSorted}}},
      {h + "ce#5b_java.cram", h + "ce.fa", {1, {notSorted, noRg}}},
      {h + "xx#large_aux_java.cram", h + "xx.fa", {1, {notSorted, noRg}}},
      {s + "mpileup/ce#5b.cram", s + "mpileup/ce.fa", {1, {"The header line (@HD) is missing in BAM file FILE", noRg}}},
      // Its @SQ lines carry no M5, so no reference can be built from the
      // digests; the header is refused first anyway.
      {s + "dat/test_input_1_a.cram", mp,
       {1, {"Readgroup cow from BAM file FILE has no SM tag", "Readgroup colt from BAM file FILE has no SM tag"}}},
      // samtools reads these with a warning; a cut file is refused here.
      {s + "quickcheck/5.quickcheck.scramble30.truncated.cram", mp, {1, {truncated}}},
      {s + "quickcheck/8.quickcheck.cram21.truncated.cram", mp, {1, {truncated}}},
      {s + "quickcheck/9.quickcheck.cram30.truncated.cram", mp, {1, {truncated}}},
  };
  EXPECT_EQ(cases.size(), std::stoul(run("dpkg -L htslib-test samtools-test | grep -c '\\.cram$'")));
  size_t records = 0;
  for (const Case& c : cases) records += check(c.cram, c.ref, c.want);
  EXPECT_EQ(records, 112u + 569u + 569u);
}

TEST_F(CramPeerRecords, FixtureFiles) {
  KORV_SKIP_WITHOUT_TOOLS("wgsim", "bwa");
  const char* build = std::getenv("KORV_BUILD_DIR");
  const std::string dir = std::string(build ? build : "/tmp") + "/cram-fixtures";
  int rc = 0;
  test_support::runCommand("flock '" + dir + ".lock' " KORV_SOURCE_DIR "/scripts/make-cram-fixtures '" + dir +
                               "' >/dev/null",
                           &rc);
  ASSERT_EQ(rc, 0) << "scripts/make-cram-fixtures failed";
  // The simulation, the many small contigs (containers of several
  // references) and the long N and D operators, with their references.
  EXPECT_NE(run("python3 " + kTools + "cram_census.py --refs " + dir + "/contigs-3.0.cram").find("\t-2:"),
            std::string::npos);
  size_t compared = 0, refused = 0, skipped = 0;
  for (const char* x : {"sim", "contigs", "longnd"})
    for (const char* v : {"2.1", "3.0"})
      EXPECT_GT(check(dir + "/" + x + "-" + v + ".cram", dir + "/" + x + ".fa", {}), 0u) << x << " " << v;
  // The packages' SAM files written without a reference: the reference
  // only needs their contigs' names and lengths, so it is all N.
  TempDir refs;
  std::istringstream files(run("ls " + dir + "/pkg-*.cram"));
  for (std::string f; std::getline(files, f);) {
    SCOPED_TRACE(f);
    std::istringstream header(run("samtools view -H '" + f + "'"));
    bool hd = false, sorted = false, rg = false;
    int64_t total = 0;
    std::string fasta;
    std::vector<std::string> noSm;
    for (std::string line; std::getline(header, line);) {
      auto tag = [&](const std::string& key) {
        size_t at = line.find("\t" + key + ":");
        return at == std::string::npos ? std::string() : line.substr(at + 4, line.find('\t', at + 1) - at - 4);
      };
      if (line.rfind("@HD", 0) == 0) hd = true, sorted = tag("SO") == "coordinate";
      if (line.rfind("@RG", 0) == 0) {
        rg = true;
        if (tag("SM").empty()) noSm.push_back("Readgroup " + tag("ID") + " from BAM file FILE has no SM tag");
      }
      if (line.rfind("@SQ", 0) == 0) {
        int64_t n = std::stoll(tag("LN"));
        total += n;
        if (total <= 20'000'000) fasta += ">" + tag("SN") + "\n" + std::string(static_cast<size_t>(n), 'N') + "\n";
      }
    }
    // Without contigs a file has no index; contigs too long make the
    // reference too big for a test.
    if (total == 0 || total > 20'000'000) {
      ++skipped;
      continue;
    }
    std::string ref = refs.write("ref.fa", fasta);
    run("samtools faidx '" + ref + "'");
    Outcome want;
    if (!hd) want.texts.push_back("The header line (@HD) is missing in BAM file FILE");
    if (hd && !sorted) want.texts.push_back("CRAM file FILE is not sorted by coordinate");
    if (!rg) want.texts.push_back("There is no readgroup (@RG) in BAM file FILE");
    want.texts.insert(want.texts.end(), noSm.begin(), noSm.end());
    if (!want.texts.empty()) want.exit = 1;
    // A read without a group ends the run when it is reached.
    if (want.texts.empty() && run("samtools view '" + f + "' | grep -vc 'RG:Z:' || true") != "0\n")
      want = {255, {"has no readgroup"}};
    refused += want.exit != 0;
    bool v21 = f.find("-2.1.cram") != std::string::npos;
    if (check(f, ref, want, v21) > 0) ++compared;
  }
  std::cout << compared << " compared, " << refused << " refused by the header rules, " << skipped
            << " without contigs or too long\n";
  EXPECT_GT(compared, 30u);
}

// Mapped reads stored without bases (SEQ '*'), given the header every input
// needs: 3.0 keeps them without bases through its flag, 2.1 stores the
// reference bases and the MD and NM it could not rebuild.
TEST_F(CramPeerRecords, MappedReadsWithoutBases) {
  const std::string h = "/usr/share/htslib-test/test/";
  if (!std::filesystem::exists(h + "c1#noseq.sam")) GTEST_SKIP() << "htslib-test is not installed";
  TempDir d;
  run("(printf '@HD\\tVN:1.6\\tSO:coordinate\\n'; samtools addreplacerg -r ID:g -r SM:s -O sam '" + h +
      "c1#noseq.sam' | grep -v '^@HD') > '" + (d / "noseq.sam") + "'");
  for (const char* v : {"2.1", "3.0"}) {
    SCOPED_TRACE(v);
    std::string cram = d / (std::string("noseq-") + v + ".cram");
    run("samtools view -T '" + h + "c1.fa' -O cram,version=" + v + " -o '" + cram + "' '" + (d / "noseq.sam") + "'");
    EXPECT_EQ(check(cram, h + "c1.fa", {}), 9u);
  }
  EXPECT_NE(run("samtools view '" + (d / "noseq-3.0.cram") + "'").find("\t*\t*\t"), std::string::npos);
}

}  // namespace
