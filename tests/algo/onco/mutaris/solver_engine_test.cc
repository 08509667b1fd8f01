// The --sv_solver engine takes no reads, yet the walker fills its cache
// window by window: what the cache holds must stay at the depth of the
// window, not grow with the contig (the last step of a sharded job would
// otherwise hold every read of both BAMs).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/mutaris/mutaris.h"
#include "readdata/bam/read_cache_fixture.h"
#include "readdata/reads/read_cache.h"
#include "test_support.h"

namespace {

constexpr uint32_t kLen = 60000;

TEST(MutarisSolverEngine, CacheHoldsOnlyTheWindowsReads) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  bamtest::TempDir dir;
  const std::string bam = cachetest::sortedBam(dir, "in", cachetest::deepSam(6000, {"c1"}, kLen, 0, 7));

  AlgoContext run;
  run.mode = kModeTraversal;
  std::vector<std::string> words = {"Mutaris",
                                    "--tumor_sample",
                                    "s1",
                                    "--sv_solver",
                                    "--pre_output",
                                    dir.file("pre.vcf.gz"),
                                    "--sv_data_tmp_output",
                                    dir.file("ev.data.vcf.gz"),
                                    "--sv_bam_tmp_output",
                                    dir.file("ev.bam"),
                                    "--sv_mate_tmp_output",
                                    dir.file("ev.mat.vcf.gz"),
                                    dir.file("out.vcf.gz")};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Mutaris algo(&run, int32_t(words.size()), argv.data());
  ASSERT_TRUE(algo.svSolver);

  // The walker's cache, and a second one over the same file that sees
  // what each fill should leave cached.
  cachetest::Inputs inputs({bam}, true), oracleInputs({bam}, true);
  ReadCache cache(inputs.handles), oracle(oracleInputs.handles);
  EngineContext ctx;
  ctx.mode = kModeTraversal;
  ctx.cache = &cache;
  ctx.shard.contig = "c1";
  ctx.shard.begin = 0;
  ctx.shard.end = kLen;
  ASSERT_NE(cache.setContig("c1"), nullptr);
  ASSERT_NE(oracle.setContig("c1"), nullptr);
  std::unique_ptr<Algo::Engine> engine(algo.newEngine(&ctx, 0));

  // The walker's loop (driver/walker.cc), windows of 1000 bases.
  engine->begin();
  uint32_t lo = std::min(ctx.shard.end, engine->span_begin);
  const uint32_t hi = std::max(ctx.shard.begin, engine->span_end);
  size_t most = 0, filled = 0;
  for (uint32_t w = ctx.shard.begin; w < ctx.shard.end; w += 1000) {
    const uint32_t e = std::min(w + 1000, ctx.shard.end);
    const uint32_t limit = e == ctx.shard.end ? std::min(hi, kLen) : e;
    cache.fill(lo, limit);
    engine->process(w, e);
    // What a fill from lo to limit reaches: the reads overlapping [lo, limit).
    std::vector<Read*> window;
    oracle.fill(lo, limit);
    oracle.fetch(lo, limit, 0, window);
    filled = std::max(filled, window.size());
    most = std::max(most, cache.cachedCount());
    ASSERT_LE(cache.cachedCount(), window.size()) << "window " << w;
    lo = std::min(e, engine->span_begin);
  }
  std::unique_ptr<Algo::Result> result(engine->finish());
  // The fixture is deep enough for the bound to mean something.
  EXPECT_GT(filled, 100u);
  EXPECT_LT(most * 10, size_t{6000});
}

}  // namespace
