/*
 * Encodes and decodes the integers of CRAM files, moves blocks between memory and a stream, and
 * compresses or expands their data. A block read by cram_blk_read keeps its stored bytes until
 * cram_uncompress_block swaps them for the raw ones and sets its method to RAW. On the way out
 * cram_blk_compress swaps raw bytes for compressed ones and cram_write_block sends them with
 * header and checksum. Block data is malloc'ed and owned by the block. Compression choices carry
 * over from block to block in cram_method_stats, and costly compressor states are kept per thread.
 */
#include "readdata/cram/cram_block.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/message.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/rans.h"
#include "readdata/stream/block_codec.h"
#include "readdata/stream/crc32.h"
#include "readdata/stream/gzip_block.h"

// --- Variable-length integers ---

int cram_itf8_size(int32_t val) {
  // Taken as unsigned, so a negative value has its top bits set and needs five bytes.
  uint32_t v = static_cast<uint32_t>(val);
  if (v < 0x80) return 1;
  if (v <= 0x3FFF) return 2;
  if (v < 0x200000) return 3;
  if (v <= 0x0FFFFFFF) return 4;
  return 5;
}

// The count of leading one bits in the first byte tells how many bytes follow. 300 is 0x12C and
// becomes 0x81 0x2C. The caller provides room for up to five bytes.
int cram_itf8_encode(uint8_t* cp, int32_t val) {
  uint32_t v = static_cast<uint32_t>(val);
  switch (cram_itf8_size(val)) {
    case 1:
      cp[0] = static_cast<uint8_t>(v);
      return 1;
    case 2:
      cp[0] = static_cast<uint8_t>((v >> 8) | 0x80);
      cp[1] = static_cast<uint8_t>(v);
      return 2;
    case 3:
      cp[0] = static_cast<uint8_t>((v >> 16) | 0xC0);
      cp[1] = static_cast<uint8_t>(v >> 8);
      cp[2] = static_cast<uint8_t>(v);
      return 3;
    case 4:
      cp[0] = static_cast<uint8_t>((v >> 24) | 0xE0);
      cp[1] = static_cast<uint8_t>(v >> 16);
      cp[2] = static_cast<uint8_t>(v >> 8);
      cp[3] = static_cast<uint8_t>(v);
      return 4;
    default:
      // The five-byte form is irregular: four bits in the first byte, three full bytes, then only
      // the lowest four bits in the last. -1 becomes FF FF FF FF 0F.
      cp[0] = static_cast<uint8_t>(0xF0 | ((v >> 28) & 0xF));
      cp[1] = static_cast<uint8_t>(v >> 20);
      cp[2] = static_cast<uint8_t>(v >> 12);
      cp[3] = static_cast<uint8_t>(v >> 4);
      cp[4] = static_cast<uint8_t>(v & 0xF);
      return 5;
  }
}

namespace {

// Bytes that follow the first byte of an ITF8 value.
int itf8Extra(uint8_t b) {
  if (b < 0x80) return 0;
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Reads as many bytes as the first one announces without a bounds check, so callers make sure
// beforehand that they are present.
int32_t itf8Value(const uint8_t* p) {
  uint32_t v;
  switch (itf8Extra(p[0])) {
    case 0:
      v = p[0];
      break;
    case 1:
      v = (uint32_t{p[0]} & 0x3F) << 8 | p[1];
      break;
    case 2:
      v = (uint32_t{p[0]} & 0x1F) << 16 | uint32_t{p[1]} << 8 | p[2];
      break;
    case 3:
      v = (uint32_t{p[0]} & 0x0F) << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      break;
    default:
      v = (uint32_t{p[0]} & 0x0F) << 28 | uint32_t{p[1]} << 20 | uint32_t{p[2]} << 12 | uint32_t{p[3]} << 4 |
          (p[4] & 0x0F);
  }
  return static_cast<int32_t>(v);
}

// Counts the leading one bits, from 0 to 8: 0xC5 is 11000101 in binary and gives 2.
int ltf8Extra(uint8_t b) {
  int n = 0;
  while (n < 8 && (b & (0x80 >> n))) ++n;
  return n;
}

int64_t ltf8Value(const uint8_t* p) {
  int extra = ltf8Extra(p[0]);
  // The first byte keeps the bits below its length prefix, six of them when one byte follows. With
  // seven or eight following bytes it holds no value bits.
  uint64_t v = extra >= 7 ? 0 : p[0] & (0x7F >> extra);
  for (int i = 1; i <= extra; ++i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

}  // namespace

// Returns the bytes used, or -1 with *val untouched when the value would run past `end`.
int cram_itf8_decode(const uint8_t* p, const uint8_t* end, int32_t* val) {
  if (p >= end) return -1;
  int n = 1 + itf8Extra(p[0]);
  if (end - p < n) return -1;
  *val = itf8Value(p);
  return n;
}

int cram_ltf8_encode(uint8_t* cp, int64_t val) {
  uint64_t v = static_cast<uint64_t>(val);
  // Each following byte adds seven value bits, so the limits are 2^7, 2^14 and so on up to 2^56.
  // Beyond that, and for negative values, all nine bytes are used.
  int extra;
  uint8_t lead;
  if (v < 0x80) extra = 0, lead = 0;
  else if (v < 0x4000) extra = 1, lead = 0x80;
  else if (v < 0x200000) extra = 2, lead = 0xC0;
  else if (v < 0x10000000) extra = 3, lead = 0xE0;
  else if (v < 0x800000000ull) extra = 4, lead = 0xF0;
  else if (v < 0x40000000000ull) extra = 5, lead = 0xF8;
  else if (v < 0x2000000000000ull) extra = 6, lead = 0xFC;
  else if (v < 0x100000000000000ull) extra = 7, lead = 0xFE;
  else extra = 8, lead = 0xFF;
  // With eight following bytes the shift would be by 64, which is undefined for a 64-bit value;
  // hence the separate case.
  cp[0] = static_cast<uint8_t>(lead | (extra >= 7 ? 0 : v >> (8 * extra)));
  for (int i = 1; i <= extra; ++i) cp[i] = static_cast<uint8_t>(v >> (8 * (extra - i)));
  return extra + 1;
}

int cram_ltf8_decode(const uint8_t* p, const uint8_t* end, int64_t* val) {
  if (p >= end) return -1;
  int n = 1 + ltf8Extra(p[0]);
  if (end - p < n) return -1;
  *val = ltf8Value(p);
  return n;
}

int cram_blk_get_itf8(cram_blk* b, int32_t* val) {
  // The bounds come from uncomp_size, so the block must already be uncompressed. The read position
  // moves only when a whole value was decoded.
  if (!b->data || b->read_pos < 0 || b->read_pos > b->uncomp_size) return -1;
  int n = cram_itf8_decode(b->data + b->read_pos, b->data + b->uncomp_size, val);
  if (n > 0) b->read_pos += n;
  return n;
}

int cram_blk_get_int32(cram_blk* b, int32_t* val) {
  if (!b->data || b->read_pos < 0 || b->uncomp_size - b->read_pos < 4) return -1;
  const uint8_t* p = b->data + b->read_pos;
  *val = static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
  b->read_pos += 4;
  return 4;
}

namespace {

// Reads exactly n bytes; false on a short read.
bool readExact(IOHandle* s, void* buf, size_t n) {
  // A stream may hand over fewer bytes than asked, so reading goes on until n have arrived or a
  // read yields nothing.
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    int64_t got = s->read(p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// The first byte is read alone because it tells how many belong to the value; the stream is never
// read past it. A failure in the middle leaves the stream inside the value.
int cram_itf8_read(IOHandle* s, int32_t* val) {
  uint8_t buf[5];
  if (!readExact(s, buf, 1)) return -1;
  int n = itf8Extra(buf[0]);
  if (n && !readExact(s, buf + 1, static_cast<size_t>(n))) return -1;
  *val = itf8Value(buf);
  return n + 1;
}

int cram_ltf8_read(IOHandle* s, int64_t* val) {
  uint8_t buf[9];
  if (!readExact(s, buf, 1)) return -1;
  int n = ltf8Extra(buf[0]);
  if (n && !readExact(s, buf + 1, static_cast<size_t>(n))) return -1;
  *val = ltf8Value(buf);
  return n + 1;
}

int cram_itf8_write(IOHandle* s, int32_t val) {
  uint8_t buf[5];
  int n = cram_itf8_encode(buf, val);
  // Success is 0 here, while cram_int32_write returns the 4 bytes written; callers cannot test the
  // two alike.
  return s->write(buf, static_cast<size_t>(n)) == n ? 0 : -1;
}

int cram_int32_read(IOHandle* s, int32_t* val) {
  uint8_t b[4];
  if (!readExact(s, b, 4)) return -1;
  *val = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
  return 4;
}

int cram_int32_write(IOHandle* s, int32_t val) {
  uint8_t b[4];
  // Shifts fix the byte order as lowest first, whatever the order of the host.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(static_cast<uint32_t>(val) >> (8 * i));
  return s->write(b, 4) == 4 ? 4 : -1;
}

// --- Blocks ---

cram_blk* cram_blk_new(int content_type, int content_id) {
  // calloc leaves the sizes, positions and data pointer at zero. Block and data are released with
  // free, so a buffer placed in `data` must come from malloc or realloc.
  auto* b = static_cast<cram_blk*>(std::calloc(1, sizeof(cram_blk)));
  if (!b) return nullptr;
  b->method = b->stored_method = RAW;
  b->content_type = content_type;
  b->content_id = content_id;
  b->bit = 7;
  return b;
}

void cram_blk_free(cram_blk* b) {
  if (!b) return;
  std::free(b->data);
  std::free(b);
}

// Makes room for n bytes after the current write position `byte`. The data may move, so pointers
// into it are stale after a call; on failure the old buffer stays in place.
int cram_blk_grow(cram_blk* b, size_t n) {
  size_t need = b->byte + n;
  if (need < b->alloc) return 0;
  size_t a;
  if (!b->data) {
    a = 262144;
  } else {
    // Doubling keeps repeated appends cheap: a need of 300000 gives 524288. A first request above
    // 262144 bytes gets just its own size.
    a = 1;
    while (a < need) a <<= 1;
  }
  if (a < need) a = need;
  auto* d = static_cast<uint8_t*>(std::realloc(b->data, a));
  if (!d) return -1;
  b->data = d;
  b->alloc = a;
  return 0;
}

int cram_blk_reserve(cram_blk* b, size_t n) {
  // One byte more: cram_blk_grow keeps a spare byte past the data.
  const size_t need = b->byte + n + 1;
  // The buffer gets exactly the needed size, without doubling. Thanks to the spare byte, later
  // growth within these n bytes passes the strict comparison in cram_blk_grow and does not
  // reallocate.
  if (need <= b->alloc) return 0;
  auto* d = static_cast<uint8_t*>(std::realloc(b->data, need));
  if (!d) return -1;
  b->data = d;
  b->alloc = need;
  return 0;
}

int cram_blk_append_int32(cram_blk* b, int32_t val) {
  uint8_t v[4];
  for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(static_cast<uint32_t>(val) >> (8 * i));
  return cram_blk_append(b, v, 4);
}

namespace {

// The five header fields in their shortest forms; their length.
int encodeBlockHeader(const cram_blk* b, uint8_t* buf) {
  // At most 17 bytes: two single ones and three integers of up to five. The callers' buffers have
  // this size.
  int n = 0;
  buf[n++] = static_cast<uint8_t>(b->method);
  buf[n++] = static_cast<uint8_t>(b->content_type);
  n += cram_itf8_encode(buf + n, b->content_id);
  n += cram_itf8_encode(buf + n, b->comp_size);
  n += cram_itf8_encode(buf + n, b->uncomp_size);
  return n;
}

// Reads n bytes into a buffer that grows as bytes arrive, so a block that
// announces more than the file holds never gets a buffer of that size.
uint8_t* readData(IOHandle* s, size_t n) {
  // A block of 5 MiB is read through buffers of 1, 2, 4 and 5 MiB. For n = 0 one byte is
  // allocated, so that an empty block is not mistaken for a failure.
  size_t have = 0, cap = n < (1u << 20) ? n : (1u << 20);
  auto* buf = static_cast<uint8_t*>(std::malloc(cap ? cap : 1));
  while (buf && have < n) {
    if (have == cap) {
      size_t next = cap * 2 < n ? cap * 2 : n;
      auto* g = static_cast<uint8_t*>(std::realloc(buf, next));
      if (!g) break;
      buf = g;
      cap = next;
    }
    if (!readExact(s, buf + have, cap - have)) break;
    have = cap;
  }
  if (buf && have == n) return buf;
  std::free(buf);
  return nullptr;
}

}  // namespace

cram_blk* cram_blk_read(cram_fd* fd) {
  IOHandle* s = fd->stream.get();
  uint8_t mt[2];
  if (!readExact(s, mt, 2)) return nullptr;
  int32_t id, comp, raw;
  if (cram_itf8_read(s, &id) < 0 || cram_itf8_read(s, &comp) < 0 || cram_itf8_read(s, &raw) < 0) return nullptr;
  // Both sizes become size_t below, where a negative one would turn into a huge count.
  if (comp < 0 || raw < 0) return nullptr;
  cram_blk* b = cram_blk_new(mt[1], id);
  if (!b) return nullptr;
  b->method = b->stored_method = mt[0];
  b->comp_size = comp;
  b->uncomp_size = raw;
  // For a RAW block the raw size alone decides how much is read; the compressed size is not
  // consulted.
  size_t n = static_cast<size_t>(b->method == RAW ? raw : comp);
  b->data = readData(s, n);
  if (!b->data) {
    cram_blk_free(b);
    return nullptr;
  }
  b->alloc = n;
  // From major version 3 a checksum follows the data. It is read even when it is to be ignored,
  // since the next block begins after it.
  if (cram_major(fd->version) >= 3) {
    int32_t crc;
    if (cram_int32_read(s, &crc) < 0) {
      cram_blk_free(b);
      return nullptr;
    }
    b->crc32 = static_cast<uint32_t>(crc);
    if (!fd->ignore_crc32) {
      // The checksum covers header and data. The header bytes were not kept, so they are encoded
      // again from the fields, which must still be as read.
      uint8_t hdr[17];
      int hl = encodeBlockHeader(b, hdr);
      uint32_t c = static_cast<uint32_t>(fast_crc32(0, hdr, hl));
      c = static_cast<uint32_t>(fast_crc32(c, b->data, static_cast<int32_t>(n)));
      if (c != b->crc32) {
        cram_fail(fd, "Block CRC32 failure");
        cram_blk_free(b);
        return nullptr;
      }
    }
  }
  b->read_pos = 0;
  b->byte = 0;
  b->bit = 7;
  return b;
}

int cram_write_block(cram_fd* fd, cram_blk* b) {
  IOHandle* s = fd->stream.get();
  uint8_t hdr[17];
  int hl = encodeBlockHeader(b, hdr);
  // Must pick the same size as cram_blk_read does for this method, or a reader would lose its
  // place in the stream.
  size_t n = static_cast<size_t>(b->method == RAW ? b->uncomp_size : b->comp_size);
  if (s->write(hdr, static_cast<size_t>(hl)) != hl) return -1;
  if (n && s->write(b->data, n) != static_cast<int64_t>(n)) return -1;
  if (cram_major(fd->version) >= 3) {
    uint32_t c = static_cast<uint32_t>(fast_crc32(0, hdr, hl));
    // The sum continues from the header's. An empty block may have no data pointer, so its data is
    // left out here and in the write above.
    if (n) c = static_cast<uint32_t>(fast_crc32(c, b->data, static_cast<int32_t>(n)));
    b->crc32 = c;
    if (cram_int32_write(s, static_cast<int32_t>(c)) < 0) return -1;
  }
  return 0;
}

// --- Decompression ---

uint8_t* cram_inflate(const uint8_t* in, size_t len, size_t max_out, size_t* out_len) {
  // A first guess from the input size. The cap of max_out + 1 leaves one byte too many on purpose:
  // a stream that fills it has produced more than allowed.
  size_t cap = static_cast<size_t>(1.2 * static_cast<double>(len) + 100);
  if (cap > max_out + 1) cap = max_out + 1;
  auto* out = static_cast<uint8_t*>(std::malloc(cap));
  if (!out) return nullptr;
  z_stream z{};
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(len);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(cap);
  // 15 is the largest window, and adding 32 makes zlib recognise gzip and zlib headers by itself.
  if (int r = inflateInit2(&z, 15 + 32); r != Z_OK) {
    print_message("zlib inflateInit error: %s\n", z.msg ? z.msg : "?");
    std::free(out);
    return nullptr;
  }
  // Only a stream that reaches its end has had its check (the gzip CRC or
  // the zlib Adler-32) compared: anything short of that is a damaged block,
  // whatever the length produced.
  bool ended = false, fail = false;
  for (;;) {
    int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) {
      print_message("zlib inflate error: %s\n", z.msg ? z.msg : "?");
      break;
    }
    // Room left in the output means that inflate stopped for want of input.
    if (z.avail_out) {
      if (r == Z_BUF_ERROR || z.avail_in == 0) break;  // the input ends before the stream does
      continue;
    }
    // The buffer is full: more than max_out bytes mean a wrong raw size.
    if (z.total_out > max_out || z.total_in == 0) {
      fail = true;
      break;
    }
    // Estimates the rest from the ratio so far: 500 bytes in and 2000 out with 100 left give 400,
    // plus 100 to spare. The extra 100 also keeps the buffer growing when the input is used up but
    // output is still held back. The check above rules out a division by zero.
    double grow = static_cast<double>(z.avail_in) / static_cast<double>(z.total_in) *
                      static_cast<double>(z.total_out) +
                  100;
    size_t next = cap + static_cast<size_t>(grow);
    if (next > max_out + 1) next = max_out + 1;
    auto* g = static_cast<uint8_t*>(std::realloc(out, next));
    if (!g) {
      fail = true;
      break;
    }
    out = g;
    // realloc may have moved the buffer, so the output pointer is set again from the total
    // written.
    z.next_out = out + z.total_out;
    z.avail_out = static_cast<uInt>(next - z.total_out);
    cap = next;
  }
  inflateEnd(&z);
  if (fail || !ended) {
    std::free(out);
    return nullptr;
  }
  *out_len = z.total_out;
  return out;
}

namespace {

uint8_t* bunzip(const uint8_t* in, size_t len, size_t raw) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return nullptr;
  // The first buffer follows the input size when the claimed raw size is larger, so a wrong claim
  // does not decide the allocation. One byte beyond `cap` is allocated to notice output longer
  // than `raw`.
  size_t cap = raw < len * 8 + 4096 ? raw : len * 8 + 4096;
  auto* out = static_cast<uint8_t*>(std::malloc(cap + 1));
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  s.avail_in = static_cast<unsigned>(len);
  size_t have = 0;
  bool ok = false;
  while (out) {
    s.next_out = reinterpret_cast<char*>(out + have);
    s.avail_out = static_cast<unsigned>(cap + 1 - have);
    int r = BZ2_bzDecompress(&s);
    have = cap + 1 - s.avail_out;
    if (r == BZ_STREAM_END) {
      ok = have == raw;
      break;
    }
    // Stops on an error, on too much output, and on input that ran out while there was still room
    // to write, which means a truncated stream.
    if (r != BZ_OK || have > raw || (s.avail_in == 0 && s.avail_out != 0)) break;
    if (s.avail_out == 0) {
      // `cap` is below `raw` here, because a full buffer at cap == raw would hold raw + 1 bytes
      // and has just ended the loop. The buffer therefore does grow.
      size_t next = cap * 2 < raw ? cap * 2 : raw;
      auto* g = static_cast<uint8_t*>(std::realloc(out, next + 1));
      if (!g) break;
      out = g;
      cap = next;
    }
  }
  BZ2_bzDecompressEnd(&s);
  if (!ok) {
    std::free(out);
    return nullptr;
  }
  return out;
}

uint8_t* unxz(const uint8_t* in, size_t len, size_t raw) {
  // Streams of the highest preset announce a 64 MiB dictionary and need
  // about 67 MB to decode; 128 MiB admits every preset and still refuses
  // the dictionaries of up to 1.5 GiB a damaged header can ask for.
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, 128u << 20, 0) != LZMA_OK) return nullptr;
  size_t cap = 0;
  uint8_t* out = nullptr;
  s.next_in = in;
  s.avail_in = len;
  // The stream must reach its end, where the decoder has compared the
  // check it carries; a data, format or memory-limit error, or input that
  // stops short (no progress once it is all given), fails the block.
  bool ended = false;
  for (;;) {
    // Both counters start at zero, so the first pass allocates. Later the buffer grows when it is
    // full or has less room than there is input left, up to raw + 1 bytes.
    if (cap - s.total_out < s.avail_in || cap == s.total_out) {
      size_t next = std::min(cap + 4 * s.avail_in + 32768, raw + 1);
      if (next > cap) {
        auto* g = static_cast<uint8_t*>(std::realloc(out, next));
        if (!g) break;
        out = g;
        cap = next;
      }
      if (cap == s.total_out) break;  // more output than the raw size allows
    }
    s.next_out = out + s.total_out;
    s.avail_out = cap - s.total_out;
    // LZMA_FINISH tells the decoder that no more input will come. On a truncated stream it then
    // reports an error instead of waiting, and the loop ends.
    lzma_ret r = lzma_code(&s, s.avail_in ? LZMA_RUN : LZMA_FINISH);
    if (r == LZMA_STREAM_END) {
      ended = true;
      break;
    }
    if (r != LZMA_OK) break;
  }
  size_t produced = s.total_out;
  lzma_end(&s);
  if (!ended || produced != raw) {
    std::free(out);
    return nullptr;
  }
  return out;
}

}  // namespace

// On success the data is raw and the method is RAW, so a second call does nothing; stored_method
// still tells how the block was stored. On failure the block keeps its compressed data and method.
int cram_uncompress_block(cram_blk* b) {
  if (b->uncomp_size == 0) {
    b->method = RAW;
    return 0;
  }
  size_t raw = static_cast<size_t>(b->uncomp_size);
  uint8_t* out = nullptr;
  switch (b->method) {
    case RAW:
      return 0;
    case GZIP: {
      // A sound gzip member of the stated size inflates in one call; the
      // streaming path below decides every other case (zlib wrappers, bytes
      // after the member, short or oversized streams) and, like the first,
      // refuses a stream whose check fails.
      // Deflate expands at most 1032-fold, so a larger claimed size (a
      // damaged header) is never allocated here.
      thread_local BlockInflater inflater;
      const size_t comp = static_cast<size_t>(b->comp_size);
      // 18 bytes are the ten of a gzip header and the eight of its trailer, so nothing shorter can
      // be a member. 20 compressed bytes admit a raw size of up to 20640.
      if (inflater.ok() && comp >= 18 && raw <= 1032 * comp && b->data[0] == 0x1f &&
          b->data[1] == 0x8b && (out = static_cast<uint8_t*>(std::malloc(raw)))) {
        if (inflater.inflateGzipMember(b->data, comp, out, raw) == static_cast<int64_t>(raw)) break;
        std::free(out);
        out = nullptr;
      }
      size_t n = 0;
      out = cram_inflate(b->data, static_cast<size_t>(b->comp_size), raw, &n);
      // cram_inflate only limits the size from above; a shorter result is refused here.
      if (out && n != raw) {
        std::free(out);
        out = nullptr;
      }
      break;
    }
    case BZIP2:
      out = bunzip(b->data, static_cast<size_t>(b->comp_size), raw);
      break;
    case LZMA:
      out = unxz(b->data, static_cast<size_t>(b->comp_size), raw);
      break;
    case RANS0: {
      // The stream's own raw length must agree before anything is allocated.
      if (b->comp_size < 9) return -1;
      // The stream opens with one byte for the order and four for the compressed size, so the raw
      // size stands at offset 5 and the header takes nine bytes.
      const uint8_t* p = b->data + 5;
      uint32_t announced = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      if (announced != raw) return -1;
      uint32_t n = 0;
      out = rans_uncompress_any(b->data, static_cast<uint32_t>(b->comp_size), &n);
      if (out && n != raw) {
        std::free(out);
        out = nullptr;
      }
      break;
    }
    // RANS1 and GZIP_RLE also end here: they are choices made while compressing, and
    // cram_blk_compress labels such blocks RANS0 and GZIP.
    default:
      return -1;
  }
  if (!out) return -1;
  std::free(b->data);
  b->data = out;
  b->alloc = raw;
  b->method = RAW;
  return 0;
}

// --- Compression ---

namespace {

// Positions in this order index sz, cnt and extra of cram_method_stats, while the bits of its mask
// are numbered by method code; kOrderCodes leads from one to the other. The order is also that of
// the trials: run-length gzip comes before plain gzip, which can then reuse its checksum.
enum { kRle, kGzip, kRans0, kRans1, kBzip2, kLzma, kMethods };
constexpr int kOrderCodes[kMethods] = {GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA};

// One plain gzip member from the block deflater, which packs tighter than
// zlib at the same level (and faster); null when it cannot be set up.
uint8_t* deflateMember(const uint8_t* in, size_t n, int level, const uint32_t* crc, size_t* out_len) {
  // One deflater per level and thread, made on first use; slot 0 stays empty because levels are
  // clamped to 1..9.
  thread_local std::unique_ptr<BlockDeflater> deflaters[10];
  const int l = level < 1 ? 1 : level > 9 ? 9 : level;
  if (!deflaters[l]) deflaters[l] = std::make_unique<BlockDeflater>(l);
  if (!deflaters[l]->ok() || n > INT32_MAX) return nullptr;
  const size_t cap = n + n / 16 + 1024;
  auto* out = static_cast<uint8_t*>(std::malloc(cap + 18));
  if (!out) return nullptr;
  static constexpr uint8_t kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  std::memcpy(out, kHeader, sizeof kHeader);
  // The deflated body goes right after the ten header bytes. The trailer follows it with the
  // checksum and the raw length, both lowest byte first, which gives the 18 bytes added to the
  // size.
  const int64_t z = deflaters[l]->deflate(in, n, out + 10, cap);
  if (z < 0) {
    std::free(out);
    return nullptr;
  }
  // A checksum passed in must cover exactly these n bytes; it is written as given.
  const uint32_t c = crc ? *crc : static_cast<uint32_t>(fast_crc32(0, in, static_cast<int32_t>(n)));
  uint8_t* t = out + 10 + z;
  for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(c >> (8 * i));
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(n) >> (8 * i));
  *out_len = static_cast<size_t>(z) + 18;
  return out;
}

// zlib's run-length deflate (Z_RLE) as one gzip member, from a stream of
// this thread reset for every block: setting one up afresh (some 380 KB
// allocated, its pages faulted in, its tables cleared) cost more than the
// deflate of the few KB most such blocks hold. A reset stream writes what
// a new one would; the output buffer and the failures are those of
// gzip_compress_block.
// level 1..9.
uint8_t* rleMember(const uint8_t* in, size_t n, int level, size_t* out_len) {
  struct Stream {
    z_stream z{};
    bool ready = false;
    // Runs when the thread ends; a stream that was never set up has nothing to release.
    ~Stream() {
      if (ready) deflateEnd(&z);
    }
  };
  thread_local Stream streams[10];
  // The level is used as an index without clamping, so gzipWith checks its range before calling.
  Stream& s = streams[level];
  if (s.ready) {
    if (deflateReset(&s.z) != Z_OK) return nullptr;
  } else {
    // Window bits of 31 are the largest window, 15, plus 16 for a gzip wrapper.
    if (deflateInit2(&s.z, level, Z_DEFLATED, 31, 9, Z_RLE) != Z_OK) {
      print_message("zlib deflateInit2 error: %s\n", s.z.msg ? s.z.msg : "unknown");
      return nullptr;
    }
    s.ready = true;
  }
  const size_t size = static_cast<size_t>(static_cast<double>(n) * 1.05 + 100);
  auto* out = static_cast<uint8_t*>(std::malloc(size));
  if (!out) return nullptr;
  if (!gzip_deflate_whole(&s.z, in, n, out, size)) {
    std::free(out);
    return nullptr;
  }
  *out_len = s.z.total_out;
  return out;
}

uint8_t* gzipWith(const uint8_t* in, size_t n, int level, int strategy, const uint32_t* crc, size_t* out_len) {
  // If the block deflater fails, the same request goes on to gzip_compress_block below. Strategy 3
  // is zlib's Z_RLE and uses the kept streams; other values, such as the 11 passed for use_igzip,
  // go straight to gzip_compress_block.
  if (strategy == 1) {
    uint8_t* out = deflateMember(in, n, level, crc, out_len);
    if (out) return out;
  }
  if (strategy == Z_RLE && level >= 1 && level <= 9) return rleMember(in, n, level, out_len);
  uint8_t* out = nullptr;
  size_t size = 0;
  return gzip_compress_block(in, n, &out, &size, level, strategy, crc) ? (*out_len = size, out) : nullptr;
}

uint8_t* bzipWith(const uint8_t* in, size_t n, int level, size_t* out_len) {
  // bzip2 asks for the input size plus one percent and 600 bytes, which is enough for data that
  // does not shrink.
  unsigned cap = static_cast<unsigned>(static_cast<double>(n) * 1.01 + 600);
  auto* out = static_cast<uint8_t*>(std::malloc(cap));
  if (!out) return nullptr;
  int l = level < 1 ? 1 : level > 9 ? 9 : level;
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &cap,
                               const_cast<char*>(reinterpret_cast<const char*>(in)), static_cast<unsigned>(n), l, 0,
                               30) != BZ_OK) {
    std::free(out);
    return nullptr;
  }
  *out_len = cap;
  return out;
}

uint8_t* xzWith(const uint8_t* in, size_t n, int level, size_t* out_len) {
  // The bound covers incompressible input, so the single encoding call does not run out of room.
  size_t cap = lzma_stream_buffer_bound(n);
  auto* out = static_cast<uint8_t*>(std::malloc(cap));
  if (!out) return nullptr;
  size_t pos = 0;
  if (lzma_easy_buffer_encode(static_cast<uint32_t>(level), LZMA_CHECK_CRC32, nullptr, in, n, out, &pos, cap) !=
      LZMA_OK) {
    std::free(out);
    return nullptr;
  }
  *out_len = pos;
  return out;
}

// One method at one level; null on failure.
uint8_t* compressOnce(int method, const uint8_t* in, size_t n, int level, int strategy, const uint32_t* crc,
                      size_t* out_len) {
  switch (method) {
    case GZIP:
      return gzipWith(in, n, level, strategy, crc, out_len);
    case GZIP_RLE:
      // The level and strategy asked for are ignored here: run-length trials run at level 1. No
      // checksum is passed, as this trial is the one that supplies it to others.
      return gzipWith(in, n, 1, 3, nullptr, out_len);
    case BZIP2:
      return bzipWith(in, n, level, out_len);
    case LZMA:
      return xzWith(in, n, level, out_len);
    case RANS0:
    case RANS1: {
      uint32_t len = 0;
      uint8_t* out = rans_compress_order(in, static_cast<uint32_t>(n), &len, method == RANS1 ? 1 : 0);
      *out_len = len;
      return out;
    }
    default:
      return nullptr;
  }
}

// Blocks of one value come back slice after slice at the same length
// (the qualities of reads stored without them, or of simulated reads), and
// the compressors are deterministic: each thread keeps the last few such
// outputs by method, level, strategy, value and length, and copies them.
// One such block of 1.5 MB cost zlib's run-length deflate about 2.5 ms.
class OneValueOutputs {
 public:
  // These fields fix the output completely. The optional checksum is left out because it follows
  // from the length and the value.
  struct Key {
    int method, level, strategy;
    size_t n;
    uint8_t value;
    bool operator==(const Key&) const = default;
  };

  static OneValueOutputs& get() {
    thread_local OneValueOutputs kept;
    return kept;
  }

  // A malloc'ed copy of the output kept under k; null when none is.
  uint8_t* copy(const Key& k, size_t* out_len) const {
    for (const Entry& e : entries_) {
      if (!(e.key == k)) continue;
      // A failed malloc gives null as well; compressWith then compresses as if nothing were kept.
      auto* out = static_cast<uint8_t*>(std::malloc(e.out.size() ? e.out.size() : 1));
      if (out) std::memcpy(out, e.out.data(), e.out.size());
      *out_len = e.out.size();
      return out;
    }
    return nullptr;
  }

  void keep(const Key& k, const uint8_t* out, size_t len) {
    // The entry that was added first goes, even if it was used recently. The bytes are copied, so
    // `out` stays with the caller.
    if (entries_.size() == kKept) entries_.erase(entries_.begin());
    entries_.push_back({k, std::vector<uint8_t>(out, out + len)});
  }

 private:
  static constexpr size_t kKept = 8;
  struct Entry {
    Key key;
    std::vector<uint8_t> out;
  };
  std::vector<Entry> entries_;  // the oldest first
};

// Smaller blocks of one value cost little to compress.
constexpr size_t kOneValueKept = 4096;

uint8_t* compressWith(int method, const uint8_t* in, size_t n, int level, int strategy, const uint32_t* crc,
                      size_t* out_len) {
  // Each byte equals the next: the library compare stops at the first
  // that does not.
  if (n < kOneValueKept || std::memcmp(in, in + 1, n - 1) != 0)
    return compressOnce(method, in, n, level, strategy, crc, out_len);
  OneValueOutputs& kept = OneValueOutputs::get();
  // The block is known to hold one value throughout, so its first byte stands for the whole input.
  const OneValueOutputs::Key key{method, level, strategy, n, in[0]};
  if (uint8_t* out = kept.copy(key, out_len)) return out;
  uint8_t* out = compressOnce(method, in, n, level, strategy, crc, out_len);
  if (out) kept.keep(key, out, *out_len);
  return out;
}

// Takes over `out` and frees the old data, so pointers into the input are dead afterwards.
// uncomp_size is left alone, as it still describes the raw bytes.
void takeOutput(cram_blk* b, uint8_t* out, size_t len, int method) {
  std::free(b->data);
  b->data = out;
  b->alloc = len;
  b->comp_size = static_cast<int32_t>(len);
  b->method = method;
}

// The choice after the last trial of a round, from the accumulated sizes.
void choose(cram_fd* fd, cram_method_stats* s) {
  static constexpr double kWeightsLow[kMethods] = {1, 1.04, 1, 1.02, 1.08, 1.10};
  static constexpr double kWeightsMid[kMethods] = {1, 1.02, 1, 1.01, 1.03, 1.05};
  // The weights favour faster methods at low levels: up to level 3 a bzip2 total of 1000 counts as
  // 1080. Above level 6 the plain sizes decide. The weighted totals are stored back and carry into
  // the next round.
  const double* w = fd->level <= 3 ? kWeightsLow : fd->level <= 6 ? kWeightsMid : nullptr;
  if (w)
    for (int m : {kGzip, kRans1, kBzip2, kLzma}) s->sz[m] = static_cast<int64_t>(static_cast<double>(s->sz[m]) * w[m]);
  int best = -1;
  // The comparison below is strict, so at equal size the method earlier in the order wins. If no
  // allowed method has a total below INT_MAX, the choice is RAW.
  int64_t bestSz = INT_MAX;
  if ((s->mask & kMaskGzipRle) && s->sz[kRle] != INT_MAX) best = kRle, bestSz = s->sz[kRle];
  for (int m = kGzip; m < kMethods; ++m)
    if ((s->mask & (1 << kOrderCodes[m])) && s->sz[m] < bestSz) best = m, bestSz = s->sz[m];
  if (best < 0) {
    s->method = RAW;
    return;
  }
  // Run-length gzip is remembered as GZIP with strategy 3, so that blocks compressed between
  // rounds need no special case.
  s->method = best == kRle ? GZIP : kOrderCodes[best];
  s->strat = best == kRle ? 3 : 1;
  for (int m = 0; m < kMethods; ++m) {
    if (m == best || s->sz[m] <= bestSz) continue;
    // A method that keeps losing is dropped from later trials. Its first three losses since its
    // last win are free; after that its relative excess adds up until it reaches 0.2. At 15
    // percent larger each time, the fourth loss gives 0.15 and the fifth 0.30, which clears its
    // mask bit.
    if (++s->cnt[m] > 3) {
      s->extra[m] += static_cast<double>(s->sz[m]) / static_cast<double>(bestSz ? bestSz : 1) - 1;
      if (s->extra[m] >= 0.2) s->mask &= ~(1 << kOrderCodes[m]);
    }
  }
  // A win wipes out earlier losses. The winner's mask bit is never cleared here, so at least one
  // method remains to be tried.
  s->cnt[best] = 0;
  s->extra[best] = 0;
}

}  // namespace

// Compresses the block's raw data in place, so it must be uncompressed on entry. Without
// statistics it uses gzip; with them it either runs a trial of the allowed methods or reuses the
// last choice.
int cram_blk_compress(cram_fd* fd, cram_blk* b, cram_method_stats* s, int mask, int level) {
  if (mask == 0 || level == 0 || b->uncomp_size == 0) {
    b->method = RAW;
    // The block header carries both sizes, so they are made equal for data stored as it is.
    b->comp_size = b->uncomp_size;
    return 0;
  }
  const uint8_t* in = b->data;
  size_t n = static_cast<size_t>(b->uncomp_size);
  if (!s) {
    size_t len = 0;
    uint8_t* out = gzipWith(in, n, level, fd->use_igzip ? 11 : 1, nullptr, &len);
    if (!out) {
      print_message("Compression failed!\n");
      return -1;
    }
    takeOutput(b, out, len, GZIP);
  } else {
    bool trial = s->trials > 0;
    // `reuse` counts down only outside trials. A round has three trial blocks, the next 49 use its
    // choice, and the one after them opens a new round. Halving the totals lets older rounds count
    // for less while recent sizes dominate.
    if (!trial && --s->reuse <= 0) {
      trial = true;
      s->trials = 3;
      s->reuse = 50;
      for (int64_t& z : s->sz) z /= 2;
    }
    if (!trial) {
      size_t len = 0;
      uint8_t* out = s->method == RAW ? nullptr : compressWith(s->method, in, n, level, s->strat, nullptr, &len);
      if (!out) return -1;
      takeOutput(b, out, len, s->method);
    } else {
      // The caller's mask is taken over only while the statistics have none; afterwards their own
      // mask rules, without the methods dropped by `choose`.
      if (s->mask == 0) s->mask = mask;
      uint8_t* best = nullptr;
      size_t bestLen = INT_MAX;
      int bestMethod = RAW, bestCode = RAW;
      uint32_t crc = 0;
      bool haveCrc = false;
      // Sampling pays only when the block is more than twice the sample, since the winner must run
      // again over all of it. With a sample of 10000, a block of 25000 is sampled and one of 20000
      // is tried whole.
      const size_t tried = s->sample > 0 && n > 2 * static_cast<size_t>(s->sample) ? static_cast<size_t>(s->sample) : n;
      for (int m = 0; m < kMethods; ++m) {
        int code = kOrderCodes[m];
        if (!(s->mask & (1 << code))) continue;
        size_t len = 0;
        int strategy = code == GZIP && fd->use_igzip ? 11 : 1;
        uint8_t* out = compressWith(code, in, tried, level, strategy, haveCrc ? &crc : nullptr, &len);
        if (out && code == GZIP_RLE && len >= 8) {
          // A gzip member ends in checksum and length. The checksum covers the same `tried` bytes,
          // so the gzip trial that follows need not compute it again.
          const uint8_t* t = out + len - 8;
          crc = uint32_t{t[0]} | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24;
          haveCrc = true;
        }
        // A sample's result is scaled to the block: 3000 bytes from 10000 of 25000 count as 7500.
        // A failed method is charged more than twice the raw size, which keeps it from being
        // chosen.
        const int64_t whole = out ? static_cast<int64_t>(tried == n ? len : len * n / tried)
                                  : static_cast<int64_t>(2 * n + 1000);
        s->sz[m] += whole;
        // This block takes its smallest output without weights; those apply only in `choose`. One
        // buffer is kept at a time and the loser is freed at once.
        if (out && len < bestLen) {
          std::free(best);
          best = out;
          bestLen = len;
          bestCode = code;
          bestMethod = code == GZIP_RLE ? GZIP : code;
        } else {
          std::free(out);
        }
      }
      if (best && tried < n) {
        std::free(best);
        const int strategy = bestCode == GZIP && fd->use_igzip ? 11 : 1;
        // Needs bestCode, because bestMethod no longer tells run-length gzip from plain gzip. The
        // saved checksum covers only the sample, so none is passed.
        best = compressWith(bestCode, in, n, level, strategy, nullptr, &bestLen);
      }
      if (best) {
        takeOutput(b, best, bestLen, bestMethod);
      } else {
        b->method = RAW;
        b->comp_size = b->uncomp_size;
      }
      // Reached after failed trials too, so a round always ends after its three blocks and settles
      // the method for those that follow.
      if (--s->trials == 0) choose(fd, s);
    }
  }
  if (fd->verbose)
    print_message("Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size,
                 b->comp_size, cram_method_name(b->method));
  // Blocks carry one code for both orders, as the order is recorded in the stream itself. The
  // change comes after the message, which can thus name RANS1.
  if (b->method == RANS1) b->method = RANS0;
  return 0;
}

const char* cram_method_name(int m) {
  switch (m) {
    case RAW:
      return "RAW";
    case GZIP:
      return "GZIP";
    case BZIP2:
      return "BZIP2";
    case LZMA:
      return "LZMA";
    case RANS0:
      return "RANS0";
    case RANS1:
      return "RANS1";
    case GZIP_RLE:
      return "GZIP_RLE";
    default:
      return "?";
  }
}

const char* cram_content_type_name(int t) {
  // Indexed by the content type value, so the order of the names must match the numbering of the
  // types from 0 to 5.
  static const char* const kNames[] = {"FILE_HEADER", "COMPRESSION_HEADER", "MAPPED_SLICE",
                                       "UNMAPPED_SLICE", "EXTERNAL", "CORE"};
  return t >= 0 && t <= 5 ? kNames[t] : "?";
}
