#pragma once
// The table the copy-number path works on: one row per capture target, one
// column per sample, holding read counts and later normalised values in a
// linalg::Matrix. Each column may carry its sample name and each row its
// target record, and the table caches the median of every row and of every
// column for the panel filters that ask for them again and again.
//
// Cache contract: a valid cache holds the medians of the current values.
// set() marks both caches stale; removing a row keeps the row medians of the
// other rows (the column medians go stale), removing a column keeps the
// other column medians (the row medians go stale).
//
// The sample names and target records are borrowed: their owner (the CNV
// algo, a TargetList, a coverage table) outlives every matrix that points
// to them. Not thread-safe; one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/linalg.h"
#include "readdata/reference/interval_list.h"

class PanelOfNormals;

class TargetWeightMatrix {
 public:
  // Zero-filled; both median caches hold zeros and are valid.
  TargetWeightMatrix(int32_t rows, int32_t cols);
  // Takes over `values`; both caches stale.
  explicit TargetWeightMatrix(linalg::Matrix values);

  int32_t rows() const { return values_.rows(); }
  int32_t cols() const { return values_.cols(); }
  // Unchecked: indices are the caller's responsibility.
  double get(int32_t row, int32_t col) const { return values_(row, col); }
  void set(int32_t row, int32_t col, double value) {
    values_(row, col) = value;
    rowMediansValid_ = colMediansValid_ = false;
  }
  const linalg::Matrix& values() const { return values_; }

  // A deep copy of the values and of the caches' state; names and targets
  // are shared (the same pointers).
  std::unique_ptr<TargetWeightMatrix> clone() const;

  void removeColumn(int32_t index);
  // The first column whose name equals `name`; an absent name changes
  // nothing.
  void removeColumn(const char* name);
  // `indices` ascending.
  void removeRows(const std::vector<int32_t>& indices);
  void removeColumns(const std::vector<int32_t>& indices);

  // `kind` "all", "row" or "column": recomputes the stale caches of that
  // kind; a valid cache is kept. Throws std::invalid_argument for a median
  // of no values.
  void computeMedians(const char* kind);
  const std::vector<double>& rowMedians() const { return rowMedians_; }
  const std::vector<double>& columnMedians() const { return colMedians_; }
  bool rowMediansValid() const { return rowMediansValid_; }
  bool columnMediansValid() const { return colMediansValid_; }

  // True when `targets` has one entry per row and each matches: with
  // `exact`, row i's target in contig, start, end and name; otherwise by
  // name in any order (the first row of a name wins), with the same
  // contig, start and end.
  bool matchTargets(const std::vector<IntervalListEntry*>& targets, bool exact) const;
  // Rebuilds the rows in the order of `targets`, each taking the first row
  // of its name not yet taken or a new zero row; both caches go stale.
  void alignRows(const std::vector<IntervalListEntry*>& targets);
  // Appends `other`'s columns (and names) to every row; `other` has as
  // many rows. Both caches go stale.
  void appendColumns(const TargetWeightMatrix& other);

  // Writes the matrix as a coverage table (coverage_file.h, where it is
  // defined beside its reader). Needs a target for every row.
  void writeCoverage(const std::string& path) const;

  // Panel building (panel.cc). filterForPanel turns this matrix in place
  // into the log-normal matrix: samples with too many zeros, targets with
  // too many zeros (and every all-zero target), samples with extreme
  // medians removed; zeros imputed with their row's non-zero median;
  // outliers truncated; log2 of each value over its column median, centred
  // on the median of the column medians. Percentiles are in percent.
  // Throws ComponentError (input) when a column median is not positive, and
  // std::runtime_error naming the option when a filter leaves no sample or
  // fewer than two targets.
  void filterForPanel(double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                      double outlierMedianSamplePercentile, double truncatePercentile);
  // A new panel from this log-normal matrix (unchanged). Throws
  // std::runtime_error "Failed to perform SVD on the target coverage
  // matrix." when the decomposition fails or the matrix is all zero.
  std::unique_ptr<PanelOfNormals> buildPanel(int32_t numEigenSamples) const;

  std::vector<const char*> sampleNames;      // empty or one per column; borrowed
  std::vector<IntervalListEntry*> targets;   // empty or one per row; borrowed

 private:
  linalg::Matrix values_;
  std::vector<double> rowMedians_;
  std::vector<double> colMedians_;
  bool rowMediansValid_ = false;
  bool colMediansValid_ = false;
};

// Per column the mean of its values (the sum over rows, in row order,
// divided by rows).
std::vector<double> columnMeans(const TargetWeightMatrix& matrix);
