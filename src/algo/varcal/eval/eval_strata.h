#pragma once
// Strata of the evaluation: each stratifier sorts a record pair into some
// of its states; a stratum is one state of every stratifier, numbered
// mixed-radix with the first stratifier the most significant digit. The
// stratifiers in their fixed order are CompRod, EvalRod, JexlExpression
// and Novelty, so a stratum's number is
//   ((comp track x eval tracks + eval track) x 1 + 0) x 3 + novelty.
// Stratifiers are read-only after construction and shared by all threads.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/varcal/eval/eval_record.h"

class Stratifier {
 public:
  virtual ~Stratifier() = default;
  // The column header of the stratifier in the report.
  virtual const char* name() const = 0;
  virtual const std::vector<std::string>& states() const = 0;
  // Sets `mask` to one flag per state: true for each state `pair` is in.
  virtual void stratify(const EvalPair& pair, std::vector<bool>& mask) const = 0;
};

// The four stratifiers in their fixed order. `compNames` and `evalNames`
// are the track names by track index; `knownComp` the comp track indices
// whose matches count as known. Copied.
std::vector<std::unique_ptr<Stratifier>> makeStratifiers(const std::vector<std::string>& compNames,
                                                         const std::vector<std::string>& evalNames,
                                                         const std::set<int>& knownComp);

// Visits, in increasing stratum number, every stratum whose state of each
// stratifier is allowed by that stratifier's mask. Nothing when a
// stratifier has no state or its mask allows none.
class StrataIterator {
 public:
  // One mask per stratifier, as long as its state list.
  explicit StrataIterator(std::vector<std::vector<bool>> masks);
  // The current stratum number; -1 when exhausted.
  int index() const { return index_; }
  // The current state of stratifier `k`.
  int state(size_t k) const { return states_[k]; }
  void next();

 private:
  // Moves to the first allowed state at or after the current one of each
  // digit from `k` on (digits before stay), carrying into earlier digits.
  void settle();
  int computeIndex() const;

  std::vector<std::vector<bool>> masks_;
  std::vector<int> states_;
  int index_ = -1;
};
