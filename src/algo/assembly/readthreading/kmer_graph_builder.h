#pragma once
// Threading sequences into a read-threading k-mer graph for one k.
//
// The pending sequences of a region (the reference first, then any given
// haplotypes, then the usable stretches of the reads) are grouped by sample,
// turned into k-mer ids, and threaded group by group: a k-mer that repeats
// inside no sequence is shared by all of them (one vertex), a repeated k-mer
// gets a fresh vertex at every occurrence, and every step along a sequence
// adds the sequence's count to the edge it uses. After each sample the
// per-sample counts of every edge are closed. A reference that repeats a
// k-mer makes the k unusable unless repeats are allowed.
//
// Everything here is used by one assembly task on one thread.

#include <cstdint>
#include <vector>

#include "algo/assembly/graph/assembly_graph.h"
#include "algo/assembly/readthreading/kmer_table.h"

class Read;

// One stretch of sequence to thread. Pointers are borrowed and must
// outlive the graph and its k-mer table.
struct PendingSequence {
  const char* sampleKey;  // compared by address
  const char* name;       // debug output only
  const char* bases;      // positions count from here
  int start;              // usable stretch [start, stop)
  int stop;
  int count;              // support one pass adds to each edge
  bool isRef;
};

// The sample key of the reference and of given haplotypes.
extern const char* const kUnnamedSampleKey;  // "XXX_UNNAMED_XXX"

class AssemblyReadSet {
 public:
  AssemblyReadSet(int minLength, int8_t minBaseQuality)
      : minLength(minLength), minBaseQuality(minBaseQuality) {}

  void addSequence(const char* sampleKey, const char* name, const char* bases, int start, int stop,
                   int count, bool isRef);
  // One entry (count 1, not reference) per usable run of at least
  // `minLength` bases. A base is usable when it is an upper-case A, C, G or
  // T and its quality (signed) is at least `minBaseQuality`; any other base
  // ends the run. `quals[i]` is the quality of `bases[i]`. Each entry's
  // `bases` points at its run's first base (start 0, stop = run length).
  void addRead(int length, const char* bases, const uint8_t* quals, const char* name,
               const char* sampleKey);
  // The same over read bases [begin, end); `quals` points at the quality of
  // base `begin`. The sample key is the read group's sample name.
  void addReadRange(Read& read, int begin, int end, const uint8_t* quals);

  int minLength;
  int8_t minBaseQuality;
  std::vector<PendingSequence> sequences;
};

// The key reads without a sample name share.
const char* readSampleKey(const Read& read);

class KmerGraphBuilder {
 public:
  // The table and the read set are borrowed for the build.
  KmerGraphBuilder(int kmerSize, int singleSampleCapacity, KMerFactory& table,
                   const AssemblyReadSet& reads)
      : kmerSize(kmerSize), singleSampleCapacity(singleSampleCapacity), table(table), reads(reads) {}

  // A new graph owned by the caller, or null when the reference repeats a
  // k-mer and repeats are not allowed. Debug bit 0x20 dumps the graph on
  // standard error after each threaded sequence. Throws std::runtime_error
  // for a second reference sequence, for a reference k-mer that already has
  // a unique vertex from another sequence, and for bad k or capacity.
  GRAPH::SeqKmerGraph* build(int* vertexIdCounter, int debugFlags);

  int kmerSize;
  int singleSampleCapacity;
  KMerFactory& table;
  const AssemblyReadSet& reads;
  bool countBackwards = true;
  bool countThroughBranches = false;
  bool allowRepeatsInReference = false;
  bool startOnlyAtExistingVertex = false;

  // After build: per k-mer id, in how many sequences it occurs more than
  // once; and the shared vertex of each k-mer that repeats nowhere.
  std::vector<int> repeatCounts;
  std::vector<GRAPH::KmerVertex*> uniqueVertices;
  int64_t refSourceKmerId = -1;
  bool built = false;

 private:
  struct Threaded {
    const PendingSequence* seq;
    std::vector<int64_t> ids;
  };
  struct Group {
    const char* sampleKey;
    std::vector<Threaded> sequences;
  };

  void threadSequence(GRAPH::SeqKmerGraph& g, const Threaded& s);
  int threadingStart(const Threaded& s) const;
  GRAPH::KmerVertex* newVertex(GRAPH::SeqKmerGraph& g, int64_t id, bool registerUnique);
  void reinforceIncomingEdges(GRAPH::KmerVertex* v, const char* kmerBases, int pos, int count);
  GRAPH::KmerVertex* stepToKmer(GRAPH::SeqKmerGraph& g, GRAPH::KmerVertex* prev,
                                const PendingSequence& seq, int64_t id);

  std::vector<int32_t> seenIn_, countedIn_;
  int debugCounter_ = 0;
};
