#pragma once
// What the scalar alignment and its lane kernels share: the model's
// constants and emission table, and the kernels' entry points. Private to
// the alignment files.

#include <cstdint>

#include "algo/preprocess/qualcal/qualcal_baq.h"

namespace baq_detail {

inline constexpr double kGapOpen = 1e-4;
inline constexpr double kGapExtend = 0.1;
inline constexpr int32_t kMinQuality = 4;

// Entry 2q: mismatch probability p/3; entry 2q+1: match 1 - p; p from
// max(q, 4) as a Phred quality, for q in 0..93.
const double* emissionTable();

// The lane kernels (qualcal_baq_simd.cc), only called on processors with
// their instructions: 8 and 4 reads at once.
void baqLanesAvx512(const BaqJob* const* jobs, int32_t count, BaqLaneScratch& scratch);
void baqLanesAvx2(const BaqJob* const* jobs, int32_t count, BaqLaneScratch& scratch);

}  // namespace baq_detail
