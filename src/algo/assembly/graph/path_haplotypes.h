#pragma once
// From a clean sequence graph to haplotypes: the check that the graph's
// reference path spells the reference haplotype, and the step that turns
// the graph's best source-to-sink paths into haplotypes with CIGARs against
// the reference and adds those that align over the whole reference.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "algo/assembly/assembly_result.h"
#include "algo/assembly/graph/kbest_paths.h"
#include "algo/align/sw_batch.h"

// Throws std::runtime_error "reference source vertex is NULL_Vertex", "...
// sink ..." or "Mismatch between the reference haplotype and the reference
// path. ..." when the graph's reference path does not spell `ref`.
void checkReferencePath(const GRAPH::SeqGraph& g, const Haplotype& ref);

// Scratch memory of the batch aligner, kept for a whole region; the block
// is released with free by the destructor.
struct AlignScratch {
  AlignScratch() = default;
  ~AlignScratch();
  AlignScratch(const AlignScratch&) = delete;
  AlignScratch& operator=(const AlignScratch&) = delete;

  void* block = nullptr;
  size_t size = 0;
  BatchAlignScratch arrays;
};

// Whether a haplotype CIGAR covers exactly the reference (at least 30
// bases) without N operations.
bool acceptHaplotypeCigar(const Cigar& cigar, size_t refLen);

// Adds the haplotypes of `paths` (in path order; more than
// `maxPairwiseHaplotypes` new ones are aligned in sorted order by the batch
// aligner) to `out`, each with `result`. Paths whose bases are already
// held, or seen earlier in this call, are skipped; the reference path gets
// one M over the reference and is added at once.
void addHaplotypesFromPaths(AssemblyResult* result, const std::vector<GraphPath>& paths,
                            AssembledHaplotypes& out, const Haplotype& ref,
                            int maxPairwiseHaplotypes, AlignScratch& scratch);

// Self-contained form: the CIGAR text ("10M2I5M") of every sequence that
// aligns over the whole reference, keyed by sequence.
std::map<std::string, std::string> haplotypeCigarsForPaths(
    const std::vector<std::pair<std::string, bool>>& sequences, const std::string& reference,
    int maxPairwiseHaplotypes, AlignScratch& scratch);
