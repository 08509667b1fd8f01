/*
 * Checks the enumeration of unordered genotypes, held as one copy count per allele, against
 * independent arithmetic and hand-written lists. The main sweep walks an index from all copies on
 * allele 0 until it turns negative, comparing each position with a closed formula and with a
 * second index rebuilt from the counts. The other tests pin the genotype total at its edges, the
 * literal orders for small ploidies, and the state after set, recalc and reset.
 */
#include "algo/vcall/genotype/genotype_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

uint64_t choose(int n, int k) {
  if (k < 0 || k > n) return 0;
  uint64_t r = 1;
  // Multiplying before dividing keeps each step exact: after step i, r is C(n - k + i, i), a whole
  // number.
  for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

// Position by the closed formula: the copies' allele numbers sorted,
// a1 <= ... <= aP, give sum C(a_i + i - 1, i).
uint64_t closedPosition(const std::vector<int>& counts) {
  std::vector<int> alleles;
  // Appending in allele order leaves the list already sorted, as the formula needs. Counts {0, 1,
  // 1} give alleles 1, 2 and position C(1, 1) + C(3, 2) = 4.
  for (size_t a = 0; a < counts.size(); ++a) alleles.insert(alleles.end(), counts[a], static_cast<int>(a));
  uint64_t pos = 0;
  for (size_t i = 1; i <= alleles.size(); ++i) pos += choose(alleles[i - 1] + static_cast<int>(i) - 1, static_cast<int>(i));
  return pos;
}

TEST(GenotypeIndex, EveryPloidyAndAlleleCountEnumeratesInVcfOrder) {
  for (int alleles = 1; alleles <= 6; ++alleles) {
    for (int ploidy = 1; ploidy <= 6; ++ploidy) {
      SCOPED_TRACE(testing::Message() << alleles << " alleles, ploidy " << ploidy);
      GenotypeIndex g(alleles - 1, ploidy);
      GenotypeIndex conv(alleles - 1, 0);
      std::vector<std::vector<int>> seen;
      for (; g.index >= 0; g.next()) {
        ASSERT_EQ(g.index, static_cast<int>(seen.size()));
        int sum = 0;
        for (int c : g.counts) sum += c;
        ASSERT_EQ(sum, ploidy);
        EXPECT_EQ(closedPosition(g.counts), static_cast<uint64_t>(g.index));
        // Conversion back from the counts agrees with the enumeration.
        conv.reset(0);
        // set leaves index and ploidy stale, so recalc must follow once all counts are in.
        for (int a = 0; a < alleles; ++a) conv.set(a, g.counts[a]);
        conv.recalc();
        EXPECT_EQ(conv.index, g.index);
        EXPECT_EQ(conv.ploidy, ploidy);
        seen.push_back(g.counts);
        // Stops a walk that never ends; the largest case here, 6 alleles at ploidy 6, has C(11, 6)
        // = 462 genotypes.
        ASSERT_LE(seen.size(), 1000u);
      }
      EXPECT_EQ(seen.size(), choose(ploidy + alleles - 1, ploidy));
      EXPECT_EQ(GenotypeIndex::genotypeCount(alleles, ploidy), seen.size());
      // Sorting brings equal entries together, so unique finds any repeat. With the right total
      // and no repeats, no genotype can be missing.
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    }
  }
}

TEST(GenotypeIndex, GenotypeCountEdgesAndSaturation) {
  // The joint caller compares merged counts of hundreds of alleles against
  // a limit: a count past 64 bits must stay huge, not wrap to a small one.
  const struct {
    int alleles, ploidy;
    // 62 alleles at ploidy 21 still fit in 64 bits; one more allele saturates to UINT64_MAX.
    uint64_t count;
  } cases[] = {
      {0, 2, 0},    {3, -1, 0},   {-2, 3, 0},       {1, 0, 1},
      {5, 0, 1},    {1, 7, 1},    {14, 2, 105},     {2, 3, 4},
      {3000, 2, 4501500},         {62, 21, 18330655594514646240ull},
      {63, 21, UINT64_MAX},       {500, 40, UINT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GenotypeIndex::genotypeCount(c.alleles, c.ploidy), c.count)
        << c.alleles << " alleles, ploidy " << c.ploidy;
}

TEST(GenotypeIndex, KnownOrders) {
  const char* bases = "ACGT";
  std::vector<std::string> diploid;
  GenotypeIndex g(3, 2);
  for (; g.index >= 0; g.next()) {
    std::string gt;
    for (int a = 0; a < 4; ++a) gt.append(g.counts[a], bases[a]);
    diploid.push_back(gt);
  }
  EXPECT_EQ(diploid, (std::vector<std::string>{"AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT",
                                               "GT", "TT"}));
  // After the last genotype the last count is cleared.
  EXPECT_EQ(g.counts, (std::vector<int>{0, 0, 0, 0}));

  std::vector<std::vector<int>> triploid;
  for (GenotypeIndex t(2, 3); t.index >= 0; t.next()) triploid.push_back(t.counts);
  EXPECT_EQ(triploid, (std::vector<std::vector<int>>{{3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0},
                                                     {2, 0, 1}, {1, 1, 1}, {0, 2, 1}, {1, 0, 2},
                                                     {0, 1, 2}, {0, 0, 3}}));

  GenotypeIndex haploid(2, 1);
  for (int a = 0; a < 3; ++a, haploid.next()) {
    EXPECT_EQ(haploid.index, a);
    EXPECT_EQ(haploid.counts[a], 1);
  }
  EXPECT_EQ(haploid.index, -1);
}

TEST(GenotypeIndex, PloidyZeroSetRecalcAndReset) {
  GenotypeIndex g(2, 0);
  EXPECT_EQ(g.index, -1);
  g.set(1, 1);
  g.set(2, 1);
  EXPECT_EQ(g.index, -1);
  g.recalc();
  EXPECT_EQ(g.ploidy, 2);
  // Genotype 1/2 follows 0/0, 0/1, 1/1 and 0/2.
  EXPECT_EQ(g.index, 4);

  g.reset(4);
  EXPECT_EQ(g.counts, (std::vector<int>{4, 0, 0}));
  EXPECT_EQ(g.index, 0);
  // Ploidy 0 has no genotype, so the index is -1, yet the counts keep one slot per allele.
  g.reset(0);
  EXPECT_EQ(g.counts.size(), 3u);
  EXPECT_EQ(g.index, -1);
  g.recalc();
  EXPECT_EQ(g.index, -1);

  GenotypeIndex single(0, 3);
  EXPECT_EQ(single.index, 0);
  single.next();
  EXPECT_EQ(single.index, -1);
  EXPECT_EQ(single.counts.size(), 1u);
}

}  // namespace
