#pragma once
// Graphviz text of the assembly graphs, for debugging dumps on standard
// error. Edges come first in edge-list order (a reference edge gets a second,
// red line), then the vertices in list order as boxes.

#include <cstdio>
#include <vector>

#include "algo/assembly/graph/assembly_graph.h"

namespace GRAPH {

// The k-mer graph as threading dumps it: header, labelled edges ("7/5"),
// boxes, closing brace.
void writeKmerGraphDot(const SeqKmerGraph& g, FILE* out);

// Either graph; edges with multiplicity 1..pruneFactor are drawn dotted
// grey. `header` adds the enclosing "digraph assemblyGraphs {" and "}".
void writeGraphviz(const SeqGraph& g, FILE* out, int pruneFactor, bool header);
void writeGraphviz(const SeqKmerGraph& g, FILE* out, int pruneFactor, bool header);

// Several sequence graphs in one enclosing digraph.
void writeGraphvizList(const std::vector<const SeqGraph*>& graphs, FILE* out, int pruneFactor);

}  // namespace GRAPH
