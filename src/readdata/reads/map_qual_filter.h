#pragma once
// MapQualFilter: keeps reads whose mapping quality is at least
// min_map_qual (default 10). Registered as "MapQualFilter".

#include <cstdint>
#include <string>

#include "readdata/reads/read_filter.h"

class MapQualFilter : public ReadFilter {
 public:
  MapQualFilter();
  Read* filter(Read* read) override;
  // Key "min_map_qual": leading decimal digits, no further check.
  bool parseOptions(const char* options) override;
  std::string settingsText() const override;
  // A threshold at or below another's keeps all it keeps; 0 keeps every read.
  bool keepsAllKeptBy(const ReadFilter* other) const override;

  int32_t min_map_qual = 10;
};
