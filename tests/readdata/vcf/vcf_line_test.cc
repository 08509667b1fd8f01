/*
 * Checks how VCFLine splits a text line into columns, derives its 0-based start and its end, and
 * iterates over INFO or sample fields. Parsed keeps the text and parses it on construction; walk
 * then collects what a FieldIterator yields into pairs that can be compared whole.
 */
#include "readdata/vcf/vcf_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The buffer is a member because parse works on writable memory that must live as long as the
// line.
struct Parsed {
  std::string buf;
  VCFLine line;
  int rc;
  explicit Parsed(const std::string& text) : buf(text) { rc = line.parse(buf.data()); }
};

// Sample -1 walks INFO, 0 and up a sample column. Keys and values are copied by length, and a
// negative index ends the walk, at once if there is nothing to read.
std::vector<std::pair<std::string, std::string>> walk(const VCFLine& l, int sample) {
  std::vector<std::pair<std::string, std::string>> out;
  for (VCFLine::FieldIterator it(l, sample); it.index >= 0; it.next())
    out.emplace_back(std::string(it.key, it.keyLength), std::string(it.value, it.valueLength));
  return out;
}

TEST(VCFLine, ParseColumnsAndEnd) {
  // Without an END key the end is start plus REF length: 99 + 3 = 102. An END before POS is kept
  // as given. With no digits the start is 0 - 1, which wraps to 4294967295, and adding 2 bases
  // wraps to 1.
  struct Case {
    const char* text;
    int rc;
    uint32_t pos, end;
  } cases[] = {
      {"chr1\t100\t.\tACG\tA\t50\tPASS\tSVEND=5;END=180\tGT\t0/1", 0, 99, 180},
      {"chr1\t100\t.\tACG\tA\t50\tPASS\tXEND=5\tGT\t0/1", 0, 99, 102},
      {"chr1\t100\t.\tA\tC\t.\t.\tEND=7", 0, 99, 7},
      {"chr1\t1\t.\tA", 0, 0, 1},
      {"chr1\t5\trs1", 0, 4, 4},       // no REF: end = pos
      {"chr1\tx\t.\tAC", 0, 4294967295u, 1},  // no digits: pos wraps
      {"chr1\t5", -1, 0, 0},
      {"chr1", -1, 0, 0},
  };
  for (const auto& c : cases) {
    Parsed p(c.text);
    ASSERT_EQ(p.rc, c.rc) << c.text;
    if (c.rc) continue;
    EXPECT_EQ(p.line.pos, c.pos) << c.text;
    EXPECT_EQ(p.line.end, c.end) << c.text;
  }

  Parsed full("chr2\t7\tid\tA\tT\t9.5\tq10\tDP=3\tGT:AD\t0/1:1,2\t1/1:0,3");
  const VCFLine& l = full.line;
  EXPECT_STREQ(l.text, "chr2");
  const char* cols[] = {"id", "A", "T", "9.5", "q10", "DP=3", "GT:AD", "0/1:1,2\t1/1:0,3"};
  // Column 0 is ID, and column 7 holds all samples with the tabs between them.
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(l.column(i), cols[i]) << i;
  EXPECT_TRUE(l.hasSamples());

  // Missing columns all point at the terminating NUL.
  Parsed shortLine("chr1\t5\trs1");
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(shortLine.line.offsets[i], shortLine.buf.size()) << i;
  }
  EXPECT_FALSE(shortLine.line.hasSamples());
  Parsed noSamples("chr1\t5\t.\tA\tC\t.\t.\t.\tGT");
  EXPECT_FALSE(noSamples.line.hasSamples());
  EXPECT_EQ(noSamples.line.offsets[7], noSamples.buf.size());
}

TEST(VCFLine, FieldIteration) {
  using KV = std::vector<std::pair<std::string, std::string>>;
  Parsed p("c\t1\t.\tA\tC\t.\t.\tDP=5;DB;AF=0.5,0.2\tGT:AD:DP\t0/1:3,4\t1/1:0,9:9\t./.");
  EXPECT_EQ(walk(p.line, -1), (KV{{"DP", "5"}, {"DB", ""}, {"AF", "0.5,0.2"}}));
  // Keys come from FORMAT, so a value the sample leaves off at its end is still yielded, empty.
  EXPECT_EQ(walk(p.line, 0), (KV{{"GT", "0/1"}, {"AD", "3,4"}, {"DP", ""}}));
  EXPECT_EQ(walk(p.line, 1), (KV{{"GT", "1/1"}, {"AD", "0,9"}, {"DP", "9"}}));
  EXPECT_EQ(walk(p.line, 2), (KV{{"GT", "./."}, {"AD", ""}, {"DP", ""}}));
  EXPECT_TRUE(walk(p.line, 3).empty());

  Parsed dot("c\t1\t.\tA\tC\t.\t.\t.\tGT:AD\t0/1");
  // An INFO of "." is yielded as a key without a value, not as an empty walk.
  EXPECT_EQ(walk(dot.line, -1), (KV{{".", ""}}));
  EXPECT_EQ(walk(dot.line, 0), (KV{{"GT", "0/1"}, {"AD", ""}}));

  Parsed bare("c\t1\t.\tA");
  EXPECT_TRUE(walk(bare.line, -1).empty());
  EXPECT_TRUE(walk(bare.line, 0).empty());
}

}  // namespace
