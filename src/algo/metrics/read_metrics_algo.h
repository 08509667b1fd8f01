#pragma once
// ReadMetricsAlgo: the base of the read-metrics algos. Each engine makes
// fresh metrics per shard, hands every read of the traversal to them
// exactly once (in the window where it starts; the first window of an
// interval also takes the reads starting before it, back to the end of the
// previous interval on the contig), with the reference under the window's
// reads; the merger adds the shards' metrics into the algo's in shard
// order; done writes every metric's tables into the one report file.
//
// Unplaced reads are counted too, with a one-byte NUL reference. Only
// traversal runs are supported: shards of a --shard run would count reads
// at shard seams of other runs.
//
// Threads: engines run in parallel and touch only their own metrics; the
// factories are read-only after construction; merge runs on the merger
// thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/metric_table.h"
#include "algo/metrics/read_metrics.h"

class AlgoOptions;
class Read;

class ReadMetricsAlgo : public Algo {
 public:
  class Engine;
  class Result;

  // Traversal only; no report until openReport().
  ReadMetricsAlgo(AlgoContext* context, const char* name);
  ~ReadMetricsAlgo() override;

  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  bool skipNoCoor() override { return false; }
  // writeReport() then commitReport().
  void done() override;
  // Adds a shard's metrics (a Result of this algo's engines; null is
  // ignored) and deletes the result.
  virtual void mergeMetrics(Algo::Result* result);

  std::vector<std::unique_ptr<ReadMetricsFactory>> factories;
  std::vector<std::unique_ptr<ReadMetrics>> metrics;  // one per factory

 protected:
  // Parses the algo's words against `options` (its rows, if any), with
  // the read-metrics usage ("-i input.bam -r reference.fasta" before the
  // driver options, `operands` after the algo name) and fault texts (an
  // unknown option is "<name>: invalid option ?"; an operand starting with
  // '-' is an option this algo does not know). False in help mode, once
  // the usage is printed.
  bool parseOptions(AlgoOptions& options, const char* operands, int32_t argc, char** argv);
  // The checks after the options: exactly one output word, a reference and
  // an input; then the report is declared and created. Throws
  // std::invalid_argument "<name>: ..." texts.
  void openReport(const AlgoOptions& options);
  // Appends a factory and the accumulated metric it makes.
  void addFactory(std::unique_ptr<ReadMetricsFactory> factory);
  // Finishes every metric, writes the report under its temporary name and
  // frees metrics and factories. Throws std::runtime_error when a metric's
  // table count disagrees with its titles or lines, and when the report
  // cannot be written (no report is left then).
  void writeReport();
  // Moves the written report into place.
  void commitReport();

 private:
  std::unique_ptr<MetricsReport> report_;
};

class ReadMetricsAlgo::Result : public Algo::Result {
 public:
  std::vector<std::unique_ptr<ReadMetrics>> metrics;  // factory order
};

class ReadMetricsAlgo::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, ReadMetricsAlgo* algo);
  ~Engine() override;

  // Fresh metrics for the shard.
  void begin() override;
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  void processNoCoor() override;
  // Hands the shard's metrics on; never null.
  Algo::Result* finish() override;
  // Gives `reads` (all starting at or after lo, ending at most at maxEnd)
  // to every metric with the reference [lo, maxEnd) of the shard's contig.
  // Throws a ComponentError naming the contig when the reference cannot be
  // read.
  virtual void processReads(const std::vector<Read*>& reads, uint32_t lo, uint32_t end,
                            uint32_t maxEnd);

  std::vector<std::unique_ptr<ReadMetrics>> metrics;
  // For the current window: each read of an overlapping pair to its mate.
  std::unordered_map<const Read*, Read*> mates;

 private:
  // The lowest start a read of the window [windowBegin, ...) may have.
  uint32_t lowestStart(uint32_t windowBegin) const;

  ReadMetricsAlgo* metricsAlgo_;
  std::vector<Read*> reads_;
  std::string ref_;
};
