#pragma once
// Batch alignment of the haplotypes of one assembly graph, sorted by their
// bases, against the reference haplotype. Neighbours in sorted order share
// a leading stretch, and often a trailing one; the dynamic-programming rows
// are kept between calls so that rows of a shared leading stretch are not
// computed again, and rows of a shared trailing stretch are computed once,
// on the reversed sequences, for two neighbours. Each haplotype's result is
// finished exactly like computeSWCigar's.
//
// Both sequences are padded with kSWPad on each side (P = 10). Rows are
// positions of the padded haplotype, columns positions of the padded
// reference. The workspace lives in one raw block owned by the caller
// (released with free) plus a BatchAlignScratch that views it; both are used
// by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/align/cigar.h"
#include "algo/align/smith_waterman.h"
#include "algo/align/sw_striped.h"

struct BatchAlignScratch {
  int32_t nRef = 0;    // reference length the block was carved for
  int32_t maxLen = 0;  // longest haplotype it takes
  // Forward rows of the padded haplotype and backward rows of the reversed
  // padded haplotype (row 0 of each is the boundary).
  SMITHWATERMAN::StripedMatrices forward;
  SMITHWATERMAN::StripedMatrices backward;
  // Padded reference forwards and reversed; the haplotypes (padded, and
  // reversed) whose rows the matrices hold.
  char* refPadded = nullptr;
  char* refReversed = nullptr;
  char* forwardHap = nullptr;
  char* backwardHap = nullptr;
  char* currentReversed = nullptr;
  int32_t forwardHapLen = 0;
  int32_t backwardHapLen = 0;
  // Rows 0..n of a matrix that hold values for its stored haplotype.
  int32_t forwardValidRows = 0;
  int32_t backwardValidRows = 0;
  // Profiles of the reference bytes, keyed by the scores they were built
  // with; rebuilt when the reference or the scores change.
  bool profilesBuilt = false;
  int32_t profileMatch = 0;
  int32_t profileMismatch = 0;
  std::vector<int32_t> profileStore;
  const int32_t* forwardProfileOf[256] = {};
  const int32_t* backwardProfileOf[256] = {};
};

// Bytes of the raw block for a reference of nRef bases and haplotypes of at
// most maxLen bases.
size_t batchScratchBytes(int32_t nRef, int32_t maxLen);

// Makes the block large enough (growing it to 1.5 times the need; it never
// shrinks), carves `arrays` out of it and resets them for a new set of
// haplotypes. The new block is obtained before the old one is freed and the
// size updated: on failure std::bad_alloc is thrown and both stay as they
// were. Call once before the first haplotype of a set.
void prepareBatchScratch(size_t& scratchSize, void*& scratch, int32_t nRef, int32_t maxLen,
                         BatchAlignScratch& arrays);

// The CIGAR of hap[0, nHap) against ref[0, nRef) (nRef and maxLen as
// prepared). The row counts are in padded positions: sharedPrefixRows
// leading rows shared with the previous haplotype, alignedRows = nHap + 2P -
// suffixRows, prevSuffixRows trailing rows shared with the previous
// haplotype and suffixRows (0 when below 3) trailing rows shared with the
// next. Shares are capped by what the workspace actually holds, so a wrong
// count costs time, never correctness. Returns like computeSWCigar; throws
// std::invalid_argument for sequences larger than the prepared workspace.
bool computeSWCigarBatch(const char* ref, int32_t nRef, const char* hap, int32_t nHap, int32_t sharedPrefixRows,
                         int32_t alignedRows, int32_t prevSuffixRows, int32_t suffixRows, int32_t maxLen,
                         Cigar& out, BatchAlignScratch& arrays);
