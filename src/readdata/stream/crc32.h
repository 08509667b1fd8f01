#pragma once

#include <cstddef>
#include <cstdint>

#include "base/simd_choice.h"

// gzip CRC-32 with zlib's crc32 contract: the running value in, the updated
// value out, 0 for no data; fast_crc32(0, nullptr, 0) is 0 and a non-null
// buffer of length 0 returns crc unchanged. Chained calls over consecutive
// pieces give the CRC of the whole. Where the processor allows it, a fresh
// CRC and continued pieces of 64 bytes or more take the carry-less-multiply
// folding path; otherwise pieces of 32 bytes or more go through the table
// engine and shorter ones to zlib. Every path gives the same value.
// Reentrant.
unsigned long fast_crc32(unsigned long crc, const void* buf, int32_t len);

// fast_crc32's paths for a buffer of len >= 1 bytes: "vpclmul512" folds on
// 512-bit registers, "pclmul" on 128-bit ones, and the scalar twin
// "tables" uses the table engine and zlib. Chosen at start-up
// (simd_choice.h).
using Crc32Kernel = unsigned long (*)(unsigned long crc, const void* buf, int32_t len);
SimdChoice<Crc32Kernel>& crc32Kernels();

// CRC of len >= 1 bytes from the initial value, by carry-less-multiply
// folding. Requires PCLMULQDQ, SSSE3 and SSE4.1 (cpu_crc_flag()).
uint32_t gzip_crc32_pclmul(const void* buf, int32_t len);

// Continues the running value crc over n bytes by folding; same
// requirements.
uint32_t gzip_crc32_pclmul_from(uint32_t crc, const void* buf, size_t n);
// The same on 512-bit registers from 256 bytes on; requires also AVX-512F,
// AVX-512VL and VPCLMULQDQ with the OS saving their state
// (cpu_has_avx512_clmul()).
uint32_t gzip_crc32_vpclmul_from(uint32_t crc, const void* buf, size_t n);

// Continues crc over len bytes through the process-wide table engine.
uint32_t crc32_crcutil(uint32_t crc, const void* buf, size_t len);
