#pragma once
// DEREdudid: joint genotyping of reference-confidence GVCF files into one
// multi-sample VCF.
//
// The algo opens every input once (init stage, chunks of inputs in
// parallel on the pool), merges their headers and numbers their samples in
// input order. Each walker's engine walks all inputs together: per position
// it picks one record per input, merges the ALT alleles into one site,
// remaps every sample's PL/AD/SAC onto the merged alleles, computes QUAL
// with the shared allele-count model, merges the inputs' INFO values and
// writes the record through VariantCallAlgo::Engine::outputVariant.
//
// Memory of an engine is per input (one reader copy) and per window (the
// window's records); nothing grows with the positions already passed.
//
// Seams: a deletion called before a shard's first position may span into
// it; the engine of that shard replays the sites of the records that reach
// over its first position (without writing) so that "*" alleles come out
// as in one long walk, and every position is written by the one shard that
// holds it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/core/vc_engine.h"

class VCFCache;
struct VCFLine;

class DEREdudid : public VariantCallAlgo {
 public:
  class Engine;

  DEREdudid(AlgoContext* context, int32_t argc, char** argv);
  ~DEREdudid() override;

  void init() override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  void summary(RunSummary& summary) override;

  // Opens the inputs, checks and merges their headers into `header`, fills
  // sampleIndex, inputReaders and ploidies and rebuilds the annotation sets.
  void mergeVCFHeaders();

  int maxAltAlleles = 100;  // 0: no limit
  bool uniquifySamples = false;
  std::vector<std::string> inputFiles;
  // Per input, per sample column: the sample's column in the output header.
  std::vector<std::vector<int>> sampleIndex;
  std::vector<std::unique_ptr<VCFCache>> inputReaders;  // one per input
  std::vector<int> ploidies;            // per output sample

 private:
  void readInputList();
  [[noreturn]] void refuseOptionValue(const std::string& option, const char* value) const override;
};

// Opens inputs [first, end) into `readers`, checks each is a GVCF that fits
// the reference, merges its header into `header` (its sample columns into
// `sampleIndex`) and records each sample's ploidy from its first genotype
// (default 2). Throws std::invalid_argument or the reader's errors.
void prepareInputChunk(const std::vector<std::string>& inputFiles, size_t first, size_t end,
                       std::vector<std::unique_ptr<VCFCache>>& readers, VCFHeader& header,
                       std::vector<std::vector<int>>& sampleIndex, std::vector<int>& ploidies,
                       const std::vector<Contig>& contigs, const std::map<std::string, int>& ids);

// Number of alleles in a GT value: values separated by '/' or '|'
// (a phased "0|1" is diploid, a lone "." is haploid).
int gtPloidy(const char* value, size_t length);

// Position, in VCF order, of the genotype whose allele numbers are
// `alleles` (sorted ascending in place).
int64_t genotypePosition(std::vector<int>& alleles);

// The merged alleles kept when at most `limit` may stay: `sums` holds one
// value per merged allele (entry 0, REF, unused); the `limit` smallest are
// kept, ties to the earlier allele. Returns, per merged allele, its new
// number (REF 0) or -1 when dropped.
std::vector<int> selectAltAlleles(const std::vector<int>& sums, int limit);

// One input's record at a site.
struct JointAlt {
  const char* seq = nullptr;
  int len = 0;     // 0: takes no part in the site
  int merged = 0;  // 0 REF/NON_REF, k >= 1 siteAlts[k-1], -1 a "*" candidate
};

struct JointEvent {
  const VCFLine* line = nullptr;  // null: the input has no record here
  const char* ref = nullptr;
  int refLen = 0;
  bool starts = false;  // the record begins at the site
  int nonRef = 0;       // input allele number of <NON_REF>; 0 when absent
  std::vector<JointAlt> alts;  // input ALT j is alts[j-1]
};

// Per output sample values remapped onto the merged alleles.
struct GenotypeAttr {
  std::vector<int> AD;   // one per merged allele
  std::vector<int> SAC;  // two per merged allele
  int DP = 0;
  std::vector<std::pair<std::string, std::string>> extras;
};

class DEREdudid::Engine : public VariantCallAlgo::Engine {
 public:
  Engine(EngineContext* context, DEREdudid* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t begin, uint32_t end) override;
  Algo::Result* finish() override;

  struct Span {
    uint32_t start, end;
  };

  const int* maxAltAlleles;
  std::vector<std::vector<int>> sampleIndex;
  std::vector<std::vector<int>> alleleMaps;
  std::vector<std::unique_ptr<VCFCache>> readers;  // copies of the algo's
  const std::vector<int>* ploidies;
  uint32_t refBegin = 0, refEnd = 0;
  std::vector<char> refBases;
  std::vector<Allele> siteAlts;
  std::vector<GenotypeLikelihoods> likelihoods;
  std::vector<char> alleleText;
  std::vector<Span> deletionSpans;

 private:
  // Runs the sites of [begin, end); `replay` computes deletion spans only.
  void walk(uint32_t begin, uint32_t end, bool replay);
  // Refuses an input whose records of this window do not fit the
  // reference (REF bases) or overlap where a block reaches over a record.
  void checkRecords(size_t input);
  void visit(uint32_t p, bool replay);
  bool buildSite(uint32_t p);
  void limitAlts();
  void sumLikelihoods(size_t input, std::vector<int>& sums);
  void mergeGenotypes(size_t input);
  // Parses the sample's PL into `pls`; false (with a warning) when the
  // count does not fit the record's alleles and the ploidy.
  bool samplePL(size_t input, const char* value, size_t length, int ploidy,
                std::vector<int>& pls);
  void warnSample(size_t input, const char* what, const char* why = "does not fit the record's alleles");
  void finishSite(uint32_t p, int n, bool replay, double qual);
  bool starInSite() const { return starCandidates_ > 0 && !siteAlts.empty() && siteAlts.back().seq == Allele::STAR.seq; }

  DEREdudid* joint() const { return static_cast<DEREdudid*>(algo); }

  std::vector<std::vector<const VCFLine*>> lines_;  // per input, this window
  std::vector<size_t> cursor_;
  std::vector<JointEvent> events_;
  std::vector<GenotypeAttr> attrs_;
  std::map<std::string, std::unique_ptr<AnnotationRawData>> rawData_;
  std::vector<int> warnings_;  // per input, warnings printed so far
  Allele siteRef_;
  bool snpLike_ = false;
  bool refOnly_ = false;
  bool replaying_ = false;  // the previous shard has already warned
  int starCandidates_ = 0;
  std::vector<int> scratch_;
  std::vector<int> pls_;
  std::vector<uint8_t> startMarks_;  // per window position: a record begins
  std::vector<char> refScratch_;     // reference bases of a REF past the window
};
