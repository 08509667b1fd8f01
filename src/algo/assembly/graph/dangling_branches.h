#pragma once
// Rejoining dangling branches of a k-mer graph. A branch that leaves the
// reference path and ends nowhere (a tail: no out-edge, not the reference
// sink) or comes from nowhere and joins it (a head: no in-edge, not the
// reference source) carries real variants near read ends, but no
// source-to-sink path uses it. Each branch is aligned against the
// neighbouring stretch of the reference path; when the alignment is simple
// enough one edge joins it back.
//
// Works on one graph and its k-mer table, on the assembly task's thread.

#include <string>
#include <vector>

#include "algo/assembly/graph/assembly_graph.h"
#include "algo/align/cigar.h"
#include "algo/assembly/readthreading/kmer_table.h"

class DanglingBranchRecoverer {
 public:
  // `maxMismatches` <= 0 derives the head mismatch allowance from k.
  DanglingBranchRecoverer(GRAPH::SeqKmerGraph& graph, KMerFactory& table, int maxMismatches = -1)
      : graph(graph), table(table), maxMismatches(maxMismatches) {}

  // Edges whose pruning weight is below `pruneFactor` do not count as part
  // of a branch; branches shorter than `minDanglingLength` are left alone.
  void recoverDanglingTails(int pruneFactor, int minDanglingLength);
  void recoverDanglingHeads(int pruneFactor, int minDanglingLength);

  // One join attempt.
  struct DanglingMerge {
    std::vector<GRAPH::KmerVertex*> danglingPath;
    std::vector<GRAPH::KmerVertex*> referencePath;
    std::string danglingBases;
    std::string referenceBases;
    Cigar cigar;
  };

  // The steps, public for tests. The join steps return whether they added
  // an edge.
  bool recoverTail(GRAPH::KmerVertex* v, int pruneFactor, int minDanglingLength);
  bool recoverHead(GRAPH::KmerVertex* v, int pruneFactor, int minDanglingLength);
  bool joinTail(DanglingMerge& m);
  bool joinHead(DanglingMerge& m);
  bool extendHeadAlongReference(DanglingMerge& m, int n);

  GRAPH::SeqKmerGraph& graph;
  KMerFactory& table;
  int maxMismatches;

 private:
  bool pathUpToBranch(GRAPH::KmerVertex* v, int pruneFactor, std::vector<GRAPH::KmerVertex*>& path);
  bool pathDownToReference(GRAPH::KmerVertex* v, int pruneFactor,
                           std::vector<GRAPH::KmerVertex*>& path);
  GRAPH::KmerVertex* nextReferenceVertex(GRAPH::KmerVertex* v, const GRAPH::KmerVertex* branch);
  void align(DanglingMerge& m);
};
