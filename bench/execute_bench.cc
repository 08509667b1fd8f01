// The execute stage on the pool: walkers, Sharder and merger over a
// synthetic genome, without reads.
//
// BM_ExecuteCpuBound: every window costs a fixed amount of arithmetic, so
// the wall time per run shows how the stage scales with the thread count.
// BM_SchedulerPerShard / BM_SchedulerPerWindow: engines that do nothing, so
// the time is the scheduler's and walker's own cost per shard (one window
// each) and per window (many windows per shard), on one thread.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/algo.h"
#include "base/coop.h"
#include "driver/driver_settings.h"
#include "driver/sharder.h"
#include "driver/traversal_list.h"
#include "driver/walker.h"

namespace {

class BenchAlgo : public Algo {
 public:
  BenchAlgo(AlgoContext* context, uint32_t work) : Algo(context, "BenchAlgo"), work_(work) {}
  void merge(const Shard&, Result* result) override {
    merged_ += static_cast<Sum*>(result)->value;
    delete result;
  }
  Engine* newEngine(EngineContext* context, int32_t) override {
    return new BenchEngine(context, this, work_);
  }
  uint64_t merged_ = 0;

 private:
  struct Sum : Result {
    uint64_t value = 0;
  };
  class BenchEngine : public Engine {
   public:
    BenchEngine(EngineContext* context, Algo* algo, uint32_t work)
        : Engine(context, algo), work_(work) {}
    void process(uint32_t begin, uint32_t end) override {
      uint64_t x = begin * 2654435761u + end;
      for (uint32_t i = 0; i < work_; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
      benchmark::DoNotOptimize(x);
      sum_ += x & 1;
    }
    Result* finish() override {
      auto* r = new Sum;
      r->value = sum_;
      sum_ = 0;
      return r;
    }

   private:
    uint32_t work_;
    uint64_t sum_ = 0;
  };
  uint32_t work_;
};

double processCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// One execute stage per iteration over `contigs` contigs of `length`
// bases; the pool and its threads live across iterations.
void runStage(benchmark::State& state, int threads, uint32_t contigs, uint32_t length,
              uint32_t shard_size, uint32_t step, uint32_t work) {
  static const char* const kNames[] = {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"};
  std::vector<Contig> contig_list;
  std::map<std::string, int> index;
  for (uint32_t i = 0; i < contigs; ++i) {
    index[kNames[i]] = static_cast<int>(i);
    contig_list.push_back({kNames[i], 0, length});
  }
  TraversalList list;
  buildTraversalIntervals(contig_list, nullptr, list);
  buildTraversalRanges(nullptr, list);

  DriverSettings settings;
  settings.thread_count = threads;
  settings.shard_size = shard_size;
  settings.window_step = step;
  settings.group_span_limit = 1;
  int32_t saved_progress = driverProgress;
  driverProgress = 0;

  AlgoContext context;
  thread_coop pool;
  context.pool = &pool;
  BenchAlgo algo(&context, work);
  std::vector<Algo*> algos{&algo};
  coop_run_flag = 1;
  for (int i = 0; i < threads; ++i) pool.add_thread([&pool] { serve_while_running(pool); });

  uint64_t shards = 0;
  const double cpu_start = processCpuSeconds();
  for (auto _ : state) {
    Sharder sharder(list.ranges, settings);
    Merger merger(&sharder, algos);
    std::thread merger_thread([&merger] { merger(); });
    std::vector<std::unique_ptr<Walker>> walkers;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < threads; ++i) {
      walkers.push_back(std::make_unique<Walker>(&sharder, &contig_list, &index, &settings, algos,
                                                 &pool, i));
      Walker* w = walkers.back().get();
      futures.push_back(pool.submit([w] { (*w)(); }));
    }
    for (auto& f : futures) f.get();
    merger_thread.join();
    shards += (uint64_t(length) + shard_size - 1) / shard_size * contigs;
  }
  const double cpu_used = processCpuSeconds() - cpu_start;
  coop_run_flag = 0;
  pool.join();
  driverProgress = saved_progress;
  // CPU seconds of all threads per run: on a shared machine the wall time
  // depends on the other load, this does not. Equal values for 1 and 8
  // threads mean the scheduler adds no work as threads are added.
  state.counters["cpu_s"] = benchmark::Counter(cpu_used / static_cast<double>(state.iterations()));
  uint64_t windows_per_shard = (shard_size + step - 1) / step;
  state.counters["shards"] = benchmark::Counter(static_cast<double>(shards),
                                                benchmark::Counter::kIsRate |
                                                    benchmark::Counter::kInvert);
  state.counters["windows"] = benchmark::Counter(static_cast<double>(shards * windows_per_shard),
                                                 benchmark::Counter::kIsRate |
                                                     benchmark::Counter::kInvert);
}

// 8 contigs x 2 Mb, shards of 10 kb, windows of 1 kb: 1600 shards, 16000
// windows of roughly 50 us each.
void BM_ExecuteCpuBound(benchmark::State& state) {
  runStage(state, static_cast<int>(state.range(0)), 8, 2000000, 10000, 1000, 20000);
}
BENCHMARK(BM_ExecuteCpuBound)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// "shards" and "windows" read as seconds per shard and per window.
void BM_SchedulerPerShard(benchmark::State& state) {
  runStage(state, 1, 8, 1000000, 100, 100, 0);
}
BENCHMARK(BM_SchedulerPerShard)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SchedulerPerWindow(benchmark::State& state) {
  runStage(state, 1, 8, 1000000, 1000000, 10, 0);
}
BENCHMARK(BM_SchedulerPerWindow)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
