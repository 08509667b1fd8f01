/*
 * Decides which strata a record pair counts in. Each stratifier turns the pair into a mask over
 * its own states, and StrataIterator steps through the combinations those masks allow like an
 * odometer, giving the number of each. Callers therefore run stratify() on every stratifier first
 * and hand over the masks in the stratifiers' order.
 */
#include "algo/varcal/eval/eval_strata.h"

#include <utility>

namespace {

// The state is the comp track the pair is compared with, so a pair whose comp half is empty still
// has one. A track out of range, such as the default -1, sets no flag and leaves the pair in no
// stratum.
class CompRod : public Stratifier {
 public:
  explicit CompRod(std::vector<std::string> names) : names_(std::move(names)) {}
  const char* name() const override { return "CompRod"; }
  const std::vector<std::string>& states() const override { return names_; }
  void stratify(const EvalPair& pair, std::vector<bool>& mask) const override {
    mask.assign(names_.size(), false);
    if (pair.compTrack >= 0 && size_t(pair.compTrack) < mask.size()) mask[size_t(pair.compTrack)] = true;
  }

 private:
  std::vector<std::string> names_;
};

class EvalRod : public Stratifier {
 public:
  explicit EvalRod(std::vector<std::string> names) : names_(std::move(names)) {}
  const char* name() const override { return "EvalRod"; }
  const std::vector<std::string>& states() const override { return names_; }
  void stratify(const EvalPair& pair, std::vector<bool>& mask) const override {
    mask.assign(names_.size(), false);
    if (pair.evalTrack >= 0 && size_t(pair.evalTrack) < mask.size()) mask[size_t(pair.evalTrack)] = true;
  }

 private:
  std::vector<std::string> names_;
};

// No expressions are supported: one state that takes every pair.
class JexlExpression : public Stratifier {
 public:
  const char* name() const override { return "JexlExpression"; }
  const std::vector<std::string>& states() const override {
    static const std::vector<std::string> kStates = {"none"};
    return kStates;
  }
  void stratify(const EvalPair&, std::vector<bool>& mask) const override { mask.assign(1, true); }
};

// A pair is in two states, "all" and one of the others, so it counts in two strata. A comp record
// without a matching eval record is "novel" even when its track is a known one.
class Novelty : public Stratifier {
 public:
  explicit Novelty(std::set<int> known) : known_(std::move(known)) {}
  const char* name() const override { return "Novelty"; }
  const std::vector<std::string>& states() const override {
    static const std::vector<std::string> kStates = {"all", "known", "novel"};
    return kStates;
  }
  void stratify(const EvalPair& pair, std::vector<bool>& mask) const override {
    const bool known =
        pair.eval && pair.comp && known_.count(pair.compTrack) != 0;
    mask = {true, known, !known};
  }

 private:
  std::set<int> known_;
};

}  // namespace

std::vector<std::unique_ptr<Stratifier>> makeStratifiers(const std::vector<std::string>& compNames,
                                                         const std::vector<std::string>& evalNames,
                                                         const std::set<int>& knownComp) {
  std::vector<std::unique_ptr<Stratifier>> out;
  out.push_back(std::make_unique<CompRod>(compNames));
  out.push_back(std::make_unique<EvalRod>(evalNames));
  out.push_back(std::make_unique<JexlExpression>());
  out.push_back(std::make_unique<Novelty>(knownComp));
  return out;
}

StrataIterator::StrataIterator(std::vector<std::vector<bool>> masks)
    : masks_(std::move(masks)), states_(masks_.size(), 0) {
  for (const std::vector<bool>& m : masks_)
    if (m.empty()) return;
  index_ = 0;
  settle();
}

// With masks {1,1} and {1,0,1}, next() turns states 0,2 into 0,3; the second digit has run out, so
// it is reset, the first becomes 1, and the walk settles on 1,0 with number 1 x 3 + 0 = 3.
void StrataIterator::settle() {
  // Digits from the most significant: a digit with no allowed state at or
  // after its current one carries into the digit before it.
  size_t k = 0;
  while (k < masks_.size()) {
    int s = states_[k];
    while (s < int(masks_[k].size()) && !masks_[k][size_t(s)]) ++s;
    if (s < int(masks_[k].size())) {
      states_[k] = s;
      ++k;
      continue;
    }
    // Carry: reset this and later digits and step the previous one.
    for (size_t j = k; j < masks_.size(); ++j) states_[j] = 0;
    if (k == 0) {
      index_ = -1;
      return;
    }
    // The stepped digit may land on a state that is not allowed, so the loop checks it again.
    --k;
    ++states_[k];
  }
  index_ = computeIndex();
}

int StrataIterator::computeIndex() const {
  int index = 0;
  for (size_t k = 0; k < masks_.size(); ++k) index = index * int(masks_[k].size()) + states_[k];
  return index;
}

void StrataIterator::next() {
  if (index_ < 0) return;
  // Without stratifiers there is one empty combination, number 0, and it ends here; back() below
  // needs at least one digit.
  if (masks_.empty()) {
    index_ = -1;
    return;
  }
  ++states_.back();
  settle();
}
