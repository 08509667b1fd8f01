#pragma once
// Tangent normalisation: a sample's log2 coverage ratios are projected onto
// the space spanned by the panel's reduced panel and the projection is
// subtracted, leaving the copy-number signal. Applied to the normals
// themselves while a panel is built, it also gives the panel's target
// variances and the quality-control test that finds normals whose coverage
// is locally off (findSuspiciousSamples). One thread at a time.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/target_weight_matrix.h"
#include "base/linalg.h"

class PanelOfNormals;

// A ratio below this takes kLog2Floor; a log2 value at or below
// kFittingCutoff counts as 0 when the panel coefficients are fitted.
inline constexpr double kRatioFloor = 1e-9;
inline constexpr double kLog2Floor = -29.897352853986263;  // log2(1e-9)
inline constexpr double kFittingCutoff = -28.897352853986263;
// |partial median - block median| at or above this marks a sample.
inline constexpr double kSuspiciousLimit = 0.12;

// Owns its four matrices.
struct TangentResult {
  linalg::Matrix tangentNormalized;  // m x s
  linalg::Matrix betaHats;           // k x s
  std::unique_ptr<TargetWeightMatrix> input;          // clone of the case matrix: labels the outputs
  std::unique_ptr<TargetWeightMatrix> preTangent;     // m x s, log2, median-centred

  // "<prefix>.tn.tsv": tangentNormalized with the header
  // "contig\tstart\tstop\tname\t<sample 1>\t...\t<sample s>" and one row
  // label per target (contig, start + 1, end, name). With a debug level
  // above 0 also "<prefix>.betaHats.txt" and "<prefix>.preTangent.txt".
  // Throws ComponentError (output) naming a file that cannot be written.
  void write(const std::string& prefix) const;
};

// `caseMatrix` has exactly the rows of the panel's log-normal matrix in
// that order (aligned, and in a case run divided by the target factors, by
// the caller); it is not changed. Each column becomes log2 of its values
// over its mean (floored at kLog2Floor: a ratio below 1e-9, and every value
// of a column whose mean is not positive), centred on its median; the fit
// on the reduced panel is subtracted. A row count other than the panel's
// throws std::invalid_argument.
std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& caseMatrix, const PanelOfNormals& panel);

// The quality-control test over the tangent-normalised normals: for every
// run of four or more consecutive targets on one contig, a sample whose
// median of 2^value in any of four equal windows lies kSuspiciousLimit or
// more from the median over the run and all samples is reported with
// "Sample #%d %s is suspicious at contig %s with partial median %g larger
// than %g.\n" on standard error. Returns each such sample's name once, in
// the order found (pointers to the result's input names). Throws
// std::invalid_argument when the result's columns and names differ in
// number.
std::vector<const char*> findSuspiciousSamples(const TangentResult& result);

// Per row of `m` the sample standard deviation of its values (`sd`) or its
// square (the variance).
std::vector<double> rowDeviations(const linalg::Matrix& m, bool sd);
