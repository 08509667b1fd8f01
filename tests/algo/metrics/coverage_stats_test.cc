// The coverage value types: histogram bins and their option checks, the
// quantiles and percentages the reports print, the accumulator's add and
// the order of groups.

#include <gtest/gtest.h>

#include <cstdio>

#include "algo/metrics/coverage_quantiles.h"
#include "algo/metrics/coverage_stats.h"

namespace {

// build() derives the edges and may rewrite low and binCount, so callers must read these back from
// the result rather than trust the arguments.
HistogramBins makeBins(int32_t low, int32_t high, int32_t count, int32_t logScale) {
  HistogramBins b;
  b.low = low;
  b.high = high;
  b.binCount = count;
  b.logScale = logScale;
  b.build();
  return b;
}

// Both ends are included, so range(0, 500) gives 501 values; from above to gives an empty vector.
std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(HistogramBins, EdgesOfEachScale) {
  struct Case {
    int32_t low, high, count, logScale;
    // A leading 0 edge is put in front when the stored low is above 0, giving binCount + 2 edges;
    // 1/1000/10 has 12. With a stored low of 0 there are only binCount + 1, as in the 0/100/10
    // case.
    std::vector<int32_t> edges;
    // What build() leaves behind: a log-scale low of 0 is stored as 1, and 10 bins asked for
    // between 5 and 10 shrink to 5, one per depth.
    int32_t storedLow, storedCount;
  };
  const std::vector<Case> cases = {
      {1, 500, 499, 1, range(0, 500), 1, 499},
      {1, 1000, 10, 1, {0, 1, 2, 3, 4, 8, 16, 32, 64, 126, 251, 1000}, 1, 10},
      {0, 50, 5, 1, {0, 1, 2, 3, 5, 11, 50}, 1, 5},       // low 0 becomes 1
      {3, 9, 1, 1, {0, 3, 9}, 3, 1},                       // one bin
      {1, 100, 10, 0, {0, 1, 11, 21, 31, 41, 51, 60, 70, 80, 90, 100}, 1, 10},  // rint ties to even
      {0, 100, 10, 0, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0, 10},
      {5, 10, 10, 0, {0, 5, 6, 7, 8, 9, 10}, 5, 5},        // narrower than one depth
  };
  for (const Case& c : cases) {
    HistogramBins b = makeBins(c.low, c.high, c.count, c.logScale);
    SCOPED_TRACE(std::to_string(c.low) + "/" + std::to_string(c.high) + "/" + std::to_string(c.count));
    EXPECT_EQ(b.edges, c.edges);
    EXPECT_EQ(b.low, c.storedLow);
    EXPECT_EQ(b.binCount, c.storedCount);
    // Every depth below high finds the bin whose edges hold it.
    for (int32_t d = 0; d < b.high; ++d) {
      // Bins are half-open, lower edge included. The loop stops short of high because the bin
      // starting there is the last one and has no edges[i + 1] to compare with.
      const int32_t i = b.binOf(d);
      ASSERT_LE(b.edges[i], d);
      ASSERT_GT(b.edges[i + 1], d);
    }
  }
}

// Negative depths fall into bin 0, and high and everything above it share the last bin. The
// default edges run 0, 1, 2 up to 500, so there the bin equals the depth. In the log table 125
// lies in [64, 126), whose lower edge has index 8.
TEST(HistogramBins, BinOfBoundaries) {
  const HistogramBins defaults = makeBins(1, 500, 499, 1);
  const HistogramBins log10 = makeBins(1, 1000, 10, 1);
  struct Case {
    const HistogramBins* bins;
    int32_t depth;
    int32_t bin;
  };
  for (const Case& c : std::vector<Case>{{&defaults, -1, 0},
                                         {&defaults, 0, 0},
                                         {&defaults, 499, 499},
                                         {&defaults, 500, 500},
                                         {&defaults, 1000000000, 500},
                                         {&log10, -1, 0},
                                         {&log10, 0, 0},
                                         {&log10, 999, 10},
                                         {&log10, 1000, 11},
                                         {&log10, 1000000000, 11},
                                         {&log10, 125, 8}})
    EXPECT_EQ(c.bins->binOf(c.depth), c.bin) << c.depth;
}

// The check returns the message itself, or an empty string on acceptance. Equal low and high pass
// on the linear scale but not on the log scale.
TEST(HistogramBins, OptionRangesWithoutUsableBinsAreRefused) {
  struct Case {
    int32_t low, high, count, logScale;
    const char* problem;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {1, 500, 499, 1, ""},
      {0, 1, 1, 1, ""},
      {-1, 500, 499, 1, "histogram_low -1 is negative"},
      {5, 5, 10, 1, "histogram_high 5 is not above histogram_low 5"},
      {5, 4, 10, 0, "histogram_high 4 is below histogram_low 5"},
      {5, 5, 10, 0, ""},
      {1, 100, 0, 0, "histogram_bin_count 0 is out of range [1, 1000000]"},
      {1, 100, -3, 1, "histogram_bin_count -3 is out of range [1, 1000000]"},
      {1, 100, 40000, 1, ""},  // more bins than an int16 lookup could name
      {1, 1000001, 10, 0, "histogram_high 1000001 is above 1000000"},
      {1, 2147483647, 10, 1, "histogram_high 2147483647 is above 1000000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkHistogramOptions(c.low, c.high, c.count, c.logScale), c.problem)
        << c.low << "/" << c.high << "/" << c.count;
  // Bins past 32767 keep their own index.
  HistogramBins wide = makeBins(1, 100000, 99999, 0);
  // The 99999 bins over 1 to 100000 are one depth wide, so index and depth agree. Narrowed to 16
  // signed bits, 40000 would come back as -25536.
  EXPECT_EQ(wide.binOf(40000), 40000);
  EXPECT_EQ(wide.binOf(99999), 99999);
}

std::string pct(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Quantiles print the upper edge of the bin they land in, while intervalMedian gives the lower
// one: the median of 0, 10, 20 is in bin [10, 11), hence "11" and 10. The last bin has no upper
// edge and prints as ">500". With two depths the median is the smaller, so 15 and 14 give "15" and
// 14. A depth equal to the threshold counts as above it.
TEST(CoverageQuantiles, WorkedExamples) {
  const HistogramBins bins = makeBins(1, 500, 499, 1);
  struct Case {
    std::vector<int32_t> depths;
    const char *q1, *median, *q3, *above15;
    int32_t intervalMedian;
  };
  const std::vector<Case> cases = {
      {{0, 10, 20}, "1", "11", "21", "33.3", 10},
      {{30, 30, 30, 30}, "31", "31", "31", "100.0", 30},
      {{0, 0}, "1", "1", "1", "0.0", 0},
      {{500, 9000}, ">500", ">500", ">500", "100.0", 500},
      {{15, 14}, "15", "15", "16", "50.0", 14},  // threshold on its own bin
  };
  for (const Case& c : cases) {
    GroupCoverage h;
    for (int32_t d : c.depths) h.add(d, &bins);
    SCOPED_TRACE(::testing::PrintToString(c.depths));
    EXPECT_EQ(granularQuantile(h, bins, 0.25), c.q1);
    EXPECT_EQ(granularQuantile(h, bins, 0.5), c.median);
    EXPECT_EQ(granularQuantile(h, bins, 0.75), c.q3);
    EXPECT_EQ(pct(percentAbove(h, bins, 15)), c.above15);
    EXPECT_EQ(intervalMedian(h, bins), c.intervalMedian);
  }
  // A group that never received a depth has no counts, yet must print like one with only zero
  // depths, not NaN.
  const GroupCoverage unbound;
  EXPECT_EQ(granularQuantile(unbound, bins, 0.5), "1");
  EXPECT_EQ(pct(percentAbove(unbound, bins, 15)), "0.0");
  // Each entry sums its own count and all later ones: 1, then 2 + 1 = 3, 0 + 3 = 3 and 3 + 3 = 6.
  EXPECT_EQ(cumulativeCounts({3, 0, 2, 1}), (std::vector<int64_t>{6, 3, 3, 1}));
}

TEST(CoverageStats, AddCopiesMergesAndLeavesOthersAlone) {
  const HistogramBins bins = makeBins(1, 10, 9, 1);
  // The map keys hold pointers to these objects, so they must outlive both accumulators.
  ReadGroupKey k1, k2;
  k1.values = {0, 0, -1, -1, -1};
  k2.values = {1, 1, -1, -1, -1};
  CoverageStats shard;
  shard.loci = 2;
  shard.depthSum = 7;
  shard.groups[1][{&k1, 1}].add(3, &bins);
  shard.groups[1][{&k1, 1}].add(4, &bins);
  // ranks[1] is indexed by position and needs its slot before the first add; the target starts
  // without one and must grow it in add.
  shard.ranks[1].resize(1);
  shard.ranks[1][0].add(3, &bins);
  shard.ranks[1][0].add(4, &bins);

  CoverageStats total;
  // operator[] creates the entry with no depths; later adds must leave it empty.
  total.groups[2][{&k2, 2}];  // a key only the target has
  total.add(CoverageStats{});
  EXPECT_EQ(total.groups.size(), 1u);  // adding an empty one makes no keys
  EXPECT_TRUE(total.ranks.empty());

  // The first add meets missing keys and copies, the second meets existing ones and sums: n goes
  // from 2 to 4 and depthSum from 7 to 14.
  total.add(shard);
  total.add(shard);
  EXPECT_EQ(total.loci, 4);
  EXPECT_EQ(total.depthSum, 14);
  // at() throws if the merge did not create the key, where operator[] would quietly insert an
  // empty group.
  const GroupCoverage& g = total.groups[1].at({&k1, 1});
  // The bins are shared by pointer, so they too must outlive every accumulator that refers to
  // them.
  EXPECT_EQ(g.bins, &bins);
  EXPECT_EQ(g.n, 4);
  EXPECT_EQ(g.depthSum, 14);
  EXPECT_EQ(g.counts[3], 2);
  EXPECT_EQ(g.counts[4], 2);
  EXPECT_EQ(total.ranks[1][0].n, 4);
  EXPECT_TRUE(total.groups[2].at({&k2, 2}).counts.empty());
  // The shard itself is unchanged.
  EXPECT_EQ(shard.groups[1].at({&k1, 1}).n, 2);
}

TEST(CoverageStats, GroupOrderAndBaseCounters) {
  // Value indexes decide, not names; a missing tag (-1) sorts first; only
  // the attributes in the mask count.
  ReadGroupKey b, a, noLib;
  // Mask bit i selects values[i]: mask 1 compares the first slot, mask 4 the third, and mask 5
  // both.
  b.values = {0, 0, 0, -1, -1};
  a.values = {1, 1, 0, -1, -1};
  noLib.values = {1, 2, -1, -1, -1};
  GroupKeyLess less;
  EXPECT_TRUE(less({&b, 1}, {&a, 1}));
  EXPECT_FALSE(less({&a, 1}, {&b, 1}));
  EXPECT_TRUE(less({&noLib, 4}, {&b, 4}));
  // False in both directions makes the keys equivalent, so an ordered map folds them into one
  // group although their other slots differ.
  EXPECT_FALSE(less({&b, 4}, {&a, 4}));  // same library: equal under mask 4
  EXPECT_FALSE(less({&a, 4}, {&b, 4}));
  EXPECT_TRUE(less({&b, 5}, {&a, 5}));

  const std::string letters = "ACGTNDacgtndRY=*.";
  // Lower case shares the upper-case counter, and letters outside ACGTND all go to 4, the N
  // counter. The list must stay as long as letters, which bounds the loop.
  const std::vector<int32_t> counters = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 4, 4, 4, 4, 4};
  for (size_t i = 0; i < letters.size(); ++i)
    EXPECT_EQ(coverageBaseIndex(static_cast<uint8_t>(letters[i])), counters[i]) << letters[i];
}

// The per-locus average column must be printf's "%.2f" to the byte,
// including the halfway cases where the quotient's binary value decides.
TEST(CoverageStats, AverageDepthPrintsAsPrintf) {
  auto check = [](int64_t total, int64_t groups) {
    char want[64], got[64];
    std::snprintf(want, sizeof want, "%.2f", static_cast<double>(total) / groups);
    // putAverageDepth returns the position after its last character and the caller adds the
    // terminator, so the buffer needs one byte to spare.
    char* end = putAverageDepth(got, total, groups);
    *end = 0;
    EXPECT_STREQ(got, want) << total << " / " << groups;
  };
  // Small divisors reach the halfway cases: 1 / 8 is exactly 0.125 in binary, while 1 / 40 is
  // stored just above 0.025 and so prints 0.03.
  for (int64_t groups = 1; groups <= 64; ++groups)
    for (int64_t total = 0; total <= 3000; ++total) check(total, groups);
  // Totals on both sides of 2^40, then 2^53 + 1, which no double can hold: the conversion rounds
  // it to 2^53 before the division, and the output must match that.
  for (int64_t total : {int64_t{1} << 39, (int64_t{1} << 40) - 1, int64_t{1} << 40,
                        int64_t{123456789012345}, int64_t{9007199254740993}})
    for (int64_t groups : {2, 3, 7, 8, 40, 1000, 999983}) check(total, groups);
}

}  // namespace
