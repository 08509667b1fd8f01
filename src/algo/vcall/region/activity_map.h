#pragma once
// ActivityMap turns per-position activity (the probability that a position
// holds a variant) into active regions: every value is smoothed over its
// neighbours with a Gaussian kernel, positions that later data can no
// longer change are "settled", and the settled part is cut into regions of
// bounded size, preferring a cut at a local minimum of activity.
//
// Calling order per stretch of data: reset, then add over consecutive
// increasing spans, each followed by nextActiveRegion until it returns
// false; at the end closeAt, then nextActiveRegion until false.
// Positions are 0-based, ends exclusive. One owner, one thread.

#include <cstdint>
#include <map>
#include <vector>

class ActivityMap {
 public:
  // A value above this is active.
  static constexpr double kActiveThreshold = 0.002;

  // halfWidth 0 means no smoothing. The kernel keeps the entries 0..m with
  // m the largest distance whose normalised weight is at least `floor`.
  // With a kernel, throws std::domain_error for a sigma that is not
  // positive and finite.
  ActivityMap(int halfWidth, double sigma, double floor);

  void reset(uint32_t origin);
  // 50 without a kernel, else the kernel's entry count plus 49.
  uint32_t maxExtension() const;
  // activity and extension hold end - start entries. A positive extension
  // x spreads the value over 1 + x + min(p, x) additions, all made at p
  // itself so that nothing below the reported settled limit changes.
  void add(uint32_t start, uint32_t end, const double* activity, const int* extension);
  // True with [*start, *end) the next region. False when none can be cut
  // yet; *end then holds the position before which nothing can become
  // active any more.
  bool nextActiveRegion(uint32_t* start, uint32_t* end, uint32_t minSize, uint32_t maxSize);
  // Marks the end of the data: every remaining region can be cut.
  void closeAt(uint32_t position);

  const std::vector<double>& kernelValues() const { return kernel; }
  const std::map<uint32_t, double>& entries() const { return values; }

 private:
  void smoothAdd(uint32_t p, double v);
  double valueAt(uint32_t p) const;

  std::map<uint32_t, double> values;
  std::vector<double> kernel;
  uint32_t origin = 0;
  uint32_t addedEnd = 0;
  uint32_t settled = 0;
};
