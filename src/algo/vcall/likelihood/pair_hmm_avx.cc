// The AVX engines: 256-bit arithmetic, 128-bit byte operations, first
// generation AVX only (no AVX2, no fused multiply-add). Only the functions
// below carry the AVX target; the engines are created only when the
// processor and the operating system support AVX.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "algo/vcall/likelihood/pair_hmm_engines.h"

#define KORV_PHMM_TARGET __attribute__((target("avx")))
#define KORV_PHMM_NS phmm_avx
#define KORV_V static KORV_PHMM_TARGET inline __attribute__((always_inline))

namespace phmm_avx {

struct F8 {
  using T = float;
  using R = __m256;
  static constexpr int W = 8;
  KORV_V R load(const T* p) { return _mm256_loadu_ps(p); }
  KORV_V void store(T* p, R v) { _mm256_storeu_ps(p, v); }
  KORV_V R set1(T v) { return _mm256_set1_ps(v); }
  KORV_V R zero() { return _mm256_setzero_ps(); }
  KORV_V R allOnes() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
  KORV_V R add(R a, R b) { return _mm256_add_ps(a, b); }
  KORV_V R mul(R a, R b) { return _mm256_mul_ps(a, b); }
  KORV_V R blend(R mismatch, R match, R mask) { return _mm256_blendv_ps(mismatch, match, mask); }
  // [0, v0, v1, v2 | v3, v4, v5, v6]
  KORV_V R up1(R v) {
    R rot = _mm256_permute_ps(v, _MM_SHUFFLE(2, 1, 0, 3));
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, rot, 0x08), 0x11);
  }
  KORV_V R up2(R v) {
    R rot = _mm256_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2));
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, rot, 0x08), 0x33);
  }
  KORV_V R up4(R v) { return _mm256_permute2f128_ps(v, v, 0x08); }
  // [v1, v2, v3, v4 | v5, v6, v7, 0]
  KORV_V R down1(R v) {
    R rot = _mm256_permute_ps(v, _MM_SHUFFLE(0, 3, 2, 1));
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, rot, 0x81), 0x88);
  }
  KORV_V R down2(R v) {
    R rot = _mm256_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2));
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, rot, 0x81), 0xCC);
  }
  KORV_V R down4(R v) { return _mm256_permute2f128_ps(v, v, 0x81); }
  KORV_V R upIn(R v, R c) {
    R rot = _mm256_permute_ps(v, _MM_SHUFFLE(2, 1, 0, 3));
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, c, 0x02), 0x11);
  }
  KORV_V R downIn(R v, R c) {
    R rot = _mm256_permute_ps(v, _MM_SHUFFLE(0, 3, 2, 1));
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(rot, c, 0x21), 0x88);
  }
  KORV_V R bcastFirst(R v) {
    R t = _mm256_permute_ps(v, 0x00);
    return _mm256_permute2f128_ps(t, t, 0x00);
  }
  KORV_V R bcastLast(R v) {
    R t = _mm256_permute_ps(v, 0xFF);
    return _mm256_permute2f128_ps(t, t, 0x11);
  }
  KORV_V R zeroLane0(R v) { return _mm256_blend_ps(v, _mm256_setzero_ps(), 1); }
  // Moves within each 128-bit half only (one instruction each); the lanes
  // that wrap around are multiplied by zero coefficients.
  // [v3, v0, v1, v2 | v7, v4, v5, v6]
  KORV_V R rotUp1(R v) { return _mm256_permute_ps(v, _MM_SHUFFLE(2, 1, 0, 3)); }
  // [v1, v2, v3, v0 | v5, v6, v7, v4]
  KORV_V R rotDown1(R v) { return _mm256_permute_ps(v, _MM_SHUFFLE(0, 3, 2, 1)); }
  // [v2, v3, v0, v1 | v6, v7, v4, v5]
  KORV_V R rot2(R v) { return _mm256_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2)); }
  // [0, 0, 0, 0 | v3, v3, v3, v3]
  KORV_V R lowTopUp(R v) {
    R t = _mm256_permute_ps(v, 0xFF);
    return _mm256_permute2f128_ps(t, t, 0x08);
  }
  // In-half scan coefficients from a per-row constant c (c1 = c, c2 = c^2 in
  // every lane, powers = c^1 .. c^8): [0, c, c, c | 0, c, c, c],
  // [0, 0, c2, c2 | 0, 0, c2, c2] and [0, 0, 0, 0 | c^1 .. c^4].
  KORV_V R halfK1(R c1) { return _mm256_blend_ps(c1, _mm256_setzero_ps(), 0x11); }
  KORV_V R halfK2(R c2) { return _mm256_blend_ps(c2, _mm256_setzero_ps(), 0x33); }
  KORV_V R halfK4(R powers) { return _mm256_permute2f128_ps(powers, powers, 0x08); }
  // [v4, v4, v4, v4 | 0, 0, 0, 0]
  KORV_V R highBottomDown(R v) {
    R t = _mm256_permute_ps(v, 0x00);
    return _mm256_permute2f128_ps(t, t, 0x81);
  }
  KORV_V R widen(__m128i bytes) {
    __m128 lo = _mm_castsi128_ps(_mm_cvtepi8_epi32(bytes));
    __m128 hi = _mm_castsi128_ps(_mm_cvtepi8_epi32(_mm_srli_si128(bytes, 4)));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
  }
  KORV_V __m128i reverse(__m128i b) {
    return _mm_shuffle_epi8(b, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1,
                                             -1));
  }
};

struct D4 {
  using T = double;
  using R = __m256d;
  static constexpr int W = 4;
  KORV_V R load(const T* p) { return _mm256_loadu_pd(p); }
  KORV_V void store(T* p, R v) { _mm256_storeu_pd(p, v); }
  KORV_V R set1(T v) { return _mm256_set1_pd(v); }
  KORV_V R zero() { return _mm256_setzero_pd(); }
  KORV_V R allOnes() { return _mm256_castsi256_pd(_mm256_set1_epi32(-1)); }
  KORV_V R add(R a, R b) { return _mm256_add_pd(a, b); }
  KORV_V R mul(R a, R b) { return _mm256_mul_pd(a, b); }
  KORV_V R blend(R mismatch, R match, R mask) { return _mm256_blendv_pd(mismatch, match, mask); }
  // [0, v0, v1, v2]
  KORV_V R up1(R v) { return _mm256_shuffle_pd(_mm256_permute2f128_pd(v, v, 0x08), v, 0x5); }
  KORV_V R up2(R v) { return _mm256_permute2f128_pd(v, v, 0x08); }
  // [v1, v2, v3, 0]
  KORV_V R down1(R v) { return _mm256_shuffle_pd(v, _mm256_permute2f128_pd(v, v, 0x81), 0x5); }
  KORV_V R down2(R v) { return _mm256_permute2f128_pd(v, v, 0x81); }
  KORV_V R upIn(R v, R c) { return _mm256_shuffle_pd(_mm256_permute2f128_pd(v, c, 0x02), v, 0x5); }
  KORV_V R downIn(R v, R c) { return _mm256_shuffle_pd(v, _mm256_permute2f128_pd(v, c, 0x21), 0x5); }
  KORV_V R bcastFirst(R v) { return _mm256_permute_pd(_mm256_permute2f128_pd(v, v, 0x00), 0x0); }
  KORV_V R bcastLast(R v) { return _mm256_permute_pd(_mm256_permute2f128_pd(v, v, 0x11), 0xF); }
  KORV_V R zeroLane0(R v) { return _mm256_blend_pd(v, _mm256_setzero_pd(), 1); }
  KORV_V R widen(__m128i bytes) {
    __m128d lo = _mm_castsi128_pd(_mm_cvtepi8_epi64(bytes));
    __m128d hi = _mm_castsi128_pd(_mm_cvtepi8_epi64(_mm_srli_si128(bytes, 2)));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
  }
  KORV_V __m128i reverse(__m128i b) {
    return _mm_shuffle_epi8(b, _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, -1));
  }
};

}  // namespace phmm_avx

#include "algo/vcall/likelihood/pair_hmm_simd.h"

KORV_PHMM_DEFINE_HR(EngineHRAVX, float, phmm_avx::F8)
KORV_PHMM_DEFINE_HR(EngineHRAVX, double, phmm_avx::D4)
KORV_PHMM_DEFINE_RH(EngineRHAVX, float, phmm_avx::F8)
KORV_PHMM_DEFINE_RH(EngineRHAVX, double, phmm_avx::D4)
