/*
 * Sets up the depth bins and adds up the histograms counted in them. HistogramBins::build turns
 * the options, once checkHistogramOptions accepts them, into edges and a depth-to-bin table; a
 * DepthHistogram bound to those bins keeps one counter per edge. CoverageStats::add then merges
 * statistics partition by partition, matching groups through GroupKeyLess and ranks by position.
 */
#include "algo/metrics/coverage_stats.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "readdata/reference/range_refusal.h"

const char* const kAttributeWords[kAttrCount] = {"sample", "readgroup", "library", "platform",
                                                 "center"};
const char* const kAttributeKeys[kAttrCount] = {"sm", "rg", "lb", "pl", "cn"};

// Only attributes in the mask are compared, so read groups that differ elsewhere are equal keys
// and pool into one map entry. Just a's mask is read: keys in one map must share a mask.
bool GroupKeyLess::operator()(const GroupKey& a, const GroupKey& b) const {
  for (int32_t k = 0; k < kAttrCount; ++k) {
    if (!(a.mask & (1 << k))) continue;
    const int32_t x = a.key->values[k], y = b.key->values[k];
    if (x != y) return x < y;
  }
  return false;
}

int32_t coverageBaseIndex(uint8_t letter) {
  switch (letter) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    case 'D': case 'd': return 5;
    default: return 4;
  }
}

char* putAverageDepth(char* w, int64_t total, int64_t groups) {
  // In hundredths by integer division. The quotient's double is within
  // total * 2^-53 of the true one, so for totals below 2^40 it rounds to
  // the same hundredth unless the true value lies exactly halfway (2r ==
  // groups), where the double's own binary value decides: printf then.
  auto printed = [&] { return w + std::snprintf(w, 48, "%.2f", static_cast<double>(total) / groups); };
  if (total < 0 || total >= (int64_t{1} << 40) || groups < 1) return printed();
  // For example 200 over 3 gives q = 6666 and r = 2; 2r exceeds 3, so v = 6667 and the text is
  // 66.67. The 2^40 limit also keeps total * 100 within int64_t.
  const int64_t q = total * 100 / groups;
  const int64_t r = total * 100 % groups;
  if (2 * r == groups) return printed();
  const int64_t v = q + (2 * r > groups);
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = static_cast<char>('0' + v % 10);
  *--p = static_cast<char>('0' + v / 10 % 10);
  *--p = '.';
  int64_t whole = v / 100;
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole);
  const size_t n = static_cast<size_t>(buf + sizeof buf - p);
  std::memcpy(w, p, n);
  return w + n;
}

// An empty result means accepted, which guarantees 0 <= low <= high <= kMaxHistogramHigh.
std::string checkHistogramOptions(int32_t low, int32_t high, int32_t binCount, int32_t logScale) {
  if (low < 0) return "histogram_low " + std::to_string(low) + " is negative";
  if (high > kMaxHistogramHigh)
    return "histogram_high " + std::to_string(high) + " is above " +
           std::to_string(kMaxHistogramHigh);
  if (logScale ? high <= low : high < low)
    return "histogram_high " + std::to_string(high) + (logScale ? " is not above" : " is below") +
           " histogram_low " + std::to_string(low);
  if (binCount < 1 || binCount > kMaxHistogramHigh)
    return outOfRangeText("", "histogram_bin_count", std::to_string(binCount), "1",
                          std::to_string(kMaxHistogramHigh), RangeWording::bare);
  return "";
}

void HistogramBins::build() {
  edges.clear();
  lookup.clear();
  if (logScale) {
    edges.push_back(0);
    if (low == 0) low = 1;
    edges.push_back(low);
    const double step = std::log10(static_cast<double>(high - low)) / binCount;
    int32_t prev = low;
    for (int32_t i = 1; i <= binCount - 1; ++i) {
      int64_t e = low + static_cast<int64_t>(std::trunc(std::pow(10.0, (i - 1) * step)));
      // Truncation can repeat an edge while the powers are small, so each edge is forced at least
      // one above the last.
      if (e < int64_t{prev} + 1) e = int64_t{prev} + 1;
      edges.push_back(static_cast<int32_t>(e));
      prev = static_cast<int32_t>(e);
    }
    edges.push_back(high);
  } else {
    double step = static_cast<double>(high - low) / binCount;
    // Bins narrower than one depth are widened to one: 0 to 3 in 10 bins becomes 3 bins with edges
    // 0, 1, 2, 3.
    if (step < 1) {
      binCount = high - low;
      step = 1;
    }
    for (int32_t i = 0; binCount >= 0 && i <= binCount; ++i)
      edges.push_back(low + static_cast<int32_t>(std::rint(i * step)));
    // Gives depths below low a bin of their own and makes the table below start at depth 0.
    if (low > 0) edges.insert(edges.begin(), 0);
  }
  // One entry per depth: edges {0, 2, 5} give 0, 0, 1, 1, 1, and the push after the loop adds 2
  // for depth 5, where the open last bin starts.
  for (size_t i = 0; i + 1 < edges.size(); ++i)
    for (int32_t d = edges[i]; d < edges[i + 1]; ++d) lookup.push_back(static_cast<int32_t>(i));
  lookup.push_back(static_cast<int32_t>(edges.size()) - 1);
}

void DepthHistogram::bind(const HistogramBins* b) {
  bins = b;
  counts.assign(b->edges.size(), 0);
  n = 0;
}

void DepthHistogram::addFrom(const DepthHistogram& other) {
  // An unbound histogram takes over the other's counts and bins; otherwise counts are added by
  // index, which presumes equal edges.
  if (counts.empty()) {
    counts = other.counts;
    n = other.n;
    bins = other.bins;
    return;
  }
  if (counts.size() < other.counts.size()) counts.resize(other.counts.size(), 0);
  for (size_t i = 0; i < other.counts.size(); ++i) counts[i] += other.counts[i];
  n += other.n;
}

void CoverageStats::add(const CoverageStats& other) {
  loci += other.loci;
  depthSum += other.depthSum;
  for (const auto& [mask, theirs] : other.groups) {
    GroupMap& mine = groups[mask];
    for (const auto& [key, group] : theirs) {
      GroupCoverage& g = mine[key];
      g.addFrom(group);
      // addFrom merges only the histogram part, so the depth sum is added separately.
      g.depthSum += group.depthSum;
    }
  }
  for (const auto& [mask, theirs] : other.ranks) {
    std::vector<DepthHistogram>& mine = ranks[mask];
    if (mine.size() < theirs.size()) mine.resize(theirs.size());
    for (size_t k = 0; k < theirs.size(); ++k) mine[k].addFrom(theirs[k]);
  }
}

void CoverageStats::clear() {
  loci = 0;
  depthSum = 0;
  groups.clear();
  ranks.clear();
}
