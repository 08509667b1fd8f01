#pragma once
// VUvizedaduve: the somatic SNV and indel caller that works by local
// re-assembly of a tumour sample against an optional matched normal. The
// shared assembly somatic caller (somatic_core) screens, assembles and
// scores; this algo reads its command line into the parameter block and
// genotypes each scored region: per event position the called ALT (the
// one of highest TLOD), its read counts, LODs, filters and annotations,
// then the region's event counts, multi-event filters and phasing.

#include <cstdint>
#include <vector>

#include "algo/onco/somatic_core/somatic_caller.h"
#include "algo/onco/somatic_core/somatic_engine.h"

class VUvizedaduve : public SomaticAssemblyCaller {
 public:
  class Engine;

  // argv[0] is the algo name, the other words its options and operands.
  // Throws std::invalid_argument "<name>: ..." for a bad option or input,
  // std::runtime_error for an area-info file that cannot be created.
  VUvizedaduve(AlgoContext* context, int32_t argc, char** argv);

  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
};

class VUvizedaduve::Engine : public SomaticAssemblyCaller::Engine {
 public:
  Engine(EngineContext* context, VUvizedaduve* algo) : SomaticAssemblyCaller::Engine(context, algo) {}

  void calcTNInfo(const ScoredRegion& scored) override;

 private:
  void addStrandBias(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, const SiteAlleles& site,
                     size_t c, double af, int debug, VCFRecord& rec, TNCallInfo& info);
  void addNormalAF(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, const SiteAlleles& site,
                   size_t c, int debug, VCFRecord& rec, TNCallInfo& info);
};
