#pragma once
// The dense matrices of the copy-number path: an abstract Matrix of doubles
// with two plain storage classes (row-major and column-major), the generic
// arithmetic every subclass shares, and the text dump of a matrix. The
// targets-by-samples table with names and cached medians is
// TargetWeightMatrix (target_weight_matrix.h).
//
// Indices are 0-based. Every array a matrix hands out (toRowArrays,
// toRowMajor, toColumnMajor, rowDeviations) belongs to the caller and is
// freed with delete[]. No class here locks: a matrix is used by one thread
// at a time.

#include <cstdint>
#include <string>
#include <vector>

class Matrix {
 public:
  Matrix(int32_t rows, int32_t cols) : rows(rows), cols(cols) {}
  virtual ~Matrix() = default;
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;

  virtual double get(int32_t row, int32_t col) const = 0;
  virtual void set(int32_t row, int32_t col, double value) = 0;
  // `rows` arrays of `cols` values; free each row, then the pointer array.
  virtual double** toRowArrays() const = 0;
  // Element (r, c) at r * cols + c.
  virtual double* toRowMajor() const = 0;
  // Element (r, c) at r + c * rows.
  virtual double* toColumnMajor() const = 0;

  // C = this x B, each element summed over k in ascending order from 0.0,
  // so the result does not depend on the operands' storage. Throws
  // std::invalid_argument "Invalid matrix dimension." (C untouched) unless
  // this is n x m, B m x p and C n x p.
  void multiply(const Matrix& b, Matrix& c) const;
  // C = this - B element by element; C may be B. Same-shape operands only,
  // else "Invalid matrix dimension.".
  void subtract(const Matrix& b, Matrix& c) const;

  // Writes the matrix as text to `path` (created or truncated): `header`
  // and a line feed when not empty; then per row its label and a tab (when
  // `labels` is not empty and the row's label is not empty) and the values
  // in "%g", tab-separated. `labels` is empty or has one entry per row.
  // Throws ComponentError (output) naming the file when it cannot be
  // created or written.
  void dump(const std::string& path, const std::string& header,
            const std::vector<std::string>& labels) const;

  int32_t rows;
  int32_t cols;
};

// Storage r * cols + c. Owns its array.
class RowMajorMatrix : public Matrix {
 public:
  // Takes ownership of `data` (new[]'d, rows * cols values); a null `data`
  // allocates an uninitialised array.
  RowMajorMatrix(int32_t rows, int32_t cols, double* data = nullptr);
  ~RowMajorMatrix() override;

  // Both check 0 <= row < rows and 0 <= col < cols and otherwise throw
  // std::invalid_argument "Row/Column index exceeds the matrix dimension.".
  double get(int32_t row, int32_t col) const override;
  void set(int32_t row, int32_t col, double value) override;
  double** toRowArrays() const override;
  double* toRowMajor() const override;
  double* toColumnMajor() const override;

  // A new cols x rows matrix, owned by the caller.
  RowMajorMatrix* transposed() const;
  // Per row the sample standard deviation of its values (`sd`) or its
  // square (variance); `rows` values, owned by the caller.
  double* rowDeviations(bool sd) const;

  const double* data() const { return data_; }

 private:
  double* data_;
};

// Storage r + c * rows. Owns its array.
class ColumnMajorMatrix : public Matrix {
 public:
  ColumnMajorMatrix(int32_t rows, int32_t cols, double* data = nullptr);
  // A column-major copy of any matrix, read through its get().
  explicit ColumnMajorMatrix(const Matrix& source);
  ~ColumnMajorMatrix() override;

  // Bounds-checked as RowMajorMatrix's.
  double get(int32_t row, int32_t col) const override;
  void set(int32_t row, int32_t col, double value) override;
  double** toRowArrays() const override;
  double* toRowMajor() const override;
  double* toColumnMajor() const override;

  const double* data() const { return data_; }

 private:
  double* data_;
};
