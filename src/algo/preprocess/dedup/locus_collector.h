#pragma once
// LocusCollector: the first pass of duplicate marking. Writes the
// score-information file (score_info.h) of a traversal: each engine writes
// the lines of its shard into a part file, the merge hands the parts in
// shard order to an external VCF sorter, and done sorts them into the
// output with its index (".tbi" for a ".gz" name, ".idx" otherwise). The
// output is written under a temporary name and moved into place only when
// complete, so an earlier score file survives a failed run.

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/parts/sharded_output.h"
#include "algo/preprocess/dedup/score_info.h"

class Read;

class LocusCollector : public Algo {
 public:
  class Engine;
  class Result;

  // Options, output and checks; throws std::invalid_argument (see the
  // option table in the .cc). In help mode prints the usage only.
  LocusCollector(AlgoContext* context, int32_t argc, char** argv);
  ~LocusCollector() override;

  // Creates the temporary output and the sorter.
  void init() override;
  // Moves the shard's lines into the sorter; takes the result.
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Sorts, writes the output with its index and moves it into place.
  void done() override;

  ScoreInfoSettings settings;
  int32_t readBehind = 0;   // 0: twice readAhead
  int32_t readAhead = 600;
  int32_t function = 0;     // 0 "score_info", 1 "fixmate"
  int32_t fixmate = 0;      // non-zero: mate-fixing lines too
  int32_t blockSize = 1000000;
  std::string outputPath;
  ShardedOutput output;
};

class LocusCollector::Result : public Algo::Result {
 public:
  explicit Result(std::string path) : partPath(std::move(path)) {}
  std::string partPath;
};

class LocusCollector::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, LocusCollector* algo);
  ~Engine() override;

  // Widens the span by the margins and opens the shard's part file.
  void begin() override;
  // Writes the lines of the group that lags the window by the read-ahead
  // distance (the last window of a shard closes the shard).
  void process(uint32_t window_begin, uint32_t window_end) override;
  // Closes the part file; a failed close throws naming it.
  Algo::Result* finish() override;
  void processGroup(uint32_t begin, uint32_t end, const std::list<Read*>& reads);

 private:
  LocusCollector* lc_;
  std::string partPath_;
  FILE* part_ = nullptr;
  std::vector<Read*> fetched_;
  std::list<Read*> reads_;
};
