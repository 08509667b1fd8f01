#pragma once
// The evaluation's view of VCF records: one record as the evaluators see
// it (its variant type, first alleles and genotype classes) and the
// eval/comp pair of views that stratifiers sort and evaluators count.
//
// Allele equality everywhere here is equality of length and bytes; case
// counts.

#include <cstdint>
#include <vector>

#include "readdata/vcf/vcf_record.h"

struct VCFLine;

// Variant type bits of a record, OR-ed over its ALT alleles.
enum EvalTypeBits : int {
  kEvalSnp = 1,       // one base, differing from a one-base REF
  kEvalIndel = 2,     // length differs from REF's
  kEvalMnp = 4,       // same length above 1, differing text
  kEvalSymbolic = 8,  // "<...>" longer than 2 characters
};

// Genotype code of one sample column.
enum EvalGenotype : int8_t {
  kGtOther = -1,  // no two-integer genotype at the column's start
  kGtNoCall = 0,  // "./." or ".|."
  kGtHomRef = 1,
  kGtHomVar = 2,
  kGtHet = 3,
};

class EvalRecord {
 public:
  // The view of `line` (borrowed; it must outlive the view) in `track`.
  EvalRecord(const VCFLine* line, int track);

  // 0 when both type masks are non-zero and differ; 2 when the first ALT
  // and the REF are equal; otherwise 1.
  int match(const EvalRecord& comp) const;
  // Whether this record's alleles agree with `other`'s (see the .cc).
  bool concordant(const EvalRecord& other) const;
  // REF, then every ALT allele in column order; a symbolic allele becomes
  // its one-character code, "." stays an allele.
  std::vector<Allele> alleles() const;
  // One code per sample column, in column order; a line without sample
  // columns gives one kGtOther.
  const std::vector<int8_t>& genotypes() const { return genotypes_; }
  int hetCount() const { return het_; }
  int homVarCount() const { return homVar_; }
  // False when FILTER is empty, "." or "PASS".
  bool isFiltered() const;
  // Whether the first bases of the first ALT and of REF form a transition
  // (A<->G, C<->T, upper case only); meaningful for SNPs.
  bool isTransition() const;

  const VCFLine* line;
  int track;
  int typeMask = 0;
  int altCount = 0;  // ALT alleles other than "."
  Allele ref;        // REF (a symbolic REF as its code)
  Allele alt;        // the first ALT allele ("." and what follows when it is ".")

 private:
  std::vector<int8_t> genotypes_;
  int het_ = 0;
  int homVar_ = 0;
};

// An eval half and a comp half. A pair made from an eval record has it in
// `eval` and no comp record; one made from a comp record the reverse;
// matching fills the other half. An empty half still has the track it is
// compared with. The records are borrowed.
struct EvalPair {
  const EvalRecord* eval = nullptr;
  const EvalRecord* comp = nullptr;
  int evalTrack = -1;
  int compTrack = -1;
};

// Whether the first bases of `alt` and `ref` form a transition (A<->G,
// C<->T, upper case only).
bool isTransitionPair(const Allele& alt, const Allele& ref);
// The genotype code of one sample column starting at `column`.
int8_t genotypeCode(const char* column);
// The type bit `allele` adds against `ref` (0 when equal or ".").
int alleleTypeBit(const Allele& ref, const char* allele, int length);
