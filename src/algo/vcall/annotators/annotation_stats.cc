/*
 * Computes strand-bias, genotype-proportion and rank-sum statistics from plain counts. The Fisher
 * test walks the tables that share the observed margins and weighs each with tableProbability,
 * which sums log10 factorials so that large counts do not overflow. fisherExactTwoSided and
 * symmetricOddsRatio both change the caller's array, so a caller that needs the original counts
 * afterwards must pass a copy. The other two tests take their input by value or const reference
 * and return NaN for counts they cannot use.
 */
#include "algo/vcall/annotators/annotation_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/log_math.h"
#include "base/rank_sum.h"

double tableProbability(const StrandTable t) {
  const int r1 = t[0] + t[1], r2 = t[2] + t[3];
  const int c1 = t[0] + t[2], c2 = t[1] + t[3];
  const int n = r1 + r2;
  const double l = log10_factorial(r1) + log10_factorial(r2) + log10_factorial(c1) +
                   log10_factorial(c2) - log10_factorial(t[0]) - log10_factorial(t[1]) -
                   log10_factorial(t[2]) - log10_factorial(t[3]) - log10_factorial(n);
  return std::exp(std::log(10.0) * l);
}

double fisherExactTwoSided(StrandTable t) {
  const int64_t n = int64_t(t[0]) + t[1] + t[2] + t[3];
  if (n > 400)
    for (int i = 0; i < 4; ++i) t[i] = int(double(t[i]) * (200.0 / double(n)));
  const double observed = tableProbability(t);
  // Equally likely tables can differ in the last bits after the log and exp steps; the relative
  // margin keeps such ties in the sum.
  const double limit = observed + 1e-10 * observed;
  double sum = observed;
  // Each step keeps all row and column sums, and a walk ends when a cell would go negative. From
  // {3,1,1,3} the walks reach {2,2,2,2}, {1,3,3,1}, {0,4,4,0} and {4,0,0,4}; all but the first
  // count, giving 34/70.
  for (int dir : {-1, 1}) {
    int u[4] = {t[0], t[1], t[2], t[3]};
    for (;;) {
      u[0] += dir;
      u[1] -= dir;
      u[2] -= dir;
      u[3] += dir;
      if (u[0] < 0 || u[1] < 0 || u[2] < 0 || u[3] < 0) break;
      const double p = tableProbability(u);
      if (p <= limit) sum += p;
    }
  }
  return std::min(1.0, sum);
}

double symmetricOddsRatio(StrandTable t) {
  // Keeps every divisor below nonzero: {9,9,9,0} becomes {10,10,10,1}, so r is 0.1 and the result
  // is ln(10.1 * 1 / 0.1), about 4.62.
  for (int i = 0; i < 4; ++i) ++t[i];
  const double r = double(int64_t(t[0]) * t[3]) / double(int64_t(t[1]) * t[2]);
  const double refRatio = double(std::min(t[0], t[1])) / double(std::max(t[0], t[1]));
  const double altRatio = double(std::min(t[2], t[3])) / double(std::max(t[2], t[3]));
  return std::log((r + 1 / r) * refRatio / altRatio);
}

double excessHetPValue(int hom1, int het, int hom2) {
  if (hom1 < 0 || het < 0 || hom2 < 0) return std::numeric_limits<double>::quiet_NaN();
  // 64-bit counts: the products below overflow int for large cohorts.
  const int64_t rareHom = std::min(hom1, hom2), commonHom = std::max(hom1, hom2);
  const int64_t n = het + rareHom + commonHom;
  const int64_t rare = het + 2 * rareHom;
  const int64_t common = het + 2 * commonHom;
  if (rare < 2) return 0.5;
  int64_t mid = rare * common / (2 * n - 1);
  // Each rare homozygote uses two rare copies, so possible het counts share the parity of rare.
  if ((mid & 1) != (rare & 1)) ++mid;
  std::vector<double> probs(size_t(rare) + 1, 0.0);
  probs[size_t(mid)] = 1;
  double total = 1;
  // Weights are relative to probs[mid] = 1, and dividing by total at the end normalizes them.
  // Counts 0, 2, 3 give weights 1 for two hets and 0.125 for none, so the result is 0.5 / 1.125,
  // about 0.444.
  for (int64_t h = mid; h < rare; h += 2) {
    const double r = double(rare - h) / 2, c = double(common - h) / 2;
    probs[size_t(h + 2)] = probs[size_t(h)] * 4 * r * c / (double(h + 2) * double(h + 1));
    total += probs[size_t(h + 2)];
  }
  for (int64_t h = mid - 2; h >= 0; h -= 2) {
    const double r = double(rare - h) / 2, c = double(common - h) / 2;
    probs[size_t(h)] = probs[size_t(h + 2)] * double(h + 2) * double(h + 1) / (4 * r * c);
    total += probs[size_t(h)];
  }
  double tail = probs[size_t(het)] / 2;
  for (int64_t h = het + 2; h <= rare; h += 2) tail += probs[size_t(h)];
  return tail / total;
}

double rankSumZ(const std::map<int, int>& group1, const std::map<int, int>& group2,
                int correction) {
  // Only positive counts are observations (raw histograms from other files
  // may hold zeros or worse).
  std::map<int, std::pair<int32_t, int32_t>> merged;
  int64_t m = 0, n = 0;
  for (const auto& [v, c] : group1)
    if (c > 0) merged[v].first += c, m += c;
  for (const auto& [v, c] : group2)
    if (c > 0) merged[v].second += c, n += c;
  if (m == 0 || n == 0 || m > INT32_MAX || n > INT32_MAX)
    return std::numeric_limits<double>::quiet_NaN();
  RankSumTies ties;
  ties.reserve(merged.size());
  // The map iterates in ascending value order, so the tie groups arrive ranked although the values
  // themselves are dropped.
  for (const auto& [v, counts] : merged) ties.push_back(counts);
  RankSumTest test;
  test.direction = correction;
  return test.rank_sum_z(int32_t(m), int32_t(n), ties);
}
