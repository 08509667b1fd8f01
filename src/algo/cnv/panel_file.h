#pragma once
// The panel-of-normals file: one HDF5 file with one group per item under
// the root, each holding one or two datasets. Numbers are native doubles,
// texts variable-length C strings; every data space is simple, of rank 1 or
// 2, and two-dimensional datasets are stored row by row. With T the targets
// of F (the normalised-coverage matrix), R the raw targets, m the targets
// and n the samples of L (the log-normal matrix), nF the samples of F and k
// the eigen-samples, in the order the writer writes them:
//
//   /version/values                        [1]       double  6.0
//   /num_target_cols/values                [1]       double  3.0
//   /targets/block0_values                 [3T]      string  F's targets
//   /raw_targets/block0_values             [3R]      string  raw targets
//   /log_normals_targets/block0_values     [3m]      string  L's targets
//   /target_factors/values                 [T]       double  target factors
//   /target_variances/block0_values        [m]       double  target variances
//   /fnt_control_matrix/block0_values      [nF, T]   double  F transposed
//   /log_normals/block0_values             [n, m]    double  L transposed
//   /log_normals_pinv/block0_values        [n, m]    double  pseudo-inverse of L
//   /reduced_pon/block0_values             [k, m]    double  P transposed
//   /reduced_pon_pinv/block0_values        [k, m]    double  pseudo-inverse of P
//   /target_factors/index                  [T]       string  F's target names
//   /raw_targets/index                     [R]       string  raw target names
//   /reduced_pon/axis1                     [m]       string  L's target names
//   /fnt_control_matrix/axis0              [nF]      string  F's sample names
//   /log_normals/block0_items              [n]       string  L's sample names
//   /log_normals_singular_values/block0_values
//                                          [min(m,n)] double singular values
//
// A target list holds three strings per target: contig, start + 1 and end
// in unsigned decimal (the records are 0-based with exclusive ends). An
// empty list or array is stored as a dataset of length 0, so every file
// holds all 18 datasets. Only the singular values may be missing when a
// file is read.
//
// The writer (PanelOfNormals::save) and the loader (the PanelOfNormals
// constructor that takes a path) are in panel_store.cc; both use the file
// layer below, which checks what the library reads with a second reader of
// the format (panel_raw_check.h). The HDF5 library is used from one thread
// at a time: every use holds one lock of the process (panel_library.h), so
// panels may be loaded, projected and saved from any threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/string_column.h"
#include "base/linalg.h"
#include "readdata/reference/interval_list.h"

namespace H5 {
class DataSet;
class H5File;
}
namespace pon_raw {
struct HeapCache;
}

// The group and dataset names, shared by writer and loader.
namespace pon_layout {
inline constexpr const char* kVersion = "/version";
inline constexpr const char* kNumTargetCols = "/num_target_cols";
inline constexpr const char* kTargets = "/targets";
inline constexpr const char* kRawTargets = "/raw_targets";
inline constexpr const char* kLogNormalsTargets = "/log_normals_targets";
inline constexpr const char* kTargetFactors = "/target_factors";
inline constexpr const char* kTargetVariances = "/target_variances";
inline constexpr const char* kFntControlMatrix = "/fnt_control_matrix";
inline constexpr const char* kLogNormals = "/log_normals";
inline constexpr const char* kLogNormalsPinv = "/log_normals_pinv";
inline constexpr const char* kReducedPon = "/reduced_pon";
inline constexpr const char* kReducedPonPinv = "/reduced_pon_pinv";
inline constexpr const char* kSingularValues = "/log_normals_singular_values";

inline constexpr const char* kValues = "/values";
inline constexpr const char* kBlock0Values = "/block0_values";
inline constexpr const char* kBlock0Items = "/block0_items";
inline constexpr const char* kIndex = "/index";
inline constexpr const char* kAxis0 = "/axis0";
inline constexpr const char* kAxis1 = "/axis1";

inline constexpr double kCurrentVersion = 6.0;
inline constexpr double kStringsPerTarget = 3.0;

// The path of `dataset` in `group`.
inline std::string join(const char* group, const char* dataset) { return std::string(group) + dataset; }
}  // namespace pon_layout

// Refuses the panel file at `path` as input: ComponentError (input) with
// `text`, its trailing newlines dropped, on the first line and the path on
// the next.
[[noreturn]] void refusePanel(const std::string& text, const std::string& path);

// One open panel file. Opening switches off the library's own error
// printing. A file that cannot be opened throws ComponentError (input)
// "Failed to open Panel of Normals input file." with the path on the next
// line and why after it ("<path>: No such file or directory", "<path>: it
// is no HDF5 file, or a damaged one"). Every failure while writing (the file's first bytes, a dataset,
// its flush or close) throws ComponentError (output) "Cannot write Panel
// of Normals file <path>: <reason>", with the system's reason (a full
// disk, a size limit) where there is one.
class PanelOfNormalsFile {
 public:
  enum class Mode { read, truncate };
  PanelOfNormalsFile(const std::string& path, Mode mode);
  ~PanelOfNormalsFile();
  PanelOfNormalsFile(const PanelOfNormalsFile&) = delete;
  PanelOfNormalsFile& operator=(const PanelOfNormalsFile&) = delete;

  // Closes the file; throws as a write failure when the library cannot.
  void close();
  const std::string& path() const { return path_; }

  // Writers: `group` is created when absent; the dataset group + dataset
  // is written only when nothing exists at that path yet. Zero counts give
  // zero-length datasets.
  void writeDoubles(const char* group, const char* dataset, const double* values, size_t count);
  void writeStrings(const char* group, const char* dataset, const std::vector<std::string>& values);
  // [rows, cols], row by row.
  void writeMatrix(const char* group, const char* dataset, const linalg::Matrix& matrix);
  // [cols, rows]: element [c][r] is matrix (r, c). `inColumnBlocks`: in
  // chunks of all its rows (a reader that goes a block of targets at a
  // time), else of whole rows (one that takes it whole).
  void writeTransposed(const char* group, const char* dataset, const linalg::Matrix& matrix,
                       bool inColumnBlocks = false);
  // "/num_target_cols/values" = {3.0} (once), then three strings per target.
  void writeTargetList(const char* group, const char* dataset, const std::vector<IntervalListEntry*>& targets);
  void writeTargetNames(const char* group, const char* dataset, const std::vector<IntervalListEntry*>& targets);

  // Readers of the dataset at `path` (group + dataset). False, after the
  // line "Dataset at %s is not found.\n" on standard error, when nothing is
  // there. A dataset of another rank or element type, or one holding a
  // value that is not finite, throws ComponentError (input) naming it and
  // the file.
  bool readDoubles(const std::string& path, std::vector<double>& out);
  // [d0, d1] into a d0 x d1 matrix.
  bool readMatrix(const std::string& path, linalg::Matrix& out);
  // [d0, d1] into its d1 x d0 transpose (writeTransposed's reader).
  bool readTransposed(const std::string& path, linalg::Matrix& out);
  bool readStrings(const std::string& path, std::vector<std::string>& out);
  bool readStrings(const std::string& path, StringColumn& out);
  // The extent of the dataset at `path` (`rank` dimensions of numbers, or
  // of `strings`), checked as the readers check it, its values unread.
  // False when it is absent (after the readers' line, if `announceMissing`).
  bool readExtent(const std::string& path, int rank, bool strings, std::vector<unsigned long long>& dims,
                  bool announceMissing = true);
  // The values of the [d0, d1] dataset at `path` a block at a time (one
  // chunk when it is chunked), each checked as readMatrix checks them:
  // `take` gets the block's first row and column, its rows and columns and
  // its values row by row. Blocks come row block by row block, and within
  // one from the first column to the last. A null `take` only checks.
  using BlockTake = std::function<void(unsigned long long row, unsigned long long col, unsigned long long rows,
                                       unsigned long long cols, const double* values)>;
  bool readBlocks(const std::string& path, const BlockTake& take);
  // The file is read through the descriptor opened at construction, never
  // by its path again: a file renamed over the path is not the run's.
  // `pin` notes how the [d0, d1] dataset at `path` is stored, for a reader
  // that comes back to its values later (refused as readBlocks refuses).
  void pin(const std::string& path);
  // Throws ComponentError (input) "The Panel of Normals input file changed
  // while the run read it." naming the file when the bytes of a pinned
  // dataset are no longer the ones pinned (the file was written in place;
  // storage without checksums of its own is compared once the file's size
  // or times moved). A file touched, or written again with the same bytes,
  // passes.
  void requireUnchanged();

 private:
  bool exists(const std::string& path) const;
  [[noreturn]] void failWrite(const std::string& what) const;
  // The write failure for the library's failure just now on `dataset`:
  // the system's reason when its file driver met one (a full disk, a size
  // limit), else the dataset with the library's `detail`.
  [[noreturn]] void failLibraryWrite(const std::string& dataset, const std::string& detail) const;
  // Lets go of a file whose flush or close failed, without closing it: the
  // library keeps the identifier of a file whose close failed after freeing
  // the file, and a second close (as the C++ layer's destructor makes)
  // crashes it. The temporary file it was written to is removed as the
  // run's failure scratch.
  void abandon();
  // `transposed`: a matrix the reader takes into its transpose (chunks
  // cut for that, panel_file.cc).
  void writeArray(const char* group, const char* dataset, int rank, const unsigned long long* dims,
                  const double* values, bool transposed);
  // Opens the dataset at `path` checked as `rank` dimensions of numbers or
  // `strings` and gives it with its extent to `use`, holding the library's
  // lock; a library failure or exhausted memory is refused naming the
  // dataset and the file, after `undo`. False when nothing is there (after
  // the readers' line, if `announceMissing`).
  using DatasetUse = std::function<void(H5::DataSet& set, const std::vector<unsigned long long>& dims)>;
  bool withDataset(const std::string& path, int rank, bool strings, bool announceMissing, const DatasetUse& use,
                   const std::function<void()>& undo = {});
  // Reads the open [d0, d1] dataset `set` at `path` through readBlocks'
  // `take`.
  void blocks(H5::DataSet& set, const std::string& path, unsigned long long d0, unsigned long long d1,
              const BlockTake& take);
  // The [d0, d1] dataset into the d0 x d1 matrix (`transpose`: a block of
  // rows at a time, scattered into its columns) or into its d1 x d0
  // transpose (read as it lies: row by row is the transpose's column-major
  // storage). Either way the matrix is the only copy of the values.
  bool readValues(const std::string& path, bool transpose, linalg::Matrix& out);

  void closeDescriptor();

  std::string path_;
  Mode mode_;
  // Read mode: a descriptor of the file the library opened, and its size
  // and times when last seen unchanged (a change of them makes
  // requireUnchanged compare the pinned datasets' storage).
  int fd_ = -1;
  struct Stamp {
    unsigned long long size = 0;
    long long modified = 0, modifiedNanos = 0, changed = 0, changedNanos = 0;
    bool operator==(const Stamp&) const = default;
  } stamp_;
  std::vector<std::pair<std::string, uint64_t>> pinned_;
  bool pinnedWhole_ = false;  // some pinned storage has no checksums
  std::unique_ptr<H5::H5File> file_;
  // The window a string dataset's references are read through, kept for
  // the next dataset: fresh memory costs a fault per page, every time.
  std::vector<unsigned char> references_;
  std::unique_ptr<pon_raw::HeapCache> heap_;
};
