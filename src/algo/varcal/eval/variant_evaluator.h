#pragma once
// VariantEvaluator: counts one or more call sets (eval tracks) against one
// or more reference call sets (comp tracks) and writes one report.
//
// Every eval record is paired with the comp records that start at its
// position, once per comp track; the pairs are sorted into strata (comp
// track, eval track, expression, novelty) and counted by the eight
// evaluators of eval_evaluators.h, one cell per evaluator and stratum.
// The algo reads no reads: shards and windows only cut the VCF tracks
// into pieces read in parallel, and a record is counted by the window
// that holds its start, so shard seams count nothing twice.
//
// Tracks are kept in byte order of their names; a track's position in that
// order is its index. The report is written in done() through the output
// road (temporary name, moved into place when complete).

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/varcal/eval/eval_evaluators.h"
#include "algo/varcal/eval/eval_strata.h"

class OutputFile;
class VCFCache;

class VariantEvaluator : public Algo {
 public:
  class Engine;
  class Result;

  // Parses the options and opens the tracks; throws std::invalid_argument
  // "<name>: <reason>" (texts in the .cc) or the readers' errors. In help
  // mode prints the usage only.
  VariantEvaluator(AlgoContext* context, int32_t argc, char** argv);
  ~VariantEvaluator() override;

  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  void done() override;

  std::vector<std::string> evalPaths, evalNames;  // by eval track index
  std::vector<std::string> compPaths, compNames;  // by comp track index
  std::set<int> knownComp;                        // comp track indices
  std::string reportPath;

  const std::vector<std::unique_ptr<Evaluator>>& evaluators() const { return evaluators_; }
  const std::vector<std::unique_ptr<Stratifier>>& stratifiers() const { return stratifiers_; }
  size_t cellCount() const { return cellCount_; }

 private:
  // Turns the --known paths into known comp tracks (see the .cc).
  void settleKnown(const std::vector<std::string>& knownPaths, std::map<std::string, std::string>& comp);

  std::vector<std::unique_ptr<Evaluator>> evaluators_;
  std::vector<std::unique_ptr<Stratifier>> stratifiers_;
  size_t cellCount_ = 0;
  std::vector<EvalCell> totalCells_;
  uint64_t totalLoci_ = 0;
  std::vector<std::unique_ptr<VCFCache>> evalReaders_, compReaders_;
  std::unique_ptr<OutputFile> report_;
  friend class Engine;
};

// One shard's counters: cell = stratum x evaluators + evaluator, empty
// where the evaluator counted nothing.
class VariantEvaluator::Result : public Algo::Result {
 public:
  uint64_t processedLoci = 0;
  std::vector<EvalCell> cells;
};

class VariantEvaluator::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, VariantEvaluator* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t window_begin, uint32_t window_end) override;
  Algo::Result* finish() override;

 private:
  // One record of the window and the pair it heads.
  struct Item {
    uint32_t pos;
    bool comp;
    EvalRecord record;
    EvalPair pair;
  };
  // Pairs and counts the records of one position, items [first, last).
  void evaluatePosition(size_t first, size_t last);
  void count(const EvalPair& pair);

  VariantEvaluator* ve_;
  std::vector<std::unique_ptr<VCFCache>> evalReaders_, compReaders_;
  std::vector<EvalCell> cells_;
  uint64_t processedLoci_ = 0;
  std::vector<Item> items_;
  std::vector<const VCFLine*> lines_;
  std::vector<std::vector<bool>> masks_;
};
