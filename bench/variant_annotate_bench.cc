// Records per second through a caller engine's annotate-and-write path:
// site and genotype columns, the default annotations over a pileup of 20
// reads per sample, dbSNP-free, written with its index entry to the
// shard's temporary file. One and 100 samples.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/core/vc_engine.h"
#include "algo/vcall/core/vcall_test_support.h"

namespace {

// Drives one engine by hand: the caller supplies the samples, contig and output path, init and
// begin run once, and the timed loop then writes the same site again and again before finish and
// done close up. The benchmark calls outputVariant directly, so newEngine and process are stubs
// that only make the two subclasses concrete.
class BenchCaller : public VariantCallAlgo {
 public:
  BenchCaller(AlgoContext* ctx, int samples) : VariantCallAlgo(ctx, "Bench") {
    for (int s = 0; s < samples; ++s) header.addSample(("S" + std::to_string(s)).c_str());
    header.addEntry("contig", "c1", "length", "1000000", nullptr);
  }
  Algo::Engine* newEngine(EngineContext*, int32_t) override { return nullptr; }
};

class BenchEngine : public VariantCallAlgo::Engine {
 public:
  using Engine::Engine;
  void process(uint32_t, uint32_t) override {}
};

void BM_AnnotateAndWrite(benchmark::State& state) {
  const int samples = int(state.range(0));
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/korv_bench_XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  AlgoContext ctx;
  ctx.mode = kModeTraversal;
  BenchCaller caller(&ctx, samples);
  caller.outputPath = std::string(dir) + "/out.vcf.gz";
  caller.init();

  EngineContext engineContext;
  engineContext.shard.contig = "c1";
  engineContext.shard.begin = 0;
  engineContext.shard.end = 1000000;
  engineContext.temp_dir = dir;
  engineContext.shard.shard_number = 0;
  ctx.temp_dir = dir;
  BenchEngine engine(&engineContext, &caller);
  engine.begin();

  // 20 reads per sample over the site at 5000, half carrying the ALT base.
  vcalltest::Samples rg(samples);
  std::vector<std::unique_ptr<vcalltest::FakeRead>> reads;
  std::list<Read*> pileup;
  for (int r = 0; r < 20; ++r)
    for (int s = 0; s < samples; ++s) {
      std::string seq(100, 'A');
      // A read starts at 4950 + r, so offset 50 - r is position 5000 in each one: r = 3 starts at
      // 4953 and its offset 47 lands there.
      seq[size_t(50 - r)] = r % 2 ? 'C' : 'A';
      reads.push_back(std::make_unique<vcalltest::FakeRead>(4950 + r, "100M", seq, 20 + 2 * r,
                                                            rg[s], r % 3 == 0, 20 + r));
      // The list holds bare pointers into the reads, which stay put as the vector grows because
      // each read is its own allocation.
      pileup.push_back(&reads.back()->read);
    }
  const Allele ref("A", 1);
  std::vector<Allele> alts = {Allele("C", 1)};
  std::vector<GenotypeLikelihoods> gl(static_cast<size_t>(samples));
  // The middle value, 0, is the highest in each sample, while the first runs from -1 to -7 with s
  // % 7.
  for (int s = 0; s < samples; ++s) gl[size_t(s)].likelihoods = {-(s % 7) - 1.0, 0, -9};
  engine.alleleCounts.mleCounts = {samples};
  engine.alleleCounts.log10PosteriorAC0 = -20;

  for (auto _ : state) engine.outputVariant(5000, &ref, &alts, &gl, &pileup, 200, nullptr, nullptr);
  state.SetItemsProcessed(int64_t(state.iterations()));

  // The result of finish is owned here and is deleted unused.
  delete engine.finish();
  const std::string temp = engine.tempPath;
  unlink(temp.c_str());
  caller.done();
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  if (std::system(cleanup.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_AnnotateAndWrite)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
