#pragma once
// Order statistics over arrays of doubles for the copy-number path: the
// k-th smallest value by expected linear-time selection, medians,
// percentiles and the sample standard deviation. An order statistic of no
// values throws std::invalid_argument "Failed to perform array partition.".
//
// The pivots are drawn from a per-thread generator: the results never
// depend on the draws, only the running time does.

#include <cstdint>
#include <vector>

// Rearranges values[lo..hi] (inclusive) around v = values[pivot] and
// returns p with values[p] == v, nothing above v before p and nothing below
// v after it. Requires lo <= pivot <= hi (else throws the partition error);
// returns hi at once when lo >= hi.
int64_t partition(double* values, int64_t lo, int64_t hi, int64_t pivot);

// The k-th smallest (from 0) of values[lo..count-1], lo <= k < count; the
// range is reordered. An empty range throws the partition error.
double selectKth(double* values, int64_t lo, int64_t count, int64_t k);

// The median of values[0..n): the middle value for odd n, the mean of the
// two middle values for even n. `inPlace` reorders the caller's array;
// otherwise a private copy is used.
double median(double* values, int64_t n, bool inPlace);
// The median of the first n entries of `values` (a copy is used).
double median(const std::vector<double>& values, int64_t n);
double medianOfCopy(const double* values, int64_t n);

// The p-th percentile (p in percent) by rank r = (n + 1) p / 100 (r = n
// for p >= 100), interpolated between the floor(r)-th and the next order
// statistic; p <= 0 or floor(r) <= 0 gives the smallest value, floor(r) >=
// n the largest.
double percentile(double* values, int64_t n, bool inPlace, double p);
double percentile(const std::vector<double>& values, int64_t n, double p);

// Square root of the squared deviations from the mean over n - 1; 0 for
// a single value (or none).
double standardDeviation(const double* values, int64_t n);
