// Memory and speed of the read cache walking a deep contig window by
// window (1000 bases, as the walkers do). The inputs are generated once per
// shape with samtools: 100-base reads placed uniformly at the given depth
// on one contig of the given length. Counters:
//   peak_reads       most reads held by the cache at once
//   peak_read_bytes  their record bytes plus the read objects
//   peak_heap_bytes  most heap in use above the level before the walk
//   file_reads       reads in the file
// The peaks should follow depth x read length and stay flat as the contig
// (and so the file) grows.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/bam_test_support.h"
#include "readdata/align/bam_handle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace {

constexpr int kReadLen = 100;
constexpr uint32_t kWindow = 1000;

bamtest::TempDir& benchDir() {
  static bamtest::TempDir dir;
  return dir;
}

// Sorted, indexed BAM of the given shape, made once.
const std::string& deepBam(int depth, int contigLen) {
  static std::map<std::pair<int, int>, std::string> made;
  auto key = std::make_pair(depth, contigLen);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  std::string name = "d" + std::to_string(depth) + "_l" + std::to_string(contigLen);
  std::string sam = benchDir().file(name + ".sam"), bam = benchDir().file(name + ".bam");
  std::FILE* f = std::fopen(sam.c_str(), "w");
  std::fprintf(f, "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:%d\n@RG\tID:g\tSM:s\n", contigLen);
  std::mt19937 rng(depth * 7919 + contigLen);
  std::string seq(kReadLen, 'A'), qual(kReadLen, 'I');
  int64_t reads = int64_t{depth} * contigLen / kReadLen;
  for (int64_t i = 0; i < reads; ++i) {
    int pos = 1 + static_cast<int>(rng() % static_cast<uint32_t>(contigLen - kReadLen));
    for (char& c : seq) c = "ACGT"[rng() & 3];
    std::fprintf(f, "r%ld\t0\tc1\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:g\n", static_cast<long>(i),
                 pos, kReadLen, seq.c_str(), qual.c_str());
  }
  std::fclose(f);
  bamtest::run("samtools sort --no-PG -o '" + bam + "' '" + sam + "' 2>&1");
  bamtest::run("samtools index '" + bam + "'");
  return made[key] = bam;
}

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_WalkDeepContig(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const int contigLen = static_cast<int>(state.range(1));
  const std::string& bam = deepBam(depth, contigLen);
  size_t peakReads = 0, peakBytes = 0, peakHeap = 0;
  int64_t fileReads = 0;
  for (auto _ : state) {
    std::unique_ptr<BAMHandle> input(openBamInput(bam, nullptr, true));
    ReadCache cache({input.get()});
    cache.setContig("c1");
    const size_t base = heapInUse();
    std::vector<Read*> held;
    for (uint32_t w = 0; w < static_cast<uint32_t>(contigLen); w += kWindow) {
      cache.fill(w, w + kWindow);
      held.clear();
      // Everything still cached: reads reaching into the window and beyond.
      cache.fetch(w, UINT32_MAX, 0, held);
      size_t bytes = 0;
      for (Read* r : held)
        bytes += sizeof(BAMRead) + static_cast<BAMRead*>(r)->getRecord().dataLength;
      peakReads = std::max(peakReads, held.size());
      peakBytes = std::max(peakBytes, bytes);
      size_t heap = heapInUse();
      peakHeap = std::max(peakHeap, heap > base ? heap - base : 0);
    }
    fileReads = static_cast<int64_t>(cache.processedCount());
  }
  state.counters["peak_reads"] = static_cast<double>(peakReads);
  state.counters["peak_read_bytes"] = static_cast<double>(peakBytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peakHeap);
  state.counters["file_reads"] = static_cast<double>(fileReads);
  state.SetItemsProcessed(state.iterations() * fileReads);
}
BENCHMARK(BM_WalkDeepContig)
    ->ArgNames({"depth", "contig_len"})
    ->Args({50, 200000})
    ->Args({50, 800000})
    ->Args({200, 200000})
    ->Args({200, 800000})
    ->Args({800, 200000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
