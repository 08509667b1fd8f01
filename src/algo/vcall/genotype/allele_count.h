#pragma once
// Allele-count models: from the genotype likelihoods of all samples at one
// site and a prior over the total number of ALT copies, the exact likelihood
// of every total ALT count by dynamic programming over the samples, and the
// posterior that no sample carries an ALT allele.
//
// Two kernels handle one ALT allele: one for diploid samples and one for any
// ploidy. Several ALT alleles are handled by running a kernel once per ALT
// allele (on collapsed likelihoods) and once for REF against all ALT alleles
// together. All functions are pure apart from their result argument and may
// run on many threads at once; the diploid kernel reads the shared log10
// table, which must hold 2 * samples + 1 entries (log10_cache_extend).

#include <vector>

#include "algo/vcall/genotype/genotype_index.h"

// Log10 likelihoods of one sample's genotypes, in GenotypeIndex order.
struct GenotypeLikelihoods {
  int sample = 0;  // carried for the callers; the models do not read it
  int ploidy = 2;
  // Empty: the sample has no data at the site.
  std::vector<double> likelihoods;
};

struct AlleleCountResult {
  // Likelihood and posterior pairs are normalised so that 10^a + 10^b = 1.
  double log10LikelihoodAC0 = 0;
  double log10LikelihoodACPositive = 0;
  double log10PriorAC0 = 0;
  double log10PriorACPositive = 0;
  double log10PosteriorAC0 = 0;
  double log10PosteriorACPositive = 0;
  // Per ALT allele: the total count of highest likelihood, and the log10
  // posterior that its count is 0.
  std::vector<int> mleCounts;
  std::vector<double> log10PosteriorAC0PerAlt;
};

// Value standing for "impossible" in the results (log10 scale).
inline constexpr double kLog10Impossible = -1000000.0;

// One ALT allele, diploid samples: reads entries 0, 1 and 2 of each counted
// sample. Samples whose likelihoods sum to -0.1 or more are skipped when
// skipUninformative is set. log10Priors must hold 2 * samples + 1 entries.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& likelihoods,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skipUninformative);
// One ALT allele, any ploidy; uninformative samples are always skipped and
// the flag is unused. Every counted sample has ploidy + 1 likelihoods.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& likelihoods,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result,
                                 bool skipUninformative);

struct BiAllelicDiploidACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);
};
struct BiAllelicACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);
};
// The entry points of the callers: one ALT allele runs the matching one-ALT
// model; two or more run the decomposition. alts >= 1 (asserted).
struct MultiAllelicDiploidACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);
};
struct MultiAllelicACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);
};

// The callers' model (VariantCallAlgo::Engine::calcVariantQual runs it):
// the diploid one when every sample with data is diploid, the any-ploidy
// one otherwise.
void computeAlleleCounts(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                         const std::vector<double>& log10Priors, AlleleCountResult& result);
