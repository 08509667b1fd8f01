#include "readdata/align/cigar_cursor.h"

#include <charconv>

void cigarToString(int count, const void* ops, std::string& out) {
  out.clear();
  char buf[16];
  for (int i = 0; i < count; ++i) {
    uint32_t w = bam_cigar_word(ops, i);
    // to_chars rather than snprintf: mate fixing formats two CIGARs per pair.
    char* end = std::to_chars(buf, buf + sizeof buf - 1, bam_cigar_oplen(w)).ptr;
    *end++ = bam_cigar_letter(bam_cigar_op(w));
    out.append(buf, static_cast<size_t>(end - buf));
  }
}
