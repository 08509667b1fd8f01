// CRAM outputs end to end: a seeded wgsim/bwa simulation (with a second
// read group, unplaced reads and extra tag
// types) is written by the ReadWriter as CRAM and read back by samtools and
// by the driver; the .crai must equal samtools index's, thread counts must
// not change a byte, and refused set-ups must leave nothing behind.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include <filesystem>
#include <random>

#include "readdata/bam/bam_test_support.h"
#include "support/random_fasta.h"
#include "test_support.h"

using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kTools = KORV_SOURCE_DIR "/scripts/tools/";

// Writes d/in.bam (with d/ref.fa) to `out` under `options`.
ProgramResult writeCram(const std::string& d, const std::string& options, const std::string& out) {
  return runProgram(kDriver,
                    {"-r", d + "ref.fa", "-i", d + "in.bam", "--algo", "ReadWriter", "--cram_write_options", options, out});
}

// `out` holds `input`'s records, as samtools reads it and as read back to
// BAM by the driver; MD and NM are not stored.
void expectReadsBack(const std::string& d, const std::string& out, const std::string& input) {
  EXPECT_EQ(run("samtools view -x MD -x NM -T " + d + "ref.fa " + out), input);
  ProgramResult back = runProgram(kDriver, {"-r", d + "ref.fa", "-i", out, "--algo", "ReadWriter", d + "back.bam"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(run("samtools view -x MD -x NM " + d + "back.bam"), input);
}

class CramOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::missingTool({"samtools", "bwa", "wgsim"}).empty()) return;
    dir_ = std::make_unique<TempDir>();
    std::mt19937 rng(39);
    auto contig = [&](const char* name, int length) { return test_support::randomFastaRecord(rng, name, length); };
    const std::string ref = contig("s1", 120000) + contig("s2", 50000);
    dir_->write("ref.fa", ref);
    dir_->write("source.fa", ref + contig("s3", 5000));
    const std::string d = dir_->path() + "/";
    const int pairs = kSanitizedBuild ? 1500 : 8000;
    // Every 7th record moves to a second read group; some get tags of
    // types A, c, f, H and B, OQ and FZ.
    const std::string awk =
        "awk 'BEGIN{OFS=\"\\t\"} /^@RG/{print; print \"@RG\\tID:rg2\\tSM:s\"; next} /^@/{print; next} "
        "{n++; if(n%7==0) sub(/RG:Z:rg/,\"RG:Z:rg2\"); "
        "if(n%5==0) $0=$0\"\\tXA:A:q\\tXc:c:-3\\tXf:f:1.5\\tXh:H:0AFF\\tXB:B:s,1,-2,300\\tOQ:Z:\"$11\"\\tFZ:B:S,1,2\"; print}'";
    run("cd " + d + " && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && wgsim -S 39 -N " +
        std::to_string(pairs) + " -1 100 -2 100 -e 0.01 -r 0.002 -R 0.3 source.fa r1.fq r2.fq >/dev/null && "
        "bwa mem -t 2 -R '@RG\\tID:rg\\tSM:s' ref.fa r1.fq r2.fq 2>/dev/null | " + awk +
        " | samtools sort -o in.bam - 2>/dev/null && samtools index in.bam");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim"); }

  static std::string path(const std::string& name) { return dir_->path() + "/" + name; }

  static ProgramResult driver(const std::vector<std::string>& args) { return runProgram(kDriver, args); }

  // The records as samtools prints them; MD and NM are not stored.
  static std::string records(const std::string& file, const std::string& options = "",
                             const std::string& ref = path("ref.fa")) {
    return run("REF_PATH=" + path("cache/%s") + " REF_CACHE=" + path("cache/%s") + " samtools view -x MD -x NM -T " +
               ref + " '" + file + "' " + options);
  }

  // CRAM keeps no mapping quality for an unmapped read: readers give 0.
  static std::string unmappedMapqZero(const std::string& sam) {
    std::string out;
    for (const std::string& line : bamtest::lines(sam)) {
      std::vector<std::string> f;
      for (size_t at = 0;;) {
        size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      if (f.size() > 4 && std::stoi(f[1]) & 4) f[4] = "0";
      for (size_t i = 0; i < f.size(); ++i) out += (i ? "\t" : "") + f[i];
      out += '\n';
    }
    return out;
  }

  static std::string differences(const std::string& expected, const std::string& actual) {
    dir_->write("exp.sam", expected);
    dir_->write("act.sam", actual);
    ProgramResult cmp = test_support::runShell("python3 " + kTools + "compare_sam_records.py " + path("exp.sam") +
                                               " " + path("act.sam"));
    return cmp.exit_code == 0 ? "" : cmp.out + cmp.err;
  }

  static ProgramResult writeCram(const std::string& out, const std::string& options, const std::string& threads = "3",
                                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-t", threads, "-r", path("ref.fa"), "-i", path("in.bam")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--algo", "ReadWriter"});
    if (!options.empty()) args.insert(args.end(), {"--cram_write_options", options});
    args.push_back(out);
    return driver(args);
  }

  static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<TempDir> CramOutput::dir_;

// Every version and compressor setting reads back, through samtools and
// through the driver, to the input's records; samtools index agrees with
// the .crai written beside the file.
TEST_F(CramOutput, RecordsRoundTripThroughSamtoolsAndTheDriver) {
  const std::string input = records(path("in.bam"));
  for (const char* version : {"2.1", "3.0"}) {
    for (const char* extra : {"compressor=gzip", "compressor=bzip2", "compressor=lzma,compression_level=9",
                              "compressor=rans", "compressor=gzip+bzip2+lzma+rans,compression_level=1",
                              "compression_level=0", "reads_per_slice=1000,slices_per_container=3",
                              "bases_per_container=1000", "multi_ref_per_slice=1"}) {
      // As in the simulation's round trip: under the sanitizer the single
      // codecs and the size settings add only time to paths run elsewhere.
      if (kSanitizedBuild && (std::strncmp(extra, "compressor=", 11) == 0 ||
                              std::strstr(extra, "_per_") != nullptr) &&
          std::strstr(extra, "+") == nullptr && std::strcmp(extra, "multi_ref_per_slice=1") != 0)
        continue;
      std::string options = std::string("version=") + version + "," + extra;
      SCOPED_TRACE(options);
      const std::string out = path("out.cram");
      ProgramResult w = writeCram(out, options);
      ASSERT_EQ(w.exit_code, 0) << w.err;
      EXPECT_EQ(run("samtools quickcheck " + out + " && echo ok"), "ok\n");
      EXPECT_EQ(differences(input, records(out)), "");
      ProgramResult back = driver({"-t", "2", "-r", path("ref.fa"), "-i", out, "--algo", "ReadWriter",
                                   path("back.bam")});
      ASSERT_EQ(back.exit_code, 0) << back.err;
      EXPECT_EQ(differences(input, records(path("back.bam"))), "");
      run("cp " + out + " " + path("theirs.cram") + " && samtools index " + path("theirs.cram"));
      EXPECT_EQ(run("zcat " + out + ".crai"), run("zcat " + path("theirs.cram.crai")));
    }
  }
}

// Regions read through our .crai equal the same regions of the input.
TEST_F(CramOutput, RegionsMatchTheInput) {
  const std::string out = path("regions.cram");
  ASSERT_EQ(writeCram(out, "version=3.0,reads_per_slice=500").exit_code, 0);
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    int b = static_cast<int>(rng() % 110000) + 1;
    std::string region = std::string(i % 2 ? "s1:" : "s2:") + std::to_string(i % 2 ? b : b % 45000 + 1) + "-" +
                         std::to_string((i % 2 ? b : b % 45000 + 1) + 3000);
    SCOPED_TRACE(region);
    EXPECT_EQ(differences(records(path("in.bam"), region), records(out, region)), "");
  }
}

// Without output_index_file both index kinds lie beside the output; a name
// picks one kind by its ending. Regions read through the .bai alone give
// the records the same regions of the input give.
TEST_F(CramOutput, IndexKindsAndRegionsThroughTheBai) {
  struct Case {
    std::string option;
    bool crai, bai;
  };
  const std::string out = path("kinds.cram");
  for (const Case& c : {Case{"", true, true}, Case{"output_index_file=" + out + ".crai", true, false},
                        Case{"output_index_file=" + out + ".bai", false, true},
                        Case{"output_index_file=", false, false}}) {
    SCOPED_TRACE(c.option);
    std::filesystem::remove(out + ".crai");
    std::filesystem::remove(out + ".bai");
    ProgramResult w = writeCram(out, "reads_per_slice=700" + (c.option.empty() ? "" : "," + c.option));
    ASSERT_EQ(w.exit_code, 0) << w.err;
    EXPECT_EQ(std::filesystem::exists(out + ".crai"), c.crai);
    EXPECT_EQ(std::filesystem::exists(out + ".bai"), c.bai);
  }
  ProgramResult bad = writeCram(path("bad.cram"), "output_index_file=" + path("bad.idx"));
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Invalid cram index file name " + path("bad.idx")), std::string::npos) << bad.err;

  ASSERT_EQ(writeCram(out, "reads_per_slice=700,output_index_file=" + out + ".bai").exit_code, 0);
  for (const char* region : {"s1:1-2000", "s1:50001-60000,s2:1-500", "s2:40000-50000", "s1:119500-120000"}) {
    SCOPED_TRACE(region);
    auto regionRecords = [&](const std::string& input) {
      ProgramResult r = driver({"-r", path("ref.fa"), "-i", input, "--interval", region, "--algo", "ReadWriter",
                                path("region.bam")});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      return records(path("region.bam"));
    };
    const std::string expected = regionRecords(path("in.bam"));
    EXPECT_NE(expected, "");
    EXPECT_EQ(differences(expected, regionRecords(out)), "");
  }
}

// Each shard encodes its own containers and shards do not depend on the
// thread count: thread counts and repeated runs give the same file, .crai
// and .bai. Other shard sizes end containers elsewhere but hold the same
// records. The header's @PG line holds the command line: runs of other
// thread counts are compared from the first container on, which lies at
// the same offset since every command line has the same length.
TEST_F(CramOutput, ThreadsGiveIdenticalBytesAndShardSizesTheSameRecords) {
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"1", "1000000/1000"}, {"8", "1000000/1000"}, {"3", "1000000/1000"}, {"2", "1000000/1000"},
      {"1", "1000000/1000"}, {"3", "0020000/1000"}, {"3", "0005000/0500"}};
  for (const char* options : {"version=3.0", "version=2.1,reads_per_slice=700"}) {
    const std::string expected = records(path("in.bam"));
    for (size_t i = 0; i < runs.size(); ++i) {
      // The output's name is in the @PG line too.
      const std::string out = path("same.cram");
      ASSERT_EQ(writeCram(out, options, runs[i].first, {"--traverse_param", runs[i].second}).exit_code, 0)
          << options << " run " << i;
      SCOPED_TRACE(std::string(options) + " run " + std::to_string(i));
      if (runs[i].second != runs[0].second) {
        EXPECT_EQ(differences(expected, records(out)), "");
        continue;
      }
      const std::string skip = run("zcat " + out + ".crai | head -1 | cut -f4 | tr -d '\\n'");
      const bool sameCommand = runs[i] == runs[0];
      for (const char* suffix : {"", ".crai", ".bai"}) {
        const std::string file = out + suffix, first = path("first.cram") + suffix;
        const std::string from = *suffix || sameCommand ? "" : " -i " + skip;
        if (i == 0) run("cp " + file + " " + first);
        else EXPECT_EQ(run("cmp" + from + " " + first + " " + file + " && echo same || echo differ"), "same\n");
      }
    }
  }
}

// The algos that derive from the ReadWriter write CRAM through the same
// writers: each one's CRAM reads back to the records of its own BAM.
TEST_F(CramOutput, PreprocessAlgosWriteTheRecordsOfTheirBam) {
  const std::string score = path("score.txt.gz");
  ProgramResult lc = driver({"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "LocusCollector", score});
  ASSERT_EQ(lc.exit_code, 0) << lc.err;
  // Spliced reads, so that the split algo has something to split.
  const std::string rnaRef = path("rna.fa");
  run("cp " KORV_TEST_DATA "/rna_split.fa " + rnaRef + " && samtools faidx " + rnaRef + " && samtools sort -o " +
      path("rna.bam") + " " KORV_TEST_DATA "/rna_split_in.sam 2>&1 && samtools index " + path("rna.bam"));
  struct Case {
    std::string ref, input;
    std::vector<std::string> algo;
  };
  for (const Case& c : {
           Case{path("ref.fa"), path("in.bam"), {"Dedup", "--score_info", score}},
           Case{path("ref.fa"), path("in.bam"), {"Realigner", "--cram_write_options", "version=3.0"}},
           Case{rnaRef, path("rna.bam"), {"RNASplitReadsAtJunction"}},
       }) {
    SCOPED_TRACE(c.algo.front());
    for (const char* ext : {"bam", "cram"}) {
      std::vector<std::string> args{"-t", "3", "-r", c.ref, "-i", c.input, "--algo"};
      args.insert(args.end(), c.algo.begin(), c.algo.end());
      args.push_back(path(std::string("algo.") + ext));
      ProgramResult r = driver(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const std::string bamRecords = unmappedMapqZero(records(path("algo.bam"), "", c.ref));
    EXPECT_NE(bamRecords, "");
    EXPECT_EQ(differences(bamRecords, records(path("algo.cram"), "", c.ref)), "");
    EXPECT_EQ(run("samtools quickcheck " + path("algo.cram") + " && echo ok"), "ok\n");
    EXPECT_TRUE(std::filesystem::exists(path("algo.cram.crai")));
  }
  // Dedup checks the reference as the ReadWriter does, before anything runs.
  ProgramResult noRef = driver({"-i", path("in.bam"), "--algo", "Dedup", "--score_info", score, path("noref.cram")});
  EXPECT_EQ(noRef.exit_code, 1);
  EXPECT_NE(noRef.err.find("CramWriter: cram output requires reference"), std::string::npos) << noRef.err;
  EXPECT_FALSE(std::filesystem::exists(path("noref.cram")));
}

// Mates in one slice are linked (their mate fields are rebuilt from each
// other, so the NF series replaces MF, NS, NP and TS) only when that gives
// back exactly their fields, and a secondary alignment of the same name is
// never taken for a mate. One contig per case, in a container of its own.
TEST(CramMates, LinkedOnlyWhenTheFieldsComeBack) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  TempDir dir;
  std::mt19937 rng(11);
  std::string fasta;
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n";
  for (const char* c : {"c1", "c2", "c3", "c4", "c5", "c6"}) {
    fasta += test_support::randomFastaRecord(rng, c, 2000);
    sam += std::string("@SQ\tSN:") + c + "\tLN:2000\n";
  }
  sam += "@RG\tID:g\tSM:s\n";
  dir.write("ref.fa", fasta);
  auto rec = [](const char* name, int flag, const char* contig, int pos, int mpos, int tlen) {
    return std::string(name) + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) +
           "\t60\t20M\t=\t" + std::to_string(mpos) + "\t" + std::to_string(tlen) +
           "\tACGTACGTACGTACGTACGT\tIIIIIIIIIIIIIIIIIIII\tRG:Z:g\n";
  };
  sam += rec("p", 99, "c1", 100, 300, 220) + rec("p", 147, "c1", 300, 100, -220);  // consistent
  sam += rec("q", 99, "c2", 100, 300, 221) + rec("q", 147, "c2", 300, 100, -221);  // size is not the span
  sam += rec("s", 99, "c3", 100, 300, 220) + rec("s", 2195, "c3", 300, 100, -220);  // supplementary
  sam += rec("r", 99, "c4", 100, 300, 220) + rec("r", 131, "c4", 300, 100, -220);   // strand bits disagree
  sam += rec("t", 67, "c5", 100, 100, 20) + rec("t", 131, "c5", 100, 100, -20);     // same start: read 1 is left
  // A secondary of read 1 between the mates: the pair links past it, and it
  // stays detached (its fields would not come back from read 2's).
  sam += rec("u", 99, "c6", 100, 300, 220) + rec("u", 355, "c6", 200, 300, 0) + rec("u", 147, "c6", 300, 100, -220);
  dir.write("in.sam", sam);
  const std::string d = dir.path() + "/";
  run("samtools faidx " + d + "ref.fa && samtools view -b -o " + d + "in.bam " + d + "in.sam && samtools index " +
      d + "in.bam");
  const std::string input = run("samtools view " + d + "in.bam");
  struct Case {
    std::string options;
    std::vector<std::string> linked;  // per container: "NF" linked, "NP" detached, "NP NF" both
  };
  for (const Case& c : {Case{"version=3.0,multi_ref_per_slice=0", {"NF", "NP", "NP", "NP", "NF", "NP NF"}},
                        Case{"version=2.1,multi_ref_per_slice=0,reads_per_slice=1,slices_per_container=2",
                             {"NP", "NP", "NP", "NP", "NP", "NP", "NP"}}}) {
    SCOPED_TRACE(c.options);
    const std::string out = d + "out.cram";
    ProgramResult w = writeCram(d, c.options, out);
    ASSERT_EQ(w.exit_code, 0) << w.err;
    std::vector<std::string> seen;
    for (const std::string& line : bamtest::lines(run("python3 " + kTools + "cram_census.py --series " + out))) {
      std::vector<std::string> f;
      for (size_t at = 0;;) {
        size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      const size_t n = std::stoul(f[1]);
      ASSERT_LT(n, 100u);
      if (n >= seen.size()) seen.resize(n + 1);
      if (f[2] == "series" && (f[3] == "NF" || f[3] == "NP"))
        seen[n] += (seen[n].empty() ? "" : " ") + f[3];
    }
    EXPECT_EQ(seen, c.linked);
    expectReadsBack(d, out, input);
  }
}

// Bases equal to the reference are compared many at a time; a block with
// a difference goes base by base. One substitution at every offset of a
// read, at both parities of the read and of the reference position, next
// to reads without one, on a reference of upper-case bases and on one with
// lower-case and ambiguity letters (compared by the slower road), reads
// back to the input at both versions.
TEST(CramBases, ASubstitutionAtEveryOffsetComesBack) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  TempDir dir;
  std::mt19937 rng(17);
  const std::string upper = "ACGT", mixed = "ACGTACGTacgtNRY";
  std::string fasta, sam = "@HD\tVN:1.6\tSO:coordinate\n";
  std::vector<std::string> contigs;
  for (const std::string* letters : {&upper, &mixed}) {
    std::string bases;
    for (int i = 0; i < 200; ++i) bases += (*letters)[rng() % letters->size()];
    const std::string name = letters == &upper ? "up" : "mixed";
    fasta += ">" + name + "\n" + bases + "\n";
    sam += "@SQ\tSN:" + name + "\tLN:200\n";
    contigs.push_back(bases);
  }
  std::string records;
  for (size_t c = 0; c < contigs.size(); ++c) {
    const char* name = c == 0 ? "up" : "mixed";
    for (int pos : {21, 22}) {  // 1-based: both parities of the reference
      for (int clip : {0, 1}) {  // a soft clip shifts the read's parity
        std::string read = clip ? "T" : "";
        for (int i = 0; i < 40 - clip; ++i) {
          const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(contigs[c][pos - 1 + i])));
          read += upper.find(b) == std::string::npos ? 'A' : b;
        }
        const std::string cigar = clip ? "1S39M" : "40M";
        for (int k = clip - 1; k < 40; ++k) {  // k below the clip: no substitution
          std::string seq = read;
          if (k >= clip) seq[k] = seq[k] == 'A' ? 'C' : 'A';
          records += "s" + std::to_string(k) + "_" + std::to_string(pos) + "_" + std::to_string(clip) + "\t0\t" +
                     name + "\t" + std::to_string(pos) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
                     std::string(40, 'I') + "\tRG:Z:g\n";
        }
      }
    }
  }
  dir.write("ref.fa", fasta);
  dir.write("in.sam", sam + "@RG\tID:g\tSM:s\n" + records);
  const std::string d = dir.path() + "/";
  run("samtools faidx " + d + "ref.fa && samtools sort -o " + d + "in.bam " + d + "in.sam 2>/dev/null && samtools index " +
      d + "in.bam");
  const std::string input = run("samtools view " + d + "in.bam");
  ASSERT_EQ(bamtest::lines(input).size(), 2u * 2 * 2 * 41 - 4);
  for (const char* options : {"version=3.0", "version=2.1"}) {
    SCOPED_TRACE(options);
    const std::string out = d + "out.cram";
    ProgramResult w = writeCram(d, options, out);
    ASSERT_EQ(w.exit_code, 0) << w.err;
    expectReadsBack(d, out, input);
  }
}

// The written header carries the digest of every contig, as samtools dict
// computes it from the reference; a digest in the input that does not match
// the reference is refused, naming the contig, before any output exists.
TEST(CramHeader, EverySequenceLineCarriesTheReferenceDigest) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  TempDir dir;
  std::mt19937 rng(5);
  dir.write("ref.fa", test_support::randomFastaRecord(rng, "a", 900) + test_support::randomFastaRecord(rng, "b", 700));
  const std::string d = dir.path() + "/";
  run("samtools faidx " + d + "ref.fa");
  std::string digests;  // "name md5" per contig, from samtools
  for (const std::string& line : bamtest::lines(run("samtools dict " + d + "ref.fa | grep '^@SQ'"))) {
    std::string sn = line.substr(line.find("SN:") + 3), m5 = line.substr(line.find("M5:") + 3);
    digests += sn.substr(0, sn.find('\t')) + " " + m5.substr(0, 32) + "\n";
  }
  const std::string bDigest = digests.substr(digests.find("\nb ") + 3, 32);
  const std::string body = "r\t0\ta\t10\t60\t8M\t*\t0\t0\tACGTACGT\tIIIIIIII\tRG:Z:g\n";
  for (const std::string& m5 : {std::string("\tM5:") + bDigest, std::string(), std::string("\tM5:0123")}) {
    SCOPED_TRACE(m5);
    dir.write("in.sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:a\tLN:900\n@SQ\tSN:b\tLN:700" + m5 +
                            "\n@RG\tID:g\tSM:s\n" + body);
    run("samtools view -b -o " + d + "in.bam " + d + "in.sam && samtools index " + d + "in.bam");
    const std::string out = d + "out.cram";
    ProgramResult w = runProgram(kDriver, {"-r", d + "ref.fa", "-i", d + "in.bam", "--algo", "ReadWriter", out});
    if (m5 == "\tM5:0123") {
      EXPECT_EQ(w.exit_code, 1);
      EXPECT_NE(w.err.find("M5 of @SQ b (0123) does not match the reference"), std::string::npos) << w.err;
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    ASSERT_EQ(w.exit_code, 0) << w.err;
    std::string written;
    for (const std::string& line : bamtest::lines(run("samtools view -H " + out + " | grep '^@SQ'"))) {
      std::string sn = line.substr(line.find("SN:") + 3);
      size_t at = line.find("M5:");
      written += sn.substr(0, sn.find('\t')) + " " + (at == std::string::npos ? "" : line.substr(at + 3, 32)) + "\n";
    }
    EXPECT_EQ(written, digests);
    std::filesystem::remove(out);
  }
}

// Many small contigs: their records share containers of several
// references unless told otherwise; without a reference, or with the
// reference carried in the file, readers need none. Every setting reads
// back to the input through samtools and the driver, and samtools index
// agrees with the .crai.
// The repository's simulation of every record kind a writer meets (two
// read groups, duplicates, secondary, supplementary and QC-failed records,
// SEQ and QUAL '*', clips, insertions, long D and N, tags of every type,
// 2000 small contigs, unplaced pairs) reads back through samtools to the
// input's records at both versions over the writing settings. Version 2.1
// gives a mapped SEQ '*' the reference's bases, as every 2.1 writer does.
TEST(CramSimulation, EveryRecordKindRoundTripsThroughSamtools) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "python3");
  TempDir dir;
  const std::string d = dir.path() + "/";
  run(KORV_SOURCE_DIR "/scripts/simulate-cram-reads --pairs " + std::string(kSanitizedBuild ? "300" : "2500") +
      " --large-size 150000 --threads 2 " + d + "sim 2>/dev/null");
  const std::string sim = d + "sim/";
  run("samtools view -x MD -x NM " + sim + "reads.bam > " + d + "in.sam");
  const std::string refs = "REF_PATH=" + d + "cache/%s REF_CACHE=" + d + "cache/%s ";
  for (const char* version : {"2.1", "3.0"}) {
    for (const char* extra : {"compressor=gzip,compression_level=0", "compressor=bzip2,compression_level=1",
                              "compressor=lzma,compression_level=5", "compressor=rans,compression_level=9",
                              "compressor=gzip+bzip2+lzma+rans,compression_level=9", "embed_ref=1", "no_ref=1",
                              "multi_ref_per_slice=1", "reads_per_slice=1000", "bases_per_container=1000"}) {
      // The sanitizer build keeps the settings whose code paths differ; the
      // single-codec and size settings add only time there.
      if (kSanitizedBuild && (std::strncmp(extra, "compressor=", 11) == 0 ||
                              std::strstr(extra, "_per_") != nullptr) &&
          std::strstr(extra, "+") == nullptr && std::strcmp(extra, "multi_ref_per_slice=1") != 0)
        continue;
      const std::string options = std::string("version=") + version + "," + extra;
      SCOPED_TRACE(options);
      const std::string out = d + "out.cram";
      ProgramResult w = runProgram(kDriver, {"-t", "3", "-r", sim + "ref.fa", "-i", sim + "reads.bam", "--algo",
                                             "ReadWriter", "--cram_write_options", options, out});
      ASSERT_EQ(w.exit_code, 0) << w.err;
      EXPECT_EQ(run("samtools quickcheck " + out + " && echo ok"), "ok\n");
      run(refs + "samtools view -x MD -x NM -T " + sim + "ref.fa " + out + " > " + d + "out.sam");
      ProgramResult cmp = test_support::runShell("python3 " + kTools + "compare_sam_records.py --star-seq-any " + d +
                                                 "in.sam " + d + "out.sam");
      EXPECT_EQ(cmp.exit_code, 0) << cmp.out << cmp.err;
      if (std::string(version) == "3.0") {
        // Only 2.1 may fill in SEQ '*'.
        cmp = test_support::runShell("python3 " + kTools + "compare_sam_records.py " + d + "in.sam " + d + "out.sam");
        EXPECT_EQ(cmp.exit_code, 0) << cmp.out << cmp.err;
      }
    }
  }
}

TEST(CramSmallContigs, SettingsReadBackAndIndexAsSamtoolsDoes) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim");
  TempDir dir;
  std::mt19937 rng(17);
  std::string fasta;
  for (int i = 0; i < 300; ++i)
    fasta += test_support::randomFastaRecord(rng, ("c" + std::to_string(i)).c_str(), 800 + static_cast<int>(rng() % 3200));
  dir.write("ref.fa", fasta);
  const std::string d = dir.path() + "/";
  run("cd " + d + " && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && wgsim -S 5 -N " +
      std::to_string(kSanitizedBuild ? 3000 : 20000) +
      " -1 100 -2 100 ref.fa r1.fq r2.fq >/dev/null 2>&1 && bwa mem -t 2 -R '@RG\\tID:rg\\tSM:s' ref.fa r1.fq r2.fq "
      "2>/dev/null | samtools sort -o in.bam - 2>/dev/null && samtools index in.bam");
  const std::string input = run("samtools view -x MD -x NM " + d + "in.bam");
  const std::string noRef = "REF_PATH=" + d + "none/%s REF_CACHE=" + d + "none/%s ";
  struct Case {
    std::string options;
    bool multi;         // containers of several references
    bool selfContained;  // readable without the reference
  };
  for (const Case& c : {Case{"version=3.0", true, false}, Case{"version=2.1", true, false},
                        Case{"version=3.0,multi_ref_per_slice=1", true, false},
                        Case{"version=2.1,multi_ref_per_slice=0", false, false},
                        Case{"version=3.0,no_ref=1", true, true}, Case{"version=2.1,no_ref=1", true, true},
                        Case{"version=3.0,embed_ref=1", false, true}, Case{"version=2.1,embed_ref=1", false, true}}) {
    SCOPED_TRACE(c.options);
    const std::string out = d + "out.cram";
    ProgramResult w = runProgram(kDriver, {"-t", "3", "-r", d + "ref.fa", "-i", d + "in.bam", "--algo", "ReadWriter",
                                           "--cram_write_options", c.options, out});
    ASSERT_EQ(w.exit_code, 0) << w.err;
    EXPECT_EQ(run(noRef + "samtools view -x MD -x NM -T " + d + "ref.fa " + out), input);
    if (c.selfContained) {
      EXPECT_EQ(run(noRef + "samtools view -x MD -x NM " + out), input);
    }
    ProgramResult back = runProgram(kDriver, {"-r", d + "ref.fa", "-i", out, "--algo", "ReadWriter", d + "back.bam"});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(run("samtools view -x MD -x NM " + d + "back.bam"), input);
    const std::string refs = run("python3 " + kTools + "cram_census.py --refs " + out);
    EXPECT_EQ(refs.find("\t-2:") != std::string::npos || refs.find(" -2:") != std::string::npos, c.multi) << refs;
    run("cp " + out + " " + d + "theirs.cram && samtools index " + d + "theirs.cram");
    EXPECT_EQ(run("zcat " + out + ".crai"), run("zcat " + d + "theirs.cram.crai"));
  }
  // Block methods follow the compressor setting (gzip is always allowed);
  // the compression headers use the five codecs a writer needs.
  struct Census {
    std::string options, methods;
  };
  for (const Census& c : {Census{"compressor=gzip", "GZIP RAW "}, Census{"compressor=bzip2", "BZIP2 GZIP RAW "},
                          Census{"compressor=lzma", "GZIP LZMA RAW "},
                          Census{"compressor=rans", "GZIP RANS0 RANS1 RAW "},
                          Census{"compression_level=0", "RAW "}}) {
    SCOPED_TRACE(c.options);
    const std::string out = d + "census.cram";
    ASSERT_EQ(runProgram(kDriver, {"-r", d + "ref.fa", "-i", d + "in.bam", "--algo", "ReadWriter",
                                   "--cram_write_options", c.options, out}).exit_code, 0);
    EXPECT_EQ(run("python3 " + kTools + "cram_census.py --methods " + out + " | tr '\\n' ' '"), c.methods);
    EXPECT_EQ(run("python3 " + kTools + "cram_census.py --series " + out + " | cut -f5 | sort -u | tr '\\n' ' '"),
              " BETA BYTE_ARRAY_LEN BYTE_ARRAY_STOP EXTERNAL HUFFMAN ");
  }
  // Gathering small contigs happens at the merge, in shard order: the
  // thread count changes no byte after the header (whose @PG differs).
  for (const char* t : {"1", "3"})
    ASSERT_EQ(runProgram(kDriver, {"-t", t, "-r", d + "ref.fa", "-i", d + "in.bam", "--algo", "ReadWriter",
                                   d + "t" + t + ".cram"}).exit_code, 0);
  const std::string skip = std::to_string(std::stoll(run("zcat " + d + "t1.cram.crai | head -1 | cut -f4")));
  EXPECT_EQ(run("cmp -i " + skip + " " + d + "t1.cram " + d + "t3.cram && echo same"), "same\n");
}

TEST_F(CramOutput, RefusedSetUpsLeaveNoOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int exit = 1;
  };
  const std::string out = path("refused.cram");
  dir_->write("other.fa", ">s1\nACGT\n");
  run("samtools faidx " + path("other.fa"));
  for (const Case& c : {
           Case{{"-i", path("in.bam"), "--algo", "ReadWriter", out}, "CramWriter: cram output requires reference"},
           Case{{"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "ReadWriter", "--cram_write_options",
                 "colour=blue", out},
                "cram_write_options: Unknown option keys: colour"},
           Case{{"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "ReadWriter", "--cram_write_options",
                 "version=2.2,zz=1,colour=blue", out},
                "cram_write_options: Unknown option keys: colour, zz"},
           Case{{"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "ReadWriter", "--cram_write_options",
                 "version=3.1", out},
                "cram_write_options: Invalid version value 3.1 (versions written: 2.1, 3.0)"},
           Case{{"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "Realigner", "--cram_write_options",
                 "compressor=gzip+zstd", out},
                "cram_write_options: Invalid compressor value zstd"},
           Case{{"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "ReadWriter", "--cram_write_options",
                 "reads_per_slice=0", out},
                "Invalid reads_per_slice value 0"},
           Case{{"-r", path("other.fa"), "-i", path("in.bam"), "--algo", "ReadWriter", out},
                "BAM file " + path("in.bam") + " has 1 contig that the reference " + path("other.fa") + " lacks: s2"},
           Case{{"-r", path("ref.fa"), "-i", path("in.bam"), "--algo", "ReadWriter", "--output_format", "CRAM",
                 "--cram_write_options", "output_index_file=", "/dev/full"},
                "Failed to write to /dev/full, No space left on device", 255},
       }) {
    SCOPED_TRACE(c.message);
    ProgramResult r = driver(c.args);
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".crai"));
  }
  // A disk that fills up (here a file-size limit) part-way: the error names
  // the file and nothing is left, neither the output, its indexes nor parts.
  TempDir full;
  const std::string limited = full / "limited.cram";
  ProgramResult r = runProgram("/bin/sh", {"-c", "ulimit -f 20; exec '" + kDriver + "' -t 3 -r '" + path("ref.fa") +
                                                     "' -i '" + path("in.bam") + "' --algo ReadWriter '" + limited +
                                                     "'"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.err.find("Failed to write to"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(run("ls -A " + full.path()), "");
}

}  // namespace
