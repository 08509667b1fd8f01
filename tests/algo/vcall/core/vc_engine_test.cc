// The caller engine without a run: QUAL decisions, priors, variant types,
// reference-confidence blocks and the shard result's size.

#include "algo/vcall/core/vc_engine.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "readdata/vcf/vcf_cache.h"
#include "test_support.h"

namespace {

class BareCaller : public VariantCallAlgo {
 public:
  explicit BareCaller(AlgoContext* ctx) : VariantCallAlgo(ctx, "Bare") {
    header.addSample("S1");
    parseGQBands(gqBands, kDefaultGQBands);
  }
  Algo::Engine* newEngine(EngineContext*, int32_t) override { return nullptr; }
};

// Keeps the records it is asked to write.
class RecordingEngine : public VariantCallAlgo::Engine {
 public:
  using Engine::Engine;
  using Engine::closeBlocks;
  using Engine::resetBlocks;
  void process(uint32_t, uint32_t) override {}
  void writeRecord(VCFRecord& r) override {
    std::string line;
    r.appendLine(line, header->samples);
    written.push_back(line);
  }
  std::vector<std::string> written;
};

struct EngineFixture {
  AlgoContext algoContext;
  TraversalInterval range{"c1", 0, 1000};
  EngineContext engineContext;
  std::unique_ptr<BareCaller> caller;
  std::unique_ptr<RecordingEngine> engine;
  EngineFixture() {
    caller = std::make_unique<BareCaller>(&algoContext);
    engineContext.shard.contig = "c1";
    engineContext.shard.begin = 0;
    engineContext.shard.end = 1000;
    engineContext.shard.range = &range;
    engine = std::make_unique<RecordingEngine>(&engineContext, caller.get());
  }
  // Diploid likelihoods of GQ gq (10 x the gap, truncated) at every position.
  uint32_t add(uint32_t begin, uint32_t end, int gq) {
    const size_t n = end - begin;
    std::vector<char> bases(n, 'A');
    std::vector<int> depths(n, 9);
    std::vector<double> gl;
    for (size_t k = 0; k < n; ++k) gl.insert(gl.end(), {0, -(gq + 0.5) / 10, -(gq + 0.5) / 10 - 1});
    return engine->addRefConfidence(begin, end, bases.data(), depths.data(), gl.data(), 2);
  }
};

TEST(RefConfidence, BlocksByBandFirstBlockKeptBack) {
  EngineFixture f;
  f.add(100, 200, 99);
  EXPECT_EQ(f.add(200, 210, 30), 210u);
  EXPECT_EQ(f.engine->firstGQBlock.start, 100u);
  EXPECT_EQ(f.engine->firstGQBlock.end, 200u);
  EXPECT_EQ(f.engine->firstGQBlock.gqLow, 99);
  EXPECT_EQ(f.engine->firstGQBlock.gqHigh, INT_MAX);
  EXPECT_EQ(f.engine->gqBlock.start, 200u);
  EXPECT_EQ(f.engine->gqBlock.gqLow, 30);
  EXPECT_EQ(f.engine->gqBlock.gqHigh, 31);
  EXPECT_TRUE(f.engine->written.empty());

  // Overlapping calls add each position once; a gap closes the block.
  f.add(180, 250, 30);
  EXPECT_EQ(f.engine->gqBlock.gq.size(), 50u);
  f.add(300, 400, 30);
  ASSERT_EQ(f.engine->written.size(), 1u);
  EXPECT_NE(f.engine->written[0].find("c1\t201\t.\tA\t<NON_REF>\t.\t.\tEND=250\t"), std::string::npos)
      << f.engine->written[0];
  EXPECT_EQ(f.engine->gqBlock.start, 300u);

  // Two equal best likelihoods: GQ 0, band [0, 1).
  std::vector<double> flat = {0, 0, -3};
  const char base = 'C';
  const int depth = 1;
  f.engine->addRefConfidence(400, 401, &base, &depth, flat.data(), 2);
  EXPECT_EQ(f.engine->gqBlock.start, 400u);
  EXPECT_EQ(f.engine->gqBlock.gqLow, 0);
  EXPECT_EQ(f.engine->gqBlock.gqHigh, 1);
  EXPECT_EQ(f.engine->gqBlock.minPL, (std::vector<int>{0, 0, 30}));
}

TEST(RefConfidence, BlockLinesNearTheShardBeginAreCopiedWithTheirPLs) {
  EngineFixture f;
  f.add(100, 200, 99);   // the first block, kept back
  f.add(200, 250, 30);
  f.add(300, 400, 30);
  const uint32_t far = VariantCallAlgo::Engine::kSeamReach + 100;
  f.add(far, far + 100, 99);
  f.add(far + 200, far + 201, 30);
  ASSERT_EQ(f.engine->written.size(), 3u);
  // A record of the previous shard may reach over the first two lines,
  // not over the third.
  ASSERT_EQ(f.engine->leadGQBlocks.size(), 2u);
  const GQBlock& b = f.engine->leadGQBlocks[0];
  EXPECT_EQ(b.start, 200u);
  EXPECT_EQ(b.end, 250u);
  EXPECT_EQ(b.pl.size(), 50u * 3);
  EXPECT_EQ(f.engine->leadGQBlocks[1].start, 300u);
  f.engine->resetBlocks();
  EXPECT_TRUE(f.engine->leadGQBlocks.empty());
}

TEST(RefConfidence, VariantSpansAreSkipped) {
  EngineFixture f;
  f.add(100, 150, 99);
  const Allele ref("AC", 2);
  std::vector<Allele> alts = {Allele("A", 1)};
  std::vector<GenotypeLikelihoods> gl(1);
  gl[0].likelihoods = {-5, 0, -5};
  f.engine->outputVariant(150, &ref, &alts, &gl, nullptr, 40, nullptr, nullptr);
  ASSERT_EQ(f.engine->written.size(), 1u);  // the block before went to firstGQBlock
  EXPECT_EQ(f.engine->firstGQBlock.end, 150u);
  f.add(150, 200, 99);
  EXPECT_EQ(f.engine->gqBlock.start, 152u);
  EXPECT_EQ(f.engine->gqBlock.bases.size(), 48u);
  // A qual that is not a number never gets the filter.
  f.engine->outputVariant(300, &ref, &alts, &gl, nullptr, NAN, nullptr, nullptr);
  EXPECT_NE(f.engine->written.back().find("\t.\t.\t"), std::string::npos) << f.engine->written.back();
  f.engine->outputVariant(400, &ref, &alts, &gl, nullptr, 10, nullptr, nullptr);
  EXPECT_NE(f.engine->written.back().find("\t10.00\tLowQual\t"), std::string::npos);
  // A qual equal to callConf (30) is not low.
  f.engine->outputVariant(500, &ref, &alts, &gl, nullptr, 30, nullptr, nullptr);
  EXPECT_NE(f.engine->written.back().find("\t30.00\t.\t"), std::string::npos) << f.engine->written.back();
}

TEST(RefConfidence, HandOverAtTheShardEnd) {
  {  // The shard ends inside its interval: the open block travels unwritten.
    EngineFixture f;
    f.range.end = 5000;
    f.add(0, 500, 99);
    f.add(500, 1000, 20);
    f.engine->closeBlocks();
    EXPECT_TRUE(f.engine->written.empty());
    EXPECT_EQ(f.engine->gqBlock.start, 500u);
    EXPECT_EQ(f.engine->gqBlock.end, 1000u);
  }
  {  // The shard ends where its interval ends: flushed first.
    EngineFixture f;
    f.add(0, 500, 99);
    f.add(500, 1000, 20);
    f.engine->closeBlocks();
    EXPECT_EQ(f.engine->written.size(), 1u);
    EXPECT_TRUE(f.engine->gqBlock.empty());
  }
  {  // Nothing at all: empty first and last blocks at the shard's end.
    EngineFixture f;
    f.engine->closeBlocks();
    EXPECT_EQ(f.engine->firstGQBlock.start, 1000u);
    EXPECT_EQ(f.engine->firstGQBlock.end, 1000u);
    EXPECT_EQ(f.engine->gqBlock.start, 1000u);
    VariantCallAlgo::Result r;
    r.firstBlock = f.engine->firstGQBlock;
    r.lastBlock = f.engine->gqBlock;
    EXPECT_EQ(r.size(), 1024u);
    r.lastBlock.clearAt(10);
    r.lastBlock.end = 20;
    r.firstBlock.start = 2000;  // skipping: no positions
    EXPECT_EQ(r.size(), 1024u + 160u);
  }
}

TEST(CallerEngine, PriorsAndVariantTypes) {
  EngineFixture f;
  const std::vector<double>& snp = f.engine->getPriors(2, true);
  ASSERT_EQ(snp.size(), 3u);
  EXPECT_DOUBLE_EQ(snp[1], std::log10(0.001));
  EXPECT_DOUBLE_EQ(snp[2], std::log10(0.0005));
  EXPECT_DOUBLE_EQ(snp[0], std::log10(1 - 0.0015));
  EXPECT_EQ(&f.engine->getPriors(2, true), &snp);  // built once
  EXPECT_DOUBLE_EQ(f.engine->getPriors(1, false)[1], std::log10(0.000125));

  const Allele ref("AC", 2);
  const struct {
    std::vector<Allele> alts;
    int type;
  } cases[] = {{{Allele("AC", 2)}, 0},
               {{Allele("A", 1)}, kVariantIndel},
               {{Allele("GT", 2)}, kVariantMnp},
               {{Allele("A", 1), Allele("GC", 2)}, kVariantIndel | kVariantMnp},
               {{Allele::NON_REF}, kVariantIndel}};
  for (const auto& c : cases) EXPECT_EQ(getVariantType(ref, c.alts), c.type);
  EXPECT_EQ(getVariantType(Allele("A", 1), {Allele("G", 1)}), kVariantSnp);
  std::vector<Allele> dropped = {Allele("G", 1)};
  dropped[0].len = 0;
  EXPECT_EQ(getVariantType(Allele("A", 1), dropped), 0);
}

// A stand-in model: per-ALT posteriors from a table the test sets.
AlleleCountResult modelAnswer;
void tableModel(int, const std::vector<GenotypeLikelihoods>&, const std::vector<double>&,
                AlleleCountResult& result) {
  result = modelAnswer;
}

TEST(CallerEngine, QualAndTheEmitDecision) {
  EngineFixture f;
  VariantCallAlgo::Engine::alleleCountModel = tableModel;
  std::vector<GenotypeLikelihoods> gl(1);
  gl[0].likelihoods = {0, -1, -2};
  const struct {
    const char* what;
    EmitMode mode;
    std::vector<double> perAlt;
    double post0, postPos;
    int result;
    double qual;
    std::vector<int> lengths;
    double call = 30, emit = 30;
  } cases[] = {
      {"only ALT fails", EMIT_VARIANT, {-1}, -1, -0.1, 0, 1, {0}},
      {"confident reference", EMIT_CONFIDENT, {-1}, -0.0001, -4, -1, 40, {0}},
      {"confident mode, weak reference", EMIT_CONFIDENT, {-1}, -0.5, -0.2, 0, 2, {0}},
      {"all: whatever the qual", EMIT_ALL, {-1}, -0.0001, -0.05, -1, 0.5, {0}},
      {"one of two passes", EMIT_VARIANT, {-6, -1}, -6, 0, 1, 60, {1, 0}},
      {"gvcf counts only", EMIT_GVCF, {-6, -1}, -6, 0, 1, 60, {1, 1}},
      // An ALT passes only above emitConf; a site is emitted at callConf or
      // emitConf already.
      {"ALT exactly at emitConf fails", EMIT_VARIANT, {-3}, -3, -0.1, 0, 1, {0}},
      {"reference exactly at callConf", EMIT_CONFIDENT, {-1}, -0.0001, -3, -1, 30, {0}, 30, 40},
      {"reference exactly at emitConf", EMIT_CONFIDENT, {-1}, -0.0001, -3, -1, 30, {0}, 40, 30},
      {"variant exactly at emitConf", EMIT_VARIANT, {-5}, -3, -0.0001, 1, 30, {1}, 40, 30},
  };
  for (const auto& c : cases) {
    modelAnswer.log10PosteriorAC0PerAlt = c.perAlt;
    modelAnswer.log10PosteriorAC0 = c.post0;
    modelAnswer.log10PosteriorACPositive = c.postPos;
    std::vector<Allele> alts(c.perAlt.size(), Allele("C", 1));
    double qual = -1;
    EXPECT_EQ(f.engine->calcVariantQual(alts, gl, &qual, c.mode, true, c.call, c.emit), c.result) << c.what;
    EXPECT_NEAR(qual, c.qual, 1e-9) << c.what;
    for (size_t i = 0; i < alts.size(); ++i) EXPECT_EQ(alts[i].len, c.lengths[i]) << c.what;
  }
  // Without samples with data nothing is computed and qual stays.
  std::vector<GenotypeLikelihoods> none(1);
  std::vector<Allele> alts = {Allele("C", 1)};
  double qual = 7;
  EXPECT_EQ(f.engine->calcVariantQual(alts, none, &qual, EMIT_ALL, true, 30, 30), 0);
  EXPECT_EQ(qual, 7);
  EXPECT_EQ(f.engine->calcVariantQual(alts, {}, &qual, EMIT_ALL, true, 30, 30), 0);

  // With given alleles a failing ALT keeps its length and QUAL its ALT form.
  TempDir dir;
  const std::string vcf = dir.write("given.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                 "c1\t5\t.\tA\tC\t.\t.\t.\n");
  test_support::runCommand("bgzip '" + vcf + "' && tabix -p vcf '" + vcf + ".gz'");
  f.engine->given = std::make_unique<VCFCache>((vcf + ".gz").c_str());
  modelAnswer.log10PosteriorAC0PerAlt = {-1};
  modelAnswer.log10PosteriorAC0 = -1;
  modelAnswer.log10PosteriorACPositive = -0.1;
  EXPECT_EQ(f.engine->calcVariantQual(alts, gl, &qual, EMIT_VARIANT, true, 30, 30), 0);
  EXPECT_EQ(alts[0].len, 1);
  EXPECT_NEAR(qual, 10, 1e-9);
  VariantCallAlgo::Engine::alleleCountModel = VariantCallAlgo::Engine::kExactAlleleCountModel;
}

}  // namespace

TEST(CallerEngine, ExactModelIsInstalledByDefault) {
  // A clear heterozygote scores a high QUAL and a clear reference none,
  // through the allele-count models the callers share.
  EngineFixture f;
  ASSERT_EQ(VariantCallAlgo::Engine::alleleCountModel,
            VariantCallAlgo::Engine::kExactAlleleCountModel);
  // The choice of model is the one allele_count_test checks.
  ASSERT_EQ(VariantCallAlgo::Engine::kExactAlleleCountModel, &computeAlleleCounts);
  std::vector<GenotypeLikelihoods> het(1), ref(1);
  het[0].likelihoods = {-20, 0, -20};
  ref[0].likelihoods = {0, -20, -40};
  std::vector<Allele> alts = {Allele("C", 1)};
  double qual = -1;
  EXPECT_EQ(f.engine->calcVariantQual(alts, het, &qual, EMIT_VARIANT, true, 30, 30), 1);
  EXPECT_GT(qual, 100);
  alts = {Allele("C", 1)};
  EXPECT_EQ(f.engine->calcVariantQual(alts, ref, &qual, EMIT_VARIANT, true, 30, 30), 0);
}
