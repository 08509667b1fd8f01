// SSE4.1 and AVX2 forms of the striped row fill. The file is built for
// baseline x86-64: each kernel is compiled under its own target options and
// only called when the processor has the instructions (sw_striped.cc).
// Standard headers are included before any target region so that no shared
// inline function is compiled for a wider instruction set. Clang ignores the
// GCC target pragmas and takes the same options as an attribute region.

#include <cstddef>
#include <cstdint>

#include "algo/align/smith_waterman.h"
#include "algo/align/sw_striped.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace SMITHWATERMAN {
namespace {

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif
namespace sse41 {
struct V {
  using T = __m128i;
  static constexpr int W = 4;
  static int32_t max1(int32_t a, int32_t b) { return a > b ? a : b; }
  static T set1(int32_t x) { return _mm_set1_epi32(x); }
  static T ramp(int32_t g) { return _mm_setr_epi32(g, 2 * g, 3 * g, 4 * g); }
  static T load(const int32_t* p) { return _mm_load_si128(reinterpret_cast<const T*>(p)); }
  static T loadu(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const T*>(p)); }
  static void store(int32_t* p, T v) { _mm_store_si128(reinterpret_cast<T*>(p), v); }
  static T add(T a, T b) { return _mm_add_epi32(a, b); }
  static T max(T a, T b) { return _mm_max_epi32(a, b); }
  static T setLane0(T v, int32_t x) { return _mm_insert_epi32(v, x, 0); }
  // Lanes move up by one; lane 0 takes the last lane of `prev`.
  static T shl1(T cur, T prev) { return _mm_alignr_epi8(cur, prev, 12); }
  template <int K>
  static T shlFill(T v, T fill) { return _mm_alignr_epi8(v, fill, 16 - 4 * K); }
  static T broadcastLast(T v) { return _mm_shuffle_epi32(v, 0xff); }
};
#include "algo/align/sw_row_kernel.inc"
}  // namespace sse41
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
struct V {
  using T = __m256i;
  static constexpr int W = 8;
  static int32_t max1(int32_t a, int32_t b) { return a > b ? a : b; }
  static T set1(int32_t x) { return _mm256_set1_epi32(x); }
  static T ramp(int32_t g) { return _mm256_setr_epi32(g, 2 * g, 3 * g, 4 * g, 5 * g, 6 * g, 7 * g, 8 * g); }
  static T load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const T*>(p)); }
  static T loadu(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const T*>(p)); }
  static void store(int32_t* p, T v) { _mm256_store_si256(reinterpret_cast<T*>(p), v); }
  static T add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T max(T a, T b) { return _mm256_max_epi32(a, b); }
  static T setLane0(T v, int32_t x) { return _mm256_blend_epi32(v, _mm256_set1_epi32(x), 1); }
  // [prev high half | cur low half], the 128-bit neighbour of each half of cur.
  static T lowNeighbour(T cur, T prev) { return _mm256_permute2x128_si256(prev, cur, 0x21); }
  static T shl1(T cur, T prev) { return _mm256_alignr_epi8(cur, lowNeighbour(cur, prev), 12); }
  template <int K>
  static T shlFill(T v, T fill) {
    if constexpr (K == 4) return lowNeighbour(v, fill);
    else return _mm256_alignr_epi8(v, lowNeighbour(v, fill), 16 - 4 * K);
  }
  static T broadcastLast(T v) { return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)); }
};
#include "algo/align/sw_row_kernel.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

void fillStripedRowsSse41(const StripedMatrices& m, const char* rowSeq, const int32_t* const* profileOf,
                          int32_t first, int32_t last, int32_t gapOpen, int32_t gapExtend, bool edgeGaps) {
  sse41::fillRows<sse41::V>(m, rowSeq, profileOf, first, last, gapOpen, gapExtend, edgeGaps);
}

void fillStripedRowsAvx2(const StripedMatrices& m, const char* rowSeq, const int32_t* const* profileOf,
                         int32_t first, int32_t last, int32_t gapOpen, int32_t gapExtend, bool edgeGaps) {
  avx2::fillRows<avx2::V>(m, rowSeq, profileOf, first, last, gapOpen, gapExtend, edgeGaps);
}

}  // namespace SMITHWATERMAN

#else  // not x86: the dispatcher never picks these

namespace SMITHWATERMAN {
void fillStripedRowsSse41(const StripedMatrices& m, const char* rowSeq, const int32_t* const* profileOf,
                          int32_t first, int32_t last, int32_t gapOpen, int32_t gapExtend, bool edgeGaps) {
  fillStripedRowsScalar(m, rowSeq, profileOf, first, last, gapOpen, gapExtend, edgeGaps);
}
void fillStripedRowsAvx2(const StripedMatrices& m, const char* rowSeq, const int32_t* const* profileOf,
                         int32_t first, int32_t last, int32_t gapOpen, int32_t gapExtend, bool edgeGaps) {
  fillStripedRowsScalar(m, rowSeq, profileOf, first, last, gapOpen, gapExtend, edgeGaps);
}
}  // namespace SMITHWATERMAN

#endif
