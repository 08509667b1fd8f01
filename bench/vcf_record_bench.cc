// Formatting of VCF data lines, the per-site cost every caller pays: a
// variant record with INFO and FORMAT values, and a reference block record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "readdata/vcf/gvcf_block.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// Both benchmarks prepare their input once, outside the timed loop, and write into one string that
// is cleared each round, so its buffer can be reused. The first times appendLine alone on a
// finished record. The second also times copying a block and building the record from it.
void BM_VariantLine(benchmark::State& state) {
  const std::vector<std::string> samples = {"S1", "S2", "S3"};
  VCFRecord r;
  r.chrom = "chr20";
  r.pos = 1234566;
  r.end = 1234567;
  r.ref = Allele("A", 1);
  r.alts = {Allele("G", 1), Allele::NON_REF};
  r.qual = 812.77;
  r.addInfoInt("AC", 2);
  r.addInfo("AF", "%.3f", 0.333);
  r.addInfoInt("DP", 84);
  r.addInfo("MQ", "%.2f", 59.81);
  r.setFlag("DB", true);
  for (const std::string& s : samples) {
    r.addFormat(s.c_str(), "GT", "%s", "0/1");
    for (int v : {14, 13, 0}) r.addFormatInt(s.c_str(), "AD", v);
    r.addFormatInt(s.c_str(), "DP", 27);
    r.addFormatInt(s.c_str(), "GQ", 99);
    // Three alleles (A, G and NON_REF) give 3 * 4 / 2 = 6 diploid genotypes, hence six PL values
    // but three AD values.
    for (int v : {402, 0, 457, 444, 497, 941}) r.addFormatInt(s.c_str(), "PL", v);
  }
  std::string line;
  for (auto _ : state) {
    line.clear();
    r.appendLine(line, samples);
    benchmark::DoNotOptimize(line.data());
  }
  // The record never changes, so the last line's length times the iterations gives the total
  // bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_VariantLine);

void BM_BlockRecord(benchmark::State& state) {
  const std::vector<std::string> samples = {"S1"};
  GQBlock b;
  b.gqLow = 20;
  b.gqHigh = 30;
  b.start = 5000;
  b.end = 5400;
  for (uint32_t p = b.start; p < b.end; ++p) {
    b.gq.push_back(25);
    b.dp.push_back(int(20 + p % 7));
    b.bases.push_back("ACGT"[p % 4]);
  }
  b.minPL = {0, 27, 300};
  std::string line;
  for (auto _ : state) {
    // A fresh copy per round keeps b unchanged whatever the constructor does with its argument.
    GQBlock copy = b;
    VCFRecord r(copy, "chr20", "S1");
    line.clear();
    r.appendLine(line, samples);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_BlockRecord);

}  // namespace

BENCHMARK_MAIN();
