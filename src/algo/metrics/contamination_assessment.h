#pragma once
// ContaminationAssessment: the fraction of a sample's reads that come from
// another individual, per sample, per read group or for all reads (META),
// from the bases seen at population sites where the sample's genotype (the
// first sample column of the genotype VCF, for every category) is
// homozygous for the population's minor allele.
//
// Engines turn each window into one ContaminationData record per site and
// category (contamination_estimate.h) and, when asked, into lines of the
// per-site base report, which takes the sharded output road. done() makes
// the estimate and writes the table; when no estimate can be given the table
// holds its header only and exitStatus() says why:
//   1 no population site, 2 no hom-var site, 3 no covered site,
//   4 no category with enough bases.
//
// Threads: engines run in parallel and only read the algo's settings;
// merge runs on the merger thread one call at a time and is the only writer
// of the tallies before done.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/contamination_estimate.h"
#include "algo/metrics/contamination_sites.h"
#include "algo/metrics/metric_table.h"
#include "algo/parts/sharded_output.h"

class Read;
class VCFCache;
struct VCFLine;

// How reads are grouped into categories.
enum ContaminationCategoryKind : int32_t {
  kContaminationBySample = 0,
  kContaminationByReadGroup = 1,
  kContaminationMeta = 2,
};

// The counters of a run, summed over shards.
struct ContaminationCounters {
  int64_t basesTraversed = 0;   // window lengths processed
  int64_t populationSites = 0;  // positions with a usable population frequency
  int64_t homVarSites = 0;      // of those, hom-var in the genotype sample
  int64_t coveredSites = 0;     // site and category pairs with min_depth bases
  int64_t siteRecords = 0;      // records made
  // Population entries skipped for a frequency outside [0, 1], and the
  // first of them in genome order (contig name borrowed, 0-based).
  int64_t badFrequencySites = 0;
  const char* firstBadContig = nullptr;
  int32_t firstBadPosition = 0;

  void add(const ContaminationCounters& other);
};

class ContaminationAssessment : public Algo {
 public:
  class Engine;
  class Result;

  // Throws std::invalid_argument "<name>: ..." for option and input errors.
  ContaminationAssessment(AlgoContext* context, int32_t argc, char** argv);
  ~ContaminationAssessment() override;

  // Opens both VCFs, creates the table and the base report (with its
  // header) under their temporary names. Throws "<name>: failed to open out
  // file <path>, <error>" when the table cannot be created.
  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Finishes the base report, makes the estimate per category and writes
  // the table; sets exitStatus() when there is none.
  void done() override;
  int32_t exitStatus() const override { return status_; }

  // The category of a read: its sample, its read group or 0; -1 for a read
  // group without a sample under SAMPLE.
  int32_t categoryOf(const Read& read) const;
  const std::string& categoryName(int32_t category) const { return categoryNames_[category]; }
  int32_t categoryCount() const { return static_cast<int32_t>(categoryNames_.size()); }

  // Options.
  int32_t kind = kContaminationMeta;
  int32_t minBaseQual = 20;
  int32_t minMapQual = 20;
  double trimFraction = 0.01;
  double trimThreshold = 0.95;
  double precision = 0.1;
  int64_t minBaseCount = 500;
  std::string population = "CEU";
  int32_t minDepth = 0;
  std::string populationVcf;
  std::string genotypeVcf;
  std::string baseReportPath;
  // Column of the genotype VCF whose genotypes are read: always the first.
  int32_t genotypeSample = -1;
  // Bit 1: the engines' per-site trace; bit 2: the estimate's trace (both
  // on standard error). From the environment variable dbglevel.
  int32_t debugMask = 0;
  int32_t gridPoints = 0;

  std::unique_ptr<VCFCache> populationReader;
  std::unique_ptr<VCFCache> genotypeReader;
  ShardedOutput baseReport;

 private:
  void writeTable();

  std::string outputPath_;
  std::unique_ptr<MetricsReport> table_;
  std::vector<std::string> categoryNames_;
  ContaminationCounters counters_;
  std::vector<ContaminationTally> tallies_;  // per category
  int32_t status_ = 0;
};

class ContaminationAssessment::Result : public Algo::Result {
 public:
  uint64_t size() const override;

  std::string partPath;  // the shard's base report lines; empty without one
  ContaminationCounters counters;
  std::vector<ContaminationTally> tallies;  // per category
};

class ContaminationAssessment::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, ContaminationAssessment* algo);
  ~Engine() override;

  void begin() override;
  // Finds the window's sites, piles up their bases and makes the records.
  // Throws a ComponentError when the reference cannot be read.
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  // Writes the shard's base report part (throws when that fails) and hands
  // the result on.
  Algo::Result* finish() override;

 private:
  // One base of one read at one site.
  struct PileupBase {
    Read* read;        // borrowed from the read cache for the window
    int32_t category;  // categoryOf(read)
    uint8_t code;      // 0..3 for A, C, G, T; 4 otherwise
    uint8_t quality;
    uint8_t flags;  // kValid, kIncluded
  };
  static constexpr uint8_t kValid = 1;
  static constexpr uint8_t kIncluded = 2;

  void findSites(uint32_t windowBegin, uint32_t windowEnd);
  void collectPileup(const std::vector<Read*>& reads);
  void evaluateSites();
  void printPileup(FILE* out, const std::vector<PileupBase>& pileup, uint8_t mask) const;

  ContaminationAssessment* algo_;
  std::unique_ptr<VCFCache> population_;
  std::unique_ptr<VCFCache> genotype_;
  std::unique_ptr<Result> result_;  // the shard's, until finish
  std::string reportLines_;   // the shard's base report lines
  uint32_t windowBegin_ = 0;
  uint32_t windowEnd_ = 0;
  std::vector<char> ref_;
  std::vector<uint8_t> flags_;  // per window position: 1 population, 2 hom-var
  std::vector<PositionInfo> info_;
  std::vector<uint32_t> sitePositions_;
  SparseEvents sites_;
  std::vector<std::vector<PileupBase>> pileups_;  // per site
  std::vector<Read*> reads_;
  std::vector<const VCFLine*> lines_;
  std::vector<SiteBase> included_;
};
