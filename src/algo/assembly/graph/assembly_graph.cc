/*
 * Keeps the read support of graph edges, inserts edges without doubling them, trims the sequence
 * graph at its reference ends and names vertices for output. A k-mer edge gathers support for one
 * sample at a time, so closeSampleCounts must run after each sample, before the next adds support.
 * Trimming first finds both reference ends, then removes the non-reference edges reached outward
 * from them, and last the vertices left bare.
 */
#include "algo/assembly/graph/assembly_graph.h"

#include <set>

#include "algo/assembly/readthreading/kmer_table.h"

namespace GRAPH {

std::string SimpleEdge::label() const { return std::to_string(multiplicity); }

MultiSampleEdge::MultiSampleEdge(bool isRef, int multiplicity, int64_t capacity) {
  reinit(isRef, multiplicity, capacity);
}

// An edge labelled 7/5 copies as 7/7, since the whole multiplicity becomes the first kept count.
MultiSampleEdge::MultiSampleEdge(const MultiSampleEdge& other) : SimpleEdge() {
  reinit(other.isRef, other.multiplicity, other.singleSampleCapacity);
}

MultiSampleEdge& MultiSampleEdge::operator=(const MultiSampleEdge& other) {
  if (this != &other) reinit(other.isRef, other.multiplicity, other.singleSampleCapacity);
  return *this;
}

std::string MultiSampleEdge::label() const {
  return std::to_string(multiplicity) + "/" + std::to_string(static_cast<int>(pruningWeight()));
}

void MultiSampleEdge::reinit(bool ref, int mult, int64_t capacity) {
  // Checked before any field changes, so a failed reset leaves the edge as it was.
  if (capacity <= 0) throw std::runtime_error("singleSampleCapacity <= 0");
  isRef = ref;
  multiplicity = mult;
  singleSampleCapacity = capacity;
  largestCount_ = mult;
  if (capacity == 1)
    sampleCounts_.clear();
  else
    sampleCounts_.assign(1, mult);
  currentSampleCount = mult;
}

void MultiSampleEdge::closeSampleCounts() {
  if (singleSampleCapacity == 1) {
    // Of the kept count and this sample's, the smaller is dropped.
    largestCount_ = std::max(largestCount_, currentSampleCount);
    currentSampleCount = 0;
    return;
  }
  // With capacity 2, an edge made with 1 that gains 3 keeps {1,4}; a next sample of 5 pushes out
  // the 1, and the weight rises from 1 to 4.
  sampleCounts_.push_back(currentSampleCount);
  std::push_heap(sampleCounts_.begin(), sampleCounts_.end(), std::greater<int64_t>());
  currentSampleCount = 0;
  if (static_cast<int64_t>(sampleCounts_.size()) == singleSampleCapacity + 1) {
    std::pop_heap(sampleCounts_.begin(), sampleCounts_.end(), std::greater<int64_t>());
    sampleCounts_.pop_back();
  }
}

void SeqKmerGraph::closeSampleCounts() {
  for (KmerEdge* e = firstEdge(); e; e = e->next) e->data.closeSampleCounts();
}

KmerEdge* addEdgeOnce(SeqKmerGraph& g, KmerVertex* s, KmerVertex* t, const MultiSampleEdge& proto) {
  if (KmerEdge* e = g.findEdge(s, t)) return e;
  KmerEdge* e = g.addEdge(s, t, proto);
  if (proto.isRef) {
    s->data.onReference = true;
    t->data.onReference = true;
  }
  return e;
}

SeqEdge* mergeEdge(SeqGraph& g, SeqVertex* s, SeqVertex* t, const SimpleEdge& value) {
  if (SeqEdge* e = g.findEdge(s, t)) {
    e->data.multiplicity += value.multiplicity;
    if (value.isRef) e->data.isRef = true;
    return e;
  }
  SeqEdge* e = g.addEdge(s, t, SimpleEdge(value.multiplicity, value.isRef));
  if (value.isRef) {
    s->data.onReference = true;
    t->data.onReference = true;
  }
  return e;
}

namespace {

// Walks away from one reference end over non-reference edges, removing
// each; `backwards` follows in-edges (from the source), else out-edges.
void dropBranches(SeqGraph& g, SeqVertex* end, bool backwards) {
  const EdgeList<SeqEdge*>& first = backwards ? end->in : end->out;
  // A copy, because removeEdge edits the vertex's own list during the walk.
  std::vector<SeqEdge*> work(first.begin(), first.end());
  // Each edge is queued at most once, so cycles end and no removed edge is popped again.
  std::set<SeqEdge*> seen(work.begin(), work.end());
  while (!work.empty()) {
    SeqEdge* e = work.back();
    work.pop_back();
    if (e->data.isRef) continue;
    SeqVertex* next = backwards ? e->source : e->target;
    for (SeqEdge* f : backwards ? next->in : next->out)
      if (seen.insert(f).second) work.push_back(f);
    g.removeEdge(e);
  }
}

}  // namespace

void dropNonReferenceEnds(SeqGraph& g) {
  SeqVertex* source = findReferenceSource(g);
  SeqVertex* sink = findReferenceSink(g);
  if (!source || !sink) return;
  dropBranches(g, source, true);
  dropBranches(g, sink, false);
  // dropBranches removes edges only, so the vertices it strips are cleared here.
  removeSingletonOrphanVertices(g);
}

std::string vertexName(const KmerVertex* v) {
  return "MV_" + std::to_string(v->data.id) + "_" +
         std::string(v->data.kmer->bases, v->data.kmer->length);
}

std::string vertexName(const SeqVertex* v) {
  return "SV_" + std::to_string(v->data.id) + "_" + v->data.sequence;
}

std::string vertexLabel(const KmerVertex* v) {
  const Kmer* k = v->data.kmer;
  // Labels along a path spell its sequence when each k-mer moves on by one base: ACG, then T for
  // CGT, reads ACGT.
  if (!v->in.empty()) return std::string(1, k->bases[k->length - 1]);
  return std::string(k->bases, k->length);
}

std::string vertexLabel(const SeqVertex* v) { return v->data.sequence; }

}  // namespace GRAPH
