#include "algo/cnv/panel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <H5Cpp.h>
#if H5_VERSION_GE(1, 12, 0)
#include <H5VLnative.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <stdexcept>
#include <type_traits>

#include "algo/cnv/panel.h"
#include "algo/run_files.h"
#include "base/error.h"
#include "base/message.h"

static_assert(std::is_same_v<hsize_t, unsigned long long>, "the file layer passes dimensions as hsize_t");

namespace {

constexpr const char* kComponent = "CNV";
constexpr const char* kOpenFailure = "Failed to open Panel of Normals input file.";
constexpr const char* kCreateFailure = "Failed to open Panel of Normals output file.";

std::string join(const char* group, const char* dataset) { return std::string(group) + dataset; }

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
// refused on reading. A chunk is whole rows, up to 2^20 values (8 MiB). An
// empty dataset has no chunk; its header alone describes it. (The library
// filters no variable-length data: strings are guarded by a checksum of
// their own, below.)
struct DatasetCreation : PropList {
  DatasetCreation(int rank, const hsize_t* dims) : PropList(H5P_DATASET_CREATE) {
    hsize_t rowSize = 1;
    for (int d = 1; d < rank; ++d) rowSize *= dims[d];
    if (dims[0] == 0 || rowSize == 0) return;
    constexpr hsize_t kChunkValues = hsize_t{1} << 20;
    std::vector<hsize_t> chunk(dims, dims + rank);
    chunk[0] = std::clamp<hsize_t>(kChunkValues / rowSize, 1, dims[0]);
    if (H5Pset_chunk(id, rank, chunk.data()) < 0 || H5Pset_fletcher32(id) < 0)
      throw H5::PropListIException("H5Pset_chunk", "checksummed chunks");
  }
};

// The strings of a dataset live in the file's global heap, which carries
// no checksum: the writer stores one of its own as an attribute of the
// dataset (in its header, which the library checksums), FNV-1a over each
// string and its terminating zero. Panels written before have none.
constexpr const char* kStringsChecksum = "strings_fnv1a64";
uint64_t stringsChecksum(const std::vector<std::string>& values) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const std::string& v : values)
    for (size_t i = 0; i <= v.size(); ++i) h = (h ^ static_cast<unsigned char>(v.c_str()[i])) * 0x100000001b3ull;
  return h;
}

void createGroup(H5::H5File& file, const char* group) {
  PropList gcpl(H5P_GROUP_CREATE);
  const hid_t id = H5Gcreate2(file.getId(), group, H5P_DEFAULT, gcpl.id, H5P_DEFAULT);
  if (id < 0) throw H5::GroupIException("H5Gcreate2", std::string("cannot create ") + group);
  H5Gclose(id);
}

// A loader fault: the fixed first line, then the file.
[[noreturn]] void refuse(const std::string& text, const std::string& path) {
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  throw ComponentError(ErrorKind::input, kComponent, line + "\n" + path);
}


uint64_t littleEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A file's bytes read at given places, each read checked against its size.
struct FileBytes {
  explicit FileBytes(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd < 0) error = std::string("cannot open it: ") + std::strerror(errno);
    else if (::fstat(fd, &st) != 0) error = "it cannot be read";
    else size = static_cast<uint64_t>(st.st_size);
  }
  ~FileBytes() {
    if (fd >= 0) ::close(fd);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  bool readAt(uint64_t at, uint64_t n, std::vector<unsigned char>& out) const {
    if (!error.empty() || at > size || n > size - at) return false;
    out.resize(n);
    uint64_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(at + done));
      if (got <= 0) return false;
      done += static_cast<uint64_t>(got);
    }
    return true;
  }
  int fd;
  uint64_t size = 0;
  std::string error;
};

// One heap collection, read once, with its objects indexed: a collection
// holds up to 65,535 of them, and a dataset's references name most of them,
// so each reference is then checked in constant time. Objects: index (2),
// reference count (2), reserved (4), size (8), then the data padded to 8
// bytes; index 0 is the free space that ends them, its size all the bytes
// left. An index held twice, an object past the collection's end or free
// space of another size makes the whole collection damaged, as the library
// reads it whole (and would take what follows a short free space for
// objects).
struct HeapCollection {
  static constexpr uint64_t kNone = UINT64_MAX;
  std::vector<uint64_t> sizes;  // by object index; kNone where there is none
  bool damaged = false;

  explicit HeapCollection(const std::vector<unsigned char>& c) {
    for (uint64_t at = 16; at + 16 <= c.size();) {
      const uint64_t index = littleEndian(c.data() + at, 2);
      const uint64_t size = littleEndian(c.data() + at + 8, 8);
      if (index == 0) {
        damaged = size != c.size() - at;
        return;
      }
      if (size > c.size() - at - 16 || (index < sizes.size() && sizes[index] != kNone)) {
        damaged = true;
        return;
      }
      if (index >= sizes.size()) sizes.resize(index + 1, kNone);
      sizes[index] = size;
      at += 16 + ((size + 7) & ~uint64_t{7});
    }
  }
};

// The 16-byte heap references of a string dataset as stored: in one piece,
// or in chunks that are filtered by no more than a checksum (which follows
// a chunk's data). Returns an empty text when every reference was read,
// else what is wrong.
std::string storedReferences(const FileBytes& bytes, uint64_t userBlock, hid_t setId, hsize_t count,
                             std::vector<unsigned char>& refs) {
  if (count > bytes.size / 16) return "its string references lie outside the file";
  const haddr_t raw = H5Dget_offset(setId);
  if (raw != HADDR_UNDEF)
    return bytes.readAt(userBlock + raw, count * 16, refs) ? "" : "its string references lie outside the file";
  const hid_t dcpl = H5Dget_create_plist(setId);
  if (dcpl < 0) return "its creation properties cannot be read";
  hsize_t chunk = 0;
  bool plain = H5Pget_layout(dcpl) == H5D_CHUNKED && H5Pget_chunk(dcpl, 1, &chunk) == 1 && chunk > 0;
  const int filters = plain ? H5Pget_nfilters(dcpl) : -1;
  for (int i = 0; plain && i < filters; ++i) {
    unsigned flags = 0, config = 0;
    size_t values = 0;
    plain = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &values, nullptr, 0, nullptr, &config) ==
            H5Z_FILTER_FLETCHER32;
  }
  H5Pclose(dcpl);
  if (!plain || filters < 0) return "its strings are stored neither in one piece nor in checksummed chunks";
  const hid_t space = H5Dget_space(setId);
  hsize_t chunks = 0;
  if (space < 0 || H5Dget_num_chunks(setId, space, &chunks) < 0 || chunks != (count + chunk - 1) / chunk) {
    if (space >= 0) H5Sclose(space);
    return "its string chunks are not all stored";
  }
  refs.assign(count * 16, 0);
  std::vector<bool> seen(chunks, false);
  std::vector<unsigned char> part;
  std::string fault;
  for (hsize_t i = 0; fault.empty() && i < chunks; ++i) {
    hsize_t offset = 0, size = 0;
    haddr_t address = HADDR_UNDEF;
    unsigned mask = 0;
    if (H5Dget_chunk_info(setId, space, i, &offset, &mask, &address, &size) < 0 || offset % chunk != 0 ||
        offset >= count || seen[offset / chunk]) {
      fault = "its string chunks are damaged";
      break;
    }
    seen[offset / chunk] = true;
    const hsize_t n = std::min(chunk, count - offset);
    if (size < n * 16 || !bytes.readAt(userBlock + address, n * 16, part))
      fault = "its string references lie outside the file";
    else
      std::copy(part.begin(), part.end(), refs.begin() + static_cast<std::ptrdiff_t>(offset * 16));
  }
  H5Sclose(space);
  return fault;
}

// Variable-length strings live in the file's global heap, and the library
// follows a string's heap reference without checking it: a damaged panel
// can make it read past its buffers. (The checksum of a chunk covers the
// references, not the heap.) So each reference of a string dataset is
// checked here first against the file's own bytes: the collection lies
// inside the file and carries its signature, and holds an object of that
// index whose size is the string's length. Returns an empty text when every
// reference is sound, else what is wrong.
std::string checkHeapReferences(const std::string& file, hid_t fileId, hid_t setId, hsize_t count) {
  hsize_t userBlock = 0;
  size_t addrSize = 0, lenSize = 0;
  const hid_t fcpl = H5Fget_create_plist(fileId);
  if (fcpl < 0) return "the file's creation properties cannot be read";
  const bool sized = H5Pget_sizes(fcpl, &addrSize, &lenSize) >= 0 && H5Pget_userblock(fcpl, &userBlock) >= 0;
  H5Pclose(fcpl);
  if (!sized || addrSize != 8 || lenSize != 8) return "its address sizes are not 8 bytes";
  const FileBytes bytes(file);
  if (bytes.fd < 0) return bytes.error;
  if (!bytes.error.empty()) return "it cannot be read";
  // A reference: the string's length (4 bytes), the collection's address
  // (8) and the object's index in it (4).
  std::vector<unsigned char> refs;
  const std::string stored = storedReferences(bytes, userBlock, setId, count, refs);
  if (!stored.empty()) return stored;
  // Only the collections the references name are read, each once.
  std::map<uint64_t, HeapCollection> collections;
  for (hsize_t i = 0; i < count; ++i) {
    const unsigned char* ref = refs.data() + i * 16;
    const uint64_t length = littleEndian(ref, 4);
    const uint64_t address = littleEndian(ref + 4, 8);
    const uint64_t index = littleEndian(ref + 12, 4);
    if (length == 0 && address == 0) continue;  // an empty string has no object
    auto which = [i] { return format_text("string %llu", static_cast<unsigned long long>(i)); };
    const uint64_t at = userBlock + address;
    auto it = collections.find(at);
    if (it == collections.end()) {
      // Collection header: "GCOL", version 1, 3 reserved bytes, its size.
      std::vector<unsigned char> head, body;
      if (!bytes.readAt(at, 16, head) || std::memcmp(head.data(), "GCOL", 4) != 0 || head[4] != 1)
        return which() + " names no heap collection";
      const uint64_t size = littleEndian(head.data() + 8, 8);
      if (size < 16 || !bytes.readAt(at, size, body)) return which() + " names a collection past the file's end";
      it = collections.emplace(at, HeapCollection(body)).first;
    }
    const HeapCollection& c = it->second;
    if (c.damaged) return which() + " names a damaged heap collection";
    if (index >= c.sizes.size() || c.sizes[index] == HeapCollection::kNone) return which() + " names no heap object";
    if (c.sizes[index] != length) return which() + " does not match its heap object";
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------ file layer

PanelOfNormalsFile::PanelOfNormalsFile(const std::string& path, Mode mode) : path_(path), mode_(mode) {
  H5::Exception::dontPrint();
  try {
    if (mode == Mode::read) {
      file_ = std::make_unique<H5::H5File>(path, H5F_ACC_RDONLY);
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
    if (mode == Mode::read) throw ComponentError(ErrorKind::input, kComponent, std::string(kOpenFailure) + "\n" + path);
    throw ComponentError(ErrorKind::output, kComponent,
                         std::string(kCreateFailure) + "\n" + path + ": " + e.getDetailMsg());
  }
}

PanelOfNormalsFile::~PanelOfNormalsFile() {
  if (!file_) return;
  try {
    file_->close();
  } catch (const H5::Exception&) {
    // Only a file already failed is left open here; its error is thrown.
  }
}

void PanelOfNormalsFile::close() {
  if (!file_) return;
  try {
    file_->close();
    file_.reset();
  } catch (const H5::Exception& e) {
    file_.reset();
    failWrite(e.getDetailMsg());
  }
}

void PanelOfNormalsFile::failWrite(const std::string& what) const {
  throw ComponentError(ErrorKind::output, kComponent,
                       "Cannot write Panel of Normals file " + path_ + ": " + what);
}

bool PanelOfNormalsFile::exists(const std::string& path) const {
  // Each link along the path must exist before the next is asked for.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    const htri_t there = H5Lexists(file_->getId(), part.c_str(), H5P_DEFAULT);
    if (there < 0 && mode_ == Mode::read)
      refuse(format_text("Dataset at %s cannot be read: the group holding %s is damaged.", path.c_str(),
                         part.c_str()),
             path_);
    if (there <= 0) return false;
    if (slash == std::string::npos) return true;
  }
}

void PanelOfNormalsFile::writeArray(const char* group, const char* dataset, int rank,
                                    const unsigned long long* dims, const double* values) {
  const std::string path = join(group, dataset);
  try {
    if (!exists(group)) createGroup(*file_, group);
    if (exists(path)) return;
    H5::DataSpace space(rank, dims);
    DatasetCreation dcpl(rank, dims);
    H5::DataSet set = file_->createDataSet(path, H5::PredType::NATIVE_DOUBLE, space, H5::DSetCreatPropList(dcpl.id));
    const double none = 0;
    set.write(values ? values : &none, H5::PredType::NATIVE_DOUBLE);
  } catch (const H5::Exception& e) {
    failWrite(path + ": " + e.getDetailMsg());
  }
}

void PanelOfNormalsFile::writeDoubles(const char* group, const char* dataset, const double* values, size_t count) {
  const hsize_t dims[1] = {count};
  writeArray(group, dataset, 1, dims, values);
}

void PanelOfNormalsFile::writeMatrix(const char* group, const char* dataset, const linalg::Matrix& matrix) {
  // Row by row is the column-major storage of the transpose.
  const linalg::Matrix rowMajor = matrix.transposed();
  const hsize_t dims[2] = {static_cast<hsize_t>(matrix.rows()), static_cast<hsize_t>(matrix.cols())};
  writeArray(group, dataset, 2, dims, rowMajor.data());
}

void PanelOfNormalsFile::writeTransposed(const char* group, const char* dataset, const linalg::Matrix& matrix) {
  const hsize_t dims[2] = {static_cast<hsize_t>(matrix.cols()), static_cast<hsize_t>(matrix.rows())};
  writeArray(group, dataset, 2, dims, matrix.data());
}

void PanelOfNormalsFile::writeStrings(const char* group, const char* dataset, const std::vector<std::string>& values) {
  const std::string path = join(group, dataset);
  try {
    if (!exists(group)) createGroup(*file_, group);
    if (exists(path)) return;
    std::vector<const char*> pointers;
    for (const std::string& v : values) pointers.push_back(v.c_str());
    const char* none = "";
    const hsize_t dims[1] = {values.size()};
    H5::DataSpace space(1, dims);
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    PropList dcpl(H5P_DATASET_CREATE);
    H5::DataSet set = file_->createDataSet(path, type, space, H5::DSetCreatPropList(dcpl.id));
    set.write(pointers.empty() ? &none : pointers.data(), type);
    const uint64_t checksum = stringsChecksum(values);
    set.createAttribute(kStringsChecksum, H5::PredType::STD_U64LE, H5::DataSpace(H5S_SCALAR))
        .write(H5::PredType::NATIVE_UINT64, &checksum);
  } catch (const H5::Exception& e) {
    failWrite(path + ": " + e.getDetailMsg());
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

namespace {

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

// A dataset's type message as the writer's library stores it (24 bytes in
// a version-1 object header): IEEE 64-bit little-endian floats, and
// variable-length null-terminated ASCII strings.
constexpr unsigned char kFloatTypeMessage[24] = {0x11, 0x20, 0x3f, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00,
                                                 0x34, 0x0b, 0x00, 0x34, 0xff, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char kStringTypeMessage[24] = {0x19, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                                                  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};

// The file address of the object a hard link names; HDF5 1.12 gives a
// token in place of the address.
bool linkedAddress(hid_t fileId, const std::string& path, haddr_t& address) {
#if H5_VERSION_GE(1, 12, 0)
  H5L_info2_t link{};
  if (H5Lget_info2(fileId, path.c_str(), &link, H5P_DEFAULT) < 0 || link.type != H5L_TYPE_HARD) return false;
  return H5VLnative_token_to_addr(fileId, link.u.token, &address) >= 0;
#else
  H5L_info_t link{};
  if (H5Lget_info(fileId, path.c_str(), &link, H5P_DEFAULT) < 0 || link.type != H5L_TYPE_HARD) return false;
  address = link.u.address;
  return true;
#endif
}

// The library decodes a dataset's type message as it opens the dataset, and
// a damaged message can make it read past its own buffers before any check
// of ours runs. So in a version-1 object header, which has no checksum,
// the message is read from the file's bytes first and must be the
// writer's, byte for byte. Returns an empty text when it is,
// kOtherType when the header is whole but the type another, else what is
// damaged.
constexpr const char* kOtherType = "another type";
// ... and kOtherClass when it is not even of the writer's class (a string
// where numbers belong).
constexpr const char* kOtherClass = "another class";
std::string checkTypeMessage(const std::string& file, hid_t fileId, const std::string& dataset, H5T_class_t type) {
  haddr_t address = HADDR_UNDEF;
  if (!linkedAddress(fileId, dataset, address)) return "it is no stored dataset";
  hsize_t userBlock = 0;
  const hid_t fcpl = H5Fget_create_plist(fileId);
  if (fcpl < 0) return "the file's creation properties cannot be read";
  const bool placed = H5Pget_userblock(fcpl, &userBlock) >= 0;
  H5Pclose(fcpl);
  if (!placed) return "the file's creation properties cannot be read";
  FileBytes bytes(file);
  if (!bytes.error.empty()) return bytes.error;
  // Version-1 object header: version, reserved, message count (2), reference
  // count (4), header size (4), 4 bytes of padding; then messages of type
  // (2), size (2), flags (1), 3 reserved bytes and the body, 8-byte aligned.
  std::vector<unsigned char> head;
  const uint64_t at = userBlock + address;
  if (!bytes.readAt(at, 16, head)) return "its object header is damaged";
  // A version-2 header (the format panels are written in now) carries a
  // checksum over each of its chunks, which the library verifies before it
  // decodes a message: a damaged one is refused there.
  if (std::memcmp(head.data(), "OHDR", 4) == 0) return {};
  if (head[0] != 1) return "its object header is damaged";
  const uint64_t size = littleEndian(head.data() + 8, 4);
  std::vector<unsigned char> body;
  if (size > (uint64_t{1} << 20) || !bytes.readAt(at + 16, size, body)) return "its object header is damaged";
  int found = 0;
  bool same = false;
  for (uint64_t m = 0; m + 8 <= body.size();) {
    const uint64_t kind = littleEndian(body.data() + m, 2);
    const uint64_t length = littleEndian(body.data() + m + 2, 2);
    if (length > body.size() - m - 8) return "its object header is damaged";
    // A continuation would hold further messages; the writer makes none.
    if (kind == 0x10) return "its object header is not the writer's";
    if (kind == 3) {
      const unsigned char* expected = type == H5T_FLOAT ? kFloatTypeMessage : kStringTypeMessage;
      same = length == sizeof kFloatTypeMessage && std::memcmp(body.data() + m + 8, expected, length) == 0;
      // The low four bits of the first byte are the type's class.
      if (length > 0 && (body[m + 8] & 0x0f) != (expected[0] & 0x0f)) return kOtherClass;
      ++found;
    }
    m += 8 + length;
  }
  if (found != 1 || !same) return kOtherType;
  return {};
}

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

// The dataset at `path` with its dimensions, or false when absent.
bool openChecked(H5::H5File& file, const std::string& filePath, const std::string& path, int rank,
                 H5T_class_t type, H5::DataSet& set, std::vector<hsize_t>& dims) {
  const char* stored = type == H5T_FLOAT ? "IEEE 64-bit little-endian floats" : "variable-length null-terminated ASCII strings";
  const std::string typeFault = checkTypeMessage(filePath, file.getId(), path, type);
  if (typeFault == kOtherClass)
    refuse(format_text("Dataset at %s is not a rank-%d %s dataset.", path.c_str(), rank,
                       type == H5T_FLOAT ? "double" : "string"),
           filePath);
  if (typeFault == kOtherType) refuse(format_text("Dataset at %s is not stored as %s.", path.c_str(), stored), filePath);
  if (!typeFault.empty()) refuse(format_text("Dataset at %s is damaged: %s.", path.c_str(), typeFault.c_str()), filePath);
  set = file.openDataSet(path);
  H5::DataSpace space = set.getSpace();
  const int actual = space.getSimpleExtentNdims();
  if (actual != rank || set.getTypeClass() != type)
    refuse(format_text("Dataset at %s is not a rank-%d %s dataset.", path.c_str(), rank,
                       type == H5T_FLOAT ? "double" : "string"),
           filePath);
  if (type == H5T_STRING && !set.getStrType().isVariableStr())
    refuse(format_text("Dataset at %s does not hold variable-length strings.", path.c_str()), filePath);
  if (!writerType(set.getId(), type))
    refuse(format_text("Dataset at %s is not stored as %s.", path.c_str(), stored), filePath);
  dims.assign(static_cast<size_t>(rank), 0);
  space.getSimpleExtentDims(dims.data());
  // Every value the writer stores is in the file (8 bytes a number, a
  // 16-byte reference a string): a larger extent is damage, and is refused
  // before any memory is taken for it.
  struct stat st {};
  if (::stat(filePath.c_str(), &st) != 0) refuse(format_text("Dataset at %s cannot be read.", path.c_str()), filePath);
  uint64_t bytes = type == H5T_FLOAT ? 8 : 16;
  for (hsize_t d : dims)
    bytes = d == 0 || bytes <= static_cast<uint64_t>(st.st_size) / d ? bytes * d : UINT64_MAX;
  if (bytes > static_cast<uint64_t>(st.st_size))
    refuse(format_text("Dataset at %s is damaged: its extent is larger than the file.", path.c_str()), filePath);
  return true;
}

// Every number a panel holds is finite; a NaN or an infinity would spread
// through the tangent normalisation into every ratio of the call.
void refuseNonFinite(const double* values, size_t count, const std::string& dataset, const std::string& filePath) {
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i]))
      refuse(format_text("Dataset at %s holds a non-finite value (%g at index %zu).", dataset.c_str(), values[i], i),
             filePath);
}

}  // namespace

bool PanelOfNormalsFile::readDoubles(const std::string& path, std::vector<double>& out) {
  if (!exists(path)) {
    print_message("Dataset at %s is not found.\n", path.c_str());
    return false;
  }
  try {
    H5::DataSet set;
    std::vector<hsize_t> dims;
    openChecked(*file_, path_, path, 1, H5T_FLOAT, set, dims);
    out.assign(dims[0], 0.0);
    if (!out.empty()) set.read(out.data(), H5::PredType::NATIVE_DOUBLE);
    refuseNonFinite(out.data(), out.size(), path, path_);
  } catch (const H5::Exception& e) {
    refuse("Cannot read dataset " + path + ": " + e.getDetailMsg(), path_);
  } catch (const std::bad_alloc&) {
    refuse("Cannot read dataset " + path + ": out of memory", path_);
  }
  return true;
}

bool PanelOfNormalsFile::readTransposedValues(const std::string& path, linalg::Matrix& out) {
  if (!exists(path)) {
    print_message("Dataset at %s is not found.\n", path.c_str());
    return false;
  }
  try {
    H5::DataSet set;
    std::vector<hsize_t> dims;
    openChecked(*file_, path_, path, 2, H5T_FLOAT, set, dims);
    if (dims[0] > INT32_MAX || dims[1] > INT32_MAX || dims[0] * dims[1] > (hsize_t{1} << 40))
      refuse(format_text("Dataset at %s is too large.", path.c_str()), path_);
    std::vector<double> values(dims[0] * dims[1]);
    if (!values.empty()) set.read(values.data(), H5::PredType::NATIVE_DOUBLE);
    refuseNonFinite(values.data(), values.size(), path, path_);
    out = linalg::Matrix::fromColumnMajor(static_cast<int>(dims[1]), static_cast<int>(dims[0]), std::move(values));
  } catch (const H5::Exception& e) {
    refuse("Cannot read dataset " + path + ": " + e.getDetailMsg(), path_);
  } catch (const std::bad_alloc&) {
    refuse("Cannot read dataset " + path + ": out of memory", path_);
  }
  return true;
}

bool PanelOfNormalsFile::readTransposed(const std::string& path, linalg::Matrix& out) {
  return readTransposedValues(path, out);
}

bool PanelOfNormalsFile::readMatrix(const std::string& path, linalg::Matrix& out) {
  if (!readTransposedValues(path, out)) return false;
  out = out.transposed();
  return true;
}

bool PanelOfNormalsFile::readStrings(const std::string& path, std::vector<std::string>& out) {
  if (!exists(path)) {
    print_message("Dataset at %s is not found.\n", path.c_str());
    return false;
  }
  try {
    H5::DataSet set;
    std::vector<hsize_t> dims;
    openChecked(*file_, path_, path, 1, H5T_STRING, set, dims);
    out.clear();
    if (dims[0] == 0) return true;
    const std::string damage = checkHeapReferences(path_, file_->getId(), set.getId(), dims[0]);
    if (!damage.empty()) refuse(format_text("Dataset at %s is damaged: %s.", path.c_str(), damage.c_str()), path_);
    std::vector<char*> pointers(dims[0], nullptr);
    // The library allocates each string; those of a read that fails half
    // way through a damaged heap are freed too.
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
    for (char* p : pointers) {
      null = null || p == nullptr;
      out.emplace_back(p ? p : "");
    }
    if (null) refuse(format_text("Dataset at %s holds a null string.", path.c_str()), path_);
    if (set.attrExists(kStringsChecksum)) {
      H5::Attribute attribute = set.openAttribute(kStringsChecksum);
      uint64_t stored = 0;
      if (attribute.getTypeClass() != H5T_INTEGER || attribute.getDataType().getSize() != 8 ||
          attribute.getSpace().getSimpleExtentNpoints() != 1)
        refuse(format_text("Dataset at %s is damaged: its checksum is not a number.", path.c_str()), path_);
      attribute.read(H5::PredType::NATIVE_UINT64, &stored);
      if (stored != stringsChecksum(out))
        refuse(format_text("Dataset at %s is damaged: its strings do not match their checksum.", path.c_str()),
               path_);
    }
  } catch (const H5::Exception& e) {
    refuse("Cannot read dataset " + path + ": " + e.getDetailMsg(), path_);
  } catch (const std::bad_alloc&) {
    refuse("Cannot read dataset " + path + ": out of memory", path_);
  }
  return true;
}

// ------------------------------------------------------------ save

void PanelOfNormals::save(const std::string& path) const {
  using namespace pon_layout;
  if (!fntControlMatrix || !logNormals)
    throw std::logic_error("PanelOfNormals::save needs the normalised-coverage and log-normal matrices");
  // Written under a temporary name and moved into place when complete, so
  // a failed save leaves no half panel at the path.
  // The library writes a panel with seeks: a FIFO or a device cannot hold
  // one, and would be written in place.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw ComponentError(ErrorKind::output, kComponent,
                         std::string(kCreateFailure) + "\n" + path + ": not a regular file");
  OutputFile output(path, {});
  try {
    output.create();
  } catch (const std::invalid_argument& e) {
    throw ComponentError(ErrorKind::output, kComponent, std::string(kCreateFailure) + "\n" + e.what());
  }
  PanelOfNormalsFile file(output.writePath(), PanelOfNormalsFile::Mode::truncate);
  const TargetWeightMatrix& f = *fntControlMatrix;
  const TargetWeightMatrix& l = *logNormals;
  const double current = kCurrentVersion;
  file.writeDoubles(kVersion, kValues, &current, 1);
  file.writeTargetList(kTargets, kBlock0Values, f.targets);
  file.writeTargetList(kRawTargets, kBlock0Values, rawTargets);
  file.writeTargetList(kLogNormalsTargets, kBlock0Values, l.targets);
  file.writeDoubles(kTargetFactors, kValues, targetFactors.data(), targetFactors.size());
  file.writeDoubles(kTargetVariances, kBlock0Values, targetVariances.data(), targetVariances.size());
  file.writeTransposed(kFntControlMatrix, kBlock0Values, f.values());
  file.writeTransposed(kLogNormals, kBlock0Values, l.values());
  file.writeMatrix(kLogNormalsPinv, kBlock0Values, logNormalsPinv);
  file.writeTransposed(kReducedPon, kBlock0Values, reducedPon);
  file.writeMatrix(kReducedPonPinv, kBlock0Values, reducedPonPinv);
  file.writeTargetNames(kTargetFactors, kIndex, f.targets);
  file.writeTargetNames(kRawTargets, kIndex, rawTargets);
  file.writeTargetNames(kReducedPon, kAxis1, l.targets);
  file.writeStrings(kFntControlMatrix, kAxis0, {f.sampleNames.begin(), f.sampleNames.end()});
  file.writeStrings(kLogNormals, kBlock0Items, {l.sampleNames.begin(), l.sampleNames.end()});
  file.writeDoubles(kSingularValues, kBlock0Values, singularValues.data(),
                    singularCount < 0 ? 0 : static_cast<size_t>(singularCount));
  file.close();
  output.commit();
}

// ------------------------------------------------------------ load

namespace {

// "<contig>, <start + 1>, <end>" triples and their names as records of
// `list`. False when a number is not a decimal in range.
bool parseTargets(const std::vector<std::string>& strings, const std::vector<std::string>& names,
                  TargetList& list, std::vector<IntervalListEntry*>& out) {
  auto number = [](const std::string& text, uint32_t& value) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && !text.empty();
  };
  out.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    uint32_t start1 = 0, end = 0;
    if (!number(strings[3 * i + 1], start1) || !number(strings[3 * i + 2], end) || start1 == 0 ||
        start1 - 1 > end)
      return false;
    out.push_back(list.add(strings[3 * i], start1 - 1, end, names[i]));
  }
  return true;
}

// The names of a panel tie matrix rows to targets and columns to samples;
// a damaged string reference can make a name read as another string of the
// same length. So every list of names is unique, and the lists agree as
// the writer makes them: L's targets and samples come from F's, F's
// targets from the raw ones, in the same order and each target with one
// interval.
void refuseRepeats(const std::vector<std::string>& names, const std::string& dataset, const std::string& path) {
  std::set<std::string_view> seen;
  for (const std::string& name : names)
    if (!seen.insert(name).second)
      refuse(format_text("Dataset at %s names %s twice.", dataset.c_str(), name.c_str()), path);
}

void refuseUnlisted(const std::string& dataset, const std::string& what, const std::string& name,
                    const std::string& listing, const std::string& path) {
  refuse(format_text("Dataset at %s lists %s %s, which %s does not list in that place.", dataset.c_str(), what.c_str(),
                     name.c_str(), listing.c_str()),
         path);
}

void requireSampleSubsequence(const std::vector<std::string>& part, const std::string& partDataset,
                              const std::vector<std::string>& whole, const std::string& wholeDataset,
                              const std::string& path) {
  size_t j = 0;
  for (const std::string& name : part) {
    while (j < whole.size() && whole[j] != name) ++j;
    if (j == whole.size()) refuseUnlisted(partDataset, "sample", name, wholeDataset, path);
    ++j;
  }
}

std::string intervalText(const IntervalListEntry& t) {
  return format_text("%s:%u-%u", t.contig, t.start + 1, t.end);
}

void requireTargetSubsequence(const std::vector<IntervalListEntry*>& part, const std::string& partNames,
                              const std::string& partList, const std::vector<IntervalListEntry*>& whole,
                              const std::string& wholeNames, const std::string& wholeList, const std::string& path) {
  size_t j = 0;
  for (const IntervalListEntry* t : part) {
    while (j < whole.size() && whole[j]->name != t->name) ++j;
    if (j == whole.size()) refuseUnlisted(partNames, "target", t->name, wholeNames, path);
    const IntervalListEntry& w = *whole[j++];
    if (std::strcmp(w.contig, t->contig) != 0 || w.start != t->start || w.end != t->end)
      refuse(format_text("Target %s is %s in %s but %s in %s.", t->name.c_str(), intervalText(*t).c_str(),
                         partList.c_str(), intervalText(w).c_str(), wholeList.c_str()),
             path);
  }
}

}  // namespace

PanelOfNormals::PanelOfNormals(const std::string& path) : storage(std::make_unique<Storage>()) {
  using namespace pon_layout;
  PanelOfNormalsFile file(path, PanelOfNormalsFile::Mode::read);
  auto shape = [&](const char* what) { refuse(std::string("Inconsistent Panel of Normals input file: ") + what, path); };

  std::vector<double> versions;
  if (!file.readDoubles(join(kVersion, kValues), versions))
    refuse("Failed to load version from Panel of Normals input file.\n", path);
  if (versions.size() != 1 || versions[0] != kCurrentVersion)
    refuse(format_text("Unsupported Panel of Normals version %g; this program reads version %g.",
                       versions.empty() ? 0.0 : versions[0], kCurrentVersion),
           path);
  version = versions[0];

  std::vector<std::string> names, rawNames, panelNames, list, rawList, panelList, samples, panelSamples;
  auto strings = [&](const char* group, const char* dataset, std::vector<std::string>& out, const char* failure) {
    if (!file.readStrings(join(group, dataset), out)) refuse(failure, path);
  };
  strings(kTargetFactors, kIndex, names, "Failed to load target names from Panel of Normals input file.\n");
  strings(kRawTargets, kIndex, rawNames, "Failed to load raw target names from Panel of Normals input file.\n");
  strings(kReducedPon, kAxis1, panelNames, "Failed to load panel target names from Panel of Normals input file.\n");
  strings(kTargets, kBlock0Values, list, "Failed to load target list from Panel of Normals input file.\n");
  strings(kRawTargets, kBlock0Values, rawList, "Failed to load raw target list from Panel of Normals input file.\n");
  strings(kLogNormalsTargets, kBlock0Values, panelList,
          "Failed to load panel target list from Panel of Normals input file.\n");
  strings(kFntControlMatrix, kAxis0, samples, "Failed to load sample names from Panel of Normals input file.\n");
  strings(kLogNormals, kBlock0Items, panelSamples,
          "Failed to load panel sample names from Panel of Normals input file.\n");
  if (!file.readDoubles(join(kTargetFactors, kValues), targetFactors))
    refuse("Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n",
           path);
  if (!file.readDoubles(join(kTargetVariances, kBlock0Values), targetVariances))
    refuse("Failed to load target variances from Panel of Normals input file.\n", path);

  if (list.size() != 3 * names.size()) shape("the target list and the target names differ in length");
  if (panelList.size() != 3 * panelNames.size())
    shape("the panel target list and the panel target names differ in length");
  if (rawList.size() != 3 * rawNames.size()) shape("the raw target list and the raw target names differ in length");

  std::vector<IntervalListEntry*> fTargets, lTargets;
  if (!parseTargets(list, names, storage->targets, fTargets)) shape("a target has no valid start and end");
  // F and L are stored transposed: samples by targets.
  linalg::Matrix stored;
  if (!file.readTransposed(join(kFntControlMatrix, kBlock0Values), stored))
    refuse("Failed to load target normalized count from Panel of Normals input file.\n", path);
  if (stored.cols() != static_cast<int32_t>(samples.size()) || stored.rows() != static_cast<int32_t>(names.size()))
    shape("the normalised-coverage matrix does not match its sample and target names");
  if (targetFactors.size() != names.size()) shape("the target factors do not match the targets");
  if (stored.rows() == 0 || stored.cols() == 0) shape("the normalised-coverage matrix is empty");
  auto matrixOf = [&](linalg::Matrix values, const std::vector<std::string>& sampleNames,
                      const std::vector<IntervalListEntry*>& targets) {
    auto out = std::make_unique<TargetWeightMatrix>(std::move(values));
    out->computeMedians("all");
    for (const std::string& s : sampleNames) out->sampleNames.push_back(storage->names.emplace_back(s).c_str());
    out->targets = targets;
    return out;
  };
  storage->fnt = matrixOf(std::move(stored), samples, fTargets);

  if (!parseTargets(panelList, panelNames, storage->targets, lTargets)) shape("a panel target has no valid start and end");
  if (!file.readTransposed(join(kLogNormals, kBlock0Values), stored))
    refuse("Failed to load target normalized count from Panel of Normals input file.\n", path);
  if (stored.cols() != static_cast<int32_t>(panelSamples.size()) ||
      stored.rows() != static_cast<int32_t>(panelNames.size()))
    shape("the log-normal matrix does not match its sample and target names");
  if (stored.rows() == 0 || stored.cols() == 0) shape("the log-normal matrix is empty");
  storage->logNormals = matrixOf(std::move(stored), panelSamples, lTargets);
  m = storage->logNormals->rows();
  n = storage->logNormals->cols();
  if (targetVariances.size() != static_cast<size_t>(m)) shape("the target variances do not match the panel targets");

  if (!parseTargets(rawList, rawNames, storage->targets, rawTargets)) shape("a raw target has no valid start and end");

  const std::string fNames = join(kTargetFactors, kIndex), lNames = join(kReducedPon, kAxis1),
                    rNames = join(kRawTargets, kIndex), fSamples = join(kFntControlMatrix, kAxis0),
                    lSamples = join(kLogNormals, kBlock0Items);
  refuseRepeats(names, fNames, path);
  refuseRepeats(panelNames, lNames, path);
  refuseRepeats(rawNames, rNames, path);
  refuseRepeats(samples, fSamples, path);
  refuseRepeats(panelSamples, lSamples, path);
  requireTargetSubsequence(lTargets, lNames, join(kLogNormalsTargets, kBlock0Values), fTargets, fNames,
                           join(kTargets, kBlock0Values), path);
  // A panel saved without raw targets has nothing to compare F's with.
  if (!rawTargets.empty())
    requireTargetSubsequence(fTargets, fNames, join(kTargets, kBlock0Values), rawTargets, rNames,
                             join(kRawTargets, kBlock0Values), path);
  requireSampleSubsequence(panelSamples, lSamples, samples, fSamples, path);

  if (!file.readMatrix(join(kLogNormalsPinv, kBlock0Values), logNormalsPinv))
    refuse("Failed to load target count inverse matrix from Panel of Normals input file.\n", path);
  // [k, m] row by row: the m x k panel transposed.
  if (!file.readTransposed(join(kReducedPon, kBlock0Values), reducedPon))
    refuse("Failed to load reduced target count matrix from Panel of Normals input file.\n", path);
  if (!file.readMatrix(join(kReducedPonPinv, kBlock0Values), reducedPonPinv))
    refuse("Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n", path);
  if (logNormalsPinv.rows() != n || logNormalsPinv.cols() != m)
    shape("the pseudo-inverse does not match the log-normal matrix");
  k = reducedPonPinv.rows();
  if (k < 1 || k > std::min(m, n) || reducedPon.cols() != k || reducedPon.rows() != m || reducedPonPinv.cols() != m)
    shape("the reduced panel and its pseudo-inverse do not match the panel targets");

  if (file.readDoubles(join(kSingularValues, kBlock0Values), singularValues)) {
    if (singularValues.size() != static_cast<size_t>(std::min(m, n)))
      shape("the singular values do not match the log-normal matrix");
    singularCount = static_cast<int32_t>(singularValues.size());
  } else {
    singularCount = -1;
  }
  fntControlMatrix = storage->fnt.get();
  logNormals = storage->logNormals.get();
  owner = true;
  file.close();
}
