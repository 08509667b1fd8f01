#pragma once
// Range lookups over the discordant-read cluster tables and the confirmed
// breakends. Every lookup walks its maps in key order and stops at the
// first hit; none allocates. Windows are open at both ends: a cluster
// exactly `gap` away on either axis is not joined.

#include <cstdint>
#include <utility>

#include "algo/sv/caller/sv_records.h"

// "No confirmed breakend": the distance reported when a side has none.
inline constexpr int64_t kNoConfirmedDistance = 2147483647;

// The cluster a read or cluster at (p, mate contig m, mate position q)
// joins: the first position entry with start in (max(p, g) - g, p + g)
// that holds mate contig m and whose first mate start above
// max(q, g) - g lies below q + g. Null when there is none.
PairCluster* findClusterNear(ClusterIndex& index, uint32_t p, int32_t m, uint32_t q, uint32_t g);

// The cluster stored at a kind-2 position entry (mate key
// kUnmappedMateKey, mate start 0); null when the entry has none.
PairCluster* kind2EntryCluster(const ClusterIndex::mapped_type& entry);

// The cluster of the first kind-2 position entry whose start is greater
// than lo (no upper bound); null when there is none.
PairCluster* findKind2Cluster(const ClusterIndex& index, uint32_t lo);

// C's partner among the kind-2 clusters of the other orientation: the
// first, in ascending start, whose end lies in [C.start - t, C.start + t].
// On success copies its start, end and support into C's mateStart, mateEnd
// and mateSupport. A cluster that starts before position t has no partner.
bool findPartnerCluster(const ClusterIndex& partners, PairCluster& c, uint32_t t);

// For an insertion at x on `contig`: d0 = x - (largest 'L'-side confirmed
// position <= x), d1 = (smallest other-side position >= x) - x; each
// kNoConfirmedDistance when there is none.
std::pair<int64_t, int64_t> distancesToConfirmedBreakends(const std::string& contig, uint32_t x,
                                                          const ConfirmedBreakends& confirmed);

// Deletes every cluster of both orientations' indexes and empties them.
void freeClusters(std::array<ClusterIndex, 2>& indexes);
