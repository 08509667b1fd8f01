// The per-position loops of Vorodazivu: smoothing activity into the
// ActivityMap and cutting regions, and the indel-informative test of the
// reference model (20 shifted mismatch sums per run of read bases).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "algo/vcall/region/activity_map.h"
#include "algo/vcall/vorodazivu/vorodazivu_engine.h"

namespace {

// Activity of a 100 kb stretch with one active position in `every`.
void BM_ActivityMapAddAndCut(benchmark::State& state) {
  const uint32_t n = 100000, every = uint32_t(state.range(0));
  std::vector<double> act(n, 0.0);
  std::vector<int> ext(n, 0);
  for (uint32_t i = 500; i < n; i += every) act[i] = 0.9;
  for (auto _ : state) {
    ActivityMap map(50, 17.0, 1e-5);
    map.reset(0);
    uint32_t regions = 0, s, e;
    for (uint32_t w = 0; w < n; w += 1000) {
      map.add(w, w + 1000, act.data() + w, ext.data() + w);
      while (map.nextActiveRegion(&s, &e, 50, 300)) ++regions;
    }
    map.closeAt(n);
    while (map.nextActiveRegion(&s, &e, 50, 300)) ++regions;
    benchmark::DoNotOptimize(regions);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_ActivityMapAddAndCut)->Arg(100)->Arg(1000)->Arg(10000);

// One 150-base read run against its reference window.
void BM_MarkIndelInformative(benchmark::State& state) {
  std::mt19937 rng(7);
  std::string ref(400, 'A');
  for (char& c : ref) c = "ACGT"[rng() % 4];
  std::string read = ref.substr(100, 150);
  read[40] = read[40] == 'A' ? 'C' : 'A';
  std::vector<uint8_t> q(read.size(), 30);
  std::vector<int32_t> out;
  for (auto _ : state) {
    markIndelInformative(read.data(), q.data(), 0, int32_t(read.size()), ref.data(), 100, int32_t(ref.size()),
                         150, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 150);
}
BENCHMARK(BM_MarkIndelInformative);

}  // namespace

BENCHMARK_MAIN();
