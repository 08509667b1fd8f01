#pragma once
// AlignmentStat: the alignment summary report, one row per read category
// (alignment_summary_metric.h). Option --adapter_seq replaces the adapters
// searched in unmapped reads.

#include <cstdint>

#include "algo/metrics/read_metrics_algo.h"

class AlignmentStat : public ReadMetricsAlgo {
 public:
  // Throws std::invalid_argument texts beginning with the algo name; in
  // help mode prints the usage only.
  AlignmentStat(AlgoContext* context, int32_t argc, char** argv);
};
