#include "algo/sv/caller/depth_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A depth file whose entry for 1-based position p is value(p).
template <typename F>
void writeDepths(const std::string& path, uint32_t entries, F value) {
  test_support::LeBytes b;
  for (uint32_t p = 1; p <= entries; ++p) b.i32(static_cast<int32_t>(value(p)));
  test_support::writeFile(path, b.s);
}

struct Window {
  uint32_t a, b;
  const char* mate;
  float normal;  // expected means; kNoDepth for "not known"
  float tumor;
};

TEST(DepthFiles, MeansOverWindows) {
  TempDir dir;
  const std::string n = dir.path("n"), t = dir.path("t");
  writeDepths(depthFilePath(n, "chr1"), 1000, [](uint32_t p) { return p; });
  writeDepths(depthFilePath(t, "chr1"), 120, [](uint32_t p) { return p; });
  const Window rows[] = {
      {100, 200, "chr1", 149.5f, 21.9f},  // 120 entries: positions 100-119 over the full 100
      {200, 100, "chr1", 149.5f, 21.9f},  // ends in either order
      {100, 200, "=", 149.5f, 21.9f},     // "=" is the same contig
      {100, 200, "chr2", kNoDepth, kNoDepth},
      {0, 100, "chr1", 49.5f, 49.5f},     // position 0 counts as 0, positions 1-99 are read
      {0, 1, "chr1", 0.0f, 0.0f},
      {150, 150, "chr1", 0.0f, 0.0f},     // empty window
      {120, 130, "chr1", 124.5f, 0.0f},   // wholly past the tumour's stored entries
      {1000, 1001, "chr1", 0.0f, 0.0f},   // the last stored entry is never reached
  };
  DepthFileSet set;
  const std::vector<std::string> prefixes = {n, t};
  for (const Window& w : rows) {
    std::vector<float> m = meanDepths(set, prefixes, w.a, w.b, "chr1", w.mate);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_FLOAT_EQ(m[0], w.normal) << w.a << "-" << w.b << " " << w.mate;
    EXPECT_FLOAT_EQ(m[1], w.tumor) << w.a << "-" << w.b << " " << w.mate;
  }
  // meanDepthsAround: [p - 50, p + 50), from 0 near the start.
  EXPECT_FLOAT_EQ(meanDepthsAround(set, prefixes, 100, "chr1")[0], 99.5f);
  EXPECT_FLOAT_EQ(meanDepthsAround(set, prefixes, 20, "chr1")[0], (69.0f * 70.0f / 2.0f) / 70.0f);
  EXPECT_FLOAT_EQ(depthRatio(meanDepths(set, prefixes, 100, 120, "chr1", "=")), 1.0f);
}

// A depth that cannot be known gives no ratio, never a number a comparison
// would take: no prefixes, one prefix, a missing file on either side.
TEST(DepthFiles, NoRatioWithoutTwoKnownMeans) {
  TempDir dir;
  const std::string n = dir.path("n"), t = dir.path("t");
  writeDepths(depthFilePath(t, "chr1"), 300, [](uint32_t) { return 30u; });
  DepthFileSet set;
  EXPECT_TRUE(meanDepths(set, {}, 100, 200, "chr1", "=").empty());
  EXPECT_EQ(depthRatio(meanDepths(set, {}, 100, 200, "chr1", "=")), kNoDepth);
  EXPECT_EQ(depthRatio(meanDepths(set, {t}, 100, 200, "chr1", "=")), kNoDepth);
  DepthFileSet set2;
  std::vector<float> m = meanDepths(set2, {n, t}, 100, 200, "chr1", "=");
  EXPECT_EQ(m[0], kNoDepth) << "missing normal file";
  EXPECT_FLOAT_EQ(m[1], 30.0f);
  EXPECT_EQ(depthRatio(m), kNoDepth);
  EXPECT_EQ(depthRatio(meanDepths(set2, {t, n}, 100, 200, "chr1", "=")), kNoDepth) << "missing tumour file";
  // A zero normal depth in a present file is a real quotient.
  writeDepths(depthFilePath(n, "chr2"), 300, [](uint32_t) { return 0u; });
  writeDepths(depthFilePath(t, "chr2"), 300, [](uint32_t) { return 5u; });
  EXPECT_TRUE(std::isinf(depthRatio(meanDepths(set2, {n, t}, 100, 200, "chr2", "="))));
  // A file made after its first lookup is not seen during the run.
  writeDepths(depthFilePath(n, "chr1"), 300, [](uint32_t) { return 10u; });
  EXPECT_EQ(meanDepths(set2, {n, t}, 100, 200, "chr1", "=")[0], kNoDepth);
}

// Depths near 2^32 must not wrap in the sum.
TEST(DepthFiles, LargeDepthsAndFiles) {
  TempDir dir;
  const std::string p = dir.path("d");
  writeDepths(depthFilePath(p, "chr1"), 10, [](uint32_t) { return 0xFFFFFFFFu; });
  DepthFileSet set;
  EXPECT_FLOAT_EQ(meanDepths(set, {p}, 1, 5, "chr1", "=")[0], 4294967295.0f);

  // A sparse file just over 4 GiB: entries past byte 2^32 are read from
  // their place, and the size does not wrap to the remainder.
  const std::string big = depthFilePath(p, "big");
  const uint64_t entries = (uint64_t{1} << 30) + 100;
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(entries * 4)), 0);
  test_support::LeBytes tail;
  for (int i = 0; i < 100; ++i) tail.i32(7);
  ASSERT_EQ(::pwrite(fd, tail.s.data(), tail.s.size(), static_cast<off_t>((entries - 100) * 4)),
            static_cast<ssize_t>(tail.s.size()));
  ::close(fd);
  const uint32_t at = static_cast<uint32_t>(entries - 100 + 1);  // first position of the tail
  EXPECT_FLOAT_EQ(meanDepths(set, {p}, at, at + 50, "big", "=")[0], 7.0f);
  EXPECT_FLOAT_EQ(meanDepths(set, {p}, at - 50, at + 50, "big", "=")[0], 3.5f);
}

TEST(DepthFiles, DamagedFilesAreRefused) {
  TempDir dir;
  const std::string p = dir.path("d");
  test_support::writeFile(depthFilePath(p, "chr1"), std::string(10, '\1'));
  DepthFileSet set;
  EXPECT_EQ(test_support::errorLineOf([&] { meanDepths(set, {p}, 1, 2, "chr1", "="); }),
            "Depth file " + depthFilePath(p, "chr1") + " has 10 bytes, not a whole number of 4-byte entries");
  // A directory where the file should be: present, yet holds no depths.
  ::mkdir(depthFilePath(p, "chr2").c_str(), 0755);
  EXPECT_EQ(test_support::errorLineOf([&] { meanDepths(set, {p}, 1, 2, "chr2", "="); }),
            "Depth file " + depthFilePath(p, "chr2") + " is not a regular file");
}

}  // namespace
