#pragma once
// The CIGAR of the assembly code: alignment elements in left-to-right order,
// each a 32-bit signed value length << 4 | operation code, the encoding of
// alignment records (readdata/bam_record.h: codes BAM_CMATCH.., letters
// "MIDNSHP=XB"), so a read's CIGAR can be copied element by element.
//
// A Cigar owns its storage and copies by value. It is a plain vector: code
// that needs neighbouring elements of one code kept apart may push_back;
// everything that produces alignments uses append(), which merges.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/align/bam_record.h"
#include "readdata/align/cigar_cursor.h"

using CigarElement = int32_t;

inline CigarElement makeCigarElement(int32_t length, uint32_t code) {
  return static_cast<CigarElement>((static_cast<uint32_t>(length) << 4) | (code & 0xf));
}
inline int32_t cigarElementLength(CigarElement e) { return e >> 4; }
inline uint32_t cigarElementCode(CigarElement e) { return static_cast<uint32_t>(e) & 0xf; }
inline bool cigarConsumesRead(uint32_t code) { return bam_cigar_consumes_query(code); }
inline bool cigarConsumesReference(uint32_t code) { return bam_cigar_consumes_ref(code); }

class Cigar : public std::vector<CigarElement> {
 public:
  using std::vector<CigarElement>::vector;

  // Sum of the lengths of the elements that consume the read (M I S = X).
  int32_t getReadLength() const;
  // Sum of the lengths of the elements that consume the reference (M D N = X).
  int32_t getReferenceLength() const;
  // Appends an element, merging it into the last one when the codes agree.
  // The merged length wraps like the 28-bit field it is stored in; callers
  // that could exceed 2^27 - 1 bases check lengths afterwards.
  void append(CigarElement e);
  void append(int32_t length, uint32_t code) { append(makeCigarElement(length, code)); }
  // "10M2I5M" (cigarToString); the empty text for an empty CIGAR.
  std::string toString() const;

  // A walk over the elements (cigar_cursor.h), the first beginning at
  // reference position `ref` and read offset `read`. The Cigar must not
  // change while the cursor is used.
  CigarCursor cursor(int64_t ref = 0, int64_t read = 0) const {
    return CigarCursor(data(), static_cast<int>(size()), ref, read);
  }
};

// Prints CIGAR words (a record's, or a Cigar's data()) as cigarToString
// does, "*" for none; no line end. `ops` may be unaligned.
void printCigar(FILE* out, int count, const void* ops);
