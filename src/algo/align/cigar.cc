/*
 * Computes the lengths of a CIGAR, joins elements and turns them into text. For 10M2I5M the read
 * length is 17 and the reference length 15.
 */
#include "algo/align/cigar.h"

int32_t Cigar::getReadLength() const {
  int32_t n = 0;
  for (CigarElement e : *this)
    if (cigarConsumesRead(cigarElementCode(e))) n += cigarElementLength(e);
  return n;
}

int32_t Cigar::getReferenceLength() const {
  int32_t n = 0;
  for (CigarElement e : *this) {
    uint32_t code = cigarElementCode(e);
    // Padding is excluded explicitly, so the sum does not depend on how cigarConsumesReference()
    // treats it.
    if (code != BAM_CPAD && cigarConsumesReference(code)) n += cigarElementLength(e);
  }
  return n;
}

void Cigar::append(CigarElement e) {
  // Masking off the code of `e` adds only its length: 3I and 2I are 49 and 33, and 49 + 32 = 81 is
  // 5I.
  if (!empty() && cigarElementCode(back()) == cigarElementCode(e)) {
    // Unsigned, so an overlong sum wraps instead of being undefined.
    back() = static_cast<CigarElement>(static_cast<uint32_t>(back()) +
                                       (static_cast<uint32_t>(e) & ~0xfu));
    return;
  }
  push_back(e);
}

std::string Cigar::toString() const {
  std::string out;
  cigarToString(static_cast<int>(size()), data(), out);
  return out;
}

void printCigar(FILE* out, int count, const void* ops) {
  if (count == 0) {
    std::fputc('*', out);
    return;
  }
  std::string text;
  cigarToString(count, ops, text);
  std::fputs(text.c_str(), out);
}
