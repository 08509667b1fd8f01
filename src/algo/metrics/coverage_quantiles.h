#pragma once
// The values the coverage reports derive from a depth histogram.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/coverage_stats.h"

// The upper edge of the bin holding the f-quantile of `h`, as printed:
// "1" for an unbound histogram, ">high" when the quantile is in the last
// bin. With one bin per depth, depth 30 everywhere gives "31".
std::string granularQuantile(const DepthHistogram& h, const HistogramBins& bins, double f);
// The lower edge of the bin holding the median (high for the last bin).
int32_t intervalMedian(const DepthHistogram& h, const HistogramBins& bins);
// Percent of the values in the bin of `threshold` or above, plus 1e-12;
// 1e-12 for an empty histogram.
double percentAbove(const DepthHistogram& h, const HistogramBins& bins, int32_t threshold);
// s[j] = counts[j] + ... + counts[last].
std::vector<int64_t> cumulativeCounts(const std::vector<int64_t>& counts);
