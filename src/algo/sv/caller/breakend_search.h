#pragma once
// The split-read phases: breakend pairs searched between clipped-read
// evidence anywhere in the genome and resolved with their spanning read
// pairs, and insertions between neighbouring records of opposite sides.
// Resolution steps deactivate the evidence they use, record confirmed
// breakends and write VCF lines; they run on the caller's thread only. The
// search runs on the pool; its result does not depend on the threads.

#include <cstdint>
#include <functional>

#include "algo/sv/sv_param.h"
#include "algo/sv/caller/sv_records.h"

class FASTAHandle;
class SvVcfSink;
class thread_coop;
struct SvCounters;

// Fills joined, joinedRc, anchorSeq, anchorOffset and lowSupport of every
// record (k is the anchor length).
void prepareBreakends(EvidenceMap& evidence, int32_t minReadSupport, int32_t minMatchLen, int32_t k);

// The search settings of one call.
struct BreakendSearch {
  int32_t minReadSupport = 3;
  int32_t minMatchLen = 20;
  int32_t k = 20;
  int64_t minSvSize = 0;                // least distance of a same-contig pair
  int64_t distanceLimit = 2147483647;  // largest distance of a same-contig pair
  int64_t minSide = 10;                 // least match on one side of the junction
};

// The partner of record `index` of contig `contig` (an EvidenceMap node):
// the first record after it (later records of its contig, then every
// record of the later contigs) whose junction pairBySeed finds in its
// sequence. False when the record is not searched (inactive, readCount not
// above the support, seed sequence too short) or nothing pairs.
bool searchBreakend(EvidenceMap& evidence, EvidenceMap::iterator contig, size_t index, const PMUGroups& groups,
                    const BreakendSearch& search, BreakendPair& pair);

// The pair searchBreakend finds, for every record, as tasks of `pool`
// (null: inline); the pairs land under [contig][record index]. A seed tests
// only the later records whose anchor is one of its k-mers (no other can
// pair), in scan order, so the first that pairs is the same. `progress` is called per contig
// before its records are searched (debug lines).
void searchBreakends(EvidenceMap& evidence, const PMUGroups& groups, const BreakendSearch& search,
                     thread_coop* pool, BreakendPairMap& pairs,
                     const std::function<void(const std::string&, size_t)>& progress = {});

// Where resolution steps write and what they change.
struct SvResolveState {
  PMUGroups& groups;
  ConfirmedBreakends& confirmed;
  UsedReadMap& usedReads;
  SvVcfSink& sink;
  SvCounters& counters;
  const SVScoreModel& model;
  FASTAHandle* reference = nullptr;  // null: REF bases from the evidence
};

// Fills the evidence reads of one breakend pair (kind 1 when both ends
// have the same side, else 0).
using PairReadsFetch = std::function<void(const BreakendPair&, int32_t kind, EvidenceReads&)>;

// How a resolution pass treats its pairs.
struct BreakendResolveMode {
  bool fetchReads = true;        // false: no read pairs (pairend_mode 0); term 4 at its maximum
  bool storeSupport = true;      // far pairs keep their tumour-read count in both halves
  bool recordConfirmed = true;   // far pairs of QUAL >= 30 become confirmed breakends
};

// True when the pair's evidence lies further apart than a read pair spans:
// ends on different contigs, or on one contig with d = (the left-clipped
// evidence's pos - the other's) above MaxGap + isize_margin or below
// MinGap - isize_margin. Pairs whose sides face the same way are far.
bool breakendPairIsFar(const BreakendPair& pair, const SVParam& params);

// The breakend score: max(0, the sum of the model's terms 0 to 8 over the
// pair's evidence, its normal reads, `tumourTerm` and its distance; term 8
// divided by 10).
double breakendScore(const SVScoreModel& model, const BreakendPair& pair, size_t normalReads,
                     double tumourTerm);

// Resolves the pairs in map order: skips pairs whose evidence is spent,
// far pairs without tumour read pairs; writes both lines of the others
// whatever their QUAL.
void resolveBreakends(BreakendPairMap& pairs, const SVParam& params, const BreakendResolveMode& mode,
                      const PairReadsFetch& fetch, SvResolveState& state);

// The insertion score: counts and distances per side (see the callers for
// which side is which); m, r, a, c, s as in the breakend score.
double insertionScore(const SVScoreModel& model, const uint64_t normal[2], const uint64_t tumour[2],
                      const uint64_t distance[2], double m, double r, double a, double c, double s);

// insertionScore with m, r, a, c, s taken from the two records (L
// left-clipped, R the other).
double insertionScoreOf(const SVScoreModel& model, const PointMu& l, const PointMu& r, const uint64_t normal[2],
                        const uint64_t tumour[2], const uint64_t distance[2]);

// Insertion records between neighbouring records i, i + 1 of a contig that
// are active, of different sides and at most 10 apart, when
// makeInsertionPair accepts them (read counts above the support); each
// lands under [contig][i].
void findInsertions(EvidenceMap& evidence, const PMUGroups& groups, int32_t minReadSupport,
                    InsertionMap& insertions);

// Fills the unmapped-mate reads at one record of an insertion.
using InsertionReadsFetch = std::function<void(const BNDIndex&, const PointMu&, EvidenceReads&)>;

// Resolves the insertion records in map order: more than one normal read
// leaves a record untouched; fewer than minReadPairSupport tumour reads on
// a side defers it (leftPairs, rightPairs kept); the others are called and
// written, and confirmed when their QUAL reaches 30. `fetch` empty: no
// read pairs (every record is deferred).
void resolveInsertions(InsertionMap& insertions, int32_t minReadPairSupport, const InsertionReadsFetch& fetch,
                       SvResolveState& state);

// The mean mapping quality of a record (unsigned ratio, as doubles).
double evidenceMeanMapq(const PointMu& e);
// One insertion line for records L (left-clipped) and R at `pos`.
void writeInsertionCall(SvResolveState& state, const std::string& contig, uint32_t pos, const PointMu& l,
                        const PointMu& r, double score);
