// Per-record cost of building feature indexes (writers call add once per
// record) and of a region query on a built .tbi contig index.
#include <benchmark/benchmark.h>

#include <vector>

#include "readdata/featidx/interval_tree_index.h"
#include "readdata/featidx/linear_index.h"
#include "readdata/featidx/tabix.h"

namespace {

constexpr int kRecords = 100000;

// Extra arguments go to the index constructor after the contig name. They are taken by value and
// not moved from, since each iteration builds a new index with them.
template <class Index, class... Args>
void addRecords(benchmark::State& state, Args... args) {
  for (auto _ : state) {
    Index ci("chr1", args...);
    ci.setStartOffset(0);
    // Records come in ascending order, 5 bases long, 37 apart and 60 bytes each in the file:
    // record 2 covers 74 to 79 and ends at offset 180.
    for (int i = 0; i < kRecords; ++i) ci.add(i * 37u, i * 37u + 5, (i + 1) * 60);
    ci.finish();
    benchmark::DoNotOptimize(ci.count);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_TabixAdd(benchmark::State& state) { addRecords<Tabix::Index>(state); }
void BM_LinearAdd(benchmark::State& state) { addRecords<LinearChrIndex>(state, 8000); }
void BM_IntervalTreeAdd(benchmark::State& state) { addRecords<IntervalTreeChrIndex>(state); }

void BM_TabixQuery(benchmark::State& state) {
  Tabix::Index ci("chr1");
  ci.setStartOffset(0);
  for (int i = 0; i < kRecords; ++i) ci.add(i * 37u, i * 37u + 5, (i + 1) * 60);
  std::vector<Chunk> chunks;
  uint32_t start = 0;
  for (auto _ : state) {
    // Emptied for each query so that results do not pile up; the vector keeps its capacity.
    chunks.clear();
    ci.query(start, start + 1000, chunks);
    // The step shares no factor with the 3,700,000-base span, so the queries visit each start once
    // before repeating.
    start = (start + 7919) % (kRecords * 37u);
    benchmark::DoNotOptimize(chunks.data());
  }
}

BENCHMARK(BM_TabixAdd);
BENCHMARK(BM_LinearAdd);
BENCHMARK(BM_IntervalTreeAdd);
BENCHMARK(BM_TabixQuery);

}  // namespace

BENCHMARK_MAIN();
