// Decoding every record of a BAM file single-threaded, and building its
// .bai index. The file comes from KORV_BENCH_BAM; bench/compare_bam.sh makes
// a file of a million reads with --generate-sam and runs the oracle beside these on it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "readdata/bam/bam_test_support.h"

#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"

namespace {

const char* benchFile(benchmark::State& state) {
  const char* path = std::getenv("KORV_BENCH_BAM");
  if (!path) state.SkipWithError("set KORV_BENCH_BAM to a BAM file");
  return path;
}

void BM_DecodeEveryRecord(benchmark::State& state) {
  const char* path = benchFile(state);
  if (!path) return;
  int64_t records = 0;
  for (auto _ : state) {
    BAMImpl bam(path);
    bam.open("r");
    bam.readHeader();
    BamRecord* r = nullptr;
    int64_t n = 0;
    while (bam.readRecord(&r) > 0) ++n;
    bam_record_destroy(r);
    benchmark::DoNotOptimize(n);
    records += n;
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_DecodeEveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildIndex(benchmark::State& state) {
  const char* path = benchFile(state);
  if (!path) return;
  for (auto _ : state) {
    BamIndex idx(path, "0");
    idx.build(path);
    benchmark::DoNotOptimize(idx.noCoorCount);
  }
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// "--generate-sam N" writes the benchmark's SAM text of N reads (the
// generator the tests use) to standard output instead of benchmarking.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--generate-sam") == 0) {
    bamtest::TempDir dir;
    std::string sam = dir.file("bench.sam");
    bamtest::generateSam(sam, std::atoi(argv[2]));
    std::ifstream in(sam, std::ios::binary);
    std::cout << in.rdbuf();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
