#pragma once

#include <cstdint>

#include "base/simd_choice.h"

// Fast deflate encoder: one raw deflate stream (a single final block with a
// fixed, predefined dynamic Huffman code) from a greedy LZ77 search with one
// hash probe per position and an 8191-byte window. No compression levels and
// no stored-block fallback: incompressible input grows, to at most
// fastLzBound(n) bytes. Driven like a zlib stream and resumable: each call
// consumes input and produces output until either runs out.
//
// Use: LZ_Stream2 s; lz_stream_reset(&s); set next_in/avail_in,
// end_of_stream, next_out/avail_out; call fast_lz until stage is 3 (stream
// complete). Output room of 1..7 bytes per call is fine: the encoder keeps
// the overflow in tmp_out and delivers it on the next call. Bytes of the
// output room beyond total_out may be overwritten with meaningless data.
// The state lives on the caller's stack and owns no heap memory.
struct LZ_Stream2 {
  const uint8_t* next_in;
  uint32_t avail_in;
  uint32_t total_in;
  uint8_t* next_out;
  uint32_t avail_out;
  uint32_t total_out;
  uint32_t end_of_stream;  // non-zero: the input given is the end of the stream

  uint32_t buf_valid;      // history index just past the last byte copied in
  uint32_t buf_processed;  // history index of the next byte to encode
  int64_t pos_base;        // stream position of history[0]
  uint64_t bit_accum;      // pending output bits, least significant first
  uint32_t bit_accum_len;
  uint32_t stage;          // 0 header, 1 body, 2 trailer, 3 done
  uint32_t header_words;   // 64-bit header words already written
  uint8_t tmp_out[16];     // side output for rooms under 8 bytes
  uint32_t tmp_out_start, tmp_out_end;
  uint8_t history[16672];
  uint16_t hash_heads[8192];
};

void lz_stream_reset(LZ_Stream2* s);
void fast_lz(LZ_Stream2* s);

// The encoder's stage runners: "sse4.2" hashes positions with the crc32
// instruction, the scalar twin "generic" with a table; both give the same
// output. Chosen at start-up (simd_choice.h).
using LzStagesKernel = void (*)(LZ_Stream2& s);
SimdChoice<LzStagesKernel>& lzStageKernels();

// Most bytes the stream of n input bytes can take.
uint32_t fastLzBound(uint32_t n);

// Bits in the fixed block header (block type, code lengths).
uint32_t fastLzHeaderBits();
