#pragma once
// The 64-bit hash under which read names and contig names are looked up:
// h = h * 131 + c over the bytes taken as signed chars, from h = 0, modulo
// 2^64. Shared so every name map of the read layer spreads names alike.

#include <cstdint>
#include <cstring>
#include <string>

inline uint64_t readNameHash(const char* s, size_t n) {
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i)
    h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(s[i])));
  return h;
}
inline uint64_t readNameHash(const char* s) { return readNameHash(s, std::strlen(s)); }

// Functors for hash containers keyed by NUL-terminated names or strings.
struct ReadNameHash {
  size_t operator()(const char* s) const { return readNameHash(s); }
  size_t operator()(const std::string& s) const { return readNameHash(s.data(), s.size()); }
};
struct ReadNameEqual {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
