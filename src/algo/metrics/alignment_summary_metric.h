#pragma once
// The alignment summary of one read category: read and base counts, the
// share of reads passing the quality filter (PF: 0x200 clear) and aligned,
// mismatch, error and indel rates against the reference, high-quality
// (mapping quality >= 20) counts, pairing, bad cycles, strand balance,
// chimeras and adapter reads. Secondary and supplementary records are not
// counted.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics.h"

// The adapters searched in unmapped reads when --adapter_seq is not given.
const std::vector<std::string>& defaultAdapters();

// Cuts `value` at every ',' into `adapters` (replaced), empty pieces
// included; an empty or null value gives no adapter.
void parseAdapterList(const char* value, std::vector<std::string>& adapters);

// The distinct 16-base substrings of the adapters starting at 0 to L-17
// (the one ending at an adapter's last base is not taken), with at most one
// 'N'; adapters of 16 bases or fewer give none. Order not significant.
void buildAdapterKmers(const std::vector<std::string>& adapters, std::vector<std::string>& kmers);

// True when the read has 16 bases or more and its first bases differ from
// some k-mer in at most one position (exact, case-sensitive bytes).
bool matchesAdapter(const char* bases, int32_t length, const std::vector<std::string>& kmers);

// The median of a histogram of values to read counts (see the .cc for the
// exact rule on even counts); 0 when empty.
double histogramMedian(const std::map<int64_t, int64_t>& histogram);

// Shared, read-only settings of the metrics of one run.
struct AlignmentSummarySettings {
  std::vector<std::string> adapterKmers;
  int32_t maxInsertSize = 100000;
};

// The report values, in column order.
struct AlignmentSummaryValues {
  int64_t totalReads = 0;
  int64_t pfReads = 0;
  double pctPfReads = 0;
  int64_t pfNoiseReads = 0;
  int64_t pfReadsAligned = 0;
  double pctPfReadsAligned = 0;
  int64_t pfAlignedBases = 0;
  int64_t pfHqAlignedReads = 0;
  int64_t pfHqAlignedBases = 0;
  int64_t pfHqAlignedQ20Bases = 0;
  double pfHqMedianMismatches = 0;
  double pfMismatchRate = 0;
  double pfHqErrorRate = 0;
  double pfIndelRate = 0;
  double meanReadLength = 0;
  int64_t readsAlignedInPairs = 0;
  double pctReadsAlignedInPairs = 0;
  int64_t badCycles = 0;
  double strandBalance = 0;
  double pctChimeras = 0;
  double pctAdapter = 0;
};

class AlignmentSummaryMetric : public ReadMetrics {
 public:
  // `settings` is borrowed and must outlive the metric.
  explicit AlignmentSummaryMetric(const AlignmentSummarySettings* settings);

  void handleRead(BAMRead& read, const std::string& ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finish() override;
  int nType() const override { return 1; }
  void titles(std::vector<std::string>& out) const override;
  void lines(std::vector<std::vector<std::string>>& out) const override;
  int64_t count() const override { return values.totalReads; }

  // The table's header line.
  static std::string header();

  AlignmentSummaryValues values;
  int64_t adapterReads = 0;
  int64_t forwardAlignedReads = 0;
  int64_t chimeraCandidates = 0;
  int64_t chimericReads = 0;
  int64_t totalBases = 0;
  int64_t indels = 0;
  int64_t mismatchedBases = 0;
  int64_t comparedBases = 0;
  int64_t hqComparedBases = 0;
  // Bad bases (no-calls; mismatches of aligned bases) per 0-based cycle
  // index, cycles in sequencing order.
  std::vector<int64_t> badCycleCounts;
  // High-quality mismatches in one read -> reads.
  std::map<int64_t, int64_t> hqMismatchHistogram;

 private:
  void addBadCycle(int32_t cycleIndex);
  void countNoCalls(BAMRead& read);
  void countPfRead(BAMRead& read);
  void countAlignedBases(BAMRead& read, const std::string& ref, uint32_t refStart);

  const AlignmentSummarySettings* settings_;
};

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
 public:
  AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, int32_t maxInsertSize);
  std::unique_ptr<ReadMetrics> create() const override;
  const AlignmentSummarySettings& settings() const { return settings_; }

 private:
  AlignmentSummarySettings settings_;
};
