/*
 * Splits a VCF data line in place by overwriting tabs with NULs and recording column offsets, then
 * walks INFO entries or a sample's values through pointers into that text. parse() must succeed
 * before hasSamples() or a FieldIterator is used, as both rely on the offsets and on which tabs it
 * left standing.
 */
#include "readdata/vcf/vcf_line.h"

#include <cstring>

namespace {

// Indexes into `offsets`, which begins at ID because CHROM and POS are reached from `text`.
enum { kID, kREF, kALT, kQUAL, kFILTER, kINFO, kFORMAT, kSAMPLE };

}  // namespace

uint64_t vcfPositionAt(const char* p) {
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + uint64_t(*p - '0');
    // Testing after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot overflow however many digits follow.
    if (v >= kVcfPositionLimit) return kVcfPositionLimit;
  }
  return v;
}

const char* VCFLine::positionText() const { return text + std::strlen(text) + 1; }

int VCFLine::parse(char* line) {
  char* tab = std::strchr(line, '\t');
  if (!tab) return -1;
  char* posText = tab + 1;
  char* tab2 = std::strchr(posText, '\t');
  // Both tabs are found before either is overwritten, so a line refused with -1 is unchanged.
  if (!tab2) return -1;
  *tab = '\0';
  *tab2 = '\0';
  text = line;
  const uint64_t position = vcfPositionAt(posText);
  if (position >= kVcfPositionLimit) return -2;
  pos = uint32_t(position) - 1;

  char* p = tab2 + 1;
  for (int col = kID; col <= kFORMAT; ++col) {
    offsets[col] = uint32_t(p - line);
    char* t = std::strchr(p, '\t');
    if (!t) {
      // For "chr1\t100\t.\tA", ID is at 9, REF at 11, and ALT through the samples all get 12, the
      // terminating NUL, so they read as empty strings.
      uint32_t nul = uint32_t(p - line + std::strlen(p));
      for (int rest = col + 1; rest <= kSAMPLE; ++rest) offsets[rest] = nul;
      break;
    }
    *t = '\0';
    p = t + 1;
    if (col == kFORMAT) offsets[kSAMPLE] = uint32_t(p - line);
  }

  // Only a key that starts the column or follows ';' counts, so that keys
  // such as SVEND are not taken for END.
  const char* info = line + offsets[kINFO];
  for (const char* s = std::strstr(info, "END="); s; s = std::strstr(s + 1, "END=")) {
    if (s == info || s[-1] == ';') {
      const uint64_t value = vcfPositionAt(s + 4);
      if (value >= kVcfPositionLimit) return -2;
      // The first END key wins. Its 1-based inclusive value already equals the exclusive 0-based
      // end, so nothing is subtracted.
      end = uint32_t(value);
      return 0;
    }
  }
  end = pos + uint32_t(std::strlen(line + offsets[kREF]));
  return 0;
}

bool VCFLine::hasSamples() const {
  const char* format = text + offsets[kFORMAT];
  // With FORMAT "GT" at offset 30, samples start at 33, past the overwritten tab; without samples
  // the offset is 32, the NUL itself.
  return offsets[kSAMPLE] == offsets[kFORMAT] + std::strlen(format) + 1;
}

VCFLine::FieldIterator::FieldIterator(const VCFLine& l, int s)
    : line(&l), sample(s), index(0), sampleEnd(nullptr), key(nullptr),
      value(nullptr), keyLength(0), valueLength(0) {
  if (sample < 0) {
    // Both lengths are 0 here, so next() starts at the column's first character.
    key = value = l.text + l.offsets[kINFO];
  } else {
    key = l.text + l.offsets[kFORMAT];
    if (!l.hasSamples()) {
      index = -1;
      return;
    }
    const char* col = l.text + l.offsets[kSAMPLE];
    for (int k = 0; k < sample; ++k) {
      const char* t = std::strchr(col, '\t');
      if (!t) {
        index = -1;
        return;
      }
      col = t + 1;
    }
    value = col;
    const char* t = std::strchr(col, '\t');
    // Sample columns keep their tabs, so this bound stops a value from running into the next
    // sample.
    sampleEnd = t ? t : col + std::strlen(col);
  }
  next();
}

void VCFLine::FieldIterator::next() {
  if (index < 0) return;
  if (sample < 0) {
    const char* p = value + valueLength;
    if (*p == '\t' || *p == '\0') {
      index = -1;
      return;
    }
    if (*p == ';') ++p;
    const char* e = p;
    while (*e && *e != ';' && *e != '\t') ++e;
    key = p;
    const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(e - p)));
    if (eq) {
      keyLength = uint32_t(eq - p);
      value = eq + 1;
      valueLength = uint32_t(e - value);
    } else {
      keyLength = uint32_t(e - p);
      // A flag such as DB has no '='; its empty value sits at the entry's end, where the next call
      // resumes.
      value = e;
      valueLength = 0;
    }
  } else {
    const char* k = key + keyLength;
    if (*k == '\t' || *k == '\0') {
      index = -1;
      return;
    }
    if (*k == ':') ++k;
    const char* ke = k;
    while (*ke && *ke != ':' && *ke != '\t') ++ke;
    key = k;
    keyLength = uint32_t(ke - k);
    const char* v = value + valueLength;
    // A sample may hold fewer values than FORMAT has keys: GT:DP:GQ with 0/1:12 gives GQ an empty
    // value at sampleEnd.
    if (v < sampleEnd && *v == ':') ++v;
    const char* ve = v;
    while (ve < sampleEnd && *ve != ':') ++ve;
    value = v;
    valueLength = uint32_t(ve - v);
  }
  ++index;
}
