#pragma once
// The fixed columns of a caller's output record, and the small read
// operations the annotators share.
//
// writeGenotypeFields also leaves in the context what the annotators read:
// each sample's called allele counts, the GQ mean and spread, and, at a
// variant site, an emptied likelihood list for every sample whose
// likelihoods carry no information (a no-call for every later step).

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/vcall/core/annotator.h"

class Read;
class VCFRecord;

// CHROM, POS, END (pos + REF length), REF, the kept ALT alleles and QUAL.
void writeSiteFields(AnnotationContext& ctx, VCFRecord& record);
// GT, GQ, PL, AD and DP of every header sample.
void writeGenotypeFields(AnnotationContext& ctx, VCFRecord& record);

// The kept allele with the highest value of a clip's likelihood row (ties
// to the earlier allele) and its margin over the best other kept allele
// (minus infinity when there is none). Allele -1 when the row is unused
// (first value NaN).
std::pair<int, double> bestKeptAllele(const std::vector<Allele>& alts, const double* row);
// The same over all alleles, dropped ones included; -1 also when the best
// is a dropped allele.
std::pair<int, double> bestAllele(const std::vector<Allele>& alts, const double* row);
// A choice that counts: an allele and a margin above 0.2 (log10 units).
inline bool isInformative(const std::pair<int, double>& best) {
  return best.first >= 0 && best.second > 0.2;
}

// Narrows the reference window [lo, hi) to the read's span, and for a
// short fragment of an FR pair cuts off the part that reads into the
// adapter beyond the mate's end.
void clipToAdapter(const Read& read, unsigned& lo, unsigned& hi);
// The same cut for the somatic callers, with the short-fragment test on
// the insert size's magnitude (|t| <= 100): clipToAdapter takes every
// negative insert size as short, so a forward read of an outward pair is
// cut to start + |t|. The germline callers keep clipToAdapter so that
// their calls stay as they are.
void clipWindowToInsert(const Read& read, unsigned& lo, unsigned& hi);

// Read offset of the base at reference position `pos`, walking the blocks
// of the kinds in `mask` (1 match, 4 deletion) inside the read's span
// narrowed by clipToAdapter; -1 when no such block holds pos. For a
// deletion block the offset is its read start and *kind is 4.
int32_t readOffsetAt(const Read& read, int pos, int mask, int* kind = nullptr);

// The sample index of a read (its read group's sample), -1 without one.
int32_t readSample(const Read& read);

// Walks the genotypes of one ploidy over n alleles in VCF genotype order,
// as allele-count vectors.
class GenotypeWalk {
 public:
  GenotypeWalk(int ploidy, int alleles);
  const std::vector<int>& counts() const { return counts_; }
  bool done() const { return done_; }
  void next();

 private:
  std::vector<int> counts_;
  bool done_ = false;
};
