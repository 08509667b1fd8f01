#include "algo/metrics/alignment_stat.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo_builder.h"
#include "algo/metrics/alignment_summary_metric.h"
#include "algo/metrics/multi_category_metric.h"
#include "algo/options.h"

namespace {

const OptionEntry kAlignmentStatOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

constexpr int32_t kMaxInsertSize = 100000;

using AlignmentSummaryByCategory =
    MultiCategoryMetricBuilder<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

}  // namespace

AlignmentStat::AlignmentStat(AlgoContext* context, int32_t argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
  OptionParser parser;
  parser.add(kAlignmentStatOptions);
  if (printHelp("[algo_options] aln_metrics.txt", &parser)) return;
  OptionWords words = parseOptionWords(parser, argc, argv);
  // getopt_long has named the word; its answer for every refusal is '?'.
  if (words.unknown) throw std::invalid_argument(name + ": invalid option ?");
  std::vector<std::string> adapters = defaultAdapters();
  for (const OptionValue& option : words.options) parseAdapterList(option.value, adapters);
  openReport(words.operands);
  addFactory(std::make_unique<AlignmentSummaryByCategory>(
      AlignmentSummaryMetricBuilder(adapters, kMaxInsertSize)));
}

namespace {
TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat", "Metrics");
}  // namespace
