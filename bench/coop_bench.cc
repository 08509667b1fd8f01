#include <benchmark/benchmark.h>

#include "base/coop.h"

// One submit plus one dequeue-and-run on the same thread: the fixed cost a
// fanned-out task pays in the pool, without thread hand-over.
static void BM_SubmitDequeueRoundTrip(benchmark::State& state) {
  thread_coop pool;
  thread_coop::task_type slot;
  int64_t ran = 0;
  for (auto _ : state) {
    std::future<void> f = pool.submit([&] { ++ran; });
    pool.dequeue(slot, 0);
    thread_coop::run_nested(slot);
    f.get();
  }
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_SubmitDequeueRoundTrip);

// Submit from the caller, run on one pool thread, wait on the future: the
// round trip through the condition variable.
static void BM_SubmitToPoolThread(benchmark::State& state) {
  thread_coop pool;
  coop_run_flag = 1;
  pool.add_thread([&] { serve_while_running(pool); });
  for (auto _ : state) pool.submit([] {}).get();
  coop_run_flag = 0;
  pool.join();
}
BENCHMARK(BM_SubmitToPoolThread)->UseRealTime();

BENCHMARK_MAIN();
