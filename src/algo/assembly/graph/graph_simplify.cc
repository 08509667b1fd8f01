/*
 * Shrinks a sequence graph by rewriting it until no rule applies, or until a pass limit or a
 * repeated state ends the work. simplifyGraph joins plain chains once and then runs passes of five
 * rules: diamonds, tails, shared suffixes, identical predecessors and chains. A rule checks the
 * surroundings of a vertex, then puts new vertices with copied edges in place of the old ones. New
 * vertices draw ids from a counter that split graphs and clones share, and both the `tried` set
 * and sameStructure rely on these ids.
 */
#include "algo/assembly/graph/graph_simplify.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "algo/assembly/graph/graph_dot.h"
#include "algo/assembly/graph/graph_dump_check.h"
#include "base/logging.h"
#include "base/message.h"

namespace GRAPH {

namespace {

Logger logger("SeqGraphUtil");

SeqStringVertex newValue(SeqGraph& g, std::string sequence) {
  SeqStringVertex v;
  v.sequence = std::move(sequence);
  v.id = g.nextVertexId();
  return v;
}

SeqVertex* addNew(SeqGraph& g, std::string sequence) {
  return addSequenceVertex(g, newValue(g, std::move(sequence)));
}

void copyEdge(SeqGraph& g, SeqVertex* s, SeqVertex* t, const SeqEdge* e) {
  mergeEdge(g, s, t, SimpleEdge(e->data.multiplicity, e->data.isRef));
}

std::vector<SeqVertex*> successors(const SeqVertex* v) {
  std::vector<SeqVertex*> out;
  out.reserve(v->out.size());
  for (SeqEdge* e : v->out) out.push_back(e->target);
  return out;
}

std::vector<SeqVertex*> predecessors(const SeqVertex* v) {
  std::vector<SeqVertex*> out;
  out.reserve(v->in.size());
  for (SeqEdge* e : v->in) out.push_back(e->source);
  return out;
}

// Calls `op` on vertices from the first; after a change starts over; ends
// after a walk without change. True when anything changed.
bool repeatUntilDone(SeqGraph& g, const std::function<bool(SeqVertex*)>& op) {
  bool any = false;
  for (bool changed = true; changed;) {
    changed = false;
    for (SeqVertex* v = g.firstVertex(); v; v = v->next)
      if (op(v)) {
        // `op` may have removed v, so v->next must not be read after a change.
        changed = any = true;
        break;
      }
  }
  return any;
}

void dumpStage(const SeqGraph& g, const std::string& prefix, const char* stage, int pass) {
  char name[64];
  snprintf(name, sizeof name, stage, pass);
  print_message("%s%s\n", prefix.c_str(), name);
  writeGraphviz(g, message_stream(), 0, true);
}

}  // namespace

SeqVertex* addSequenceVertex(SeqGraph& g, const SeqStringVertex& value) {
  SeqStringVertex v = value;
  v.onReference = false;
  return g.addVertex(v);
}

// Copies vertices and edges in list order and keeps the ids, which sameStructure depends on. The
// caller owns the result.
SeqGraph* cloneSequenceGraph(const SeqGraph& g) {
  auto copy = std::make_unique<SeqGraph>(g.kmerSize, g.vertexIdCounter);
  std::unordered_map<const SeqVertex*, SeqVertex*> map;
  for (SeqVertex* v = g.firstVertex(); v; v = v->next) map[v] = addSequenceVertex(*copy, v->data);
  for (SeqEdge* e = g.firstEdge(); e; e = e->next)
    mergeEdge(*copy, map[e->source], map[e->target], e->data);
  return copy.release();
}

// Compares by list position: the nth vertices must have equal ids, and the nth edges equal values
// and paired ends. Sequences are not compared. The counts are checked first, so y cannot run out
// before x.
bool sameStructure(const SeqGraph& a, const SeqGraph& b) {
  if (a.kmerSize != b.kmerSize || a.vertexCount() != b.vertexCount() ||
      a.edgeCount() != b.edgeCount())
    return false;
  std::unordered_map<const SeqVertex*, const SeqVertex*> pair;
  for (SeqVertex *x = a.firstVertex(), *y = b.firstVertex(); x; x = x->next, y = y->next) {
    if (x->data.id != y->data.id) return false;
    pair[x] = y;
  }
  for (SeqEdge *x = a.firstEdge(), *y = b.firstEdge(); x; x = x->next, y = y->next) {
    if (x->data.multiplicity != y->data.multiplicity || x->data.isRef != y->data.isRef)
      return false;
    if (pair[x->source] != y->source || pair[x->target] != y->target) return false;
  }
  return true;
}

// Takes the longest common prefix first, then the longest common suffix within what the prefix
// leaves of the shortest sequence, so that the two never overlap. AAT and AAAT give prefix AA and
// suffix T, although both also end in AAT.
SplitSharedSequence::SplitSharedSequence(SeqGraph& graph, const std::vector<SeqVertex*>& toSplits)
    : graph(graph), toSplits(toSplits) {
  if (toSplits.size() < 2) throw std::runtime_error("number of toSplits < 2");
  size_t m = toSplits[0]->data.sequence.size();
  for (SeqVertex* v : toSplits) m = std::min(m, v->data.sequence.size());
  const std::string& first = toSplits[0]->data.sequence;
  size_t p = 0;
  for (; p < m; ++p) {
    bool same = true;
    for (SeqVertex* v : toSplits)
      if (v->data.sequence[p] != first[p]) {
        same = false;
        break;
      }
    if (!same) break;
  }
  size_t s = 0;
  if (p < m) {
    for (; s < m - p; ++s) {
      bool same = true;
      char c = first[first.size() - 1 - s];
      for (SeqVertex* v : toSplits) {
        const std::string& q = v->data.sequence;
        if (q[q.size() - 1 - s] != c) {
          same = false;
          break;
        }
      }
      if (!same) break;
    }
  }
  prefix = first.substr(0, p);
  suffix = first.substr(first.size() - s);
}

SplitSharedSequence::~SplitSharedSequence() = default;

// Builds prefix -> middles -> suffix in a graph of its own that shares the id counter; no vertex
// or edge of `graph` changes until applySplitGraph copies the result over. Ids are drawn in the
// order prefix, suffix, middles.
void SplitSharedSequence::buildSplitGraph() {
  splitGraph.reset();
  middles.clear();
  splitGraph = std::make_unique<SeqGraph>(graph.kmerSize, graph.vertexIdCounter);
  SeqGraph& sg = *splitGraph;
  prefixVertex = addNew(sg, prefix);
  suffixVertex = addNew(sg, suffix);
  for (SeqVertex* v : toSplits) {
    // Multiplicity 0 stands for a side without exactly one edge, such as the open end of a tail;
    // the reference flag then comes from the vertex.
    SimpleEdge inValue(0, v->data.onReference), outValue(0, v->data.onReference);
    if (v->in.size() == 1) inValue = SimpleEdge(v->in[0]->data.multiplicity, v->in[0]->data.isRef);
    if (v->out.size() == 1)
      outValue = SimpleEdge(v->out[0]->data.multiplicity, v->out[0]->data.isRef);
    long r = static_cast<long>(v->data.sequence.size()) - static_cast<long>(suffix.size()) -
             static_cast<long>(prefix.size());
    // Nothing is left between prefix and suffix, so one direct edge stands for both sides: 3 in
    // and 4 out give 7.
    if (r < 1) {
      mergeEdge(sg, prefixVertex, suffixVertex,
                SimpleEdge(inValue.multiplicity + outValue.multiplicity,
                           inValue.isRef || outValue.isRef));
    } else {
      SeqVertex* middle = addNew(sg, v->data.sequence.substr(prefix.size(), r));
      middles.push_back(middle);
      mergeEdge(sg, prefixVertex, middle, inValue);
      mergeEdge(sg, middle, suffixVertex, outValue);
    }
  }
}

// Puts the split graph between `top` and `bottom`, either of which may be null, in place of the
// split vertices. `outer` maps each split-graph vertex to its counterpart in `graph`.
void SplitSharedSequence::applySplitGraph(SeqVertex* top, SeqVertex* bottom) {
  if (!splitGraph) throw std::runtime_error("splitGraph is NULL");
  for (SeqVertex* v : toSplits) graph.removeVertex(v);
  std::unordered_map<const SeqVertex*, SeqVertex*> outer;
  for (SeqVertex* m : middles) outer[m] = addSequenceVertex(graph, m->data);

  bool onlyDirect = prefixVertex->out.size() == 1 && prefixVertex->out[0]->target == suffixVertex;
  // An end vertex is added even with an empty sequence when there is no outer vertex to attach the
  // middles to. If the prefix-suffix edge is the only one, there are no middles and no need for
  // it.
  bool needPrefix = !prefix.empty() || (!top && !onlyDirect);
  bool needSuffix = !suffix.empty() || (!bottom && !onlyDirect);

  if (needPrefix) {
    SeqVertex* copy = addSequenceVertex(graph, prefixVertex->data);
    outer[prefixVertex] = copy;
    if (top) {
      bool ref = false;
      for (SeqEdge* e : prefixVertex->out) ref = ref || e->data.isRef;
      mergeEdge(graph, top, copy, SimpleEdge(1, ref));
    }
  } else {
    outer[prefixVertex] = top;
  }
  if (needSuffix) {
    SeqVertex* copy = addSequenceVertex(graph, suffixVertex->data);
    outer[suffixVertex] = copy;
    if (bottom) {
      bool ref = false;
      for (SeqEdge* e : suffixVertex->in) ref = ref || e->data.isRef;
      mergeEdge(graph, copy, bottom, SimpleEdge(1, ref));
    }
  } else {
    outer[suffixVertex] = bottom;
  }

  if (SeqVertex* t = outer[prefixVertex]) {
    for (SeqEdge* e : prefixVertex->out) {
      // The suffix has no counterpart when all sequences are equal and `bottom` is null; the edge
      // would have no target.
      if (e->target == suffixVertex && !outer[suffixVertex]) continue;
      copyEdge(graph, t, outer[e->target], e);
    }
  }
  if (SeqVertex* b = outer[suffixVertex]) {
    for (SeqEdge* e : suffixVertex->in) {
      if (e->source == prefixVertex) continue;
      copyEdge(graph, outer[e->source], b, e);
    }
  }
}

// Handles top -> middles -> bottom where the middles have no other neighbours and `bottom` has no
// other in-edges. If the first middle has no out-edge, `bottom` is null, but that middle's own
// check returns before it is used.
bool collapseDiamond(SeqGraph& g, SeqVertex* top) {
  std::vector<SeqVertex*> middles = successors(top);
  if (middles.size() < 2) return false;
  SeqVertex* bottom = middles[0]->out.empty() ? nullptr : middles[0]->out[0]->target;
  for (SeqVertex* m : middles) {
    if (m->in.size() != 1 || m->out.empty()) return false;
    for (SeqEdge* e : m->out)
      if (e->target != bottom) return false;
  }
  if (bottom->in.size() != middles.size()) return false;
  SplitSharedSequence split(g, middles);
  if (split.prefix.empty() && split.suffix.empty()) {
    // The split's two end vertices would have drawn these ids.
    *g.vertexIdCounter += 2;
    return false;
  }
  split.buildSplitGraph();
  split.applySplitGraph(top, bottom);
  return true;
}

bool collapseTails(SeqGraph& g, SeqVertex* top) {
  std::vector<SeqVertex*> tails = successors(top);
  if (tails.size() < 2) return false;
  for (SeqVertex* t : tails)
    if (!t->out.empty() || t->in.size() > 1) return false;
  SplitSharedSequence split(g, tails);
  // One end must share at least 10 bases: a common prefix of 9 with a common suffix of 4 does not
  // qualify.
  if (split.prefix.size() < 10 && split.suffix.size() < 10) return false;
  split.buildSplitGraph();
  split.applySplitGraph(top, nullptr);
  return true;
}

// Cuts the common end off the predecessors of `bottom`, giving each its own S vertex;
// mergeIdenticalPredecessors can later fold these equal vertices into `bottom`. Refused if a
// predecessor has another successor or `bottom` leads straight back to it.
bool splitSharedSuffix(SeqGraph& g, SeqVertex* bottom) {
  if (!bottom) throw std::runtime_error("v is NULL_Vertex");
  if (bottom->in.size() < 2) return false;
  std::vector<SeqVertex*> toSplit = predecessors(bottom);
  for (SeqVertex* m : toSplit) {
    if (m == bottom || m->out.size() != 1 || m->out[0]->target != bottom) return false;
    for (SeqEdge* e : bottom->out)
      if (e->target == m) return false;
  }
  const std::string& first = toSplit[0]->data.sequence;
  size_t shortest = first.size();
  for (SeqVertex* m : toSplit) shortest = std::min(shortest, m->data.sequence.size());
  size_t s = 0;
  for (; s < shortest; ++s) {
    char c = first[first.size() - 1 - s];
    bool same = true;
    for (SeqVertex* m : toSplit) {
      const std::string& q = m->data.sequence;
      if (q[q.size() - 1 - s] != c) {
        same = false;
        break;
      }
    }
    if (!same) break;
  }
  std::string suffix = first.substr(first.size() - s);
  g.nextVertexId();  // drawn here whatever follows
  if (suffix.empty()) return false;
  for (SeqVertex* m : toSplit)
    if (isReferenceSource(g, m)) {
      if (m->data.sequence.size() == suffix.size()) return false;
      break;
    }
  bool allSuffix = true;
  for (SeqVertex* m : toSplit) allSuffix = allSuffix && m->data.sequence.size() == suffix.size();
  // Each predecessor would be replaced by an identical vertex with a new id, a change without
  // progress.
  if (allSuffix) return false;

  // For suffix GT, ACGT becomes AC -> GT and AC takes the in-edges; a predecessor that is just GT
  // becomes a lone S that takes them itself.
  for (SeqVertex* m : toSplit) {
    SeqVertex* S = addNew(g, suffix);
    SeqEdge* o = m->out[0];
    SeqVertex* target = S;
    if (m->data.sequence.size() > suffix.size()) {
      SeqVertex* P = addNew(g, m->data.sequence.substr(0, m->data.sequence.size() - suffix.size()));
      mergeEdge(g, P, S, SimpleEdge(1, o->data.isRef));
      target = P;
    }
    copyEdge(g, S, bottom, o);
    for (SeqEdge* e : m->in) copyEdge(g, e->source, target, e);
  }
  // Removing the split vertices removes the edges the rewrite replaced.
  for (SeqVertex* m : toSplit) g.removeVertex(m);
  return true;
}

// `tried` keeps ids across the restarts of the walk, so a vertex is tested once per set; vertices
// made by a split have new ids and get their own turn.
bool splitSuffixes(SeqGraph& g, std::set<int>& tried) {
  return repeatUntilDone(g, [&](SeqVertex* v) {
    if (!tried.insert(v->data.id).second) return false;
    return splitSharedSuffix(g, v);
  });
}

// Two predecessors GT of a vertex CA become one GTCA that takes the in-edges of both. A single
// predecessor qualifies too; one without in-edges blocks the merge.
bool mergeIdenticalPredecessors(SeqGraph& g, SeqVertex* v) {
  std::vector<SeqVertex*> preds = predecessors(v);
  if (preds.empty()) return false;
  for (SeqVertex* p : preds)
    if (p->in.empty() || p->out.size() != 1 || p->out[0]->target != v ||
        p->data.sequence != preds[0]->data.sequence)
      return false;
  SeqVertex* n = addNew(g, preds[0]->data.sequence + v->data.sequence);
  for (SeqVertex* p : preds)
    for (SeqEdge* e : p->in) copyEdge(g, e->source, n, e);
  for (SeqEdge* e : v->out) copyEdge(g, n, e->target, e);
  for (SeqVertex* p : preds) g.removeVertex(p);
  g.removeVertex(v);
  return true;
}

bool joinChains(SeqGraph& g) {
  // Starts are gathered first because joining changes the vertex list. No chain swallows another
  // start: a vertex whose one in-edge comes from a vertex with a single out-edge fails the start
  // test.
  std::vector<SeqVertex*> starts;
  for (SeqVertex* v = g.firstVertex(); v; v = v->next)
    if (v->out.size() == 1 && (v->in.size() != 1 || v->in[0]->source->out.size() > 1))
      starts.push_back(v);
  bool any = false;
  std::vector<SeqVertex*> chain;
  for (SeqVertex* s : starts) {
    chain.assign(1, s);
    while (chain.back()->out.size() == 1) {
      SeqVertex* t = chain.back()->out[0]->target;
      // Stops at a merge, at a self-loop and where the reference flag changes, so a chain never
      // mixes reference and other vertices.
      if (t->in.size() != 1 || t == chain.back() || t->data.onReference != s->data.onReference)
        break;
      chain.push_back(t);
    }
    if (chain.size() == 1) continue;
    std::string sequence;
    for (SeqVertex* v : chain) sequence += v->data.sequence;
    SeqVertex* n = addNew(g, std::move(sequence));
    for (SeqEdge* e : chain.back()->out) copyEdge(g, n, e->target, e);
    for (SeqEdge* e : chain.front()->in) copyEdge(g, e->source, n, e);
    for (SeqVertex* v : chain) g.removeVertex(v);
    any = true;
  }
  return any;
}

bool simplifyPass(SeqGraph& g, int pass, const std::string& prefix, bool debug) {
  auto diamonds = [&] { return repeatUntilDone(g, [&](SeqVertex* v) { return collapseDiamond(g, v); }); };
  auto tails = [&] { return repeatUntilDone(g, [&](SeqVertex* v) { return collapseTails(g, v); }); };
  auto splits = [&] {
    std::set<int> tried;
    return splitSuffixes(g, tried);
  };
  auto merges = [&] {
    return repeatUntilDone(g, [&](SeqVertex* v) { return mergeIdenticalPredecessors(g, v); });
  };
  // The || chain ends the pass at the first rule that changed something, so a later rule runs only
  // when the earlier ones found nothing, and false means that all five did. With `debug`, |= runs
  // every rule in each pass, with dumps between them.
  if (!debug) return diamonds() || tails() || splits() || merges() || joinChains(g);

  dumpStage(g, prefix, "simplifyGraph.%d.1.dot", pass);
  bool changed = diamonds();
  dumpStage(g, prefix, "simplifyGraph.%d.2.diamonds.dot", pass);
  changed |= tails();
  dumpStage(g, prefix, "simplifyGraph.%d.2.tails.dot", pass);
  changed |= splits();
  dumpStage(g, prefix, "simplifyGraph.%d.3.split_suffix.dot", pass);
  changed |= merges();
  dumpStage(g, prefix, "simplifyGraph.%d.4.merge_suffix.dot", pass);
  changed |= joinChains(g);
  return changed;
}

void simplifyGraph(bool debug, SeqGraph& g, const std::string& prefix, int maxPasses,
                   const std::string& debugDir, int passLimit) {
  joinChains(g);
  if (maxPasses <= 0) return;
  std::unique_ptr<SeqGraph> snapshot;
  for (int i = 0;;) {
    if (!simplifyPass(g, i, prefix, debug)) return;
    // The first snapshot is taken at i = 6 and first compared at i = 7.
    if (i >= 6) {
      if (snapshot && sameStructure(*snapshot, g)) return;
      snapshot.reset(cloneSequenceGraph(g));
    }
    ++i;
    // maxPasses ends the work quietly and is tested first, so passLimit can throw only when it is
    // the smaller: limits of 200 and 100 can throw after 100 passes, 50 and 100 cannot.
    if (i == maxPasses) return;
    if (i < passLimit) continue;
    if (debug) {
      logger.log(LOG_WARN,
                 "Infinite loop detected in simpliciation routines.  Writing current graph to "
                 "debugMeMark.dot");
      const std::string path = (debugDir.empty() ? std::string() : debugDir + "/") + prefix + "debugMeMark.dot";
      if (FILE* f = fopen(path.c_str(), "w")) {
        writeGraphviz(g, f, 0, true);
        // The comparison waits until the file is closed, when its buffered text has been written.
        // A mismatch throws from here, in place of the error below.
        if (fclose(f) != 0)
          logger.log(LOG_WARN, "could not write %s", path.c_str());
        else
          checkGraphFile(path);
      } else {
        logger.log(LOG_WARN, "could not write %s", path.c_str());
      }
    }
    throw std::runtime_error("Infinite loop detected in simplification routines for kmer graph " +
                             std::to_string(g.kmerSize));
  }
}

}  // namespace GRAPH
