#pragma once
// Simplification of a sequence graph, in place, until no rewrite applies:
// bubbles whose branches share sequence at their ends are folded (diamonds),
// sibling dead ends that share ten or more bases are folded (tails), the
// shared suffix of converging branches is split off (split_suffix),
// identical predecessors merge into their successor (merge_suffix), and
// unbranched chains become single vertices. Every rewrite makes new
// vertices (ids from the graph's shared counter) and carries multiplicities
// and reference flags over through mergeEdge, so no parallel edges appear.
//
// Runs on the assembly task's thread and touches only the graph, its copies
// and their shared id counter.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembly/graph/assembly_graph.h"

namespace GRAPH {

// Moves the sequence that sibling vertices share at their start and end
// into separate vertices (built in a private graph, then applied).
class SplitSharedSequence {
 public:
  // Throws std::runtime_error "number of toSplits < 2" for fewer than two.
  SplitSharedSequence(SeqGraph& graph, const std::vector<SeqVertex*>& toSplits);
  virtual ~SplitSharedSequence();
  SplitSharedSequence(const SplitSharedSequence&) = delete;
  SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;

  void buildSplitGraph();
  // Replaces the vertices to split by the split graph, hung below `top` and
  // above `bottom` (either may be null). Throws std::runtime_error
  // "splitGraph is NULL" before buildSplitGraph.
  void applySplitGraph(SeqVertex* top, SeqVertex* bottom);

  SeqGraph& graph;
  std::string prefix;
  std::string suffix;
  SeqVertex* prefixVertex = nullptr;
  SeqVertex* suffixVertex = nullptr;
  const std::vector<SeqVertex*>& toSplits;
  std::unique_ptr<SeqGraph> splitGraph;
  std::vector<SeqVertex*> middles;
};

// Appends a vertex with the value's sequence, info and id; not on the
// reference until mergeEdge says so.
SeqVertex* addSequenceVertex(SeqGraph& g, const SeqStringVertex& value);
// A copy with the same vertex and edge orders and ids; no cached ends.
SeqGraph* cloneSequenceGraph(const SeqGraph& g);
// Same k, same counts, same ids by list position, and edges paired by list
// position with equal multiplicity, flag and endpoints.
bool sameStructure(const SeqGraph& a, const SeqGraph& b);

bool collapseDiamond(SeqGraph& g, SeqVertex* top);
bool collapseTails(SeqGraph& g, SeqVertex* top);
bool splitSuffixes(SeqGraph& g, std::set<int>& tried);
// Throws std::runtime_error "v is NULL_Vertex" for a null vertex.
bool splitSharedSuffix(SeqGraph& g, SeqVertex* bottom);
bool mergeIdenticalPredecessors(SeqGraph& g, SeqVertex* v);
bool joinChains(SeqGraph& g);

// One pass of all stages; true when the graph changed. With `debug` every
// stage runs and the graph is dumped on standard error before the first
// and after each of the next four stages, each dump after a line of
// `prefix` and the stage name.
bool simplifyPass(SeqGraph& g, int pass, const std::string& prefix, bool debug);

// Runs passes until one changes nothing, a pass from index 7 on leaves the
// same structure as the one before, or `maxPasses` passes ran.
// `passLimit` (101) passes that all change the graph throw
// std::runtime_error "Infinite loop detected in simplification routines for
// kmer graph <k>"; with `debug` the graph is first written to the file
// `prefix`debugMeMark.dot, in `debugDir` or, when that is empty, in the
// working directory (where it outlives the run's temporary directory).
void simplifyGraph(bool debug, SeqGraph& g, const std::string& prefix, int maxPasses,
                   const std::string& debugDir = std::string(), int passLimit = 101);

}  // namespace GRAPH
