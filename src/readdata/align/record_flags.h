#pragma once
// The flag bits of an alignment record, the same in every file format.

#include <cstdint>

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
