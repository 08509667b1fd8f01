// A score file read whole as a stream gives every window the lines the
// indexed reader gives, in the same order, with tabix as the index maker;
// and a stream it cannot trust is refused naming it.

#include "algo/preprocess/dedup/score_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<std::string> texts(const std::vector<const VCFLine*>& lines) {
  std::vector<std::string> out;
  for (const VCFLine* line : lines) out.push_back(std::string(line->text) + ":" + std::to_string(line->pos));
  return out;
}

// Lines on two contigs, several at one position (kept in file order), a
// few that reach further than one base (REF of 40 bases) so that a window
// starting past a line's start still meets it, and a contig with one line.
TEST(ScoreFile, AStreamGivesEveryWindowTheLinesTheIndexGives) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  std::mt19937 rng(5);
  std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100000>\n##contig=<ID=c2,length=100000>\n"
                     "##contig=<ID=c3,length=100000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  int n = 0;
  for (const char* contig : {"c1", "c2"}) {
    for (int pos = 1; pos < 60000; pos += 1 + int(rng() % 700)) {
      const int copies = 1 + int(rng() % 3);
      for (int k = 0; k < copies; ++k) {
        const std::string ref = rng() % 10 == 0 ? std::string(40, 'A') : "*";
        text += std::string(contig) + "\t" + std::to_string(pos) + "\t*\t" + ref + "\t*\t*\t*\t1;2;3;4;5;r" +
                std::to_string(n++) + "\n";
      }
    }
  }
  text += "c3\t500\t*\t*\t*\t*\t*\t1;2;3;4;5;last\n";
  const std::string plain = dir.write("s.txt", text);
  int status = 0;
  const std::string out =
      test_support::runCommand("bgzip -c '" + plain + "' > '" + plain + ".gz' && tabix -p vcf '" + plain + ".gz' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string gz = plain + ".gz";
  ScoreFile indexed(gz);
  ASSERT_FALSE(indexed.streamed());
  std::unique_ptr<ScoreLines> byIndex = indexed.reader();
  const StreamedScoreLines compressed(gz), uncompressed(plain);
  EXPECT_EQ(compressed.size(), size_t(n + 1));
  for (const char* contig : {"c1", "c2", "c3", "c9"}) {
    byIndex->setContig(contig);
    // Windows moving forward as an engine's do, of several widths, some
    // starting inside a long line.
    for (uint32_t start = 0; start < 61000; start += 337) {
      const uint32_t end = start + 1 + (start * 7) % 2500;
      SCOPED_TRACE(std::string(contig) + ":" + std::to_string(start) + "-" + std::to_string(end));
      std::vector<const VCFLine*> want, fromGz, fromPlain;
      byIndex->fetch(start, end, want);
      compressed.fetch(contig, start, end, fromGz);
      uncompressed.fetch(contig, start, end, fromPlain);
      EXPECT_EQ(texts(fromGz), texts(want));
      EXPECT_EQ(texts(fromPlain), texts(want));
    }
  }
}

TEST(ScoreFile, AStreamItCannotTrustIsRefusedNamingIt) {
  TempDir dir;
  const std::string head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  struct Case {
    std::string text, refusal;  // %P: the path
  } cases[] = {
      {"", "Empty vcf file %P"},
      {"chr1\t5\t*\t*\t*\t*\t*\t1;2;3;4;5;n\n", "Unrecognized format for vcf file %P"},
      {"##fileformat=VCFv3.3\n", "Unsupported format v3.3 for vcf file %P"},
      {head + "chr1\t5\t*\t*\t*\t*\t*\t1;2;3;4;5;a\nchr1\t4\t*\t*\t*\t*\t*\t1;2;3;4;5;b\n", "Unsorted vcf file %P"},
      {head + "c1\t5\t*\t*\t*\t*\t*\ta\nc2\t5\t*\t*\t*\t*\t*\tb\nc1\t9\t*\t*\t*\t*\t*\tc\n", "Unsorted vcf file %P"},
      {head + "chr1\t5\t*\t*\t*\t*\t*\t1;2;3;4;5;a", "Truncated vcf file %P"},
      {head + "chr1\n", "Corrupted vcf file %P"},
      {head + "chr1\t4294967297\t*\t*\t*\t*\t*\tx\n",
       "Cannot read record at chr1:4294967297 (positions must lie below 4294967296) in vcf file %P"},
      {dir.path("none"), "Failed to open vcf file %P: No such file or directory"},
  };
  for (const Case& c : cases) {
    const bool missing = c.text == dir.path("none");
    const std::string path = missing ? c.text : dir.write("bad.txt", c.text);
    std::string want = c.refusal;
    want.replace(want.find("%P"), 2, path);
    SCOPED_TRACE(want);
    EXPECT_EQ(test_support::errorOf([&] { StreamedScoreLines lines(path); }), want);
  }
  // A block-gzip stream cut inside a block.
  KORV_SKIP_WITHOUT_TOOLS("bgzip");
  const std::string plain = dir.write("cut.txt", head + "chr1\t5\t*\t*\t*\t*\t*\t1;2;3;4;5;a\n");
  int status = 0;
  test_support::runCommand("bgzip -c '" + plain + "' | head -c 40 > '" + plain + ".gz'", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test_support::errorOf([&] { StreamedScoreLines lines(plain + ".gz"); }),
            "Truncated vcf file " + plain + ".gz");
}

}  // namespace
