#pragma once
// InsertSizeMetricAlgo: the distribution of insert sizes (|TLEN|) of read
// pairs, one histogram per pair orientation (FR, TANDEM, RF), each pair
// counted once through its read that is not first of pair. An orientation
// holding more than 5 % of the pairs is reported: median, median absolute
// deviation, extremes, mean and standard deviation (over the histogram
// trimmed at median + 10 deviations), and the widths around the median
// holding 10 % .. 99 % of its pairs; then the trimmed histograms.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

enum PairOrientation { kFR = 0, kTandem = 1, kRF = 2 };

struct InsertSizeStats {
  int64_t readPairs = 0;
  int32_t maxInsertSize = 0;
  int32_t minInsertSize = 0;
  double median = 0;
  double medianAbsoluteDeviation = 0;
  double mean = 0;
  double standardDeviation = 0;
  std::array<int64_t, 10> widthOf{};  // 10, 20, .. 90 and 99 percent
};

// The median of a histogram (value -> count): the middle value, or the
// mean of the two middle ones; 0 when empty. With `truncate` the two
// middle values are cut to integers before they are averaged.
template <typename Key>
double histogramMedian(const std::map<Key, int64_t>& histogram, bool truncate = false);

class InsertSizeMetric : public ReadMetrics {
 public:
  void handleRead(BAMRead& read, const std::string& ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  // Trims the reported histograms in place: once only.
  void finish() override;
  int nType() const override { return 2; }
  void titles(std::vector<std::string>& out) const override;
  void lines(std::vector<std::vector<std::string>>& out) const override;
  int64_t count() const override { return totalCount; }

  // Whether orientation o holds more than the threshold share of pairs
  // (as of finish).
  bool reported(int o) const;

  std::array<std::map<int32_t, int64_t>, 3> histograms;  // FR, TANDEM, RF
  std::array<int64_t, 3> counts{};
  int64_t totalCount = 0;
  std::array<InsertSizeStats, 3> stats;
  double deviations = 10.0;
  double minimumPct = 0.05;
  int32_t histogramWidth = 0;
};

class InsertSizeMetricBuilder : public ReadMetricsFactory {
 public:
  std::unique_ptr<ReadMetrics> create() const override;
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
 public:
  // Takes exactly one word, the report; throws std::invalid_argument texts
  // beginning with the algo name. In help mode prints the usage only.
  InsertSizeMetricAlgo(AlgoContext* context, int32_t argc, char** argv);
};
