#pragma once

#include <cstdint>

// The block-gzip (BGZF) container, shared by the reader and the writer. A
// file is a series of gzip members, each at most 65536 bytes with at most
// 65280 payload bytes:
//   0..15  fixed header (kBgzfHeader; a reader accepts any MTIME, XFL, OS)
//   16..17 BSIZE = member size - 1, little-endian
//   18..   raw deflate data
//   last 8 CRC-32 of the payload, then ISIZE = payload length (both LE)
// A virtual offset is (member file offset << 16) | offset inside the payload.

inline constexpr int kBgzfHeaderSize = 18;
inline constexpr int kBgzfTrailerSize = 8;
inline constexpr int kBgzfMaxBlockSize = 65536;
inline constexpr int kBgzfMaxPayload = 65280;
// Deflate bytes that fit in one member: 65536 - 18 - 8.
inline constexpr int kBgzfMaxDeflateSize = kBgzfMaxBlockSize - kBgzfHeaderSize - kBgzfTrailerSize;
// Smallest BSIZE that leaves room for header and trailer.
inline constexpr int kBgzfMinBsize = kBgzfHeaderSize + kBgzfTrailerSize - 1;

// Bytes 0..15 of every member this system writes.
inline constexpr uint8_t kBgzfHeader[16] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};

// The end-of-file marker: one empty member of exactly 28 bytes.
inline constexpr int kBgzfEofSize = 28;
inline constexpr uint8_t kBgzfEof[kBgzfEofSize] = {
    0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

inline uint16_t bgzfLoad16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t bgzfLoad32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void bgzfStore16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void bgzfStore32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when the 18 bytes at p start a member a reader accepts: gzip magic,
// deflate, the extra-field flag, XLEN 6 and a 'BC' subfield of length 2.
inline bool bgzfHeaderValid(const uint8_t* p) {
  return p[0] == 0x1f && p[1] == 0x8b && p[2] == 0x08 && (p[3] & 4) && bgzfLoad16(p + 10) == 6 && p[12] == 'B' &&
         p[13] == 'C' && bgzfLoad16(p + 14) == 2;
}
