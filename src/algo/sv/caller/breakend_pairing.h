#pragma once
// Whether two breakpoint evidence records are the two ends of one junction
// (their clipped bases reach across into each other), and the breakend pair
// they make: positions, inserted bases, matched lengths and the junction
// offset. pairBySeed finds the second record's anchor in the first record's
// sequence through a k-mer index; pairByOverlap slides the second sequence
// over the first within a window of offsets.
//
// Oriented sequences come from the records' prepared fields (joined,
// joinedRc, anchorSeq, anchorOffset): the first record A with its aligned
// part first (joinedRc for side 'L', else joined; A's junction at
// len(A.ref)), the second record B with its clipped part first (joinedRc for
// side 'R', else joined; B's junction at len(B.alt)).
//
// Both only read the records and write only the pair they are given, so
// they run in pool tasks without locks.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/caller/sv_records.h"

// k-base substring -> its start positions in the sequence, larger first.
using KmerPositions = std::map<std::string, std::vector<int32_t>>;
KmerPositions buildKmerIndex(const std::string& seq, int32_t k);

const std::string& firstOrientedSequence(const PointMu& a);
const std::string& secondOrientedSequence(const PointMu& b);

struct SeedExtension {
  int64_t startA = 0;  // match start in SA
  int64_t startB = 0;  // match start in SB
  int64_t left = 0;    // matched bases before the anchor's middle
  int64_t right = 0;   // matched bases from the anchor's middle on
  int64_t total = 0;
  int64_t offset = 0;  // where B's junction falls relative to A's along SA
};
// Tries each start of `anchor` in SA (index order); the first whose
// extension reaches minSide on both sides and minTotal in all wins.
bool seedAndExtend(const std::string& sa, const std::string& sb, const std::string& anchor,
                   const KmerPositions& index, int64_t p, int32_t k, int64_t minTotal, int64_t c,
                   int64_t minSide, SeedExtension& out);

// The inserted bases of both ends: SA from the junction c, min(n, total +
// start - c) bases (nothing when either is <= 0), reverse-complemented for
// an end whose flag is set.
std::pair<std::string, std::string> extractInsert(int64_t n, const std::string& s, int64_t start,
                                                  int64_t c, int64_t total, bool reverseFirst,
                                                  bool reverseSecond);

bool pairBySeed(const KmerPositions& index, PointMu& a, PointMu& b,
                const std::string& contigA, const std::string& contigB, bool aLeftClipped,
                const std::string& sa, int64_t minDistance, int64_t maxDistance, BNDIndex& first,
                BNDIndex& second, int64_t minTotal, int64_t minSide, int32_t k, int64_t aRefLength);

struct JunctionOverlap {
  int64_t startX = 0;
  int64_t startY = 0;
  int64_t length = 0;
  int64_t left = 0;
  int64_t right = 0;
};
// Whether Y placed at `shift` matches X around X's junction n.
bool overlapAcrossJunction(const std::string& x, const std::string& y, int64_t shift,
                           int64_t minOverlap, int64_t n, int64_t minSide, JunctionOverlap& out);

// Tries offsets from maxOffset down to -maxOffset; the first that matches
// is the pair's offset. Both records must be active.
bool pairByOverlap(PointMu& a, PointMu& b, const std::string& contigA,
                   const std::string& contigB, const PMUGroups& groups, int64_t minDistance,
                   int64_t maxDistance, BNDIndex& first, BNDIndex& second, int64_t minOverlap,
                   int64_t minSide, int64_t maxOffset);
