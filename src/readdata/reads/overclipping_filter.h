#pragma once
// OverclippingFilter: drops reads with fewer than min_align_len (default
// 30) bases between their soft clips, when both ends are clipped
// (count_both_ends, the default) or when either is (count_both_ends=false).
// A read without soft clips is always kept. Registered as
// "OverclippingFilter".

#include <cstdint>
#include <string>

#include "readdata/reads/read_filter.h"

class OverclippingFilter : public ReadFilter {
 public:
  OverclippingFilter();
  Read* filter(Read* read) override;
  // Keys "min_align_len" (decimal, non-negative) and "count_both_ends"
  // ("true"/"false", any case).
  bool parseOptions(const char* options) override;
  std::string settingsText() const override;
  // A read is kept by one with a length at or below the other's, counting
  // both ends where the other does (that drops fewer).
  bool keepsAllKeptBy(const ReadFilter* other) const override;

  int32_t min_align_len = 30;
  bool count_both_ends = true;
};
