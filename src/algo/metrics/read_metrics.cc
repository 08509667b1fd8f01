/*
 * Supplies the default that drops the mate, and the base classes' out-of-line virtual destructors.
 */
#include "algo/metrics/read_metrics.h"

ReadMetrics::~ReadMetrics() = default;

void ReadMetrics::handleReadWithMate(BAMRead& read, BAMRead*, const std::string& ref,
                                     uint32_t refStart) {
  handleRead(read, ref, refStart);
}

ReadMetricsFactory::~ReadMetricsFactory() = default;
