// Carry-less-multiply folding for the gzip CRC-32. Compiled for any x86-64;
// the functions carry their own target attributes and are only called when
// crc32Kernels() chose a folding variant.
#include <immintrin.h>
// GCC 12's AVX-512 headers trip this warning in their own inline helpers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <zlib.h>

#include "readdata/stream/crc32.h"

namespace {

// Each constant is x^n mod P for the distance n that a fold moves a 64-bit
// half, in the bit-reflected domain: fold by 512 bits (four registers), by
// 128 bits (one register), the 64->32 bit step, and the Barrett pair (mu, P).
constexpr long long kFold512Lo = 0x154442bd4, kFold512Hi = 0x1c6e41596;
constexpr long long kFold128Lo = 0x1751997d0, kFold128Hi = 0x0ccaa009e;
constexpr long long kFold64 = 0x163cd6124;
constexpr long long kBarrettMu = 0x1f7011641, kPoly = 0x1db710641;

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("sse4.1"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds the last whole 16-byte blocks into x, reduces it to the CRC and
// finishes the last 0..15 bytes.
__attribute__((target("pclmul,sse4.1"))) uint32_t foldTail(__m128i x, const uint8_t* p, size_t n) {
  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, k128), load(p));
    p += 16;
    n -= 16;
  }
  // 128 -> 64 bits: the low half moves up by 64 bits (appending 32 zero bits).
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k128, 0x10));
  // 64 -> 32 bits.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i hi = _mm_srli_si128(x, 4);
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), _mm_set_epi64x(0, kFold64), 0x00), hi);
  // Barrett reduction to the 32-bit register.
  const __m128i barrett = _mm_set_epi64x(kBarrettMu, kPoly);
  __m128i keep = x;
  x = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x10);
  x = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x00);
  x = _mm_xor_si128(x, keep);
  uint32_t crc = ~static_cast<uint32_t>(_mm_extract_epi32(x, 1));

  // Fewer than 16 bytes left: continue the finished value.
  if (n) crc = static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
  return crc;
}

// 512-bit registers, four of them: 256 bytes per step. The two products
// and the next data block meet in one three-way XOR.
constexpr long long kFold2048Lo = 0x11542778a, kFold2048Hi = 0x1322d1430;
constexpr long long kFold512LoW = 0x154442bd4, kFold512HiW = 0x1c6e41596;

#define KORV_WIDE_TARGET "vpclmulqdq,avx512f,avx512vl,pclmul,sse4.1"

__attribute__((target(KORV_WIDE_TARGET))) inline __m512i fold512(__m512i y, __m512i k, __m512i data) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(y, k, 0x00), _mm512_clmulepi64_epi128(y, k, 0x11), data,
                                   0x96);
}

// Needs n >= 256.
__attribute__((target(KORV_WIDE_TARGET))) uint32_t foldWide(uint32_t crc, const uint8_t* p, size_t n) {
  __m512i z0 = _mm512_loadu_si512(p), z1 = _mm512_loadu_si512(p + 64), z2 = _mm512_loadu_si512(p + 128),
          z3 = _mm512_loadu_si512(p + 192);
  z0 = _mm512_xor_si512(z0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  p += 256;
  n -= 256;
  const __m512i k2048 = _mm512_broadcast_i32x4(_mm_set_epi64x(kFold2048Hi, kFold2048Lo));
  while (n >= 256) {
    z0 = fold512(z0, k2048, _mm512_loadu_si512(p));
    z1 = fold512(z1, k2048, _mm512_loadu_si512(p + 64));
    z2 = fold512(z2, k2048, _mm512_loadu_si512(p + 128));
    z3 = fold512(z3, k2048, _mm512_loadu_si512(p + 192));
    p += 256;
    n -= 256;
  }
  const __m512i k512 = _mm512_broadcast_i32x4(_mm_set_epi64x(kFold512HiW, kFold512LoW));
  __m512i z = fold512(z0, k512, z1);
  z = fold512(z, k512, z2);
  z = fold512(z, k512, z3);
  // Four 128-bit lanes into one.
  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  __m128i x = _mm512_castsi512_si128(z);
  x = _mm_xor_si128(fold(x, k128), _mm512_extracti32x4_epi32(z, 1));
  x = _mm_xor_si128(fold(x, k128), _mm512_extracti32x4_epi32(z, 2));
  x = _mm_xor_si128(fold(x, k128), _mm512_extracti32x4_epi32(z, 3));
  return foldTail(x, p, n);
}

}  // namespace

uint32_t gzip_crc32_pclmul(const void* buf, int32_t len) {
  return gzip_crc32_pclmul_from(0, buf, len > 0 ? static_cast<size_t>(len) : 0);
}

__attribute__((target("pclmul,ssse3,sse4.1"))) uint32_t gzip_crc32_pclmul_from(uint32_t crc, const void* buf,
                                                                                size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  // Below four registers' worth the set-up costs more than zlib's tables.
  if (n < 64) return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));

  // The register (the complement of the running value; all ones for a new
  // CRC) enters as the first 32 bits of data.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;

  const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
    p += 64;
    n -= 64;
  }

  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  __m128i x = _mm_xor_si128(fold(x0, k128), x1);
  x = _mm_xor_si128(fold(x, k128), x2);
  x = _mm_xor_si128(fold(x, k128), x3);
  return foldTail(x, p, n);
}

uint32_t gzip_crc32_vpclmul_from(uint32_t crc, const void* buf, size_t n) {
  if (n >= 256) return foldWide(crc, static_cast<const uint8_t*>(buf), n);
  return gzip_crc32_pclmul_from(crc, buf, n);
}
