/*
 * Checks the median and median absolute deviation of offset lists, and the copying of a byte range
 * between two open files, including ranges that are empty, longer than the source or impossible to
 * write.
 */
#include "algo/onco/common/offset_stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(MedianAndMad, Cases) {
  struct Case {
    std::vector<uint64_t> values;
    // For {10, 1, 4} the median is 4, the deviations are 6, 3 and 0, and their median is 3. An
    // empty list gives -1 for both.
    double median, mad;
  };
  const Case cases[] = {
      {{1, 2, 3, 10}, 2.5, 1.0},  // deviations 1.5, 0.5, 0.5, 7.5
      {{}, -1, -1},
      {{7}, 7, 0},
      {{10, 1, 4}, 4, 3},  // sorted first
      {{uint64_t(1) << 40, 0}, double(uint64_t(1) << 39), double(uint64_t(1) << 39)},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> v = c.values;
    double median = 0, mad = 0;
    medianAndMad(v, median, mad);
    EXPECT_EQ(median, c.median);
    EXPECT_EQ(mad, c.mad);
  }
}

std::string readAll(FILE* f) {
  std::string out;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) out += char(c);
  return out;
}

TEST(CopyFileRange, Ranges) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += char('a' + i % 26);
  struct Case {
    long from, to;
    size_t copied;
  };
  // Empty range; more than one buffer; a source that ends first.
  for (const Case& c : {Case{5, 5, 0}, Case{10, 2500, 2490}, Case{2990, 4000, 10}}) {
    FILE* src = std::tmpfile();
    FILE* dst = std::tmpfile();
    std::fputs(text.c_str(), src);
    // Bytes already in the target must survive: the copy goes in at the current position, after
    // "head".
    std::fputs("head", dst);
    copyFileRange(dst, src, c.from, c.to, "test");
    EXPECT_EQ(readAll(dst), "head" + text.substr(size_t(c.from), c.copied));
    std::fclose(src);
    std::fclose(dst);
  }
}

TEST(CopyFileRange, FailedWriteThrows) {
  FILE* src = std::tmpfile();
  std::fputs("some bytes", src);
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer the write fails inside copyFileRange; otherwise the ten bytes could wait in
  // memory and fail only at fclose, after the check.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_THROW(copyFileRange(full, src, 0, 10, "area info"), std::runtime_error);
  std::fclose(full);
  std::fclose(src);
}

}  // namespace
