/*
 * Carries an assembly graph from k-mers to a simplified sequence graph limited to reference paths.
 * kmerGraphToSequenceGraph does the conversion; cleanSequenceGraph then zips, prunes by connection
 * to the source, simplifies, cuts by direction and simplifies again. The walks mark vertices in
 * their shared `color` field, so each use resets it first and two uses must not be interleaved.
 * Dumps between the steps depend on a debug bit.
 */
#include "algo/assembly/graph/seq_graph_ops.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "algo/assembly/graph/graph_dot.h"
#include "algo/assembly/graph/graph_simplify.h"
#include "algo/assembly/readthreading/kmer_table.h"
#include "base/message.h"

namespace GRAPH {

SeqGraph* kmerGraphToSequenceGraph(const SeqKmerGraph& kg, int* vertexIdCounter) {
  auto sg = std::make_unique<SeqGraph>(kg.kmerSize, vertexIdCounter);
  std::vector<SeqVertex*> map;
  map.reserve(kg.vertexCount());
  uint64_t i = 0;
  for (KmerVertex* v = kg.firstVertex(); v; v = v->next) {
    // The position is written into the k-mer vertex, even though the graph is const, so that the
    // edge loop can find both ends in `map`. Both loops rely on it staying unchanged.
    v->index = i++;
    SeqStringVertex value;
    const Kmer* k = v->data.kmer;
    // Successive k-mers overlap in all but one base, so ACG -> CGT becomes "ACG" and "T", which
    // spell ACGT. A vertex without in-edges has no predecessor to supply its leading bases.
    value.sequence = v->in.empty() ? std::string(k->bases, k->length)
                                   : std::string(1, k->bases[k->length - 1]);
    value.info = v->data.info;
    value.id = sg->nextVertexId();
    map.push_back(addSequenceVertex(*sg, value));
  }
  for (KmerEdge* e = kg.firstEdge(); e; e = e->next)
    mergeEdge(*sg, map[e->source->index], map[e->target->index],
              SimpleEdge(e->data.multiplicity, e->data.isRef));
  // Until this point the unique_ptr frees the graph if a step throws.
  return sg.release();
}

namespace {

// Marks (color 1) every vertex reachable from `from`, forwards or backwards.
template <class G>
void markReachable(G& g, typename G::Vertex* from, bool forwards, int bit) {
  // An explicit stack keeps long graphs from recursing deeply. A vertex is marked when pushed, so
  // it enters once per walk and cycles end.
  std::vector<typename G::Vertex*> stack{from};
  from->color |= bit;
  while (!stack.empty()) {
    auto* v = stack.back();
    stack.pop_back();
    for (auto* e : forwards ? v->out : v->in) {
      auto* n = forwards ? e->target : e->source;
      if (!(n->color & bit)) {
        n->color |= bit;
        stack.push_back(n);
      }
    }
  }
}

// Bit 1 means reachable from the source, bit 2 means reaching the sink, and only 3 stays. A
// dead-end branch off the source has 1, a stray branch running into the sink has 2; both go.
template <class G>
void removeOffReference(G& g) {
  auto* source = findReferenceSource(g);
  auto* sink = findReferenceSink(g);
  if (!source || !sink) throw std::runtime_error("must have ref source and sink");
  // Bits left by an earlier walk would keep vertices that belong to no reference path.
  for (auto* v = g.firstVertex(); v; v = v->next) v->color = 0;
  markReachable(g, source, true, 1);
  markReachable(g, sink, false, 2);
  for (auto* v : g.vertexList())
    if (v->color != 3) g.removeVertex(v);
}

template <class G>
void print(const GraphDebug& debug, const G& g, const std::string& name) {
  if (!(debug.debugFlags & 4)) return;
  print_message("%s\n", name.c_str());
  fflush(message_stream());
  writeGraphviz(g, message_stream(), debug.pruneFactor, true);
}

}  // namespace

void removeVerticesOffReferencePaths(SeqGraph& g) { removeOffReference(g); }
void removeVerticesOffReferencePaths(SeqKmerGraph& g) { removeOffReference(g); }

void printGraph(const GraphDebug& debug, const SeqGraph& g, const std::string& name) {
  print(debug, g, name);
}
void printGraph(const GraphDebug& debug, const SeqKmerGraph& g, const std::string& name) {
  print(debug, g, name);
}

int cleanSequenceGraph(SeqGraph& g, const GraphDebug& debug) {
  const std::string prefix = "sequenceGraph." + std::to_string(g.kmerSize) + ".";
  const bool dbg = debug.debugFlags & 4;
  printGraph(debug, g, prefix + "1.dot");
  // Zipping comes first so that an isolated chain is already a single vertex when orphans are
  // removed.
  joinChains(g);
  printGraph(debug, g, prefix + "2.zipped.dot");
  removeSingletonOrphanVertices(g);
  printGraph(debug, g, prefix + "3.removeSingletonOrphanVertices.dot");

  // This test is looser than the later cut: a branch that joins the reference path from outside is
  // connected, so it survives until removeVerticesOffReferencePaths.
  if (SeqVertex* source = findReferenceSource(g)) {
    // A walk over edges in both directions: whatever is not connected to
    // the source at all goes.
    for (SeqVertex* v = g.firstVertex(); v; v = v->next) v->color = 0;
    std::vector<SeqVertex*> stack{source};
    source->color = 1;
    while (!stack.empty()) {
      SeqVertex* v = stack.back();
      stack.pop_back();
      for (int dir = 0; dir < 2; ++dir)
        for (SeqEdge* e : dir ? v->in : v->out) {
          SeqVertex* n = dir ? e->source : e->target;
          if (!n->color) {
            n->color = 1;
            stack.push_back(n);
          }
        }
    }
    for (SeqVertex* v : g.vertexList())
      if (!v->color) g.removeVertex(v);
  } else {
    // The stored ends would point at removed vertices, so they are reset too. The empty graph then
    // has no source and the function returns 1 below.
    g.clear();
    g.refSource = g.refSink = nullptr;
  }
  printGraph(debug, g, prefix + "3.pruned.dot");

  // 2147483647 is the largest int, so the default limit of 101 passes is reached long before it.
  simplifyGraph(dbg, g, prefix + "1_", 2147483647, debug.tempDir);
  printGraph(debug, g, prefix + "4.merged.dot");
  // Must precede the cut, which throws when either end is missing.
  if (!findReferenceSource(g) || !findReferenceSink(g)) return 1;

  removeVerticesOffReferencePaths(g);
  // Removing side branches can leave new unbranched chains, hence the second simplification.
  simplifyGraph(dbg, g, prefix + "2_", 2147483647, debug.tempDir);
  // The added vertex contributes no bases. In the path search its multiplicity 0 counts as 0.5
  // and, being the only out-edge, scores log10(0.5 / 0.5) = 0.
  if (g.vertexCount() == 1) {
    SeqVertex* only = g.firstVertex();
    SeqStringVertex empty;
    empty.id = g.nextVertexId();
    SeqVertex* end = addSequenceVertex(g, empty);
    mergeEdge(g, only, end, SimpleEdge(0, true));
  }
  printGraph(debug, g, prefix + "5.final.dot");
  return 2;
}

}  // namespace GRAPH
