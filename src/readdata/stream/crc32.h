#pragma once

#include <cstddef>
#include <cstdint>

// gzip CRC-32 with zlib's crc32 contract: the running value in, the updated
// value out, 0 for no data; fast_crc32(0, nullptr, 0) is 0 and a non-null
// buffer of length 0 returns crc unchanged. Chained calls over consecutive
// pieces give the CRC of the whole. Where the processor allows it, a fresh
// CRC and continued pieces of 64 bytes or more take the carry-less-multiply
// folding path; otherwise pieces of 32 bytes or more go through the table
// engine and shorter ones to zlib. Every path gives the same value.
// Reentrant.
unsigned long fast_crc32(unsigned long crc, const void* buf, int32_t len);

// CRC of len >= 1 bytes from the initial value, by carry-less-multiply
// folding. Requires PCLMULQDQ, SSSE3 and SSE4.1 (StreamCpuFlags::crc_fold).
uint32_t gzip_crc32_pclmul(const void* buf, int32_t len);

// Continues the running value crc over n bytes by folding; same
// requirements.
uint32_t gzip_crc32_pclmul_from(uint32_t crc, const void* buf, size_t n);

// Continues crc over len bytes through the process-wide table engine.
uint32_t crc32_crcutil(uint32_t crc, const void* buf, size_t len);
