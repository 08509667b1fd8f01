/*
 * Sweeps a start-sorted interval list from a caller-held cursor and collects pointers to the
 * widened intervals that share a base with the read.
 */
#include "readdata/reference/interval_overlap.h"

#include <algorithm>

void findOverlappingIntervals(int32_t start, int32_t end,
                              const std::vector<IntervalListEntry>& intervals, uint32_t& cursor,
                              int32_t w, std::vector<const IntervalListEntry*>& out) {
  out.clear();
  while (cursor < intervals.size() &&
         static_cast<int32_t>(intervals[cursor].end) + w < start)
    ++cursor;
  for (size_t i = cursor; i < intervals.size(); ++i) {
    const int32_t s = static_cast<int32_t>(intervals[i].start) - w;
    const int32_t lo = std::max(start, s);
    const int32_t hi = std::min(static_cast<int32_t>(intervals[i].end) + w, end);
    // A miss alone does not stop the scan: a short interval behind a long one may end before the
    // read.
    if (lo < hi) out.push_back(&intervals[i]);
    else if (s > end) break;
  }
}
