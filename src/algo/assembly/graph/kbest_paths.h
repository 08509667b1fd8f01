#pragma once
// The k best paths of a sequence graph from its reference source to its
// reference sink. A path's score is the sum over its edges u -> t of
// log10(w / W(u)), where w is the edge's multiplicity (0.5 for 0 or less
// than that) and W(u) sums the weights of u's edges whose targets reach the
// sink; so 0 is the best score and scores are never positive.
//
// The search is memoised per vertex: each vertex keeps its k best paths to
// the sink, merged from its successors' lists through a max-heap keyed by
// score at a resolution of 1e-8 (ties keep heap order, left child first).

#include <string>
#include <vector>

#include "algo/assembly/graph/assembly_graph.h"

struct GraphPath {
  double score;       // log10 probability, <= 0
  std::string bases;  // vertex sequences from the source to the sink
  bool isRef;         // every edge of the path is a reference edge
};

// Replaces `paths` with the k best source-to-sink paths, best first (fewer
// when the graph has fewer; none for k = 0). Renumbers the graph's vertex
// ids 0, 1, 2, ... in list order, and they stay so. With `trace`, each
// vertex's list is printed on standard error as it is completed. The graph
// reachable from the source must be acyclic.
void findTopPaths(GRAPH::SeqGraph& g, int k, std::vector<GraphPath>& paths, bool trace);
