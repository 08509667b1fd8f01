/*
 * Finds order statistics by repeated three-way partition around a random pivot, narrowing the
 * range until the wanted rank is settled. Medians and percentiles turn into one or two such
 * selections. Selection reorders its array, so callers whose input must stay as it is have a
 * private copy made first.
 */
#include "algo/cnv/order_stats.h"

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

namespace {

[[noreturn]] void throwPartitionError() {
  throw std::invalid_argument("Failed to perform array partition.");
}

// Three-way partition of values[lo..hi] around values[pivot]: afterwards
// [lo, lt) < v, [lt, gt] == v, (gt, hi] > v.
std::pair<int64_t, int64_t> partition3(double* values, int64_t lo, int64_t hi, int64_t pivot) {
  // Copied out, because the swaps below move the pivot element.
  const double v = values[pivot];
  int64_t lt = lo, i = lo, gt = hi;
  // At each step [lo, lt) is below v, [lt, i) equals v, [i, gt] is unseen and (gt, hi] is above v.
  // A value swapped in from gt is still unseen, so i stays put then. For 3, 1, 2 around 2 the
  // array becomes 2, 1, 3 and then 1, 2, 3, and the result is {1, 1}.
  while (i <= gt) {
    if (values[i] < v) std::swap(values[lt++], values[i++]);
    else if (values[i] > v) std::swap(values[i], values[gt--]);
    else ++i;
  }
  return {lt, gt};
}

std::minstd_rand& pivotGenerator() {
  // One generator per thread, so drawing needs no lock.
  thread_local std::minstd_rand generator(12345);
  return generator;
}

}  // namespace

int64_t partition(double* values, int64_t lo, int64_t hi, int64_t pivot) {
  if (pivot < lo || pivot > hi) throwPartitionError();
  if (lo >= hi) return hi;
  return partition3(values, lo, hi, pivot).first;
}

double selectKth(double* values, int64_t lo, int64_t count, int64_t k) {
  // count is the end of the range in the array, not its length from lo.
  int64_t hi = count - 1;
  if (hi < lo || k < lo || k > hi) throwPartitionError();
  // Each round drops at least the pivot's value with all its duplicates, so the loop ends even
  // when all values are equal.
  while (lo < hi) {
    std::uniform_int_distribution<int64_t> draw(lo, hi);
    const auto [lt, gt] = partition3(values, lo, hi, draw(pivotGenerator()));
    if (k < lt) hi = lt - 1;
    else if (k > gt) lo = gt + 1;
    else return values[k];
  }
  return values[hi];
}

double median(double* values, int64_t n, bool inPlace) {
  if (n <= 0) throwPartitionError();
  std::unique_ptr<double[]> copy;
  if (!inPlace) {
    copy.reset(new double[static_cast<size_t>(n)]);
    std::copy(values, values + n, copy.get());
    values = copy.get();
  }
  if (n % 2 == 1) return selectKth(values, 0, n, (n - 1) / 2);
  // The first selection only reorders the values, so the second still finds its rank. For n = 4
  // these are ranks 2 and 1.
  const double upper = selectKth(values, 0, n, n / 2);
  const double lower = selectKth(values, 0, n, n / 2 - 1);
  return (upper + lower) / 2;
}

double median(const std::vector<double>& values, int64_t n) {
  if (n < 0 || static_cast<size_t>(n) > values.size()) throwPartitionError();
  // The cast is harmless because inPlace is false: the values are copied before any reordering.
  return median(const_cast<double*>(values.data()), n, false);
}

double medianOfCopy(const double* values, int64_t n) {
  return median(const_cast<double*>(values), n, false);
}

double percentile(double* values, int64_t n, bool inPlace, double p) {
  if (n <= 0) throwPartitionError();
  std::unique_ptr<double[]> copy;
  if (!inPlace) {
    copy.reset(new double[static_cast<size_t>(n)]);
    std::copy(values, values + n, copy.get());
    values = copy.get();
  }
  if (p <= 0) return selectKth(values, 0, n, 0);
  // For n = 4 and p = 50, r is 2.5, so the result lies halfway between the second and third
  // smallest, as the median does.
  const double r = p >= 100 ? static_cast<double>(n) : static_cast<double>(n + 1) * p / 100;
  const double d = std::floor(r);
  if (d <= 0) return selectKth(values, 0, n, 0);
  // Keeps the index of the upper neighbour inside the array: for n = 4 and p = 90, r is 4.5 and
  // there is no fifth value.
  if (d >= static_cast<double>(n)) return selectKth(values, 0, n, n - 1);
  const int64_t di = static_cast<int64_t>(d);
  const double below = selectKth(values, 0, n, di - 1);
  const double above = selectKth(values, 0, n, di);
  return below + (r - d) * (above - below);
}

double percentile(const std::vector<double>& values, int64_t n, double p) {
  if (n < 0 || static_cast<size_t>(n) > values.size()) throwPartitionError();
  return percentile(const_cast<double*>(values.data()), n, false, p);
}

double standardDeviation(const double* values, int64_t n) {
  // One value (a one-sample panel) has no spread, not an undefined one.
  if (n <= 1) return 0.0;
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += values[i];
  const double mean = sum / static_cast<double>(n);
  double squares = 0;
  for (int64_t i = 0; i < n; ++i) squares += (values[i] - mean) * (values[i] - mean);
  return std::sqrt(squares / static_cast<double>(n - 1));
}
