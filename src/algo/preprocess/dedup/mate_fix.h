#pragma once
// Mate fixing: the corrections that make each read's mate bits (0x8 mate
// unmapped, 0x20 mate reverse) and insert size agree with its mate. Reads
// are not changed here; a fix is recorded for every read of the group that
// needs one, and the writer applies it.
//
// A group owns a read when ownFrom <= its start < end and its alignment
// end > begin; only owned reads get fixes.

#include <cstdint>
#include <map>

#include "algo/preprocess/dedup/score_info.h"

class InputHeader;
class Read;

struct MateFix {
  int32_t flag;        // the corrected 16-bit SAM flag
  int32_t insertSize;
};

// Fixes by read address; a later fix for a read replaces the earlier.
using MateFixMap = std::map<const Read*, MateFix>;

struct GroupBounds {
  int32_t ownFrom;
  int32_t begin;
  int32_t end;
  bool owns(const Read& read) const;
};

// Both reads of a pair are in the group.
void fixMatePair(const InputHeader& header, MateFixMap& fixes, const Read& rA, const Read& rB,
                 const GroupBounds& bounds);

// The mate is known only from its score line `mate` (mateFlag: its flag).
void fixFromMateInfo(const InputHeader& header, MateFixMap& fixes, const Read& read,
                     const MateInfo& mate, int32_t mateFlag, const GroupBounds& bounds);
