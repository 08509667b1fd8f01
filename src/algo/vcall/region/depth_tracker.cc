/*
 * Keeps a sliding stretch of depths in which entry i belongs to position base + i. Updates
 * overwrite or extend it, trimming drops its front and moves `base` along, and the window query
 * slides one running sum across it.
 */
#include "algo/vcall/region/depth_tracker.h"

#include <algorithm>

void DepthTracker::reset(uint32_t position, uint32_t w) {
  width = w;
  base = position >= w / 2 ? position - w / 2 : 0;
  depths.clear();
}

void DepthTracker::update(uint32_t start, uint32_t end, const uint32_t* d) {
  if (end < base) return;
  // A gap between the old end and `start` reads as depth 0.
  depths.resize(end - base, 0);
  for (uint32_t p = std::max(start, base); p < end; ++p) depths[p - base] = d[p - start];
}

uint32_t DepthTracker::minWindowMean(uint32_t start, uint32_t end) const {
  const uint64_t n = depths.size(), W = width;
  if (n <= W) return 0;
  const uint64_t e = W / 2, d = base;
  uint64_t s = std::max<uint64_t>(start, d + e);
  uint64_t t = end;
  // With base 0, W 100 and 250 depths, centres run from 50 to 200; the last window is entries 150
  // to 249.
  if (t + W - e > d + n) t = d + n - W + e;
  if (s >= t) return 0;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < W; ++i) sum += depths[s - e - d + i];
  uint64_t best = sum;
  for (uint64_t c = s + 1; c <= t && c - e + W - 1 - d < n; ++c) {
    sum += depths[c - e + W - 1 - d];
    sum -= depths[c - e - 1 - d];
    best = std::min(best, sum);
  }
  return uint32_t((best + W - 1) / W);
}

void DepthTracker::trim(uint32_t position) {
  const uint32_t h = width / 2;
  if (position < h || position - h <= base) return;
  const uint32_t drop = position - h - base;
  if (drop >= depths.size())
    depths.clear();
  else
    depths.erase(depths.begin(), depths.begin() + drop);
  base = position - h;
}
