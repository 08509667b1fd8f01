/*
 * Checks how read pairs are gathered into clusters and how clusters are looked up, first on
 * hand-built indexes and then through the whole chunked run. A cluster sits in an index keyed by
 * start, mate contig and mate start, and a table holds one such index for each read kind and
 * orientation. The later tests cut a contig into chunks, cluster each chunk, then resolve what
 * lies at the chunk edges together. Stub builders record each resolved cluster as a row, and the
 * rows must be the same whatever the chunk size.
 */
#include "algo/sv/caller/pair_clusters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "algo/sv/caller/cluster_lookup.h"

namespace {

// Stores a cluster of support 1 under keys that match its own fields. An `end` of 0 means start +
// 100, so a cluster that really ends at 0 can't be made here. A second call with the same three
// keys replaces the first cluster.
void put(ClusterIndex& index, uint32_t start, int32_t mate, uint32_t mateStart, int32_t end = 0) {
  auto c = std::make_unique<PairCluster>();
  c->start = static_cast<int32_t>(start);
  c->end = end ? end : static_cast<int32_t>(start + 100);
  c->mateContigIndex = mate;
  c->mateStart = static_cast<int32_t>(mateStart);
  c->support = 1;
  index[start][mate][mateStart] = std::move(c);
}

// The window is open on both sides for the start and for the mate start: with a gap of 500 around
// 10000, a cluster at 9501 or 10499 is found and one at 9500 or 10500 is not. A matching position
// on another mate contig doesn't count.
TEST(ClusterLookup, FindClusterNearWindowsAreOpen) {
  struct Case {
    uint32_t start, mateStart;
    int32_t mate;
    bool joined;
  } cases[] = {
      {10000 - 499, 50000, 1, true},  {10000 - 500, 50000, 1, false}, {10000 + 499, 50000, 1, true},
      {10000 + 500, 50000, 1, false}, {10000, 50000 - 499, 1, true},  {10000, 50000 - 500, 1, false},
      {10000, 50000 + 499, 1, true},  {10000, 50000 + 500, 1, false}, {10000, 50000, 2, false},
  };
  for (const Case& c : cases) {
    // A new index for each case, so that a hit can only come from the cluster just put in.
    ClusterIndex index;
    put(index, c.start, c.mate, c.mateStart);
    EXPECT_EQ(findClusterNear(index, 10000, 1, 50000, 500) != nullptr, c.joined)
        << "cluster at " << c.start << " mate " << c.mate << ":" << c.mateStart;
  }
  // Near the contig start the lower bound is 0 and stays exclusive.
  ClusterIndex low;
  put(low, 0, 1, 0);
  EXPECT_EQ(findClusterNear(low, 200, 1, 200, 500), nullptr);
  put(low, 1, 1, 1);
  ASSERT_NE(findClusterNear(low, 200, 1, 200, 500), nullptr);
  EXPECT_EQ(findClusterNear(low, 200, 1, 200, 500)->start, 1);
  // Of two candidates the smaller start wins, even when the other is nearer.
  ClusterIndex two;
  put(two, 9600, 1, 50000);
  put(two, 9990, 1, 50000);
  EXPECT_EQ(findClusterNear(two, 10000, 1, 50000, 500)->start, 9600);
}

TEST(ClusterLookup, Kind2AndPartners) {
  ClusterIndex index;
  // Two clusters, 300 to 700 and 1200 to 1500; the partner cases below are measured against their
  // ends, 700 and 1500.
  put(index, 300, kUnmappedMateKey, 0, 700);
  put(index, 1200, kUnmappedMateKey, 0, 1500);
  EXPECT_EQ(findKind2Cluster(index, 299)->start, 300);
  EXPECT_EQ(findKind2Cluster(index, 300)->start, 1200) << "the lower bound is exclusive";
  EXPECT_EQ(findKind2Cluster(index, 1200), nullptr);

  struct Case {
    int32_t start;
    bool found;
  } cases[] = {{690, true}, {689, false}, {710, true}, {711, false}, {1510, true}};
  for (const Case& c : cases) {
    PairCluster x;
    x.start = c.start;
    // A partner is a cluster whose end lies within the tolerance of x.start, both limits included:
    // with 10, starts 690 and 710 match the end at 700, while 689 and 711 don't.
    EXPECT_EQ(findPartnerCluster(index, x, 10), c.found) << c.start;
    if (c.found) {
      // The partner's span is copied into the mate fields of x: 700 - 300 = 400 for the first
      // cluster, 1500 - 1200 = 300 for the second.
      EXPECT_EQ(x.mateEnd - x.mateStart, c.start < 1000 ? 400 : 300);
    }
  }
  PairCluster x;
  x.start = 705;
  ASSERT_TRUE(findPartnerCluster(index, x, 10));
  EXPECT_EQ(std::make_tuple(x.mateStart, x.mateEnd, x.mateSupport), std::make_tuple(300, 700, 1));
  // A cluster that starts before the tolerance never has a partner.
  ClusterIndex early;
  put(early, 1, kUnmappedMateKey, 0, 5);
  PairCluster c;
  // The end at 5 matches this start exactly, so only the start being below the tolerance of 10 can
  // refuse it.
  c.start = 5;
  EXPECT_FALSE(findPartnerCluster(early, c, 10));
}

TEST(ClusterLookup, DistancesToConfirmedBreakends) {
  ConfirmedBreakends confirmed;
  EXPECT_EQ(distancesToConfirmedBreakends("chr1", 1000, confirmed),
            std::make_pair(kNoConfirmedDistance, kNoConfirmedDistance));
  // Side 0 is searched at or below the position and side 1 at or above it. From 1000, side 0 gives
  // 0 (1000 itself, not 1001) and side 1 gives 250 (1250, since 999 lies behind).
  confirmed.sides[0]["chr1"][700] = 1;
  confirmed.sides[0]["chr1"][1000] = 1;
  confirmed.sides[0]["chr1"][1001] = 1;
  confirmed.sides[1]["chr1"][999] = 1;
  confirmed.sides[1]["chr1"][1250] = 1;
  EXPECT_EQ(distancesToConfirmedBreakends("chr1", 1000, confirmed), std::make_pair(int64_t{0}, int64_t{250}));
  EXPECT_EQ(distancesToConfirmedBreakends("chr1", 999, confirmed), std::make_pair(int64_t{299}, int64_t{0}));
  // Past the last entry of side 1 there is nothing at or above, so that half keeps the no-distance
  // value while side 0 still measures 1251 - 1001 = 250.
  EXPECT_EQ(distancesToConfirmedBreakends("chr1", 1251, confirmed),
            std::make_pair(int64_t{250}, kNoConfirmedDistance));
  EXPECT_EQ(distancesToConfirmedBreakends("chr2", 1000, confirmed),
            std::make_pair(kNoConfirmedDistance, kNoConfirmedDistance));
}

// A read of kind 2 carries zeros for its mate contig and mate span.
ClusterRead kind2(uint32_t start, int orientation = 0) {
  return {2, orientation, start, start + 100, 0, 0, 0};
}
ClusterRead discordant(uint32_t start, int32_t mate, uint32_t mateStart, int kind = 0, int orientation = 0) {
  return {kind, orientation, start, start + 100, mate, mateStart, mateStart + 100};
}

// Flattens an index in its iteration order, which the tests rely on when they pick clusters by
// position. The pointers are borrowed: the index still owns the clusters and must outlive the
// result.
std::vector<const PairCluster*> clustersOf(const ClusterIndex& index) {
  std::vector<const PairCluster*> out;
  for (const auto& [start, byMate] : index)
    for (const auto& [mate, byStart] : byMate)
      for (const auto& [mateStart, c] : byStart) out.push_back(c.get());
  return out;
}

TEST(PairClusters, ReadsJoinClustersByTheGapRule) {
  ClusterTable w;
  // 10400 is 400 from the first start and joins it. 10950 is only 450 past the grown end of 10500
  // but 950 past the start, and it opens a new cluster, so the gap isn't measured from the end.
  for (uint32_t p : {10000u, 10400u, 10950u}) addClusterRead(w, kind2(p), 3, 500);
  auto k2 = clustersOf(w[2][0]);
  ASSERT_EQ(k2.size(), 2u);
  EXPECT_EQ(std::make_tuple(k2[0]->start, k2[0]->end, k2[0]->support), std::make_tuple(10000, 10500, 2));
  // The mate start of a new kind 2 cluster is the largest int32 value, not the 0 the read carried.
  EXPECT_EQ(std::make_tuple(k2[1]->start, k2[1]->mateStart, k2[1]->contigIndex), std::make_tuple(10950, 2147483647, 3));

  // Mates 700 apart: two clusters; 300 apart: one, with the mate span grown.
  addClusterRead(w, discordant(5000, 0, 90000), 3, 500);
  addClusterRead(w, discordant(5300, 0, 90700), 3, 500);
  EXPECT_EQ(clustersOf(w[0][0]).size(), 2u);
  addClusterRead(w, discordant(5000, 0, 90000, 1), 3, 500);
  addClusterRead(w, discordant(5300, 0, 90300, 1), 3, 500);
  auto k1 = clustersOf(w[1][0]);
  ASSERT_EQ(k1.size(), 1u);
  // Both spans grow to the second read's ends, 5300 + 100 and 90300 + 100, and both supports count
  // the two reads.
  EXPECT_EQ(std::make_tuple(k1[0]->end, k1[0]->mateStart, k1[0]->mateEnd, k1[0]->support, k1[0]->mateSupport),
            std::make_tuple(5400, 90000, 90400, 2, 2));
  EXPECT_TRUE(w[0][1].empty()) << "orientations are kept apart";

  // A mate on contig 65535 and the unmapped-mate reads at the same start
  // stay apart, and so do contigs 70000 and 4464 (70000 mod 65536).
  ClusterTable big;
  addClusterRead(big, discordant(100, 65535, 0), 70000, 500);
  addClusterRead(big, kind2(100), 70000, 500);
  addClusterRead(big, discordant(100, 70000, 200), 70000, 500);
  // Only 50 from the read before and with the same mate start, so if contig numbers were cut to 16
  // bits, 70000 would become 4464 and the two would merge.
  addClusterRead(big, discordant(150, 4464, 200), 70000, 500);
  auto mates = clustersOf(big[0][0]);
  ASSERT_EQ(mates.size(), 3u);
  EXPECT_EQ(mates[0]->mateContigIndex, 65535);
  EXPECT_EQ(mates[0]->contigIndex, 70000);
  EXPECT_EQ(mates[1]->mateContigIndex, 70000);
  EXPECT_EQ(mates[2]->mateContigIndex, 4464);
  EXPECT_EQ(clustersOf(big[2][0]).size(), 1u);

  // Two reads at start 0 (no lower window reaches a start of 0) make one
  // cluster of support 2, not a lost read.
  ClusterTable zero;
  addClusterRead(zero, kind2(0), 0, 500);
  addClusterRead(zero, kind2(0), 0, 500);
  EXPECT_EQ(clustersOf(zero[2][0]).at(0)->support, 2);
}

// Starts are the multiples of the chunk size strictly below the length: a length equal to the size
// gives one chunk, one base more opens a second, and an empty contig has none.
TEST(PairClusters, ChunkStarts) {
  EXPECT_EQ(clusterChunkStarts(2500000, 1000000), (std::vector<uint32_t>{0, 1000000, 2000000}));
  EXPECT_EQ(clusterChunkStarts(1000000, 1000000), (std::vector<uint32_t>{0}));
  EXPECT_EQ(clusterChunkStarts(1000001, 1000000), (std::vector<uint32_t>{0, 1000000}));
  EXPECT_TRUE(clusterChunkStarts(0, 1000000).empty());
}

// What the builders saw: one row per resolved cluster.
using Row = std::tuple<char, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t>;

struct Recorder {
  std::vector<Row> rows;
  // The callbacks hold `this`, so the recorder must stay in place and alive for as long as the
  // builders are used.
  ClusterBuilders builders() {
    ClusterBuilders b;
    b.pairEvidence = [this](const PairCluster& c, int o, int kind, std::vector<BreakendPair>& pairs,
                            std::vector<BNDIndex>&) {
      rows.emplace_back(static_cast<char>('0' + kind), o, c.contigIndex, c.start, c.end, c.mateContigIndex,
                        c.mateStart, c.support);
      // One empty record for each row, so that the caller can compare the records that come back
      // with the rows seen.
      pairs.emplace_back();
    };
    b.pairInsertions = [this](const PairCluster& c, std::vector<BNDIndex>& ins) {
      // Both supports share the last column to fit the row: 12 and 12 become 12012. They stay
      // distinct while the mate support is below 1000.
      rows.emplace_back('2', 0, c.contigIndex, c.start, c.end, c.mateStart, c.mateEnd, c.support * 1000 + c.mateSupport);
      ins.emplace_back();
    };
    return b;
  }
};

// Clusters a contig's reads (sorted by start) in chunks of `size`, as the
// caller does: chunks first, then their edges together.
std::vector<Row> clusterInChunks(const std::vector<ClusterRead>& reads, uint32_t length, uint32_t size,
                                 int32_t support, bool fusions = true) {
  Recorder rec;
  ClusterBuilders builders = rec.builders();
  ClusterSettings settings;
  settings.chunkSize = size;
  settings.leastSupport = support;
  settings.fusions = fusions;
  std::vector<ChunkClusters> chunks;
  size_t made = 0;
  for (uint32_t s : clusterChunkStarts(length, size)) {
    chunks.emplace_back();
    ClusterReadSource source = [&](uint32_t a, uint32_t b, std::vector<ClusterRead>& out) {
      for (const ClusterRead& r : reads)
        if (r.start >= a && r.start < b) out.push_back(r);
    };
    clusterChunkReads(0, s, s + size, source, settings, builders, chunks.back());
    made += chunks.back().pairs.size() + chunks.back().insertions.size();
  }
  // Runs after the loop because a cluster on a seam can need reads from both neighbouring chunks.
  EdgeResolution edges = resolveEdgeClusters(chunks, settings, builders);
  for (auto& [c, v] : edges.pairs) made += v.size();
  for (auto& [c, v] : edges.insertions) made += v.size();
  EXPECT_EQ(made, rec.rows.size()) << "every resolved cluster leaves its record";
  // Chunk size changes the order in which clusters are resolved; sorting leaves only their content
  // to compare.
  std::sort(rec.rows.begin(), rec.rows.end());
  return rec.rows;
}

// An insertion's reads: orientation 0 reads from `at` on, and their
// partner, orientation 1 reads ending at or just before `at`; both `n`
// strong.
void insertionReads(std::vector<ClusterRead>& reads, uint32_t at, int n) {
  for (int i = 0; i < n; ++i) {
    const uint32_t back = static_cast<uint32_t>(i) * 5;
    reads.push_back({2, 1, at - 100 - back, at - back, 0, 0, 0});
    reads.push_back(kind2(at + static_cast<uint32_t>(i) * 10, 0));
  }
}

TEST(PairClusters, ClustersAcrossAChunkEdgeMergeBeforeResolution) {
  // 6 reads 300 bases before the chunk end and 6 just after it: each side
  // alone is below the support of 10; merged they make one cluster of 12.
  std::vector<ClusterRead> reads;
  for (int i = 0; i < 6; ++i) reads.push_back(discordant(999700 + i * 10, 1, 40000));
  for (int i = 0; i < 6; ++i) reads.push_back(discordant(1000050 + i * 10, 1, 40100));
  auto rows = clusterInChunks(reads, 2500000, 1000000, 10);
  ASSERT_EQ(rows.size(), 1u);
  // The end is the last read's start, 1000100, plus 100; the mate start is the smaller of 40000
  // and 40100.
  EXPECT_EQ(rows[0], Row('0', 0, 0, 999700, 1000200, 1, 40000, 12));
  EXPECT_EQ(clusterInChunks(reads, 2500000, 2500000, 10), rows) << "one chunk gives the same cluster";
}

TEST(PairClusters, SameCallsWhateverTheChunkSize) {
  std::vector<ClusterRead> reads;
  // Discordant clusters inside chunks, across 100 kb and 300 kb seams, and
  // insertion pairs on both sides of seams; plus scattered weak reads.
  for (uint32_t at : {50000u, 99800u, 299700u, 300100u, 450000u, 599900u, 700000u}) {
    for (int i = 0; i < 12; ++i) reads.push_back(discordant(at + static_cast<uint32_t>(i) * 30, 1, at * 2 + i * 7));
    for (int i = 0; i < 11; ++i) reads.push_back(discordant(at + 5 + static_cast<uint32_t>(i) * 20, 0, at * 3, 1, 1));
  }
  // At 400050 the partner reads start between 399895 and 399950, so with 100 kb chunks the two
  // halves of the insertion fall on opposite sides of the 400000 seam.
  for (uint32_t at : {20000u, 100200u, 299800u, 400050u, 600300u}) insertionReads(reads, at, 12);
  // These lie 3331 apart with a support of 1 each, below the 10 required, so none of them may
  // leave a row.
  for (uint32_t p = 1000; p < 790000; p += 3331) reads.push_back(discordant(p, 2, p));
  std::sort(reads.begin(), reads.end(), [](const ClusterRead& a, const ClusterRead& b) { return a.start < b.start; });
  auto whole = clusterInChunks(reads, 800000, 1000000, 10);
  // Each of the seven positions gives one kind 0 cluster of 12 reads and one kind 1 cluster of 11;
  // the five insertions add one row each, 19 in all.
  EXPECT_EQ(whole.size(), 7u * 2 + 5u);
  EXPECT_EQ(clusterInChunks(reads, 800000, 300000, 10), whole);
  EXPECT_EQ(clusterInChunks(reads, 800000, 100000, 10), whole);

  // Without fusions only the insertions are made, at every chunk size.
  auto insertionsOnly = clusterInChunks(reads, 800000, 1000000, 10, false);
  // The 14 discordant rows drop out and the insertion rows remain.
  EXPECT_EQ(insertionsOnly.size(), 5u);
  for (const Row& r : insertionsOnly) EXPECT_EQ(std::get<0>(r), '2');
  EXPECT_EQ(clusterInChunks(reads, 800000, 100000, 10, false), insertionsOnly);
}

}  // namespace
