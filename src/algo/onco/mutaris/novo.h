#pragma once
// DEravozudevaDuda: the small-variant part of the combined somatic caller.
// An assembly somatic caller (somatic_core) built from a parameter block,
// with its own decisions: its engine's read prefilter in synthetic mode, its
// somatic genotyping (two read classes, one record per passing ALT, QUAL,
// high-confidence counts, Fisher p-values, synthetic-mode filters and the
// haplotype-selection phaser) and the extra header lines. It is never
// registered as an algo of its own.
//
// Read-only once built and initialised; each engine copies the parameter
// block and the synthetic-mode thresholds.

#include <string>
#include <vector>

#include "algo/onco/mutaris/syn_thresholds.h"
#include "algo/onco/somatic_core/somatic_caller.h"
#include "algo/onco/somatic_core/somatic_engine.h"

// The names of the block constructor: the shared caller's, with `given`
// read, and the pre-output name (empty: the small-variant VCF is written
// at `output`; else to a temporary file named after it in the run's temp
// dir).
struct NovoNames : SomaticCallerNames {
  std::string preVcfName;
};

struct GenotypeLikelihoods;
struct NovoCallInfo;

class DEravozudevaDuda : public SomaticAssemblyCaller {
 public:
  class Engine;

  // Throws std::invalid_argument for a given-alleles file whose contigs do
  // not fit the reference and for what the shared block constructor
  // refuses; std::runtime_error for a syndbgmode value outside [0, 4]
  // (checked by the caller, ignored here).
  DEravozudevaDuda(AlgoContext* context, const char* name, const Param& param, const NovoNames& names,
                   const SynThresholdSet& thresholds);

  void init() override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  void addHeaderLines() override;

  std::string preVcfName;
  SynThresholdSet synThresholds;
};

class DEravozudevaDuda::Engine : public SomaticAssemblyCaller::Engine {
 public:
  Engine(EngineContext* context, DEravozudevaDuda* algo);

  // In synthetic mode (level 1 to 4) every clip of at least 30 bases may be
  // scored, whatever its sample, mapping quality or mate; otherwise as the
  // parent.
  void prefilterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                      std::vector<int>& clipstatus, std::vector<double>& likelihoods) override;
  void calcTNInfo(const ScoredRegion& scored) override;

  SynThresholdSet synThresholds;

 private:
  // The class bits of an event's reads: outside the synthetic levels one
  // of two overlapping mates is left out (removeOverlap).
  void markClassReads(uint32_t p, const std::vector<ReadClip>& clips, const SiteAlleles& site,
                      std::vector<int>& mates, std::vector<int>& clipstatus);
  // The requested site annotations (FS, SOR) from the registered
  // annotators.
  void annotateSite(uint32_t p, VCFRecord& rec, const SiteAlleles& site, const std::vector<ReadClip>& clips,
                    std::vector<GenotypeLikelihoods>& noLikelihoods);
  // The level's post-filter of a region's records (weak calls, Fisher
  // p-values; records keep their order) and the PV values it writes.
  void postFilter(std::vector<VCFRecord>& records, std::vector<NovoCallInfo>& infos);
  // The level-4 threshold filter and the FILTER column of every record.
  void writeFilters(std::vector<VCFRecord>& records, std::vector<NovoCallInfo>& infos);
};

// One record's values between the first pass of a region and its output.
struct NovoCallInfo {
  int normalAltCount = 0;
  double tlod = 0, tlodMargin = 0, tlodLowmq = 0;
  double tumorAF = 0, tumorAFLowmq = 0;
  double nlod = 0, nlodMargin = 0, nlodLowmq = 0;
  double nlodf = 0, nlodfLowmq = 0;
  double normalAF = 0, normalAFLowmq = 0;
  int tumorDepth = 0, tumorDepthLowmq = 0, normalDepth = 0, normalDepthLowmq = 0;
  int tumorHcAlt = 0, normalHcAlt = 0, tumorHcAltLowmq = 0, normalHcAltLowmq = 0;
  int normalAltQualSum = 0;
  int ecnt = 0, minEd = 0, maxEd = 0;
  double pv = 0, pv2 = 0, pvLowmq = 0, pvLowmq2 = 0;
  bool germlineAtRisk = false;
  TNCallInfo annotations;  // STR result and filter names (byte order)
};

// Phred QUAL of a call: p = 10^-(tlod - minTumorLod); q = p / (1 + p)
// without a normal, (p + n) / (p + 1 + n) with one (n = 10^-nlodMargin);
// -10 log10 q, or 10 (tlod - minTumorLod) when q is 0.
double novoQual(double tlod, double minTumorLod, bool withNormal, double nlodMargin);

// The post-first-pass decisions of synthetic levels 2 to 4: a weak record.
bool novoWeakCall(const NovoCallInfo& c, bool withNormal);

// The synthetic-mode (level 4) filter of a record, or null: the first test
// of the chain that applies.
const char* synThresholdFilter(const NovoCallInfo& c, const SynThresholds& t, bool withNormal);

// INFO ECNT, MIN_ED and MAX_ED of a region's remaining records (positions
// in increasing order), also kept in `infos`.
void novoEventCounts(std::vector<VCFRecord>& records, std::vector<NovoCallInfo>& infos);
