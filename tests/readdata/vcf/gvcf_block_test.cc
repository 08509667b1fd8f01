/*
 * Checks the text form of a GQ block in both directions, and the VCF record built from a block. A
 * block becomes one tab-separated line tagged #FGQB, with 0-based start written 1-based and depths
 * and GQs run-length coded. Reader puts such text in a scratch file, and GQBlock::read takes one
 * line per call from its handle. A false return means a malformed line; at a record line or the
 * end of input it returns true and leaves the block empty, so callers must test both.
 */
#include "readdata/vcf/gvcf_block.h"

#include <gtest/gtest.h>

#include "readdata/vcf/vcf_record.h"

namespace {

// Covers 999 up to but not including 1003, so bases, dp and gq must hold four values each: reading
// refuses a line whose lists do not match its length.
GQBlock exampleBlock() {
  GQBlock b;
  b.gqLow = 20;
  b.gqHigh = 30;
  b.start = 999;
  b.end = 1003;
  b.bases = {'A', 'C', 'C', 'C'};
  b.dp = {10, 10, 12, 12};
  b.gq = {25, 25, 25, 21};
  b.minPL = {0, 27, 300};
  return b;
}

TEST(GQBlockLine, FormatOfTheLine) {
  std::string s;
  exampleBlock().appendLine(s, "chr1");
  // The two run codings differ: in 10x2 the count is the whole run, but in AC2 it is the further
  // repeats, so C2 stands for three Cs and AC2 for ACCC.
  EXPECT_EQ(s, "#FGQB\t4\t20\t30\tchr1\t1000\tAC2\t10x2+12x2\t25x3+21\t0,27,300\n");

  struct Case {
    std::vector<int> values;
    const char* text;
  } lists[] = {
      {{20, 20, 20, 31, 5, 5}, "20x3+31+5x2\t"},
      {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, "7x12\t"},
      {{1, 2, 3}, "1+2+3\t"},
      {{-1, -1, -1}, "-1x3\t"},
      {{}, "\t"},
  };
  for (const auto& c : lists) {
    std::string t;
    // The closing tab is part of the output even for an empty list, which keeps the later columns
    // in place.
    appendRunLengthInts(t, c.values);
    EXPECT_EQ(t, c.text);
  }

  GQBlock e;
  e.start = e.end = 10;
  std::string empty;
  e.appendLine(empty, "c");
  EXPECT_EQ(empty, "#FGQB\t0\t-1\t-1\tc\t11\t\t\t\t\n");
}

TEST(GQBlockRecord, ReferenceBlockRecord) {
  GQBlock b = exampleBlock();
  VCFRecord r(b, "chr1", "S1");
  std::string s;
  r.appendLine(s, {"S1"});
  // DP is the upper median of the depths: sorted 10,10,12,12 gives 12, where the mean would be 11.
  // GQ comes from minPL, 27 - 0, and not from the lowest per-position gq, 21.
  EXPECT_EQ(s, "chr1\t1000\t.\tA\t<NON_REF>\t.\t.\tEND=1003\tGT:DP:GQ:MIN_DP:PL\t0/0:12:27:10:0,27,300\n");
  EXPECT_EQ(r.pos, 999);
  EXPECT_EQ(r.end, 1003);

  struct Case {
    std::vector<int> dp, minPL;
    const char *minDp, *dpText, *gt, *gq;
  } cases[] = {
      {{8, 3, 5, 9}, {0, 10, 20}, "3", "8", "0/0", "10"},
      {{4}, {0, 0, 40}, "4", "4", "0/0", "0"},
      {{4}, {0, 250, 300}, "4", "4", "0/0", "99"},
      {{4}, {30, 0}, "4", "4", "0", "30"},  // haploid
  };
  // GQ is the gap between the two lowest PLs, capped at 99, so 250 gives 99. Three PLs make a
  // diploid 0/0 and two a haploid 0, which stays reference even for 30,0.
  for (const auto& c : cases) {
    GQBlock blk = exampleBlock();
    blk.dp = c.dp;
    blk.minPL = c.minPL;
    VCFRecord rec(blk, "chr1", "S");
    EXPECT_EQ(rec.getFormat("S", "MIN_DP")[0], c.minDp);
    EXPECT_EQ(rec.getFormat("S", "DP")[0], c.dpText);
    EXPECT_EQ(rec.getFormat("S", "GT")[0], c.gt);
    EXPECT_EQ(rec.getFormat("S", "GQ")[0], c.gq);
  }
}

}  // namespace

#include <memory>

#include "readdata/stream/io_handle.h"
#include "test_support.h"

namespace {

struct Reader {
  std::unique_ptr<IOHandle> in;
  Reader(const TempDir& dir, const std::string& text)
      : in(openIOHandle(dir.write("b.txt", text).c_str(), "r")) {}
  std::string rest() {
    std::string s;
    char buf[4096];
    for (long n; (n = in->read(buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    return s;
  }
};

TEST(GQBlockLine, ReadsBackWhatItWrites) {
  TempDir dir;
  GQBlock b = exampleBlock();
  GQBlock neg = exampleBlock();
  neg.gq = {-1, -1, -1, 7};
  neg.minPL.clear();
  std::string text;
  b.appendLine(text, "chr1");
  neg.appendLine(text, "chrUn_KI270");
  text += "chr1\t1004\t.\tA\tC\t.\t.\t.\n";
  Reader r(dir, text);
  char contig[1024];
  // Reused for all the reads, so values left from an earlier block would show up in the
  // comparisons, such as old PLs where neg has none.
  GQBlock got;
  ASSERT_TRUE(got.read(r.in.get(), contig, sizeof contig));
  EXPECT_STREQ(contig, "chr1");
  for (const GQBlock* want : {&b, &neg}) {
    if (want == &neg) {
      ASSERT_TRUE(got.read(r.in.get(), contig, sizeof contig));
      EXPECT_STREQ(contig, "chrUn_KI270");
    }
    EXPECT_EQ(got.start, want->start);
    EXPECT_EQ(got.end, want->end);
    EXPECT_EQ(got.gqLow, want->gqLow);
    EXPECT_EQ(got.gqHigh, want->gqHigh);
    EXPECT_EQ(got.bases, want->bases);
    EXPECT_EQ(got.dp, want->dp);
    EXPECT_EQ(got.gq, want->gq);
    EXPECT_EQ(got.minPL, want->minPL);
  }
  // A record line: no block, position kept.
  ASSERT_TRUE(got.read(r.in.get(), contig, sizeof contig));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(got.start, got.end);
  EXPECT_EQ(got.gqLow, -1);
  EXPECT_STREQ(contig, "");
  // The record line must still be unread in full, so that the caller can go on to parse it from
  // the same handle.
  EXPECT_EQ(r.rest(), "chr1\t1004\t.\tA\tC\t.\t.\t.\n");
  // End of input: the same.
  ASSERT_TRUE(got.read(r.in.get(), contig, sizeof contig));
  EXPECT_TRUE(got.empty());
}

TEST(GQBlockLine, MalformedLinesAreRefused) {
  TempDir dir;
  const char* bad[] = {
      "#FGQB\t4\t20\t30\tchr1\t1000\tAC2\t10x2+12\t25x3+21\t0,27,300\n",      // a depth short
      "#FGQB\t4\t20\t30\tchr1\t1000\tAC2\t10x2+12x3\t25x3+21\t0,27,300\n",    // a depth more
      "#FGQB\t4\t20\t30\tchr1\t1000\tAC\t10x2+12x2\t25x3+21\t0,27,300\n",     // bases short
      "#FGQB\t4\t20\t30\tchr1\t1000\tAC9\t10x2+12x2\t25x3+21\t0,27,300\n",    // bases long
      "#FGQB\t4\t20\t30\tchr1\t1000\tAC2\t10x2+12x2\t25x3+21\t0,27,300",      // no line feed
      "#FGQB\t4\t20\tx\tchr1\t1000\tAC2\t10x2+12x2\t25x3+21\t0,27,300\n",     // band not a number
      "#FGQB\t4\t20\t30\tchr1",                                              // cut in the contig
      "#FGQB\t4\t20\t30\tchr1\t1000\tAC2\t10x2+12x2\t25x99999999999+21\t0\n", // huge count
      "#FGQB\t4\t20\t30\tchr1\t1000\tAC2\t10x2+12x2\t25x-3+21\t0\n",         // negative count
      "#FGQB\t4\t20\t30\tchr1\t1000\tAC2\t10x2+12x2\t25x3+21\t0,a\n",         // PL not a number
  };
  for (const char* line : bad) {
    Reader r(dir, line);
    GQBlock b;
    char contig[1024];
    EXPECT_FALSE(b.read(r.in.get(), contig, sizeof contig)) << line;
  }
  // Contig names against the caller's buffer of 16 bytes: at most 14
  // characters are taken; 15 (buffer size - 1) and more are malformed.
  for (size_t len : {13, 14, 15, 16, 40}) {
    const std::string name(len, 'c');
    Reader r(dir, "#FGQB\t1\t20\t30\t" + name + "\t1\tA\t1\t1\t0,1,2\n");
    GQBlock b;
    char small[16];
    const bool ok = b.read(r.in.get(), small, sizeof small);
    EXPECT_EQ(ok, len <= 14) << len;
    if (ok) EXPECT_EQ(std::string(small), name);
  }
}

}  // namespace
