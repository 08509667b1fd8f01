/*
 * Turns the contig list into ordered ranges in two steps that share one TraversalList:
 * buildTraversalIntervals fills the intervals, then buildTraversalRanges cuts them. Ranges keep
 * pointers to their intervals, so refilling the intervals requires rebuilding the ranges too.
 * appendNoCoorContig has to come before the first step for unplaced reads to be included.
 */
#include "driver/traversal_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/message.h"

void appendNoCoorContig(std::vector<Contig>& contigs, std::map<std::string, int>& index) {
  // Taken before the push, the size equals the new entry's position.
  index[kNoCoorContig] = static_cast<int>(contigs.size());
  contigs.push_back(Contig{kNoCoorContig, 0, 0});
}

void buildTraversalIntervals(const std::vector<Contig>& contigs, const IntervalMap* interval_map,
                             TraversalList& list) {
  list.intervals.clear();
  if (!interval_map) {
    for (const Contig& c : contigs) list.intervals.push_back({c.name, c.start, c.length});
    return;
  }
  IntervalMap left = *interval_map;  // the settings keep theirs
  for (const Contig& c : contigs) {
    auto entry = left.find(c.name);
    if (entry == left.end()) continue;
    bool no_coor = isNoCoorContig(c.name);
    for (const Interval& iv : entry->second) {
      // On a contig spanning 0-1000, region 900-1200 becomes 900-1000, while 1000-1200 comes out
      // empty and is dropped.
      uint32_t begin = std::max(iv.start, c.start);
      uint32_t end = std::min(iv.end, c.length);
      // Past the contig's end nothing is left to traverse; only the
      // pseudo-contig is empty by nature.
      if (begin >= end && !no_coor) continue;
      list.intervals.push_back({c.name, begin, no_coor ? begin : end});
    }
    // Whatever is left in the copy after the loop names no known contig.
    left.erase(entry);
  }
  for (const auto& entry : left) print_message("Unknown contig %s, ignored\n", entry.first.c_str());
}

void buildTraversalRanges(const IntervalMap* shard_map, TraversalList& list) {
  list.ranges.clear();
  list.bases = 0;
  auto add = [&list](const TraversalInterval& iv, uint32_t begin, uint32_t end) {
    TraversalRange r;
    r.contig = iv.contig;
    r.begin = begin;
    r.end = end;
    r.range_index = static_cast<int32_t>(list.ranges.size());
    r.shard_number = 0;
    r.range = &iv;
    list.ranges.push_back(r);
  };

  if (!shard_map) {
    for (const TraversalInterval& iv : list.intervals) {
      add(iv, iv.begin, iv.end);
      if (iv.begin < iv.end) list.bases += iv.end - iv.begin;
    }
    return;
  }

  IntervalMap shards = *shard_map;
  // The cursor below only moves forward, so it relies on regions in ascending order.
  normalizeIntervalMap(shards);
  const std::vector<Interval>* regions = nullptr;
  size_t cursor = 0;
  const char* previous = nullptr;
  for (const TraversalInterval& iv : list.intervals) {
    if (!previous || std::strcmp(previous, iv.contig) != 0) {
      auto found = shards.find(iv.contig);
      regions = found == shards.end() ? nullptr : &found->second;
      cursor = 0;
      previous = iv.contig;
    }
    if (!regions) continue;
    if (isNoCoorContig(iv.contig)) {
      // An empty interval at 0 would fail the start test of the loop below, so the pseudo-contig
      // gets its range here and adds nothing to list.bases.
      if (cursor < regions->size()) {
        const Interval& r = (*regions)[cursor];
        add(iv, std::max(iv.begin, r.start), std::min(iv.end, r.end));
      }
      continue;
    }
    while (cursor < regions->size() && (*regions)[cursor].end <= iv.begin) ++cursor;
    // Region 100-500 over intervals 0-200 and 300-400 gives 100-200 and 300-400: the cursor stays
    // on a region that outlasts its interval.
    while (cursor < regions->size() && (*regions)[cursor].start < iv.end) {
      const Interval& r = (*regions)[cursor];
      uint32_t begin = std::max(iv.begin, r.start), end = std::min(iv.end, r.end);
      add(iv, begin, end);
      list.bases += end - begin;
      if (r.end > iv.end) break;  // the region goes on into the next interval
      ++cursor;
    }
  }
}
