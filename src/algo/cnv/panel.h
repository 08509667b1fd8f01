#pragma once
// The panel of normals: the systematic coverage pattern of a capture kit,
// learnt from many normal samples, against which a case sample is later
// corrected (tangent.h). Built from a targets-by-samples matrix F of
// per-sample normalised counts in three steps:
//   factors = normalizeTargets(F, ...);            F changes in place
//   L = clone of F; L.filterForPanel(...);         L: log-normal matrix
//   panel = L.buildPanel(numEigenSamples);         SVD and pseudo-inverses
// after which the caller fills the panel's F, L, factors, raw targets and
// target variances and saves it (panel_file.h).
//
// Every array here is column-major (element (r, c) at r + c * rows), the
// order of linalg::Matrix and of LAPACK. Progress lines go to standard error as the copy-number
// debug level allows (cnvDebugLevel, cnv.h). One thread at a time.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/target_list.h"
#include "algo/cnv/target_weight_matrix.h"
#include "base/linalg.h"
#include "readdata/reference/interval_list.h"

class PanelOfNormalsFile;

// Rounds every value of F (four significant digits below 1, three decimals
// from 1 on, half away from zero), removes the targets whose row median
// lies a relative 1e-5 or more below the minMedianTargetPercentile-th
// percentile of the row medians, and divides every row by its median (a
// zero median gives zeros). Returns the row medians of the kept targets:
// the target factors, one per remaining row. Throws std::runtime_error
// naming the option when fewer than two targets remain.
std::vector<double> normalizeTargets(TargetWeightMatrix& f, double minMedianTargetPercentile);

// One thin singular value decomposition and what the panel derives from
// it. Arrays are column-major and empty until computed.
class svdMatrix {
 public:
  virtual ~svdMatrix() = default;

  // Decomposes the m x n `source` (which is not changed). jobU and jobVT
  // are "S" (keep the thin factor) or "N" (drop it); any other letter, or
  // a LAPACK failure, returns false.
  bool decompose(const linalg::Matrix& source, const char* jobU, const char* jobVT);
  // The n x m pseudo-inverse V diag(1/s) U^T. Singular values at or below
  // max(m, n) * eps * s0 count as zero (their terms are left out), so a
  // rank-deficient source gives a finite inverse. False without U or VT.
  bool pseudoInverse();
  // Chooses the rank k (numEigenSamples >= 1: min(numEigenSamples, m, n);
  // otherwise the leading run of singular values above 0.7 times their
  // mean) and fills the m x k basis whose column j is s(j) times U's
  // column j. False without singular values or U.
  bool lowRank(int32_t numEigenSamples);

  int32_t m = 0, n = 0;
  int32_t singularCount = 0;  // min(m, n)
  int32_t k = 0;
  std::vector<double> singularValues;  // descending
  std::vector<double> U;               // m x singularCount
  std::vector<double> VT;              // singularCount x n
  std::vector<double> pinv;            // n x m
  std::vector<double> basis;           // m x k
};

// The files of PanelOfNormals::dump, named by its prefix and these suffixes
// in this order: the pseudo-inverse, the reduced panel, its pseudo-inverse,
// the singular values, the target variances, the target factors, and the
// target lists of L, of the raw targets and of F.
inline constexpr const char* kPanelDumpSuffixes[] = {
    "_inverse.txt",  "_reduced_counts.txt",    "_reduced_counts_inverse.txt",
    "_singular.txt", "_targetVar.txt",         "_targetFactor.txt",
    "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"};

// The panel in memory. A built panel (TargetWeightMatrix::buildPanel)
// borrows F and L and the raw target records from their owner (the CNV
// algo), which fills those fields after the build; a loaded panel
// (panel_file.h) owns them through `storage`. Either way the panel owns its
// three matrices, the singular values and the target variances.
class PanelOfNormals {
 public:
  // Wraps the arrays (column-major: pinv n x m, basis m x k, basis
  // pseudo-inverse k x m). rawTargets becomes a copy of `targets`; no F, L,
  // factors or variances yet; version 6.0.
  PanelOfNormals(int32_t m, int32_t n, int32_t singularCount, int32_t k, std::vector<double> pinv,
                 std::vector<double> singularValues, std::vector<double> basis,
                 std::vector<double> basisPinv, const std::vector<IntervalListEntry*>& targets);
  // What a load reads. A call computes with the reduced panel, its
  // pseudo-inverse, the target factors, the raw targets and F's and L's
  // target names alone; F's and L's values, sample names and target
  // triples (the raw targets' again), L's pseudo-inverse, the target
  // variances and the singular values only describe the panel (its dump
  // adds back all but F's and L's values and sample names). Every dataset
  // is still checked for its type and shape. Loaded for a call
  // alone, the reduced panel and its pseudo-inverse stay in the file, kept
  // open, and `project` reads them a block at a time: a call uses each
  // value once, and holding them would double the call's memory. `call`
  // checks their values in the load too (a run that counts reads first
  // learns of a damaged panel before it); `callInOnePass` leaves that to
  // `project`, for a call that projects right after the load.
  enum class Parts { all, call, callInOnePass, callAndDump };
  // Loads the panel file at `path` (panel_store.cc). Throws ComponentError
  // (input) naming the file for a file that is missing, incomplete or
  // whose shapes disagree. Loaded for a call, F and L hold their targets
  // and no columns (their sample counts are in the file alone), and what
  // the call does not read stays empty (singularCount -1 without them).
  explicit PanelOfNormals(const std::string& path, Parts parts = Parts::all);
  virtual ~PanelOfNormals();
  PanelOfNormals(const PanelOfNormals&) = delete;
  PanelOfNormals& operator=(const PanelOfNormals&) = delete;

  // Writes the panel file (panel_file.h) at `path`, replacing any file
  // there. Needs F and L. Throws ComponentError (output) naming the file.
  void save(const std::string& path) const;
  // Refuses, as save() would, a path no panel can be saved at: a device, a
  // FIFO or any other file that is not regular (the library writes with
  // seeks). Throws ComponentError (output) naming the path.
  static void checkSavePath(const std::string& path);
  // The panel as text files named from `prefix` (tangent.cc).
  void dump(const std::string& prefix) const;
  // True when the raw targets are the targets of `rows` by name: as many,
  // each with the same contig, start and end.
  bool holdsTargetsOf(const std::vector<IntervalListEntry*>& rows) const;
  // The projection of the m x s `x` on the panel: betaHats = reducedPonPinv
  // x (k x s) and explained = reducedPon betaHats (m x s), every element
  // summed in ascending order from 0.0 as linalg::multiply sums. Throws
  // ComponentError (input) naming the panel file when a panel kept in its
  // file cannot be read again or its kept values were written over in place
  // since the load (the file is read through the descriptor opened at the
  // load: what happens to its path does not matter).
  void project(const linalg::Matrix& x, linalg::Matrix& betaHats, linalg::Matrix& explained) const;

  int32_t m = 0;               // targets of L
  int32_t n = 0;               // samples of L
  int32_t singularCount = -1;  // stored singular values; -1 when the file had none
  int32_t k = 0;               // eigen-samples
  linalg::Matrix logNormalsPinv;  // n x m
  std::vector<double> singularValues;
  linalg::Matrix reducedPon;      // m x k; empty when kept in the file
  linalg::Matrix reducedPonPinv;  // k x m; empty when kept in the file
  std::vector<double> targetVariances;                // m; empty in a call
  std::vector<IntervalListEntry*> rawTargets;
  std::vector<double> targetFactors;  // one per row of F
  TargetWeightMatrix* fntControlMatrix = nullptr;  // F
  TargetWeightMatrix* logNormals = nullptr;        // L
  double version = 6.0;
  bool owner = false;

  // What a loaded panel owns: F and L with their names and target records,
  // and the file when the reduced panel stays in it.
  struct Storage {
    Storage();
    ~Storage();
    TargetList targets;
    std::deque<std::string> names;
    std::unique_ptr<TargetWeightMatrix> fnt, logNormals;
    std::unique_ptr<PanelOfNormalsFile> file;
  };
  std::unique_ptr<Storage> storage;
};
