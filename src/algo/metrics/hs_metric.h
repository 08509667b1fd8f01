#pragma once
// HsMetricAlgo: metrics of a hybrid-selection (target capture) run. Given
// bait and target interval lists (Picard-style), it counts reads and
// aligned bases on, near (within 250 bases) or off the baits, the depth of
// every target base from bases passing the mapping-quality, base-quality
// and mate-overlap filters, why other bases were excluded, and selected
// pairs for a library-size estimate; the report is one summary row and a
// coverage / base-quality histogram.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"
#include "readdata/reference/interval_list.h"

class Read;

using TargetView = std::map<std::string, std::vector<IntervalListEntry>>;

struct HsMetricOptions {
  int32_t nearDistance = 250;
  int32_t minMapQual = 20;
  int32_t minBaseQual = 20;
  bool clipOverlappingReads = true;
  int32_t coverageCap = 200;  // 1..32767: last index of the histograms
};

struct BaitSetInfo {
  std::string name;
  int64_t baitTerritory = 0;
  int64_t targetTerritory = 0;
  int64_t genomeSize = 0;
  // Per contig, the GC fraction of each target interval, in view order.
  std::map<std::string, std::vector<double>> gc;
};

// The bait set's name: the path without its last extension and folders.
std::string baitSetName(const std::string& path);

// Bases of `read` that overlap its mate, from the read's own mate
// position; 0 when there is no mapped mate or the read starts after it.
int64_t countMateOverlapBases(const Read& read);

// Library size from pairs and unique pairs; 0 without duplicate pairs.
// Throws std::runtime_error for counts no library size explains.
int64_t estimateHsLibrarySize(int64_t pairs, int64_t uniquePairs);

// Everything the metrics share: read-only once built.
struct HsMetricShared {
  HsMetricOptions options;
  std::unique_ptr<IntervalList> targetList, baitList;
  TargetView* targets = nullptr;
  TargetView* baits = nullptr;
  int64_t targetCount = 0;  // target intervals loaded, before merging
  BaitSetInfo info;
};

class HsMetric : public ReadMetrics {
 public:
  explicit HsMetric(const HsMetricShared* shared);

  void handleRead(BAMRead& read, const std::string& ref, uint32_t refStart) override;
  void handleReadWithMate(BAMRead& read, BAMRead* mate, const std::string& ref,
                          uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  // Derives every report value; once only.
  void finish() override;
  int nType() const override { return 2; }
  void titles(std::vector<std::string>& out) const override;
  void lines(std::vector<std::vector<std::string>>& out) const override;
  int64_t count() const override { return totalReads; }

  // Counts one read (secondary reads are ignored).
  void countRead(const Read& read);

  // Counters.
  int64_t totalReads = 0, pfReads = 0, pfBases = 0, pfUniqueReads = 0;
  int64_t selectedPairs = 0, selectedUniquePairs = 0;
  int64_t pfUqReadsAligned = 0, pfUqBasesAligned = 0;
  int64_t onBaitBases = 0, nearBaitBases = 0, offBaitBases = 0;
  int64_t onTargetBases = 0, onTargetFromPairBases = 0;
  int64_t pfBasesAligned = 0;
  // Exclusion sums: duplicate, mapping quality, base quality, overlap,
  // off target (fractions of PF_BASES_ALIGNED after finish).
  double excDupe = 0, excMapq = 0, excBaseq = 0, excOverlap = 0, excOffTarget = 0;
  // Depth of every base of each target a counted base reached. 32 bits:
  // deep amplicons do not saturate.
  std::unordered_map<const IntervalListEntry*, std::vector<uint32_t>> depths;
  std::vector<int64_t> qualityHistogram;   // coverageCap + 1 entries
  std::vector<int64_t> coverageHistogram;  // coverageCap + 1 entries; finish

  // Report values.
  double pctPfReads = 0, pctPfUqReads = 0, pctPfUqReadsAligned = 0, pctSelectedBases = 0,
         pctOffBait = 0, onBaitVsSelected = 0, meanBaitCoverage = 0, foldEnrichment = 0,
         meanTargetCoverage = 0, zeroCvgTargetsPct = 0, fold80BasePenalty = 0;
  double pctTargetBases[8] = {};  // 1, 2, 10, 20, 30, 40, 50, 100X
  double atDropout = 0, gcDropout = 0;
  double baitDesignEfficiency = 0, pctUsableBasesOnBait = 0, pctUsableBasesOnTarget = 0;
  int64_t hsLibrarySize = 0;
  double hsPenalty[6] = {};  // 10, 20, 30, 40, 50, 100X

 private:
  void computeTargetCoverage();
  void computeGcDropout();
  double estimateHsPenalty(int64_t librarySize, double coverageGoal) const;
  void debugDump() const;

  const HsMetricShared* shared_;
  uint32_t targetCursor_ = 0, baitCursor_ = 0;
  std::vector<const IntervalListEntry*> touching_, nearBaits_;
};

class HsMetricBuilder : public ReadMetricsFactory {
 public:
  explicit HsMetricBuilder(std::unique_ptr<HsMetricShared> shared) : shared_(std::move(shared)) {}
  std::unique_ptr<ReadMetrics> create() const override;

 private:
  std::unique_ptr<HsMetricShared> shared_;
};

class HsMetricAlgo : public ReadMetricsAlgo {
 public:
  // Throws std::invalid_argument or std::runtime_error texts beginning with
  // "HsMetricAlgo" for bad options, lists and arguments.
  HsMetricAlgo(AlgoContext* context, int32_t argc, char** argv);
};
