/*
 * Builds traversal intervals from a contig list and an optional interval map, cuts them into
 * ranges by optional shard regions, and compares both with plain (contig, begin, end) tuples. The
 * cutting step works on the list that buildTraversalIntervals filled, so that call comes first on
 * the same list. Ends are exclusive throughout.
 */
#include "driver/traversal_list.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using Span = std::tuple<std::string, uint32_t, uint32_t>;

IntervalMap makeMap(std::initializer_list<Span> spans) {
  IntervalMap map;
  for (const Span& s : spans) {
    auto it = map.try_emplace(std::get<0>(s)).first;
    // The name comes from the map's own key, which lives as long as its entry; the strings in the
    // spans are temporaries of the caller's expression.
    it->second.push_back({it->first.c_str(), std::get<1>(s), std::get<2>(s)});
  }
  return map;
}

std::vector<Contig> contigs() {
  std::vector<Contig> list{{"chr1", 0, 5000}, {"chr2", 0, 3000}};
  std::map<std::string, int> index;
  appendNoCoorContig(list, index);
  return list;
}

std::vector<Span> intervals(const TraversalList& list) {
  std::vector<Span> out;
  for (const TraversalInterval& iv : list.intervals) out.emplace_back(iv.contig, iv.begin, iv.end);
  return out;
}

// Also checks the bookkeeping of each range while converting it: indexes must follow list order
// and every shard number must still be 0.
std::vector<Span> ranges(const TraversalList& list) {
  std::vector<Span> out;
  for (size_t i = 0; i < list.ranges.size(); ++i) {
    const TraversalRange& r = list.ranges[i];
    EXPECT_EQ(r.range_index, static_cast<int32_t>(i));
    EXPECT_EQ(r.shard_number, 0);
    EXPECT_STREQ(r.range->contig, r.contig);  // cut from an interval of its contig
    out.emplace_back(r.contig, r.begin, r.end);
  }
  return out;
}

// An end of 4294967295 stands for "to the contig end": chr2 2500-4294967295 becomes 2500-3000. An
// interval starting at the end, chr1 5000-6000, has nothing left and goes, yet NO_COOR stays as an
// empty 0-0.
TEST(TraversalIntervals, WholeContigsOrIntervalsClippedToTheirContig) {
  struct Case {
    const char* what;
    bool with_map;
    IntervalMap map;
    std::vector<Span> expected;
    std::string warnings;
  } cases[] = {
      {"no --interval: every contig, unplaced reads last",
       false,
       {},
       {{"chr1", 0, 5000}, {"chr2", 0, 3000}, {"NO_COOR", 0, 0}},
       ""},
      {"intervals in contig-list order, clipped at the contig end",
       true,
       makeMap({{"chr2", 2500, 4294967295u}, {"chr1", 10, 20}, {"chr1", 100, 200}}),
       {{"chr1", 10, 20}, {"chr1", 100, 200}, {"chr2", 2500, 3000}},
       ""},
      {"wholly past the contig end: dropped; unknown contig: warned",
       true,
       makeMap({{"chr1", 5000, 6000}, {"chr1", 7000, 8000}, {"chr2", 0, 10}, {"chrX", 0, 10}}),
       {{"chr2", 0, 10}},
       "Unknown contig chrX, ignored\n"},
      {"unplaced reads when named",
       true,
       makeMap({{"NO_COOR", 0, 4294967295u}, {"chr2", 5, 6}}),
       {{"chr2", 5, 6}, {"NO_COOR", 0, 0}},
       ""},
      {"nothing left", true, makeMap({{"chr7", 1, 2}}), {}, "Unknown contig chr7, ignored\n"},
  };
  for (Case& c : cases) {
    TraversalList list;
    testing::internal::CaptureStderr();
    // A null map selects whole contigs, which differs from a map whose entries all drop out and
    // leave no intervals.
    buildTraversalIntervals(contigs(), c.with_map ? &c.map : nullptr, list);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings) << c.what;
    EXPECT_EQ(intervals(list), c.expected) << c.what;
  }
}

TEST(TraversalRanges, OneRangePerIntervalWithoutShards) {
  TraversalList list;
  buildTraversalIntervals(contigs(), nullptr, list);
  buildTraversalRanges(nullptr, list);
  EXPECT_EQ(ranges(list), intervals(list));
  // 5000 + 3000; the NO_COOR range adds nothing.
  EXPECT_EQ(list.bases, 8000u);
}

TEST(TraversalRanges, ShardRegionsCutTheIntervals) {
  // The gap at chr1 1000-2000 matters: a region filling exactly that gap touches both neighbours
  // but overlaps neither, so it yields no range.
  IntervalMap interval_map =
      makeMap({{"chr1", 100, 1000}, {"chr1", 2000, 3000}, {"chr2", 0, 3000}, {"NO_COOR", 0, 4294967295u}});
  struct Case {
    const char* what;
    IntervalMap shards;
    std::vector<Span> expected;
    // Sum of the range lengths after overlapping regions merge: chr2 2000-2600 and 2500-2700 count
    // as 2000-2700, 700 bases and not 800.
    uint64_t bases;
  } cases[] = {
      {"an interval split by two regions; a region reaching into the next interval",
       makeMap({{"chr1", 0, 200}, {"chr1", 500, 2500}}),
       {{"chr1", 100, 200}, {"chr1", 500, 1000}, {"chr1", 2000, 2500}},
       100 + 500 + 500},
      {"regions are normalised first; contigs without regions yield nothing",
       makeMap({{"chr2", 2000, 2600}, {"chr2", 10, 20}, {"chr2", 2500, 2700}}),
       {{"chr2", 10, 20}, {"chr2", 2000, 2700}},
       10 + 700},
      {"unplaced reads: one range, no bases",
       makeMap({{"NO_COOR", 0, 4294967295u}, {"chr1", 900, 2100}}),
       {{"chr1", 900, 1000}, {"chr1", 2000, 2100}, {"NO_COOR", 0, 0}},
       200},
      {"no region overlaps", makeMap({{"chr1", 1000, 2000}, {"chrZ", 0, 9}}), {}, 0},
  };
  for (Case& c : cases) {
    TraversalList list;
    buildTraversalIntervals(contigs(), &interval_map, list);
    buildTraversalRanges(&c.shards, list);
    EXPECT_EQ(ranges(list), c.expected) << c.what;
    EXPECT_EQ(list.bases, c.bases) << c.what;
  }
}

}  // namespace
