#include "algo/sv/caller/sv_records.h"

#include <gtest/gtest.h>

namespace {

TEST(SvRecords, ActivityThroughGroups) {
  PMUGroups groups(4);
  PointMu r;
  r.group = 3;
  EXPECT_TRUE(isActive(r, groups));
  groups[3].active = false;
  EXPECT_FALSE(isActive(r, groups)) << "its own flag is still set";
  EXPECT_TRUE(r.active);
  PointMu alone;
  deactivate(alone, groups);
  EXPECT_FALSE(isActive(alone, groups));
  PointMu member;
  member.group = 1;
  deactivate(member, groups);
  EXPECT_TRUE(member.active);
  EXPECT_FALSE(groups[1].active) << "consuming a member consumes its group";
  BNDIndex b;
  EXPECT_EQ(b.pairSupport, 0);
  EXPECT_EQ(b.deferred(), 0);
}

// Contig numbers of discordant clusters are 32-bit, and the unmapped-mate
// key is none of them: a reference with more than 65535 evidence contigs
// keeps its contigs apart.
TEST(SvRecords, ClusterContigNumbersDoNotWrap) {
  PairCluster c;
  c.contigIndex = 70000;
  c.mateContigIndex = 65535;
  EXPECT_EQ(c.contigIndex, 70000);
  ClusterIndex index;
  index[100][c.mateContigIndex][0] = std::make_unique<PairCluster>(c);
  index[100][kUnmappedMateKey][0] = std::make_unique<PairCluster>();
  EXPECT_EQ(index[100].size(), 2u) << "contig 65535 and the unmapped-mate key share a slot";
}

}  // namespace
