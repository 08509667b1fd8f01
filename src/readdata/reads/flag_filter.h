#pragma once
// FlagFilter: drops reads by SAM flag bits, or makes flagged reads visible
// to callers that ask to exclude them. Made by code, never by name; a read
// cache does not run it but folds its masks into its own (ReadCache::
// setFilters), so dropped records never become reads.

#include <cstdint>

#include "readdata/reads/read_filter.h"

class FlagFilter : public ReadFilter {
 public:
  FlagFilter();
  // Null when the read's flag word shares a bit with dropMask.
  Read* filter(Read* read) override;
  // Key "duplicate": "enable" drops duplicates (0x400), "disable" keeps
  // them visible; values compared without regard to case.
  bool parseOptions(const char* options) override;

  uint32_t dropMask = 0;
  uint32_t keepMask = 0;
};
