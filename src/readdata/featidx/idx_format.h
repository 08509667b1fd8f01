#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Layout constants of the .idx feature index, shared by reader and writer.
namespace idx_format {
constexpr int32_t kMagic = 0x58444954;  // bytes "TIDX"
constexpr int32_t kTypeLinear = 1;
constexpr int32_t kTypeIntervalTree = 2;
constexpr int32_t kVersion = 3;
constexpr int32_t kDictFlag = 0x8000;   // version <= 2: dictionary present
constexpr const char* kDictPrefix = "DICT:";
constexpr int32_t kIntervalBytes = 20;  // one interval-tree node on disk
}  // namespace idx_format

// Little-endian stdio reading and writing for the .idx layout. Readers check
// every count against the bytes left in the file before allocating, so a
// damaged count cannot trigger a huge allocation.
class IdxReader {
 public:
  explicit IdxReader(FILE* f);
  bool i32(int32_t& v);
  bool i64(int64_t& v);
  // A NUL-ended text; fails at the end of the file.
  bool text(std::string& s);
  // Bytes left between the current position and the end of the file.
  int64_t remaining() const;
  FILE* file() const { return f_; }

 private:
  FILE* f_;
  int64_t size_;
};

class IdxWriter {
 public:
  explicit IdxWriter(FILE* f) : f_(f) {}
  bool i32(int32_t v);
  bool i64(int64_t v);
  bool text(const std::string& s);

 private:
  FILE* f_;
};

// Why a stdio stream stopped: the system's text when its error indicator is
// set, "file truncated" at its end, else "file corrupted".
std::string idxFailureReason(FILE* f);
