#pragma once
#include <cstdint>
#include <cstring>

// One data line of VCF-like text as the sorter and the merger order it: by
// contig (position in the caller's contig list), then POS, then the whole
// line text, so lines with equal keys still have one defined order.
struct SortRecord {
  int32_t contig;
  uint32_t pos;       // POS as written (1-based), below 2^32
  int32_t length;     // bytes of the line including its newline
  int32_t refLength;  // length of the REF column (merger only)
  const char* text;   // the line, NUL-terminated after its newline
};

inline bool operator<(const SortRecord& a, const SortRecord& b) {
  if (a.contig != b.contig) return a.contig < b.contig;
  if (a.pos != b.pos) return a.pos < b.pos;
  return std::strcmp(a.text, b.text) < 0;
}

// Exclusive 0-based end of a record from its INFO column (NUL- or
// tab-terminated): the value of the first "END=" key that stands at the
// column's start or after ';', capped at kVcfPositionLimit (vcf_line.h).
// False when there is none.
bool parseInfoEnd(const char* info, uint64_t& end);
// The same over the INFO column's first `length` bytes (it ends there or at
// its first tab or NUL), for a reader that knows where its line ends: it
// looks only at the column's 'E's.
bool parseInfoEnd(const char* info, size_t length, uint64_t& end);
