// Pair-HMM throughput per engine: cells (read length x haplotype length per
// read-haplotype pair) per second, on batches of reads against candidate
// haplotypes that differ from each other by a few small events, as the
// callers produce them. "sorted" evaluates each read's haplotypes in
// sequence order (as the likelihood driver does, so neighbours share rows);
// "shuffled" in random order; "fresh" reloads the read before every
// haplotype, so nothing is reused (the cost without reuse). fallback_rate is
// the share of pairs a float engine leaves for the double engine.
//
// Run: build/bench/phmm_bench --benchmark_filter='fhravx|dhr/'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/likelihood/pair_hmm_engines.h"

namespace {

struct Quals {
  uint8_t base, ins, del;
};

struct Workload {
  std::vector<std::string> reads;
  std::vector<std::vector<Quals>> quals;
  std::vector<std::string> haps;
  std::vector<std::vector<int>> order;  // per read
  int maxRead = 0, maxHap = 0;
  double cellsPerPass = 0;
};

std::string randomBases(std::mt19937& rng, int n) {
  static const char kBases[] = "ACGT";
  std::string s(n, 'A');
  for (char& c : s) c = kBases[rng() % 4];
  return s;
}

// A base haplotype of 150..400 bases with five candidate events (SNPs and
// short indels) at random places; the haplotypes are `count` distinct
// combinations of those events, as an assembler proposes them. 48 reads are
// drawn from the haplotypes with sequencing errors.
enum class Order { kSorted, kShuffled, kFresh };

Workload makeWorkload(int readLen, int count, Order mode, uint32_t seed) {
  std::mt19937 rng(seed);
  Workload w;
  const int baseLen = 150 + static_cast<int>(rng() % 251);
  const std::string base = randomBases(rng, baseLen);
  struct Event {
    int pos, kind;
    std::string text;
  };
  std::vector<Event> events;
  for (int e = 0; e < 5; ++e)
    events.push_back({10 + static_cast<int>(rng() % (baseLen - 20)), static_cast<int>(rng() % 3),
                      randomBases(rng, 1 + rng() % 4)});
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.pos > b.pos; });
  std::vector<int> subsets(32);
  for (int i = 0; i < 32; ++i) subsets[i] = i;
  std::shuffle(subsets.begin() + 1, subsets.end(), rng);
  for (int c = 0; c < count; ++c) {
    std::string h = base;
    // Applied from the right so that earlier positions stay valid.
    for (int e = 0; e < 5; ++e) {
      if (!(subsets[c] >> e & 1)) continue;
      const Event& ev = events[e];
      if (ev.kind == 0) h[ev.pos] = h[ev.pos] == 'A' ? 'G' : 'A';
      else if (ev.kind == 1) h.insert(ev.pos, ev.text);
      else h.erase(ev.pos, ev.text.size());
    }
    w.haps.push_back(h.size() > 400 ? h.substr(0, 400) : h);
  }
  for (const std::string& h : w.haps) w.maxHap = std::max(w.maxHap, static_cast<int>(h.size()));
  w.maxRead = readLen;
  const int reads = 48;
  for (int r = 0; r < reads; ++r) {
    const std::string& src = w.haps[rng() % w.haps.size()];
    const int maxStart = static_cast<int>(src.size()) - readLen;
    std::string read = maxStart >= 0 ? src.substr(rng() % (maxStart + 1), readLen)
                                     : src + randomBases(rng, readLen - static_cast<int>(src.size()));
    for (char& c : read)
      if (rng() % 100 == 0) c = "ACGT"[rng() % 4];
    std::vector<Quals> q(readLen);
    for (Quals& x : q) x = {static_cast<uint8_t>(20 + rng() % 21), 45, 45};
    std::vector<int> order(w.haps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    if (mode != Order::kShuffled)
      std::sort(order.begin(), order.end(), [&](int a, int b) { return w.haps[a] < w.haps[b]; });
    else
      std::shuffle(order.begin(), order.end(), rng);
    w.reads.push_back(read);
    w.quals.push_back(q);
    w.order.push_back(order);
    for (const std::string& h : w.haps) w.cellsPerPass += static_cast<double>(readLen) * h.size();
  }
  return w;
}

void runPass(PairHMM::Engine& e, const Workload& w, bool fresh, int& fallbacks, double& sink) {
  e.initialize(w.maxRead, w.maxHap, 0);
  for (size_t r = 0; r < w.reads.size(); ++r) {
    const std::string& read = w.reads[r];
    const int n = static_cast<int>(read.size());
    auto load = [&] {
      for (int i = 0; i < n; ++i)
        e.setTransitions(n, i, w.quals[r][i].base, w.quals[r][i].ins, w.quals[r][i].del, 10);
    };
    load();
    for (int h : w.order[r]) {
      if (fresh) load();
      const std::string& hap = w.haps[h];
      const double v =
          e.computeLikelihood(n, read.data(), static_cast<int>(hap.size()), hap.data(), false);
      fallbacks += v < kPairHMMFloatFallbackThreshold;
      sink += v;
    }
  }
}

void BM_PairHMM(benchmark::State& state, std::string name, int readLen, int count, Order mode) {
  auto engine = createPairHMMEngine(name.c_str(), PairHMMCpu::current());
  std::vector<Workload> loads;
  for (uint32_t seed = 1; seed <= 4; ++seed) loads.push_back(makeWorkload(readLen, count, mode, seed));
  double cells = 0, sink = 0, pairs = 0;
  int fallbacks = 0;
  size_t i = 0;
  for (auto _ : state) {
    const Workload& w = loads[i++ % loads.size()];
    runPass(*engine, w, mode == Order::kFresh, fallbacks, sink);
    cells += w.cellsPerPass;
    pairs += static_cast<double>(w.reads.size() * w.haps.size());
  }
  benchmark::DoNotOptimize(sink);
  state.counters["cells_per_s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
  if (name[0] == 'f') state.counters["fallback_rate"] = fallbacks / pairs;
}

const bool registered = [] {
  const PairHMMCpu cpu = PairHMMCpu::current();
  for (const char* name : kPairHMMEngineNames) {
    const std::string n = name;
    if ((n.ends_with("avx") && !cpu.avx) || (n.ends_with("sse") && !cpu.sse41)) continue;
    for (int readLen : {100, 150})
      for (int count : {2, 8, 32})
        for (Order mode : {Order::kSorted, Order::kShuffled, Order::kFresh})
          benchmark::RegisterBenchmark(
              ("BM_PairHMM/" + n + "/read" + std::to_string(readLen) + "/haps" +
               std::to_string(count) +
               (mode == Order::kSorted ? "/sorted" : mode == Order::kShuffled ? "/shuffled" : "/fresh"))
                  .c_str(),
              BM_PairHMM, n, readLen, count, mode)
              ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
