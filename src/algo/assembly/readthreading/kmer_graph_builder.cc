/*
 * Collects stretches of sequence, turns them into k-mer ids and walks those ids through a graph,
 * creating vertices and edges or adding support to the ones already there. AssemblyReadSet only
 * gathers pointers, and build then works in three passes: ids, repeat counts, threading. The order
 * matters, because the arrays are sized by the finished table and the finished counts decide
 * between a shared and a fresh vertex. The reference has to lead the read set, since the repeat
 * test looks at the first sequence kept.
 */
#include "algo/assembly/readthreading/kmer_graph_builder.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/assembly/graph/graph_dot.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"

using GRAPH::KmerEdge;
using GRAPH::KmerVertex;
using GRAPH::SeqKmerGraph;

const char* const kUnnamedSampleKey = "XXX_UNNAMED_XXX";

namespace {
// Reads whose read group names no sample: one group of their own, apart
// from the reference's.
const char* const kNoSampleKey = "XXX_NO_SAMPLE_XXX";

// The quality byte is read as signed, so 200 becomes -56 and fails a minimum of 10.
inline bool usableBase(char b, uint8_t q, int8_t minQual) {
  return kmerBaseClass(b) < 4 && static_cast<int8_t>(q) >= minQual;
}
}  // namespace

const char* readSampleKey(const Read& read) {
  if (read.readGroup && read.readGroup->sample) return read.readGroup->sample;
  return kNoSampleKey;
}

void AssemblyReadSet::addSequence(const char* sampleKey, const char* name, const char* bases,
                                  int start, int stop, int count, bool isRef) {
  sequences.push_back(PendingSequence{sampleKey, name, bases, start, stop, count, isRef});
}

void AssemblyReadSet::addRead(int length, const char* bases, const uint8_t* quals,
                              const char* name, const char* sampleKey) {
  int i = 0;
  while (i < length) {
    while (i < length && !usableBase(bases[i], quals[i], minBaseQuality)) ++i;
    // With minLength 3, ACNGTT gives the runs AC, which is dropped, and GTT, which is stored as
    // bases + 3 with stop 3. After trailing unusable bases s equals i, and the i > s test keeps
    // that empty run out even when minLength is 0.
    int s = i;
    while (i < length && usableBase(bases[i], quals[i], minBaseQuality)) ++i;
    // Each run is its own sequence: k-mers never reach into unusable bases.
    if (i - s >= minLength && i > s) addSequence(sampleKey, name, bases + s, 0, i - s, 1, false);
  }
}

void AssemblyReadSet::addReadRange(Read& read, int begin, int end, const uint8_t* quals) {
  addRead(end - begin, read.getBases() + begin, quals, read.name, readSampleKey(read));
}

KmerVertex* KmerGraphBuilder::newVertex(SeqKmerGraph& g, int64_t id, bool registerUnique) {
  GRAPH::MultiSampleKmerVertex value;
  value.kmer = table.kmer(id);
  value.kmerId = id;
  value.id = g.nextVertexId();
  KmerVertex* v = g.addVertex(value);
  if (registerUnique) uniqueVertices[id] = v;
  return v;
}

int KmerGraphBuilder::threadingStart(const Threaded& s) const {
  if (s.seq->isRef) return 0;
  // The last k-mer is no candidate, as a walk begun there would have no step to take: with stop 10
  // and k 4 the ids run from 0 to 6 but the search ends at 5.
  for (int i = s.seq->start; i < s.seq->stop - kmerSize; ++i) {
    int64_t id = s.ids[i];
    bool ok = startOnlyAtExistingVertex ? uniqueVertices[id] != nullptr : repeatCounts[id] == 0;
    if (ok) return i;
  }
  return -1;
}

// Adds support to the edges that spell the start k-mer's earlier bases, which the forward walk
// does not cover. For ACGT and k 4, pos starts at 2, so the walk goes back through predecessors
// ending in G, then C, then A, and ends when pos falls below 0.
void KmerGraphBuilder::reinforceIncomingEdges(KmerVertex* v, const char* kmerBases, int pos,
                                              int count) {
  // Iterative form of the walk back along matching predecessors.
  while (pos >= 0) {
    if (!countThroughBranches && v->in.size() != 1) return;
    KmerVertex* next = nullptr;
    for (KmerEdge* e : v->in) {
      const Kmer* k = e->source->data.kmer;
      if (k->bases[k->length - 1] != kmerBases[pos]) continue;
      e->data.addSupport(count);
      if (!countThroughBranches) {
        next = e->source;
      } else {
        // Each matching branch gets its own recursive walk; next stays null here, so the loop ends
        // after this level.
        reinforceIncomingEdges(e->source, kmerBases, pos - 1, count);
      }
    }
    if (!next) return;
    v = next;
    --pos;
  }
}

KmerVertex* KmerGraphBuilder::stepToKmer(SeqKmerGraph& g, KmerVertex* prev,
                                         const PendingSequence& seq, int64_t id) {
  KmerVertex* next;
  bool isRef;
  // The reference source is not joined from a later step: a sequence that comes to its k-mer gets
  // a separate vertex, left unregistered because the source holds the entry or the k-mer repeats.
  if (static_cast<int>(id) != static_cast<int>(refSourceKmerId) && uniqueVertices[id]) {
    if (seq.isRef)
      throw std::runtime_error("unique vertex merged into the reference graph " +
                               GRAPH::vertexName(prev) + " -> " +
                               GRAPH::vertexName(uniqueVertices[id]));
    next = uniqueVertices[id];
    isRef = false;
  } else {
    next = newVertex(g, id, repeatCounts[id] == 0 && !uniqueVertices[id]);
    isRef = seq.isRef;
  }
  GRAPH::MultiSampleEdge proto = g.createEdge(isRef, seq.count);
  if (KmerEdge* e = g.findEdge(prev, next)) {
    e->data.multiplicity += proto.multiplicity;
    if (proto.isRef) e->data.isRef = true;
  } else {
    g.addEdge(prev, next, proto);
    if (isRef) {
      prev->data.onReference = true;
      next->data.onReference = true;
    }
  }
  return next;
}

void KmerGraphBuilder::threadSequence(SeqKmerGraph& g, const Threaded& s) {
  int p = threadingStart(s);
  if (p < 0) return;
  const PendingSequence& seq = *s.seq;
  int64_t firstId = s.ids[p];
  KmerVertex* startVertex = uniqueVertices[firstId];
  if (!startVertex) startVertex = newVertex(g, firstId, repeatCounts[firstId] == 0);
  if (countBackwards)
    reinforceIncomingEdges(startVertex, startVertex->data.kmer->bases, kmerSize - 2, seq.count);
  KmerVertex* current = startVertex;
  for (int i = p + 1; i <= seq.stop - kmerSize; ++i) {
    int64_t id = s.ids[i];
    KmerEdge* follow = nullptr;
    // Existing edges come first: this is how sequences share the separate vertices of a repeated
    // k-mer, which uniqueVertices cannot find.
    for (KmerEdge* e : current->out)
      if (e->target->data.kmerId == id) {
        follow = e;
        break;
      }
    if (follow) {
      follow->data.addSupport(seq.count);
      current = follow->target;
    } else {
      current = stepToKmer(g, current, seq, id);
    }
  }
  if (seq.isRef) {
    if (refSourceKmerId != -1) {
      char buf[128];
      snprintf(buf, sizeof buf, "Found two refSources! prev: %d, new: %d ",
               static_cast<int>(refSourceKmerId), static_cast<int>(startVertex->data.kmerId));
      throw std::runtime_error(buf + GRAPH::vertexName(startVertex));
    }
    refSourceKmerId = s.ids[seq.start];
    g.refSource = startVertex;
    g.refSink = current;
  }
}

SeqKmerGraph* KmerGraphBuilder::build(int* vertexIdCounter, int debugFlags) {
  refSourceKmerId = -1;
  built = false;
  debugCounter_ = 0;
  auto graph = std::make_unique<SeqKmerGraph>(kmerSize, vertexIdCounter, singleSampleCapacity);

  std::vector<Group> groups;
  {
    PROFILE_SCOPE(t, "\"assemble_kg_build_prepare\"");
    for (const PendingSequence& seq : reads.sequences) {
      if (seq.stop - seq.start < kmerSize) continue;
      Group* g = nullptr;
      for (Group& x : groups)
        if (x.sampleKey == seq.sampleKey) {
          g = &x;
          break;
        }
      if (!g) {
        // Groups keep the order of first sight. The pointer g is good only until the next
        // push_back, which may move the groups.
        groups.push_back(Group{seq.sampleKey, {}});
        g = &groups.back();
      }
      g->sequences.push_back(Threaded{&seq, {}});
      // Ids are computed from position 0, not from start, so ids[i] belongs to the k-mer at bases
      // + i.
      computeKmerIds(seq.bases, seq.stop, seq.isRef, kmerSize, table, g->sequences.back().ids);
    }
    repeatCounts.assign(table.count, 0);
    uniqueVertices.assign(table.count, nullptr);
  }

  bool referenceRepeats = false;
  {
    PROFILE_SCOPE(t, "\"assemble_kg_build_calcsize\"");
    // Per k-mer, the last sequence it was seen in and the last one counted
    // as repeating it (sequence numbers from 1): one pass per sequence.
    seenIn_.assign(table.count, 0);
    countedIn_.assign(table.count, 0);
    int32_t number = 0;
    bool first = true;
    for (const Group& g : groups)
      for (const Threaded& s : g.sequences) {
        ++number;
        // For ids 5 7 5 5 in one sequence, the second 5 raises repeatCounts[5] to 1 and the third
        // changes nothing, so a count is a number of sequences and not of extra occurrences.
        for (int64_t id : s.ids) {
          if (seenIn_[id] != number) {
            seenIn_[id] = number;
          } else if (countedIn_[id] != number) {
            countedIn_[id] = number;
            ++repeatCounts[id];
          }
        }
        if (first) {
          referenceRepeats = std::any_of(repeatCounts.begin(), repeatCounts.end(),
                                         [](int c) { return c != 0; });
          first = false;
        }
      }
  }
  if (referenceRepeats && !allowRepeatsInReference) return nullptr;

  {
    PROFILE_SCOPE(t, "\"assemble_kg_build_threading\"");
    for (const Group& g : groups) {
      for (const Threaded& s : g.sequences) {
        threadSequence(*graph, s);
        if (debugFlags & 0x20) {
          print_message("threading_%d.%d.%s.%s_%d_%d.dot\n", kmerSize, debugCounter_++,
                  g.sampleKey, s.seq->name ? s.seq->name : "", s.seq->start, s.seq->stop);
          GRAPH::writeKmerGraphDot(*graph, message_stream());
        }
      }
      graph->closeSampleCounts();
    }
  }
  built = true;
  for (KmerVertex* v : uniqueVertices)
    if (v) v->data.info = '+';
  return graph.release();
}
