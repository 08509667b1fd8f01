#pragma once
// The discordant-pair steps of the caller: deferred insertions called next
// to confirmed breakends, and clusters of discordant tumour read pairs
// (evidence BAM with its mate lines) turned into breakend pairs and
// insertions. Clustering runs per chunk of a contig as pool tasks, each
// through its own copy of the mate reader and its thread's evidence
// reader; everything else runs on the caller's thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algo/sv/sv_param.h"
#include "algo/sv/caller/breakend_search.h"
#include "algo/sv/caller/pair_clusters.h"
#include "algo/sv/caller/sv_records.h"
#include "readdata/reference/contig.h"

class BAMHandle;
class ReadCache;
class VCFCache;
class thread_coop;

// Calls the deferred insertion records (map order) whose evidence is still
// active and whose weak sides lie within `limit` of a confirmed breakend:
// d0 to the nearest 'L'-side one at or before the record, d1 to the nearest
// other one at or after it; a side with fewer than minReadPairSupport
// tumour reads needs its distance below `limit`.
void callDeferredInsertions(InsertionMap& insertions, int64_t limit, int32_t minReadPairSupport,
                            SvResolveState& state);

// Evidence readers of one call, one per thread that asks, each over its own
// clones of the evidence BAM handles. Everything is freed with the object,
// so a later call in the same process opens its own files.
class ThreadEvidenceReaders {
 public:
  // `inputs` are borrowed and must outlive the object.
  explicit ThreadEvidenceReaders(std::vector<BAMHandle*> inputs);
  ~ThreadEvidenceReaders();
  ThreadEvidenceReaders(const ThreadEvidenceReaders&) = delete;
  ThreadEvidenceReaders& operator=(const ThreadEvidenceReaders&) = delete;

  // The calling thread's reader, made at its first call. Safe from any
  // thread; the reader itself is for that thread only.
  ReadCache& local();
  size_t size() const;

 private:
  struct Slot;
  std::vector<BAMHandle*> inputs_;
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<Slot>> slots_;
};

// The settings of the clustering and of the records it makes.
struct DiscordantSettings {
  ClusterSettings clusters;
  uint32_t fetchMargin = 100;
  int32_t leastSideMatch = 10;
  int32_t largestOffset = 60;
  int32_t leastReadCount = 2;
  int32_t insertionDistance = 10;
};

// Sets the chunk size of the clustering (bases; 0 restores 1000000) for
// every later call in the process. A hook for tests, which cut small
// fixtures into several chunks.
void setClusterChunkSize(uint32_t bases);
uint32_t clusterChunkSize();

// "DCResolve": clusters the tumour evidence reads of every contig of the
// work list in chunks on `pool`, merges the edge clusters, makes breakend
// pairs and insertion records of the strong clusters and resolves them
// with their read pairs (`mates` and `reads` are the caller's readers,
// used on this thread only). Reader failures in tasks are thrown here.
void resolveDiscordantPairs(thread_coop* pool, VCFCache& mates, ReadCache& reads, const DiscordantSettings& settings,
                            const std::vector<Contig>& workList, const std::map<std::string, int32_t>& numbers,
                            EvidenceMap& evidence, const SVParam& params, SvResolveState& state, bool debug);
