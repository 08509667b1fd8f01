#pragma once
// The arithmetic of ContaminationAssessment: the likelihood of one site's
// bases over a grid of contamination fractions, and the estimate with its
// 95% interval from every site of one category.
//
// The model: at a site the sample is homozygous for the population's minor
// allele (frequency q <= 0.5). With base error e and contamination fraction
// f, a base showing the minor allele has probability
//   (1 - f)(1 - e) + f((1 - e)q + (1 - q)e/3)
// and a base showing the major allele
//   (1 - f)e/3 + f((e/3)q + (1 - q)(1 - e)).
// The grid has N points; point l stands for f = 1 - l/N, so point 0 is 100%
// and the last point 100/N % (never 0: a clean sample reports the smallest
// grid value).
//
// The estimate keeps two habits on purpose: masses are 10^(ln L - max), a
// narrower curve than the likelihood itself, and the interval grows one
// point at a time from the maximum towards the heavier side.
//
// Threads: makeContaminationData and the free functions run anywhere; a
// ContaminationTally is used by one thread at a time.

#include <cstdint>
#include <cstdio>
#include <vector>

// Grid points for a precision in percent: (int)ceil(100 / precision) + 1.
// The precision must be positive (the algo refuses others).
int32_t contaminationGridPoints(double precision);

// 10^(-quality/10).
double baseErrorProbability(uint8_t quality);

// One included base of a site: code 0..3 for A, C, G, T (4 for others) and
// its quality.
struct SiteBase {
  uint8_t code;
  uint8_t quality;
};

// The evidence of one site in one category.
struct ContaminationData {
  const char* contig = nullptr;  // borrowed; contig names live for the run
  int32_t position = 0;          // 0-based
  // Per grid point, the sum of the natural logarithms of the bases'
  // probabilities at that point's fraction.
  std::vector<double> bins;
  int64_t basesMatching = 0;     // bases showing the minor allele (the sample's)
  int64_t basesMismatching = 0;  // bases showing the major allele
  int64_t basesOther = 0;
  double popFit = 0;  // a trace value only
  double p = 0;       // p(f >= 0.5), see majorAtLeastHalfProbability
};

// The probability that the fraction of major-allele bases is at least one
// half: 1 - I(0.5; mismatching + 1, matching + 1), I the regularised
// incomplete beta function, computed in long double.
double majorAtLeastHalfProbability(int64_t matching, int64_t mismatching);

// The record of one site: `bases` are the included bases (their letters
// decide: minor, major or neither), `minorFrequency` within [0, 0.5].
// `included` is the number of bases, `matching` and `mismatching` their
// minor and major counts.
ContaminationData makeContaminationData(const char* contig, int32_t position,
                                        const std::vector<SiteBase>& bases, char majorAllele,
                                        char minorAllele, double minorFrequency, int64_t matching,
                                        int64_t mismatching, int64_t included, int32_t gridPoints);

// Turns natural-log sums into masses 10^(S[l] - max S), normalised to sum
// 1. Returns the index of the first largest sum; `total` gets the sum
// before normalising.
int32_t normaliseContaminationBins(std::vector<double>& sums, double& total);

// Point indexes low <= maxIndex <= high of the 95% interval of normalised
// masses: from the maximum, one point at a time towards the larger
// neighbour (only one way at either end of the grid) until the mass reaches
// 0.95; a maximum holding 0.95 alone takes its neighbour towards point 0 (at
// point 0, point 1). Throws a ComponentError "error in compute
// contanmination error bar" when the masses cannot reach 0.95 (not numbers).
struct ContaminationInterval {
  int32_t low = 0;
  int32_t high = 0;
};
ContaminationInterval growContaminationInterval(const std::vector<double>& masses,
                                                int32_t maxIndex);

// One row of the estimate table, in percent.
struct ContaminationEstimate {
  double contamination = 0;
  double width = 0;
  double low = 0;
  double high = 0;
  int64_t sites = 0;  // records used after trimming
};

// The records of one category, in genome order, and its estimate. A tally
// is kept per shard by the engines and per run by the algo, which absorbs
// the shards' tallies in shard order.
//
// Only records that may be trimmed (p at or above the threshold) keep their
// grids; the others are summed as they come, so a record costs a few words
// instead of a grid. The sums are fixed point (units of 2^-32 of a natural
// log), whose additions are exact: the estimate is the same to the bit
// however the records were split into shards and in which order the parts
// were summed.
class ContaminationTally {
 public:
  ContaminationTally(int32_t gridPoints, double trimThreshold);

  // Throws a ComponentError when a grid value is not a number or beyond
  // 2^31 in magnitude.
  void add(ContaminationData record);
  // Appends the records of `later`, which follow this tally's in genome
  // order and have the same grid and threshold.
  void absorb(ContaminationTally&& later);
  int64_t records() const { return static_cast<int64_t>(sites_.size()); }
  // Matching plus mismatching bases over every record.
  int64_t totalBases() const { return totalBases_; }
  // Bytes held.
  uint64_t bytes() const;

  // Sorts the records by p (largest first, genome order among equals),
  // trims at most floor(records * trimFraction) leading ones whose p is at
  // least the threshold, sums the grids of the rest and reads the maximum
  // and interval off the normalised masses. Writes the estimate's trace to
  // `trace` unless it is null. Throws as growContaminationInterval.
  ContaminationEstimate estimate(double trimFraction, FILE* trace) const;

 private:
  using FixedSum = __int128;

  struct Site {
    const char* contig;
    int32_t position;
    int32_t candidate;  // index in candidates_, -1 when never trimmed
    int64_t matching;
    int64_t mismatching;
    double p;
  };

  void addToSums(std::vector<FixedSum>& sums, const std::vector<double>& bins) const;

  int32_t gridPoints_;
  double trimThreshold_;
  std::vector<Site> sites_;
  std::vector<std::vector<double>> candidates_;
  std::vector<FixedSum> sums_;  // of the records that are never trimmed
  int64_t totalBases_ = 0;
};
