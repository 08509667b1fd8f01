#pragma once
// GCBias: how read coverage depends on the GC content of the reference.
// Every 100-base reference window gets a GC class (its GC percentage,
// 0..100, or none with five or more N); per accumulation level (all reads,
// each sample, library or read group, optionally again without duplicates)
// it counts the windows of each class and the reads that start in one
// (forward reads at pos + 1, reverse reads at end - 100), with their bases
// and alignment errors. Two reports: the detail table (level x class) and
// a summary per level (dropouts, normalized coverage by GC bin).

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

class InputHeader;
class Read;
struct ReadGroup;

struct GCBiasLevel {
  std::string name;  // "ALL_READS", "SAMPLE", "LIBRARY" or "READ_GROUP"
  bool unique;       // duplicates (0x400) left out
  std::string value; // sample, library or read-group value; "All Reads"
};

// The accumulation level names the algo knows, in the order the levels are
// listed whatever the order given.
extern const char* const kGCBiasLevelNames[4];

// The levels of `names` over the read groups of `header`, each distinct
// value once at its first read group. Throws std::invalid_argument
// "GCBias: unknown accumulation level <name>" for a non-empty name that is
// not one of kGCBiasLevelNames.
std::vector<GCBiasLevel> buildGCBiasLevels(const std::set<std::string>& names,
                                           bool alsoIgnoreDuplicates,
                                           const std::vector<ReadGroup>& readGroups);

// Whether `read` belongs to `level` (by its read group's SM, LB or PU/ID;
// "unknown" when absent).
bool gcLevelTakes(const GCBiasLevel& level, const Read& read);

struct GCBiasParams {
  int32_t windowSize = 100;
  bool alsoIgnoreDuplicates = false;
  const std::vector<GCBiasLevel>* levels = nullptr;  // owned by the algo
};

struct GCBiasDetailRow {
  int32_t gc;
  int64_t windows;
  int64_t readStarts;
  int32_t meanBaseQuality;
  double normalizedCoverage;
  double errorBarWidth;
};

// One level's accumulator.
struct GCBiasCounts {
  static constexpr int kClasses = 101;
  std::array<int64_t, kClasses> windows{}, readStarts{}, bases{}, errors{};
  int64_t totalClusters = 0;
  int64_t alignedReads = 0;
  std::vector<GCBiasDetailRow> rows;  // filled by finish
  double atDropout = 0, gcDropout = 0;
  std::array<double, 5> gcNc{};  // GC bins 0-19, 20-39, 40-59, 60-79, 80-100

  // Fills rows, dropouts and bins from the counts (once; a second call
  // changes nothing).
  void finish();
};

// Fed by GCBias::Engine, not read by read: handleRead throws.
class GCBiasMetric : public ReadMetrics {
 public:
  explicit GCBiasMetric(const GCBiasParams* params);

  void handleRead(BAMRead& read, const std::string& ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finish() override;
  int nType() const override { return 1; }
  void titles(std::vector<std::string>& out) const override;
  void lines(std::vector<std::vector<std::string>>& out) const override;
  int64_t count() const override { return 0; }
  void summaryTitles(std::vector<std::string>& out) const;
  void summaryLines(std::vector<std::string>& out) const;

  // Adds a window of class g (0..100) to every level.
  void addWindow(int g);
  // Counts `read` in every level that takes it; g is the class of the
  // window the read is attributed to, -1 when it has none. `ref` holds the
  // reference from refStart on.
  void countRead(const Read& read, int g, const std::string& ref, uint32_t refStart);

  const GCBiasParams* params;
  std::vector<GCBiasCounts> levels;  // one per params->levels entry
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
 public:
  explicit GCBiasMetricMetricBuilder(GCBiasParams params) : params_(params) {}
  std::unique_ptr<ReadMetrics> create() const override;

 private:
  GCBiasParams params_;
};

// The sliding GC count of consecutive windows.
struct GCWindowState {
  int32_t nCount = 0;
  int32_t gcCount = 0;
  char leavingBase = 0;
  bool needReset = true;
};

// The GC class of the window [start, end) of `text` (whose first base is
// at refStart), or -1 with five or more N. Successive calls without a
// reset must advance the window by exactly one base.
int computeWindowGc(const std::string& text, uint32_t refStart, uint32_t start, uint32_t end,
                    GCWindowState& state);

// Inserted, deleted and mismatched bases (case-folded; N is a letter like
// the others) of `read` against `ref` (first base at refStart), over the
// part of the read the text covers. A read stored without bases has none.
int countMismatchesWithInsDel(const Read& read, const std::string& ref, uint32_t refStart);

class GCBias : public ReadMetricsAlgo {
 public:
  class Engine;

  // Throws std::invalid_argument texts beginning with "GCBias" for bad
  // options and arguments, and "cannot open file ..." for either report.
  GCBias(AlgoContext* context, int32_t argc, char** argv);
  ~GCBias() override;

  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Writes the summary and the detail report, then moves both into place;
  // when either cannot be written neither is left.
  void done() override;

 private:
  std::vector<GCBiasLevel> levels_;
  std::unique_ptr<MetricsReport> summary_;
};

class GCBias::Engine : public ReadMetricsAlgo::Engine {
 public:
  Engine(EngineContext* context, GCBias* algo);
  void begin() override;
  // Classifies the windows the batch reaches and counts the reads; runs
  // for every window of the shard, also without reads.
  void processReads(const std::vector<Read*>& reads, uint32_t lo, uint32_t end,
                    uint32_t maxEnd) override;

 private:
  // The class of the window at p: from the table, else counted from the
  // text when the window lies in it, else -1.
  int gcAt(int64_t p) const;

  std::vector<int32_t> gcByPosition_;  // from gcTableStart_ on
  GCWindowState windowState_;
  uint32_t gcTableStart_ = 0;
  uint32_t classifiedEnd_ = 0;  // first position not classified
  bool firstBatch_ = true;
  std::string text_;
  uint32_t textStart_ = 0;
};
