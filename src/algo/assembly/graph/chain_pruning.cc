/*
 * Cuts the graph into chains that start at branching or merging vertices or at sources, marks the
 * edges of surviving chains with `keep`, then removes the unmarked edges and the vertices left
 * bare.
 */
#include "algo/assembly/graph/chain_pruning.h"

#include <vector>

using GRAPH::KmerEdge;
using GRAPH::KmerVertex;

void pruneLowWeightChains(GRAPH::SeqKmerGraph& g, int pruneFactor) {
  for (KmerEdge* e = g.firstEdge(); e; e = e->next) e->keep = false;

  std::vector<KmerEdge*> chain;
  for (KmerVertex* v = g.firstVertex(); v; v = v->next) {
    bool start = v->out.size() > 1 || v->in.size() > 1 || (!v->out.empty() && v->in.empty());
    if (!start) continue;
    for (KmerEdge* first : v->out) {
      chain.assign(1, first);
      KmerVertex* last = first->target;
      while (last->in.size() == 1 && last->out.size() == 1 && chain.size() <= g.edgeCount()) {
        chain.push_back(last->out[0]);
        last = last->out[0]->target;
      }
      // One good edge saves the whole chain: with a factor of 2, weights 1, 1, 3 keep all three
      // edges.
      bool survives = false;
      for (KmerEdge* e : chain)
        if (e->data.isRef || static_cast<int32_t>(e->data.pruningWeight()) >= pruneFactor) {
          survives = true;
          break;
        }
      if (survives)
        for (KmerEdge* e : chain) e->keep = true;
    }
  }

  for (KmerEdge* e : g.edgeList())
    if (!e->keep) g.removeEdge(e);
  GRAPH::removeSingletonOrphanVertices(g);
}
