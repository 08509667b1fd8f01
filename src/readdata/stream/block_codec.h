#pragma once

#include <cstddef>
#include <cstdint>

// Raw deflate (no zlib or gzip wrapper) of one block-gzip payload. The
// library that does the work is chosen here and nowhere else. Each object
// belongs to one thread at a time and is reused for every block.

class BlockInflater {
 public:
  BlockInflater();
  ~BlockInflater();
  BlockInflater(const BlockInflater&) = delete;
  BlockInflater& operator=(const BlockInflater&) = delete;

  // False when the library could not be initialised.
  bool ok() const { return state_ != nullptr; }
  // Inflates one complete deflate stream of n bytes into dst (room cap).
  // Returns the bytes produced, or -1 when the data is not one complete
  // stream or does not fit.
  int64_t inflate(const uint8_t* src, size_t n, uint8_t* dst, size_t cap);
  // Inflates the first gzip member of the n bytes at src (bytes after it
  // are ignored) into dst, checking its CRC and length. Returns the bytes
  // produced, or -1 when the member is damaged, incomplete or does not fit
  // in cap.
  int64_t inflateGzipMember(const uint8_t* src, size_t n, uint8_t* dst, size_t cap);

 private:
  void* state_;
};

class BlockDeflater {
 public:
  // level 0 (stored) to 9; anything else means the library default (6).
  explicit BlockDeflater(int level);
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  bool ok() const { return state_ != nullptr; }
  // Deflates n bytes into one complete stream at dst (room cap). Returns the
  // stream length, or -1 when it does not fit or the library fails.
  int64_t deflate(const uint8_t* src, size_t n, uint8_t* dst, size_t cap);

 private:
  void* state_;
};
