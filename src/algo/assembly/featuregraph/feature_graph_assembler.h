#pragma once
// The feature-graph assembler: instead of threading reads through a k-mer
// graph it reads which alleles the reads show at each position of the
// region, keeps the positions where they disagree, records which alleles
// each read carries together and colours those scaffolds into compatible
// sets, one haplotype each. The haplotypes go, reference first and then by
// score, to the caller's AssembledHaplotypes.
//
// Made on the caller's stack for one region; every table lives inside one
// assemble call. Regions may be assembled in parallel, each call on its own
// state.

#include <cstdint>
#include <vector>

#include "algo/assembly/assembly_result.h"
#include "algo/assembly/featuregraph/feature_graph.h"

class FeatureGraphAssembler {
 public:
  // `options` is borrowed. `debugLevel` bit value 4 turns on the dumps on
  // standard error; any non-zero level the colour coverage dump.
  FeatureGraphAssembler(const FeatureGraphOptions* options, int32_t debugLevel)
      : options(options), debugLevel(debugLevel) {}
  virtual ~FeatureGraphAssembler() = default;

  // Adds the region's haplotypes to `out`. The region is the reference
  // haplotype's [start, end); exceptions leave `out` untouched.
  void assemble(const Haplotype& ref, const std::vector<ReadClip>& clips, AssembledHaplotypes& out);

  const FeatureGraphOptions* options;
  int32_t debugLevel;
};

// The haplotype of a choice vector: the reference with every single
// feature's first allele and every chosen allele applied. Location fields
// are zero; owned bases; score 0. Throws std::runtime_error
// "p_scaffold == p_singleFeature" when a feature and a single feature share
// a position.
Haplotype* buildHaplotype(const std::vector<Feature>& features, const AlleleChoice& choice,
                          const std::vector<Feature>& singleFeatures, uint32_t start, uint32_t end,
                          const char* refBases, bool useSWCigar);

// Output order of assembled haplotypes: reference first, then higher score
// (in millionths), then shorter, then bytewise smaller bases.
bool haplotypeLess(const Haplotype* a, const Haplotype* b);
