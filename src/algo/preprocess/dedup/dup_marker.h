#pragma once
// Duplicate marking of one group of reads (a Dedup window with its margins).
//
// Reads become read ends: a pair end for a read pair (both reads in the
// group, or one read and its distant mate from the score information), a
// fragment end for a read without a usable mate. Pair ends that agree in
// library, both 5' positions, both strands and the mate contig form a
// duplicate set, of which all but the best (highest score, then the
// tie-breaks of comparePairEnds) are duplicates. A fragment is a duplicate
// when a kept pair end, or a better fragment, sits at its library, 5'
// position and strand. Only owned reads (GroupBounds) are counted; any
// read of the group may be put into the duplicate set, and the caller
// writes the owned ones.
//
// A DupMarker holds settings only; its operations may run on several
// threads at once, each with its own lists, sets, counters and fixes.

#include <cstdint>
#include <list>
#include <set>
#include <utility>
#include <vector>

#include "algo/preprocess/dedup/dedup_metrics.h"
#include "algo/preprocess/dedup/mate_fix.h"
#include "algo/preprocess/dedup/mate_info.h"

class InputHeader;
class Read;

using DuplicateSet = std::set<const Read*>;

// One read pair, or one read with its mate from the score information.
struct PairEnd {
  int32_t library;
  int32_t score;           // both reads' qualityScore (the mate's recorded one)
  uint32_t firstPosition;  // 5' position of the end with the smaller one
  uint32_t secondPosition;
  int32_t ordinal;         // the first end's read's place among reads of its start
  int32_t mateContig;      // contig index of the building read's mate
  const Read* firstRead;   // null when known only from a line, or missing
  const Read* secondRead;
  uint8_t orientation;     // bit 0: first end reverse; bit 1: second end reverse
  uint8_t continued;       // the next record in order is of the same set
  uint8_t mateMissing;     // the lookup found no line for the distant mate
};

// True when a comes before b; the last record of a set is the one kept.
bool comparePairEnds(const PairEnd& a, const PairEnd& b, bool nameOrder);

class DupMarker {
 public:
  int32_t pairStartDistThr = 600;
  int32_t readBehind = 1200;
  int32_t readAhead = 600;
  int32_t clip = 1;       // 5' positions include soft clips
  int32_t nameOrder = 0;  // ties broken by read name first

  // Marks the group's duplicates into `dups` and adds to the counters and
  // optical histograms of the reads' libraries (libraryOf: by read-group
  // index). pixelDistance <= 0 switches optical counting off. With
  // `fixes`, mate fixes are recorded as well and unmapped reads and mates
  // take part. `mateMissing`, when given, counts the owned reads whose
  // distant mate had no score line although another read of the group
  // shares their end and their mate's start, so that the line could change
  // the marking (a sign of a score file from another input or pair
  // distance).
  void markDup(const InputHeader& header, const MateInfoBase& lookup, const GroupBounds& bounds,
               const std::list<Read*>& reads, DuplicateSet& dups,
               const std::vector<int32_t>& libraryOf, DedupCounters& counters,
               int32_t pixelDistance, std::vector<Histogram>& histograms, MateFixMap* fixes,
               uint64_t* mateMissing = nullptr) const;

  // Mate fixes only: pairs in the group, and owned reads with a distant
  // mate found through the lookup.
  void fixMate(const InputHeader& header, const MateInfoBase& lookup, const GroupBounds& bounds,
               const std::list<Read*>& reads, MateFixMap& fixes) const;

  // (the lookup's answer, true) for a read whose mate starts on another
  // contig or at least pairStartDistThr away; (null, false) otherwise.
  std::pair<const MateInfo*, bool> lookupDistantMate(const MateInfoBase& lookup,
                                                     const Read& read) const;
};
