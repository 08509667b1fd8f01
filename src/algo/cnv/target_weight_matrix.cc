#include "algo/cnv/target_weight_matrix.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "algo/cnv/order_stats.h"

namespace {

double* zeroRow(int32_t cols) { return new double[static_cast<size_t>(cols)](); }

}  // namespace

TargetWeightMatrix::TargetWeightMatrix(int32_t rows, int32_t cols)
    : Matrix(rows, cols),
      rowMedians_(static_cast<size_t>(rows), 0.0),
      colMedians_(static_cast<size_t>(cols), 0.0),
      rowMediansValid_(true),
      colMediansValid_(true) {
  rowArrays_.reserve(static_cast<size_t>(rows));
  for (int32_t r = 0; r < rows; ++r) rowArrays_.push_back(zeroRow(cols));
}

TargetWeightMatrix::TargetWeightMatrix(int32_t rows, int32_t cols, std::vector<double*> rowArrays)
    : Matrix(rows, cols),
      rowArrays_(std::move(rowArrays)),
      rowMedians_(static_cast<size_t>(rows), 0.0),
      colMedians_(static_cast<size_t>(cols), 0.0) {}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& source)
    : Matrix(source.rows, source.cols),
      rowMedians_(static_cast<size_t>(source.rows), 0.0),
      colMedians_(static_cast<size_t>(source.cols), 0.0) {
  const double* data = source.data();
  for (int32_t r = 0; r < rows; ++r) {
    double* row = new double[static_cast<size_t>(cols)];
    std::copy(data + static_cast<size_t>(r) * static_cast<size_t>(cols),
              data + static_cast<size_t>(r + 1) * static_cast<size_t>(cols), row);
    rowArrays_.push_back(row);
  }
  computeMedians("all");
}

TargetWeightMatrix::~TargetWeightMatrix() {
  for (double* row : rowArrays_) delete[] row;
}

double** TargetWeightMatrix::toRowArrays() const {
  double** out = new double*[static_cast<size_t>(rows)];
  for (int32_t r = 0; r < rows; ++r) {
    out[r] = new double[static_cast<size_t>(cols)];
    std::copy(rowArrays_[r], rowArrays_[r] + cols, out[r]);
  }
  return out;
}

double* TargetWeightMatrix::toRowMajor() const {
  double* out = new double[static_cast<size_t>(rows) * static_cast<size_t>(cols)];
  for (int32_t r = 0; r < rows; ++r)
    std::copy(rowArrays_[r], rowArrays_[r] + cols, out + static_cast<size_t>(r) * static_cast<size_t>(cols));
  return out;
}

double* TargetWeightMatrix::toColumnMajor() const {
  double* out = new double[static_cast<size_t>(rows) * static_cast<size_t>(cols)];
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c)
      out[static_cast<size_t>(r) + static_cast<size_t>(c) * static_cast<size_t>(rows)] = rowArrays_[r][c];
  return out;
}

TargetWeightMatrix* TargetWeightMatrix::clone() const {
  std::vector<double*> copies;
  copies.reserve(rowArrays_.size());
  for (const double* row : rowArrays_) {
    double* copy = new double[static_cast<size_t>(cols)];
    std::copy(row, row + cols, copy);
    copies.push_back(copy);
  }
  auto* out = new TargetWeightMatrix(rows, cols, std::move(copies));
  out->rowMedians_ = rowMedians_;
  out->colMedians_ = colMedians_;
  out->rowMediansValid_ = rowMediansValid_;
  out->colMediansValid_ = colMediansValid_;
  out->sampleNames = sampleNames;
  out->targets = targets;
  return out;
}

void TargetWeightMatrix::removeRow(int32_t index) {
  delete[] rowArrays_[index];
  rowArrays_.erase(rowArrays_.begin() + index);
  rowMedians_.erase(rowMedians_.begin() + index);
  if (!targets.empty()) targets.erase(targets.begin() + index);
  colMediansValid_ = false;
  --rows;
}

void TargetWeightMatrix::removeColumn(int32_t index) {
  for (double* row : rowArrays_) std::copy(row + index + 1, row + cols, row + index);
  colMedians_.erase(colMedians_.begin() + index);
  if (!sampleNames.empty()) sampleNames.erase(sampleNames.begin() + index);
  rowMediansValid_ = false;
  --cols;
}

void TargetWeightMatrix::removeColumn(const char* name) {
  for (size_t c = 0; c < sampleNames.size(); ++c) {
    if (std::strcmp(sampleNames[c], name) == 0) {
      removeColumn(static_cast<int32_t>(c));
      return;
    }
  }
}

void TargetWeightMatrix::removeRows(const std::vector<int32_t>& indices) {
  if (indices.empty()) return;
  size_t next = 0, kept = 0;
  for (size_t r = 0; r < rowArrays_.size(); ++r) {
    if (next < indices.size() && static_cast<size_t>(indices[next]) == r) {
      delete[] rowArrays_[r];
      ++next;
      continue;
    }
    rowArrays_[kept] = rowArrays_[r];
    rowMedians_[kept] = rowMedians_[r];
    if (!targets.empty()) targets[kept] = targets[r];
    ++kept;
  }
  rowArrays_.resize(kept);
  rowMedians_.resize(kept);
  if (!targets.empty()) targets.resize(kept);
  rows = static_cast<int32_t>(kept);
  colMediansValid_ = false;
}

void TargetWeightMatrix::computeMedians(const char* kind) {
  const bool all = std::strcmp(kind, "all") == 0;
  if (!rowMediansValid_ && (all || std::strcmp(kind, "row") == 0)) {
    for (int32_t r = 0; r < rows; ++r) rowMedians_[r] = medianOfCopy(rowArrays_[r], cols);
    rowMediansValid_ = true;
  }
  if (!colMediansValid_ && (all || std::strcmp(kind, "column") == 0)) {
    std::unique_ptr<double[]> scratch(new double[static_cast<size_t>(rows)]);
    for (int32_t c = 0; c < cols; ++c) {
      for (int32_t r = 0; r < rows; ++r) scratch[r] = rowArrays_[r][c];
      colMedians_[c] = median(scratch.get(), rows, true);
    }
    colMediansValid_ = true;
  }
}

bool TargetWeightMatrix::matchTargets(const std::vector<IntervalListEntry*>& list,
                                      bool exact) const {
  if (list.size() != static_cast<size_t>(rows) || targets.size() != list.size()) return false;
  auto same = [](const IntervalListEntry& a, const IntervalListEntry& b) {
    return std::strcmp(a.contig, b.contig) == 0 && a.start == b.start;
  };
  if (exact) {
    for (size_t i = 0; i < list.size(); ++i)
      if (!same(*list[i], *targets[i]) || list[i]->name != targets[i]->name) return false;
    return true;
  }
  std::map<std::string, const IntervalListEntry*> byName;
  for (const IntervalListEntry* t : targets) byName.emplace(t->name, t);
  for (const IntervalListEntry* entry : list) {
    auto it = byName.find(entry->name);
    if (it == byName.end() || !same(*entry, *it->second)) return false;
  }
  return true;
}

void TargetWeightMatrix::alignRows(const std::vector<IntervalListEntry*>& list) {
  std::map<std::string, size_t> byName;
  for (size_t r = 0; r < targets.size() && r < rowArrays_.size(); ++r)
    byName.emplace(targets[r]->name, r);
  std::vector<double*> rebuilt;
  rebuilt.reserve(list.size());
  for (const IntervalListEntry* entry : list) {
    auto it = byName.find(entry->name);
    if (it == byName.end()) {
      rebuilt.push_back(zeroRow(cols));
      continue;
    }
    rebuilt.push_back(rowArrays_[it->second]);
    rowArrays_[it->second] = nullptr;
    byName.erase(it);
  }
  for (double* row : rowArrays_) delete[] row;
  rowArrays_ = std::move(rebuilt);
  targets = list;
  rows = static_cast<int32_t>(list.size());
  rowMedians_.assign(list.size(), 0.0);
  rowMediansValid_ = colMediansValid_ = false;
}

void TargetWeightMatrix::appendColumns(const TargetWeightMatrix& other) {
  const size_t width = static_cast<size_t>(cols) + static_cast<size_t>(other.cols);
  for (int32_t r = 0; r < rows; ++r) {
    double* row = new double[width];
    std::copy(rowArrays_[r], rowArrays_[r] + cols, row);
    std::copy(other.rowArrays_[r], other.rowArrays_[r] + other.cols, row + cols);
    delete[] rowArrays_[r];
    rowArrays_[r] = row;
  }
  sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
  cols += other.cols;
  colMedians_.resize(static_cast<size_t>(cols), 0.0);
  rowMediansValid_ = colMediansValid_ = false;
}

std::vector<double> columnMeans(const Matrix& matrix) {
  std::vector<double> means(static_cast<size_t>(matrix.cols), 0.0);
  for (int32_t c = 0; c < matrix.cols; ++c) {
    double sum = 0;
    for (int32_t r = 0; r < matrix.rows; ++r) sum += matrix.get(r, c);
    means[c] = sum / matrix.rows;
  }
  return means;
}
