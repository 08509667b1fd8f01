/*
 * Walks the bin counts of a histogram, from the front for quantiles and from the back for
 * cumulative sums, and uses the bin index found to pick the matching edge.
 */
#include "algo/metrics/coverage_quantiles.h"

namespace {
// The first bin at which the running count reaches `x` (x > 0).
size_t binReaching(const std::vector<int64_t>& counts, double x) {
  int64_t sum = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    sum += counts[k];
    if (sum >= x) return k;
  }
  return counts.size();
}
}  // namespace

std::string granularQuantile(const DepthHistogram& h, const HistogramBins& bins, double f) {
  if (h.counts.empty()) return "1";
  const double x = static_cast<double>(h.n) * f;
  // The + 1 moves from the bin's lower edge to its upper one: counts {0, 3, 1} at f = 0.5 give x =
  // 2, bin 1 and edges[2]. A bound histogram without values has x = 0 and takes i = 1.
  const size_t i = x > 0 ? binReaching(h.counts, x) + 1 : 1;
  if (i >= h.counts.size()) return ">" + std::to_string(bins.high);
  if (i < bins.edges.size()) return std::to_string(bins.edges[i]);
  return std::to_string(bins.high);
}

int32_t intervalMedian(const DepthHistogram& h, const HistogramBins& bins) {
  const double x = static_cast<double>(h.n) * 0.5;
  // Without values the median falls to edges[0].
  const size_t k = x > 0 ? binReaching(h.counts, x) : 0;
  return k < bins.edges.size() ? bins.edges[k] : bins.high;
}

double percentAbove(const DepthHistogram& h, const HistogramBins& bins, int32_t threshold) {
  constexpr double kBias = 1e-12;
  if (h.n == 0) return kBias;
  const size_t j = static_cast<size_t>(bins.binOf(threshold));
  if (j >= h.counts.size()) return kBias;
  int64_t above = 0;
  for (size_t k = j; k < h.counts.size(); ++k) above += h.counts[k];
  return 100.0 * static_cast<double>(above) / static_cast<double>(h.n) + kBias;
}

std::vector<int64_t> cumulativeCounts(const std::vector<int64_t>& counts) {
  std::vector<int64_t> s(counts.size());
  int64_t sum = 0;
  for (size_t j = counts.size(); j-- > 0;) s[j] = sum += counts[j];
  return s;
}
