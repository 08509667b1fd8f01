/*
 * Turns deferred insertions and clusters of discordant tumour read pairs into calls. The
 * clustering cuts the contigs of the work list into chunks, gathers and clusters their reads in
 * pool tasks and keeps one result slot per chunk. The calling thread then files the records by
 * contig and position, adds those of the clusters at chunk edges, and resolves breakend pairs
 * before insertions. Insertion calls on both paths go through the activity flags in
 * SvResolveState: a call deactivates its two evidence records, so a later insertion that rests on
 * either of them is passed over.
 */
#include "algo/sv/caller/discordant_pairs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "algo/sv/caller/cluster_lookup.h"
#include "algo/sv/caller/evidence_reads.h"
#include "algo/sv/caller/evidence_selection.h"
#include "algo/sv/caller/sv_vcf.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/message.h"
#include "readdata/align/bam_handle.h"
#include "readdata/align/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

void callDeferredInsertions(InsertionMap& insertions, int64_t limit, int32_t minReadPairSupport,
                            SvResolveState& state) {
  for (auto& [contig, byKey] : insertions) {
    for (auto& [key, list] : byKey) {
      for (BNDIndex& p : list) {
        PointMu& l = *p.evidence;
        PointMu& r = *p.partner;
        if (!isActive(l, state.groups) || !isActive(r, state.groups) || p.deferred() != 1) continue;
        const auto [d0, d1] = distancesToConfirmedBreakends(p.contig, p.pos, state.confirmed);
        // Each side passes by its own read support or, failing that, by its distance, and both
        // sides must pass. With support 3 and limit 500, a record with 5 left pairs at d0 = 900
        // and 1 right pair at d1 = 499 is called; at d1 = 500 it is not.
        if ((p.leftPairs < minReadPairSupport && d0 >= limit) || (p.rightPairs < minReadPairSupport && d1 >= limit))
          continue;
        // Deactivation goes through the groups, so entries further down the lists that share
        // either record or its group fail the isActive test above.
        deactivate(l, state.groups);
        deactivate(r, state.groups);
        const uint64_t normal[2] = {0, 0};
        // A negative count must become 0 before the cast, since -1 would turn into
        // 18446744073709551615 supporting reads.
        const uint64_t tumour[2] = {static_cast<uint64_t>(std::max(0, p.leftPairs)),
                                    static_cast<uint64_t>(std::max(0, p.rightPairs))};
        const uint64_t distance[2] = {static_cast<uint64_t>(d0), static_cast<uint64_t>(d1)};
        writeInsertionCall(state, p.contig, p.pos, l, r, insertionScoreOf(state.model, l, r, normal, tumour, distance));
      }
    }
  }
}

struct ThreadEvidenceReaders::Slot {
  std::vector<std::unique_ptr<BAMHandle>> clones;
  std::unique_ptr<ReadCache> cache;
  ~Slot() { cache.reset(); }  // before the handles it reads
};

ThreadEvidenceReaders::ThreadEvidenceReaders(std::vector<BAMHandle*> inputs) : inputs_(std::move(inputs)) {}

// Defined here because Slot is complete only in this source; the map of unique_ptr<Slot> cannot be
// destroyed where Slot is merely declared.
ThreadEvidenceReaders::~ThreadEvidenceReaders() = default;

// The lock is held while the inputs are cloned, so threads open their files one after another. The
// returned reference stays valid until the object is destroyed: entries are not removed, and
// insertions by other threads do not move a map node or the Slot it owns.
ReadCache& ThreadEvidenceReaders::local() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<Slot>& slot = slots_[std::this_thread::get_id()];
  if (!slot) {
    auto made = std::make_unique<Slot>();
    std::vector<BAMHandle*> handles;
    for (BAMHandle* input : inputs_) {
      made->clones.emplace_back(input->clone());
      if (!made->clones.back())
        throw ComponentError(ErrorKind::input, "SV caller",
                             KORV_ERROR_MESSAGE("Cannot reopen input %s", input->path.c_str()));
      // Growing `clones` moves only the unique_ptrs, so the raw pointers collected here keep
      // pointing at the same handles.
      handles.push_back(made->clones.back().get());
    }
    made->cache = std::make_unique<ReadCache>(handles);
    // Stored only once the whole slot is built: if a clone fails, the entry stays null and the
    // thread's next call starts afresh.
    slot = std::move(made);
  }
  return *slot->cache;
}

size_t ThreadEvidenceReaders::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

namespace {

std::atomic<uint32_t> chunkSizeSetting{1000000};

// The tumour evidence reads of one window [a, b), matched against the mate
// lines that start in it.
class WindowMatcher {
 public:
  // Contig name, numbers and used-read map are held by reference and must outlive the matcher.
  WindowMatcher(VCFCache& mates, ReadCache& cache, const std::string& contig,
                const std::map<std::string, int32_t>& numbers, const UsedReadMap& used)
      : step_(mates, cache, contig), contig_(contig), numbers_(numbers), used_(used) {}

  // Appends to `out` without clearing it. The window must be loaded before reads(), record() and
  // mates() are asked for its contents.
  void operator()(uint32_t a, uint32_t b, std::vector<ClusterRead>& out) {
    step_.load(a, b);
    for (Read* r : step_.reads()) {
      std::optional<EvidenceMatch> m = matchEvidenceRead(step_.record(r), a, a, b, contig_, used_, kAnyEvidenceKind,
                                                         kAnyStrand, step_.mates(), step_.bamFile());
      // Sample 0 is the normal sample, whose reads do not take part in clustering.
      if (!m || m->sample == 0) continue;
      ClusterRead c;
      c.kind = m->kind;
      c.orientation = m->strand;
      c.start = m->start;
      c.end = static_cast<uint32_t>(m->end);
      // Kind 2 has no mate placement to translate, so its mate fields keep their defaults. Any
      // other kind is dropped when its mate lies on a contig without a number.
      if (m->kind != 2) {
        auto mate = numbers_.find(m->mateContig);
        if (mate == numbers_.end()) continue;
        c.mateContig = mate->second;
        c.mateStart = static_cast<uint32_t>(m->mateStart);
        c.mateEnd = static_cast<uint32_t>(m->mateEnd);
      }
      out.push_back(c);
    }
  }

 private:
  EvidenceStep step_;
  const std::string& contig_;
  const std::map<std::string, int32_t>& numbers_;
  const UsedReadMap& used_;
};

}  // namespace

void setClusterChunkSize(uint32_t bases) { chunkSizeSetting = bases ? bases : 1000000; }
uint32_t clusterChunkSize() { return chunkSizeSetting; }

// `numbers` must map each name to its index in `workList`: the matcher stores mate contigs by that
// number, and nameOf turns it back into a name by indexing the list.
void resolveDiscordantPairs(thread_coop* pool, VCFCache& mates, ReadCache& reads, const DiscordantSettings& settings,
                            const std::vector<Contig>& workList, const std::map<std::string, int32_t>& numbers,
                            EvidenceMap& evidence, const SVParam& params, SvResolveState& state, bool debug) {
  // Both builders capture these limits by reference and run in several tasks at once, so the
  // limits are filled in first and not changed afterwards.
  ClusterPairing limits;
  limits.margin = static_cast<uint32_t>(params.isize_margin);
  limits.leastReadCount = settings.leastReadCount;
  limits.leastDistance = params.MinSVSize;
  limits.largestDistance = params.MaxSVSize;
  limits.leastOverlap = params.minMatchLen;
  limits.leastSideMatch = settings.leastSideMatch;
  limits.largestOffset = settings.largestOffset;
  limits.insertionThreshold = params.MinReadSupport;
  limits.insertionDistance = settings.insertionDistance;
  const PMUGroups& groups = state.groups;
  // A number outside the work list, such as a negative one, gives an empty name instead of an
  // out-of-range access.
  auto nameOf = [&](int32_t number) -> std::string {
    return number >= 0 && static_cast<size_t>(number) < workList.size() ? workList[static_cast<size_t>(number)].name
                                                                       : std::string();
  };
  ClusterBuilders builders;
  builders.pairEvidence = [&](const PairCluster& c, int o, int kind, std::vector<BreakendPair>& pairs,
                              std::vector<BNDIndex>& insertions) {
    // The callee takes insertions before pairs, the reverse of the builder's own parameter order.
    pairClusterEvidence(c, o, kind, groups, nameOf(c.contigIndex), nameOf(c.mateContigIndex), evidence, limits,
                        insertions, pairs);
  };
  builders.pairInsertions = [&](const PairCluster& c, std::vector<BNDIndex>& insertions) {
    const std::string contig = nameOf(c.contigIndex);
    pairClusterInsertions(c, 0, groups, contig, contig, evidence, limits, insertions);
  };

  // Step 1: the chunk tasks, each with its own result slot; the slots are
  // read in submission order, so nothing depends on the threads.
  struct Chunk {
    int32_t contig;
    uint32_t start;
    uint32_t end;
  };
  std::vector<Chunk> chunks;
  const uint32_t size = settings.clusters.chunkSize;
  // The end is computed in 64 bits and capped: start 4294000000 with size 1000000 ends at
  // 4294967295, where 32-bit arithmetic would wrap to 32704. It is not cut to the contig length.
  for (size_t i = 0; i < workList.size(); ++i)
    for (uint32_t s : clusterChunkStarts(static_cast<uint32_t>(workList[i].length), size))
      chunks.push_back({static_cast<int32_t>(i), s, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s} + size, UINT32_MAX))});
  // Sized before the tasks start and not resized while they run, so each task can write its own
  // element without a lock.
  std::vector<ChunkClusters> results(chunks.size());
  {
    // Declared before the task group, so it is destroyed after it; leaving the block closes the
    // cloned handles before the serial steps begin.
    ThreadEvidenceReaders readers(reads.inputs());
    // The tasks only read this map; reads are marked as used later, on the calling thread.
    const UsedReadMap& used = state.usedReads;
    if (debug)
      for (const Contig& c : workList) print_message("\rCluster %s        ", c.name);
    coop_task_group group(pool);
    group.parallel_chunks(chunks.size(), 1, [&](size_t first, size_t end) {
      for (size_t i = first; i < end; ++i) {
        const Chunk& chunk = chunks[i];
        const std::string contig = workList[static_cast<size_t>(chunk.contig)].name;
        VCFCache mateCopy(mates);
        WindowMatcher matcher(mateCopy, readers.local(), contig, numbers, used);
        // Captures the matcher by reference, so the source is good only within this iteration.
        ClusterReadSource source = [&](uint32_t a, uint32_t b, std::vector<ClusterRead>& out) { matcher(a, b, out); };
        clusterChunkReads(chunk.contig, chunk.start, chunk.end, source, settings.clusters, builders, results[i]);
      }
    });
  }
  if (debug) print_message("\r                                     \r");

  // Steps 2-3: the chunks' own records, then those of the edge clusters.
  BreakendPairMap dcPairs;
  InsertionMap dcInsertions;
  // Files pairs under the position of their first breakend's evidence and insertions under their
  // own position. Records with the same key keep the order of the calls, and the passed lists are
  // left with moved-from elements.
  auto keep = [&](int32_t number, std::vector<BreakendPair>& pairs, std::vector<BNDIndex>& insertions) {
    const std::string contig = nameOf(number);
    for (BreakendPair& p : pairs)
      dcPairs[contig][static_cast<uint32_t>(p.first.evidence->pos)].push_back(std::move(p));
    for (BNDIndex& x : insertions) dcInsertions[contig][x.pos].push_back(std::move(x));
  };
  for (size_t i = 0; i < chunks.size(); ++i) keep(chunks[i].contig, results[i].pairs, results[i].insertions);
  // Runs after the chunks' own records are filed, so edge records follow them under a shared key.
  // It needs `results`, which can be released only afterwards.
  EdgeResolution edges = resolveEdgeClusters(results, settings.clusters, builders);
  results.clear();
  for (auto& [number, pairs] : edges.pairs) {
    std::vector<BNDIndex> none;
    keep(number, pairs, none);
  }
  for (auto& [number, insertions] : edges.insertions) {
    std::vector<BreakendPair> none;
    keep(number, none, insertions);
  }

  // Step 4: breakend pairs with their read pairs; nothing is confirmed.
  BreakendResolveMode mode;
  mode.fetchReads = true;
  mode.storeSupport = false;
  mode.recordConfirmed = false;
  const uint32_t step = settings.clusters.windowStep;
  // Pairs come before insertions: evidence deactivated here no longer passes the isActive test in
  // step 5.
  resolveBreakends(
      dcPairs, params, mode,
      [&](const BreakendPair& pair, int32_t kind, EvidenceReads& out) {
        fetchClusterReads(mates, reads, step, kind, pair.first.evidence->side, pair.second.evidence->side,
                          pair.first.contig, pair.second.contig, pair.first.pos, pair.second.pos, out,
                          state.usedReads, settings.fetchMargin);
      },
      state);

  // Step 5: insertions with the unmapped mates at both records.
  for (auto& [contig, byKey] : dcInsertions) {
    for (auto& [key, list] : byKey) {
      for (BNDIndex& p : list) {
        PointMu& l = *p.evidence;
        PointMu& r = *p.partner;
        if (!isActive(l, state.groups) || !isActive(r, state.groups)) continue;
        EvidenceReads el, er;
        // An insertion has one position, so both ends of the search are the same place; the two
        // fetches differ only in the side, taken from each evidence record in turn.
        fetchUnmappedMateReads(mates, reads, step, l.side, l.side, p.contig, p.contig, p.pos, p.pos, el,
                               state.usedReads, settings.fetchMargin);
        fetchUnmappedMateReads(mates, reads, step, r.side, r.side, p.contig, p.contig, p.pos, p.pos, er,
                               state.usedReads, settings.fetchMargin);
        // A negative setting counts as 0; cast directly, it would become a huge size_t and reject
        // every insertion.
        const size_t least = static_cast<size_t>(std::max(0, params.MinReadSupport));
        // Index 0 holds normal reads, index 1 tumour reads. One normal read over both sides
        // together is tolerated, two are not; the tumour minimum applies to each side alone, so
        // with a minimum of 3, counts of 5 and 2 fail.
        if (el.names[0].size() + er.names[0].size() > 1 || el.names[1].size() < least || er.names[1].size() < least)
          continue;
        deactivate(l, state.groups);
        deactivate(r, state.groups);
        // Only the tumour reads are marked, so that the fetches for later insertions, which get
        // the same map, see them as taken.
        markReadsUsed(el.names[1], state.usedReads);
        markReadsUsed(er.names[1], state.usedReads);
        const uint64_t normal[2] = {el.names[0].size(), er.names[0].size()};
        const uint64_t tumour[2] = {el.names[1].size(), er.names[1].size()};
        // This step looks up no confirmed breakends, so both sides get the same fixed, large
        // distance.
        const uint64_t distance[2] = {2147483647, 2147483647};
        writeInsertionCall(state, p.contig, p.pos, l, r, insertionScoreOf(state.model, l, r, normal, tumour, distance));
      }
    }
  }
}
