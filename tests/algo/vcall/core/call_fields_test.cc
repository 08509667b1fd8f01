// The fixed columns of a call: GT, GQ, PL, AD and DP, what they leave for
// the annotators, and the shared read operations.

#include "algo/vcall/core/call_fields.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "algo/vcall/core/vcall_test_support.h"
#include "algo/vcall/genotype/genotype_index.h"

namespace {

using vcalltest::Call;
using vcalltest::FakeRead;
using vcalltest::Samples;

// Likelihoods are log10 values. PL is -10 times the distance to the best one, and GQ is the gap
// between the best and the second best.
TEST(GenotypeFields, CallsQualitiesAndNoCalls) {
  Call c(4, "A", {"C"});
  c.set(0, {0, -1, -3});      // confident 0/0
  c.set(1, {0, 0, 0});        // uninformative
  c.set(2, {}, 1);            // haploid without data
  c.set(3, {-5, -15, 0});     // 1/1
  c.write();
  EXPECT_EQ(c.fmt(0, "GT"), "0/0");
  EXPECT_EQ(c.fmt(0, "PL"), "0,10,30");
  EXPECT_EQ(c.fmt(0, "GQ"), "10");
  EXPECT_EQ(c.fmt(1, "GT"), "./.");
  EXPECT_EQ(c.fmt(1, "GQ"), "");
  EXPECT_TRUE(c.likelihoods[1].likelihoods.empty());  // a no-call from now on
  // An uninformative sample is emptied, so the annotators can tell a no-call by its missing
  // counts.
  EXPECT_TRUE(c.ctx.calledCounts[1].empty());
  EXPECT_EQ(c.fmt(2, "GT"), ".");
  EXPECT_EQ(c.fmt(3, "GT"), "1/1");
  EXPECT_EQ(c.fmt(3, "PL"), "50,150,0");
  EXPECT_EQ(c.ctx.calledCounts[3], (std::vector<int>{0, 2}));
  // Only samples 0 and 3 have a GQ, 10 and 50. The mean is 30 and the spread sqrt((400 + 400) /
  // 1), dividing by one less than their number.
  EXPECT_DOUBLE_EQ(c.ctx.gqMean, 30);
  EXPECT_NEAR(c.ctx.gqStdDev, std::sqrt(800.0), 1e-12);
  // VCF positions count from 1, so the printed 101 is position 100 counted from 0.
  EXPECT_EQ(c.line().substr(0, 20), "c1\t101\t.\tA\tC\t50.00\t.");
}

TEST(GenotypeFields, GqIsCappedButTheStatisticsAreNot) {
  Call c(2, "A", {"C"});
  c.set(0, {-5, 0, -8});   // d = 50
  c.set(1, {-15, 0, -20}); // d = 150
  c.write();
  EXPECT_EQ(c.fmt(0, "GQ"), "50");
  EXPECT_EQ(c.fmt(1, "GQ"), "99");
  // The mean of 50 and 150. Built from the capped values 50 and 99 it would be 74.5.
  EXPECT_DOUBLE_EQ(c.ctx.gqMean, 100);

  Call one(1, "A", {"C"});
  one.set(0, {-5, 0, -8});
  one.write();
  // A single GQ leaves nothing to divide the spread by, so it is NaN, which marks it as undefined;
  // with no sample the mean is NaN too.
  EXPECT_TRUE(std::isnan(one.ctx.gqStdDev));
  Call none(0, "A", {"C"});
  none.write();
  EXPECT_TRUE(std::isnan(none.ctx.gqMean));
}

TEST(GenotypeFields, DroppedAlternatesAreRenumberedAway) {
  Call c(1, "A", {"C", "G"});
  c.drop(0);
  // 0/0 0/1 1/1 0/2 1/2 2/2: the best genotype 0/1 holds the dropped C;
  // of the genotypes left, G/G is best and G is now allele 1.
  c.set(0, {-9, 0, -9, -4, -9, -1});
  c.write();
  EXPECT_EQ(c.fmt(0, "GT"), "1/1");
  // The genotypes left are 0/0, 0/2 and 2/2 with -9, -4 and -1. Measured from the best, -1, they
  // give 80, 30 and 0.
  EXPECT_EQ(c.fmt(0, "PL"), "80,30,0");
  EXPECT_EQ(c.fmt(0, "GQ"), "30");
  EXPECT_EQ(c.record.alts.size(), 1u);
  // Unlike GT, the counts keep the original allele numbers, so G is still at index 2. Annotators
  // have to index them that way.
  EXPECT_EQ(c.ctx.calledCounts[0], (std::vector<int>{0, 0, 2}));
}

TEST(GenotypeFields, PlListsOfManyGenotypesOnlyWithReads) {
  std::vector<std::string> alts;
  // The growing tail of A keeps the 13 alternates distinct: CA, GA, TA, CAA and so on.
  for (int i = 0; i < 13; ++i) alts.push_back(std::string(1, "CGT"[i % 3]) + std::string(size_t(i / 3 + 1), 'A'));
  for (bool reads : {false, true}) {
    Call c(1, "A", alts);
    // Fourteen alleles make 14 * 15 / 2 = 105 diploid genotypes. Index 2 is 1/1, whatever the
    // number of alleles.
    std::vector<double> gl(105, -3.0);
    gl[2] = 0;
    c.set(0, gl);
    c.write(reads);
    EXPECT_EQ(c.fmt(0, "PL").empty(), !reads);
    EXPECT_EQ(c.fmt(0, "GT"), "1/1");
  }
}

TEST(GenotypeFields, ReferenceSiteKeepsGenotypesWithoutQualities) {
  Call c(1, "A", {});
  // With the reference alone there is one genotype, so no second best exists to derive a quality
  // from; the 2 is the ploidy.
  c.set(0, {0}, 2);
  c.write();
  EXPECT_EQ(c.fmt(0, "GT"), "0/0");
  EXPECT_EQ(c.fmt(0, "GQ"), "");
  EXPECT_EQ(c.fmt(0, "PL"), "");
}

TEST(GenotypeFields, DepthsFromThePileup) {
  Samples rg(2);
  Call c(2, "A", {"C", "CT"}, 10);
  c.set(0, {0, -1, -3, -4, -5, -6});
  c.set(1, {0, -1, -3, -4, -5, -6});
  std::vector<std::unique_ptr<FakeRead>> reads;
  auto add = [&](int pos, const char* cigar, const std::string& seq, int sample) {
    reads.push_back(std::make_unique<FakeRead>(pos, cigar, seq, 60, rg[sample]));
    c.pileup.push_back(&reads.back()->read);
  };
  add(5, "10M", "AAAAACAAAA", 0);   // C at 10
  add(6, "10M", "AAAAAAAAAA", 0);   // A
  add(8, "2M3D5M", "AAAAAAA", 0);   // deletion over 10: not counted
  add(9, "5M", "ANAAA", 0);         // N: neither AD nor DP
  add(10, "5M", "CAAAA", 1);        // C for the other sample
  add(11, "5M", "CCCCC", 0);        // starts after the site
  c.write(true);
  // "CT" shares the first base C and comes later, so it takes the C reads.
  EXPECT_EQ(c.fmt(0, "AD"), "1,0,1");
  EXPECT_EQ(c.fmt(0, "DP"), "2");
  EXPECT_EQ(c.fmt(1, "AD"), "0,0,1");
  EXPECT_EQ(c.fmt(1, "DP"), "1");
}

TEST(GenotypeFields, DepthsFromClips) {
  Samples rg(1);
  Call c(1, "A", {"C"}, 10);
  c.set(0, {-3, 0, -3});
  std::vector<std::unique_ptr<FakeRead>> reads;
  // In order: informative for A, informative for C, a margin too small to count, and a clip marked
  // unused.
  const double rows[][2] = {{0, -1}, {-1, 0}, {-0.1, 0}, {NAN, 0}};
  for (const auto& row : rows) {
    reads.push_back(std::make_unique<FakeRead>(5, "10M", "AAAAACAAAA", 60, rg[0]));
    ReadClip clip;
    clip.read = &reads.back()->read;
    c.clips.push_back(clip);
    c.clipRows.insert(c.clipRows.end(), row, row + 2);
  }
  c.write(false, true);
  // All four reads carry a C at the site, so the single count for A shows that the rows decide and
  // not the bases.
  EXPECT_EQ(c.fmt(0, "AD"), "1,1");
  EXPECT_EQ(c.fmt(0, "DP"), "2");  // without a pileup only informative clips
}

TEST(ReadOperations, BestAllelesAndTheirMargins) {
  std::vector<Allele> alts = {Allele("C", 1), Allele("G", 1)};
  const double row[] = {-1, 0, -0.5};
  EXPECT_EQ(bestKeptAllele(alts, row), (std::pair<int, double>{1, 0.5}));
  EXPECT_EQ(bestAllele(alts, row), (std::pair<int, double>{1, 0.5}));
  // Length 0 marks an alternate as dropped. The kept best moves on to G, 0.5 ahead of the
  // reference, while bestAllele gives -1 because the overall best is gone.
  alts[0].len = 0;
  EXPECT_EQ(bestKeptAllele(alts, row), (std::pair<int, double>{2, 0.5}));
  EXPECT_EQ(bestAllele(alts, row).first, -1);
  const double tie[] = {0, 0, -1};
  // On a tie the lower index wins, here the reference over the dropped allele.
  EXPECT_EQ(bestAllele(alts, tie).first, 0);
  const double unused[] = {NAN, 0, 0};
  EXPECT_EQ(bestKeptAllele(alts, unused).first, -1);
  EXPECT_FALSE(isInformative({1, 0.2}));
  // The margin has to exceed 0.2; exactly 0.2 is not enough.
  EXPECT_TRUE(isInformative({1, 0.2000001}));
}

TEST(ReadOperations, AdapterClipOfShortFragments) {
  Samples rg(1);
  FakeRead rev(950, "100M", std::string(100, 'A'), 60, rg[0], true);
  rev.read.flag |= 0x1 | 0x20;
  rev.read.flag &= ~0x20;  // mate forward
  rev.read.matePos = 1000;
  rev.read.insertSize = -80;
  // The limits start wide open and the function narrows them in place, so they are reset before
  // each further use.
  unsigned lo = 0, hi = ~0u;
  clipToAdapter(rev.read, lo, hi);
  // The fragment begins where the forward mate starts, at 1000. The reverse read's first 50 bases,
  // 950 to 999, lie outside it.
  EXPECT_EQ(lo, 1000u);
  EXPECT_EQ(hi, 1050u);
  EXPECT_EQ(readOffsetAt(rev.read, 999, 1), -1);
  EXPECT_EQ(readOffsetAt(rev.read, 1000, 1), 50);

  FakeRead fwd(1000, "100M", std::string(100, 'A'), 60, rg[0]);
  fwd.read.flag = 0x1 | 0x20;
  fwd.read.matePos = 990;
  fwd.read.insertSize = 60;
  lo = 0, hi = ~0u;
  clipToAdapter(fwd.read, lo, hi);
  // A forward read is cut at its far end instead, at start plus fragment length: 1000 + 60.
  EXPECT_EQ(hi, 1060u);
  fwd.read.insertSize = 101;  // not a short fragment
  lo = 0, hi = ~0u;
  clipToAdapter(fwd.read, lo, hi);
  EXPECT_EQ(hi, 1100u);
}

TEST(GenotypeOrder, WalkAndCounts) {
  std::vector<std::vector<int>> seen;
  // The walk takes the ploidy first and the number of alleles second; genotypeCount below takes
  // them the other way round.
  for (GenotypeWalk w(2, 3); !w.done(); w.next()) seen.push_back(w.counts());
  EXPECT_EQ(seen, (std::vector<std::vector<int>>{
                      {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}}));
  EXPECT_EQ(GenotypeIndex::genotypeCount(14, 2), 105u);
  EXPECT_EQ(GenotypeIndex::genotypeCount(2, 3), 4u);
  int n = 0;
  for (GenotypeWalk w(3, 4); !w.done(); w.next()) ++n;
  // Three copies drawn from four alleles give C(6,3) = 20 genotypes by either route.
  EXPECT_EQ(uint64_t(n), GenotypeIndex::genotypeCount(4, 3));
}

}  // namespace
