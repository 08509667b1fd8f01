// The .crai reader and its query: nesting, positions before the first and
// after the last slice, references without lines or beyond the index, lines
// of one reference that come back later, and files that cannot be read.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "readdata/cram/crai.h"
#include "test_support.h"

namespace {

void writeGz(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
}

TEST(Crai, QueriesFindTheSliceOfAPosition) {
  TempDir dir;
  std::string cram = dir / "x y;$(z).cram";  // no shell is involved
  writeGz(cram + ".crai",
          "0\t1\t100\t26\t0\t500\n"
          "0\t20\t31\t26\t500\t40\n"    // inside the first: nested
          "0\t150\t50\t900\t0\t300\n"
          "1\t10\t10\t1500\t0\t99\n"
          "\n"
          "0\t400\t10\t2000\t0\t77\n"   // reference 0 comes back
          "-1\t0\t1\t2500\t0\t10\n");
  std::vector<cram_index_entry> idx;
  std::string why;
  ASSERT_EQ(cram_index_read_crai(cram, idx, &why), 0) << why;
  ASSERT_EQ(idx.size(), 3u);
  const cram_index_entry& first = idx[1].nested[0];
  EXPECT_EQ(first.start, 1);
  EXPECT_EQ(first.end, 100);
  EXPECT_EQ(first.offset, 26);
  EXPECT_EQ(first.len, 500);
  ASSERT_EQ(first.nested.size(), 1u);
  EXPECT_EQ(first.nested[0].slice, 500);

  struct Case {
    int ref;
    int64_t pos;
    int64_t offset;  // -1: none
  };
  for (const Case& c : {Case{0, 30, 26}, Case{0, 1, 26}, Case{0, 100, 26}, Case{0, 120, 26}, Case{0, 150, 900},
                        Case{0, 5000, 2000}, Case{1, 1, 1500}, Case{1, 100, 1500}, Case{-1, 0, 2500},
                        Case{2, 1, -1}, Case{7, 1, -1}, Case{-2, 1, -1}}) {
    SCOPED_TRACE(std::to_string(c.ref) + ":" + std::to_string(c.pos));
    const cram_index_entry* e = cram_index_query(idx.data(), static_cast<int>(idx.size()), c.ref, c.pos);
    EXPECT_EQ(e ? e->offset : -1, c.offset);
  }
}

TEST(Crai, UnreadableIndexesAreErrors) {
  TempDir dir;
  std::vector<cram_index_entry> idx;
  std::string why;
  EXPECT_EQ(cram_index_read_crai(dir / "none.cram", idx, &why), -1);
  EXPECT_NE(why.find("none.cram.crai"), std::string::npos) << why;
  writeGz(dir / "bad.cram.crai", "-3\t1\t1\t26\t0\t1\n");
  EXPECT_EQ(cram_index_read_crai(dir / "bad.cram", idx, &why), -1);
  EXPECT_NE(why.find("refid -3"), std::string::npos) << why;
  // A damaged reference id must not decide how much is allocated.
  writeGz(dir / "huge.cram.crai", "0\t1\t1\t26\t0\t1\n2000000000\t1\t1\t26\t0\t1\n");
  EXPECT_EQ(cram_index_read_crai(dir / "huge.cram", idx, &why, 2), -1);
  EXPECT_NE(why.find("refid 2000000000"), std::string::npos) << why;
  dir.write("cut.cram.crai", "\x1f\x8b\x08\x00garbage");
  EXPECT_EQ(cram_index_read_crai(dir / "cut.cram", idx, &why), -1);
}

// Only lines of six numbers load: anything else on a line (junk bytes read
// through zlib's plain-file mode, a field missing or extra, a negative size
// or offset) refuses the index, naming it and the line, rather than
// leaving out what the line stood for.
TEST(Crai, LinesThatAreNotSixNumbersAreRefused) {
  TempDir dir;
  const std::string good = "0\t1\t100\t26\t0\t500\n";
  struct Case {
    const char* what;
    std::string text;
    bool gzip;
    int line;  // 0: loads
  };
  const Case cases[] = {
      {"sound", good + "-1\t0\t0\t900\t0\t40\n", true, 0},
      {"blank lines and spaces", "\n" + good + "  \n-1 0 0 900 0 40\r\n", true, 0},
      {"no lines", "", true, 0},
      {"junk, not gzip", "\x01\x02 junk \xff\xfe\n\x7f", false, 1},
      {"text, not gzip", "chr1\t1\t100\t26\t0\t500\n", false, 1},
      {"five numbers", good + "0\t200\t100\t900\t0\n", true, 2},
      {"seven numbers", good + "0\t200\t100\t900\t0\t1\t1\n", true, 2},
      {"letters after a number", good + good + "0\t200\t100\t900x\t0\t1\n", true, 3},
      {"negative offset", "0\t1\t100\t-26\t0\t500\n", true, 1},
      {"negative span", "0\t1\t-100\t26\t0\t500\n", true, 1},
      {"start beyond 32 bits", "0\t4294967296\t100\t26\t0\t500\n", true, 1},
      {"beyond 64 bits", "0\t1\t100\t99999999999999999999\t0\t500\n", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cram = dir / "x.cram";
    if (c.gzip) writeGz(cram + ".crai", c.text);
    else dir.write("x.cram.crai", c.text);
    std::vector<cram_index_entry> idx;
    std::string why;
    EXPECT_EQ(cram_index_read_crai(cram, idx, &why), c.line ? -1 : 0) << why;
    if (c.line) EXPECT_EQ(why, "malformed index file " + cram + ".crai, line " + std::to_string(c.line));
  }
}

}  // namespace
