#pragma once
// Tumour and normal sample of a somatic caller, found among the read
// groups of the run's inputs by their SM names.

#include <string>
#include <vector>

struct ReadGroup;

struct SomaticSampleIds {
  int tumor = -1;
  int normal = -1;
};

// Gives each read group's sample the tumour role (every sample when
// `detectPon`, else the one named `tumorSample`) or the normal role (named
// `normalSample`). When `detectPon`, `tumorSample` takes the SM found: always
// when `renameTumor`, else only when it is empty. Throws
// std::invalid_argument with `algoName` and ": multiple tumor sample id",
// ": multiple normal sample id", ": tumor sample SM tag is not present in
// the bam file", ": normal sample SM tag is not present in the bam file" or
// ": the input bam file has SM tags that are not being used". A missing
// sample's text goes on with the name given (or that the option is
// required) and the inputs' SM names: "; --tumor_sample T matches no
// sample (samples in the input: N, T2)".
SomaticSampleIds resolveSomaticSamples(const std::string& algoName, const std::vector<ReadGroup>& readGroups,
                                       bool detectPon, bool renameTumor, std::string& tumorSample,
                                       const std::string& normalSample);
