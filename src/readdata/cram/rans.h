#pragma once

#include <cstdint>

// Static rANS entropy coder of CRAM 3.0 blocks: order 0 (one frequency table)
// or order 1 (one table per preceding byte), four interleaved 32-bit states,
// byte-wise renormalisation, frequencies scaled to 4096.
//
// Stream: order byte (0 or 1), compressed length (bytes after this 9-byte
// header, 32-bit little-endian), raw length, the frequency table, the four
// final states R0..R3, then the renormalisation bytes read forward.
//
// Every function returns a new malloc'ed buffer that the caller frees, and
// sets *out_len; null on failure. Decoders never read outside [in, in + len)
// and refuse, as malformed, a wrong order byte, a length that disagrees with
// the header, a frequency table above its total (4095 for order 0, 4096 per
// context for order 1), a truncated table or renormalisation stream, a
// raw length the stream cannot encode, and a stream that does not bring
// its four states back to where every encoder starts them (damaged data).

// Order 0; len >= 1.
uint8_t* rans_compress_O0(const uint8_t* in, uint32_t len, uint32_t* out_len);
// The same stream with every byte through the encoder's state loop, blocks
// of one value included, which rans_compress_O0 shortcuts, and every
// renormalisation byte shed through a branch, which its loop mostly
// avoids: what both are checked against.
uint8_t* rans_compress_O0_stepwise(const uint8_t* in, uint32_t len, uint32_t* out_len);
// Order 1; inputs shorter than 4 bytes get the order-0 stream instead.
uint8_t* rans_compress_O1(const uint8_t* in, uint32_t len, uint32_t* out_len);
// The same stream with every renormalisation byte shed through a branch,
// which rans_compress_O1 mostly avoids: what it is checked against.
uint8_t* rans_compress_O1_stepwise(const uint8_t* in, uint32_t len, uint32_t* out_len);
// order 0 or 1.
uint8_t* rans_compress_order(const uint8_t* in, uint32_t len, uint32_t* out_len, int order);

uint8_t* rans_uncompress_O0(const uint8_t* in, uint32_t len, uint32_t* out_len);
uint8_t* rans_uncompress_O1(const uint8_t* in, uint32_t len, uint32_t* out_len);
// Order 1 when the first byte is non-zero, else order 0.
uint8_t* rans_uncompress_any(const uint8_t* in, uint32_t len, uint32_t* out_len);

// Largest raw length a decoder accepts from a stream whose every context
// table leaves room for no symbol that costs nothing (any order-0 stream,
// most order-1 streams): each renormalisation byte decodes at most about
// 22700 symbols, so more than 65536 per byte is impossible.
inline uint64_t rans_raw_bound(uint32_t len) { return (uint64_t{len} + 16) * 65536; }
// Order-1 contexts that hold a single symbol of frequency 4096 decode it for
// free, so such streams may announce this much more (slices keep blocks to
// a few MB; a constant block of this size would cost its encoder a few KB
// at 4095 anyway).
inline constexpr uint32_t kRansFreeRawAllowance = 32u << 20;
