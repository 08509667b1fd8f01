#pragma once
// The outcome of assembling one active region: one AssemblyResult (a
// sequence graph and a status) per k-mer size that gave a graph, and one
// owned copy of every distinct haplotype found, in order of arrival, with
// the region's reference haplotype first.
//
// The caller creates an AssembledHaplotypes, hands it to the assemblers and
// deletes it when the region is done; it owns every result (and its graph)
// and every haplotype copy filed in it. One region, one thread: no locking.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "algo/assembly/graph/assembly_graph.h"
#include "algo/assembly/haplotype.h"

// A new array of n + 1 bytes holding bases[0, n) and a NUL. n = 0 gives
// the empty text.
std::unique_ptr<char[]> copyBases(const char* bases, size_t n);

// A deep copy of `h` that owns its bases; the contig name stays shared.
Haplotype* copyHaplotype(const Haplotype& h);

// Haplotypes ordered by length, then by their bases byte by byte.
struct HaplotypeBasesLess {
  bool operator()(const Haplotype* a, const Haplotype* b) const;
};

class AssemblyResult {
 public:
  enum : int32_t {
    NOTHING = 0,     // no graph
    NO_REF_ENDS = 1, // the graph lost its reference source or sink in clean-up
    USABLE = 2,
  };
  // A non-zero status without a graph is a programming error:
  // std::logic_error "graph is NULL, status is <s>".
  AssemblyResult(int32_t status, std::unique_ptr<GRAPH::SeqGraph> graph);
  ~AssemblyResult();
  AssemblyResult(const AssemblyResult&) = delete;
  AssemblyResult& operator=(const AssemblyResult&) = delete;

  // The graph's k-mer size, -1 without a graph.
  int kmerSize() const { return graph ? graph->kmerSize : -1; }

  int32_t status;
  std::unique_ptr<GRAPH::SeqGraph> graph;
};

class AssembledHaplotypes {
 public:
  AssembledHaplotypes() = default;
  ~AssembledHaplotypes();
  AssembledHaplotypes(const AssembledHaplotypes&) = delete;
  AssembledHaplotypes& operator=(const AssembledHaplotypes&) = delete;

  // Files `result` under its k-mer size (and takes ownership of it). False
  // when this very result is already filed there. Refusals are
  // std::logic_error: "NULL AssemblyResult", and "a different assembly
  // result with the same kmerSize was already added".
  bool add(AssemblyResult* result);
  // Keeps a deep copy of `h` unless one with equal bases is held; the first
  // reference haplotype kept becomes refHaplotype. The caller keeps `h`.
  // std::logic_error "input haplotype == NULL".
  bool add(const Haplotype* h);
  // Files the result, then keeps a copy of the haplotype. For a haplotype
  // already held, logs "SW Error: this haplo has already been added" and
  // returns what filing the result returned.
  // std::logic_error "input haplotype == NULL" / "input assembly result ==
  // NULL".
  bool add(const Haplotype* h, AssemblyResult* result);

  // Whether a haplotype with these bases is held.
  bool contains(const Haplotype* h) const { return distinct.count(h) != 0; }
  bool holds(const AssemblyResult* r) const;

  // Diagnostic text of the collection; nothing when it is empty.
  void dump(FILE* out) const;

  std::map<int32_t, AssemblyResult*> results;
  std::set<const Haplotype*, HaplotypeBasesLess> distinct;
  std::vector<Haplotype*> haplotypes;
  Haplotype* refHaplotype = nullptr;
};
