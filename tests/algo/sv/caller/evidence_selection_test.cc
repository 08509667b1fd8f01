/*
 * Checks how clipped-evidence records are chosen for a cluster's window and then joined into
 * insertions. Window selection filters by side, span, read count and activity. Pair building takes
 * one left- and one right-clipped record and appends a result to the caller's vector. The cluster
 * test runs both steps together on a small evidence map, so a wrong region or distance limit shows
 * up as a missing pair.
 */
#include "algo/sv/caller/evidence_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An end of 0 means pos + 1, a one-base span. The total mapping quality is 60 per read, so the
// mean stays 60 whatever the read count is, and a row that changes only the count tests only the
// count.
PointMu record(int32_t pos, char side, int32_t readCount = 10, const std::string& alt = std::string(25, 'A'),
               int32_t end = 0) {
  PointMu r;
  r.pos = pos;
  r.end = end ? end : pos + 1;
  r.side = side;
  r.readCount = readCount;
  r.totalMapq = readCount * 60;
  r.ref = std::string(30, 'C');
  r.alt = alt;
  return r;
}

// Keeps the order of the selection, so the comparisons below check order as well as membership.
std::vector<int32_t> positions(const std::vector<PointMu*>& v) {
  std::vector<int32_t> out;
  for (const PointMu* r : v) out.push_back(r->pos);
  return out;
}

TEST(EvidenceSelection, RegionsAndFilters) {
  PMUGroups groups(1);
  groups[0].active = false;
  std::vector<PointMu> v = {record(10, 'L'),  record(300, 'L'), record(300, 'R'), record(1999, 'R', 10, "A", 2001),
                            record(2000, 'R'), record(2400, 'R'), record(2500, 'R', 10, "A", 2501),
                            record(500, 'L', 2), record(600, 'L')};
  v[8].group = 0;  // inactive through its group
  // Left side, margin 500: [300, 2000] becomes [0, 2000].
  EXPECT_EQ(positions(selectWindowEvidence(v, 300, 2000, false, 500, groups, 3)), std::vector<int32_t>({10, 300}));
  // Right side: [300, 2500]; an end one past the region is not selected.
  EXPECT_EQ(positions(selectWindowEvidence(v, 300, 2000, true, 500, groups, 3)),
            std::vector<int32_t>({300, 1999, 2000, 2400}));
  EXPECT_EQ(positions(selectWindowEvidence(v, 300, 1999, true, 500, groups, 3)),
            std::vector<int32_t>({300, 1999, 2000, 2400}));
  // Without a margin the region stops at 1999. The record at 1999 starts inside but ends at 2001,
  // so the whole span has to fit, not just the start.
  EXPECT_EQ(positions(selectWindowEvidence(v, 300, 1999, true, 0, groups, 3)), std::vector<int32_t>({300}));
  // The least read count is inclusive.
  EXPECT_EQ(positions(selectWindowEvidence(v, 400, 550, false, 0, groups, 2)), std::vector<int32_t>({500}));
  EXPECT_TRUE(selectWindowEvidence(v, 400, 550, false, 0, groups, 3).empty());
}

TEST(EvidenceSelection, InsertionPairs) {
  // The first two rows swap the order of the arguments. In the second, R lies at 1005 and L at
  // 1001, yet the expected position is 1000, one below L.
  struct Row {
    PointMu a, b;
    int32_t threshold;
    bool made;
    uint32_t pos;
  } rows[] = {
      {record(1001, 'L'), record(1000, 'R'), 3, true, 1000},
      {record(1005, 'R'), record(1001, 'L'), 3, true, 1000},
      {record(1001, 'L'), record(1000, 'R', 10, std::string(19, 'A')), 3, false, 0},
      {record(1001, 'L', 10, std::string(19, 'A')), record(1000, 'R'), 3, false, 0},
      {record(1001, 'L', 3), record(1000, 'R'), 3, false, 0},  // read count must be above the threshold
      {record(1001, 'L', 4), record(1000, 'R', 4), 3, true, 1000},
  };
  for (Row& row : rows) {
    std::vector<BNDIndex> out;
    EXPECT_EQ(makeInsertionPair(row.a, row.b, "chr1", row.threshold, out), row.made);
    // This has to be an ASSERT, because out[0] is read below and would not exist after a failed
    // pairing.
    ASSERT_EQ(out.size(), row.made ? 1u : 0u);
    if (!row.made) continue;
    EXPECT_EQ(out[0].pos, row.pos);
    // Evidence is the left-clipped record whichever argument it came in as.
    EXPECT_EQ(out[0].evidence->side, 'L');
    EXPECT_EQ(out[0].partner->side, 'R');
    EXPECT_EQ(out[0].contig, "chr1");
    EXPECT_EQ(out[0].deferred(), 0);
  }
}

// Cluster pairing: kind 2 within the insertion distance; the mate region
// on a contig without evidence gives nothing.
TEST(EvidenceSelection, ClusterInsertions) {
  EvidenceMap ev;
  // Two couples: 1000 and 1011 are 11 apart, 5000 and 5010 exactly 10, which the limit of 10 still
  // accepts.
  ev["chr1"] = {record(1000, 'R'), record(1011, 'L'), record(5000, 'R'), record(5010, 'L')};
  PMUGroups groups;
  PairCluster c;
  c.start = 900;
  c.end = 1200;
  c.mateStart = 900;
  c.mateEnd = 1200;
  ClusterPairing lim;
  lim.margin = 100;
  lim.leastReadCount = 2;
  lim.insertionThreshold = 3;
  lim.insertionDistance = 10;
  std::vector<BNDIndex> ins;
  std::vector<BreakendPair> bnd;
  EXPECT_FALSE(pairClusterEvidence(c, 1, 2, groups, "chr1", "chr1", ev, lim, ins, bnd)) << "11 apart";
  EXPECT_FALSE(pairClusterInsertions(c, 1, groups, "chr1", "chr1", ev, lim, ins));
  // Moves both regions onto the second couple; with a margin of 100 they do not reach the first.
  c.start = c.mateStart = 4900;
  c.end = c.mateEnd = 5100;
  EXPECT_TRUE(pairClusterInsertions(c, 1, groups, "chr1", "chr1", ev, lim, ins));
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].pos, 5000u);
  EXPECT_TRUE(pairClusterEvidence(c, 1, 2, groups, "chr1", "chr1", ev, lim, ins, bnd));
  // Results are appended, and the earlier call did not use the records up, so the same couple is
  // found again.
  EXPECT_EQ(ins.size(), 2u);
  EXPECT_TRUE(bnd.empty());
  EXPECT_FALSE(pairClusterEvidence(c, 1, 2, groups, "chr1", "chr9", ev, lim, ins, bnd));
  // Orientation 0 looks for left-clipped records in the cluster's region
  // first: the same records pair from the other side.
  EXPECT_TRUE(pairClusterInsertions(c, 0, groups, "chr1", "chr1", ev, lim, ins));
  EXPECT_EQ(ins.back().pos, 5000u);
}

}  // namespace
