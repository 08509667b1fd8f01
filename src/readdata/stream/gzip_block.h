#pragma once

#include <cstddef>
#include <cstdint>

// Single gzip members for block codecs. Buffers these functions allocate
// come from malloc; the caller frees them.

// One gzip member with the block-gzip extra field (a valid BGZF block when
// the output is at most 65536 bytes) from the fast deflate engine. Uses
// *out when given with *out_size >= 27, else allocates 1.05 * len + 100
// bytes and grows that allocation while needed; a caller's buffer that is
// too small gives null (it is never reallocated). crc, when given, is the
// CRC-32 of the data, saving its computation. On success stores the buffer
// and the member size in *out and *out_size and returns the buffer.
uint8_t* fast_lz_compress_block(const uint8_t* data, size_t len, uint8_t** out, size_t* out_size,
                                const uint32_t* crc);

// The same member written into out (room cap, at least 26); returns its size,
// or -1 when it does not fit.
int64_t fastLzMemberInto(const uint8_t* data, size_t len, uint8_t* out, size_t cap);

// One gzip member of data. A strategy of 10 or more asks for the fast engine
// (strategy - 10 otherwise); the fast engine is taken when asked for (or
// use_igzip is set), the processor allows it and the strategy is not
// run-length (3). Otherwise zlib at the given level and strategy. Uses *out
// and *out_size when *out is given, else allocates 1.05 * len + 100 bytes.
// Every failure (zlib initialisation or deflate error, output larger than the
// buffer) prints a line on stderr and returns null; a buffer allocated here
// is then freed.
uint8_t* gzip_compress_block(const uint8_t* data, size_t len, uint8_t** out, size_t* out_size, int level,
                             int strategy, const uint32_t* crc);

// Deflates data to the end of the member with a zlib stream already set up
// (or reset) for it, into buf (room size). The member's size is then the
// stream's total_out. Every failure (deflate error, output larger than the
// buffer) prints a line on stderr and returns false.
struct z_stream_s;
bool gzip_deflate_whole(z_stream_s* zs, const uint8_t* data, size_t len, uint8_t* buf, size_t size);
