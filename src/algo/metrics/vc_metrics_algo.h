#pragma once
// CollectVCMetrics: counts a finished call set's SNPs, indels, Ti/Tv,
// dbSNP overlap, filtered records, singletons and allele-depth bias for
// the whole set and per sample, and writes the summary and detail tables
// ("<prefix>.variant_calling_summary_metrics" and
// "<prefix>.variant_calling_detail_metrics").
//
// It reads no reads: the traversal's shards and windows only cut the two
// VCFs (the call set and dbSNP) into pieces read in parallel. A record is
// counted in the window that holds its first base, so a record spanning a
// window or shard seam counts once, and one starting before the first
// traversed base never counts. dbSNP membership is by position and variant
// type only; alleles are not compared.
//
// Threads: engines run in parallel, each on its own reader copies and
// blocks, reading only the algo's constant state; merge runs on the merger
// thread one call at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/vc_metrics.h"

class MetricsReport;
class VCFCache;
struct VCFLine;

class CollectVCMetrics : public Algo {
 public:
  class Engine;
  class Result;

  // Parses the options, opens both VCFs and reads the call set's sample
  // names. Throws std::invalid_argument "<name>: ..." for option errors
  // and the reader's std::runtime_error for a VCF it cannot use.
  CollectVCMetrics(AlgoContext* context, int32_t argc, char** argv);
  ~CollectVCMetrics() override;

  // Sizes the per-sample blocks; accepts every run mode (a run without a
  // reference was refused by the constructor).
  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Derives the ratios and writes both tables through the output road;
  // throws when either cannot be written, leaving neither in place.
  void done() override;

  const std::vector<std::string>& samples() const { return samples_; }
  // Warns, once per run, that a record has more sample columns than the
  // header names; the extra columns are not counted.
  void warnExtraColumns(const VCFLine& line);

 private:
  std::string vcfPath_;
  std::string dbsnpPath_;
  std::string outputPrefix_;
  std::unique_ptr<VCFCache> vcf_;
  std::unique_ptr<VCFCache> dbsnp_;
  std::vector<std::string> samples_;
  VariantCallingSummary summary_;
  std::vector<VariantCallingDetail> details_;
  std::unique_ptr<MetricsReport> summaryReport_;
  std::unique_ptr<MetricsReport> detailReport_;
  std::atomic<bool> warnedExtraColumns_{false};
};

class CollectVCMetrics::Result : public Algo::Result {
 public:
  VariantCallingSummary summary;
  std::vector<VariantCallingDetail> details;  // one per header sample
};

class CollectVCMetrics::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, CollectVCMetrics* algo);
  ~Engine() override;

  // Selects the shard's contig on both readers and zeroes the blocks.
  void begin() override;
  // Counts the records starting in [windowBegin, windowEnd). Throws the
  // reader's error for a VCF that cannot be read.
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* finish() override;

 private:
  // Counts one call-set record against the dbSNP flags of its position.
  void countRecord(const VCFLine& line, bool inDbsnpSnp, bool inDbsnpIndel);
  // Adds `op` to the call-set block and to each carrying sample's block.
  template <class Op>
  void forCarriers(Op op);

  CollectVCMetrics* vcm_;
  std::unique_ptr<VCFCache> vcf_;
  std::unique_ptr<VCFCache> dbsnp_;
  VariantCallingSummary summary_;
  std::vector<VariantCallingDetail> details_;
  // Scratch of one window and one record.
  std::vector<const VCFLine*> lines_;
  std::vector<const VCFLine*> dbsnpLines_;
  std::vector<int32_t> dbsnpMasks_;
  std::vector<int32_t> codes_;
  std::vector<const char*> columns_;  // start of each sample column
  std::vector<int32_t> depths_;
};
