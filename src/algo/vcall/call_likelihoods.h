#pragma once
// The per-sample genotype likelihoods of a call and the allele-count
// posterior of a site, as the callers' engines, the site and genotype
// writers and the annotators read them.

#include <cstdint>
#include <vector>

// One sample's log10 genotype likelihoods at a site, in VCF genotype order
// (for ploidy 2: 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, ...). An empty list means
// the sample has no data there.
struct GenotypeLikelihoods {
  int32_t index = 0;  // not read by the callers' shared code
  int32_t ploidy = 2;
  std::vector<double> likelihoods;
};

// The exact allele-count posterior of a site. Pairs of log10 values are
// normalised so that their linear values add up to 1.
struct AlleleCountResult {
  double log10LikelihoodAC0 = 0;
  double log10LikelihoodACPositive = 0;
  double log10PriorAC0 = 0;
  double log10PriorACPositive = 0;
  double log10PosteriorAC0 = 0;
  double log10PosteriorACPositive = 0;
  std::vector<int> mleCounts;                  // per ALT allele
  std::vector<double> log10PosteriorAC0PerAlt; // per ALT allele
};
