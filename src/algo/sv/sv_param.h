#pragma once
// SVParam: every tunable of the structural-variant path in one plain value
// record. The evidence collector (TNsv) reads max_locus_gap,
// min_read_support, min_mut_len, init_min_read_support, min_mapQ, syn_mode,
// MinGap and MaxGap while it walks the reads; the structural-variant caller
// reads the rest after the traversal. A block is filled once, while its
// owner is built, and read-only afterwards: engines on every walker thread
// read it without locks.

#include <cstdint>
#include <string>

struct SVParam {
  // Evidence collection.
  int32_t max_locus_gap = 0;          // bases at which a clip joins a breakpoint cluster
  int32_t min_read_support = 3;       // synthetic mode: least summed support of a cluster
  int32_t max_seq_padding = 150;      // kept and copied; nothing reads it
  int32_t min_mut_len = 10;           // least consensus clip length; clip probe length
  int32_t init_min_read_support = 1;  // a cluster side needs more clip records than this
  // The caller's.
  int32_t gaptolinit = 20;
  int32_t MinSVSize = 150;
  int32_t MaxSVSize = 1000000;
  int32_t MinMutLen = 40;
  int32_t MinReadSupport = 8;
  int32_t InitMinMutLen = 70;
  int32_t InitMinReadSupport = 5;
  int32_t minMatchLen = 40;
  int32_t minReadPairSupport = 10;
  int32_t isize_margin = 500;
  // Both.
  int32_t min_mapQ = 6;               // least mapping quality of pair evidence, 0..255
  int32_t syn_mode = 0;               // non-zero: synthetic mode
  int32_t MinGap = -500;              // signed mate distance at or below: pair evidence
  int32_t MaxGap = 1000;              // signed mate distance at or above: pair evidence
  int32_t pairend_mode = 1;
  int32_t caller_min_read_support = -1000;  // above -1000: replaces the adaptive threshold
  uint8_t min_mapQ_given = 0;         // 1 when min_mapQ was set by the user
  std::string sv_type;                // the types to call; empty: the default for syn_mode
};
