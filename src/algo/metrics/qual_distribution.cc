/*
 * Counts bases per quality value and registers the algo that reports the histogram. The histogram
 * has a slot for each countable quality from the start, so metrics merge slot by slot with no
 * resizing, and empty slots are dropped only when the rows are made. The algo's constructor sets
 * up two metrics, the second switched to original qualities, which counts nothing.
 */
#include "algo/metrics/qual_distribution.h"

#include <typeinfo>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/metrics/metric_table.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"

QualityDistributionMetric::QualityDistributionMetric(const QualityDistributionSettings* settings)
    : qualityCounts(kQualities, 0), settings_(settings) {}

void QualityDistributionMetric::handleRead(BAMRead& read, const std::string&, uint32_t) {
  const uint16_t flag = read.flag;
  if (settings_->skipQcFailed && (flag & kBamFlagQcFail)) return;
  if (settings_->skipUnmapped && (flag & kBamFlagUnmapped)) return;
  // With useOq set this returns before the read count too, so that metric's count() stays 0.
  if ((flag & (kBamFlagSecondary | kBamFlagSupplementary)) || settings_->useOq) return;
  ++readCount;
  const std::span<const char> bases = read.allBases();
  const std::span<const uint8_t> quals = read.allQuals();
  const int32_t L = static_cast<int32_t>(bases.size());
  // The length comes from the bases, so quals must hold at least as many entries.
  for (int32_t i = 0; i < L; ++i) {
    if (quals[i] >= kQualities) continue;  // no quality stored
    const char b = bases[i];
    // With bases A, N, C and qualities 30, 2, 30 the default settings add 2 to slot 30 and nothing
    // to slot 2.
    if (!settings_->countNoCalls && (b == 'N' || b == 'n' || b == '.')) continue;
    ++qualityCounts[quals[i]];
  }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
  readCount += o.readCount;
  for (size_t q = 0; q < kQualities; ++q) qualityCounts[q] += o.qualityCounts[q];
}

void QualityDistributionMetric::reset() {
  qualityCounts.assign(kQualities, 0);
  readCount = 0;
}

void QualityDistributionMetric::titles(std::vector<std::string>& out) const {
  out = {settings_->useOq ? std::string() : metricHeader({"QUALITY", "COUNT_OF_Q"})};
}

void QualityDistributionMetric::lines(std::vector<std::vector<std::string>>& out) const {
  out.assign(1, {});
  appendHistogramRows(qualityCounts, out[0]);
}

std::unique_ptr<ReadMetrics> QualityDistributionMetricBuilder::create() const {
  return std::make_unique<QualityDistributionMetric>(&settings_);
}

QualDistribution::QualDistribution(AlgoContext* context, int32_t argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
  AlgoOptions options(*this);
  if (!parseOptions(options, "qd_metrics.txt", argc, argv)) return;
  openReport(options);
  addFactory(std::make_unique<QualityDistributionMetricBuilder>(QualityDistributionSettings{}));
  QualityDistributionSettings original;
  original.useOq = true;
  addFactory(std::make_unique<QualityDistributionMetricBuilder>(original));
}

namespace {
TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "Metrics");
}  // namespace
