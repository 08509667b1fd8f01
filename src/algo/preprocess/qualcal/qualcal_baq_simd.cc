// The AVX-512 and AVX2 lane kernels of the banded alignment (the body is
// qualcal_baq_lanes.inc). The file is built for baseline x86-64 and without
// fused multiply-add contraction, which would round differently from the
// scalar model: each kernel is compiled under its own target options and
// only called when the processor has the instructions (qualcal_baq.cc).
// Standard headers are included before any target region so that no shared
// inline function is compiled for a wider instruction set.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/preprocess/qualcal/qualcal_baq.h"
#include "algo/preprocess/qualcal/qualcal_baq_kernels.h"
#include "readdata/reads/qualcal_model.h"

#if defined(__x86_64__)

namespace {

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
constexpr int W = 8;
typedef double VD __attribute__((vector_size(8 * W)));
typedef int64_t VI __attribute__((vector_size(8 * W)));
#include "algo/preprocess/qualcal/qualcal_baq_lanes.inc"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
constexpr int W = 4;
typedef double VD __attribute__((vector_size(8 * W)));
typedef int64_t VI __attribute__((vector_size(8 * W)));
#include "algo/preprocess/qualcal/qualcal_baq_lanes.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

void baq_detail::baqLanesAvx512(const BaqJob* const* jobs, int32_t count, BaqLaneScratch& scratch) {
  avx512::run(jobs, count, scratch);
}
void baq_detail::baqLanesAvx2(const BaqJob* const* jobs, int32_t count, BaqLaneScratch& scratch) {
  avx2::run(jobs, count, scratch);
}

#endif
