#pragma once

#include <cstddef>
#include <cstdint>

// gzip CRC-32 with zlib's crc32 contract: the running value in, the updated
// value out, 0 for no data; fast_crc32(0, nullptr, 0) is 0 and a non-null
// buffer of length 0 returns crc unchanged. Chained calls over consecutive
// pieces give the CRC of the whole. A fresh CRC of a whole buffer takes the
// carry-less-multiply folding path when the processor allows it; continued
// CRCs of 32 bytes or more go through the table engine, shorter pieces to
// zlib. Every path gives the same value. Reentrant.
unsigned long fast_crc32(unsigned long crc, const void* buf, int32_t len);

// CRC of len >= 1 bytes from the initial value, by carry-less-multiply
// folding. Requires PCLMULQDQ, SSSE3 and SSE4.1 (StreamCpuFlags::crc_fold).
uint32_t gzip_crc32_pclmul(const void* buf, int32_t len);

// Continues crc over len bytes through the process-wide table engine.
uint32_t crc32_crcutil(uint32_t crc, const void* buf, size_t len);
