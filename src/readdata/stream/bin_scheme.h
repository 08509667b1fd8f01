#pragma once
// The hierarchical binning of the indexes over BGZF files (.bai, .tbi, and
// .csi with other parameters): level 0 is one bin over the whole range and
// each level below splits every bin of the one above into 8, down to bins
// of 2^minShift positions. Bins are numbered level by level from the root.
// Positions are 0-based and ranges end-exclusive.

#include <cstdint>

struct BinScheme {
  int minShift;  // log2 of the finest bins' width
  int depth;     // levels below the root

  // log2 of the width of the bins of `level` (0 is the root).
  constexpr int shiftOf(int level) const { return minShift + 3 * (depth - level); }
  // First and last bin number of `level`.
  constexpr uint32_t levelFirst(int level) const { return ((1u << (3 * level)) - 1) / 7; }
  constexpr uint32_t levelLast(int level) const { return levelFirst(level + 1) - 1; }
  // One past the last position the bins cover.
  constexpr int64_t maxPos() const { return int64_t{1} << shiftOf(0); }
  // The bin one level up.
  static constexpr uint32_t parent(uint32_t bin) { return (bin - 1) / 8; }

  // The smallest bin that holds all of [beg, end), whose last position is
  // end - 1. Signed: the unplaced record's range (-1, 0) gets the bin BAM
  // writers give it, levelFirst(depth) - 1.
  constexpr int64_t bin(int64_t beg, int64_t end) const {
    const int64_t last = end - 1;
    for (int level = depth; level > 0; --level) {
      const int s = shiftOf(level);
      if (beg >> s == last >> s) return levelFirst(level) + (beg >> s);
    }
    return 0;
  }
};

// The scheme of .bai and .tbi: 16 kb bins, 5 levels, 2^29 positions.
inline constexpr BinScheme kBaiBinScheme{14, 5};
