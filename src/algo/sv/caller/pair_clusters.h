#pragma once
// Clusters of discordant tumour evidence reads: window tables filled read
// by read, merged into a chunk's table window by window, chunk tables split
// into clusters resolved inside the chunk and clusters near its edges, and
// the edge clusters of all chunks merged before they are resolved. Where
// the reads come from and what a strong cluster becomes are given by the
// caller (ClusterReadSource, ClusterBuilders), so the same code serves the
// caller's readers and hand-made reads.
//
// Positions are the reads' 0-based starts; contig numbers are positions in
// the discordant-pair work list (32-bit). Kind-2 clusters (mate unmapped)
// sit under mate key kUnmappedMateKey and mate start 0.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "algo/sv/caller/sv_records.h"

// One tumour evidence read of a window, as the read matcher reports it.
struct ClusterRead {
  int32_t kind = 0;         // the AR value: 0, 1 or 2
  int32_t orientation = 0;  // the OR value: 0 or 1
  uint32_t start = 0;       // the read's start
  uint32_t end = 0;         // its alignment end
  int32_t mateContig = 0;   // kinds 0, 1: the mate's contig number
  uint32_t mateStart = 0;   // kinds 0, 1
  uint32_t mateEnd = 0;     // kinds 0, 1
};

// Adds one read to a window table: it joins the cluster findClusterNear
// (kinds 0, 1) or findKind2Cluster (kind 2) gives, else starts a cluster of
// its own under its start. `contig` is the window's contig number.
void addClusterRead(ClusterTable& window, const ClusterRead& read, int32_t contig, uint32_t gap);

// Merges a whole cluster into `index` by the rule of addClusterRead (both
// supports added); without a cluster to join it is inserted as it is.
void mergeCluster(ClusterIndex& index, std::unique_ptr<PairCluster> x, uint32_t gap, int kind);
// mergeCluster for every cluster of `window`, kind by kind, orientation by
// orientation, in key order; `window` is left empty.
void mergeClusterTable(ClusterTable& task, ClusterTable& window, uint32_t gap);

// The fixed settings of the clustering.
struct ClusterSettings {
  uint32_t windowStep = 1000;
  uint32_t chunkSize = 1000000;
  uint32_t gap = 500;
  uint32_t partnerTolerance = 10;
  int32_t leastSupport = 10;  // d: the least support of a cluster that is resolved
  bool fusions = true;        // kinds 0 and 1 are clustered only for fusions
};

// Appends the tumour evidence reads of a window [a, b) of contig number
// `contig` that start in it, in coordinate order. Called from chunk tasks:
// one source object per task.
using ClusterReadSource = std::function<void(uint32_t a, uint32_t b, std::vector<ClusterRead>& out)>;

// What strong clusters become. Both run inside chunk tasks, several at a
// time, and only append to the vectors they are given.
struct ClusterBuilders {
  // Kinds 0 and 1: breakend pairs or insertion records from the cluster.
  std::function<void(const PairCluster&, int orientation, int kind, std::vector<BreakendPair>&,
                     std::vector<BNDIndex>&)>
      pairEvidence;
  // Kind 2 with its partner: insertion records.
  std::function<void(const PairCluster&, std::vector<BNDIndex>&)> pairInsertions;
};

// What one chunk leaves: its edge clusters (under its contig number) and the
// records made from the clusters it resolved itself.
struct ChunkClusters {
  ContigClusterTable edges;
  std::vector<BreakendPair> pairs;
  std::vector<BNDIndex> insertions;
};

// The chunk starts of a contig of `length` bases: 0, size, 2 size, ...
// below length.
std::vector<uint32_t> clusterChunkStarts(uint32_t length, uint32_t size);

// One chunk [s, e) of contig number `contig`: clusters window by window,
// then moves the clusters within the edge margin (500, 510 for the
// orientation-1 kind-2 partners) to out.edges and resolves the others.
void clusterChunkReads(int32_t contig, uint32_t s, uint32_t e, const ClusterReadSource& source,
                       const ClusterSettings& settings, const ClusterBuilders& builders,
                       ChunkClusters& out);

// Merges the chunks' edge clusters (given in chunk order) into one table
// and resolves the strong ones: kinds 0 and 1 by pairEvidence, kind 2 in
// orientation 0 by pairInsertions when its partner of orientation 1 is
// strong too. Results per contig number, in resolution order.
struct EdgeResolution {
  std::map<int32_t, std::vector<BreakendPair>> pairs;
  std::map<int32_t, std::vector<BNDIndex>> insertions;
};
EdgeResolution resolveEdgeClusters(std::vector<ChunkClusters>& chunks, const ClusterSettings& settings,
                                   const ClusterBuilders& builders);
