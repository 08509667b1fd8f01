// Log-space sums and normalisation on genotype-likelihood-sized vectors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/log_math.h"

namespace {

constexpr int kVectors = 1024;  // cycled through so inputs differ per call

// The size is the seed, so a given size yields the same vectors in each run, and the float vectors
// are the double ones rounded. The values are log10 of probabilities between 1e-12 and 1.
template <typename Real>
std::vector<std::vector<Real>> make_vectors(int size) {
  std::mt19937 rng(size);
  std::uniform_real_distribution<double> value(-12.0, 0.0);
  std::vector<std::vector<Real>> vs(kVectors, std::vector<Real>(size));
  for (auto& v : vs)
    for (Real& x : v) x = static_cast<Real>(value(rng));
  return vs;
}

void BM_ApproxLog10SumLog10(benchmark::State& state) {
  const auto vs = make_vectors<double>(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    const auto& v = vs[i++ % kVectors];
    double acc = v[0];
    // Folds from the left, two values at a time, so a vector of 3 takes two calls and one of 10
    // takes nine. The item rate below still counts elements, not calls.
    for (size_t j = 1; j < v.size(); ++j) acc = approx_log10_sum_log10(acc, v[j]);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApproxLog10SumLog10)->DenseRange(3, 10, 1);

void BM_ApproxLog10SumLog10f(benchmark::State& state) {
  const auto vs = make_vectors<float>(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    const auto& v = vs[i++ % kVectors];
    float acc = v[0];
    for (size_t j = 1; j < v.size(); ++j) acc = approx_log10_sum_log10f(acc, v[j]);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApproxLog10SumLog10f)->Arg(3)->Arg(10);

// The exact sum, for comparison with the table estimate.
void BM_Log10SumLog10(benchmark::State& state) {
  const auto vs = make_vectors<double>(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    const auto& v = vs[i++ % kVectors];
    // One call takes the whole vector as a begin and end pointer, unlike the pairwise fold above.
    benchmark::DoNotOptimize(log10_sum_log10(v.data(), v.data() + v.size()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Log10SumLog10)->Arg(3)->Arg(10);

// Args: size, log_output, by_max. Each call normalises a fresh copy.
void BM_NormalizeLog10(benchmark::State& state) {
  const auto vs = make_vectors<double>(state.range(0));
  const bool log_output = state.range(1) != 0, by_max = state.range(2) != 0;
  std::vector<double> work(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    const auto& v = vs[i++ % kVectors];
    // Normalising overwrites its input, so the shared vectors must be copied first or later rounds
    // would see normalised values. The copy is part of the measured time.
    std::copy(v.begin(), v.end(), work.begin());
    normalize_log10(work.data(), work.data() + work.size(), log_output, by_max);
    benchmark::DoNotOptimize(work.data());
    // Makes the compiler treat the results in work as used, so the stores are not dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The two products add up to nine cases: both output forms without by_max, then by_max with
// log_output off. The pair with both flags set is not measured.
BENCHMARK(BM_NormalizeLog10)->ArgsProduct({{3, 6, 10}, {0, 1}, {0}})->ArgsProduct({{3, 6, 10}, {0}, {1}});

}  // namespace

BENCHMARK_MAIN();
