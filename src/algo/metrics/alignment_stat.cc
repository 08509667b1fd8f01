/*
 * Sets up the alignment summary run: parses the options, opens the report and adds a factory that
 * builds the metric per read category. The order matters, as the adapter list must be final before
 * the metric builder takes it.
 */
#include "algo/metrics/alignment_stat.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo_builder.h"
#include "algo/metrics/alignment_summary_metric.h"
#include "algo/metrics/multi_category_metric.h"
#include "algo/options.h"

namespace {

constexpr int32_t kMaxInsertSize = 100000;

using AlignmentSummaryByCategory =
    MultiCategoryMetricBuilder<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

}  // namespace

AlignmentStat::AlignmentStat(AlgoContext* context, int32_t argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
  std::vector<std::string> adapters = defaultAdapters();
  AlgoOptions options(*this);
  // Both lambdas write to or read the local list by reference, so they may run only while the
  // constructor does.
  options.custom("adapter_seq", 1, [&](const char* value) { parseAdapterList(value, adapters); })
      .shows([&] {
        std::string list;
        for (const std::string& a : adapters) list += (list.empty() ? "" : ",") + a;
        return list;
      })
      .help("Comma separated list of adapters\n(default: 6 illumina adapters)");
  // Leaves the object without a report or factory when there is nothing to run.
  if (!parseOptions(options, "[algo_options] aln_metrics.txt", argc, argv)) return;
  openReport(options);
  addFactory(std::make_unique<AlignmentSummaryByCategory>(
      AlignmentSummaryMetricBuilder(adapters, kMaxInsertSize)));
}

namespace {
TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat", "Metrics");
}  // namespace
