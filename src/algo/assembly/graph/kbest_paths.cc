/*
 * Ranks source-to-sink paths by a depth-first recursion that finishes successors before their
 * predecessors. findTopPaths renumbers the vertices so that an id indexes its record, chooses
 * source and sink, and moves the answer out of the source's record. collectTopPaths fills one
 * record per vertex it reaches by a lazy merge: the heap holds at most one candidate per out-edge,
 * and a popped candidate is replaced by the next path of the same successor.
 */
#include "algo/assembly/graph/kbest_paths.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/message.h"

using GRAPH::SeqEdge;
using GRAPH::SeqGraph;
using GRAPH::SeqVertex;

namespace {

struct Record {
  bool done = false;
  std::vector<GraphPath> paths;
};

struct Candidate {
  bool isRef;
  double edgeLog;
  const std::vector<GraphPath>* list;
  int index;
  double score;
};

// Scores compare as whole units of 1e-8, so -0.30103 becomes -30103000. Scores that round to the
// same unit are ties, settled by the sift rules and not by floating-point noise.
inline int64_t heapKey(const Candidate& c) { return std::llround(c.score * 1e8); }

// Binary max-heap with the exact sift rules the path order depends on.
class CandidateHeap {
 public:
  bool empty() const { return items_.empty(); }
  void push(const Candidate& c) {
    items_.push_back(c);
    size_t i = items_.size() - 1;
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!(heapKey(items_[parent]) < heapKey(items_[i]))) break;
      std::swap(items_[parent], items_[i]);
      i = parent;
    }
  }
  // The heap must not be empty. Nodes from n / 2 on have no children, which ends the sift; with n
  // = 2 the root has only a left child and `r < n` guards the read.
  Candidate pop() {
    Candidate top = items_[0];
    items_[0] = items_.back();
    items_.pop_back();
    size_t n = items_.size();
    size_t i = 0;
    while (n > 1 && i < n / 2) {
      size_t l = 2 * i + 1, r = 2 * i + 2;
      size_t child = (r < n && heapKey(items_[r]) > heapKey(items_[l])) ? r : l;
      if (heapKey(items_[child]) <= heapKey(items_[i])) break;
      std::swap(items_[child], items_[i]);
      i = child;
    }
    return top;
  }

 private:
  std::vector<Candidate> items_;
};

struct Search {
  int k;
  bool trace;
  SeqVertex* sink;
  std::vector<Record> records;
  std::vector<int> previousIds;
};

// `done` is set only after the successors are finished, so a cycle would recurse without end. Ids
// must already be list positions.
void collectTopPaths(Search& s, SeqVertex* v) {
  Record& rec = s.records[v->data.id];
  if (rec.done) return;
  if (v->out.empty()) {
    // A dead end other than the sink keeps an empty list. Its predecessors then skip the edge, so
    // its weight stays out of their total.
    if (v == s.sink) rec.paths.push_back(GraphPath{0.0, v->data.sequence, true});
    rec.done = true;
    return;
  }
  CandidateHeap heap;
  std::vector<Candidate> pending;
  double total = 0;
  size_t count = 0;
  for (SeqEdge* e : v->out) {
    SeqVertex* t = e->target;
    if (!s.records[t->data.id].done) collectTopPaths(s, t);
    const std::vector<GraphPath>& list = s.records[t->data.id].paths;
    if (list.empty()) continue;
    double w = e->data.multiplicity;
    if (w <= 0.5) w = 0.5;
    total += w;
    count += list.size();
    double lw = std::log10(w);
    pending.push_back(Candidate{e->data.isRef, lw, &list, 0, lw + list[0].score});
  }
  // Weights 3 and 1 total 4, so the edges get log10(3/4) = -0.125 and log10(1/4) = -0.602. Without
  // usable edges the logarithm of 0 is avoided.
  double norm = pending.empty() ? 0 : std::log10(total);
  for (Candidate& c : pending) {
    c.edgeLog -= norm;
    c.score -= norm;
    heap.push(c);
  }
  size_t want = std::min(static_cast<size_t>(std::max(s.k, 0)), count);
  // The record vector does not grow during the merge, so `rec` stays valid.
  Record& me = s.records[v->data.id];
  me.paths.reserve(want);
  while (me.paths.size() < want && !heap.empty()) {
    Candidate c = heap.pop();
    const GraphPath& p = (*c.list)[c.index];
    me.paths.push_back(GraphPath{c.edgeLog + p.score, v->data.sequence + p.bases, p.isRef && c.isRef});
    // Each successor's list is sorted best first, so only its next entry can compete now; the
    // edge's normalised logarithm stays the same for the whole list.
    if (c.index + 1 < static_cast<int>(c.list->size())) {
      ++c.index;
      c.score = c.edgeLog + (*c.list)[c.index].score;
      heap.push(c);
    }
  }
  me.done = true;
  if (s.trace) {
    print_message("id v%d\n", s.previousIds[v->data.id]);
    for (size_t i = 0; i < me.paths.size(); ++i)
      print_message("%zu bases=%s,isRef=%c,score=%d*.00000001\n", i, me.paths[i].bases.c_str(),
              me.paths[i].isRef ? 't' : 'f', static_cast<int>(std::lround(me.paths[i].score * 1e8)));
  }
}

}  // namespace

void findTopPaths(SeqGraph& g, int k, std::vector<GraphPath>& paths, bool trace) {
  paths.clear();
  Search s{k, trace, nullptr, {}, {}};
  int n = 0;
  for (SeqVertex* v = g.firstVertex(); v; v = v->next) {
    // The old ids are kept for the trace output alone.
    s.previousIds.push_back(v->data.id);
    v->data.id = n++;
  }
  s.records.resize(n);

  auto hasRef = [](const GRAPH::EdgeList<SeqEdge*>& edges) {
    for (SeqEdge* e : edges)
      if (e->data.isRef) return true;
    return false;
  };
  // Without a stored source, the first vertex with a reference out-edge but no reference in-edge
  // serves; the sink is found the other way round. A lone vertex can be both.
  SeqVertex* source = g.refSource;
  if (!source) {
    for (SeqVertex* v = g.firstVertex(); v && !source; v = v->next)
      if (!hasRef(v->in) && hasRef(v->out)) source = v;
    if (!source && n == 1) source = g.firstVertex();
  }
  s.sink = g.refSink;
  if (!s.sink) {
    for (SeqVertex* v = g.firstVertex(); v && !s.sink; v = v->next)
      if (!hasRef(v->out) && hasRef(v->in)) s.sink = v;
    if (!s.sink && n == 1) s.sink = g.firstVertex();
  }
  if (!source || k <= 0) return;
  collectTopPaths(s, source);
  paths = std::move(s.records[source->data.id].paths);
}
