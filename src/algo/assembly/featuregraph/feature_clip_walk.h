#pragma once
// How the feature-graph steps read one clip: its qualities (mate overlap
// applied), the bounds of its leading soft clip, aligned part and trailing
// soft clip inside the region, the high-quality soft-clip runs and the
// alleles of its aligned part. Observation collection and scaffold building
// walk clips the same way through this.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algo/assembly/featuregraph/feature_graph.h"

class FeatureClipView {
 public:
  FeatureClipView(const ReadClip& clip, uint32_t start, uint32_t end);

  // Quality of read offset `off` (0 outside the read).
  uint8_t qual(int64_t off) const {
    return off >= 0 && off < static_cast<int64_t>(quals_.size()) ? quals_[off] : 0;
  }
  bool hasLeading() const { return lo < leadEnd; }
  bool hasTrailing() const { return trailStart < hi; }
  // The high-quality run right before the alignment start, reversed (base
  // next to the alignment first); false when that base is not good enough.
  bool leadingRun(int32_t minBaseQual, std::string& run) const;
  // The high-quality run right after the alignment end.
  bool trailingRun(int32_t minBaseQual, std::string& run) const;
  // Calls `emit` (position, allele) for each allele of the aligned part in
  // [lo, hi): one base per good match, "" per deleted base, and inserted
  // bases joined to the base after them. Positions at or after `end` are
  // never emitted.
  void walkAligned(int32_t minBaseQual,
                   const std::function<void(uint32_t, const std::string&)>& emit) const;

  const ReadClip& clip;
  const Read& read;
  uint32_t start, end;
  uint32_t lo, leadEnd, trailStart, hi;

 private:
  std::vector<uint8_t> quals_;
};
