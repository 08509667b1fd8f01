// The SSE4.1 engines. Only the functions below carry the SSE4.1 target, so
// the rest of the program stays baseline x86-64; the engines are created
// only when the processor has SSE4.1.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "algo/vcall/likelihood/pair_hmm_engines.h"

// Supplies the shared vector passes with 128-bit lane types, four floats in F4 and two doubles in
// D2, and instantiates the engines from them. The macros and both types must come before the
// include of pair_hmm_simd.h, which compiles its templates under this target and namespace. The
// definitions at the end then bind each engine and element type to its lane type.
#define KORV_PHMM_TARGET __attribute__((target("sse4.1")))
#define KORV_PHMM_NS phmm_sse
// The operations carry the same target as the passes that call them, so the compiler can inline
// them there.
#define KORV_V static KORV_PHMM_TARGET inline __attribute__((always_inline))

namespace phmm_sse {

struct F4 {
  using T = float;
  using R = __m128;
  static constexpr int W = 4;
  KORV_V R load(const T* p) { return _mm_loadu_ps(p); }
  KORV_V void store(T* p, R v) { _mm_storeu_ps(p, v); }
  KORV_V R set1(T v) { return _mm_set1_ps(v); }
  KORV_V R zero() { return _mm_setzero_ps(); }
  KORV_V R allOnes() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
  KORV_V R add(R a, R b) { return _mm_add_ps(a, b); }
  KORV_V R mul(R a, R b) { return _mm_mul_ps(a, b); }
  // blendv looks only at each lane's top bit: set takes match, clear takes mismatch.
  KORV_V R blend(R mismatch, R match, R mask) { return _mm_blendv_ps(mismatch, match, mask); }
  // A left byte shift moves values to higher lanes: [a, b, c, d] becomes [0, a, b, c], and the
  // zero keeps lane 0 out of the scan step.
  KORV_V R up1(R v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4)); }
  KORV_V R up2(R v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 8)); }
  KORV_V R down1(R v) { return _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(v), 4)); }
  KORV_V R down2(R v) { return _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(v), 8)); }
  KORV_V R upIn(R v, R c) { return _mm_move_ss(up1(v), c); }
  // Mask 8 selects lane 3 from c, giving [v1, v2, v3, c3]. D2 takes lane 0 of c instead; both work
  // because the passes hand in a carry with equal lanes.
  KORV_V R downIn(R v, R c) { return _mm_blend_ps(down1(v), c, 8); }
  KORV_V R bcastFirst(R v) { return _mm_shuffle_ps(v, v, 0x00); }
  KORV_V R bcastLast(R v) { return _mm_shuffle_ps(v, v, 0xFF); }
  KORV_V R zeroLane0(R v) { return _mm_blend_ps(v, _mm_setzero_ps(), 1); }
  // Sign extension turns a matching byte 0xFF into a lane of all ones, so the top bit that blend
  // tests is set.
  KORV_V R widen(__m128i bytes) { return _mm_castsi128_ps(_mm_cvtepi8_epi32(bytes)); }
  // Index -1 writes a zero byte. The backward read-major pass needs this order because its lanes
  // run towards lower haplotype positions.
  KORV_V __m128i reverse(__m128i b) {
    return _mm_shuffle_epi8(b, _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, -1));
  }
};

// Has no up2, up4, down2 or down4: with W = 2 the scans drop those steps at compile time.
struct D2 {
  using T = double;
  using R = __m128d;
  static constexpr int W = 2;
  KORV_V R load(const T* p) { return _mm_loadu_pd(p); }
  KORV_V void store(T* p, R v) { _mm_storeu_pd(p, v); }
  KORV_V R set1(T v) { return _mm_set1_pd(v); }
  KORV_V R zero() { return _mm_setzero_pd(); }
  KORV_V R allOnes() { return _mm_castsi128_pd(_mm_set1_epi32(-1)); }
  KORV_V R add(R a, R b) { return _mm_add_pd(a, b); }
  KORV_V R mul(R a, R b) { return _mm_mul_pd(a, b); }
  KORV_V R blend(R mismatch, R match, R mask) { return _mm_blendv_pd(mismatch, match, mask); }
  KORV_V R up1(R v) { return _mm_castsi128_pd(_mm_slli_si128(_mm_castpd_si128(v), 8)); }
  KORV_V R down1(R v) { return _mm_castsi128_pd(_mm_srli_si128(_mm_castpd_si128(v), 8)); }
  KORV_V R upIn(R v, R c) { return _mm_shuffle_pd(c, v, 0); }
  // Selector 1 takes the high lane of v and the low lane of c, giving [v1, c0].
  KORV_V R downIn(R v, R c) { return _mm_shuffle_pd(v, c, 1); }
  KORV_V R bcastFirst(R v) { return _mm_unpacklo_pd(v, v); }
  KORV_V R bcastLast(R v) { return _mm_unpackhi_pd(v, v); }
  KORV_V R zeroLane0(R v) { return _mm_move_sd(v, _mm_setzero_pd()); }
  KORV_V R widen(__m128i bytes) { return _mm_castsi128_pd(_mm_cvtepi8_epi64(bytes)); }
  KORV_V __m128i reverse(__m128i b) {
    return _mm_shuffle_epi8(b, _mm_setr_epi8(1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, -1));
  }
};

}  // namespace phmm_sse

#include "algo/vcall/likelihood/pair_hmm_simd.h"

// Each line defines a full specialisation of computeLikelihood, so the lane type's T must equal
// the engine's element type.
KORV_PHMM_DEFINE_HR(EngineHRSSE, float, phmm_sse::F4)
KORV_PHMM_DEFINE_HR(EngineHRSSE, double, phmm_sse::D2)
KORV_PHMM_DEFINE_RH(EngineRHSSE, float, phmm_sse::F4)
KORV_PHMM_DEFINE_RH(EngineRHSSE, double, phmm_sse::D2)
