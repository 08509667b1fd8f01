/*
 * Compresses one block of data into one gzip member, with the fast encoder or with zlib. On the
 * fast path the encoder writes its deflate stream behind a gap left for the header, and
 * finishMember fills in header and trailer once the size is known. On the zlib path the library
 * writes both itself. The result lands in the caller's buffer or in a malloc'ed one returned
 * through out.
 */
#include "readdata/stream/gzip_block.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/message.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/crc32.h"
#include "readdata/stream/fast_deflate.h"
#include "readdata/stream/stream_cpu.h"

namespace {

constexpr size_t kMemberOverhead = kBgzfHeaderSize + kBgzfTrailerSize;

size_t defaultSize(size_t len) { return static_cast<size_t>(len * 1.05 + 100); }

void finishMember(uint8_t* out, size_t deflate_len, uint32_t crc, size_t len) {
  size_t size = deflate_len + kMemberOverhead;
  memcpy(out, kBgzfHeader, sizeof kBgzfHeader);
  // The field holds the whole member's size minus one in 16 bits: 65536 bytes are stored as 65535,
  // the largest value that fits.
  bgzfStore16(out + 16, static_cast<uint32_t>(size - 1));
  bgzfStore32(out + size - 8, crc);
  bgzfStore32(out + size - 4, static_cast<uint32_t>(len));
}

uint32_t dataCrc(const uint8_t* data, size_t len) {
  return static_cast<uint32_t>(fast_crc32(0, data, static_cast<int32_t>(len)));
}

}  // namespace

int64_t fastLzMemberInto(const uint8_t* data, size_t len, uint8_t* out, size_t cap) {
  if (cap < kMemberOverhead) return -1;
  LZ_Stream2 s;
  lz_stream_reset(&s);
  s.next_in = data;
  s.avail_in = static_cast<uint32_t>(len);
  s.end_of_stream = 1;
  s.next_out = out + kBgzfHeaderSize;
  s.avail_out = static_cast<uint32_t>(cap - kMemberOverhead);
  fast_lz(&s);
  // Stage 3 alone is not enough: with 3 bytes of room and 5 to write, the encoder is done while 2
  // bytes still wait in tmp_out.
  if (s.stage != 3 || s.tmp_out_start != s.tmp_out_end) return -1;
  finishMember(out, s.total_out, dataCrc(data, len), len);
  return static_cast<int64_t>(s.total_out + kMemberOverhead);
}

uint8_t* fast_lz_compress_block(const uint8_t* data, size_t len, uint8_t** out, size_t* out_size,
                                const uint32_t* crc) {
  uint8_t* buf = *out;
  size_t size = *out_size;
  bool own = !buf || size < kMemberOverhead + 1;
  if (own) {
    size = defaultSize(len);
    buf = static_cast<uint8_t*>(malloc(size));
    if (!buf) return nullptr;
  }
  LZ_Stream2 s;
  lz_stream_reset(&s);
  s.next_in = data;
  s.avail_in = static_cast<uint32_t>(len);
  s.end_of_stream = 1;
  for (;;) {
    // Set anew each round because realloc may move the buffer; the stream resumes at total_out,
    // and the trailer's room stays reserved.
    s.next_out = buf + kBgzfHeaderSize + s.total_out;
    s.avail_out = static_cast<uint32_t>(size - kMemberOverhead - s.total_out);
    fast_lz(&s);
    if (s.stage == 3 && s.tmp_out_start == s.tmp_out_end) break;
    // Only a buffer allocated here may grow: 1000 input bytes start with 1150 and go on to 2300.
    if (!own) return nullptr;
    size *= 2;
    auto* grown = static_cast<uint8_t*>(realloc(buf, size));
    if (!grown) {
      free(buf);
      return nullptr;
    }
    buf = grown;
  }
  finishMember(buf, s.total_out, crc ? *crc : dataCrc(data, len), len);
  *out = buf;
  *out_size = s.total_out + kMemberOverhead;
  return buf;
}

bool gzip_deflate_whole(z_stream* zs, const uint8_t* data, size_t len, uint8_t* buf, size_t size) {
  zs->next_in = const_cast<Bytef*>(data);
  zs->avail_in = static_cast<uInt>(len);
  zs->next_out = buf;
  zs->avail_out = static_cast<uInt>(size);
  while (zs->avail_in > 0) {
    if (zs->avail_out == 0) {
      print_message("Deflate produced larger output than expected. Abort\n");
      return false;
    }
    if (deflate(zs, Z_NO_FLUSH) != Z_OK) {
      print_message("zlib deflate error: %s\n", zs->msg ? zs->msg : "unknown");
      return false;
    }
  }
  // A single finishing call must end the stream, since no further room can be offered. Empty input
  // comes straight here.
  if (deflate(zs, Z_FINISH) != Z_STREAM_END) {
    print_message("zlib deflate error: %s\n", zs->msg ? zs->msg : "output buffer too small");
    return false;
  }
  return true;
}

uint8_t* gzip_compress_block(const uint8_t* data, size_t len, uint8_t** out, size_t* out_size, int level,
                             int strategy, const uint32_t* crc) {
  bool fast_asked = strategy > 9;
  // Strategy 13 becomes 3, Z_RLE, which goes to zlib even though the fast encoder was asked for.
  if (fast_asked) strategy -= 10;
  const StreamCpuFlags& cpu = streamCpuFlags();
  if ((fast_asked || cpu.use_igzip) && cpu.fast_deflate && strategy != Z_RLE)
    return fast_lz_compress_block(data, len, out, out_size, crc);

  uint8_t* buf = *out;
  size_t size = *out_size;
  bool own = !buf;
  if (own) {
    size = defaultSize(len);
    buf = static_cast<uint8_t*>(malloc(size));
    if (!buf) return nullptr;
  }
  auto fail = [&]() -> uint8_t* {
    if (own) free(buf);
    return nullptr;
  };
  z_stream zs{};
  // Window bits 31 mean 15 plus 16 for a gzip wrapper, so zlib computes the checksum and crc is
  // not used.
  if (deflateInit2(&zs, level, Z_DEFLATED, 31, 9, strategy) != Z_OK) {
    print_message("zlib deflateInit2 error: %s\n", zs.msg ? zs.msg : "unknown");
    return fail();
  }
  bool ok = gzip_deflate_whole(&zs, data, len, buf, size);
  size_t produced = zs.total_out;
  // deflateEnd stands first so that it frees zlib's state after a failure too.
  if (deflateEnd(&zs) != Z_OK && ok) {
    print_message("zlib deflate error: %s\n", zs.msg ? zs.msg : "unknown");
    ok = false;
  }
  if (!ok) return fail();
  *out = buf;
  *out_size = produced;
  return buf;
}
