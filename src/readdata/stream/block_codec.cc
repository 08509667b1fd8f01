// Block payloads go through libdeflate: whole-buffer inflate and deflate are
// what block-gzip needs, and it measured about twice as fast as zlib's
// streaming interface on 64 KiB blocks (BM_Deflate*, BM_Inflate* in
// bench/stream_kernels_bench.cc).
#include "readdata/stream/block_codec.h"

#include <libdeflate.h>

BlockInflater::BlockInflater() : state_(libdeflate_alloc_decompressor()) {}

BlockInflater::~BlockInflater() {
  if (state_) libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(state_));
}

int64_t BlockInflater::inflate(const uint8_t* src, size_t n, uint8_t* dst, size_t cap) {
  size_t in_used = 0, out = 0;
  auto r = libdeflate_deflate_decompress_ex(static_cast<libdeflate_decompressor*>(state_), src, n, dst, cap,
                                            &in_used, &out);
  // Bytes after the end of the stream mean the member is not what it says.
  if (r != LIBDEFLATE_SUCCESS || in_used != n) return -1;
  return static_cast<int64_t>(out);
}

int64_t BlockInflater::inflateGzipMember(const uint8_t* src, size_t n, uint8_t* dst, size_t cap) {
  size_t in_used = 0, out = 0;
  auto r = libdeflate_gzip_decompress_ex(static_cast<libdeflate_decompressor*>(state_), src, n, dst, cap,
                                         &in_used, &out);
  return r == LIBDEFLATE_SUCCESS ? static_cast<int64_t>(out) : -1;
}

BlockDeflater::BlockDeflater(int level)
    : state_(libdeflate_alloc_compressor(level >= 0 && level <= 9 ? level : 6)) {}

BlockDeflater::~BlockDeflater() {
  if (state_) libdeflate_free_compressor(static_cast<libdeflate_compressor*>(state_));
}

int64_t BlockDeflater::deflate(const uint8_t* src, size_t n, uint8_t* dst, size_t cap) {
  size_t out = libdeflate_deflate_compress(static_cast<libdeflate_compressor*>(state_), src, n, dst, cap);
  return out ? static_cast<int64_t>(out) : -1;
}
