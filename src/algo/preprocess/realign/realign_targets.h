#pragma once
// Where the realigner tries to realign: loci touched by an insertion or a
// deletion (known indels and the reads' own CIGARs) and by known point
// events, turned into events and merged into realignment targets while
// their reads overlap. Mismatch clusters of the reads make no events.
//
// Positions are 0-based; a target covers loci eventStart..eventStop
// inclusive.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "readdata/reference/region.h"

class Read;
struct VCFLine;

// Locus flags.
enum : int32_t {
  kLocusIndel = 1,      // an insertion or deletion touches the locus
  kLocusPoint = 2,      // a known point event
  kLocusInsertion = 4,  // the indel is an insertion after this locus
};

struct TargetLocus {
  int32_t flags = 0;
  int32_t furthest = -1;  // largest exclusive end of reads and known indels seen
};

// Event types.
enum : int32_t { kEventPoint = 1, kEventIndel = 2, kEventBoth = 3 };

// An event, and once merged, a realignment target.
struct TargetEvent {
  TargetEvent(const char* contig, int32_t locusStart, int32_t locusStop, int32_t furthest,
              int32_t type);

  // Folds a following event into this pending target.
  void merge(const TargetEvent& other);
  // Realignable: a span of at most 500 loci.
  bool isReportable() const {
    return eventStart >= 0 && eventStop >= eventStart && eventStop - eventStart < 500;
  }
  // Where the target's reads begin to matter: the event start, else the
  // locus start.
  int32_t start() const { return eventStart >= 0 ? eventStart : locusStart; }

  const char* contig;  // borrowed
  int32_t locusStart;
  int32_t locusStop;
  int32_t furthest;
  int32_t eventStart;  // -1 while the event has no span
  int32_t eventStop;
  int32_t type;
  std::vector<int32_t> pointEvents;  // arrival order
};

// Variant types of known sites: 1 SNP, 2 MNP, 3 indel, 4 mixed, 5 other
// (symbolic or breakend).
int knownAlleleType(size_t refLength, std::string_view alt);
int knownSiteType(size_t refLength, const std::vector<std::string_view>& alts);

// Scans ranges of one contig in ascending order and keeps the targets
// pending until the engine takes them. One thread.
class TargetFinder {
 public:
  // Per shard. `restricted`: an interval list is in force, and `intervals`
  // holds the contig's intervals (sorted, merged; null for none). Debug
  // lines cover loci of [shardBegin, shardEnd) only.
  void beginShard(const char* contig, bool restricted, const std::vector<Interval>* intervals,
                  int64_t shardBegin, int64_t shardEnd);
  // False when the interval list leaves nothing to scan in [start, end).
  bool wantsScan(int32_t start, int32_t end);
  // Marks the loci of [start, end) from the known-site lines (all readers,
  // reader order then file order) and the reads overlapping the range (in
  // coordinate order, already filtered), and appends or merges the events
  // into `pending`. Call after wantsScan said true.
  void scan(int32_t start, int32_t end, const std::vector<const VCFLine*>& known,
            const std::vector<Read*>& reads, std::vector<TargetEvent>& pending);

 private:
  void markKnown(int32_t start, int32_t end, const VCFLine& line);
  void markRead(int32_t start, int32_t end, const Read& read);
  TargetLocus& locus(int32_t at) { return loci_[at - start_]; }
  bool traced(int32_t at) const { return at >= shardBegin_ && at < shardEnd_; }

  const char* contig_ = nullptr;
  bool restricted_ = false;
  const std::vector<Interval>* intervals_ = nullptr;
  size_t intervalIndex_ = 0;
  int64_t shardBegin_ = 0;
  int64_t shardEnd_ = 0;
  int32_t start_ = 0;
  std::vector<TargetLocus> loci_;
};
