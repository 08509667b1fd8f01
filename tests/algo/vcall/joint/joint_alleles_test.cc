// The small rules of a joint call: ploidy from GT, the position of a
// genotype among an input's likelihoods, and which ALT alleles survive the
// ALT limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/genotype/genotype_index.h"
#include "algo/vcall/joint/deredudid.h"

namespace {

TEST(JointAlleles, PloidyFromGenotype) {
  const std::vector<std::pair<std::string, int>> table = {
      {"0/1", 2}, {"0|1", 2}, {".", 1}, {"1", 1}, {"./.", 2}, {"0/0/0", 3}, {"0|1/2", 3}, {"", 1}};
  for (const auto& [gt, ploidy] : table) EXPECT_EQ(gtPloidy(gt.data(), gt.size()), ploidy) << gt;
}

TEST(JointAlleles, GenotypePositionFollowsTheEnumeration) {
  // Every genotype of ploidies 1 to 4 over 5 alleles, as the enumeration
  // lists them, in any allele order.
  for (int ploidy = 1; ploidy <= 4; ++ploidy) {
    GenotypeIndex g(4, ploidy);
    int expected = 0;
    for (g.reset(ploidy); g.index >= 0; g.next(), ++expected) {
      std::vector<int> alleles;
      for (size_t a = g.counts.size(); a-- > 0;)
        for (int r = 0; r < g.counts[a]; ++r) alleles.push_back(int(a));
      EXPECT_EQ(genotypePosition(alleles), expected) << "ploidy " << ploidy;
    }
    EXPECT_EQ(uint64_t(expected), GenotypeIndex::genotypeCount(5, ploidy));
  }
}

TEST(JointAlleles, AltLimitKeepsTheSmallestSumsTiesToTheFirst) {
  struct Case {
    std::vector<int> sums;
    int limit;
    std::vector<int> kept;
  };
  const std::vector<Case> table = {
      {{0, -50, -80}, 1, {0, -1, 1}},
      {{0, -50, -50}, 1, {0, 1, -1}},
      {{0, -50, -50, -50}, 2, {0, 1, 2, -1}},
      {{0, -10, -90, -50, -90}, 2, {0, -1, 1, -1, 2}},
      {{0, 0, -5, 0}, 2, {0, 1, 2, -1}},
      {{0, -1, -2}, 2, {0, 1, 2}},
      {{0, -1, -2}, 0, {0, 1, 2}},
  };
  for (const Case& c : table) {
    EXPECT_EQ(selectAltAlleles(c.sums, c.limit), c.kept) << "limit " << c.limit;
  }
}

}  // namespace
