#pragma once
// The informative sites of ContaminationAssessment: which positions a
// population VCF line and a genotype VCF line make informative, and a
// constant-time count of such sites over a window. Pure functions of their
// arguments; any thread.

#include <cstdint>
#include <vector>

// What a window position knows once its VCF lines are read. Only positions
// flagged as population (and hom-var) sites hold meaningful values.
struct PositionInfo {
  char genotypeAlt = 0;  // first ALT letter of the genotype line
  char majorAllele = 0;
  char minorAllele = 0;
  double minorFrequency = 0;  // at most 0.5 for a valid entry
};

// Reads the frequency entry of `population` from an INFO text such as
// "CEU={G=0.12,A=0.88}": the first occurrence of the name followed by one
// character and '{', then "{x=<number>,y...}". Only the first allele's
// number is read; above 0.5 the alleles swap and the frequency becomes its
// complement, so the minor allele comes out with a frequency of at most 0.5.
// A first number that is no number gives a NaN frequency; callers refuse
// frequencies outside [0, 0.5] (see validMinorFrequency). False when the
// text holds no such entry; `info` is then unchanged.
bool parsePopulationFrequency(const char* infoText, const char* population, PositionInfo& info);

// True for a minor frequency the likelihood model can use: within [0, 0.5].
// A population frequency outside [0, 1] or no number fails this.
bool validMinorFrequency(double frequency);

// True when the GT field of sample column `sampleIndex` (0 = first; a
// negative index reads the first) is exactly "1/1". `format` is the FORMAT
// column, `samples` every sample column, tab-separated.
bool isHomVarGenotype(const char* format, const char* samples, int32_t sampleIndex);

// Sites of one window [start, end] (end included, so that a count "before
// end" exists), kept as running counts: the number of sites in [a, b) is
// getEventCntBefore(b) - getEventCntBefore(a).
class SparseEvents {
 public:
  // `positions` must be strictly ascending and lie in [start, end]; only
  // those below end become events. Throws std::out_of_range "in
  // SparseEvents::getEventCntBefore" for a position or an end outside the
  // window and std::runtime_error "assertion fail" for positions that are
  // not strictly ascending.
  void init(uint32_t start, uint32_t end, const std::vector<uint32_t>& positions);
  // Events at positions below p; p must lie in [start, end] (else the
  // std::out_of_range above).
  uint64_t getEventCntBefore(uint32_t p) const;
  const std::vector<uint32_t>& events() const { return events_; }

 private:
  std::vector<uint64_t> counts_;  // entry k: events below start + k
  std::vector<uint32_t> events_;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
};
