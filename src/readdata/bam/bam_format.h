#pragma once
// On-disk constants of BAM files, shared by the reader and the writer. All
// integers are little-endian inside the BGZF stream.

#include <cstdint>

#include "readdata/align/record_flags.h"

inline constexpr char kBamMagic[4] = {'B', 'A', 'M', 1};
// block_size counts the 32 fixed bytes (refID .. tlen) and the data block.
inline constexpr int32_t kBamCoreSize = 32;
// Larger records are refused as corrupt: a real record never approaches it,
// and the bound keeps a damaged length from asking for gigabytes.
inline constexpr int32_t kBamMaxBlockSize = (1 << 30) + kBamCoreSize;
// Size of the end-of-file marker block.
inline constexpr int kBamEofSize = 28;
