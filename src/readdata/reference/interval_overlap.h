#pragma once
// Which intervals of a sorted list a read touches, for callers that walk
// reads in start order over one contig's intervals.

#include <cstdint>
#include <vector>

#include "readdata/reference/interval_list.h"

// Fills `out` (cleared first) with the intervals of `intervals` that touch
// [start, end) once each interval is widened by `w` on both sides; 0-based
// coordinates, exclusive ends, so an interval that ends where the read
// starts does not touch it. `intervals` must be sorted by start and `out`
// points into it. `cursor` moves forward past intervals that end (widened)
// before `start` and never back, so the reads of one walk must arrive in
// start order; start a new walk with cursor 0.
void findOverlappingIntervals(int32_t start, int32_t end,
                              const std::vector<IntervalListEntry>& intervals, uint32_t& cursor,
                              int32_t w, std::vector<const IntervalListEntry*>& out);
