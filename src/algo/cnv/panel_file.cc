// The file layer of the panel file (panel_file.h): opening and closing
// it, the policy it is written by (objects without times, values in
// checksummed chunks cut for their reader, strings with a checksum of their
// own), the checked writes, pinning what a call reads again later, and the
// typed readers with their refusals.

#include "algo/cnv/panel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <H5Cpp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include "algo/cnv/panel_library.h"
#include "algo/cnv/panel_raw_check.h"
#include "base/error.h"
#include "base/message.h"

static_assert(std::is_same_v<hsize_t, unsigned long long>, "the file layer passes dimensions as hsize_t");

namespace {

constexpr const char* kComponent = "CNV";
constexpr const char* kOpenFailure = "Failed to open Panel of Normals input file.";

// Why the library could not open `path` for reading: the system's reason
// when the file itself cannot be opened, else its content.
std::string unopenedReason(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "it is no HDF5 file, or a damaged one";
}

// Objects are created without their creation and modification times, so the
// same panel saved twice gives the same bytes.
hid_t untimedCreation(hid_t cls) {
  const hid_t plist = H5Pcreate(cls);
  if (plist < 0 || H5Pset_obj_track_times(plist, false) < 0) throw H5::PropListIException("H5Pcreate", "object times");
  return plist;
}

struct PropList {
  hid_t id;
  explicit PropList(hid_t cls) : id(untimedCreation(cls)) {}
  ~PropList() { H5Pclose(id); }
  PropList(const PropList&) = delete;
  PropList& operator=(const PropList&) = delete;
};

// A dataset of numbers of `rank` dimensions `dims` is stored in chunks
// that carry a Fletcher-32 checksum, so a flipped bit in its values is
// refused on reading. Chunks are cut for the reader, evenly (no chunk
// stores values past the end):
// - a matrix read as it lies (its rows are the columns of the matrix in
//   memory): as few chunks of whole rows as hold it, up to 2^20 values
//   (8 MiB) unless one row is longer; each chunk is one piece of the
//   matrix in memory;
// - a matrix read `transposed` (its rows are the rows of the matrix in
//   memory, which keeps its columns together): chunks of all its rows and
//   up to 2^16 values (512 KiB), so each is one piece of the matrix in
//   memory after a transpose in cache (and fits the library's chunk cache).
// An empty dataset has no chunk; its header alone describes it. (The
// library filters no variable-length data: strings are guarded by a
// checksum of their own, pon_raw::stringsChecksum.)
struct DatasetCreation : PropList {
  DatasetCreation(int rank, const hsize_t* dims, bool transposed) : PropList(H5P_DATASET_CREATE) {
    hsize_t size = 1;
    for (int d = 0; d < rank; ++d) size *= dims[d];
    if (size == 0) return;
    auto even = [](hsize_t n, hsize_t most) {
      const hsize_t pieces = (n + most - 1) / most;
      return (n + pieces - 1) / pieces;
    };
    std::vector<hsize_t> chunk(dims, dims + rank);
    if (transposed && rank == 2) {
      chunk[1] = even(dims[1], std::max<hsize_t>((hsize_t{1} << 16) / dims[0], 1));
    } else {
      const hsize_t rowSize = size / dims[0];
      chunk[0] = even(dims[0], std::max<hsize_t>((hsize_t{1} << 20) / rowSize, 1));
    }
    if (H5Pset_chunk(id, rank, chunk.data()) < 0 || H5Pset_fletcher32(id) < 0)
      throw H5::PropListIException("H5Pset_chunk", "checksummed chunks");
  }
};

void createGroup(H5::H5File& file, const char* group) {
  PropList gcpl(H5P_GROUP_CREATE);
  const hid_t id = H5Gcreate2(file.getId(), group, H5P_DEFAULT, gcpl.id, H5P_DEFAULT);
  if (id < 0) throw H5::GroupIException("H5Gcreate2", std::string("cannot create ") + group);
  H5Gclose(id);
}

// An identifier of the library's, closed once: by close(), which says
// whether the library could (a dataset's close writes its last chunks), or
// when it goes. The C++ layer's objects would close a failed one again in
// their destructors and print to standard error.
class LibraryId {
 public:
  LibraryId(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
  ~LibraryId() { close(); }
  LibraryId(const LibraryId&) = delete;
  LibraryId& operator=(const LibraryId&) = delete;
  hid_t id() const { return id_; }
  bool close() {
    const bool closed = id_ < 0 || closer_(id_) >= 0;
    id_ = -1;
    return closed;
  }

 private:
  hid_t id_;
  herr_t (*closer_)(hid_t);
};

// An HDF5 type identifier, closed when it goes.
struct TypeId {
  hid_t id;
  explicit TypeId(hid_t i) : id(i) {}
  ~TypeId() {
    if (id >= 0) H5Tclose(id);
  }
  TypeId(const TypeId&) = delete;
  TypeId& operator=(const TypeId&) = delete;
};

// True when the dataset's element type is exactly the one the writer
// stores: IEEE 64-bit little-endian floats, or variable-length
// null-terminated ASCII strings. The library converts any other float
// layout on reading, so a damaged type message would change every value
// without an error.
bool writerType(hid_t set, H5T_class_t type) {
  TypeId stored(H5Dget_type(set));
  if (stored.id < 0) return false;
  if (type == H5T_FLOAT) return H5Tequal(stored.id, H5T_IEEE_F64LE) > 0;
  TypeId expected(H5Tcopy(H5T_C_S1));
  if (expected.id < 0 || H5Tset_size(expected.id, H5T_VARIABLE) < 0) return false;
  // The library's comparison of string types leaves out the character set
  // and the padding.
  return H5Tequal(stored.id, expected.id) > 0 && H5Tget_cset(stored.id) == H5T_CSET_ASCII &&
         H5Tget_strpad(stored.id) == H5T_STR_NULLTERM;
}

// 1 when the dataset is stored in chunks compressed by gzip and every chunk
// of its extent is stored, -1 when some are not, else 0.
int compressedChunks(hid_t set, int rank, const std::vector<hsize_t>& dims) {
  const hid_t dcpl = H5Dget_create_plist(set);
  if (dcpl < 0) return 0;
  std::vector<hsize_t> chunk(static_cast<size_t>(rank), 0);
  bool deflated = false;
  if (H5Pget_layout(dcpl) == H5D_CHUNKED && H5Pget_chunk(dcpl, rank, chunk.data()) == rank) {
    for (int i = 0, n = H5Pget_nfilters(dcpl); i < n; ++i) {
      unsigned flags = 0, config = 0;
      size_t values = 0;
      deflated = deflated || H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &values, nullptr, 0, nullptr,
                                            &config) == H5Z_FILTER_DEFLATE;
    }
  }
  H5Pclose(dcpl);
  if (!deflated) return 0;
  hsize_t expected = 1;
  for (int d = 0; d < rank; ++d) {
    if (chunk[d] == 0) return -1;
    const hsize_t along = (dims[d] + chunk[d] - 1) / chunk[d];
    expected = along != 0 && expected > UINT64_MAX / along ? UINT64_MAX : expected * along;
  }
  const hid_t space = H5Dget_space(set);
  hsize_t stored = 0;
  const bool counted = space >= 0 && H5Dget_num_chunks(set, space, &stored) >= 0;
  if (space >= 0) H5Sclose(space);
  return counted && stored == expected ? 1 : -1;
}

// The dataset at `path` with its dimensions, or false when absent.
bool openChecked(H5::H5File& file, int fd, const std::string& filePath, const std::string& path, int rank,
                 H5T_class_t type, H5::DataSet& set, std::vector<hsize_t>& dims) {
  const char* stored = type == H5T_FLOAT ? "IEEE 64-bit little-endian floats" : "variable-length null-terminated ASCII strings";
  const std::string typeFault = pon_raw::checkTypeMessage(fd, file.getId(), path, type);
  if (typeFault == pon_raw::kOtherClass)
    refusePanel(format_text("Dataset at %s is not a rank-%d %s dataset.", path.c_str(), rank,
                            type == H5T_FLOAT ? "double" : "string"),
                filePath);
  if (typeFault == pon_raw::kOtherType)
    refusePanel(format_text("Dataset at %s is not stored as %s.", path.c_str(), stored), filePath);
  if (!typeFault.empty())
    refusePanel(format_text("Dataset at %s is damaged: %s.", path.c_str(), typeFault.c_str()), filePath);
  set = file.openDataSet(path);
  H5::DataSpace space = set.getSpace();
  const int actual = space.getSimpleExtentNdims();
  if (actual != rank || set.getTypeClass() != type)
    refusePanel(format_text("Dataset at %s is not a rank-%d %s dataset.", path.c_str(), rank,
                            type == H5T_FLOAT ? "double" : "string"),
                filePath);
  if (type == H5T_STRING && !set.getStrType().isVariableStr())
    refusePanel(format_text("Dataset at %s does not hold variable-length strings.", path.c_str()), filePath);
  if (!writerType(set.getId(), type))
    refusePanel(format_text("Dataset at %s is not stored as %s.", path.c_str(), stored), filePath);
  dims.assign(static_cast<size_t>(rank), 0);
  space.getSimpleExtentDims(dims.data());
  // Every value the writer stores is in the file (8 bytes a number, a
  // 16-byte reference a string): a larger extent is damage, and is refused
  // before any memory is taken for it. Compressed by gzip, the values may
  // take up to 1032 times the bytes they are stored in (deflate's limit),
  // and every chunk of the extent must then be stored.
  struct stat st {};
  if (::fstat(fd, &st) != 0) refusePanel(format_text("Dataset at %s cannot be read.", path.c_str()), filePath);
  uint64_t room = static_cast<uint64_t>(st.st_size);
  if (const int layout = compressedChunks(set.getId(), rank, dims); layout < 0)
    refusePanel(format_text("Dataset at %s is damaged: its chunks are not all stored.", path.c_str()), filePath);
  else if (layout > 0)
    room = room > UINT64_MAX / 1032 ? UINT64_MAX : room * 1032;
  uint64_t bytes = type == H5T_FLOAT ? 8 : 16;
  for (hsize_t d : dims) bytes = d == 0 || bytes <= room / d ? bytes * d : UINT64_MAX;
  if (bytes > room)
    refusePanel(format_text("Dataset at %s is damaged: its extent is larger than the file.", path.c_str()), filePath);
  return true;
}

// Every number a panel holds is finite; a NaN or an infinity would spread
// through the tangent normalisation into every ratio of the call.
void refuseNonFinite(const double* values, size_t count, const std::string& dataset, const std::string& filePath) {
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i]))
      refusePanel(
          format_text("Dataset at %s holds a non-finite value (%g at index %zu).", dataset.c_str(), values[i], i),
          filePath);
}

}  // namespace

void refusePanel(const std::string& text, const std::string& path) {
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  throw ComponentError(ErrorKind::input, kComponent, line + "\n" + path);
}

PanelOfNormalsFile::PanelOfNormalsFile(const std::string& path, Mode mode)
    : path_(path), mode_(mode), heap_(std::make_unique<pon_raw::HeapCache>()) {
  const auto lock = libraryLock();
  captureLibraryFailures();
  try {
    if (mode == Mode::read) {
      // The path is opened once, by the library; every byte of the load
      // and of the projection is read through the descriptor it opened, so
      // a file renamed over the path later is not what the run reads.
      const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
      const bool plain = fapl >= 0 && H5Pset_fapl_sec2(fapl) >= 0;
      H5::FileAccPropList access(fapl >= 0 ? fapl : H5P_FILE_ACCESS);
      if (fapl >= 0) H5Pclose(fapl);
      if (!plain) throw H5::PropListIException("H5Pset_fapl_sec2", "file driver");
      file_ = std::make_unique<H5::H5File>(path, H5F_ACC_RDONLY, H5::FileCreatPropList::DEFAULT, access);
      void* handle = nullptr;
      if (H5Fget_vfd_handle(file_->getId(), H5P_DEFAULT, &handle) < 0 || !handle)
        throw H5::FileIException("H5Fget_vfd_handle", "no descriptor");
      fd_ = ::fcntl(*static_cast<const int*>(handle), F_DUPFD_CLOEXEC, 0);
      struct stat st {};
      if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw H5::FileIException("fstat", "the file cannot be read");
      stamp_ = {static_cast<unsigned long long>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                st.st_ctim.tv_nsec};
    } else {
      // Object headers and the superblock of the 1.10 format carry
      // checksums, and so does the index of a chunked dataset: a flipped
      // bit in the panel's structure is refused by the library on reading.
      // The root group keeps its links in its own header.
      PropList fcpl(H5P_FILE_CREATE);
      const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
      const bool set = fapl >= 0 && H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_V110) >= 0 &&
                       H5Pset_link_phase_change(fcpl.id, 32, 24) >= 0;
      H5::FileAccPropList access(fapl >= 0 ? fapl : H5P_FILE_ACCESS);
      if (fapl >= 0) H5Pclose(fapl);
      if (!set) throw H5::PropListIException("H5Pset_libver_bounds", "file format");
      file_ = std::make_unique<H5::H5File>(path, H5F_ACC_TRUNC, H5::FileCreatPropList(fcpl.id), access);
    }
  } catch (const H5::Exception& e) {
    closeDescriptor();
    if (mode == Mode::read)
      throw ComponentError(ErrorKind::input, kComponent, std::string(kOpenFailure) + "\n" + path + ": " + unopenedReason(path));
    // The file exists (save() made it): the library could not write its
    // first bytes.
    const std::string reason = systemReason();
    failWrite(reason.empty() ? e.getDetailMsg() : reason);
  }
}

PanelOfNormalsFile::~PanelOfNormalsFile() {
  const auto lock = libraryLock();
  closeDescriptor();
  if (!file_) return;
  // Only a file already failed is left open here; its error is thrown.
  if (mode_ == Mode::truncate && H5Fflush(file_->getId(), H5F_SCOPE_GLOBAL) < 0) {
    abandon();
    return;
  }
  try {
    file_->close();
  } catch (const H5::Exception&) {
    abandon();
  }
}

void PanelOfNormalsFile::closeDescriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PanelOfNormalsFile::abandon() { static_cast<void>(file_.release()); }

void PanelOfNormalsFile::close() {
  const auto lock = libraryLock();
  closeDescriptor();
  if (!file_) return;
  // Written out first: a failed flush leaves the file open and whole in
  // the library, to be let go, whereas a close that fails to write frees
  // the file and keeps its identifier.
  if (mode_ == Mode::truncate && H5Fflush(file_->getId(), H5F_SCOPE_GLOBAL) < 0) {
    const std::string reason = systemReason();
    abandon();
    failWrite(reason.empty() ? "the file cannot be written out" : reason);
  }
  try {
    file_->close();
    file_.reset();
  } catch (const H5::Exception& e) {
    const std::string reason = systemReason();
    abandon();
    failWrite(reason.empty() ? e.getDetailMsg() : reason);
  }
}

void PanelOfNormalsFile::pin(const std::string& path) {
  const auto lock = libraryLock();
  uint64_t digest = 0;
  bool whole = false;
  withDataset(path, 2, false, true, [&](H5::DataSet& set, const std::vector<hsize_t>& dims) {
    if (!pon_raw::storedDigest(fd_, file_->getId(), set.getId(), 2, dims, digest, whole))
      refusePanel(format_text("Dataset at %s is damaged: its storage cannot be read.", path.c_str()), path_);
  });
  pinned_.emplace_back(path, digest);
  pinnedWhole_ = pinnedWhole_ || whole;
}

void PanelOfNormalsFile::requireUnchanged() {
  const auto lock = libraryLock();
  struct stat st {};
  constexpr const char* kChanged = "The Panel of Normals input file changed while the run read it.";
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) refusePanel(kChanged, path_);
  const Stamp now{static_cast<unsigned long long>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  // Chunks that carry their checksums are compared every time (a few bytes
  // each): a write within one tick of the file system's clock leaves the
  // times as they were. Storage read whole is compared when the size or a
  // time moved (touched, linked, renamed over or written).
  if (now == stamp_ && pinnedWhole_) return;
  bool same = now.size == stamp_.size;
  for (size_t i = 0; same && i < pinned_.size(); ++i) {
    const auto& [dataset, digest] = pinned_[i];
    uint64_t again = 0;
    try {
      withDataset(dataset, 2, false, false, [&](H5::DataSet& set, const std::vector<hsize_t>& dims) {
        bool whole = false;
        same = pon_raw::storedDigest(fd_, file_->getId(), set.getId(), 2, dims, again, whole) && again == digest;
      });
    } catch (const ComponentError&) {
      same = false;
    }
    same = same && again == digest;
  }
  if (!same) refusePanel(kChanged, path_);
  stamp_ = now;
}

void PanelOfNormalsFile::failWrite(const std::string& what) const {
  throw ComponentError(ErrorKind::output, kComponent,
                       "Cannot write Panel of Normals file " + path_ + ": " + what);
}

void PanelOfNormalsFile::failLibraryWrite(const std::string& dataset, const std::string& detail) const {
  const std::string reason = systemReason();
  failWrite(reason.empty() ? dataset + ": " + detail : reason);
}

bool PanelOfNormalsFile::exists(const std::string& path) const {
  const auto lock = libraryLock();
  // Each link along the path must exist before the next is asked for.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    const htri_t there = H5Lexists(file_->getId(), part.c_str(), H5P_DEFAULT);
    if (there < 0 && mode_ == Mode::read)
      refusePanel(format_text("Dataset at %s cannot be read: the group holding %s is damaged.", path.c_str(),
                              part.c_str()),
                  path_);
    if (there <= 0) return false;
    if (slash == std::string::npos) return true;
  }
}

void PanelOfNormalsFile::writeArray(const char* group, const char* dataset, int rank,
                                    const unsigned long long* dims, const double* values, bool transposed) {
  const auto lock = libraryLock();
  const std::string path = pon_layout::join(group, dataset);
  try {
    if (!exists(group)) createGroup(*file_, group);
    if (exists(path)) return;
    const LibraryId space(H5Screate_simple(rank, dims, nullptr), H5Sclose);
    const DatasetCreation dcpl(rank, dims, transposed);
    LibraryId set(space.id() < 0 ? -1
                                 : H5Dcreate2(file_->getId(), path.c_str(), H5T_NATIVE_DOUBLE, space.id(),
                                              H5P_DEFAULT, dcpl.id, H5P_DEFAULT),
                  H5Dclose);
    const double none = 0;
    if (set.id() < 0 ||
        H5Dwrite(set.id(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values ? values : &none) < 0 ||
        !set.close())
      failLibraryWrite(path, "the dataset cannot be written");
  } catch (const H5::Exception& e) {
    failLibraryWrite(path, e.getDetailMsg());
  }
}

void PanelOfNormalsFile::writeDoubles(const char* group, const char* dataset, const double* values, size_t count) {
  const hsize_t dims[1] = {count};
  writeArray(group, dataset, 1, dims, values, false);
}

void PanelOfNormalsFile::writeMatrix(const char* group, const char* dataset, const linalg::Matrix& matrix) {
  // Row by row is the column-major storage of the transpose.
  const linalg::Matrix rowMajor = matrix.transposed();
  const hsize_t dims[2] = {static_cast<hsize_t>(matrix.rows()), static_cast<hsize_t>(matrix.cols())};
  writeArray(group, dataset, 2, dims, rowMajor.data(), true);
}

void PanelOfNormalsFile::writeTransposed(const char* group, const char* dataset, const linalg::Matrix& matrix,
                                         bool inColumnBlocks) {
  const hsize_t dims[2] = {static_cast<hsize_t>(matrix.cols()), static_cast<hsize_t>(matrix.rows())};
  writeArray(group, dataset, 2, dims, matrix.data(), inColumnBlocks);
}

void PanelOfNormalsFile::writeStrings(const char* group, const char* dataset, const std::vector<std::string>& values) {
  const auto lock = libraryLock();
  const std::string path = pon_layout::join(group, dataset);
  try {
    if (!exists(group)) createGroup(*file_, group);
    if (exists(path)) return;
    std::vector<const char*> pointers;
    for (const std::string& v : values) pointers.push_back(v.c_str());
    const char* none = "";
    const hsize_t dims[1] = {values.size()};
    const LibraryId space(H5Screate_simple(1, dims, nullptr), H5Sclose);
    const LibraryId type(H5Tcopy(H5T_C_S1), H5Tclose);
    const LibraryId scalar(H5Screate(H5S_SCALAR), H5Sclose);
    const PropList dcpl(H5P_DATASET_CREATE);
    const bool typed = space.id() >= 0 && type.id() >= 0 && scalar.id() >= 0 &&
                       H5Tset_size(type.id(), H5T_VARIABLE) >= 0;
    LibraryId set(typed ? H5Dcreate2(file_->getId(), path.c_str(), type.id(), space.id(), H5P_DEFAULT, dcpl.id,
                                     H5P_DEFAULT)
                        : -1,
                  H5Dclose);
    const uint64_t checksum = pon_raw::stringsChecksum(values);
    bool written = set.id() >= 0 && H5Dwrite(set.id(), type.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT,
                                             pointers.empty() ? &none : pointers.data()) >= 0;
    if (written) {
      LibraryId attribute(
          H5Acreate2(set.id(), pon_raw::kStringsChecksum, H5T_STD_U64LE, scalar.id(), H5P_DEFAULT, H5P_DEFAULT),
          H5Aclose);
      written = attribute.id() >= 0 && H5Awrite(attribute.id(), H5T_NATIVE_UINT64, &checksum) >= 0 && attribute.close();
    }
    if (!written || !set.close()) failLibraryWrite(path, "the dataset cannot be written");
  } catch (const H5::Exception& e) {
    failLibraryWrite(path, e.getDetailMsg());
  }
}

void PanelOfNormalsFile::writeTargetList(const char* group, const char* dataset,
                                         const std::vector<IntervalListEntry*>& targets) {
  const double columns = pon_layout::kStringsPerTarget;
  writeDoubles(pon_layout::kNumTargetCols, pon_layout::kValues, &columns, 1);
  std::vector<std::string> strings;
  strings.reserve(targets.size() * 3);
  for (const IntervalListEntry* t : targets) {
    strings.emplace_back(t->contig);
    strings.push_back(std::to_string(static_cast<uint32_t>(t->start + 1)));
    strings.push_back(std::to_string(t->end));
  }
  writeStrings(group, dataset, strings);
}

void PanelOfNormalsFile::writeTargetNames(const char* group, const char* dataset,
                                          const std::vector<IntervalListEntry*>& targets) {
  std::vector<std::string> names;
  names.reserve(targets.size());
  for (const IntervalListEntry* t : targets) names.push_back(t->name);
  writeStrings(group, dataset, names);
}

bool PanelOfNormalsFile::withDataset(const std::string& path, int rank, bool strings, bool announceMissing,
                                     const DatasetUse& use, const std::function<void()>& undo) {
  const auto lock = libraryLock();
  if (!exists(path)) {
    if (announceMissing) print_message("Dataset at %s is not found.\n", path.c_str());
    return false;
  }
  auto fail = [&](const std::string& why) {
    if (undo) undo();
    refusePanel("Cannot read dataset " + path + ": " + why, path_);
  };
  try {
    H5::DataSet set;
    std::vector<hsize_t> dims;
    openChecked(*file_, fd_, path_, path, rank, strings ? H5T_STRING : H5T_FLOAT, set, dims);
    use(set, dims);
  } catch (const H5::Exception& e) {
    fail(e.getDetailMsg());
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  }
  return true;
}

bool PanelOfNormalsFile::readDoubles(const std::string& path, std::vector<double>& out) {
  return withDataset(path, 1, false, true, [&](H5::DataSet& set, const std::vector<hsize_t>& dims) {
    out.assign(dims[0], 0.0);
    if (!out.empty()) set.read(out.data(), H5::PredType::NATIVE_DOUBLE);
    refuseNonFinite(out.data(), out.size(), path, path_);
  });
}

bool PanelOfNormalsFile::readExtent(const std::string& path, int rank, bool strings,
                                    std::vector<unsigned long long>& dims, bool announceMissing) {
  return withDataset(path, rank, strings, announceMissing,
                     [&](H5::DataSet&, const std::vector<hsize_t>& opened) { dims = opened; });
}

void PanelOfNormalsFile::blocks(H5::DataSet& set, const std::string& path, hsize_t d0, hsize_t d1,
                                const BlockTake& take) {
  // A chunk when the dataset is chunked (each chunk is then decoded once),
  // else all rows of about 2^16 values' worth of columns.
  hsize_t block[2] = {d0, std::max<hsize_t>((hsize_t{1} << 16) / std::max<hsize_t>(d0, 1), 1)};
  H5::DSetCreatPropList dcpl = set.getCreatePlist();
  hsize_t chunk[2] = {0, 0};
  if (dcpl.getLayout() == H5D_CHUNKED && dcpl.getChunk(2, chunk) == 2 && chunk[0] > 0 && chunk[1] > 0) {
    block[0] = chunk[0];
    block[1] = chunk[1];
  }
  block[0] = std::min(block[0], d0);
  block[1] = std::min(block[1], d1);
  std::vector<double> values(block[0] * block[1]);
  H5::DataSpace fileSpace = set.getSpace();
  for (hsize_t row = 0; row < d0; row += block[0]) {
    for (hsize_t col = 0; col < d1; col += block[1]) {
      const hsize_t count[2] = {std::min(block[0], d0 - row), std::min(block[1], d1 - col)}, start[2] = {row, col};
      fileSpace.selectHyperslab(H5S_SELECT_SET, count, start);
      H5::DataSpace memory(2, count);
      set.read(values.data(), H5::PredType::NATIVE_DOUBLE, memory, fileSpace);
      const hsize_t rows = count[0], cols = count[1];
      for (hsize_t r = 0; r < rows; ++r)
        for (hsize_t c = 0; c < cols; ++c)
          if (!std::isfinite(values[r * cols + c]))
            refusePanel(format_text("Dataset at %s holds a non-finite value (%g at index %llu).", path.c_str(),
                                    values[r * cols + c], static_cast<unsigned long long>((row + r) * d1 + col + c)),
                        path_);
      if (take) take(row, col, rows, cols, values.data());
    }
  }
}

bool PanelOfNormalsFile::readBlocks(const std::string& path, const BlockTake& take) {
  return withDataset(path, 2, false, true, [&](H5::DataSet& set, const std::vector<hsize_t>& dims) {
    blocks(set, path, dims[0], dims[1], take);
  });
}

bool PanelOfNormalsFile::readValues(const std::string& path, bool transpose, linalg::Matrix& out) {
  auto read = [&](H5::DataSet& set, const std::vector<hsize_t>& dims) {
    if (dims[0] > INT32_MAX || dims[1] > INT32_MAX || dims[0] * dims[1] > (hsize_t{1} << 40))
      refusePanel(format_text("Dataset at %s is too large.", path.c_str()), path_);
    const hsize_t d0 = dims[0], d1 = dims[1];
    out = linalg::Matrix();
    if (!transpose) {
      // Row by row is the column-major storage of the d1 x d0 transpose:
      // read as it lies.
      out = linalg::Matrix(static_cast<int>(d1), static_cast<int>(d0));
      if (d0 * d1 > 0) set.read(out.data(), H5::PredType::NATIVE_DOUBLE);
      refuseNonFinite(out.data(), d0 * d1, path, path_);
    } else {
      // Each block goes to its place in the d0 x d1 matrix.
      out = linalg::Matrix(static_cast<int>(d0), static_cast<int>(d1));
      if (d0 * d1 > 0)
        blocks(set, path, d0, d1, [&](hsize_t row, hsize_t col, hsize_t rows, hsize_t cols, const double* values) {
          for (hsize_t c = 0; c < cols; ++c) {
            double* column = out.column(static_cast<int>(col + c)) + row;
            for (hsize_t r = 0; r < rows; ++r) column[r] = values[r * cols + c];
          }
        });
    }
  };
  return withDataset(path, 2, false, true, read, [&] { out = linalg::Matrix(); });
}

bool PanelOfNormalsFile::readTransposed(const std::string& path, linalg::Matrix& out) {
  return readValues(path, false, out);
}

bool PanelOfNormalsFile::readMatrix(const std::string& path, linalg::Matrix& out) {
  return readValues(path, true, out);
}

bool PanelOfNormalsFile::readStrings(const std::string& path, std::vector<std::string>& out) {
  StringColumn column;
  if (!readStrings(path, column)) return false;
  out.clear();
  out.reserve(column.size());
  for (size_t i = 0; i < column.size(); ++i) out.emplace_back(column[i]);
  return true;
}

bool PanelOfNormalsFile::readStrings(const std::string& path, StringColumn& out) {
  out.clear();
  return withDataset(path, 1, true, true, [&](H5::DataSet& set, const std::vector<hsize_t>& dims) {
    if (dims[0] == 0) return;
    bool decoded = false;
    std::string unreadFilter;
    const std::string damage = pon_raw::checkHeapReferences(fd_, file_->getId(), set.getId(), dims[0], references_,
                                                            *heap_, out, decoded, unreadFilter);
    if (!unreadFilter.empty())
      refusePanel(format_text("Dataset at %s stores its strings with the %s filter, which this program does not read: "
                              "store them in one piece or in chunks filtered by gzip, shuffle or Fletcher-32 alone.",
                              path.c_str(), unreadFilter.c_str()),
                  path_);
    if (!damage.empty()) {
      out.clear();
      refusePanel(format_text("Dataset at %s is damaged: %s.", path.c_str(), damage.c_str()), path_);
    }
    if (!decoded) {
      // The library allocates each string; those of a read that fails half
      // way through a damaged heap are freed too.
      std::vector<char*> pointers(dims[0], nullptr);
      struct Reclaim {
        std::vector<char*>& strings;
        ~Reclaim() {
          for (char* p : strings)
            if (p) H5free_memory(p);
        }
      } reclaim{pointers};
      H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
      set.read(pointers.data(), type);
      bool null = false;
      out.clear();
      size_t textBytes = 0;
      for (char* p : pointers) {
        null = null || p == nullptr;
        const size_t size = p ? std::strlen(p) : 0;
        if ((textBytes += size + 1) >= UINT32_MAX)
          refusePanel(format_text("Dataset at %s is damaged: its strings add up to more than 4 GiB.", path.c_str()),
                           path_);
        out.push(p ? p : "", size);
      }
      if (null) refusePanel(format_text("Dataset at %s holds a null string.", path.c_str()), path_);
    }
    if (set.attrExists(pon_raw::kStringsChecksum)) {
      H5::Attribute attribute = set.openAttribute(pon_raw::kStringsChecksum);
      uint64_t stored = 0;
      if (attribute.getTypeClass() != H5T_INTEGER || attribute.getDataType().getSize() != 8 ||
          attribute.getSpace().getSimpleExtentNpoints() != 1)
        refusePanel(format_text("Dataset at %s is damaged: its checksum is not a number.", path.c_str()), path_);
      attribute.read(H5::PredType::NATIVE_UINT64, &stored);
      if (stored != pon_raw::stringsChecksum(out.bytes()))
        refusePanel(format_text("Dataset at %s is damaged: its strings do not match their checksum.", path.c_str()),
                    path_);
    }
  });
}
