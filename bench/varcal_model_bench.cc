// The recalibration's mixture model on synthetic annotation data: 6
// dimensions, 8 components, 10^5 and 10^6 data, on 1, 4 and 8 threads
// (the caller plus pool threads). Times one E step, one M step, both, the scoring
// of every datum (5% with a missing value) and a short fit, and a baseline
// of pure arithmetic in as many parts, then prints the speed-up of each
// over its 1-thread run.
//
// Arguments: data count, threads, part size.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/recal/gaussian_mixture.h"
#include "algo/varcal/recal/java_random.h"
#include "base/coop.h"

namespace {

constexpr int kDim = 6;
constexpr int kComponents = 8;

struct Data {
  std::vector<Datum> data;
  std::vector<Datum*> ptrs;
  DataRows rows;  // the values as a fit copies them
};

// A seeded mixture of 8 unit-ish Gaussians with means in [-3, 3].
const Data& syntheticData(size_t n) {
  static std::map<size_t, std::unique_ptr<Data>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Data>();
  JavaUtil::Random rng(2024);
  std::vector<std::vector<double>> means(kComponents, std::vector<double>(kDim));
  for (auto& m : means)
    for (double& v : m) v = rng.nextDouble() * 6 - 3;
  slot->data.resize(n);
  for (size_t i = 0; i < n; ++i) {
    Datum& d = slot->data[i];
    const auto& m = means[i % kComponents];
    d.values.resize(kDim);
    d.missing.assign(kDim, false);
    for (int j = 0; j < kDim; ++j) d.values[static_cast<size_t>(j)] = m[static_cast<size_t>(j)] + 0.5 * rng.nextGaussian();
    if (i % 20 == 0) d.missing[i % kDim] = true;
  }
  for (Datum& d : slot->data) slot->ptrs.push_back(&d);
  slot->rows = DataRows(slot->ptrs, kDim);
  return *slot;
}

// A pool of threads - 1 serving threads; the caller is the last worker.
struct BenchPool {
  explicit BenchPool(int threads) {
    for (int i = 1; i < threads; ++i) pool.add_thread([] {});
  }
  ~BenchPool() { pool.join(); }
  thread_coop pool;
};

// Process CPU time (all threads) in seconds.
double processCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Measures the CPU all threads spend in the timed loop: "cpu_ms" per
// iteration (grows with the thread count only through overhead) and
// "cores", the CPUs busy on average (what a loaded machine lets the run
// have).
class CpuMeter {
 public:
  explicit CpuMeter(benchmark::State& state)
      : state_(state), cpu0_(processCpuSeconds()), wall0_(std::chrono::steady_clock::now()) {}
  ~CpuMeter() {
    double cpu = processCpuSeconds() - cpu0_;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    if (state_.iterations() == 0 || wall <= 0) return;
    state_.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(state_.iterations());
    state_.counters["cores"] = cpu / wall;
  }

 private:
  benchmark::State& state_;
  double cpu0_;
  std::chrono::steady_clock::time_point wall0_;
};

VBEMParams benchParams(int partsize) {
  VBEMParams p;
  p.partsize = partsize;
  p.kmeans_iter = 3;
  return p;
}

// A model after its random start and one E step: ready for E and M steps.
std::unique_ptr<GaussianMixtureModel> startedModel(const Data& d, JavaUtil::Random& rng,
                                                   thread_coop* pool, int partsize) {
  auto m = std::make_unique<GaussianMixtureModel>(kComponents, kDim, benchParams(partsize), &rng, pool);
  m->trace = nullptr;
  m->initRandomModel(d.rows, 3);
  m->EStep(d.rows);
  return m;
}

void args(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100000, 1000000})
    for (int64_t t : {1, 4, 8})
      for (int64_t ps : {8192, 131072}) b->Args({n, t, ps});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_EStep(benchmark::State& state) {
  const Data& d = syntheticData(static_cast<size_t>(state.range(0)));
  BenchPool pool(static_cast<int>(state.range(1)));
  JavaUtil::Random rng(1);
  auto m = startedModel(d, rng, &pool.pool, static_cast<int>(state.range(2)));
  {
    CpuMeter meter(state);
    for (auto _ : state) m->EStep(d.rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EStep)->Apply(args);

void BM_MStep(benchmark::State& state) {
  const Data& d = syntheticData(static_cast<size_t>(state.range(0)));
  BenchPool pool(static_cast<int>(state.range(1)));
  JavaUtil::Random rng(1);
  auto m = startedModel(d, rng, &pool.pool, static_cast<int>(state.range(2)));
  {
    CpuMeter meter(state);
    for (auto _ : state) m->MStep(d.rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MStep)->Apply(args);

// One EM iteration: the E step also sums the M step's first moments, so
// this is the figure to compare across changes that move work between them.
void BM_EMIteration(benchmark::State& state) {
  const Data& d = syntheticData(static_cast<size_t>(state.range(0)));
  BenchPool pool(static_cast<int>(state.range(1)));
  JavaUtil::Random rng(1);
  auto m = startedModel(d, rng, &pool.pool, static_cast<int>(state.range(2)));
  {
    CpuMeter meter(state);
    for (auto _ : state) {
      m->EStep(d.rows);
      m->MStep(d.rows);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EMIteration)->Apply(args);

void BM_EvaluateData(benchmark::State& state) {
  const Data& d = syntheticData(static_cast<size_t>(state.range(0)));
  BenchPool pool(static_cast<int>(state.range(1)));
  JavaUtil::Random rng(1);
  auto m = startedModel(d, rng, &pool.pool, static_cast<int>(state.range(2)));
  m->MStep(d.rows);
  m->evaluateModelParam(d.rows);
  {
    CpuMeter meter(state);
    for (auto _ : state) m->evaluateData(d.ptrs, false);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvaluateData)->Apply(args);

// A whole fit of 10 EM iterations, then the scoring.
void BM_FitAndScore(benchmark::State& state) {
  const Data& d = syntheticData(static_cast<size_t>(state.range(0)));
  BenchPool pool(static_cast<int>(state.range(1)));
  VBEMParams p = benchParams(static_cast<int>(state.range(2)));
  p.max_iter = 10;
  p.min_iter = 10;
  CpuMeter meter(state);
  for (auto _ : state) {
    JavaUtil::Random rng(1);
    GaussianMixtureModel m(kComponents, kDim, p, &rng, &pool.pool);
    m.trace = nullptr;
    m.fit(d.ptrs);
    m.evaluateData(d.ptrs, false);
  }
}
BENCHMARK(BM_FitAndScore)->Apply([](benchmark::internal::Benchmark* b) {
  for (int64_t t : {1, 4, 8}) b->Args({100000, t, 8192});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
});

// What the machine gives at the moment: the same number of parts of pure
// arithmetic on the same pool, no memory traffic. Read the model's scaling
// against this one on a shared machine.
void BM_PoolBaseline(benchmark::State& state) {
  BenchPool pool(static_cast<int>(state.range(1)));
  const int parts = partCount(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(2)));
  const int64_t perPart = 40000000 / parts;
  std::vector<double> out(static_cast<size_t>(parts) * 8);
  CpuMeter meter(state);
  for (auto _ : state) {
    coop_task_group tasks(&pool.pool);
    tasks.parallel_chunks(static_cast<size_t>(parts), 1, [&out, perPart](size_t p, size_t) {
      double x = p + 1.0;
      for (int64_t i = 0; i < perPart; ++i) x = x * 0.999999 + 1e-3;
      out[p * 8] = x;
    });
  }
  benchmark::DoNotOptimize(out.data());
}
BENCHMARK(BM_PoolBaseline)->Apply(args);

// The console output plus, at the end, each run's speed-up over the run of
// the same benchmark, data count and part size on one thread.
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  ScalingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      auto cores = r.counters.find("cores");
      rows_.push_back({r.benchmark_name(), r.GetAdjustedRealTime(),
                       cores == r.counters.end() ? 0.0 : cores->second.value});
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nthread scaling (time on 1 thread / time on T threads; cores busy):\n");
    for (const auto& [name, t, cores] : rows_) {
      // name: BM_X/n/threads/partsize/...
      std::vector<std::string> parts;
      size_t at = 0;
      for (size_t slash; (slash = name.find('/', at)) != std::string::npos; at = slash + 1)
        parts.push_back(name.substr(at, slash - at));
      parts.push_back(name.substr(at));
      if (parts.size() < 4) continue;
      std::string one = parts[0] + "/" + parts[1] + "/1/" + parts[3];
      for (const auto& [n2, t2, c2] : rows_) {
        if (n2.rfind(one, 0) == 0) {
          std::printf("  %-52s %10.1f ms  x%.2f  %.1f cores\n", name.c_str(), t, t2 / t, cores);
          break;
        }
      }
    }
  }

 private:
  struct Row {
    std::string name;
    double ms;
    double cores;
  };
  std::vector<Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
