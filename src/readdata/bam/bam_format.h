#pragma once
// On-disk constants of BAM files, shared by the reader and the writer. All
// integers are little-endian inside the BGZF stream.

#include <cstdint>

inline constexpr char kBamMagic[4] = {'B', 'A', 'M', 1};
// block_size counts the 32 fixed bytes (refID .. tlen) and the data block.
inline constexpr int32_t kBamCoreSize = 32;
// Larger records are refused as corrupt: a real record never approaches it,
// and the bound keeps a damaged length from asking for gigabytes.
inline constexpr int32_t kBamMaxBlockSize = (1 << 30) + kBamCoreSize;
// Size of the end-of-file marker block.
inline constexpr int kBamEofSize = 28;

// SAM flag bits of a record.
inline constexpr uint16_t kBamFlagPaired = 0x1;
inline constexpr uint16_t kBamFlagProperPair = 0x2;
inline constexpr uint16_t kBamFlagUnmapped = 0x4;
inline constexpr uint16_t kBamFlagMateUnmapped = 0x8;
inline constexpr uint16_t kBamFlagReverse = 0x10;
inline constexpr uint16_t kBamFlagMateReverse = 0x20;
inline constexpr uint16_t kBamFlagRead1 = 0x40;
inline constexpr uint16_t kBamFlagRead2 = 0x80;
inline constexpr uint16_t kBamFlagSecondary = 0x100;
inline constexpr uint16_t kBamFlagQcFail = 0x200;
inline constexpr uint16_t kBamFlagDuplicate = 0x400;
inline constexpr uint16_t kBamFlagSupplementary = 0x800;
