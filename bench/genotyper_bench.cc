// The Genotyper's per-base work: building the likelihood table (once per
// run, on the start-up path) and adding table rows into pileup sums (once
// per read base). Rows are picked as a pileup would: random positions of a
// window, random qualities and bases, and overlapping-mate joint rows.
//
// Run: build/bench/genotyper_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "algo/vcall/genotyper/genotyper.h"

namespace {

void BM_TableInit(benchmark::State& state) {
  GenotyperParam p;
  p.ploidy = int(state.range(0));
  for (auto _ : state) {
    Genotyper::LookupTable t;
    t.init(p);
    benchmark::DoNotOptimize(t.values);
  }
}
BENCHMARK(BM_TableInit)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_PileupRows(benchmark::State& state) {
  GenotyperParam p;
  p.ploidy = int(state.range(0));
  const bool pairs = state.range(1) != 0;
  static Genotyper::LookupTable* tables[5] = {};
  if (!tables[p.ploidy]) {
    tables[p.ploidy] = new Genotyper::LookupTable;
    tables[p.ploidy]->init(p);
  }
  const Genotyper::LookupTable& t = *tables[p.ploidy];
  const int window = 1000, bases = 1 << 16;
  std::vector<double> sums(size_t(window) * size_t(t.stride));
  std::mt19937 rng(3);
  std::vector<const double*> rows(bases);
  std::vector<int> at(bases);
  for (int i = 0; i < bases; ++i) {
    const int q = 10 + int(rng() % 31), b = int(rng() % 4);
    rows[size_t(i)] = pairs ? t.pair(q, 10 + int(rng() % 31), b, int(rng() % 4)) : t.single(q, b);
    at[size_t(i)] = int(rng() % window);
  }
  for (auto _ : state) {
    for (int i = 0; i < bases; ++i)
      addLikelihoodRow(sums.data() + size_t(at[size_t(i)]) * size_t(t.stride), rows[size_t(i)], t.stride);
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * bases);
}
BENCHMARK(BM_PileupRows)->Args({1, 0})->Args({2, 0})->Args({2, 1})->Args({4, 0});

}  // namespace

BENCHMARK_MAIN();
