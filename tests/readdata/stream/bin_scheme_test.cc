#include "readdata/stream/bin_scheme.h"

#include <gtest/gtest.h>

namespace {

// Ranges placed on the 16 kb edges of the finest bins and on the edges of
// every coarser level: a range ending exactly at an edge stays below it.
TEST(BinScheme, BaiBinsOnTheLevelEdges) {
  struct Case {
    int64_t beg, end, bin;
  } cases[] = {
      {0, 1, 4681},
      {0, 16384, 4681},            // ends on the edge: still the first 16 kb bin
      {0, 16385, 585},             // one past it: the 128 kb bin
      {16383, 16384, 4681},
      {16384, 16385, 4682},
      {16383, 16385, 585},
      {16384, 32768, 4682},
      {131071, 131072, 4681 + 7},
      {131071, 131073, 73},        // crosses a 128 kb edge: the 1 Mb bin
      {0, 1 << 20, 73},
      {0, (1 << 20) + 1, 9},
      {0, 1 << 23, 9},
      {0, 1 << 26, 1},
      {0, (1 << 26) + 1, 0},
      {(1 << 29) - 1, 1 << 29, 37448},
      {-1, 0, 4680},               // unplaced records
  };
  for (const Case& c : cases)
    EXPECT_EQ(kBaiBinScheme.bin(c.beg, c.end), c.bin) << c.beg << "-" << c.end;
}

TEST(BinScheme, LevelsParentsAndReach) {
  EXPECT_EQ(kBaiBinScheme.levelFirst(0), 0u);
  EXPECT_EQ(kBaiBinScheme.levelLast(0), 0u);
  EXPECT_EQ(kBaiBinScheme.levelFirst(1), 1u);
  EXPECT_EQ(kBaiBinScheme.levelFirst(5), 4681u);
  EXPECT_EQ(kBaiBinScheme.levelLast(5), 37448u);
  EXPECT_EQ(kBaiBinScheme.shiftOf(0), 29);
  EXPECT_EQ(kBaiBinScheme.shiftOf(5), 14);
  EXPECT_EQ(kBaiBinScheme.maxPos(), int64_t{1} << 29);
  // Every finest bin's parent holds its range.
  for (uint32_t bin : {4681u, 4688u, 4689u, 37448u}) {
    int64_t beg = int64_t{bin - 4681} << 14;
    uint32_t parent = BinScheme::parent(bin);
    EXPECT_EQ(parent, 585 + (beg >> 17)) << bin;
    EXPECT_EQ(BinScheme::parent(parent), 73 + (beg >> 20)) << bin;
  }
  // CSI's deeper schemes follow the same numbering.
  constexpr BinScheme deep{14, 6};
  EXPECT_EQ(deep.levelFirst(6), 37449u);
  EXPECT_EQ(deep.bin(0, 16384), 37449);
  EXPECT_EQ(deep.bin(0, 1 << 29), 1);  // the first 2^29 bin of level 1
}

}  // namespace
