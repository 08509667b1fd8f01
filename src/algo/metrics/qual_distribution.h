#pragma once
// QualDistribution: how many bases carry each base quality over all
// counted reads, no-call bases left out. Two tables: the qualities, and an
// original qualities table that is always empty.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

struct QualityDistributionSettings {
  bool skipUnmapped = false;
  bool skipQcFailed = true;
  bool countNoCalls = false;
  bool useOq = false;
};

class QualityDistributionMetric : public ReadMetrics {
 public:
  // Every quality a record can store has an entry; 255 marks a base
  // without quality and is not counted.
  static constexpr size_t kQualities = 255;

  // `settings` is borrowed and must outlive the metric.
  explicit QualityDistributionMetric(const QualityDistributionSettings* settings);

  void handleRead(BAMRead& read, const std::string& ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finish() override {}
  int nType() const override { return 1; }
  void titles(std::vector<std::string>& out) const override;
  // One row per quality with a non-zero count, increasing.
  void lines(std::vector<std::vector<std::string>>& out) const override;
  int64_t count() const override { return readCount; }

  std::vector<int64_t> qualityCounts;  // kQualities entries
  int64_t readCount = 0;

 private:
  const QualityDistributionSettings* settings_;
};

class QualityDistributionMetricBuilder : public ReadMetricsFactory {
 public:
  explicit QualityDistributionMetricBuilder(QualityDistributionSettings settings)
      : settings_(settings) {}
  std::unique_ptr<ReadMetrics> create() const override;

 private:
  QualityDistributionSettings settings_;
};

class QualDistribution : public ReadMetricsAlgo {
 public:
  // Takes exactly one word, the report; throws std::invalid_argument texts
  // beginning with the algo name. In help mode prints the usage only.
  QualDistribution(AlgoContext* context, int32_t argc, char** argv);
};
