#pragma once
// Operations of the read-threading assembler on its two graph kinds: the
// conversion of a k-mer graph into a sequence graph, the removal of what
// lies on no reference source-to-sink path, the final clean-up of a
// sequence graph, and the debug dumps of both.

#include <string>

#include "algo/assembly/graph/assembly_graph.h"

namespace GRAPH {

// A new sequence graph (owned by the caller) with one vertex per k-mer
// vertex, in list order: the last base of the k-mer, or the whole k-mer for
// a vertex without in-edges; ids from `vertexIdCounter`. Edges are merged in
// edge-list order. Throws std::runtime_error "kmerSize must >= 1".
SeqGraph* kmerGraphToSequenceGraph(const SeqKmerGraph& kg, int* vertexIdCounter);

// Removes every vertex not reachable from the reference source or not
// reaching the reference sink. Throws std::runtime_error "must have ref
// source and sink" when either is missing.
void removeVerticesOffReferencePaths(SeqGraph& g);
void removeVerticesOffReferencePaths(SeqKmerGraph& g);

// Debug switches of the clean-up and the dumps.
struct GraphDebug {
  int debugFlags = 0;   // bit value 4: dump graphs on standard error
  int pruneFactor = 2;  // edges up to this multiplicity are drawn dotted
  std::string tempDir;  // where a simplification that loops leaves its graph (empty: working directory)
};

// Zips chains, drops orphans and whatever the reference source cannot reach
// (everything when there is no source), simplifies, and cuts off what lies
// on no reference path. Returns 1 when the graph lost its reference source
// or sink, else 2; a graph of one vertex gets a second, empty vertex joined
// by a reference edge of multiplicity 0 so that source and sink differ.
// Exceptions of the simplification pass through.
int cleanSequenceGraph(SeqGraph& g, const GraphDebug& debug);

// With debug bit value 4: the name on a line, then the Graphviz text, on
// standard error. Otherwise nothing.
void printGraph(const GraphDebug& debug, const SeqGraph& g, const std::string& name);
void printGraph(const GraphDebug& debug, const SeqKmerGraph& g, const std::string& name);

}  // namespace GRAPH
