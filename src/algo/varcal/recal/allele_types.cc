#include "algo/varcal/recal/allele_types.h"

#include <cstring>

uint16_t alleleTypes(const char* ref, const char* alt, uint16_t* count) {
  const size_t refLen = std::strlen(ref);
  uint16_t types = 0, pieces = 0;
  for (const char* p = alt;; ++pieces) {
    const char* comma = std::strchr(p, ',');
    const size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (n > 0 && !(n == refLen && std::strncmp(p, ref, n) == 0)) {
      if (n != refLen) types |= 2;
      else types |= n == 1 ? 1 : 4;
    }
    if (!comma) {
      ++pieces;
      break;
    }
    p = comma + 1;
  }
  if (count) *count = pieces;
  return types;
}
