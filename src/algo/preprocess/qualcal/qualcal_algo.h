#pragma once
// QualCal: the counting step of base-quality recalibration. A traversal
// counts every mapped read once (per engine, into its own tables) and
// writes the recalibration table, or a binary part file in a sharded run;
// a run without inputs either merges part files into a table (--merge) or
// writes the CSV that compares up to three tables (--plot).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/preprocess/qualcal/qualcal_counts.h"

class VCFCache;

class QualCal : public Algo {
 public:
  class Engine;
  class Result;

  // Parses and checks the group's words against the run mode; merge runs
  // add their part files here. Every refusal is std::invalid_argument.
  QualCal(AlgoContext* context, int32_t argc, char** argv);
  ~QualCal() override;

  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Adds the engine's tables into the run's, under the lock.
  void releaseEngine(Algo::Engine* engine, int32_t index) override;
  // Writes the table, the part file or the plot CSV.
  void done() override;

  int32_t maxCycle() const { return counts_.args.maximumCycleValue; }
  // Where reads of the interval beginning at `begin` on `contig` start to
  // count: the end of the previous --interval entry on the contig, or 0.
  uint32_t previousIntervalEnd(const char* contig, uint32_t begin) const;

 private:
  friend class Engine;
  void writePlot();

  std::mutex mutex_;
  QualCalCounts counts_;
  std::map<std::string, int32_t> readGroupTableIndex_;
  std::map<std::string, int32_t> platformMap_;
  std::vector<std::string> knownSitesPaths_;
  std::string outputPath_;
  std::vector<std::pair<std::string, std::string>> plotInputs_;  // path, label
  std::vector<std::unique_ptr<VCFCache>> knownSites_;
  std::map<std::string, std::vector<uint32_t>> intervalEnds_;
};

class QualCal::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, QualCal* algo);
  ~Engine() override;

  void begin() override;
  // Counts the reads that begin in the window.
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* finish() override;

  QualCalCounts counts;

 private:
  QualCal* qualCal_;
  QualCalCounts::ReadGroupEntries readGroupEntries_;
  std::vector<std::unique_ptr<VCFCache>> knownSites_;
  std::vector<Read*> reads_;
  std::vector<Read*> kept_;
  std::vector<char> reference_;
  QualCalCounts::SiteIntervals sites_;
};

// Shards carry nothing: the tables stay in the engines until the end.
class QualCal::Result : public Algo::Result {};
