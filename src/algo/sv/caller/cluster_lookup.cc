/*
 * Finds discordant-read clusters by position window and the confirmed breakends nearest to a
 * position. Clusters sit in nested ordered maps keyed by start, mate contig and mate start. The
 * pointers returned are borrowed from the index and become invalid once freeClusters clears it.
 */
#include "algo/sv/caller/cluster_lookup.h"

#include <algorithm>

PairCluster* findClusterNear(ClusterIndex& index, uint32_t p, int32_t m, uint32_t q, uint32_t g) {
  // Stops at 0 instead of wrapping: p = 100 with g = 300 gives 0. The upper bounds are 64-bit so
  // that p + g cannot wrap either.
  const uint32_t lo = std::max(p, g) - g;
  const uint64_t hi = uint64_t{p} + g;
  const uint32_t mateLo = std::max(q, g) - g;
  const uint64_t mateHi = uint64_t{q} + g;
  for (auto it = index.upper_bound(lo); it != index.end() && it->first < hi; ++it) {
    auto mate = it->second.find(m);
    if (mate == it->second.end()) continue;
    auto at = mate->second.upper_bound(mateLo);
    // Testing one mate start is enough: if the first above mateLo is already too high, so are the
    // later ones.
    if (at != mate->second.end() && at->first < mateHi && at->second) return at->second.get();
  }
  return nullptr;
}

PairCluster* kind2EntryCluster(const ClusterIndex::mapped_type& entry) {
  auto mate = entry.find(kUnmappedMateKey);
  if (mate == entry.end() || mate->second.empty()) return nullptr;
  auto first = mate->second.begin();
  return first->first == 0 ? first->second.get() : nullptr;
}

PairCluster* findKind2Cluster(const ClusterIndex& index, uint32_t lo) {
  auto it = index.upper_bound(lo);
  return it == index.end() ? nullptr : kind2EntryCluster(it->second);
}

bool findPartnerCluster(const ClusterIndex& partners, PairCluster& c, uint32_t t) {
  const uint32_t start = static_cast<uint32_t>(c.start);
  if (start < t) return false;
  const int64_t lo = int64_t{start} - t;
  const int64_t hi = int64_t{start} + t;
  for (const auto& [pos, entry] : partners) {
    const PairCluster* x = kind2EntryCluster(entry);
    // The window applies to the end while the map is ordered by start, so a miss cannot stop the
    // scan.
    if (!x || x->end < lo || x->end > hi) continue;
    c.mateStart = x->start;
    c.mateEnd = x->end;
    c.mateSupport = x->support;
    return true;
  }
  return false;
}

std::pair<int64_t, int64_t> distancesToConfirmedBreakends(const std::string& contig, uint32_t x,
                                                          const ConfirmedBreakends& confirmed) {
  int64_t d0 = kNoConfirmedDistance;
  int64_t d1 = kNoConfirmedDistance;
  auto left = confirmed.sides[0].find(contig);
  if (left != confirmed.sides[0].end()) {
    // Stepping back from upper_bound gives the largest position not above x: with 100 and 200
    // stored, x = 150 yields distance 50 and x = 200 yields 0.
    auto it = left->second.upper_bound(x);
    if (it != left->second.begin()) d0 = int64_t{x} - std::prev(it)->first;
  }
  auto right = confirmed.sides[1].find(contig);
  if (right != confirmed.sides[1].end()) {
    auto it = right->second.lower_bound(x);
    if (it != right->second.end()) d1 = int64_t{it->first} - x;
  }
  return {d0, d1};
}

void freeClusters(std::array<ClusterIndex, 2>& indexes) {
  for (ClusterIndex& index : indexes) index.clear();
}
