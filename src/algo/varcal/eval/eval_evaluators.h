#pragma once
// The eight evaluators of VariantEvaluator. Each counts the record pairs of
// one stratum into its own counter set (an Evaluation, created at the
// first pair that counts) and prints one table of the report from it.
// Evaluators hold no state of their own, so one object serves all threads:
// update() changes only the cell it is given, merge() only its destination.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/eval/eval_record.h"

// The counters of one evaluator in one stratum.
class Evaluation {
 public:
  virtual ~Evaluation() = default;
};

using EvalCell = std::unique_ptr<Evaluation>;

// One column of an evaluator's table: its name and the format the table
// header declares for it (the row values use their own formats).
struct EvalColumn {
  const char* name;
  const char* format;
};

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual const char* name() const = 0;
  virtual const char* description() const = 0;
  // Counts `pair` into `cell`, creating the counters when the pair counts
  // and the cell is empty; a pair that does not count leaves it empty.
  virtual void update(EvalCell& cell, const EvalPair& pair) const = 0;
  // Adds `from` into `into` (both this evaluator's counters, neither empty);
  // `from` may be left changed (emptied or swapped).
  virtual void merge(EvalCell& into, EvalCell& from) const = 0;
  virtual const std::vector<EvalColumn>& columns() const = 0;
  // Rows per stratum with counters.
  virtual int rowCount() const { return 1; }
  // Appends row `row` of `cell`, each value after a tab, no line end.
  // `processedLoci` is the run's count of traversed bases.
  virtual void printRow(std::string& out, const Evaluation& cell, int row,
                        uint64_t processedLoci) const = 0;
};

// The evaluators in their fixed order, which is the order of the report's
// tables and the evaluator index of the cell layout: CompOverlap,
// CountVariants, IndelLengthHistogram, IndelSummary, MultiallelicSummary,
// TiTvVariantEvaluator, ValidationReport, VariantSummary.
std::vector<std::unique_ptr<Evaluator>> makeEvaluators();
