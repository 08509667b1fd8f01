#pragma once
// The values that carry read depth from the coverage engines through the
// merge to the coverage reports: read-group attributes and the partitions
// that pool read groups into groups, the per-locus counters, the depth
// histogram bins, the histograms and the accumulator of one stretch of
// loci. Plain values without locks: each engine owns its own; the algo's
// are touched only by the merger thread and then by done.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The read-group attributes, in their fixed order; attribute k has bit
// 1 << k in a partition mask.
enum CoverageAttribute : int32_t {
  kAttrSample = 0,
  kAttrReadGroup = 1,
  kAttrLibrary = 2,
  kAttrPlatform = 3,
  kAttrCenter = 4,
  kAttrCount = 5,
};

// The words of the partition option and of partition names, by attribute.
extern const char* const kAttributeWords[kAttrCount];
// The short keys used in group names, by attribute.
extern const char* const kAttributeKeys[kAttrCount];

// Per read group: the index of its value of each attribute in the run's
// value list of that attribute, -1 when the read group lacks the tag.
struct ReadGroupKey {
  std::array<int32_t, kAttrCount> values{-1, -1, -1, -1, -1};
};

// One group of one partition: the read groups with the same values of
// every attribute in `mask`, represented by the key of the first of them.
// The key is borrowed and must outlive the group.
struct GroupKey {
  const ReadGroupKey* key = nullptr;
  int32_t mask = 0;
};

// Orders groups by the value indexes of the attributes in the left key's
// mask, in attribute order; a missing tag (-1) sorts first.
struct GroupKeyLess {
  bool operator()(const GroupKey& a, const GroupKey& b) const;
};

// The counters of one locus of one read group: depth, then A, C, G, T, N
// and deletions.
enum LocusCounter : int32_t { kDepth = 0, kBaseA = 1, kDeletion = 6, kLocusCounters = 7 };

// Counter of a base letter, less one: A/a 0, C/c 1, G/g 2, T/t 3, D/d 5,
// every other byte (N, IUPAC codes, '=') 4.
int32_t coverageBaseIndex(uint8_t letter);

// Writes "%.2f" of total / groups (groups >= 1, total >= 0) at w and
// returns the end, the same characters printf writes; at most 47.
char* putAverageDepth(char* w, int64_t total, int64_t groups);

// Depth bins: bin i < edges.size() - 1 holds depths in [edges[i],
// edges[i+1]); the last bin holds every depth of at least `high`.
struct HistogramBins {
  int32_t low = 1;
  int32_t high = 500;
  int32_t binCount = 499;
  int32_t logScale = 1;
  std::vector<int32_t> edges;
  std::vector<int32_t> lookup;  // bin of each depth in [0, high)

  // Computes edges and lookup; may change low (log scale, 0 becomes 1)
  // and binCount (linear scale, when bins would be narrower than one
  // depth). The caller has checked the ranges (checkHistogramOptions).
  void build();
  int32_t binOf(int32_t depth) const {
    if (depth < 0) return 0;
    if (depth < high) return lookup[depth];
    return static_cast<int32_t>(edges.size()) - 1;
  }
  int32_t size() const { return static_cast<int32_t>(edges.size()); }
};

// The first reason the histogram options give no usable bins, or "" when
// they are fine: a negative low, high not above low (log scale) or below it
// (linear scale), fewer than one bin, or a high or bin count above
// kMaxHistogramHigh (the lookup holds one entry per depth below high).
std::string checkHistogramOptions(int32_t low, int32_t high, int32_t binCount, int32_t logScale);
inline constexpr int32_t kMaxHistogramHigh = 1000000;

// Counts of values per bin; unbound (no counts, null bins) until the first
// value or the first add from a bound histogram.
struct DepthHistogram {
  std::vector<int64_t> counts;
  int64_t n = 0;
  const HistogramBins* bins = nullptr;  // borrowed

  void bind(const HistogramBins* b);
  // Called for every locus of every group: kept inline.
  void add(int32_t depth, const HistogramBins* b) {
    if (counts.empty()) bind(b);
    ++counts[b->binOf(depth)];
    ++n;
  }
  // Adds `other`'s counts and n (copying them, with the bins, when this one
  // has no counts).
  void addFrom(const DepthHistogram& other);
};

struct GroupCoverage : DepthHistogram {
  int64_t depthSum = 0;

  void add(int32_t depth, const HistogramBins* b) {
    DepthHistogram::add(depth, b);
    depthSum += depth;
  }
};

using GroupMap = std::map<GroupKey, GroupCoverage, GroupKeyLess>;

// The accumulator of one stretch of loci: a shard, a traversal interval,
// a gene or the run. Every counted locus adds one depth to every group of
// every partition, so each group's n equals `loci`.
struct CoverageStats {
  int64_t loci = 0;
  int64_t depthSum = 0;
  std::map<int32_t, GroupMap> groups;  // by partition mask
  // By mask: entry k is the histogram of the (k+1)-th highest group depth
  // per locus. Empty when per-locus statistics are omitted.
  std::map<int32_t, std::vector<DepthHistogram>> ranks;

  // Adds `other` into this one; keys only in this one stay as they are.
  void add(const CoverageStats& other);
  void clear();
};

struct GeneCoverage {
  CoverageStats stats;
  std::string name;
};
