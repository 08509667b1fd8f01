// The CRAM ground floor on damaged bytes. Every input goes through four
// readers:
// - blocks: a whole CRAM file (when it starts with "CRAM": container headers
//   read field by field) or a bare run of blocks for versions 2.1 and 3.0;
//   each block is read with its CRC and decompressed, and a decompressed
//   block must hold exactly its raw size;
// - rANS: the input as a stream; a decoded stream must round-trip through
//   both encoders;
// - codec descriptors: byte 0 the codec id, byte 1 the value kind, byte 2
//   the parameter length, then the parameters; the rest is split into a
//   core block and two external blocks the decoder reads from;
// - SAM header text: a parsed header must rebuild into a text that parses
//   into the same contigs.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/rans.h"
#include "readdata/cram/sam_header.h"

namespace {

// Reads every block of the stream; false when a block is unreadable.
bool readBlocks(cram_fd* fd, int64_t end) {
  IOHandle* s = fd->stream.get();
  for (int i = 0; i < 10000 && s->seek(0, 1) < end; ++i) {
    cram_blk* b = cram_blk_read(fd);
    if (!b) return false;
    if (cram_uncompress_block(b) == 0 && b->uncomp_size > 0 &&
        (b->method != RAW || !b->data || b->alloc != static_cast<size_t>(b->uncomp_size)))
      __builtin_trap();
    if (b->method == RAW && b->uncomp_size > 0) fuzz::sink = fuzz::sink + b->data[b->uncomp_size - 1];
    cram_blk_free(b);
  }
  return true;
}

void blocks(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeFile("in.cram", data, size);
  bool whole = size >= 26 && std::memcmp(data, "CRAM", 4) == 0;
  for (int version : {kCramVersion21, kCramVersion30}) {
    IOHandle* s = openIOHandle(path.c_str(), "r");
    if (!s) return;
    cram_fd* fd = cram_fd_new(s, "r", path.c_str(), version);
    if (whole) {
      uint8_t def[26];
      s->read(def, 26);
      cram_fd_set_version(fd, (def[4] & 3) * 256 + def[5]);
      int major = def[4] & 3;
      for (int c = 0; c < 1000; ++c) {
        int32_t length, v;
        int64_t v64;
        if ((major == 1 ? cram_itf8_read(s, &length) : cram_int32_read(s, &length)) < 0) break;
        bool ok = true;
        for (int i = 0; i < 4 && ok; ++i) ok = cram_itf8_read(s, &v) > 0;
        if (major == 2) ok = ok && cram_itf8_read(s, &v) > 0 && cram_ltf8_read(s, &v64) > 0;
        if (major >= 3) ok = ok && cram_ltf8_read(s, &v64) > 0 && cram_ltf8_read(s, &v64) > 0;
        int32_t landmarks = 0;
        ok = ok && cram_itf8_read(s, &v) > 0 && cram_itf8_read(s, &landmarks) > 0;
        for (int i = 0; ok && i < landmarks && i < 100000; ++i) ok = cram_itf8_read(s, &v) > 0;
        if (ok && major >= 3) ok = cram_int32_read(s, &v) > 0;
        if (!ok || !readBlocks(fd, s->seek(0, 1) + length)) break;
      }
      cram_fd_free(fd);
      return;
    }
    fd->ignore_crc32 = size & 1;
    readBlocks(fd, static_cast<int64_t>(size));
    cram_fd_free(fd);
  }
}

void rans(const uint8_t* data, size_t size) {
  uint32_t n = 0;
  uint8_t* raw = rans_uncompress_any(data, static_cast<uint32_t>(size), &n);
  if (!raw) return;
  // Order-1 contexts of one symbol decode for free, so a short stream may
  // stand for hundreds of MB; only small outputs are re-encoded.
  if (n > 0 && n <= (1u << 20)) {
    for (int order : {0, 1}) {
      uint32_t clen = 0, back = 0;
      uint8_t* c = rans_compress_order(raw, n, &clen, order);
      uint8_t* d = c ? rans_uncompress_any(c, clen, &back) : nullptr;
      if (!d || back != n || std::memcmp(d, raw, n) != 0) __builtin_trap();
      std::free(c);
      std::free(d);
    }
  }
  std::free(raw);
}

cram_blk* blockOf(const uint8_t* p, size_t n, int type, int id) {
  cram_blk* b = cram_blk_new(type, id);
  cram_blk_append(b, p, n);
  b->uncomp_size = b->comp_size = static_cast<int32_t>(n);
  b->byte = 0;
  return b;
}

void codecs(const uint8_t* data, size_t size) {
  if (size < 3) return;
  int id = data[0] % 12, kind = 1 + data[1] % 5;
  size_t plen = data[2] < size - 3 ? data[2] : size - 3;
  const uint8_t* params = data + 3;
  const uint8_t* rest = params + plen;
  size_t left = size - 3 - plen;
  int version = data[1] & 0x80 ? 256 : kCramVersion30;
  cram_codec* c = cram_codec_new_decoder(id, params, static_cast<int>(plen), kind, version);
  if (!c) return;
  // The rest feeds a core block and external blocks of every content id the
  // codec may name, split in three.
  size_t third = left / 3;
  cram_slice_rec slice;
  cram_blk* core = blockOf(rest, third, CORE, 0);
  int id1 = -1, id2 = -1;
  id1 = cram_codec_block_id(c, &id2);
  slice.blocks.push_back(blockOf(rest + third, third, EXTERNAL, id1 < 0 ? 0 : id1));
  slice.blocks.push_back(blockOf(rest + 2 * third, left - 2 * third, EXTERNAL, id2 < 0 ? 1 : id2));
  if (data[1] & 0x40) slice.indexBlocks();
  if (c->decode) {
    int32_t ints[64];
    uint8_t bytes[256];
    cram_blk* out = cram_blk_new(EXTERNAL, 0);
    for (int round = 0; round < 16; ++round) {
      int count = kind == E_BYTE_ARRAY_BLOCK ? 8 : kind >= E_BYTE ? static_cast<int>(sizeof bytes) : 64;
      void* area = kind == E_BYTE_ARRAY_BLOCK ? static_cast<void*>(out)
                   : kind >= E_BYTE           ? static_cast<void*>(bytes)
                                              : static_cast<void*>(ints);
      if (kind == E_BYTE) count = 1 + round;
      if (kind <= E_LONG) count = 1 + round * 4;
      if (c->decode(&slice, c, core, area, &count) != 0) break;
      fuzz::sink = fuzz::sink + static_cast<uint64_t>(count);
    }
    cram_blk_free(out);
  }
  if (c->store) {
    cram_blk* b = cram_blk_new(COMPRESSION_HEADER, 0);
    fuzz::sink = fuzz::sink + static_cast<uint64_t>(c->store(c, b, "XX", version));
    cram_blk_free(b);
  }
  cram_blk_free(core);
  c->free(c);
}

void samHeader(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  sam_header* h = sam_header_parse(text.c_str(), text.size());
  if (!h) return;
  BamHeader* b = sam_header_to_bam_header(h);
  if (!b || b->targetCount != sam_header_nref(h)) __builtin_trap();
  if (sam_header_rebuild(h) != 0) __builtin_trap();
  sam_header* again = sam_header_parse(sam_header_text(h), sam_header_length(h));
  // A header with two HD lines loses the second; every other line stays.
  if (again && sam_header_nref(again) != sam_header_nref(h)) __builtin_trap();
  fuzz::sink = fuzz::sink + sam_header_length(h);
  sam_header_release(again);
  BamHeaderDeleter()(b);
  sam_header_release(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  blocks(data, size);
  rans(data, size);
  codecs(data, size);
  samHeader(data, size);
  return 0;
}
