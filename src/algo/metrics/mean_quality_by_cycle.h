#pragma once
// MeanQualityByCycle: the mean base quality at each sequencing cycle (a
// reverse-strand read is read backwards), second reads of pairs reported
// after the first reads' cycles. Two tables: the qualities, and an original
// qualities table that is always empty.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

struct MeanQualityByCycleSettings {
  bool skipUnmapped = false;
  bool skipQcFailed = true;
  bool useOq = false;
};

class MeanQualityByCycleMetric : public ReadMetrics {
 public:
  // `settings` is borrowed and must outlive the metric.
  explicit MeanQualityByCycleMetric(const MeanQualityByCycleSettings* settings);

  // Skips QC-failed reads (when set), unmapped ones (when set), secondary
  // and supplementary records; a read stored without qualities is counted
  // but adds no cycle.
  void handleRead(BAMRead& read, const std::string& ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finish() override {}
  int nType() const override { return 1; }
  void titles(std::vector<std::string>& out) const override;
  // One row per cycle; a cycle no read of its block reached has the mean
  // "NaN".
  void lines(std::vector<std::vector<std::string>>& out) const override;
  int64_t count() const override { return readCount; }

  // Per 0-based cycle index; all four the same length, the longest read.
  std::vector<double> qualSums, qualSumsSecond;
  std::vector<int64_t> baseCounts, baseCountsSecond;
  int64_t readCount = 0;

 private:
  void grow(size_t length);

  const MeanQualityByCycleSettings* settings_;
};

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
 public:
  explicit MeanQualityByCycleMetricBuilder(MeanQualityByCycleSettings settings)
      : settings_(settings) {}
  std::unique_ptr<ReadMetrics> create() const override;

 private:
  MeanQualityByCycleSettings settings_;
};

class MeanQualityByCycle : public ReadMetricsAlgo {
 public:
  // Takes exactly one word, the report; throws std::invalid_argument texts
  // beginning with the algo name. In help mode prints the usage only.
  MeanQualityByCycle(AlgoContext* context, int32_t argc, char** argv);
};
