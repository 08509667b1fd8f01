#pragma once

#include <cstddef>
#include <cstdint>

namespace crcutil_interface {

// A table-driven CRC engine for a reflected polynomial, created once and
// shared read-only by all threads. Values cross the interface as (low, high)
// 64-bit halves; for degrees up to 64 the high half is 0.
class CRC {
 public:
  // Frees the engine.
  virtual void destroy() = 0;
  // Continues *lo (and *hi) over n bytes at data. With a canonical engine the
  // value has zlib's crc32 meaning: 0 is the CRC of nothing.
  virtual void compute(const void* data, size_t n, uint64_t* lo, uint64_t* hi) const = 0;

 protected:
  virtual ~CRC() = default;
};

}  // namespace crcutil_interface

// A new engine for the reflected polynomial of the given degree, canonical
// meaning preset to all ones and complemented at the end (gzip's CRC-32).
// Degrees 8 to 64 are served; others, and polynomials or rolling start
// values wider than the degree, give null. The rolling window arguments are
// checked but unused; the SSE4.2 flag has no effect. When block is given it
// receives the address of the engine's heap block.
crcutil_interface::CRC* crcutil_create_engine(uint64_t poly_lo, uint64_t poly_hi, size_t degree, bool canonical,
                                              uint64_t roll_start_lo, uint64_t roll_start_hi, size_t roll_length,
                                              bool use_sse42, void** block);

// Whether the processor offers SSE4.2 (cpu_has_sse42).
bool crcutil_sse42_available();
