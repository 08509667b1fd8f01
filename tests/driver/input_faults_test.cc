// Damaged or misplaced input met by a real run of ReadWriter: a file cut
// short, an index that claims more reads than the file holds, reads outside
// their contig or out of order, a header that disagrees with its index, and
// inputs that are not what they seem. Each ends the run with a message
// naming the file instead of writing an output that looks complete.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "readdata/bam/bai_format.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_test_support.h"
#include "readdata/bam/read_cache_fixture.h"
#include "support/run.h"
#include "test_support.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

// Exit status and standard error of a ReadWriter run over `input`.
ProgramResult writeReads(const std::string& input, const std::string& out,
                         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-t", "3", "-i", input};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--algo", "ReadWriter", out});
  return runProgram(kDriver, args);
}

bool quickcheckPasses(const std::string& bam) {
  int status = -1;
  test_support::runCommand("samtools quickcheck '" + bam + "' 2>/dev/null", &status);
  return status == 0;
}

class InputFaults : public ::testing::Test {
 protected:
  bamtest::TempDir dir;
  std::string bam = dir.file("in.bam");
  std::string out = dir.file("out.bam");

  // Generated pairs over c1..c3 (500 kb each), every read with a read
  // group, sorted and indexed: dozens of BGZF blocks.
  void makeLargeInput() {
    std::string sam = dir.file("gen.sam");
    bamtest::generateSam(sam, 8000);
    bamtest::run("awk 'BEGIN{OFS=\"\\t\"} /^@/ || /\\tRG:Z:/ {print; next} {print $0 \"\\tRG:Z:rg1\"}' '" +
                 sam + "' > '" + dir.file("rg.sam") + "'");
    bamtest::samToBam(dir.file("rg.sam"), bam, true);
  }

  // A BAM from SAM records over c1 and c2 (1000 bases each), as given
  // (unsorted if so), with the index of `indexedAs`: the same records in an
  // order samtools indexes. Blocks are stored uncompressed, so records of
  // equal length keep every offset the same in both files.
  std::string smallInput(const std::string& name, const std::vector<std::string>& records,
                         const std::vector<std::string>& indexedAs) {
    auto write = [&](const std::string& path, const std::vector<std::string>& lines) {
      std::string sam =
          "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:1000\n"
          "@RG\tID:g\tSM:s\n";
      for (const std::string& l : lines) sam += l + "\n";
      bamtest::writeFile(path + ".sam", sam);
      bamtest::run("samtools view --no-PG -u -o '" + path + "' '" + path + ".sam' 2>/dev/null");
    };
    std::string path = dir.file(name + ".bam"), twin = dir.file(name + "_twin.bam");
    write(path, records);
    write(twin, indexedAs);
    bamtest::run("samtools index '" + twin + "'");
    std::filesystem::copy_file(twin + ".bai", path + ".bai",
                               std::filesystem::copy_options::overwrite_existing);
    return path;
  }
};

std::string read(const std::string& name, const std::string& contig, int pos1) {
  return name + "\t0\t" + contig + "\t" + std::to_string(pos1) +
         "\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g";
}

// The message must be on standard error, whole, on a line of its own.
void expectLine(const ProgramResult& r, const std::string& line, const char* what) {
  bool found = r.err.compare(0, line.size() + 1, line + "\n") == 0 ||
               r.err.find("\n" + line + "\n") != std::string::npos;
  EXPECT_TRUE(found) << what << ": no line \"" << line << "\" in\n" << r.err;
}

}  // namespace

TEST_F(InputFaults, TruncatedInputIsRefusedBeforeTheRun) {
  makeLargeInput();
  const std::string whole = test_support::readFile(bam);
  std::vector<size_t> blocks = bgzfBlockOffsets(whole);
  ASSERT_GT(blocks.size(), 10u);
  const size_t cut = blocks[blocks.size() / 2];
  const std::string marker = whole.substr(whole.size() - 28);
  const std::string index = test_support::readFile(bam + ".bai");
  std::string cutBam = dir.file("cut.bam");
  struct Case {
    const char* what;
    std::string bytes;
    bool reindex;  // index the cut file itself, as a user might
    std::string message;
  } cases[] = {
      {"cut at a block boundary, indexed after the cut", whole.substr(0, cut), true,
       cutBam + ": truncated file: missing end-of-file marker"},
      {"cut inside a block", whole.substr(0, cut + 1000), false,
       cutBam + ": truncated file: missing end-of-file marker"},
      {"marker put back, index of the whole file", whole.substr(0, cut) + marker, false,
       "Stale index for bam file " + cutBam + ": " + cutBam + ".bai does not fit the file (its records end past the "
       "end of the file); remake it with: samtools index " + cutBam},
  };
  for (const Case& c : cases) {
    bamtest::writeFile(cutBam, c.bytes);
    std::filesystem::remove(cutBam + ".bai");
    if (c.reindex)
      bamtest::run("samtools index '" + cutBam + "' 2>/dev/null");
    else
      bamtest::writeFile(cutBam + ".bai", index);
    std::filesystem::remove(out);
    ProgramResult r = writeReads(cutBam, out);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
    expectLine(r, c.message, c.what);
    EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
  }
}

TEST_F(InputFaults, ContigWithFewerReadsThanItsIndexRecordsFailsTheRun) {
  makeLargeInput();
  // The index claims one read more on c2 than the file holds there: what a
  // file cut inside c2 and given back its marker would show, had its
  // offsets still matched.
  BamIndex idx(bam, "0");
  idx.load(bam);
  std::vector<BamChunk>& stats = idx.binMaps[1].at(kBaiStatsBin);
  ASSERT_EQ(stats.size(), 2u);
  const uint64_t held = stats[1].first + stats[1].second;
  stats[1].first += 1;
  idx.save(bam + ".bai");

  ProgramResult r = writeReads(bam, out);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  expectLine(r, bam + ": truncated file: contig c2 has " + std::to_string(held) +
                    " reads but its index records " + std::to_string(held + 1) + " (or the index " + bam +
                    ".bai is damaged)",
             "whole run");
  EXPECT_FALSE(quickcheckPasses(out));  // the output is not finished

  // Only a contig read whole is held to its count.
  for (const char* intervals : {"c1,c3", "c2:1-250000,c2:250002-500000"}) {
    std::filesystem::remove(out);
    r = writeReads(bam, out, {"--interval", intervals});
    EXPECT_EQ(r.exit_code, 0) << intervals << "\n" << r.err;
  }
  // Ranges that together cover the contig are a whole contig.
  r = writeReads(bam, out, {"--interval", "c2:1-250000,c2:250001-500000"});
  EXPECT_EQ(r.exit_code, 255) << r.err;
}

TEST_F(InputFaults, ReadsOutOfPlaceEndTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> records, indexedAs;
    std::string message;  // after the path
  } cases[] = {
      {"past the contig's end",
       {read("a", "c1", 100), read("past", "c1", 1500), read("d", "c2", 10)},
       {read("a", "c1", 100), read("past", "c1", 1500), read("d", "c2", 10)},
       ": read past at c1:1500 lies past the end of its contig (length 1000)"},
      {"before the previous read",
       {read("b", "c1", 500), read("a", "c1", 100), read("d", "c2", 10)},
       {read("a", "c1", 100), read("b", "c1", 500), read("d", "c2", 10)},
       ": read a at c1:100 is not sorted: it follows a read at c1:500"},
  };
  int k = 0;
  for (const Case& c : cases) {
    std::string input = smallInput("place" + std::to_string(k++), c.records, c.indexedAs);
    std::filesystem::remove(out);
    ProgramResult r = writeReads(input, out);
    EXPECT_EQ(r.exit_code, 255) << c.what << "\n" << r.err;
    expectLine(r, input + c.message, c.what);
    EXPECT_FALSE(quickcheckPasses(out)) << c.what;
  }
}

TEST_F(InputFaults, InputsThatAreNotWhatTheySeemAreNamed) {
  // A header whose binary contig list is empty beside an index of two
  // contigs: no placed read could be found.
  std::string sq = "@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:1000\n";
  std::string noContigs = cachetest::bamWithHeaderText(
      dir, "nocontigs", "", "@HD\tVN:1.6\tSO:coordinate\n" + sq + "@RG\tID:g\tSM:s\n");
  BamIndex twoContigs(noContigs, "0");
  twoContigs.resize(2);
  twoContigs.save(noContigs + ".bai");
  std::string twin = smallInput("twin", {read("a", "c1", 100)}, {read("a", "c1", 100)});
  std::string folder = dir.file("folder.bam");
  std::filesystem::create_directory(folder);

  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      // Judged as any index that does not fit its file, whatever the dates,
      // with the fix.
      {"header and index disagree", noContigs, {},
       "Stale index for bam file " + noContigs + ": " + noContigs + ".bai does not fit the file (it indexes 2 "
       "contigs, the file's header has 0); remake it with: samtools index " + noContigs},
      {"a directory as input", folder, {}, "BAM or CRAM file " + folder + " is a directory, not a file"},
      {"missing interval file", twin, {"--interval", dir.file("targets.bed")},
       "driver: --interval " + dir.file("targets.bed") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    ProgramResult r = writeReads(c.input, out, c.extra);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
    expectLine(r, c.message, c.what);
    EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
  }
}
