#include "algo/sv/caller/breakend_pairing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "algo/sv/caller/junction.h"

namespace {

constexpr int32_t kK = 20;

// Bases without short repeats, the same on every run.
std::string bases(size_t n, uint32_t seed) {
  std::string s;
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}

// A record with the fields the breakend preparation derives.
PointMu record(char side, int32_t pos, const std::string& ref, const std::string& alt) {
  PointMu r;
  r.side = side;
  r.pos = pos;
  r.ref = ref;
  r.alt = alt;
  r.readCount = 5;
  r.totalMapq = 300;
  r.joined = side == 'L' ? alt + ref : ref + alt;
  r.joinedRc = reverseComplement(r.joined);
  r.anchorOffset = static_cast<int32_t>(alt.size()) - kK / 2;
  r.anchorSeq = secondOrientedSequence(r).substr(static_cast<size_t>(r.anchorOffset), kK);
  return r;
}

struct Paired {
  bool ok;
  BNDIndex first, second;
};

Paired seedPair(PointMu& a, PointMu& b, const std::string& ca = "chr1", const std::string& cb = "chr2",
                int64_t minDistance = 150, int64_t maxDistance = 2147483647) {
  const std::string& sa = firstOrientedSequence(a);
  KmerPositions index = buildKmerIndex(sa, kK);
  Paired p{};
  p.ok = pairBySeed(index, a, b, ca, cb, a.side == 'L', sa, minDistance, maxDistance, p.first, p.second,
                    std::max<int64_t>(static_cast<int64_t>(a.alt.size()), 40), 10, kK,
                    static_cast<int64_t>(a.ref.size()));
  return p;
}

const std::string X = bases(60, 7);
const std::string Y = bases(60, 99);
const std::string I = "GAT";

TEST(BreakendPairing, OffsetsAndInserts) {
  // Junctions meet: right-clipped A reads X then clips Y; left-clipped B
  // clips the end of X and reads Y.
  PointMu a = record('R', 1000, X, Y.substr(0, 30));
  PointMu b = record('L', 5000, Y, X.substr(30));
  Paired p = seedPair(a, b);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.first.offset, 0);
  EXPECT_EQ(p.first.insertSeq, "");
  EXPECT_EQ(p.second.insertSeq, "");
  EXPECT_EQ(p.first.pos, 999u);  // right-clipped: the base before the clip
  EXPECT_EQ(p.second.pos, 5000u);
  EXPECT_EQ(p.first.matchLen, 30u);
  EXPECT_EQ(p.second.matchLen, 30u);
  EXPECT_EQ(p.first.evidence, &a);
  EXPECT_EQ(p.second.contig, "chr2");

  // Three bases inserted between the ends: both carry them.
  PointMu a3 = record('R', 1000, X, I + Y.substr(0, 27));
  PointMu b3 = record('L', 5000, Y, X.substr(33) + I);
  p = seedPair(a3, b3);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.first.offset, 3);
  EXPECT_EQ(p.first.insertSeq, I);
  EXPECT_EQ(p.second.insertSeq, I);
  // The same B seen from its reverse strand (right-clipped): its end stores
  // the bases reverse-complemented.
  PointMu b3r = record('R', 5000, reverseComplement(Y), reverseComplement(X.substr(33) + I));
  p = seedPair(a3, b3r);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.first.insertSeq, I);
  EXPECT_EQ(p.second.insertSeq, reverseComplement(I));
  EXPECT_EQ(p.second.pos, 4999u);

  // Junctions overlapping by two bases: a right-clipped A at position 2
  // would move to -1 and is rejected; a left-clipped A moves two bases right.
  PointMu bo = record('L', 5000, X.substr(58) + Y, X.substr(28, 30));
  PointMu ao = record('R', 2, X, Y.substr(0, 30));
  EXPECT_FALSE(seedPair(ao, bo).ok);
  PointMu a4 = record('R', 4, X, Y.substr(0, 30));
  p = seedPair(a4, bo);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.first.offset, -2);
  EXPECT_EQ(p.first.pos, 1u) << "position 3 moved left by the overlap";
  PointMu al = record('L', 1000, reverseComplement(X), reverseComplement(Y.substr(0, 30)));
  p = seedPair(al, bo);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.first.offset, -2);
  EXPECT_EQ(p.first.pos, 1002u);
}

TEST(BreakendPairing, DistanceLimitsOnOneContig) {
  PointMu a = record('R', 1000, X, Y.substr(0, 30));
  PointMu b = record('L', 1150, Y, X.substr(30));
  EXPECT_FALSE(seedPair(a, b, "chr1", "chr1", 150).ok) << "equal to the least distance";
  EXPECT_TRUE(seedPair(a, b, "chr1", "chr1", 100, 150).ok) << "equal to the largest distance";
  EXPECT_FALSE(seedPair(a, b, "chr1", "chr1", 100, 149).ok);
  EXPECT_TRUE(seedPair(a, b, "chr1", "chr2", 150, 149).ok) << "two contigs: no distance test";
}

TEST(BreakendPairing, SeedAtTwoPositions) {
  const int32_t k = 4;
  SeedExtension ext;
  // Both places extend equally: the larger position (first in the index) wins.
  std::string sa = "TTACGTGGAATTACGTGG";
  ASSERT_TRUE(seedAndExtend(sa, "TTACGTGG", "ACGT", buildKmerIndex(sa, k), 2, k, 8, 0, 3, ext));
  EXPECT_EQ(ext.startA, 10);
  EXPECT_EQ(ext.total, 8);
  // The larger one fails its right side: the smaller one is taken.
  sa = "TTACGTGGAATTACGTCC";
  ASSERT_TRUE(seedAndExtend(sa, "TTACGTGG", "ACGT", buildKmerIndex(sa, k), 2, k, 8, 0, 3, ext));
  EXPECT_EQ(ext.startA, 0);
  // An anchor the index lacks finds nothing.
  EXPECT_FALSE(seedAndExtend(sa, "TTACGTGG", "GGGG", buildKmerIndex(sa, k), 2, k, 8, 0, 3, ext));
}

TEST(BreakendPairing, ExtractInsert) {
  EXPECT_EQ(extractInsert(0, "ACGTACGT", 0, 4, 8, false, false).first, "");
  EXPECT_EQ(extractInsert(-2, "ACGTACGT", 0, 4, 8, false, false).first, "");
  auto ins = extractInsert(3, "ACGTTCGT", 0, 4, 8, false, true);
  EXPECT_EQ(ins.first, "TCG");
  EXPECT_EQ(ins.second, "CGA");
  // Fewer matched bases past the junction than the offset: cut to them.
  EXPECT_EQ(extractInsert(3, "ACGTTCGT", 0, 4, 6, false, false).first, "TC");
}

TEST(BreakendPairing, OverlapTriesTheLargestOffsetFirst) {
  // Period-4 sequences agree at every shift that is a multiple of 4, so
  // offsets 4 and 0 both match; the largest wins.
  std::string unit = "ACGT";
  auto rep = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  PointMu a = record('R', 1000, rep(5), rep(3));
  PointMu b = record('L', 9000, rep(3), rep(3));
  PMUGroups groups;
  BNDIndex first, second;
  ASSERT_TRUE(pairByOverlap(a, b, "chr1", "chr1", groups, 150, 1000000, first, second, 10, 10, 6));
  EXPECT_EQ(first.offset, 4);
  EXPECT_EQ(first.insertSeq, "ACGT");
  // An inactive record pairs with nothing.
  b.active = false;
  EXPECT_FALSE(pairByOverlap(a, b, "chr1", "chr1", groups, 150, 1000000, first, second, 10, 10, 6));
  b.active = true;
  b.group = 0;
  groups.push_back(PMUGroup{false, {}});
  EXPECT_FALSE(pairByOverlap(a, b, "chr1", "chr1", groups, 150, 1000000, first, second, 10, 10, 6))
      << "inactive through its group";
}

}  // namespace
