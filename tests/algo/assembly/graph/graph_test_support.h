#pragma once
// Small sequence and k-mer graphs written as tables, for the assembly tests.

#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/graph/assembly_graph.h"

namespace asmtest {

struct EdgeSpec {
  int from;
  int to;
  int multiplicity;
  bool isRef;
};

// A sequence graph with the given vertex sequences (ids from the counter, in
// order) and edges (indexes into the vertex list). `vertices` gets the
// handles.
inline std::unique_ptr<GRAPH::SeqGraph> makeSeqGraph(int* counter,
                                                     const std::vector<std::string>& sequences,
                                                     const std::vector<EdgeSpec>& edges,
                                                     std::vector<GRAPH::SeqVertex*>* vertices = nullptr,
                                                     int k = 3) {
  auto g = std::make_unique<GRAPH::SeqGraph>(k, counter);
  std::vector<GRAPH::SeqVertex*> v;
  for (const std::string& s : sequences) {
    GRAPH::SeqStringVertex value;
    value.sequence = s;
    value.id = g->nextVertexId();
    v.push_back(g->addVertex(value));
  }
  for (const EdgeSpec& e : edges)
    GRAPH::mergeEdge(*g, v[e.from], v[e.to], GRAPH::SimpleEdge(e.multiplicity, e.isRef));
  if (vertices) *vertices = v;
  return g;
}

// "seq(id)" of every vertex in list order, joined by blanks.
inline std::string vertexText(const GRAPH::SeqGraph& g) {
  std::string out;
  for (auto* v = g.firstVertex(); v; v = v->next) {
    if (!out.empty()) out += ' ';
    out += v->data.sequence + "(" + std::to_string(v->data.id) + ")";
  }
  return out;
}

// "from->to:mult[r]" of every edge in list order, by sequence.
inline std::string edgeText(const GRAPH::SeqGraph& g) {
  std::string out;
  for (auto* e = g.firstEdge(); e; e = e->next) {
    if (!out.empty()) out += ' ';
    out += e->source->data.sequence + "->" + e->target->data.sequence + ":" +
           std::to_string(e->data.multiplicity) + (e->data.isRef ? "r" : "");
  }
  return out;
}

}  // namespace asmtest
