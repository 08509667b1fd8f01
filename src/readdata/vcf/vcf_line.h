#pragma once

#include <cstdint>

// POS and END values must lie below this: coordinates are 32-bit (0-based
// starts, exclusive ends), and larger values would wrap into wrong places.
inline constexpr uint64_t kVcfPositionLimit = 4294967296;  // 2^32

// The decimal number at p (0 when no digit is there), capped at
// kVcfPositionLimit, so that an out-of-range value never wraps.
uint64_t vcfPositionAt(const char* p);

// One VCF data line split in place. The line text is not owned: whoever
// provides it keeps it alive and unchanged while the view is used.
struct VCFLine {
  // First character of the line. After parse, CHROM and the next seven
  // columns (POS to FORMAT) are NUL-terminated strings; the sample columns
  // keep their tabs and end together at the line's terminating NUL.
  char* text = nullptr;
  uint32_t pos = 0;  // POS - 1 (0-based start)
  uint32_t end = 0;  // exclusive 0-based end: INFO END= or pos + REF length
  // Offsets from text to ID, REF, ALT, QUAL, FILTER, INFO, FORMAT and the
  // first sample column; a missing column points at the terminating NUL.
  uint32_t offsets[8] = {};

  // Splits a NUL-terminated line that no longer has its newline. Returns 0,
  // -1 when the line has fewer than two tabs, or -2 when POS or END reaches
  // kVcfPositionLimit (text is then the CHROM and positionText() the POS).
  int parse(char* line);
  // The POS column as written (valid after parse split the line).
  const char* positionText() const;

  const char* column(int i) const { return text + offsets[i]; }
  // True when the line carries sample columns after FORMAT.
  bool hasSamples() const;

  // Walks the INFO entries (sample < 0) or one sample's FORMAT key/value
  // pairs (sample 0 is the first sample column). Keys and values are
  // pointer/length pairs into the line; nothing is copied. Loop while
  // index >= 0, calling next() after each entry.
  struct FieldIterator {
    const VCFLine* line;
    int32_t sample;
    int32_t index;  // 1 on the first entry, -1 when none is left
    const char* sampleEnd;
    const char* key;
    const char* value;
    uint32_t keyLength;
    uint32_t valueLength;

    FieldIterator(const VCFLine& line, int sample);
    void next();
  };
};
