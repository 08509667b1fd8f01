// Local assembly of one active region, from reads to trimmed haplotypes,
// on synthetic 300-base regions (100-base reads, 1% substitution errors,
// one het event): in unique sequence and in a tandem repeat, at 30x, 100x
// and 1000x. The per-region time of each assembler stage comes from its
// profile counter. Also the k-mer table's intern rate.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "algo/assembly/synthetic_region.h"
#include "algo/assembly/trimmer.h"
#include "base/profile.h"

using namespace asmtest;

namespace {

const char* const kStages[] = {
    "\"assemble_addRead\"",      "\"assemble_buildGraph\"", "\"assemble_kg_op1\"",
    "\"assemble_kg_op2\"",       "\"assemble_kg_op3\"",     "\"assemble_sg_create\"",
    "\"assemble_sg_clean\"",     "\"checkGraph\"",          "\"findHaplotype\"",
    "\"assemble_computecigar\"", "\"trim_region\"",
};

// 0: unique sequence with a het SNP and a het 5-base deletion;
// 1: a (CAG)x20 tandem repeat with a het expansion of three units.
SyntheticRegion makeRegion(int kind, int depth) {
  std::string ref = randomBases(300, 424242);
  std::vector<SyntheticHaplotype> haps;
  if (kind == 0) {
    haps.push_back(applyVariants(ref, {}));
    haps.push_back(applyVariants(ref, {{130, ref.substr(130, 1), ref[130] == 'A' ? "C" : "A"},
                                       {170, ref.substr(170, 5), ""}}));
  } else {
    std::string repeat;
    for (int i = 0; i < 20; ++i) repeat += "CAG";
    ref.replace(120, repeat.size(), repeat);
    haps.push_back(applyVariants(ref, {}));
    haps.push_back(applyVariants(ref, {{180, "", "CAGCAGCAG"}}));
  }
  return SyntheticRegion(ref, sampleReads(haps, 100, depth, 0.01, 77));
}

void BM_AssembleRegion(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  SyntheticRegion region = makeRegion(kind, depth);
  GenomeLoc active = region.refHap->loc;
  active.start += 100;
  active.end -= 100;
  std::vector<profile_counter*> counters;
  std::vector<uint64_t> before;
  for (const char* name : kStages) {
    counters.push_back(profile_get(name));
    before.push_back(counters.back()->real.load());
  }
  static profile_counter* const trimCounter = profile_get("\"trim_region\"");
  size_t haplotypes = 0, trimmed = 0;
  for (auto _ : state) {
    ReadThreadingAssembler assembler({});
    auto set = assembler.addReads(region.sequences, *region.refHap, {});
    AssembledHaplotypes out;
    assembler.assemble(*set, *region.refHap, out);
    Trimmer trimmer;
    GenomeLoc t, e;
    std::vector<Haplotype*> cut;
    {
      profile_timer timer(trimCounter);
      trimmer.trim(active, 100, *out.refHaplotype, out.haplotypes, {}, t, e, cut, false, nullptr);
    }
    haplotypes = out.haplotypes.size();
    trimmed = cut.size();
    for (Haplotype* h : cut) delete h;
  }
  const double n = static_cast<double>(state.iterations());
  for (size_t i = 0; i < counters.size(); ++i) {
    std::string name = kStages[i];
    name = name.substr(1, name.size() - 2) + "_us";
    state.counters[name] = static_cast<double>(counters[i]->real.load() - before[i]) / n;
  }
  state.counters["reads"] = static_cast<double>(region.sequences.size());
  state.counters["haplotypes"] = static_cast<double>(haplotypes);
  state.counters["trimmed"] = static_cast<double>(trimmed);
  state.SetLabel(kind == 0 ? "unique" : "tandem repeat");
}
BENCHMARK(BM_AssembleRegion)
    ->ArgsProduct({{0, 1}, {30, 100, 1000}})
    ->ArgNames({"repeat", "depth"})
    ->Unit(benchmark::kMillisecond);

// K-mer ids of reads over a reference: every read k-mer after the first
// comes from the successor cache when the read follows known k-mers.
void BM_KmerInterns(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  SyntheticRegion region = makeRegion(0, 100);
  std::vector<int64_t> ids;
  int64_t kmers = 0;
  for (auto _ : state) {
    KMerFactory table;
    computeKmerIds(region.ref.data(), static_cast<int>(region.ref.size()), true, k, table, ids);
    kmers += static_cast<int64_t>(ids.size());
    for (const ReadSequence& r : region.sequences) {
      computeKmerIds(r.bases, r.length, false, k, table, ids);
      kmers += static_cast<int64_t>(ids.size());
    }
    benchmark::DoNotOptimize(table.count);
  }
  state.SetItemsProcessed(kmers);
}
BENCHMARK(BM_KmerInterns)->Arg(10)->Arg(25);

// Every k-mer new: the hashing and insertion path alone.
void BM_KmerInternNew(benchmark::State& state) {
  std::string seq = randomBases(200000, 9);
  int64_t kmers = 0;
  for (auto _ : state) {
    KMerFactory table;
    for (size_t i = 0; i + 25 <= seq.size(); ++i)
      benchmark::DoNotOptimize(table.intern(seq.data() + i, 25, kmerHash(seq.data() + i, 25)));
    kmers += static_cast<int64_t>(seq.size() - 24);
  }
  state.SetItemsProcessed(kmers);
}
BENCHMARK(BM_KmerInternNew)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
