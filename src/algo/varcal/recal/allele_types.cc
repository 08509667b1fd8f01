/*
 * Splits the comma-separated ALT string in place and ORs together the class bits variantTypeOf
 * gives its pieces against REF.
 */
#include "algo/varcal/recal/allele_types.h"

#include <cstring>
#include <string_view>

#include "readdata/vcf/variant_type.h"

uint16_t alleleTypes(const char* ref, const char* alt, uint16_t* count) {
  const std::string_view r(ref);
  uint16_t types = 0, pieces = 0;
  for (const char* p = alt;; ++pieces) {
    const char* comma = std::strchr(p, ',');
    const size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    types |= static_cast<uint16_t>(variantTypeOf(r, std::string_view(p, n)));
    // The loop step is skipped here, so the last piece is counted by hand.
    if (!comma) {
      ++pieces;
      break;
    }
    p = comma + 1;
  }
  if (count) *count = pieces;
  return types;
}
