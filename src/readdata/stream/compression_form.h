#pragma once
// How a file is compressed, as its first bytes show: gzip, the block-gzip
// (BGZF) form of it (bgzf_format.h), or another compressor. The magic
// numbers only: nothing past the head is read or checked.

#include <cstddef>
#include <cstdint>
#include <string>

enum class CompressionForm {
  none,       // no compressor's magic number (also a head of fewer than 4 bytes)
  gzip,       // gzip that is not block-gzip, also a block-gzip header cut short
  blockGzip,  // a whole block-gzip member header
  bzip2,
  xz,
  zstd,
};

// The form the `n` bytes at `head` (a file's first bytes) show.
CompressionForm compressionFormOf(const uint8_t* head, size_t n);
// The form the first bytes of the file at `path` show; none when it cannot
// be opened or read (its reader says why).
CompressionForm fileCompressionForm(const std::string& path);
// The compressor's name, as in "<name>-compressed": "gzip", "block-gzip",
// "bzip2", "xz", "zstd"; "" for none.
const char* compressionFormName(CompressionForm form);
