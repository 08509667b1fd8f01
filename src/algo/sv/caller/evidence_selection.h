#pragma once
// Selecting clipped-read evidence inside a region and pairing it: the
// building blocks with which discordant-pair clusters look for the
// breakpoint records that explain them, and with which neighbouring records
// become insertion records. Activity is read through the group flags. The
// functions read the evidence and the flags and change neither, so they may
// run in pool tasks at once; each appends only to the outputs it is given.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/caller/sv_records.h"

// The active records of `records` (in vector order) with readCount at least
// `leastReadCount` on the wanted side that lie wholly inside the region
// (pos at or after its first position, end at or before its last). Right
// side ('R'): the region is [start, end + margin]; left ('L'): [start -
// margin (not below 0), end]. Unsigned 32-bit comparisons throughout.
std::vector<PointMu*> selectWindowEvidence(std::vector<PointMu>& records, uint32_t start, uint32_t end,
                                           bool rightSide, uint32_t margin, const PMUGroups& groups,
                                           int32_t leastReadCount);

// An insertion record from a right-clipped and a left-clipped record (in
// either argument order): both need readCount above `threshold` and alt
// sequences of 20 bases or more. Appends the record (evidence = the left
// one, partner = the right one, pos = min(left pos - 1, right pos)) and
// returns true; otherwise appends nothing.
bool makeInsertionPair(PointMu& a, PointMu& b, const std::string& contig, int32_t threshold,
                       std::vector<BNDIndex>& out);

// Limits of the cluster pairing; the values are the caller's.
struct ClusterPairing {
  uint32_t margin = 0;          // widens each region towards its clipped side
  int32_t leastReadCount = 0;   // of a selected record
  int64_t leastDistance = 0;    // breakend pairs on one contig: |pos difference| above this
  int64_t largestDistance = 0;  // ... and at most this
  int64_t leastOverlap = 0;     // pairByOverlap
  int64_t leastSideMatch = 0;
  int64_t largestOffset = 0;
  int32_t insertionThreshold = 0;  // readCount above this for insertion pairs
  int64_t insertionDistance = 0;   // |pos difference| at most this for insertion pairs
};

// Evidence that explains a cluster of kind `kind` and orientation
// `orientation` (1: the reads' region looks at right-clipped records):
// records of the cluster's region on `contig` against records of its mate
// region on `mateContig` (same side for kind 1, the opposite side
// otherwise). Kind 2: the first pair within the insertion distance that
// makeInsertionPair accepts; other kinds: the first pair pairByOverlap
// accepts, appended to `breakends`. Earlier records of the first list win,
// then earlier ones of the second. False when nothing qualified.
bool pairClusterEvidence(const PairCluster& cluster, int32_t orientation, int32_t kind, const PMUGroups& groups,
                         const std::string& contig, const std::string& mateContig, EvidenceMap& evidence,
                         const ClusterPairing& limits, std::vector<BNDIndex>& insertions,
                         std::vector<BreakendPair>& breakends);

// Kind 2 only: the cluster's region with `orientation` against its mate
// region with the opposite side.
bool pairClusterInsertions(const PairCluster& cluster, int32_t orientation, const PMUGroups& groups,
                           const std::string& contig, const std::string& mateContig, EvidenceMap& evidence,
                           const ClusterPairing& limits, std::vector<BNDIndex>& insertions);
