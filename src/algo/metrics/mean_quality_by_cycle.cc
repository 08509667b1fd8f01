/*
 * Averages base qualities per sequencing cycle and registers the algo that reports them. A read's
 * qualities go into a sum and a base count at their cycle, in one block for second reads of pairs
 * and another for the rest. The division waits until the rows are made, so partial metrics merge
 * by plain addition. The four vectors stay equally long because grow and reset change them
 * together.
 */
#include "algo/metrics/mean_quality_by_cycle.h"

#include <algorithm>
#include <typeinfo>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/metrics/metric_table.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"

namespace {
constexpr uint8_t kNoQuality = 0xFF;  // stored for every base of a read without qualities
}  // namespace

MeanQualityByCycleMetric::MeanQualityByCycleMetric(const MeanQualityByCycleSettings* settings)
    : settings_(settings) {}

// Only lengthens, filling new cycles with zero: with 100 cycles held, a 150-base read adds 50
// empty ones to all four vectors and a 75-base read changes nothing.
void MeanQualityByCycleMetric::grow(size_t length) {
  if (qualSums.size() >= length) return;
  qualSums.resize(length, 0);
  qualSumsSecond.resize(length, 0);
  baseCounts.resize(length, 0);
  baseCountsSecond.resize(length, 0);
}

void MeanQualityByCycleMetric::handleRead(BAMRead& read, const std::string&, uint32_t) {
  const uint16_t flag = read.flag;
  if (settings_->skipQcFailed && (flag & kBamFlagQcFail)) return;
  if (settings_->skipUnmapped && (flag & kBamFlagUnmapped)) return;
  if (flag & (kBamFlagSecondary | kBamFlagSupplementary)) return;
  ++readCount;
  // The read is already counted but adds no cycle, so the original qualities metric has a read
  // count and yields no rows.
  if (settings_->useOq) return;
  const std::span<const uint8_t> quals = read.allQuals();
  const int32_t L = static_cast<int32_t>(quals.size());
  if (L <= 0 || quals[0] == kNoQuality) return;
  grow(static_cast<size_t>(L));
  const bool second = (flag & kBamFlagPaired) && (flag & kBamFlagRead2);
  std::vector<double>& sums = second ? qualSumsSecond : qualSums;
  std::vector<int64_t>& counts = second ? baseCountsSecond : baseCounts;
  const bool reverse = flag & kBamFlagReverse;
  for (int32_t i = 0; i < L; ++i) {
    if (quals[i] == kNoQuality) continue;
    // Reverse-strand reads are stored in reference orientation, so their last stored base was
    // sequenced first: with L = 100, i = 0 goes to cycle index 99.
    const int32_t cycle = reverse ? L - 1 - i : i;
    sums[cycle] += quals[i];
    ++counts[cycle];
  }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
  readCount += o.readCount;
  // Without this a longer other metric would be added past the end of these vectors; if this one
  // is longer, its extra cycles stay as they are.
  grow(o.qualSums.size());
  for (size_t j = 0; j < o.qualSums.size(); ++j) {
    qualSums[j] += o.qualSums[j];
    qualSumsSecond[j] += o.qualSumsSecond[j];
    baseCounts[j] += o.baseCounts[j];
    baseCountsSecond[j] += o.baseCountsSecond[j];
  }
}

void MeanQualityByCycleMetric::reset() {
  readCount = 0;
  qualSums.clear();
  qualSumsSecond.clear();
  baseCounts.clear();
  baseCountsSecond.clear();
}

void MeanQualityByCycleMetric::titles(std::vector<std::string>& out) const {
  out = {settings_->useOq ? std::string() : metricHeader({"CYCLE", "MEAN_QUALITY"})};
}

void MeanQualityByCycleMetric::lines(std::vector<std::vector<std::string>>& out) const {
  out.assign(1, {});
  std::vector<std::string>& rows = out[0];
  const size_t n = qualSums.size();
  // 0/0 is NaN: a cycle reached only by the other block's reads.
  for (size_t j = 0; j < n; ++j)
    rows.push_back(MetricRow()
                       .count(static_cast<int64_t>(j + 1))
                       .real(qualSums[j] / static_cast<double>(baseCounts[j]))
                       .str());
  // Without one counted second-read base the whole second block is left out instead of being
  // printed as NaN rows.
  if (std::none_of(baseCountsSecond.begin(), baseCountsSecond.end(),
                   [](int64_t c) { return c > 0; }))
    return;
  // Numbering goes on after the first block: with n = 3 the second reads' cycles 1 to 3 are
  // printed as 4 to 6.
  for (size_t j = 0; j < n; ++j)
    rows.push_back(MetricRow()
                       .count(static_cast<int64_t>(n + 1 + j))
                       .real(qualSumsSecond[j] / static_cast<double>(baseCountsSecond[j]))
                       .str());
}

std::unique_ptr<ReadMetrics> MeanQualityByCycleMetricBuilder::create() const {
  return std::make_unique<MeanQualityByCycleMetric>(&settings_);
}

MeanQualityByCycle::MeanQualityByCycle(AlgoContext* context, int32_t argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
  AlgoOptions options(*this);
  if (!parseOptions(options, "mq_metrics.txt", argc, argv)) return;
  openReport(options);
  addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(MeanQualityByCycleSettings{}));
  MeanQualityByCycleSettings original;
  original.useOq = true;
  addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(original));
}

namespace {
TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics");
}  // namespace
