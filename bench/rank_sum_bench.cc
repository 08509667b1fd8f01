// The exact rank-sum path at its largest size and erfc_inv across its series.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/erf_inv.h"
#include "base/rank_sum.h"

namespace {

void BM_RankSumZExact9x9(benchmark::State& state) {
  // 18 distinct values, interleaved: the largest null distribution.
  RankSumTies ties;
  for (int i = 0; i < 18; ++i) ties.push_back(i % 2 ? std::pair{1, 0} : std::pair{0, 1});
  const RankSumTest test;
  for (auto _ : state) benchmark::DoNotOptimize(test.rank_sum_z(9, 9, ties));
}
BENCHMARK(BM_RankSumZExact9x9);

void BM_RankSumZNormal(benchmark::State& state) {
  RankSumTies ties;
  for (int i = 0; i < 40; ++i) ties.push_back({i % 3 + 1, i % 5});
  int32_t m = 0, n = 0;
  for (auto [a, b] : ties) m += a, n += b;
  const RankSumTest test;
  for (auto _ : state) benchmark::DoNotOptimize(test.rank_sum_z(m, n, ties));
}
BENCHMARK(BM_RankSumZNormal);

// Arg: decimal exponent range of the arguments: 0 = central region, 2 =
// first tail, 10 = second tail, 100 = extreme tail.
void BM_ErfcInv(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<double> xs(1024);
  const double e = static_cast<double>(state.range(0));
  for (double& x : xs) {
    if (e == 0) {
      x = std::uniform_real_distribution<double>(0.25, 1.75)(rng);
    } else {
      x = std::pow(10.0, -std::uniform_real_distribution<double>(e / 2 + 0.7, e)(rng));
    }
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(erfc_inv(xs[i++ % xs.size()]));
}
BENCHMARK(BM_ErfcInv)->Arg(0)->Arg(2)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
