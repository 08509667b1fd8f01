#include "base/rank_sum.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/erf_inv.h"

namespace {

// Tie groups of two samples, built the way the callers build them.
RankSumTies ties_of(const std::vector<double>& x, const std::vector<double>& y) {
  std::map<double, std::pair<int32_t, int32_t>> groups;
  for (double v : x) ++groups[v].first;
  for (double v : y) ++groups[v].second;
  RankSumTies ties;
  for (const auto& [value, counts] : groups) ties.push_back(counts);
  return ties;
}

// Mann-Whitney U of x against y from its pairwise definition.
double pairwise_u(const std::vector<double>& x, const std::vector<double>& y) {
  double u = 0;
  for (double a : x)
    for (double b : y) u += a > b ? 1.0 : (a == b ? 0.5 : 0.0);
  return u;
}

// Exact reference: every way to draw |x| of the pooled values as sample 1,
// mid-p of the observed U, and the normal quantile of that.
double reference_exact_z(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<double> pooled = x;
  pooled.insert(pooled.end(), y.begin(), y.end());
  const int big_n = static_cast<int>(pooled.size());
  const double observed = pairwise_u(x, y);
  double below = 0, at = 0, total = 0;
  for (uint32_t mask = 0; mask < (1u << big_n); ++mask) {
    if (std::popcount(mask) != static_cast<int>(x.size())) continue;
    std::vector<double> a, b;
    for (int j = 0; j < big_n; ++j) ((mask >> j) & 1 ? a : b).push_back(pooled[j]);
    const double u = pairwise_u(a, b);
    total += 1;
    if (u < observed) below += 1;
    if (u == observed) at += 1;
  }
  return boost::math::quantile(boost::math::normal(), (below + at / 2) / total);
}

// Large-sample reference: U against its tie-corrected normal law, with a
// continuity correction of one half toward the mean or toward `direction`.
double reference_normal_z(const std::vector<double>& x, const std::vector<double>& y, int direction) {
  const double m = x.size(), n = y.size(), big_n = m + n;
  const double u = pairwise_u(x, y);
  double tie_term = 0;
  for (const auto& [a, b] : ties_of(x, y)) {
    const double t = a + b;
    tie_term += t * t * t - t;
  }
  const double variance = m * n / 12.0 * ((big_n + 1) - tie_term / (big_n * (big_n - 1)));
  const double mean = m * n / 2;
  const double g = direction != 0 ? (direction > 0 ? 1 : -1) : (u > mean ? 1 : (u < mean ? -1 : 0));
  return (u - mean - g / 2) / std::sqrt(variance);
}

std::vector<double> draw(std::mt19937& rng, int count, int distinct) {
  std::uniform_int_distribution<int> value(0, distinct - 1);
  std::vector<double> v(count);
  for (double& x : v) x = value(rng) * 0.5;
  return v;
}

TEST(RankSumZ, Examples) {
  const RankSumTest test;
  // {1, 2, 3} against {4, 5, 6}: U2 = 0, mid-p 1/20.
  const double z = test.rank_sum_z(3, 3, {{1, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}, {0, 1}});
  EXPECT_EQ(z, -std::sqrt(2.0) * erfc_inv(0.05));
  EXPECT_NEAR(z, -1.959963984540054, 1e-13);

  // m = n = 10, every value equal.
  EXPECT_EQ(test.rank_sum_z(10, 10, {{10, 10}}), 0.0);

  // m = n = 10, no ties, sample 1 at ranks 1,4,5,8,9,12,13,16,17,20: U2 = 100,
  // its mean; the variance of U2 is 10 * 10 * 21 / 3.
  RankSumTies centred;
  for (int r = 1; r <= 20; ++r) centred.push_back((r % 4 == 0 || r % 4 == 1) ? std::pair{1, 0} : std::pair{0, 1});
  EXPECT_EQ(RankSumTest{0}.rank_sum_z(10, 10, centred), 0.0);
  EXPECT_DOUBLE_EQ(RankSumTest{1}.rank_sum_z(10, 10, centred), -1.0 / std::sqrt(700.0));
  EXPECT_DOUBLE_EQ(RankSumTest{-7}.rank_sum_z(10, 10, centred), 1.0 / std::sqrt(700.0));
}

TEST(RankSumZ, EmptySampleIsNaN) {
  const RankSumTest test;
  EXPECT_TRUE(std::isnan(test.rank_sum_z(0, 3, {{0, 2}, {0, 1}})));
  EXPECT_TRUE(std::isnan(test.rank_sum_z(12, 0, {{12, 0}})));
  EXPECT_TRUE(std::isnan(test.rank_sum_z(0, 0, {})));
  EXPECT_TRUE(std::isnan(rank_sum_z_exact(0, 3, {{0, 3}})));
}

TEST(RankSumZ, ExactPathMatchesEnumeration) {
  std::mt19937 rng(11);
  const RankSumTest test;
  for (int m = 1; m <= 9; ++m) {
    for (int n : {1, 4, 9}) {
      for (int distinct : {3, 40}) {  // heavy ties, then few
        const auto x = draw(rng, m, distinct), y = draw(rng, n, distinct);
        const double z = test.rank_sum_z(m, n, ties_of(x, y));
        ASSERT_NEAR(z, reference_exact_z(x, y), 1e-13 * std::max(1.0, std::fabs(z))) << m << " " << n;
        // Swapping the samples mirrors the distribution; direction is unused.
        EXPECT_NEAR(RankSumTest{1}.rank_sum_z(n, m, ties_of(y, x)), -z, 1e-13 * std::max(1.0, std::fabs(z)));
        EXPECT_EQ(rank_sum_z_exact(m, n, ties_of(x, y)), z);
      }
    }
  }
}

TEST(RankSumZ, NormalPathMatchesReference) {
  std::mt19937 rng(5);
  struct Size {
    int m, n;
  };
  for (const Size s : {Size{10, 1}, Size{3, 10}, Size{10, 10}, Size{25, 40}, Size{200, 7}}) {
    for (int distinct : {2, 6, 1000}) {
      const auto x = draw(rng, s.m, distinct), y = draw(rng, s.n, distinct);
      const auto ties = ties_of(x, y);
      for (int direction : {0, 1, -1}) {
        const double z = RankSumTest{direction}.rank_sum_z(s.m, s.n, ties);
        ASSERT_NEAR(z, reference_normal_z(x, y, direction), 1e-12) << s.m << " " << s.n << " " << direction;
      }
    }
  }
}

TEST(RankSumZ, HugeSamplesDoNotOverflow) {
  // N^3 is far above 2^63 here; all of sample 1 lies below all of sample 2.
  const int32_t m = 3'000'000, n = 2'000'000;
  const RankSumTies ties = {{m / 2, 0}, {m / 2, 0}, {0, n}};
  const long double big_n = m + n, t1 = m / 2, t2 = n;
  const long double tie = 2 * (t1 * t1 * t1 - t1) + (t2 * t2 * t2 - t2);
  const long double var = (long double)m * n * (big_n + 1) * (1 - tie / (big_n * (big_n * big_n - 1))) / 3;
  const long double want = (-(long double)m * n + 1) / std::sqrt(var);
  EXPECT_NEAR(RankSumTest{}.rank_sum_z(m, n, ties), (double)want, 1e-9 * std::fabs((double)want));
}

TEST(RankSumZ, RejectsInconsistentCounts) {
  const RankSumTest test;
  struct Case {
    int32_t m, n;
    RankSumTies ties;
  };
  const std::vector<Case> bad = {
      {3, 3, {{1, 1}, {1, 1}}},               // too few in both
      {2, 2, {{2, 0}, {1, 2}}},               // too many in sample 1
      {2, 2, {{3, 1}, {-1, 1}}},              // right sums, negative count
      {9, 9, {{9, 9}, {9, 9}}},               // would run past the ranks
      {15, 15, {{15, 10}}},                   // large-sample path too
      {-1, 3, {{-1, 3}}},                     // negative size
  };
  for (const Case& c : bad) {
    EXPECT_THROW(test.rank_sum_z(c.m, c.n, c.ties), std::invalid_argument) << c.m << " " << c.n;
    EXPECT_THROW(rank_sum_z_exact(c.m, c.n, c.ties), std::invalid_argument) << c.m << " " << c.n;
  }
  EXPECT_THROW(rank_sum_z_exact(10, 2, {{10, 2}}), std::invalid_argument);
}

}  // namespace
