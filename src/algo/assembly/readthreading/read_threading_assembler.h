#pragma once
// The read-threading assembler: turns the reads of one active region into
// candidate haplotypes. It gathers the region's reference, any given-allele
// haplotypes and the usable stretches of the reads, builds one k-mer graph
// per configured k (and, when none gives a graph, up to six larger ones),
// prunes it, rejoins dangling branches, converts and simplifies it into a
// sequence graph, checks that the reference path spells the reference, and
// adds the best paths of every graph, each with its CIGAR against the
// reference, to the caller's AssembledHaplotypes.
//
// One assembler per region and task: addReads, assemble, discard. Vertex
// ids keep rising over all k of the region. Nothing is shared between
// assemblers except profile counters and the logger.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/assembly_result.h"
#include "algo/assembly/readthreading/kmer_graph_builder.h"
#include "algo/assembly/graph/path_haplotypes.h"
#include "readdata/reads/read_clip.h"

// Settings of the read-threading assembler; the callers fill one from
// their options. Defaults are the germline caller's.
struct ReadThreadingSettings {
  std::vector<int> kmerSizes{10, 25};  // tried first, in order; must not be empty
  int pruneFactor = 2;                 // chains weaker than this are pruned (0: no pruning)
  int8_t minBaseQuality = 10;          // read bases below this are not used
  int minDanglingLength = 4;           // shortest dangling branch rejoined (somatic: 0)
  int maxPathsPerGraph = 128;          // paths asked of each graph
  int maxPairwiseHaplotypes = 16;      // more new haplotypes of a graph go to the batch aligner
  int singleSampleCapacity = 1;        // per-sample counts kept per k-mer edge
  bool recoverDanglingBranches = true; // rejoin dangling tails (and heads, below)
  bool recoverDanglingHeads = true;
  int kmerRetries = 6;                 // larger k tried when no configured k gives a graph
  int kmerRetryStep = 10;              // ... m + step, m + 2 step, ...
  int givenAlleleCount = 1000;         // support of a given-allele haplotype per edge
  int debugFlags = 0;                  // region debug level; bit value 4: graph dumps
  std::string tempDir;                 // directory of debug files (empty: the working directory)
};

// A read as plain sequence and qualities, for callers and tests that do
// not hold Read records. Pointers are borrowed and must outlive assemble.
struct ReadSequence {
  const char* bases;
  const uint8_t* quals;
  int length;
  const char* sampleKey;  // compared by address: one pointer per sample
  const char* name;
};

class ReadThreadingAssembler {
 public:
  explicit ReadThreadingAssembler(ReadThreadingSettings settings) : settings(std::move(settings)) {}

  // The read set of a region: the reference, each given haplotype (count
  // `givenAlleleCount`) and the usable runs of each clip (qualities capped
  // over a linked mate's overlap). Everything is borrowed by the set. With
  // `debug`, the clips are listed there.
  std::unique_ptr<AssemblyReadSet> addReads(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                            const std::vector<Haplotype*>& given, FILE* debug);
  std::unique_ptr<AssemblyReadSet> addReads(const std::vector<ReadSequence>& reads,
                                            const Haplotype& ref,
                                            const std::vector<Haplotype*>& given);

  // Adds the reference haplotype, then every haplotype found, to `out`.
  // Failures of one k or one graph are logged (with debugFlags) and skipped.
  void assemble(const AssemblyReadSet& reads, const Haplotype& ref, AssembledHaplotypes& out);

  // "ReadThreadingAssembler{kmerSizes=[10 25 ]}"
  std::string toString() const;

  // The steps of assemble, public for tests.
  std::vector<AssemblyResult*> buildGraphs(const AssemblyReadSet& reads, const Haplotype& ref);
  // Null when k gives no usable graph (reference repeats a k-mer, cycle,
  // too repetitive); a status-0 result when the reference is shorter than k.
  AssemblyResult* buildGraph(const AssemblyReadSet& reads, const Haplotype& ref, int k,
                             bool skipComplexityTest, bool allowRepeatsInReference);

  ReadThreadingSettings settings;
  int kmerVertexIds = 0;
  int seqVertexIds = 0;
  AlignScratch alignScratch;
  // The k of each graph built, in order (for tests and diagnostics).
  std::vector<int> triedKmerSizes;

 private:
  void addReferenceAndGiven(AssemblyReadSet& set, const Haplotype& ref,
                            const std::vector<Haplotype*>& given) const;
  void findHaplotypes(const std::vector<AssemblyResult*>& usable, const Haplotype& ref,
                      AssembledHaplotypes& out);
  void logError(const char* what) const;
};

// Whether the k-mer graph has a cycle (depth-first search from every vertex
// in list order).
bool hasCycle(GRAPH::SeqKmerGraph& g);
