#pragma once
// The two directed graphs of local assembly: the read-threading k-mer graph
// (one vertex per k-mer occurrence, edges with total and per-sample read
// support) and the sequence graph (one vertex per stretch of sequence) that
// the k-mer graph is converted into, simplified and read haplotypes from.
//
// Container contract the assembly algorithms rely on:
// - vertices and edges sit in insertion-ordered lists; a handle (a raw
//   pointer) stays valid until that vertex or edge is removed;
// - each vertex keeps its out-edges and in-edges in insertion order, and
//   removing an edge keeps the order of the others;
// - the graph owns every vertex and edge; destroying it frees them.
// Edge insertions by the assembly code look for an existing edge first, so
// no graph ever holds two edges between the same ordered pair of vertices.
//
// A graph belongs to the one assembly task that built it: no locking.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct Kmer;  // kmer_table.h

namespace GRAPH {

// An edge of the sequence graph: read support and whether it lies on the
// reference path.
class SimpleEdge {
 public:
  SimpleEdge() = default;
  SimpleEdge(int multiplicity, bool isRef) : multiplicity(multiplicity), isRef(isRef) {}
  virtual ~SimpleEdge() = default;
  SimpleEdge(const SimpleEdge&) = default;
  SimpleEdge& operator=(const SimpleEdge&) = default;

  // The multiplicity in decimal ("7").
  virtual std::string label() const;

  int multiplicity = 0;
  bool isRef = false;
};

// An edge of the k-mer graph. Besides the total support it keeps the support
// of the sample being threaded and the largest per-sample counts seen (up to
// `singleSampleCapacity` of them); the smallest kept count is the edge's
// pruning weight, so with capacity 1 the weight is the most support any one
// sample gave.
class MultiSampleEdge : public SimpleEdge {
 public:
  // Throws std::runtime_error "singleSampleCapacity <= 0" for capacity < 1.
  MultiSampleEdge(bool isRef, int multiplicity, int64_t capacity);
  // Takes only the other's flag, multiplicity and capacity: per-sample counts
  // start afresh.
  MultiSampleEdge(const MultiSampleEdge& other);
  MultiSampleEdge& operator=(const MultiSampleEdge& other);

  // "7/5": multiplicity and pruning weight.
  std::string label() const override;

  // Resets the edge to {multiplicity} with this capacity.
  void reinit(bool isRef, int multiplicity, int64_t capacity);
  // Adds read support to the total and to the current sample.
  void addSupport(int count) {
    multiplicity += count;
    currentSampleCount += count;
  }
  // Ends the current sample: its count joins the kept counts, and the
  // smallest is dropped when more than the capacity are kept.
  void closeSampleCounts();
  // The smallest kept count.
  int64_t pruningWeight() const { return singleSampleCapacity == 1 ? largestCount_ : sampleCounts_.front(); }
  // The kept counts: a min-heap (std::greater), never empty.
  std::vector<int64_t> sampleCounts() const {
    return singleSampleCapacity == 1 ? std::vector<int64_t>{largestCount_} : sampleCounts_;
  }

  int64_t currentSampleCount = 0;
  int64_t singleSampleCapacity = 1;

 private:
  // Capacity 1, the common case, keeps its one count in the edge: the
  // assembler makes edges by the hundred thousand, and a heap buffer each
  // cost more than the threading itself.
  int64_t largestCount_ = 0;
  std::vector<int64_t> sampleCounts_;  // capacity above 1
};

// A k-mer graph vertex: points at its k bases in the k-mer table.
struct MultiSampleKmerVertex {
  const Kmer* kmer = nullptr;
  char info = 0;  // label marker; '+' on a k-mer's unique vertex after a build
  bool onReference = false;
  int id = -1;
  int64_t kmerId = -1;
};

// A sequence graph vertex.
struct SeqStringVertex {
  std::string sequence;
  char info = 0;
  bool onReference = false;
  int id = -1;
};

// The out- or in-edges of one vertex, in insertion order: a vector that
// holds its first kInline entries in itself, since nearly every vertex of a
// read-threading graph has one or two edges each way. Iterators are
// pointers; push_back and erase invalidate them as a vector's do.
template <class T>
class EdgeList {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  EdgeList() = default;
  EdgeList(const EdgeList&) = delete;
  EdgeList& operator=(const EdgeList&) = delete;
  ~EdgeList() {
    if (data_ != inline_) delete[] data_;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& front() { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }

  void push_back(T value) {
    if (size_ == capacity_) {
      T* grown = new T[capacity_ * 2];
      std::copy(data_, data_ + size_, grown);
      if (data_ != inline_) delete[] data_;
      data_ = grown;
      capacity_ *= 2;
    }
    data_[size_++] = value;
  }
  // Removes the entry at `at`, keeping the order of the others; returns
  // the position of the entry that followed it.
  T* erase(T* at) {
    std::copy(at + 1, end(), at);
    --size_;
    return at;
  }

 private:
  static constexpr size_t kInline = 2;
  T inline_[kInline];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

// Storage of one graph's vertices or edges: slots carved from blocks of
// kBlock, a removed node's slot reused by the next one, every block freed
// with the pool. Threading a region makes and drops hundreds of thousands
// of nodes, which one heap allocation each made a large part of the
// assembly's time.
template <class T>
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  // Every node must have been destroyed first.
  ~NodePool() {
    for (Slot* b : blocks_) delete[] b;
  }

  template <class... Args>
  T* make(Args&&... args) {
    Slot* slot = take();
    try {
      return new (slot->bytes) T(std::forward<Args>(args)...);
    } catch (...) {
      give(slot);
      throw;
    }
  }
  void destroy(T* node) {
    node->~T();
    give(reinterpret_cast<Slot*>(node));
  }

 private:
  static constexpr size_t kBlock = 128;
  union Slot {
    Slot() {}
    Slot* next;
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  Slot* take() {
    if (free_) {
      Slot* s = free_;
      free_ = s->next;
      return s;
    }
    if (used_ == kBlock) {
      blocks_.push_back(new Slot[kBlock]);
      used_ = 0;
    }
    return &blocks_.back()[used_++];
  }
  void give(Slot* s) {
    s->next = free_;
    free_ = s;
  }

  std::vector<Slot*> blocks_;
  size_t used_ = kBlock;  // of the last block
  Slot* free_ = nullptr;
};

// Directed graph with the ordering and handle guarantees above. V and E are
// the vertex and edge values, held by value in the nodes.
template <class V, class E>
class DirectedGraph {
 public:
  struct Vertex;
  struct Edge {
    Edge(Vertex* s, Vertex* t, const E& e) : data(e), source(s), target(t) {}
    E data;
    Vertex* source;
    Vertex* target;
    bool keep = false;  // mark of chain pruning
    Edge* prev = nullptr;
    Edge* next = nullptr;
  };
  struct Vertex {
    explicit Vertex(const V& v) : data(v) {}
    V data;
    EdgeList<Edge*> out;  // insertion order
    EdgeList<Edge*> in;
    uint64_t index = 0;  // scratch slot for traversals
    int color = 0;       // scratch slot for traversals
    Vertex* prev = nullptr;
    Vertex* next = nullptr;
  };
  using vertex_type = V;
  using edge_type = E;

  DirectedGraph() = default;
  DirectedGraph(const DirectedGraph&) = delete;
  DirectedGraph& operator=(const DirectedGraph&) = delete;
  virtual ~DirectedGraph() { clear(); }

  Vertex* firstVertex() const { return vfirst_; }
  Edge* firstEdge() const { return efirst_; }
  size_t vertexCount() const { return vcount_; }
  size_t edgeCount() const { return ecount_; }

  // Appends a vertex at the end of the vertex list.
  Vertex* addVertex(const V& v) {
    Vertex* n = vertexPool_.make(v);
    n->prev = vlast_;
    if (vlast_)
      vlast_->next = n;
    else
      vfirst_ = n;
    vlast_ = n;
    ++vcount_;
    return n;
  }

  // Appends an edge s -> t without looking for an existing one.
  Edge* addEdge(Vertex* s, Vertex* t, const E& e) {
    Edge* n = edgePool_.make(s, t, e);
    n->prev = elast_;
    if (elast_)
      elast_->next = n;
    else
      efirst_ = n;
    elast_ = n;
    ++ecount_;
    s->out.push_back(n);
    t->in.push_back(n);
    return n;
  }

  // The first out-edge of s that leads to t, or null.
  Edge* findEdge(const Vertex* s, const Vertex* t) const {
    for (Edge* e : s->out)
      if (e->target == t) return e;
    return nullptr;
  }

  void removeEdge(Edge* e) {
    eraseFrom(e->source->out, e);
    eraseFrom(e->target->in, e);
    if (e->prev)
      e->prev->next = e->next;
    else
      efirst_ = e->next;
    if (e->next)
      e->next->prev = e->prev;
    else
      elast_ = e->prev;
    --ecount_;
    edgePool_.destroy(e);
  }

  // Removes every edge of v, then v. False for a null vertex.
  virtual bool removeVertex(Vertex* v) {
    if (!v) return false;
    while (!v->out.empty()) removeEdge(v->out.back());
    while (!v->in.empty()) removeEdge(v->in.back());
    if (v->prev)
      v->prev->next = v->next;
    else
      vfirst_ = v->next;
    if (v->next)
      v->next->prev = v->prev;
    else
      vlast_ = v->prev;
    --vcount_;
    vertexPool_.destroy(v);
    return true;
  }

  // Whether v is still one of this graph's vertices (linear scan).
  bool containsVertex(const Vertex* v) const {
    for (Vertex* x = vfirst_; x; x = x->next)
      if (x == v) return true;
    return false;
  }

  // Deletes every vertex and edge.
  void clear() {
    for (Edge* e = efirst_; e;) {
      Edge* n = e->next;
      edgePool_.destroy(e);
      e = n;
    }
    for (Vertex* v = vfirst_; v;) {
      Vertex* n = v->next;
      vertexPool_.destroy(v);
      v = n;
    }
    efirst_ = elast_ = nullptr;
    vfirst_ = vlast_ = nullptr;
    ecount_ = vcount_ = 0;
  }

  // The vertices in list order (a snapshot: safe to remove while walking).
  std::vector<Vertex*> vertexList() const {
    std::vector<Vertex*> out;
    out.reserve(vcount_);
    for (Vertex* v = vfirst_; v; v = v->next) out.push_back(v);
    return out;
  }
  std::vector<Edge*> edgeList() const {
    std::vector<Edge*> out;
    out.reserve(ecount_);
    for (Edge* e = efirst_; e; e = e->next) out.push_back(e);
    return out;
  }

 private:
  static void eraseFrom(EdgeList<Edge*>& list, Edge* e) {
    auto it = std::find(list.begin(), list.end(), e);
    if (it != list.end()) list.erase(it);
  }

  NodePool<Vertex> vertexPool_;
  NodePool<Edge> edgePool_;
  Vertex* vfirst_ = nullptr;
  Vertex* vlast_ = nullptr;
  Edge* efirst_ = nullptr;
  Edge* elast_ = nullptr;
  size_t vcount_ = 0;
  size_t ecount_ = 0;
};

// A graph of one k with cached reference ends and a shared vertex-id
// counter: every new vertex of every graph of one assembler takes the
// counter's value and increments it, so ids are unique across them.
template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
 public:
  using Base = DirectedGraph<V, E>;
  using Vertex = typename Base::Vertex;
  using Edge = typename Base::Edge;

  // Throws std::runtime_error "kmerSize must >= 1" for kmerSize < 1. The
  // counter is borrowed and must outlive the graph.
  SeqBaseGraph(int kmerSize, int* vertexIdCounter)
      : kmerSize(kmerSize), vertexIdCounter(vertexIdCounter) {
    if (kmerSize < 1) throw std::runtime_error("kmerSize must >= 1");
  }

  // The counter's value, then increments it.
  int nextVertexId() { return (*vertexIdCounter)++; }

  bool removeVertex(Vertex* v) override {
    if (v && v == refSource) refSource = nullptr;
    if (v && v == refSink) refSink = nullptr;
    return Base::removeVertex(v);
  }

  int kmerSize;
  Vertex* refSource = nullptr;  // set only by threading the reference
  Vertex* refSink = nullptr;
  int* vertexIdCounter;
};

using SeqGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
 public:
  // Throws "kmerSize must >= 1" for k < 1. The capacity is checked when the
  // first edge is made.
  SeqKmerGraph(int kmerSize, int* vertexIdCounter, int singleSampleCapacity)
      : SeqBaseGraph(kmerSize, vertexIdCounter), singleSampleCapacity(singleSampleCapacity) {}

  // An edge value with this graph's capacity and {multiplicity} as counts.
  MultiSampleEdge createEdge(bool isRef, int multiplicity) const {
    return MultiSampleEdge(isRef, multiplicity, singleSampleCapacity);
  }

  // Ends the current sample on every edge, in edge-list order.
  void closeSampleCounts();

  int singleSampleCapacity;
};

using SeqVertex = SeqGraph::Vertex;
using SeqEdge = SeqGraph::Edge;
using KmerVertex = SeqKmerGraph::Vertex;
using KmerEdge = SeqKmerGraph::Edge;

// Reference-end rules. With a cached end, only that vertex qualifies.
// Otherwise a vertex is the source when it has no incoming reference edge
// and an outgoing one, or when it is the graph's only vertex; the sink is
// the mirror image.
template <class G>
bool isReferenceSource(const G& g, const typename G::Vertex* v) {
  if (g.refSource) return v == g.refSource;
  for (auto* e : v->in)
    if (e->data.isRef) return false;
  for (auto* e : v->out)
    if (e->data.isRef) return true;
  return g.vertexCount() == 1;
}

template <class G>
bool isReferenceSink(const G& g, const typename G::Vertex* v) {
  if (g.refSink) return v == g.refSink;
  for (auto* e : v->out)
    if (e->data.isRef) return false;
  for (auto* e : v->in)
    if (e->data.isRef) return true;
  return g.vertexCount() == 1;
}

// The cached end when set (removing a vertex clears a cache that names it);
// else the first vertex in list order that satisfies the rule; else null.
template <class G>
typename G::Vertex* findReferenceSource(const G& g) {
  if (g.refSource) return g.refSource;
  for (auto* v = g.firstVertex(); v; v = v->next)
    if (isReferenceSource(g, v)) return v;
  return nullptr;
}

template <class G>
typename G::Vertex* findReferenceSink(const G& g) {
  if (g.refSink) return g.refSink;
  for (auto* v = g.firstVertex(); v; v = v->next)
    if (isReferenceSink(g, v)) return v;
  return nullptr;
}

// The existing edge s -> t unchanged, or a new edge initialised from the
// prototype's flag, multiplicity and capacity; a new reference edge marks
// both vertices as on the reference.
KmerEdge* addEdgeOnce(SeqKmerGraph& g, KmerVertex* s, KmerVertex* t, const MultiSampleEdge& proto);

// Sequence-graph edge insertion: an existing s -> t edge gains the value's
// multiplicity and, if the value is a reference edge, becomes one (the
// vertices' flags stay); otherwise a new edge is appended, and a reference
// edge marks both vertices as on the reference.
SeqEdge* mergeEdge(SeqGraph& g, SeqVertex* s, SeqVertex* t, const SimpleEdge& value);

// Removes every vertex, in list order, that has no edges and is not the
// reference source.
template <class G>
void removeSingletonOrphanVertices(G& g) {
  for (auto* v : g.vertexList())
    if (v->in.empty() && v->out.empty() && !isReferenceSource(g, v)) g.removeVertex(v);
}

// Cuts non-reference branches that hang off the reference ends: walks back
// from the source and forward from the sink over non-reference edges,
// removing them, then drops the vertices left without edges. Does nothing
// when either end is missing.
void dropNonReferenceEnds(SeqGraph& g);

// Vertex names used in messages and Graphviz output: "MV_<id>_<k bases>" and
// "SV_<id>_<sequence>".
std::string vertexName(const KmerVertex* v);
std::string vertexName(const SeqVertex* v);
// Graphviz label text: the last base of the k-mer when the vertex has an
// in-edge, the whole k-mer otherwise; a sequence vertex's sequence.
std::string vertexLabel(const KmerVertex* v);
std::string vertexLabel(const SeqVertex* v);

}  // namespace GRAPH
