#pragma once
// What the scalar alignment and its lane kernels share: the model's
// constants and emission table, and the kernels' entry points. Private to
// the alignment files.

#include <cmath>
#include <cstdint>

#include "algo/preprocess/qualcal/qualcal_baq.h"

namespace baq_detail {

inline constexpr double kGapOpen = 1e-4;
inline constexpr double kGapExtend = 0.1;
inline constexpr int32_t kMinQuality = 4;

// Entry 2q: mismatch probability p/3; entry 2q+1: match 1 - p; p from
// max(q, 4) as a Phred quality, for q in 0..93.
const double* emissionTable();

// For `cap` 0..98: shares of the other states below entry `cap` give a
// quality above `cap`, whatever the rounding of the logarithm.
const double* capThresholds();

// The quality of a base whose best state holds `best` of the posterior
// `sum`, capped at `cap` (the base's own quality): where the cap surely
// rules, the logarithm is not taken.
// `thresholds` is capThresholds().
inline uint8_t cappedQuality(double best, double sum, int cap, const double* thresholds) {
  if (cap < kMinQuality) return static_cast<uint8_t>(cap);
  const double other = sum > 0 ? 1 - best / sum : 1.0;
  if (cap <= 98 && other < thresholds[cap]) return static_cast<uint8_t>(cap);
  double q = sum > 0 ? -4.343 * std::log(other) + 0.499 : 0;
  int v;
  if (!(q <= 100)) v = 99;  // an infinite value included
  else v = static_cast<int>(q);
  if (v < kMinQuality) v = kMinQuality;
  return static_cast<uint8_t>(v < cap ? v : cap);
}

// The lane kernels (qualcal_baq_simd.cc), only called on processors with
// their instructions: 8 and 4 reads at once.
void baqLanesAvx512(const BaqJob* const* jobs, int32_t count, BaqLaneScratch& scratch);
void baqLanesAvx2(const BaqJob* const* jobs, int32_t count, BaqLaneScratch& scratch);

}  // namespace baq_detail
