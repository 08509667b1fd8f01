/*
 * Keeps a table of values, its labels and its two median caches in step while rows or columns are
 * removed, reordered or appended. The removing edits first work out which indices stay, then apply
 * that same list to the values, the labels and the cache that remains usable. Other medians are
 * only marked stale, so computeMedians has to run before they are read again. Labels are moved
 * about as borrowed pointers and are not freed here.
 */
#include "algo/cnv/target_weight_matrix.h"

#include <cstring>
#include <map>
#include <string>

// The median of zeros is 0, so the zero-filled caches are already right and can start out valid.
TargetWeightMatrix::TargetWeightMatrix(int32_t rows, int32_t cols)
    : values_(rows, cols),
      rowMedians_(static_cast<size_t>(rows), 0.0),
      colMedians_(static_cast<size_t>(cols), 0.0),
      rowMediansValid_(true),
      colMediansValid_(true) {}

// The cache sizes are read from values_, not from the moved-from parameter. This relies on values_
// being declared before the two vectors.
TargetWeightMatrix::TargetWeightMatrix(linalg::Matrix values)
    : values_(std::move(values)),
      rowMedians_(static_cast<size_t>(values_.rows()), 0.0),
      colMedians_(static_cast<size_t>(values_.cols()), 0.0) {}

std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
  return std::make_unique<TargetWeightMatrix>(*this);
}

void TargetWeightMatrix::removeColumn(int32_t index) { removeColumns({index}); }

void TargetWeightMatrix::removeColumn(const char* name) {
  for (size_t c = 0; c < sampleNames.size(); ++c) {
    if (std::strcmp(sampleNames[c], name) == 0) {
      removeColumn(static_cast<int32_t>(c));
      // Stops at once: the removal has shifted sampleNames under the loop, and later columns of
      // the same name are meant to stay.
      return;
    }
  }
}

namespace {

// The indices of [0, count) that are not in `drop` (ascending).
std::vector<int> keptIndices(int32_t count, const std::vector<int32_t>& drop) {
  std::vector<int> kept;
  // A single cursor walks `drop`, so it must be ascending, without repeats or negative indices.
  // Count 5 with drop {1, 3} keeps {0, 2, 4}, but {1, 1, 3} would leave the cursor on the second 1
  // and keep 3.
  size_t next = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (next < drop.size() && drop[next] == i) ++next;
    else kept.push_back(i);
  }
  return kept;
}

// Keeps the entries at `kept` (ascending) of a non-empty `v`, in place.
template <class T>
void keepEntries(std::vector<T>& v, const std::vector<int>& kept) {
  // Labels are optional: without this test an unset list would be resized and filled with null
  // pointers.
  if (v.empty()) return;
  // Copying forward in place works because kept[j] is at least j, so no entry is read after it was
  // overwritten.
  for (size_t j = 0; j < kept.size(); ++j) v[j] = v[static_cast<size_t>(kept[j])];
  v.resize(kept.size());
}

}  // namespace

void TargetWeightMatrix::removeRows(const std::vector<int32_t>& indices) {
  if (indices.empty()) return;
  const std::vector<int> kept = keptIndices(rows(), indices);
  values_.keepRows(kept);
  // Moved along even when stale, so that the cache length stays equal to the number of rows.
  keepEntries(rowMedians_, kept);
  keepEntries(targets, kept);
  colMediansValid_ = false;
}

void TargetWeightMatrix::removeColumns(const std::vector<int32_t>& indices) {
  if (indices.empty()) return;
  const std::vector<int> kept = keptIndices(cols(), indices);
  values_.keepColumns(kept);
  keepEntries(colMedians_, kept);
  keepEntries(sampleNames, kept);
  rowMediansValid_ = false;
}

// A `kind` other than the three known words changes nothing. Each flag is set only after its whole
// loop, so an exception from a median leaves that cache stale.
void TargetWeightMatrix::computeMedians(const char* kind) {
  const bool all = std::strcmp(kind, "all") == 0;
  if (!rowMediansValid_ && (all || std::strcmp(kind, "row") == 0)) {
    // Rows are not contiguous, so each is gathered here first; the in-place median then works on
    // the copy and cannot disturb the values.
    std::vector<double> scratch(static_cast<size_t>(cols()));
    for (int32_t r = 0; r < rows(); ++r) {
      const linalg::Matrix::RowView row = values_.row(r);
      for (int32_t c = 0; c < cols(); ++c) scratch[static_cast<size_t>(c)] = row[c];
      rowMedians_[static_cast<size_t>(r)] = linalg::medianInPlace(scratch.data(), scratch.size());
    }
    rowMediansValid_ = true;
  }
  if (!colMediansValid_ && (all || std::strcmp(kind, "column") == 0)) {
    for (int32_t c = 0; c < cols(); ++c)
      colMedians_[static_cast<size_t>(c)] = linalg::median(values_.column(c), static_cast<size_t>(rows()));
    colMediansValid_ = true;
  }
}

bool TargetWeightMatrix::matchTargets(const std::vector<IntervalListEntry*>& list, bool exact) const {
  // A matrix whose rows have no targets does not match, unless it and the list are both empty.
  if (list.size() != static_cast<size_t>(rows()) || targets.size() != list.size()) return false;
  auto same = [](const IntervalListEntry& a, const IntervalListEntry& b) {
    return std::strcmp(a.contig, b.contig) == 0 && a.start == b.start && a.end == b.end;
  };
  if (exact) {
    for (size_t i = 0; i < list.size(); ++i)
      if (!same(*list[i], *targets[i]) || list[i]->name != targets[i]->name) return false;
    return true;
  }
  std::map<std::string, const IntervalListEntry*> byName;
  // emplace ignores a name already present, which is what makes the first row of a name win.
  for (const IntervalListEntry* t : targets) byName.emplace(t->name, t);
  for (const IntervalListEntry* entry : list) {
    auto it = byName.find(entry->name);
    if (it == byName.end() || !same(*entry, *it->second)) return false;
  }
  return true;
}

void TargetWeightMatrix::alignRows(const std::vector<IntervalListEntry*>& list) {
  std::map<std::string, int> byName;
  for (size_t r = 0; r < targets.size() && r < static_cast<size_t>(rows()); ++r)
    byName.emplace(targets[r]->name, static_cast<int>(r));
  std::vector<int> source;
  source.reserve(list.size());
  // Builds, per new row, the old row to take or -1 for zeros: rows A, B, C aligned to the list C,
  // D, A give {2, -1, 0}, and B is dropped.
  for (const IntervalListEntry* entry : list) {
    auto it = byName.find(entry->name);
    if (it == byName.end()) {
      source.push_back(-1);
      continue;
    }
    source.push_back(it->second);
    byName.erase(it);
  }
  values_ = values_.rowsOf(source);
  targets = list;
  // Only this cache changes length, since the number of columns stays the same.
  rowMedians_.assign(list.size(), 0.0);
  rowMediansValid_ = colMediansValid_ = false;
}

void TargetWeightMatrix::appendColumns(const TargetWeightMatrix& other) {
  // Goes first, because the resize below reads the new width from cols().
  values_.appendColumns(other.values_);
  // Names stay one per column only if both matrices have them or neither has.
  sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
  colMedians_.resize(static_cast<size_t>(cols()), 0.0);
  rowMediansValid_ = colMediansValid_ = false;
}

std::vector<double> columnMeans(const TargetWeightMatrix& matrix) {
  std::vector<double> means(static_cast<size_t>(matrix.cols()), 0.0);
  for (int32_t c = 0; c < matrix.cols(); ++c) {
    const double* column = matrix.values().column(c);
    double sum = 0;
    for (int32_t r = 0; r < matrix.rows(); ++r) sum += column[r];
    // Without rows this is 0.0 / 0, so the mean is NaN rather than an error.
    means[static_cast<size_t>(c)] = sum / matrix.rows();
  }
  return means;
}
