/*
 * Groups evidence reads into clusters and passes the strong ones to the builder callbacks. A read
 * starts as a cluster of one, and mergeCluster applies the same joining rule to single reads,
 * window tables and edge clusters. clusterChunkReads resolves what lies well inside its chunk and
 * leaves the rest in ChunkClusters. resolveEdgeClusters runs once the chunks are done and empties
 * their edge tables. Clusters are owned by the table slots and move from table to table; the
 * tables are walked in ascending start order, and the outcome of joining depends on that order.
 */
#include "algo/sv/caller/pair_clusters.h"

#include <algorithm>
#include <utility>

#include "algo/sv/caller/cluster_lookup.h"

namespace {

// The slot of a cluster starting at `start` with mate key `mate` and mate
// start `mateStart`.
std::unique_ptr<PairCluster>& clusterSlot(ClusterIndex& index, uint32_t start, int32_t mate, uint32_t mateStart) {
  return index[start][mate][mateStart];
}

// The start of `into` stays, because the table files it under that key; mateStart may fall below
// its own key. Kind 2 leaves the mate fields alone. Example: end 1100 with support 3 absorbing end
// 1080 with support 2 gives end 1100 and support 5.
void absorb(PairCluster& into, const PairCluster& x, int kind) {
  into.end = std::max(into.end, x.end);
  into.support += x.support;
  if (kind == 2) return;
  into.mateStart = std::min(into.mateStart, x.mateStart);
  into.mateEnd = std::max(into.mateEnd, x.mateEnd);
  into.mateSupport += x.mateSupport;
}

PairCluster* joinTarget(ClusterIndex& index, const PairCluster& x, uint32_t gap, int kind) {
  const uint32_t start = static_cast<uint32_t>(x.start);
  // The lower bound stops at 0 instead of wrapping: with a gap of 500, start 1200 gives 700 and
  // start 300 gives 0.
  if (kind == 2) return findKind2Cluster(index, std::max(start, gap) - gap);
  return findClusterNear(index, start, x.mateContigIndex, static_cast<uint32_t>(x.mateStart), gap);
}

}  // namespace

// Takes ownership of x: it is either absorbed and freed on return, or moved into a slot of its
// own.
void mergeCluster(ClusterIndex& index, std::unique_ptr<PairCluster> x, uint32_t gap, int kind) {
  if (PairCluster* y = joinTarget(index, *x, gap, kind)) {
    absorb(*y, *x, kind);
    return;
  }
  const int32_t mate = kind == 2 ? kUnmappedMateKey : x->mateContigIndex;
  const uint32_t mateStart = kind == 2 ? 0 : static_cast<uint32_t>(x->mateStart);
  // The lookup creates an empty slot for new keys, so a null pointer here means that the place is
  // free.
  std::unique_ptr<PairCluster>& slot = clusterSlot(index, static_cast<uint32_t>(x->start), mate, mateStart);
  // A cluster already under the same keys (a start the gap rule cannot
  // reach, such as 0) takes this one in rather than losing it.
  if (slot)
    absorb(*slot, *x, kind);
  else
    slot = std::move(x);
}

void addClusterRead(ClusterTable& window, const ClusterRead& read, int32_t contig, uint32_t gap) {
  auto x = std::make_unique<PairCluster>();
  x->contigIndex = contig;
  x->start = static_cast<int32_t>(read.start);
  x->end = static_cast<int32_t>(read.end);
  x->support = 1;
  x->mateSupport = 1;
  if (read.kind == 2) {
    x->mateContigIndex = kUnmappedMateKey;
    // A kind-2 read has no mate position, so both ends hold the largest int32_t until a partner is
    // looked up.
    x->mateStart = 2147483647;
    x->mateEnd = 2147483647;
  } else {
    x->mateContigIndex = read.mateContig;
    x->mateStart = static_cast<int32_t>(read.mateStart);
    x->mateEnd = static_cast<int32_t>(read.mateEnd);
  }
  mergeCluster(window[static_cast<size_t>(read.kind)][static_cast<size_t>(read.orientation)], std::move(x), gap,
               read.kind);
}

void mergeClusterTable(ClusterTable& task, ClusterTable& window, uint32_t gap) {
  for (int kind = 0; kind < 3; ++kind) {
    for (int o = 0; o < 2; ++o) {
      ClusterIndex& from = window[static_cast<size_t>(kind)][static_cast<size_t>(o)];
      ClusterIndex& into = task[static_cast<size_t>(kind)][static_cast<size_t>(o)];
      // Ascending starts matter: a cluster keeps the start of the one that was filed first, and
      // later ones are tested against it.
      for (auto& [start, byMate] : from)
        for (auto& [mate, byMateStart] : byMate)
          for (auto& [mateStart, cluster] : byMateStart)
            if (cluster) mergeCluster(into, std::move(cluster), gap, kind);
      // The moves leave null pointers under the old keys; clearing drops them.
      from.clear();
    }
  }
}

// A size of 0 gives no chunks rather than an endless loop. Example: length 2500000 and size
// 1000000 give 0, 1000000 and 2000000.
std::vector<uint32_t> clusterChunkStarts(uint32_t length, uint32_t size) {
  std::vector<uint32_t> starts;
  if (size == 0) return starts;
  // The counter has 64 bits so that adding `size` near the 32-bit limit cannot wrap and restart
  // the loop.
  for (uint64_t s = 0; s < length; s += size) starts.push_back(static_cast<uint32_t>(s));
  return starts;
}

namespace {

// Signed 64-bit arithmetic keeps the bounds from wrapping at small s or e. For the chunk 1000000
// to 2000000 and margin 500, starts 1000499 to 1999500 count as inside; everything else may have
// to join a neighbour's cluster.
bool nearChunkEdge(int64_t start, uint32_t s, uint32_t e, int64_t margin) {
  return start < int64_t{s} - 1 + margin || start > int64_t{e} - margin;
}

}  // namespace

// `out` should be fresh for each chunk: inserting an extracted entry whose start is already in the
// edge table would drop it. windowStep must be above 0 for the loop to advance.
void clusterChunkReads(int32_t contig, uint32_t s, uint32_t e, const ClusterReadSource& source,
                       const ClusterSettings& settings, const ClusterBuilders& builders,
                       ChunkClusters& out) {
  ClusterTable task;
  std::vector<ClusterRead> reads;
  for (uint64_t w = s; w < e; w += settings.windowStep) {
    ClusterTable window;
    reads.clear();
    const uint64_t b = w + settings.windowStep;
    // The window end is capped at the 32-bit limit, not at e, so the last window can reach past
    // the chunk when its length is no multiple of the step.
    source(static_cast<uint32_t>(w), static_cast<uint32_t>(std::min<uint64_t>(b, 0xffffffffu)), reads);
    for (const ClusterRead& r : reads) {
      // Kind and orientation index the table's arrays, so a value out of range must be dropped
      // before addClusterRead.
      if (r.kind < 0 || r.kind > 2 || r.orientation < 0 || r.orientation > 1) continue;
      if (r.kind != 2 && !settings.fusions) continue;
      addClusterRead(window, r, contig, settings.gap);
    }
    mergeClusterTable(task, window, settings.gap);
  }

  const int32_t d = settings.leastSupport;
  for (int kind = 0; kind < 3; ++kind) {
    if (kind != 2 && !settings.fusions) continue;
    // Orientation 0 has to go first: for kind 2 it looks for partners in task[2][1], which must
    // still hold its edge entries at that point.
    for (int o = 0; o < 2; ++o) {
      ClusterIndex& index = task[static_cast<size_t>(kind)][static_cast<size_t>(o)];
      ClusterIndex& edges = out.edges[static_cast<size_t>(kind)][static_cast<size_t>(o)][contig];
      // 510 is the usual 500 plus the default partnerTolerance of 10, so partners are held back
      // from slightly further inside.
      const int64_t margin = kind == 2 && o == 1 ? 510 : 500;
      for (auto it = index.begin(); it != index.end();) {
        if (nearChunkEdge(it->first, s, e, margin)) {
          // `it++` steps on before the entry leaves the map, which keeps the loop's iterator
          // valid. The whole start entry moves, with every mate key under it.
          edges.insert(index.extract(it++));
          continue;
        }
        if (kind == 2 && o == 1) {
          ++it;
          continue;
        }
        if (kind == 2) {
          PairCluster* x = kind2EntryCluster(it->second);
          if (x && x->support >= d && findPartnerCluster(task[2][1], *x, settings.partnerTolerance)) {
            // The mate fields are read only after the partner lookup. A cluster whose mate start
            // is near an edge waits too, as reads of the next chunk may still change that side.
            if (nearChunkEdge(x->mateStart, s, e, 500)) {
              edges.insert(index.extract(it++));
              continue;
            }
            if (x->mateSupport >= d && builders.pairInsertions) builders.pairInsertions(*x, out.insertions);
          }
          ++it;
          continue;
        }
        for (auto& [mate, byMateStart] : it->second)
          for (auto& [mateStart, x] : byMateStart)
            if (x && x->support >= d && builders.pairEvidence)
              builders.pairEvidence(*x, o, kind, out.pairs, out.insertions);
        ++it;
      }
    }
  }
}

EdgeResolution resolveEdgeClusters(std::vector<ChunkClusters>& chunks, const ClusterSettings& settings,
                                   const ClusterBuilders& builders) {
  // The chunks' edges side by side (their starts never collide: a cluster
  // starts inside the chunk that made it), then merged in key order.
  ContigClusterTable shared;
  // First pass: collect only, without the gap rule, so that the second pass meets the clusters of
  // all chunks in one ascending order.
  for (ChunkClusters& chunk : chunks)
    for (int kind = 0; kind < 3; ++kind)
      for (int o = 0; o < 2; ++o)
        for (auto& [contig, index] : chunk.edges[static_cast<size_t>(kind)][static_cast<size_t>(o)]) {
          ClusterIndex& into = shared[static_cast<size_t>(kind)][static_cast<size_t>(o)][contig];
          for (auto& [start, byMate] : index)
            for (auto& [mate, byMateStart] : byMate)
              for (auto& [mateStart, cluster] : byMateStart) {
                std::unique_ptr<PairCluster>& slot = into[start][mate][mateStart];
                if (!slot)
                  slot = std::move(cluster);
                else if (cluster)
                  absorb(*slot, *cluster, kind);
              }
          index.clear();
        }

  ContigClusterTable merged;
  for (int kind = 0; kind < 3; ++kind)
    for (int o = 0; o < 2; ++o)
      for (auto& [contig, index] : shared[static_cast<size_t>(kind)][static_cast<size_t>(o)]) {
        ClusterIndex& into = merged[static_cast<size_t>(kind)][static_cast<size_t>(o)][contig];
        // Second pass: the gap rule now joins clusters that a chunk border had cut apart.
        for (auto& [start, byMate] : index)
          for (auto& [mate, byMateStart] : byMate)
            for (auto& [mateStart, cluster] : byMateStart)
              if (cluster) mergeCluster(into, std::move(cluster), settings.gap, kind);
      }

  EdgeResolution result;
  const int32_t d = settings.leastSupport;
  for (int kind = 0; kind < 3; ++kind) {
    for (int o = 0; o < 2; ++o) {
      auto& byContig = merged[static_cast<size_t>(kind)][static_cast<size_t>(o)];
      for (auto& [contig, index] : byContig) {
        if (kind != 2) {
          for (auto& [start, byMate] : index)
            for (auto& [mate, byMateStart] : byMate)
              for (auto& [mateStart, x] : byMateStart)
                if (x && x->support >= d && builders.pairEvidence)
                  builders.pairEvidence(*x, o, kind, result.pairs[contig], result.insertions[contig]);
          continue;
        }
        // Orientation-1 clusters serve only as partners and yield no records themselves.
        if (o != 0) continue;
        auto partners = merged[2][1].find(contig);
        if (partners == merged[2][1].end()) continue;
        for (auto& [start, entry] : index) {
          PairCluster* x = kind2EntryCluster(entry);
          // The order of the tests matters: mateSupport is compared after findPartnerCluster has
          // been given the cluster.
          if (x && x->support >= d && findPartnerCluster(partners->second, *x, settings.partnerTolerance) &&
              x->mateSupport >= d && builders.pairInsertions)
            builders.pairInsertions(*x, result.insertions[contig]);
        }
      }
    }
  }
  return result;
}
