/*
 * Threads the reference and the reads into a k-mer graph at several k, turns each accepted graph
 * into a cleaned sequence graph and takes haplotypes from paths through it. assemble drives this:
 * buildGraphs calls buildGraph per k, the reference path is checked in each usable graph, then
 * findHaplotypes runs. One read set serves every k, while the k-mer table and graph live for one k
 * only. Results travel as raw owning pointers, and assemble deletes those that out does not hold
 * at the end.
 */
#include "algo/assembly/readthreading/read_threading_assembler.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "algo/assembly/graph/chain_pruning.h"
#include "algo/assembly/graph/dangling_branches.h"
#include "algo/assembly/graph/graph_dot.h"
#include "algo/assembly/graph/graph_dump_check.h"
#include "algo/assembly/graph/seq_graph_ops.h"
#include "base/logging.h"
#include "base/profile.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"

using GRAPH::KmerEdge;
using GRAPH::KmerVertex;
using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;

namespace {

Logger logger("HCAssembler");

}  // namespace

// Depth-first search with its own stack, so a long chain of vertices does not deepen the call
// stack.
bool hasCycle(SeqKmerGraph& g) {
  // color: 0 unvisited, 1 on the current search path, 2 done.
  for (KmerVertex* v = g.firstVertex(); v; v = v->next) v->color = 0;
  std::vector<std::pair<KmerVertex*, size_t>> stack;
  for (KmerVertex* root = g.firstVertex(); root; root = root->next) {
    if (root->color) continue;
    root->color = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [v, next] = stack.back();
      if (next < v->out.size()) {
        // The edge index is advanced before the push, which may move the stack and leave v and
        // next dangling. A target still on the path, v itself included, closes a cycle.
        KmerVertex* t = v->out[next++]->target;
        if (t->color == 1) return true;
        if (t->color == 0) {
          t->color = 1;
          stack.emplace_back(t, 0);
        }
      } else {
        v->color = 2;
        stack.pop_back();
      }
    }
  }
  return false;
}

// With debugFlags at 0 the message is dropped, and a k that threw looks the same as one that gave
// no graph.
void ReadThreadingAssembler::logError(const char* what) const {
  if (settings.debugFlags) logger.log(LOG_ERROR, "%s", what);
}

std::string ReadThreadingAssembler::toString() const {
  std::string s = "ReadThreadingAssembler{kmerSizes=[";
  for (int k : settings.kmerSizes) s += std::to_string(k) + " ";
  return s + "]}";
}

void ReadThreadingAssembler::addReferenceAndGiven(AssemblyReadSet& set, const Haplotype& ref,
                                                  const std::vector<Haplotype*>& given) const {
  // The reference goes in first: build takes the first sequence's repeats for the reference's, and
  // a reference threaded after other sequences could throw on meeting one of their shared
  // vertices.
  set.addSequence(kUnnamedSampleKey, "ref", ref.bases, 0, static_cast<int>(ref.len), 1, true);
  for (const Haplotype* h : given)
    set.addSequence(kUnnamedSampleKey, "activeAllele", h->bases, 0, static_cast<int>(h->len),
                    settings.givenAlleleCount, false);
}

namespace {

// A run shorter than this holds no k-mer at any configured size; with no sizes the limit is 0.
int smallestK(const std::vector<int>& sizes) {
  return sizes.empty() ? 0 : *std::min_element(sizes.begin(), sizes.end());
}

}  // namespace

std::unique_ptr<AssemblyReadSet> ReadThreadingAssembler::addReads(
    const std::vector<ReadClip>& clips, const Haplotype& ref, const std::vector<Haplotype*>& given,
    FILE* debug) {
  PROFILE_SCOPE(t, "\"assemble_addRead\"");
  auto set = std::make_unique<AssemblyReadSet>(smallestK(settings.kmerSizes), settings.minBaseQuality);
  addReferenceAndGiven(*set, ref, given);
  if (debug) fputs("sorted read clips : \n", debug);
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& clip = clips[i];
    Read& read = *clip.read;
    // One buffer serves all clips, since the qualities are read only inside addReadRange while the
    // set keeps pointers to bases and names. A negative length counts as empty.
    buffer.resize(std::max(0, clip.readEnd - clip.readStart));
    // Over a linked mate's overlap: capped at 20 where the mates agree, 0
    // where they differ.
    const uint8_t* quals = clip.getQuals(buffer.data());
    if (debug) {
      const char* sample = read.readGroup && read.readGroup->sample ? read.readGroup->sample : "";
      fprintf(debug, "%s %d:%u:%s\n", sample, static_cast<int>(i), clip.refStart + 1,
              read.name ? read.name : "");
      const char* bases = read.getBases();
      fwrite(bases + clip.readStart, 1, clip.readEnd - clip.readStart, debug);
      fputs(" Q:", debug);
      for (int j = 0; j < clip.readEnd - clip.readStart; ++j) fputc(quals[j] + 33, debug);
      fputc('\n', debug);
    }
    set->addReadRange(read, clip.readStart, clip.readEnd, quals);
  }
  return set;
}

std::unique_ptr<AssemblyReadSet> ReadThreadingAssembler::addReads(
    const std::vector<ReadSequence>& reads, const Haplotype& ref,
    const std::vector<Haplotype*>& given) {
  PROFILE_SCOPE(t, "\"assemble_addRead\"");
  auto set = std::make_unique<AssemblyReadSet>(smallestK(settings.kmerSizes), settings.minBaseQuality);
  addReferenceAndGiven(*set, ref, given);
  for (const ReadSequence& r : reads) set->addRead(r.length, r.bases, r.quals, r.name, r.sampleKey);
  return set;
}

// Tells three outcomes apart: a result object, null when this k's graph is rejected, and an
// exception on failure. A reference shorter than k yields a NOTHING result, not null, so
// buildGraphs counts it as a result and makes no retries.
AssemblyResult* ReadThreadingAssembler::buildGraph(const AssemblyReadSet& reads, const Haplotype& ref,
                                                   int k, bool skipComplexityTest,
                                                   bool allowRepeatsInReference) {
  if (static_cast<int64_t>(ref.len) < k) return new AssemblyResult(AssemblyResult::NOTHING, nullptr);
  if (k <= 0) throw std::runtime_error("bad minkKmerSize");
  triedKmerSizes.push_back(k);
  GRAPH::GraphDebug debug{settings.debugFlags, settings.pruneFactor, settings.tempDir};
  const std::string loc = locationText(ref.loc);
  auto name = [&](const char* step) {
    return loc + "-sequenceGraph." + std::to_string(k) + "." + step + ".dot";
  };

  // Declared before kg so that it is destroyed after it on every early return and exception, as
  // the graph's vertices point at the table's records.
  KMerFactory table;
  KmerGraphBuilder builder(k, settings.singleSampleCapacity, table, reads);
  builder.allowRepeatsInReference = allowRepeatsInReference;
  // Without recovery a read may start only at a k-mer that already has a shared vertex, so it
  // opens no new head that nothing would join up later.
  builder.startOnlyAtExistingVertex = !settings.recoverDanglingBranches;
  std::unique_ptr<SeqKmerGraph> kg;
  {
    PROFILE_SCOPE(t, "\"assemble_buildGraph\"");
    kg.reset(builder.build(&kmerVertexIds, settings.debugFlags));
    if (kg) GRAPH::printGraph(debug, *kg, name("0.0.raw_readthreading_graph"));
  }
  {
    PROFILE_SCOPE(t, "\"assemble_kg_op1\"");
    // Cycles are looked for before pruning, so one made by weakly supported reads also rules out
    // this k.
    if (!kg || hasCycle(*kg)) return nullptr;
    if (!skipComplexityTest) {
      size_t repeated = std::count_if(builder.repeatCounts.begin(), builder.repeatCounts.end(),
                                      [](int c) { return c != 0; });
      size_t unique = std::count_if(builder.uniqueVertices.begin(), builder.uniqueVertices.end(),
                                    [](KmerVertex* v) { return v != nullptr; });
      // Shared k-mers must be at least four times the repeated ones: 10 repeated need 40, and 39
      // fail. With none repeated the test passes.
      if (unique < 4 * repeated) return nullptr;
    }
    if (settings.pruneFactor > 0) pruneLowWeightChains(*kg, settings.pruneFactor);
    GRAPH::printGraph(debug, *kg, name("0.0.pruneLowWeightChains"));
  }
  if (settings.recoverDanglingBranches) {
    PROFILE_SCOPE(t, "\"assemble_kg_op2\"");
    DanglingBranchRecoverer recoverer(*kg, table, -1);
    recoverer.recoverDanglingTails(settings.pruneFactor, settings.minDanglingLength);
    GRAPH::printGraph(debug, *kg, name("0.0.recoverDanglingTails"));
    if (settings.recoverDanglingHeads) {
      recoverer.recoverDanglingHeads(settings.pruneFactor, settings.minDanglingLength);
      GRAPH::printGraph(debug, *kg, name("0.0.recoverDanglingHeads"));
    }
  }
  {
    PROFILE_SCOPE(t, "\"assemble_kg_op3\"");
    GRAPH::removeVerticesOffReferencePaths(*kg);
    GRAPH::printGraph(debug, *kg, name("0.1.cleaned_readthreading_graph"));
  }
  std::unique_ptr<SeqGraph> sg;
  {
    PROFILE_SCOPE(t, "\"assemble_sg_create\"");
    sg.reset(GRAPH::kmerGraphToSequenceGraph(*kg, &seqVertexIds));
    GRAPH::printGraph(debug, *sg, name("0.1.initial_seqgraph"));
  }
  // The k-mer graph points into the table: it goes first.
  kg.reset();
  PROFILE_SCOPE(t, "\"assemble_sg_clean\"");
  GRAPH::printGraph(debug, *sg, name("0.2.initial_seqgraph"));
  GRAPH::dropNonReferenceEnds(*sg);
  int status = GRAPH::cleanSequenceGraph(*sg, debug);
  return new AssemblyResult(status, std::move(sg));
}

std::vector<AssemblyResult*> ReadThreadingAssembler::buildGraphs(const AssemblyReadSet& reads,
                                                                 const Haplotype& ref) {
  std::vector<AssemblyResult*> results;
  auto attempt = [&](int k, bool skipComplexity, bool allowRepeats) {
    // An ordinary exception costs only this k. On a dump mismatch the caller never gets the
    // vector, so the results built so far are freed first.
    try {
      if (AssemblyResult* r = buildGraph(reads, ref, k, skipComplexity, allowRepeats))
        results.push_back(r);
    } catch (const GraphDumpMismatch&) {
      // A failed dump check stops the run, not just this k.
      for (AssemblyResult* r : results) delete r;
      throw;
    } catch (const std::exception& e) {
      logError(e.what());
    }
  };
  for (int k : settings.kmerSizes) attempt(k, false, false);
  if (!results.empty() || settings.kmerSizes.empty()) return results;
  // No configured k gave a graph (repeats or cycles): larger k, the last
  // try without the complexity test and with repeated reference k-mers.
  int m = *std::max_element(settings.kmerSizes.begin(), settings.kmerSizes.end());
  // With a largest size of 25, a step of 10 and 3 retries this tries 35, 45 and 55 and stops at
  // the first result; only 55 is lenient, and even there a cycle is refused.
  for (int i = 1; i <= settings.kmerRetries && results.empty(); ++i) {
    bool last = i == settings.kmerRetries;
    attempt(m + i * settings.kmerRetryStep, last, last);
  }
  return results;
}

void ReadThreadingAssembler::findHaplotypes(const std::vector<AssemblyResult*>& usable,
                                            const Haplotype& ref, AssembledHaplotypes& out) {
  if (ref.len == 0) {
    logger.log(LOG_WARN, "Warning in Smith-Waterman: zero ref length");
    return;
  }
  std::vector<GraphPath> paths;
  for (AssemblyResult* r : usable) {
    try {
      findTopPaths(*r->graph, settings.maxPathsPerGraph, paths, settings.debugFlags & 4);
      PROFILE_SCOPE(t, "\"assemble_computecigar\"");
      addHaplotypesFromPaths(r, paths, out, ref, settings.maxPairwiseHaplotypes, alignScratch);
    } catch (const std::exception& e) {
      logError(e.what());
    }
  }
}

void ReadThreadingAssembler::assemble(const AssemblyReadSet& reads, const Haplotype& ref,
                                      AssembledHaplotypes& out) {
  // Added before any graph is built, so out has the reference even when every k fails.
  out.add(&ref);
  std::vector<AssemblyResult*> results;
  {
    PROFILE_SCOPE(t, "\"assemble\"");
    results = buildGraphs(reads, ref);
  }
  std::vector<AssemblyResult*> usable;
  {
    PROFILE_SCOPE(t, "\"checkGraph\"");
    for (AssemblyResult* r : results) {
      // This also skips NOTHING results, whose graph is null and must not be dereferenced below.
      if (r->status != AssemblyResult::USABLE) continue;
      try {
        // A graph that fails the check stays in results, so the clean-up at the end still frees
        // it.
        checkReferencePath(*r->graph, ref);
        usable.push_back(r);
      } catch (const std::exception& e) {
        logError(e.what());
      }
    }
  }
  try {
    PROFILE_SCOPE(t, "\"findHaplotype\"");
    findHaplotypes(usable, ref, out);
  } catch (...) {
    // findHaplotypes handles standard exceptions per graph itself; whatever else gets out must not
    // leak the results that out does not hold.
    for (AssemblyResult* r : results)
      if (!out.holds(r)) delete r;
    throw;
  }
  // Results that gave no haplotype were never filed.
  for (AssemblyResult* r : results)
    if (!out.holds(r)) delete r;
}
