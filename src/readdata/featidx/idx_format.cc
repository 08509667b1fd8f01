/*
 * Reads and writes fixed-width little-endian integers and NUL-terminated strings on a stdio
 * stream, whatever the host's byte order. Calls advance the shared file position, and a short read
 * or write returns false, which idxFailureReason can then explain.
 */
#include "readdata/featidx/idx_format.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

IdxReader::IdxReader(FILE* f) : f_(f), size_(0) {
  struct stat st;
  // If fstat fails, size_ stays 0 and remaining() returns 0.
  if (fstat(fileno(f), &st) == 0) size_ = st.st_size;
}

int64_t IdxReader::remaining() const {
  long at = ftell(f_);
  if (at < 0 || at > size_) return 0;
  return size_ - at;
}

static void fromLittleEndian(const unsigned char* b, int n, uint64_t& v) {
  v = 0;
  // Starts at the most significant byte: 01 02 00 00 becomes 0x0201, or 513.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
}

bool IdxReader::i32(int32_t& v) {
  unsigned char b[4];
  if (fread(b, 1, 4, f_) != 4) return false;
  uint64_t u;
  fromLittleEndian(b, 4, u);
  v = static_cast<int32_t>(static_cast<uint32_t>(u));
  return true;
}

bool IdxReader::i64(int64_t& v) {
  unsigned char b[8];
  if (fread(b, 1, 8, f_) != 8) return false;
  uint64_t u;
  fromLittleEndian(b, 8, u);
  v = static_cast<int64_t>(u);
  return true;
}

bool IdxReader::text(std::string& s) {
  s.clear();
  for (;;) {
    int c = getc(f_);
    // Without a terminator, s keeps the partial text.
    if (c == EOF) return false;
    if (c == 0) return true;
    s.push_back(static_cast<char>(c));
  }
}

static bool putLittleEndian(FILE* f, uint64_t v, int n) {
  unsigned char b[8];
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return fwrite(b, 1, n, f) == static_cast<size_t>(n);
}

bool IdxWriter::i32(int32_t v) { return putLittleEndian(f_, static_cast<uint32_t>(v), 4); }
bool IdxWriter::i64(int64_t v) { return putLittleEndian(f_, static_cast<uint64_t>(v), 8); }
bool IdxWriter::text(const std::string& s) {
  // The extra byte is the terminating NUL that IdxReader::text stops at.
  return fwrite(s.c_str(), 1, s.size() + 1, f_) == s.size() + 1;
}

std::string idxFailureReason(FILE* f) {
  // Call before anything else overwrites errno.
  if (ferror(f)) return strerror(errno);
  if (feof(f)) return "file truncated";
  return "file corrupted";
}
