#pragma once
// On-disk constants of the .bai index, shared by its reader, writer and
// builder. All integers in the file are little-endian.

#include <cstdint>

inline constexpr char kBaiMagic[4] = {'B', 'A', 'I', 1};
// Per-contig statistics pseudo-bin: chunks (first offset, end offset) and
// (mapped count, unmapped count).
inline constexpr int32_t kBaiStatsBin = 37450;
inline constexpr int32_t kBaiMaxRealBin = 37449;  // bins above are out of range
inline constexpr int kBaiLinearShift = 14;         // 16 kb linear-index windows
// Largest contig length the binning scheme covers (2^29 - 1).
inline constexpr uint32_t kBaiMaxContigLength = 536870911;
