#pragma once
// Small views of an AnnotationContext that several standard annotators
// share. Internal to the annotators.

#include <cmath>
#include <vector>

#include "algo/vcall/core/annotator.h"
#include "readdata/vcf/vcf_header.h"

namespace annot {

// The kept alleles of a call: allele indices in order (0 first) and, per
// allele index, its kept number (-1 for a dropped one).
struct KeptAlleles {
  std::vector<int> index;
  std::vector<int> number;
  explicit KeptAlleles(const AnnotationContext& ctx) : number(ctx.alleleCount(), -1) {
    for (size_t i = 0; i < number.size(); ++i) {
      if (i > 0 && (*ctx.alts)[i - 1].len == 0) continue;
      number[i] = int(index.size());
      index.push_back(int(i));
    }
  }
};

inline size_t sampleCount(const AnnotationContext& ctx) {
  return ctx.header ? std::min(ctx.header->samples.size(), ctx.likelihoods->size()) : 0;
}

inline bool hasData(const AnnotationContext& ctx, size_t s) {
  return !(*ctx.likelihoods)[s].likelihoods.empty();
}

// Has data and a called genotype that holds a non-reference allele.
inline bool isNonRef(const AnnotationContext& ctx, size_t s) {
  if (!hasData(ctx, s) || s >= ctx.calledCounts.size()) return false;
  const std::vector<int>& c = ctx.calledCounts[s];
  for (size_t i = 1; i < c.size(); ++i)
    if (c[i] > 0) return true;
  return false;
}

// A clip counts unless its row starts with a NaN whose sign bit is clear,
// the caller's mark for a clip it did not use.
inline bool clipUsed(const AnnotationContext& ctx, size_t clip) {
  const double v = ctx.clipRow(clip)[0];
  return !(std::isnan(v) && !std::signbit(v));
}

}  // namespace annot
