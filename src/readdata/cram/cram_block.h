#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class IOHandle;
struct cram_fd;

// CRAM blocks: the variable-length integers of the format, the block as it
// lies in the file (method, content type, content id, stored and raw size,
// data, and a CRC-32 in version 3.x), decompression by method and the
// adaptive choice of a compression method per content id.
//
// Every size and count that comes from a file is bounded by the bytes that
// hold it: in-memory decoders take the end of their buffer, block reads grow
// their buffer as bytes arrive, and decompressors never allocate more than
// the output they produce (at most the announced raw size).

// On-disk method codes, and the two internal codes that choose an order-1
// rANS or a run-length gzip when compressing (written as 4 and 1).
enum cram_method : int {
  RAW = 0,
  GZIP = 1,
  BZIP2 = 2,
  LZMA = 3,
  RANS0 = 4,
  RANS1 = 10,
  GZIP_RLE = 11,
};

// Masks of the methods a block may try, one bit per code.
inline constexpr int kMaskGzip = 1 << GZIP, kMaskBzip2 = 1 << BZIP2, kMaskLzma = 1 << LZMA,
                     kMaskRans0 = 1 << RANS0, kMaskRans1 = 1 << RANS1, kMaskGzipRle = 1 << GZIP_RLE;

enum cram_content_type : int {
  FILE_HEADER = 0,
  COMPRESSION_HEADER = 1,
  MAPPED_SLICE = 2,
  UNMAPPED_SLICE = 3,
  EXTERNAL = 4,
  CORE = 5,
};

struct cram_blk {
  int32_t method;         // stored code after reading, RAW after decompression
  int32_t stored_method;  // as read from the file
  int32_t content_type;
  int32_t content_id;
  int32_t comp_size;    // stays the on-disk size after decompression
  int32_t uncomp_size;  // raw size
  uint32_t crc32;
  int32_t read_pos;  // cursor of the byte-level decoders
  uint8_t* data;     // malloc'ed, owned
  size_t alloc;
  size_t byte;  // write length while filling; cursor of the bit codecs
  int32_t bit;  // 7 = most significant bit of the current byte
};

// Per-content-id state of the adaptive method choice of one container.
// Sizes and losses are kept in the order GZIP_RLE, GZIP, RANS0, RANS1,
// BZIP2, LZMA.
struct cram_method_stats {
  int trials = 2;
  int reuse = 50;
  int64_t sz[6] = {0, 0, 0, 0, 0, 0};
  int method = 0;
  int strat = 0;
  int cnt[6] = {0, 0, 0, 0, 0, 0};
  int mask = 0;
  double extra[6] = {0, 0, 0, 0, 0, 0};
  // Trials on a block of more than twice this many bytes compare the
  // methods on its first `sample` bytes only (sizes scaled to the whole),
  // then compress the whole with the best; 0 tries every method on the
  // whole block.
  int sample = 0;
};

// --- Variable-length integers ---
// Bytes read, -1 at end of stream before the first byte (or a short value).
int cram_itf8_read(IOHandle* s, int32_t* val);
int cram_ltf8_read(IOHandle* s, int64_t* val);
// 0 or -1.
int cram_itf8_write(IOHandle* s, int32_t val);
// Shortest form into buf (room for 5 / 9 bytes); its length.
int cram_itf8_encode(uint8_t* buf, int32_t val);
int cram_ltf8_encode(uint8_t* buf, int64_t val);
// Length of the shortest ITF8 form of val.
int cram_itf8_size(int32_t val);
// Decode from [p, end): the length read, or -1 when the form the first byte
// announces runs past end (nothing is read beyond end).
int cram_itf8_decode(const uint8_t* p, const uint8_t* end, int32_t* val);
int cram_ltf8_decode(const uint8_t* p, const uint8_t* end, int64_t* val);
// ITF8 at the block's read_pos, bounded by its raw size; advances read_pos.
int cram_blk_get_itf8(cram_blk* b, int32_t* val);
// Little-endian 32-bit value at read_pos: 4, or -1 when fewer bytes remain.
int cram_blk_get_int32(cram_blk* b, int32_t* val);
int cram_int32_read(IOHandle* s, int32_t* val);
int cram_int32_write(IOHandle* s, int32_t val);

// --- Blocks ---
cram_blk* cram_blk_new(int content_type, int content_id);
void cram_blk_free(cram_blk* b);
// Makes room for n more bytes at `byte` (256 KiB first, then powers of two);
// 0 or -1.
int cram_blk_grow(cram_blk* b, size_t n);
// Appends at `byte`; 0 or -1 (append_itf8: the length written, or -1).
// Inline: the encoder appends a byte or a few at a time, millions of
// times per container.
inline int cram_blk_append(cram_blk* b, const void* data, size_t n) {
  if (b->byte + n >= b->alloc && cram_blk_grow(b, n) != 0) return -1;
  if (n) std::memcpy(b->data + b->byte, data, n);
  b->byte += n;
  return 0;
}
// Makes room for n more bytes at once (a writer that knows how much it will
// append spares the copies of growing step by step); 0 or -1.
int cram_blk_reserve(cram_blk* b, size_t n);
// Inline for the one-byte values most data series hold.
inline int cram_blk_append_itf8(cram_blk* b, int32_t val) {
  if (b->byte + 5 >= b->alloc && cram_blk_grow(b, 5) != 0) return -1;
  if (static_cast<uint32_t>(val) < 0x80) {
    b->data[b->byte++] = static_cast<uint8_t>(val);
    return 1;
  }
  const int n = cram_itf8_encode(b->data + b->byte, val);
  b->byte += static_cast<size_t>(n);
  return n;
}
int cram_blk_append_int32(cram_blk* b, int32_t val);

// The next block of fd's stream; null at end of stream, on a short read, out
// of memory, impossible sizes, or a CRC mismatch (which prints "Block CRC32
// failure").
cram_blk* cram_blk_read(cram_fd* fd);
// Writes b for fd's version (3.x with its CRC, stored in b->crc32); 0 or -1.
int cram_write_block(cram_fd* fd, cram_blk* b);
// Decompresses in place to the raw size; 0, or -1 with the block unchanged.
// Every method must end its stream exactly at the raw size with whatever
// check it carries intact (gzip and bzip2 CRCs, the xz check, the rANS
// final states): a damaged stream fails the block even when it produces
// the right number of bytes.
int cram_uncompress_block(cram_blk* b);
// Compresses the raw data in place: RAW when mask or level is 0; gzip when
// no stats are given; else the adaptive choice over the methods of mask.
int cram_blk_compress(cram_fd* fd, cram_blk* b, cram_method_stats* stats, int mask, int level);

const char* cram_method_name(int method);
const char* cram_content_type_name(int type);

// Gzip or zlib stream to its inflated bytes (malloc'ed), at most max_out of
// them; *out_len gets the produced length. Null when more than max_out would
// come out, zlib cannot start, or the stream does not reach its end with its
// check (gzip CRC-32 or zlib Adler-32) intact; bytes after the end are
// ignored.
uint8_t* cram_inflate(const uint8_t* in, size_t len, size_t max_out, size_t* out_len);
