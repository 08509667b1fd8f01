#pragma once

// Mann-Whitney-Wilcoxon rank-sum test on two samples given as tie groups.

#include <cstdint>
#include <utility>
#include <vector>

// One pair per distinct value, in ascending order of the value: (how many
// values of sample 1 equal it, how many values of sample 2 equal it).
using RankSumTies = std::vector<std::pair<int32_t, int32_t>>;

// Sample sizes up to which the z value comes from the exact distribution.
inline constexpr int32_t kRankSumExactMax = 9;

struct RankSumTest {
  // Side of the continuity correction of the large-sample z: positive,
  // negative, or 0 for the side away from the mean.
  int32_t direction = 0;

  // z value of sample 1 against sample 2 (positive when sample 1 ranks
  // higher) for sample sizes m and n. NaN when m or n is 0; the exact value
  // when both are at most kRankSumExactMax; otherwise the tie-corrected
  // normal approximation. Throws std::invalid_argument when a size or a count
  // is negative or the counts of `ties` do not add up to m and n.
  double rank_sum_z(int32_t m, int32_t n, const RankSumTies& ties) const;
};

// Standard normal quantile of the exact mid-p value P(U < u) + P(U = u) / 2
// of the observed Mann-Whitney U of sample 1. Throws std::invalid_argument on
// inconsistent counts (as above) or when m or n exceeds kRankSumExactMax;
// NaN when m or n is 0.
double rank_sum_z_exact(int32_t m, int32_t n, const RankSumTies& ties);
