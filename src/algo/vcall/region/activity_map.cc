/*
 * Collects smoothed activity in a sparse ordered map and cuts active regions from its front.
 * Adding a span raises the settled limit, and cutting reads only regions that must end at or
 * before that limit, erasing what it has consumed. Closing drops values past the end of the data
 * and lifts the limit, so the remaining regions can come out.
 */
#include "algo/vcall/region/activity_map.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <boost/math/distributions/normal.hpp>

namespace {

// Returns half of a symmetric kernel, entry i being the weight at distance i. The centre counts
// once and the others twice, so the full 2n + 1 weights sum to 1.
std::vector<double> gaussian(int n, double sigma) {
  const boost::math::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> k(size_t(n) + 1);
  for (int i = 0; i <= n; ++i) k[size_t(i)] = boost::math::pdf(normal, double(i));
  double sum = k[0];
  for (int i = 1; i <= n; ++i) sum += 2 * k[size_t(i)];
  for (double& v : k) v /= sum;
  return k;
}

}  // namespace

ActivityMap::ActivityMap(int halfWidth, double sigma, double floor) {
  if (halfWidth == 0) return;
  std::vector<double> k = gaussian(halfWidth, sigma);
  // Weights fall with distance, so the scan from the far end stops at the widest one reaching the
  // floor. If none does, m stays halfWidth.
  int m = halfWidth;
  for (int i = halfWidth; i >= 0; --i)
    if (k[size_t(i)] >= floor) {
      m = i;
      break;
    }
  // Computed afresh for m, so that the narrower kernel sums to 1 again.
  kernel = gaussian(m, sigma);
}

void ActivityMap::reset(uint32_t o) {
  values.clear();
  origin = o;
  addedEnd = 0;
  settled = 0;
}

uint32_t ActivityMap::maxExtension() const {
  return kernel.empty() ? 50 : uint32_t(kernel.size()) + 49;
}

void ActivityMap::smoothAdd(uint32_t p, double v) {
  if (kernel.empty()) {
    values[p] += v;
    return;
  }
  const int64_t K = int64_t(kernel.size()) - 1;
  // Stops the left side at origin. With origin 100, p = 102 and K = 5, below is 2 and positions
  // 100 to 107 are written; the weight cut off is not redistributed.
  const int64_t below = std::min<int64_t>(int64_t(p) - int64_t(origin), K);
  for (int64_t j = -below; j <= K; ++j) values[uint32_t(int64_t(p) + j)] += v * kernel[size_t(j < 0 ? -j : j)];
}

void ActivityMap::add(uint32_t start, uint32_t end, const double* activity, const int* extension) {
  for (uint32_t i = 0; start + i < end; ++i) {
    if (activity[i] == 0) continue;
    const uint32_t p = start + i;
    if (p < origin) continue;
    if (extension[i] <= 0) {
      smoothAdd(p, activity[i]);
      continue;
    }
    const uint32_t x = std::min(uint32_t(extension[i]), maxExtension());
    // For x = 10, p = 1000 gives 21 additions, but p = 4 gives only 15.
    const uint32_t n = 1 + x + std::min(p, x);
    for (uint32_t k = 0; k < n; ++k) smoothAdd(p, activity[i]);
  }
  addedEnd = end;
  // A later span starts at end or beyond and smooths back at most kernel.size() - 1 positions,
  // less than maxExtension(), so values before this limit are final. Without a kernel, end = 300
  // settles 250.
  settled = end > maxExtension() ? end - maxExtension() : 0;
}

double ActivityMap::valueAt(uint32_t p) const {
  auto it = values.find(p);
  return it == values.end() ? 0.0 : it->second;
}

bool ActivityMap::nextActiveRegion(uint32_t* start, uint32_t* end, uint32_t minSize, uint32_t maxSize) {
  if (settled <= maxSize) {
    *start = *end = 0;
    return false;
  }
  *start = *end = settled;
  auto it = values.begin();
  while (it != values.end() && it->first < settled && it->second <= kActiveThreshold) it = values.erase(it);
  if (it == values.end() || it->first >= settled) return false;
  const uint32_t s = it->first;
  *start = s;
  // A region may grow to maxSize, so all of that reach must be settled first. With s = 900,
  // maxSize = 300 and settled = 1100 the caller gets false and *end = 900, and the entries stay
  // for a later call. The sum is 64-bit so that it cannot wrap.
  if (uint64_t(s) + maxSize > settled) {
    *end = s;
    return false;
  }
  // Grow over consecutive active entries; remember the lowest local
  // minimum at least minSize from the start (the later of equal ones).
  auto prev = [&](uint32_t k) { return k == s ? 0.0 : valueAt(k - 1); };
  uint32_t e = s + 1;
  uint32_t cut = 0;
  bool haveCut = false;
  double best = DBL_MAX;
  // Tests whether k - 1 is a local minimum; cutting at k makes it the last position of the left
  // region. Values 0.5, 0.2, 0.4 at 10, 11, 12 give cut = 12 when minSize is at most 2.
  auto consider = [&](uint32_t k) {
    if (k < s + minSize || k < s + 2) return;
    const double a = valueAt(k - 2), b = valueAt(k - 1), c = valueAt(k);
    if (a > b && b <= c && b <= best) {
      cut = k;
      best = b;
      haveCut = true;
    }
  };
  (void)prev;
  for (auto next = std::next(it); next != values.end() && next->first == e &&
                                  next->second > kActiveThreshold && e < s + maxSize;
       ++next) {
    consider(e);
    ++e;
  }
  // Only a region that reached maxSize is cut back; a shorter one ended at an inactive position.
  // The loop stopped before testing e itself, so that is done here.
  if (e == s + maxSize && haveCut) {
    if (values.count(e)) {
      const double a = valueAt(e - 2), b = valueAt(e - 1), c = valueAt(e);
      if (b <= best && b <= c && a > b) cut = e;
    }
    e = cut;
  }
  values.erase(values.begin(), values.lower_bound(e));
  *end = e;
  return true;
}

// Smoothing also writes beyond the last added position; those entries are dropped so that no
// region runs past the end.
void ActivityMap::closeAt(uint32_t position) {
  addedEnd = std::min(addedEnd, position);
  values.erase(values.lower_bound(addedEnd), values.end());
  settled = UINT32_MAX;
}
