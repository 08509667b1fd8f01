/*
 * Builds the small-variant caller on top of the shared assembly somatic caller. The constructor
 * opens the given alleles and relaxes the pair HMM, init settles the output path before the
 * parent's init runs, and addHeaderLines extends the parent's header with the fields genotyping
 * writes. Each engine copies the thresholds and, at synthetic levels 1 to 4, replaces the parent's
 * read prefilter with a plain length test whose verdict is left in clipstatus and likelihoods.
 */
#include "algo/onco/mutaris/novo.h"

#include <limits>

#include "algo/onco/common/clip_status.h"
#include "algo/vcall/likelihood/pair_hmm.h"

DEravozudevaDuda::DEravozudevaDuda(AlgoContext* ctx, const char* n, const Param& block, const NovoNames& names,
                                   const SynThresholdSet& thresholds)
    : SomaticAssemblyCaller(ctx, n, block, names), preVcfName(names.preVcfName), synThresholds(thresholds) {
  // Given alleles need a reference to be matched against, so without one in the context the file
  // is not opened here.
  if (!names.given.empty() && ctx->reference) openGiven(names.given.c_str());
  // Reads the tumour/normal model fits poorly still count: the synthetic
  // data's reads carry the errors the model does not know.
  pairHMM->setParams({{"filterPoorModeledRead", 0}});
}

void DEravozudevaDuda::init() {
  // Help and non-traversal runs get no temporary path, and an empty preVcfName leaves outputPath
  // untouched.
  if (!preVcfName.empty() && context->mode != kModeHelp && context->mode != kModeNonTraversal)
    outputPath = Algo::tempfile(context->temp_dir, preVcfName, 7);
  SomaticAssemblyCaller::init();
}

Algo::Engine* DEravozudevaDuda::newEngine(EngineContext* ctx, int32_t) { return new Engine(ctx, this); }

void DEravozudevaDuda::addHeaderLines() {
  SomaticAssemblyCaller::addHeaderLines();
  addInfoAnnotation("FS");
  addInfoAnnotation("SOR");
  // A VCF Description value has to stand in double quotes, so they are added here.
  auto quoted = [](const char* text) { return std::string("\"") + text + "\""; };
  static const char* const kFormats[][3] = {
      {"AFDP", "Integer", "Read depth to calculate AF"},
      {"DPHC", "Integer", "Read depth of high confidence alt and ref"},
      {"ALTHC", "Integer", "Depth of high confidence alt"},
      {"AFLOWMQ", "Float", "Allele fraction of the event in the tumor with low mapq reads"},
      {"AFDPLOWMQ", "Integer", "Read depth to calculate AF with low mapq reads"},
      {"DPHCLOWMQ", "Integer", "Read depth of high confidence alt and ref with low mapq reads"},
      {"ALTHCLOWMQ", "Integer", "Depth of high confidence alt with low mapq reads"},
  };
  for (const auto& f : kFormats) header.addFormat(f[0], "1", f[1], quoted(f[2]).c_str());
  header.addInfo("NLODF", "1", "Float", quoted("Normal LOD score at tumor frac").c_str());
  header.addInfo("PV", "1", "Float", quoted("Fisher's exact test p-value").c_str());
  header.addInfo("PV2", "1", "Float", quoted("Fisher's exact test p-value for high-confidence reads").c_str());
  // Every level that writes the low-mapping-quality values declares them.
  if (param.synMode >= 1) {
    static const char* const kLowmq[][2] = {
        {"NLODLOWMQ", "Normal LOD score with low mapq reads"},
        {"NLODFLOWMQ", "Normal LOD score at tumor frac with low mapq reads"},
        {"TLODLOWMQ", "Tumor LOD score with low mapq reads"},
        {"PVLOWMQ", "Fisher's exact test p-value for reads with lowmq"},
        {"PVLOWMQ2", "Fisher's exact test p-value for high-confidence reads with lowmq"},
    };
    for (const auto& f : kLowmq) header.addInfo(f[0], "1", "Float", quoted(f[1]).c_str());
  }
}

DEravozudevaDuda::Engine::Engine(EngineContext* ctx, DEravozudevaDuda* a)
    : SomaticAssemblyCaller::Engine(ctx, a), synThresholds(a->synThresholds) {}

void DEravozudevaDuda::Engine::prefilterReads(const std::vector<Allele>& haplotypes,
                                              const std::vector<ReadClip>& clips, std::vector<int>& clipstatus,
                                              std::vector<double>& likelihoods) {
  if (synMode < 1 || synMode > 4) {
    SomaticAssemblyCaller::Engine::prefilterReads(haplotypes, clips, clipstatus, likelihoods);
    return;
  }
  const size_t H = haplotypes.size();
  for (size_t i = 0; i < clips.size(); ++i) {
    // Row i of likelihoods starts at i * H, and a NaN in its first cell marks a clip too short to
    // use; it gets no pass bit either. A clip from 100 to 129 spans 29 bases and is marked, one
    // from 100 to 130 passes. The signed casts make an end before the start count as short.
    if (int(clips[i].readEnd) - int(clips[i].readStart) < 30)
      likelihoods[i * H] = std::numeric_limits<double>::quiet_NaN();
    else
      clipstatus[i] |= CLIP_PASS_BASE_FILTER;
  }
}
