// The ReadWriter algo end to end through the driver, with samtools as the
// oracle: records, order, header, index queries, thread-count independence,
// intervals, usage and the errors a user meets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "readdata/bam/bam_test_support.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"
#include "test_support.h"

using bamtest::lines;
using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

std::string sortedLines(const std::string& text) {
  std::vector<std::string> v = lines(text);
  std::sort(v.begin(), v.end());
  std::string out;
  for (const std::string& l : v) out += l + "\n";
  return out;
}

// Every read gets a read group; the generator leaves the unplaced without.
std::string withReadGroups(const std::string& body) {
  std::string out;
  for (const std::string& l : lines(body))
    out += l + (l.find("\tRG:Z:") == std::string::npos ? "\tRG:Z:rg1\n" : "\n");
  return out;
}

// Two inputs over c1..c3 (500 kb each) with their own read groups, @PG and
// @CO lines. The first also holds spliced reads spanning 40 kb and 70 kb,
// and reads placed around the gap of the interval test.
struct Inputs {
  bamtest::TempDir dir;
  std::string a, b;
  Inputs() {
    std::string samA = dir.file("a.sam");
    bamtest::generateSam(samA, 24000, 7);
    std::string text = test_support::readFile(samA);
    size_t firstRead = text.find("\nr0\t") + 1;
    std::string header = text.substr(0, firstRead);
    std::string body = withReadGroups(text.substr(firstRead));
    header += "@PG\tID:alignerA\tPN:align\n@CO\tfirst input\n";
    std::mt19937 rng(5);
    auto seq = [&](int n) {
      std::string s(n, 'A');
      for (char& c : s) c = "ACGT"[rng() % 4];
      return s;
    };
    std::string extra;
    auto add = [&](const std::string& name, int pos1, const std::string& cigar, int len) {
      extra += name + "\t0\tc1\t" + std::to_string(pos1) + "\t60\t" + cigar + "\t*\t0\t0\t" +
               seq(len) + "\t*\tRG:Z:rg1\tPG:Z:alignerA\n";
    };
    add("span40k", 200000, "50M40000N50M", 100);
    add("span70k", 260000, "50M70000N50M", 100);
    add("beforeFirst", 99950, "100M", 100);
    add("endsInGap", 109950, "100M", 100);
    add("gapOnly", 115000, "100M", 100);
    add("gapInto", 119950, "100M", 100);
    writeAndSort(samA, header + body + extra, a = dir.file("a.bam"));

    std::string samB = dir.file("b.sam");
    bamtest::generateSam(samB, 6000, 9);
    text = test_support::readFile(samB);
    firstRead = text.find("\nr0\t") + 1;
    header = text.substr(0, firstRead);
    body = withReadGroups(text.substr(firstRead));
    // Its own read group; names kept apart from the first input's.
    auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
      return s;
    };
    header = replaceAll(header, "ID:rg1\tSM:s", "ID:rg2\tSM:t\tPL:ILLUMINA");
    header += "@PG\tID:alignerB\tPN:align\n@CO\tsecond input\n";
    body = replaceAll(replaceAll(body, "RG:Z:rg1", "RG:Z:rg2"), "\nr", "\nb");
    body = replaceAll(body, "\nu", "\nbu");
    body = "b" + body.substr(1);
    writeAndSort(samB, header + body, b = dir.file("b.bam"));
  }
  void writeAndSort(const std::string& sam, const std::string& text, const std::string& bam) {
    bamtest::writeFile(sam, text);
    bamtest::samToBam(sam, bam, true);
  }
};

Inputs* shared_inputs = nullptr;

class ReadWriterRun : public ::testing::Test {
 protected:
  // Built on first use: the usage test runs without them, and each test
  // runs in a process of its own under ctest.
  static Inputs& inputs() {
    if (!shared_inputs) shared_inputs = new Inputs;
    return *shared_inputs;
  }
  static void TearDownTestSuite() {
    delete shared_inputs;
    shared_inputs = nullptr;
  }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip"); }
  std::string file(const std::string& name) { return inputs().dir.file(name); }
};

ProgramResult drive(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return runProgram(kDriver, args, env);
}

// The records of the inputs as the output should hold them: PG aux fields
// dropped, as a sorted multiset.
std::string expectedRecords(const std::string& views) {
  std::string out;
  for (std::string l : lines(views)) {
    size_t pg = l.find("\tPG:Z:");
    if (pg != std::string::npos) l.erase(pg, l.find('\t', pg + 1) - pg);
    out += l + "\n";
  }
  return sortedLines(out);
}

// The first BGZF blocks that hold the header: their total size.
size_t headerBytes(const std::string& bam) {
  std::string bytes = test_support::readFile(bam);
  BAMImpl h(bam);
  h.open("r");
  h.readHeader();
  size_t raw = 12 + h.header->textLength;
  for (int32_t i = 0; i < h.header->targetCount; ++i) raw += 9 + std::strlen(h.header->targetNames[i]);
  size_t at = 0, payload = 0;
  while (payload < raw) {
    size_t size = static_cast<uint8_t>(bytes[at + 16]) | static_cast<uint8_t>(bytes[at + 17]) << 8;
    size_t block = size + 1;
    uint32_t isize;
    std::memcpy(&isize, bytes.data() + at + block - 4, 4);
    payload += isize;
    at += block;
  }
  return at;
}

// Index contents with every offset moved back by the header's blocks.
std::vector<uint64_t> indexOffsets(const std::string& bam, size_t header) {
  BamIndex idx(bam, "0");
  idx.load(bam);
  std::vector<uint64_t> out;
  uint64_t shift = uint64_t{header} << 16;
  for (int32_t t = 0; t < idx.contigCount; ++t) {
    for (const auto& [bin, chunks] : idx.binMaps[t]) {
      out.push_back(bin);
      for (size_t k = 0; k < chunks.size(); ++k) {
        bool counts = bin == 37450 && k == 1;  // the statistics bin's read counts
        out.push_back(counts ? chunks[k].first : chunks[k].first - shift);
        out.push_back(counts ? chunks[k].second : chunks[k].second - shift);
      }
    }
    for (uint64_t v : idx.linear[t]) out.push_back(v ? v - shift : 0);
  }
  out.push_back(idx.noCoorCount);
  return out;
}

}  // namespace

TEST_F(ReadWriterRun, OutputHoldsEveryReadSortedAndIndexedLikeTheOracle) {
  std::string out = file("out.bam");
  std::string tmp = file("tmp1");
  std::filesystem::create_directories(tmp);
  ProgramResult r = drive({"-t", "4", "-i", inputs().a, "-i", inputs().b, "--algo", "ReadWriter", out},
                          {{"KORVANTA_TMPDIR", tmp.c_str()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  run("samtools quickcheck '" + out + "'");

  // The records, as a multiset, without PG fields; then the order.
  EXPECT_EQ(sortedLines(run("samtools view '" + out + "'")),
            expectedRecords(run("samtools view '" + inputs().a + "'") +
                            run("samtools view '" + inputs().b + "'")));
  std::vector<std::string> recs = lines(run("samtools view '" + out + "' | cut -f 3,4"));
  bool unplacedSeen = false;
  std::string lastContig;
  long lastPos = -1;
  for (const std::string& l : recs) {
    std::string contig = l.substr(0, l.find('\t'));
    long pos = std::stol(l.substr(l.find('\t') + 1));
    if (contig == "*") {
      unplacedSeen = true;
      continue;
    }
    ASSERT_FALSE(unplacedSeen) << "placed read after unplaced: " << l;
    if (contig == lastContig) {
      ASSERT_LE(lastPos, pos) << l;
    } else {
      ASSERT_LT(lastContig, contig);
    }
    lastContig = contig;
    lastPos = pos;
  }
  EXPECT_TRUE(unplacedSeen);
  std::string merged = file("merged_oracle.bam");
  run("samtools merge -f -o '" + merged + "' '" + inputs().a + "' '" + inputs().b + "'");
  run("samtools index '" + merged + "'");
  EXPECT_EQ(run("samtools flagstat '" + out + "'"), run("samtools flagstat '" + merged + "'"));
  EXPECT_EQ(run("samtools idxstats '" + out + "'"), run("samtools idxstats '" + merged + "'"));

  // The header: fixed @HD, contigs, both read groups, our @PG only, comments.
  std::string cl = kDriver + " -t 4 -i " + inputs().a + " -i " + inputs().b +
                   " --algo ReadWriter " + out;
  EXPECT_EQ(run("samtools view --no-PG -H '" + out + "'"),
            "@HD\tVN:1.5\tSO:coordinate\n"
            "@SQ\tSN:c1\tLN:500000\n@SQ\tSN:c2\tLN:500000\n@SQ\tSN:c3\tLN:500000\n"
            "@RG\tID:rg1\tSM:s\n@RG\tID:rg2\tSM:t\tPL:ILLUMINA\n"
            "@PG\tID:korvanta-ReadWriter\tVN:korvanta-genomics-201704.03\tCL:" + cl + "\n"
            "@CO\tfirst input\n@CO\tsecond input\n");

  // Region queries through our .bai answer as samtools' own index.
  std::string copy = file("oracle_index.bam");
  std::filesystem::copy_file(out, copy, std::filesystem::copy_options::overwrite_existing);
  run("samtools index '" + copy + "'");
  std::vector<std::string> regions = {"c1:200000-200100", "c1:220000-230000", "c1:240001-240100",
                                      "c1:280000-300000", "c1:330000-330200", "c1",
                                      "c3:499000-500000", "*"};
  std::mt19937 rng(17);
  while (regions.size() < 30) {
    int beg = 1 + static_cast<int>(rng() % 490000);
    regions.push_back("c" + std::to_string(1 + rng() % 3) + ":" + std::to_string(beg) + "-" +
                      std::to_string(beg + static_cast<int>(rng() % 30000)));
  }
  // One samtools run per side lists every region's reads in turn; only a
  // difference is narrowed down region by region.
  std::string all;
  for (const std::string& region : regions) all += " '" + region + "'";
  if (run("samtools view -X '" + out + "' '" + out + ".bai'" + all) !=
      run("samtools view '" + copy + "'" + all)) {
    for (const std::string& region : regions)
      EXPECT_EQ(run("samtools view -X '" + out + "' '" + out + ".bai' '" + region + "'"),
                run("samtools view '" + copy + "' '" + region + "'"))
          << region;
  }

  // Summary, and nothing left behind: no parts, no header scratch file.
  EXPECT_NE(r.err.find("output file size: " + std::to_string(std::filesystem::file_size(out))),
            std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(inputs().dir.path())) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("out.bam_"), std::string::npos) << name;
  }
}

TEST_F(ReadWriterRun, OutputDoesNotDependOnThreadCount) {
  // The @PG line records the command line, thread count included. Both
  // runs write the same path, so their command lines differ in the thread
  // count only, and the outputs in that one character of the header: the
  // data after the header blocks is the same byte for byte, and so is the
  // index once its offsets are taken from the header's end.
  std::string out = file("threads.bam");
  std::string one = file("t1.bam"), eight = file("t8.bam");
  for (const auto& [threads, kept] : {std::pair{"1", one}, std::pair{"8", eight}}) {
    ProgramResult r = drive({"-t", threads, "-i", inputs().a, "--algo", "ReadWriter", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::filesystem::rename(out, kept);
    std::filesystem::rename(out + ".bai", kept + ".bai");
  }
  std::string raw1 = run("bgzip -dc '" + one + "'"), raw8 = run("bgzip -dc '" + eight + "'");
  ASSERT_EQ(raw1.size(), raw8.size());
  std::vector<size_t> differ;
  for (size_t i = 0; i < raw1.size() && differ.size() < 4; ++i)
    if (raw1[i] != raw8[i]) differ.push_back(i);
  ASSERT_EQ(differ.size(), 1u);
  size_t at = differ[0];
  EXPECT_EQ(raw1.substr(at - 3, 4), "-t 1");
  EXPECT_EQ(raw8.substr(at - 3, 4), "-t 8");
  EXPECT_LT(raw1.rfind("\tCL:", at), at);
  EXPECT_GT(raw1.rfind("\tCL:", at), raw1.rfind("@PG\tID:korvanta-ReadWriter", at));
  EXPECT_EQ(raw1.find('\n', raw1.rfind("\tCL:", at)), raw1.find('\n', at));

  size_t h1 = headerBytes(one), h8 = headerBytes(eight);
  std::string b1 = test_support::readFile(one), b8 = test_support::readFile(eight);
  EXPECT_TRUE(b1.substr(h1) == b8.substr(h8));
  EXPECT_EQ(indexOffsets(one, h1), indexOffsets(eight, h8));
  // The one character may change the header's compressed size by a byte,
  // which moves every offset of the index alike; when it does not, the
  // index files are identical.
  if (h1 == h8) {
    EXPECT_TRUE(test_support::readFile(one + ".bai") == test_support::readFile(eight + ".bai"));
  }
}

TEST_F(ReadWriterRun, OneInputKeepsItsRecordsAndGetsTheOraclesIndex) {
  // One sorted input written at the default level: blocks whose records
  // pass unchanged are taken over from it, the others compressed again
  // (its few reads with a PG field lose it). The index answers as the
  // one samtools makes of the output.
  std::string out = file("one.bam");
  ProgramResult r = drive({"-t", "3", "-i", inputs().a, "--algo", "ReadWriter", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  run("samtools quickcheck '" + out + "'");
  // In the input's order, PG fields dropped.
  std::string want;
  for (std::string l : lines(run("samtools view '" + inputs().a + "'"))) {
    size_t pg = l.find("\tPG:Z:");
    if (pg != std::string::npos) l.erase(pg, l.find('\t', pg + 1) - pg);
    want += l + "\n";
  }
  EXPECT_TRUE(run("samtools view '" + out + "'") == want);
  std::string copy = file("one_oracle.bam");
  std::filesystem::copy_file(out, copy, std::filesystem::copy_options::overwrite_existing);
  run("samtools index '" + copy + "'");
  EXPECT_EQ(run("samtools idxstats '" + out + "'"), run("samtools idxstats '" + copy + "'"));
  std::string regions;
  for (const char* region : {"c1:1-50000", "c1:199000-201000", "c2:250000-400000", "c3", "*"})
    regions += std::string(" ") + region;
  EXPECT_TRUE(run("samtools view -X '" + out + "' '" + out + ".bai'" + regions) ==
              run("samtools view '" + copy + "'" + regions));
}

TEST_F(ReadWriterRun, IntervalsWriteEachReadOnce) {
  std::string out = file("iv.bam");
  ProgramResult r = drive({"-t", "3", "-i", inputs().a, "--interval",
                           "c1:100001-110000,c1:120001-130000,NO_COOR", "--algo", "ReadWriter",
                           out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string got = run("samtools view '" + out + "'");
  // Every read overlapping an interval once (the multi-region iterator
  // yields each once), then the unplaced reads.
  EXPECT_EQ(sortedLines(got),
            expectedRecords(run("samtools view -M '" + inputs().a +
                                "' c1:100001-110000 c1:120001-130000") +
                            run("samtools view '" + inputs().a + "' '*'")));
  for (const char* name : {"beforeFirst", "endsInGap", "gapInto"})
    EXPECT_EQ(run("samtools view '" + out + "' | grep -c '^" + name + "\t' || true"), "1\n")
        << name;
  EXPECT_EQ(run("samtools view '" + out + "' | grep -c '^gapOnly\t' || true"), "0\n");
}

TEST_F(ReadWriterRun, UsageInHelpMode) {
  ProgramResult r = drive({"--help", "--algo", "ReadWriter"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n"
            "         --algo ReadWriter [algo_options] output.bam\n\n"
            "Options for ReadWriter:\n"
            "      --bam_compression BAM compression: 0-9, 0-faster, 9-better (default: 6)\n"
            "      --output_format   Output file format: BAM or CRAM (default: BAM)\n"
            "      --cram_write_options\n"
            "                        CRAM output options\n");
}

TEST_F(ReadWriterRun, ErrorsEndTheRunWithAClearMessage) {
  std::string out = file("err.bam");
  std::string idx = file("err_index.bai");
  const std::string& in = inputs().a;
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;
  } cases[] = {
      {{"-i", in, "--algo", "ReadWriter"}, 1, "ReadWriter: missing output file\n"},
      {{"-i", in, "--algo", "ReadWriter", out, out}, 1, "ReadWriter: extra argument after output\n"},
      {{"--algo", "ReadWriter", out}, 1, "ReadWriter: missing bam input\n"},
      {{"-i", in, "--algo", "ReadWriter", "--no_such", out}, 1, "ReadWriter: unknown option\n"},
      {{"-i", in, "--algo", "ReadWriter", "--bam_compression", "10", out}, 1,
       "ReadWriter: Invalid bam_compression value 10\n"},
      {{"-i", in, "--algo", "ReadWriter", "--bam_compression", "fast", out}, 1,
       "ReadWriter: Invalid bam_compression value fast\n"},
      {{"-i", in, "--algo", "ReadWriter", "--bam_compression", "0x5", out}, 1,
       "ReadWriter: Invalid bam_compression value 0x5\n"},
      {{"-i", in, "--algo", "ReadWriter", "--bam_compression", "5,0", out}, 1,
       "ReadWriter: Invalid bam_compression value 5,0\n"},
      {{"-i", in, "--algo", "ReadWriter", "--cram_write_options", "bam_compression=-1", out}, 1,
       "ReadWriter: Invalid bam_compression value -1\n"},
      {{"-i", in, "--algo", "ReadWriter", "--output_format", "sam", out}, 255,
       "ReadWriter: Invalid output_format sam\n"},
      {{"-i", in, "--algo", "ReadWriter", file("x.cram")}, 1,
       "CramWriter: cram output requires reference\n"},
      {{"-i", in, "--algo", "ReadWriter", "--output_format", "cRaM", out}, 1,
       "CramWriter: cram output requires reference\n"},
      {{"-i", in, "--algo", "ReadWriter", file("missing/dir/out.bam")}, 1,
       "cannot open file " + file("missing/dir/out.bam") + ", No such file or directory\n"},
      {{"-i", in, "--algo", "ReadWriter", "--cram_write_options", "output_index_file=" + idx,
        "/dev/full"},
       255, "Failed to write to file /dev/full, No space left on device\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = drive(c.args);
    std::string cmd;
    for (const std::string& a : c.args) cmd += " " + a;
    EXPECT_EQ(r.exit_code, c.exit) << cmd << "\n" << r.err;
    ASSERT_GE(r.err.size(), c.message.size()) << cmd << "\n" << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << cmd << "\n" << r.err;
  }
  // Refused before the run: no output is begun.
  EXPECT_FALSE(std::filesystem::exists(file("x.cram")));
  // A level written with a '+' is the level.
  ProgramResult plus = drive({"-i", in, "--algo", "ReadWriter", "--bam_compression", "+5", file("plus.bam")});
  EXPECT_EQ(plus.exit_code, 0) << plus.err;
  // Beyond a file-size limit the write fails with its reason.
  ProgramResult r = runProgram("/bin/sh", {"-c", "ulimit -f 100; exec '" + kDriver + "' -i '" + in +
                                                     "' --algo ReadWriter '" + out + "'"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
}
