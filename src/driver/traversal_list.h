#pragma once
// The traversal list: the run's contig list, narrowed by --interval and cut
// at the --shard regions, as the ordered ranges the Sharder shards.
// Coordinates are 0-based with exclusive ends.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/sharder.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/region.h"

struct TraversalList {
  TraversalList() = default;
  // Ranges point into `intervals`, so the list stays where it was built.
  TraversalList(const TraversalList&) = delete;
  TraversalList& operator=(const TraversalList&) = delete;

  std::vector<TraversalInterval> intervals;  // contig-list order
  std::vector<TraversalRange> ranges;        // the Sharder's input
  uint64_t bases = 0;                        // bases of the regular ranges
};

// Appends the pseudo-contig of unplaced reads (start 0, length 0) to the
// contig list and its index.
void appendNoCoorContig(std::vector<Contig>& contigs, std::map<std::string, int>& index);

// Fills list.intervals from the contig list. With `interval_map` (null when
// the run has no --interval) only its regions are kept, clipped to their
// contig; regions wholly past their contig's end are dropped, and every
// map contig missing from the contig list prints "Unknown contig %s,
// ignored" on stderr. "NO_COOR" is then kept only when the map names it.
void buildTraversalIntervals(const std::vector<Contig>& contigs, const IntervalMap* interval_map,
                             TraversalList& list);

// Fills list.ranges and list.bases from list.intervals: one range per
// interval, or, with `shard_map` (null outside sharded mode), the overlaps
// of the intervals with the shard regions of their contig.
void buildTraversalRanges(const IntervalMap* shard_map, TraversalList& list);
