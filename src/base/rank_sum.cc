#include "base/rank_sum.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/erf_inv.h"

namespace {

// Wide enough that N^3 cannot overflow for any pair of 32-bit sample sizes.
using Wide = __int128;

void check_ties(int32_t m, int32_t n, const RankSumTies& ties) {
  if (m < 0 || n < 0)
    throw std::invalid_argument("rank_sum_z: negative sample size " + std::to_string(m) + ", " + std::to_string(n));
  int64_t sum_m = 0;
  int64_t sum_n = 0;
  for (const auto& [a, b] : ties) {
    if (a < 0 || b < 0)
      throw std::invalid_argument("rank_sum_z: negative tie count " + std::to_string(a) + ", " + std::to_string(b));
    sum_m += a;
    sum_n += b;
  }
  if (sum_m != m || sum_n != n)
    throw std::invalid_argument("rank_sum_z: tie counts add up to " + std::to_string(sum_m) + ", " +
                                std::to_string(sum_n) + " instead of the sample sizes " + std::to_string(m) + ", " +
                                std::to_string(n));
}

// Twice the Mann-Whitney U of sample 1: the sum of its doubled ranks minus
// m (m + 1). A group of t values after cum smaller ones has doubled rank
// 2 cum + t + 1.
Wide doubled_u(int32_t m, const RankSumTies& ties) {
  Wide u2 = -Wide{m} * (Wide{m} + 1);
  Wide cum = 0;
  for (const auto& [a, b] : ties) {
    const Wide t = Wide{a} + b;
    u2 += a * (2 * cum + t + 1);
    cum += t;
  }
  return u2;
}

}  // namespace

double RankSumTest::rank_sum_z(int32_t m, int32_t n, const RankSumTies& ties) const {
  check_ties(m, n, ties);
  if (m == 0 || n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (m <= kRankSumExactMax && n <= kRankSumExactMax) return rank_sum_z_exact(m, n, ties);

  const Wide big_n = Wide{m} + n;
  const Wide d = big_n * (big_n * big_n - 1);
  Wide tie_sum = 0;
  for (const auto& [a, b] : ties) {
    const Wide t = Wide{a} + b;
    tie_sum += t * (t * t - 1);
  }
  if (tie_sum == d) return 0.0;  // every value tied: no evidence either way

  const Wide mn = Wide{m} * n;
  const Wide u2 = doubled_u(m, ties);
  const double variance = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(big_n + 1) *
                          (1.0 - static_cast<double>(tie_sum) / static_cast<double>(d)) / 3.0;
  int g;
  if (direction != 0) {
    g = direction > 0 ? 1 : -1;
  } else {
    g = u2 > mn ? 1 : (u2 < mn ? -1 : 0);
  }
  return static_cast<double>(u2 - mn - g) / std::sqrt(variance);
}

double rank_sum_z_exact(int32_t m, int32_t n, const RankSumTies& ties) {
  check_ties(m, n, ties);
  if (m == 0 || n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (m > kRankSumExactMax || n > kRankSumExactMax)
    throw std::invalid_argument("rank_sum_z_exact: sample sizes " + std::to_string(m) + ", " + std::to_string(n) +
                                " above " + std::to_string(kRankSumExactMax));

  // Null distribution of U2 over all C(m + n, m) equally likely assignments
  // of the pooled positions to sample 1, counted by subset size and doubled
  // rank sum instead of visiting every arrangement: ways[k][s] is the number
  // of ways to give k of the positions seen so far to sample 1 with doubled
  // rank sum s.
  constexpr int kMaxN = 2 * kRankSumExactMax;
  constexpr int kMaxRankSum = kMaxN * (kMaxN + 1);  // all doubled ranks summed
  int64_t ways[kRankSumExactMax + 1][kMaxRankSum + 1] = {};
  ways[0][0] = 1;
  int seen = 0;
  int cum = 0;
  int reachable = 0;  // largest rank sum reachable so far
  for (const auto& [a, b] : ties) {
    const int t = a + b;
    const int r = 2 * cum + t + 1;
    for (int j = 0; j < t; ++j) {
      ++seen;
      reachable += r;
      for (int k = std::min(seen, static_cast<int>(m)); k >= 1; --k)
        for (int s = std::min(reachable, kMaxRankSum); s >= r; --s) ways[k][s] += ways[k - 1][s - r];
    }
    cum += t;
  }

  const int offset = m * (m + 1);
  const int observed = static_cast<int>(doubled_u(m, ties));
  int64_t below = 0;
  int64_t at = 0;
  int64_t arrangements = 0;
  for (int s = offset; s <= kMaxRankSum; ++s) {
    const int64_t w = ways[m][s];
    arrangements += w;
    if (s - offset < observed) below += w;
    if (s - offset == observed) at += w;
  }
  return -std::sqrt(2.0) * erfc_inv(static_cast<double>(2 * below + at) / static_cast<double>(arrangements));
}
