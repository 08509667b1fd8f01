#include "algo/cnv/panel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <H5Cpp.h>
#include <zlib.h>
#if H5_VERSION_GE(1, 12, 0)
#include <H5VLnative.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <stdexcept>
#include <type_traits>

#include "algo/cnv/panel.h"
#include "algo/output_file.h"
#include "base/error.h"
#include "base/input_file.h"
#include "base/message.h"

static_assert(std::is_same_v<hsize_t, unsigned long long>, "the file layer passes dimensions as hsize_t");

namespace {

constexpr const char* kComponent = "CNV";
constexpr const char* kOpenFailure = "Failed to open Panel of Normals input file.";
constexpr const char* kCreateFailure = "Failed to open Panel of Normals output file.";

std::string join(const char* group, const char* dataset) { return std::string(group) + dataset; }

// The algos of a run are set up and finished on threads of their own, so
// two CNV groups of one command may read or write panels at once; the
// library's C++ layer is not thread-safe (nor the C library where it is
// built without its own lock). Every use holds this lock (recursive: the
// panel's entry points call the file's).
std::lock_guard<std::recursive_mutex> libraryLock() {
  static std::recursive_mutex mutex;
  return std::lock_guard<std::recursive_mutex>(mutex);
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
// checksum of their own, below.)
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

// The strings of a dataset live in the file's global heap, which carries
// no checksum: the writer stores one of its own as an attribute of the
// dataset (in its header, which the library checksums), FNV-1a over each
// string and its terminating zero. Panels written before have none.
constexpr const char* kStringsChecksum = "strings_fnv1a64";
uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return h;
}
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
// `bytes`: every string followed by its zero.
uint64_t stringsChecksum(std::string_view bytes) { return fnv1a(kFnvBasis, bytes); }
uint64_t stringsChecksum(const std::vector<std::string>& values) {
  uint64_t h = kFnvBasis;
  for (const std::string& v : values) h = fnv1a(h, {v.c_str(), v.size() + 1});
  return h;
}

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

// The system's reason for the library's last failed call ("No space left
// on device", "File too large"): its file driver records the errno of a
// failed write or truncation in the error stack, which the next call of
// the library clears (as the C++ layer's destructors make while an
// exception unwinds). So it is taken as the call fails, by the library's
// error handler, which prints nothing. "" when the failure recorded none.
// Under the library's lock.
std::string& lastFailureReason() {
  static std::string reason;
  return reason;
}
herr_t noteFailure(hid_t stack, void*) {
  std::string reason;
  H5Ewalk2(
      stack, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* error, void* found) -> herr_t {
        const char* at = error->desc ? std::strstr(error->desc, "errno = ") : nullptr;
        const int number = at ? std::atoi(at + 8) : 0;
        if (number <= 0) return 0;
        *static_cast<std::string*>(found) = std::strerror(number);
        return 1;
      },
      &reason);
  lastFailureReason() = reason;
  return 0;
}
std::string systemReason() { return lastFailureReason(); }

// A loader fault: the fixed first line, then the file.
[[noreturn]] void refuse(const std::string& text, const std::string& path) {
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  throw ComponentError(ErrorKind::input, kComponent, line + "\n" + path);
}


uint64_t littleEndian(const unsigned char* p, int n) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v = 0;
    std::memcpy(&v, p, static_cast<size_t>(n));
    return v;
  }
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A file's bytes read at given places through a descriptor the caller
// keeps open (the one the library reads the panel through, so both see one
// file whatever happens to its path), each read checked against its size.
struct FileBytes {
  explicit FileBytes(int descriptor) : fd(descriptor) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) error = "it cannot be read";
    else size = static_cast<uint64_t>(st.st_size);
  }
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
  std::vector<uint64_t> sizes;    // by object index; kNone where there is none
  std::vector<uint64_t> offsets;  // of each object's data in the collection
  bool damaged = false;

  // Indexes `c`, reusing the storage of the last collection indexed.
  void index(const std::vector<unsigned char>& c) {
    sizes.clear();
    offsets.clear();
    damaged = false;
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
      if (index >= sizes.size()) {
        // Indexes mostly come in order: grown by doubling, not one by one.
        const size_t grown = std::max<size_t>(index + 1, 2 * sizes.size());
        sizes.resize(grown, kNone);
        offsets.resize(grown, 0);
      }
      sizes[index] = size;
      offsets[index] = at + 16;
      at += 16 + ((size + 7) & ~uint64_t{7});
    }
  }
};

}  // namespace

// The heap collections a panel's strings were last taken from, each with
// its bytes and index: a dataset's strings lie in its collections in order,
// so a few kept cover any reference that comes back to one. Kept with the
// open file, so the memory of one dataset serves the next.
struct PanelOfNormalsFile::HeapCache {
  struct Slot {
    uint64_t at = UINT64_MAX;
    uint64_t used = 0;
    std::vector<unsigned char> body;
    HeapCollection collection;
  };
  std::array<Slot, 16> slots;
  uint64_t clock = 0;
  std::vector<unsigned char> head;
};

namespace {

// Filters a reader of references can undo: those h5py and h5repack offer
// for any type (gzip, shuffle) and the checksum the writer adds.
bool undoable(H5Z_filter_t filter) {
  return filter == H5Z_FILTER_FLETCHER32 || filter == H5Z_FILTER_DEFLATE || filter == H5Z_FILTER_SHUFFLE;
}

// One stored chunk of `elements` references back as written: the filters
// of `pipeline` undone in reverse order, those the chunk skipped (its
// mask) left out. The Fletcher-32 checksum is only taken off: the library
// verifies it as it reads the strings. False when a filter cannot be
// undone (damage).
bool unfilterChunk(const std::vector<H5Z_filter_t>& pipeline, unsigned mask, hsize_t elements,
                   std::vector<unsigned char>& chunk) {
  const size_t whole = static_cast<size_t>(elements) * 16;
  for (size_t f = pipeline.size(); f-- > 0;) {
    if (mask & (1u << f)) continue;
    if (pipeline[f] == H5Z_FILTER_FLETCHER32) {
      if (chunk.size() < 4) return false;
      chunk.resize(chunk.size() - 4);
    } else if (pipeline[f] == H5Z_FILTER_SHUFFLE) {
      // Byte j of element i was stored at j * elements + i.
      if (chunk.size() != whole) return false;
      std::vector<unsigned char> out(whole);
      for (size_t i = 0; i < elements; ++i)
        for (size_t j = 0; j < 16; ++j) out[i * 16 + j] = chunk[j * elements + i];
      chunk.swap(out);
    } else {
      std::vector<unsigned char> out(whole);
      uLongf length = static_cast<uLongf>(whole);
      if (::uncompress(out.data(), &length, chunk.data(), static_cast<uLong>(chunk.size())) != Z_OK ||
          length != whole)
        return false;
      chunk.swap(out);
    }
  }
  return true;
}

// The 16-byte heap references of a string dataset as stored in chunks
// filtered by gzip, shuffle or a checksum, undone here, into `refs`; those
// in one piece are only checked to lie inside the file (ReferenceWindow
// reads them). Returns an empty text when every reference is there, else
// what is wrong.
std::string storedReferences(const FileBytes& bytes, uint64_t userBlock, hid_t setId, hsize_t count,
                             std::vector<unsigned char>& refs, std::string& unreadFilter) {
  if (count > bytes.size / 16) return "its string references lie outside the file";
  const haddr_t raw = H5Dget_offset(setId);
  if (raw != HADDR_UNDEF)
    return userBlock + raw <= bytes.size && count * 16 <= bytes.size - userBlock - raw
               ? ""
               : "its string references lie outside the file";
  const hid_t dcpl = H5Dget_create_plist(setId);
  if (dcpl < 0) return "its creation properties cannot be read";
  hsize_t chunk = 0;
  bool plain = H5Pget_layout(dcpl) == H5D_CHUNKED && H5Pget_chunk(dcpl, 1, &chunk) == 1 && chunk > 0;
  const int filters = plain ? H5Pget_nfilters(dcpl) : -1;
  std::vector<H5Z_filter_t> pipeline;
  for (int i = 0; plain && i < filters; ++i) {
    unsigned flags = 0, config = 0;
    size_t values = 0;
    char name[64] = {};
    pipeline.push_back(
        H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &values, nullptr, sizeof name, name, &config));
    plain = undoable(pipeline.back());
    // Named as the file names it; lzf (the registered number 32000) is
    // often stored without its name.
    if (!plain)
      unreadFilter = name[0] ? name
                     : pipeline.back() == 32000 ? "lzf"
                                                : format_text("number %d", static_cast<int>(pipeline.back()));
  }
  H5Pclose(dcpl);
  if (!plain || filters < 0)
    return "its strings are stored neither in one piece nor in chunks filtered by gzip, shuffle or Fletcher-32 alone";
  // A chunk longer than the dataset is no layout the library writes.
  if (chunk > count) return "its string chunks are damaged";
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
    if (!bytes.readAt(userBlock + address, size, part))
      fault = "its string references lie outside the file";
    else if (!unfilterChunk(pipeline, mask, chunk, part) || part.size() < n * 16)
      fault = "its string chunks are damaged";
    else
      std::copy(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n * 16),
                refs.begin() + static_cast<std::ptrdiff_t>(offset * 16));
  }
  H5Sclose(space);
  return fault;
}

// The references of a dataset one at a time: from `all` when they were
// read whole (chunked), else from the file a window of 4096 at a time (one
// piece), in the same few pages of memory for any count.
struct ReferenceWindow {
  const FileBytes& bytes;
  uint64_t at;  // of the first reference in the file; UINT64_MAX: `all` holds them
  const std::vector<unsigned char>& all;
  std::vector<unsigned char>& window;
  hsize_t count, first = 0, held = 0;

  // Null when the file cannot give them (it changed since its size was
  // taken).
  const unsigned char* operator[](hsize_t i) {
    if (at == UINT64_MAX) return all.data() + i * 16;
    if (i < first || i >= first + held) {
      first = i;
      held = std::min<hsize_t>(4096, count - i);
      if (!bytes.readAt(at + i * 16, held * 16, window)) {
        held = 0;
        return nullptr;
      }
    }
    return window.data() + (i - first) * 16;
  }
};

// Variable-length strings live in the file's global heap, and the library
// follows a string's heap reference without checking it: a damaged panel
// can make it read past its buffers. (The checksum of a chunk covers the
// references, not the heap.) So each reference of a string dataset is
// checked here first against the file's own bytes: the collection lies
// inside the file and carries its signature, and holds an object of that
// index whose size is the string's length. Returns an empty text when every
// reference is sound, else what is wrong; `unreadFilter` is set to the name
// of a filter of the strings' chunks that no reader here undoes (a layout
// refused as such, not damage).
//
// When the references lie in one piece (as every writer of panels stores
// them) and none is a null string, the strings are taken here from the
// collections just checked, into `out`, and `decoded` is set: the library's
// own read would allocate and free each one again (millions at exome
// scale). Each is the object's bytes up to its first zero, as the library
// gives it.
std::string checkHeapReferences(int fd, hid_t fileId, hid_t setId, hsize_t count,
                                std::vector<unsigned char>& window, PanelOfNormalsFile::HeapCache& cache,
                                StringColumn& out, bool& decoded, std::string& unreadFilter) {
  decoded = false;
  hsize_t userBlock = 0;
  size_t addrSize = 0, lenSize = 0;
  const hid_t fcpl = H5Fget_create_plist(fileId);
  if (fcpl < 0) return "the file's creation properties cannot be read";
  const bool sized = H5Pget_sizes(fcpl, &addrSize, &lenSize) >= 0 && H5Pget_userblock(fcpl, &userBlock) >= 0;
  H5Pclose(fcpl);
  if (!sized || addrSize != 8 || lenSize != 8) return "its address sizes are not 8 bytes";
  const FileBytes bytes(fd);
  if (!bytes.error.empty()) return bytes.error;
  // A reference: the string's length (4 bytes), the collection's address
  // (8) and the object's index in it (4).
  std::vector<unsigned char> all;
  const std::string stored = storedReferences(bytes, userBlock, setId, count, all, unreadFilter);
  if (!stored.empty()) return stored;
  const haddr_t raw = H5Dget_offset(setId);
  ReferenceWindow refs{bytes, raw == HADDR_UNDEF ? UINT64_MAX : userBlock + raw, all, window, count};
  constexpr const char* kMoved = "its string references changed while they were read";
  bool decode = raw != HADDR_UNDEF;
  size_t textBytes = 0;
  for (hsize_t i = 0; decode && i < count; ++i) {
    const unsigned char* ref = refs[i];
    if (!ref) return kMoved;
    decode = littleEndian(ref, 4) != 0 || littleEndian(ref + 4, 8) != 0;
    textBytes += littleEndian(ref, 4);
  }
  if (decode) {
    if (textBytes + count >= UINT32_MAX) return "its strings add up to more than 4 GiB";
    out.clear();
    out.reserve(count, textBytes);
  }
  // A collection is read when no slot of the cache holds it, into the
  // slot used longest ago. A damaged file whose references jump between
  // more collections than the cache holds would read them again and again:
  // past a budget of reads it is refused.
  uint64_t budget = bytes.size > UINT64_MAX / 16 ? UINT64_MAX : 16 * bytes.size + (uint64_t{16} << 20);
  const PanelOfNormalsFile::HeapCache::Slot* slot = nullptr;
  for (hsize_t i = 0; i < count; ++i) {
    const unsigned char* ref = refs[i];
    if (!ref) return kMoved;
    const uint64_t length = littleEndian(ref, 4);
    const uint64_t address = littleEndian(ref + 4, 8);
    const uint64_t index = littleEndian(ref + 12, 4);
    if (length == 0 && address == 0) continue;  // an empty string has no object
    auto which = [i] { return format_text("string %llu", static_cast<unsigned long long>(i)); };
    const uint64_t at = userBlock + address;
    if (!slot || slot->at != at) {
      auto& slots = cache.slots;
      auto* found = std::find_if(slots.begin(), slots.end(), [at](const auto& s) { return s.at == at; });
      if (found == slots.end()) {
        found = std::min_element(slots.begin(), slots.end(),
                                 [](const auto& a, const auto& b) { return a.used < b.used; });
        found->at = UINT64_MAX;
        // Collection header: "GCOL", version 1, 3 reserved bytes, its size.
        if (!bytes.readAt(at, 16, cache.head) || std::memcmp(cache.head.data(), "GCOL", 4) != 0 || cache.head[4] != 1)
          return which() + " names no heap collection";
        const uint64_t size = littleEndian(cache.head.data() + 8, 8);
        if (size < 16 || !bytes.readAt(at, size, found->body)) return which() + " names a collection past the file's end";
        if (size > budget) return which() + " names collections out of any order a writer makes";
        budget -= size;
        found->collection.index(found->body);
        found->at = at;
      }
      found->used = ++cache.clock;
      slot = &*found;
    }
    const HeapCollection& c = slot->collection;
    if (c.damaged) return which() + " names a damaged heap collection";
    if (index >= c.sizes.size() || c.sizes[index] == HeapCollection::kNone) return which() + " names no heap object";
    if (c.sizes[index] != length) return which() + " does not match its heap object";
    if (!decode) continue;
    const std::vector<unsigned char>& body = slot->body;
    const char* text = reinterpret_cast<const char*>(body.data() + c.offsets[index]);
    out.push(text, ::strnlen(text, length));
  }
  decoded = decode;
  return {};
}

}  // namespace

// ------------------------------------------------------------ file layer

PanelOfNormalsFile::PanelOfNormalsFile(const std::string& path, Mode mode)
    : path_(path), mode_(mode), heap_(std::make_unique<HeapCache>()) {
  const auto lock = libraryLock();
  H5::Exception::dontPrint();
  H5Eset_auto2(H5E_DEFAULT, noteFailure, nullptr);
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
    if (mode == Mode::read) throw ComponentError(ErrorKind::input, kComponent, std::string(kOpenFailure) + "\n" + path);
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

namespace {

// A digest of the stored bytes of the open dataset `set`, as a reader of its
// values meets them: where a chunk ends in the Fletcher-32 checksum of its
// bytes (the last filter applied), that checksum, since the library checks
// the chunk against it on every read; else all its bytes. With the place
// and size of each piece, so any rewrite of them shows. `whole`: some piece
// was read whole (no checksum of its own). False when the storage cannot be
// described (damage).
bool storedDigest(int fd, hid_t fileId, hid_t set, int rank, const std::vector<hsize_t>& dims, uint64_t& digest,
                  bool& whole) {
  whole = false;
  const FileBytes bytes(fd);
  hsize_t userBlock = 0;
  const hid_t fcpl = H5Fget_create_plist(fileId);
  if (fcpl < 0 || !bytes.error.empty()) return false;
  const bool placed = H5Pget_userblock(fcpl, &userBlock) >= 0;
  H5Pclose(fcpl);
  if (!placed) return false;
  uint64_t h = kFnvBasis;
  auto mix = [&h](uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    h = fnv1a(h, {reinterpret_cast<const char*>(b), 8});
  };
  std::vector<unsigned char> piece;
  // The bytes of a piece; with a checksum at its end, that alone.
  auto take = [&](uint64_t at, uint64_t size, bool checksummed) {
    mix(at);
    mix(size);
    if (checksummed) {
      if (size < 4 || !bytes.readAt(userBlock + at + size - 4, 4, piece)) return false;
      mix(littleEndian(piece.data(), 4));
      return true;
    }
    whole = true;
    constexpr uint64_t kStep = uint64_t{1} << 22;
    for (uint64_t done = 0; done < size; done += kStep) {
      if (!bytes.readAt(userBlock + at + done, std::min(kStep, size - done), piece)) return false;
      mix(::crc32(0, piece.data(), static_cast<uInt>(piece.size())));
    }
    return true;
  };
  const hid_t dcpl = H5Dget_create_plist(set);
  if (dcpl < 0) return false;
  const H5D_layout_t layout = H5Pget_layout(dcpl);
  std::vector<hsize_t> chunk(static_cast<size_t>(rank), 0);
  bool fletcherLast = false, ok = true;
  if (layout == H5D_CHUNKED) {
    ok = H5Pget_chunk(dcpl, rank, chunk.data()) == rank && std::find(chunk.begin(), chunk.end(), 0) == chunk.end();
    const int filters = H5Pget_nfilters(dcpl);
    unsigned flags = 0, config = 0;
    size_t values = 0;
    fletcherLast = filters > 0 && H5Pget_filter2(dcpl, static_cast<unsigned>(filters - 1), &flags, &values, nullptr,
                                                 0, nullptr, &config) == H5Z_FILTER_FLETCHER32;
    mix(static_cast<uint64_t>(filters));
  }
  H5Pclose(dcpl);
  if (!ok) return false;
  if (layout == H5D_CONTIGUOUS) {
    const haddr_t at = H5Dget_offset(set);
    if (at != HADDR_UNDEF && !take(at, H5Dget_storage_size(set), false)) return false;
  } else if (layout == H5D_CHUNKED) {
    // Chunk by chunk in the order of their first elements, each found by its
    // place in the index.
    std::vector<hsize_t> offset(static_cast<size_t>(rank), 0);
    const bool empty = std::find(dims.begin(), dims.end(), hsize_t{0}) != dims.end();
    for (bool more = !empty; more;) {
      unsigned mask = 0;
      haddr_t at = HADDR_UNDEF;
      hsize_t size = 0;
      if (H5Dget_chunk_info_by_coord(set, offset.data(), &mask, &at, &size) < 0) return false;
      mix(mask);
      // The checksum is the chunk's last bytes unless the chunk skipped a
      // filter.
      if (at == HADDR_UNDEF) mix(UINT64_MAX);
      else if (!take(at, size, fletcherLast && mask == 0)) return false;
      more = false;
      for (int d = rank - 1; d >= 0 && !more; --d) {
        offset[d] += chunk[d];
        more = offset[d] < dims[d];
        if (!more) offset[d] = 0;
      }
    }
  } else if (layout != H5D_COMPACT) {
    // (Compact values live in the object header, which the library holds
    // from the load on.)
    return false;
  }
  digest = h;
  return true;
}

}  // namespace

void PanelOfNormalsFile::pin(const std::string& path) {
  const auto lock = libraryLock();
  uint64_t digest = 0;
  bool whole = false;
  withDataset(path, 2, false, true, [&](H5::DataSet& set, const std::vector<hsize_t>& dims) {
    if (!storedDigest(fd_, file_->getId(), set.getId(), 2, dims, digest, whole))
      refuse(format_text("Dataset at %s is damaged: its storage cannot be read.", path.c_str()), path_);
  });
  pinned_.emplace_back(path, digest);
  pinnedWhole_ = pinnedWhole_ || whole;
}

void PanelOfNormalsFile::requireUnchanged() {
  const auto lock = libraryLock();
  struct stat st {};
  constexpr const char* kChanged = "The Panel of Normals input file changed while the run read it.";
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) refuse(kChanged, path_);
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
        same = storedDigest(fd_, file_->getId(), set.getId(), 2, dims, again, whole) && again == digest;
      });
    } catch (const ComponentError&) {
      same = false;
    }
    same = same && again == digest;
  }
  if (!same) refuse(kChanged, path_);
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
      refuse(format_text("Dataset at %s cannot be read: the group holding %s is damaged.", path.c_str(),
                         part.c_str()),
             path_);
    if (there <= 0) return false;
    if (slash == std::string::npos) return true;
  }
}

void PanelOfNormalsFile::writeArray(const char* group, const char* dataset, int rank,
                                    const unsigned long long* dims, const double* values, bool transposed) {
  const auto lock = libraryLock();
  const std::string path = join(group, dataset);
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
  const std::string path = join(group, dataset);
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
    const uint64_t checksum = stringsChecksum(values);
    bool written = set.id() >= 0 && H5Dwrite(set.id(), type.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT,
                                             pointers.empty() ? &none : pointers.data()) >= 0;
    if (written) {
      LibraryId attribute(H5Acreate2(set.id(), kStringsChecksum, H5T_STD_U64LE, scalar.id(), H5P_DEFAULT, H5P_DEFAULT),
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
std::string checkTypeMessage(int fd, hid_t fileId, const std::string& dataset, H5T_class_t type) {
  haddr_t address = HADDR_UNDEF;
  if (!linkedAddress(fileId, dataset, address)) return "it is no stored dataset";
  hsize_t userBlock = 0;
  const hid_t fcpl = H5Fget_create_plist(fileId);
  if (fcpl < 0) return "the file's creation properties cannot be read";
  const bool placed = H5Pget_userblock(fcpl, &userBlock) >= 0;
  H5Pclose(fcpl);
  if (!placed) return "the file's creation properties cannot be read";
  FileBytes bytes(fd);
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
  const std::string typeFault = checkTypeMessage(fd, file.getId(), path, type);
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
  // before any memory is taken for it. Compressed by gzip, the values may
  // take up to 1032 times the bytes they are stored in (deflate's limit),
  // and every chunk of the extent must then be stored.
  struct stat st {};
  if (::fstat(fd, &st) != 0) refuse(format_text("Dataset at %s cannot be read.", path.c_str()), filePath);
  uint64_t room = static_cast<uint64_t>(st.st_size);
  if (const int layout = compressedChunks(set.getId(), rank, dims); layout < 0)
    refuse(format_text("Dataset at %s is damaged: its chunks are not all stored.", path.c_str()), filePath);
  else if (layout > 0)
    room = room > UINT64_MAX / 1032 ? UINT64_MAX : room * 1032;
  uint64_t bytes = type == H5T_FLOAT ? 8 : 16;
  for (hsize_t d : dims) bytes = d == 0 || bytes <= room / d ? bytes * d : UINT64_MAX;
  if (bytes > room)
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

bool PanelOfNormalsFile::withDataset(const std::string& path, int rank, bool strings, bool announceMissing,
                                     const DatasetUse& use, const std::function<void()>& undo) {
  const auto lock = libraryLock();
  if (!exists(path)) {
    if (announceMissing) print_message("Dataset at %s is not found.\n", path.c_str());
    return false;
  }
  auto fail = [&](const std::string& why) {
    if (undo) undo();
    refuse("Cannot read dataset " + path + ": " + why, path_);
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
            refuse(format_text("Dataset at %s holds a non-finite value (%g at index %llu).", path.c_str(),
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
      refuse(format_text("Dataset at %s is too large.", path.c_str()), path_);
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
    const std::string damage = checkHeapReferences(fd_, file_->getId(), set.getId(), dims[0], references_, *heap_,
                                                   out, decoded, unreadFilter);
    if (!unreadFilter.empty())
      refuse(format_text("Dataset at %s stores its strings with the %s filter, which this program does not read: "
                         "store them in one piece or in chunks filtered by gzip, shuffle or Fletcher-32 alone.",
                         path.c_str(), unreadFilter.c_str()),
             path_);
    if (!damage.empty()) {
      out.clear();
      refuse(format_text("Dataset at %s is damaged: %s.", path.c_str(), damage.c_str()), path_);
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
          refuse(format_text("Dataset at %s is damaged: its strings add up to more than 4 GiB.", path.c_str()), path_);
        out.push(p ? p : "", size);
      }
      if (null) refuse(format_text("Dataset at %s holds a null string.", path.c_str()), path_);
    }
    if (set.attrExists(kStringsChecksum)) {
      H5::Attribute attribute = set.openAttribute(kStringsChecksum);
      uint64_t stored = 0;
      if (attribute.getTypeClass() != H5T_INTEGER || attribute.getDataType().getSize() != 8 ||
          attribute.getSpace().getSimpleExtentNpoints() != 1)
        refuse(format_text("Dataset at %s is damaged: its checksum is not a number.", path.c_str()), path_);
      attribute.read(H5::PredType::NATIVE_UINT64, &stored);
      if (stored != stringsChecksum(out.bytes()))
        refuse(format_text("Dataset at %s is damaged: its strings do not match their checksum.", path.c_str()),
               path_);
    }
  });
}

// ------------------------------------------------------------ save

void PanelOfNormals::checkSavePath(const std::string& path) {
  // The library writes a panel with seeks: a FIFO or a device cannot hold
  // one, and would be written in place.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw ComponentError(ErrorKind::output, kComponent,
                         std::string(kCreateFailure) + "\n" + path + ": not a regular file");
}

void PanelOfNormals::save(const std::string& path) const {
  const auto lock = libraryLock();
  using namespace pon_layout;
  if (!fntControlMatrix || !logNormals)
    throw std::logic_error("PanelOfNormals::save needs the normalised-coverage and log-normal matrices");
  // Written under a temporary name and moved into place when complete, so
  // a failed save leaves no half panel at the path.
  checkSavePath(path);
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
  file.writeTransposed(kReducedPon, kBlock0Values, reducedPon, true);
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

// Target i of a list of "<contig>, <start + 1>, <end>" triples, as a
// record's contig, 0-based start and end. False when a number is not a
// decimal in range.
bool targetAt(const StringColumn& strings, size_t i, std::string_view& contig, uint32_t& start, uint32_t& end) {
  auto number = [](std::string_view text, uint32_t& value) {
    const char* last = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), last, value);
    return ec == std::errc() && p == last && !text.empty();
  };
  uint32_t start1 = 0;
  contig = strings[3 * i];
  if (!number(strings[3 * i + 1], start1) || !number(strings[3 * i + 2], end) || start1 == 0 || start1 - 1 > end)
    return false;
  start = start1 - 1;
  return true;
}

// The names of a panel tie matrix rows to targets and columns to samples;
// a damaged string reference can make a name read as another string of the
// same length. So every list of names is unique, and the lists agree as
// the writer makes them: L's targets and samples come from F's, F's
// targets from the raw ones, in the same order and each target with one
// interval.
template <typename Names>
void refuseRepeats(const Names& names, const std::string& dataset, const std::string& path) {
  // Open addressing over the names' places (place + 1; 0 is free): no
  // allocation per name. Rows and columns are counted in 32 bits anyway.
  if (names.size() >= INT32_MAX) refuse(format_text("Dataset at %s holds too many names.", dataset.c_str()), path);
  size_t capacity = 16;
  while (capacity < 2 * names.size()) capacity *= 2;
  std::vector<uint32_t> places(capacity, 0);
  const std::hash<std::string_view> hash;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name(names[i]);
    for (size_t at = hash(name) & (capacity - 1);; at = (at + 1) & (capacity - 1)) {
      if (places[at] == 0) {
        places[at] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (std::string_view(names[places[at] - 1]) == name)
        refuse(format_text("Dataset at %s names %s twice.", dataset.c_str(), std::string(name).c_str()), path);
    }
  }
}

void refuseUnlisted(const std::string& dataset, const std::string& what, std::string_view name,
                    const std::string& listing, const std::string& path) {
  refuse(format_text("Dataset at %s lists %s %s, which %s does not list in that place.", dataset.c_str(), what.c_str(),
                     std::string(name).c_str(), listing.c_str()),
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

std::string intervalText(std::string_view contig, uint32_t start, uint32_t end) {
  return format_text("%s:%u-%u", std::string(contig).c_str(), start + 1, end);
}

// One target list of a panel file: the dataset of its names and that of
// its triples, read together.
struct StoredTargets {
  std::string namesPath, listPath;
  const StringColumn& names;
  const StringColumn& list;
};

// The list's own records, owned by `records` (the raw targets, or F's in a
// panel saved without raw ones). False when a target has no valid start
// and end.
bool ownRecords(const StoredTargets& stored, TargetList& records, std::vector<IntervalListEntry*>& out,
                const std::string& path) {
  refuseRepeats(stored.names, stored.namesPath, path);
  out.clear();
  out.reserve(stored.names.size());
  std::string_view contig;
  uint32_t start = 0, end = 0;
  for (size_t i = 0; i < stored.names.size(); ++i) {
    if (!targetAt(stored.list, i, contig, start, end)) return false;
    out.push_back(records.add(contig, start, end, std::string(stored.names[i])));
  }
  return true;
}

// A list the writer made from `whole` (F's from the raw targets, L's from
// F's): the same targets in the same order, some left out. Its records are
// whole's, which are unique by name, so its names are too. False when a
// target has no valid start and end.
// `intervals`: the list's triples were read, and each must be its record's
// (else only its names are matched).
bool recordsOf(const StoredTargets& stored, bool intervals, const std::vector<IntervalListEntry*>& whole,
               const StoredTargets& wholeStored, std::vector<IntervalListEntry*>& out, const std::string& path) {
  out.clear();
  out.reserve(stored.names.size());
  std::string_view contig;
  uint32_t start = 0, end = 0;
  // A triple that is no target at all is named as such before any is
  // compared.
  for (size_t i = 0; intervals && i < stored.names.size(); ++i)
    if (!targetAt(stored.list, i, contig, start, end)) return false;
  size_t j = 0;
  for (size_t i = 0; i < stored.names.size(); ++i) {
    if (intervals) targetAt(stored.list, i, contig, start, end);
    const std::string_view name = stored.names[i];
    while (j < whole.size() && whole[j]->name != name) ++j;
    if (j == whole.size()) {
      // Whole's names are unique: a name matched already is here twice.
      for (const IntervalListEntry* matched : out)
        if (matched->name == name)
          refuse(format_text("Dataset at %s names %s twice.", stored.namesPath.c_str(), std::string(name).c_str()),
                 path);
      refuseUnlisted(stored.namesPath, "target", name, wholeStored.namesPath, path);
    }
    IntervalListEntry* w = whole[j++];
    if (intervals && (contig != w->contig || start != w->start || end != w->end))
      refuse(format_text("Target %s is %s in %s but %s in %s.", w->name.c_str(),
                         intervalText(contig, start, end).c_str(), stored.listPath.c_str(),
                         intervalText(w->contig, w->start, w->end).c_str(), wholeStored.listPath.c_str()),
             path);
    out.push_back(w);
  }
  return true;
}

}  // namespace

PanelOfNormals::PanelOfNormals(const std::string& path, Parts parts) : storage(std::make_unique<Storage>()) {
  const auto lock = libraryLock();
  using namespace pon_layout;
  const bool all = parts == Parts::all, dumped = parts == Parts::all || parts == Parts::callAndDump;
  // The library reads the panel by position.
  checkInputFile(kComponent, "Panel of Normals file", path, InputRead::seeks);
  auto opened = std::make_unique<PanelOfNormalsFile>(path, PanelOfNormalsFile::Mode::read);
  PanelOfNormalsFile& file = *opened;
  const bool kept = parts == Parts::call || parts == Parts::callInOnePass;
  auto shape = [&](const char* what) { refuse(std::string("Inconsistent Panel of Normals input file: ") + what, path); };

  std::vector<double> versions;
  if (!file.readDoubles(join(kVersion, kValues), versions))
    refuse("Failed to load version from Panel of Normals input file.\n", path);
  if (versions.size() != 1 || versions[0] != kCurrentVersion)
    refuse(format_text("Unsupported Panel of Normals version %g; this program reads version %g.",
                       versions.empty() ? 0.0 : versions[0], kCurrentVersion),
           path);
  version = versions[0];

  // The raw targets are read first and own the records; F's and L's
  // targets, each a subsequence of the list before, point at them. Each
  // list's texts go once its records are made.
  auto strings = [&](const char* group, const char* dataset, std::vector<std::string>& out, const char* failure) {
    if (!file.readStrings(join(group, dataset), out)) refuse(failure, path);
  };
  // One pair of texts serves the three lists in turn.
  StringColumn names, list;
  StoredTargets raw{join(kRawTargets, kIndex), join(kRawTargets, kBlock0Values), names, list},
      f{join(kTargetFactors, kIndex), join(kTargets, kBlock0Values), names, list},
      lStored{join(kReducedPon, kAxis1), join(kLogNormalsTargets, kBlock0Values), names, list};
  // A call takes F's and L's targets from the raw ones by name: their own
  // triples repeat the raw ones' and are not read, only counted.
  std::vector<unsigned long long> extent;
  auto read = [&](const StoredTargets& what, bool intervals, const char* namesFailure, const char* listFailure,
                  const char* lengths) {
    if (!file.readStrings(what.namesPath, names)) refuse(namesFailure, path);
    if (intervals ? !file.readStrings(what.listPath, list) : !file.readExtent(what.listPath, 1, true, extent))
      refuse(listFailure, path);
    if ((intervals ? list.size() : extent[0]) != 3 * names.size()) shape(lengths);
  };
  read(raw, true, "Failed to load raw target names from Panel of Normals input file.\n",
       "Failed to load raw target list from Panel of Normals input file.\n",
       "the raw target list and the raw target names differ in length");
  if (!ownRecords(raw, storage->targets, rawTargets, path)) shape("a raw target has no valid start and end");
  std::vector<IntervalListEntry*> fTargets, lTargets;
  // A panel saved without raw targets has nothing to compare F's with.
  const bool fOwn = rawTargets.empty();
  read(f, dumped || fOwn, "Failed to load target names from Panel of Normals input file.\n",
       "Failed to load target list from Panel of Normals input file.\n",
       "the target list and the target names differ in length");
  // Read whole, a list's repeated name is named as such before its triple
  // is compared (a call finds it by the match below).
  if (dumped && !fOwn) refuseRepeats(names, f.namesPath, path);
  if (!(fOwn ? ownRecords(f, storage->targets, fTargets, path) : recordsOf(f, dumped, rawTargets, raw, fTargets, path)))
    shape("a target has no valid start and end");
  read(lStored, dumped, "Failed to load panel target names from Panel of Normals input file.\n",
       "Failed to load panel target list from Panel of Normals input file.\n",
       "the panel target list and the panel target names differ in length");
  if (dumped) refuseRepeats(names, lStored.namesPath, path);
  if (!recordsOf(lStored, dumped, fTargets, f, lTargets, path)) shape("a panel target has no valid start and end");
  names = StringColumn();
  list = StringColumn();
  const std::string fSamples = join(kFntControlMatrix, kAxis0), lSamples = join(kLogNormals, kBlock0Items);

  // The sample names only label F's and L's columns: a call counts them.
  std::vector<std::string> samples, panelSamples;
  auto sampleNames = [&](const char* group, const char* dataset, std::vector<std::string>& out, const char* failure) {
    if (all) {
      strings(group, dataset, out, failure);
      return out.size();
    }
    if (!file.readExtent(join(group, dataset), 1, true, extent)) refuse(failure, path);
    return static_cast<size_t>(extent[0]);
  };
  const size_t fSampleCount =
      sampleNames(kFntControlMatrix, kAxis0, samples, "Failed to load sample names from Panel of Normals input file.\n");
  const size_t lSampleCount = sampleNames(kLogNormals, kBlock0Items, panelSamples,
                                          "Failed to load panel sample names from Panel of Normals input file.\n");
  if (all) {
    refuseRepeats(samples, fSamples, path);
    refuseRepeats(panelSamples, lSamples, path);
    requireSampleSubsequence(panelSamples, lSamples, samples, fSamples, path);
  }
  if (!file.readDoubles(join(kTargetFactors, kValues), targetFactors))
    refuse("Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n",
           path);
  // The variances describe the panel; a call counts them.
  size_t varianceCount = 0;
  const char* varianceFailure = "Failed to load target variances from Panel of Normals input file.\n";
  if (dumped) {
    if (!file.readDoubles(join(kTargetVariances, kBlock0Values), targetVariances)) refuse(varianceFailure, path);
    varianceCount = targetVariances.size();
  } else {
    if (!file.readExtent(join(kTargetVariances, kBlock0Values), 1, false, extent)) refuse(varianceFailure, path);
    varianceCount = static_cast<size_t>(extent[0]);
  }

  // F and L are stored transposed (samples by targets): the column-major
  // storage of the matrices, read as they are. A call reads their shapes.
  auto matrixOf = [&](const char* group, const std::vector<std::string>& sampleNames, size_t sampleCount,
                      const std::vector<IntervalListEntry*>& targets, const char* mismatch, const char* empty) {
    const std::string dataset = join(group, kBlock0Values);
    const char* failure = "Failed to load target normalized count from Panel of Normals input file.\n";
    linalg::Matrix stored;
    int64_t rows = 0, cols = 0;
    if (all) {
      if (!file.readTransposed(dataset, stored)) refuse(failure, path);
      rows = stored.rows();
      cols = stored.cols();
    } else {
      if (!file.readExtent(dataset, 2, false, extent)) refuse(failure, path);
      rows = static_cast<int64_t>(extent[1]);
      cols = static_cast<int64_t>(extent[0]);
    }
    if (cols != static_cast<int64_t>(sampleCount) || rows != static_cast<int64_t>(targets.size())) shape(mismatch);
    if (rows == 0 || cols == 0) shape(empty);
    std::unique_ptr<TargetWeightMatrix> out;
    if (all) {
      out = std::make_unique<TargetWeightMatrix>(std::move(stored));
      out->computeMedians("all");
      for (const std::string& s : sampleNames) out->sampleNames.push_back(storage->names.emplace_back(s).c_str());
    } else {
      out = std::make_unique<TargetWeightMatrix>(static_cast<int32_t>(rows), 0);
    }
    out->targets = targets;
    return std::make_pair(std::move(out), static_cast<int32_t>(cols));
  };
  storage->fnt = matrixOf(kFntControlMatrix, samples, fSampleCount, fTargets,
                          "the normalised-coverage matrix does not match its sample and target names",
                          "the normalised-coverage matrix is empty")
                     .first;
  if (targetFactors.size() != fTargets.size()) shape("the target factors do not match the targets");
  auto [l, lColumns] = matrixOf(kLogNormals, panelSamples, lSampleCount, lTargets,
                                "the log-normal matrix does not match its sample and target names",
                                "the log-normal matrix is empty");
  storage->logNormals = std::move(l);
  m = storage->logNormals->rows();
  n = lColumns;
  if (varianceCount != static_cast<size_t>(m)) shape("the target variances do not match the panel targets");

  const std::string pinvPath = join(kLogNormalsPinv, kBlock0Values);
  const char* pinvFailure = "Failed to load target count inverse matrix from Panel of Normals input file.\n";
  int64_t pinvRows = 0, pinvCols = 0;
  if (dumped) {
    if (!file.readMatrix(pinvPath, logNormalsPinv)) refuse(pinvFailure, path);
    pinvRows = logNormalsPinv.rows();
    pinvCols = logNormalsPinv.cols();
  } else {
    if (!file.readExtent(pinvPath, 2, false, extent)) refuse(pinvFailure, path);
    pinvRows = static_cast<int64_t>(extent[0]);
    pinvCols = static_cast<int64_t>(extent[1]);
  }
  // Both [k, m] row by row: the m x k panel transposed, and the k x m
  // pseudo-inverse. Kept in the file, their extents now; their values once
  // the shapes agree.
  const std::string ponPath = join(kReducedPon, kBlock0Values), ponPinvPath = join(kReducedPonPinv, kBlock0Values);
  const char* ponFailure = "Failed to load reduced target count matrix from Panel of Normals input file.\n";
  const char* ponPinvFailure = "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n";
  int64_t ponRows = 0, ponCols = 0, ponPinvRows = 0, ponPinvCols = 0;
  if (kept) {
    if (!file.readExtent(ponPath, 2, false, extent)) refuse(ponFailure, path);
    ponRows = static_cast<int64_t>(extent[1]);
    ponCols = static_cast<int64_t>(extent[0]);
    if (!file.readExtent(ponPinvPath, 2, false, extent)) refuse(ponPinvFailure, path);
    ponPinvRows = static_cast<int64_t>(extent[0]);
    ponPinvCols = static_cast<int64_t>(extent[1]);
  } else {
    if (!file.readTransposed(ponPath, reducedPon)) refuse(ponFailure, path);
    if (!file.readMatrix(ponPinvPath, reducedPonPinv)) refuse(ponPinvFailure, path);
    ponRows = reducedPon.rows();
    ponCols = reducedPon.cols();
    ponPinvRows = reducedPonPinv.rows();
    ponPinvCols = reducedPonPinv.cols();
  }
  if (pinvRows != n || pinvCols != m) shape("the pseudo-inverse does not match the log-normal matrix");
  k = static_cast<int32_t>(std::min<int64_t>(ponPinvRows, INT32_MAX));
  if (k < 1 || k > std::min(m, n) || ponCols != k || ponRows != m || ponPinvCols != m)
    shape("the reduced panel and its pseudo-inverse do not match the panel targets");
  // What the projection reads later must be what is stored now.
  if (kept) {
    file.pin(ponPath);
    file.pin(ponPinvPath);
  }
  // Every value is checked before the run counts a read.
  if (parts == Parts::call && (!file.readBlocks(ponPath, nullptr) || !file.readBlocks(ponPinvPath, nullptr)))
    refuse(ponFailure, path);

  const std::string singularPath = join(kSingularValues, kBlock0Values);
  singularCount = -1;
  if (dumped) {
    if (file.readDoubles(singularPath, singularValues)) {
      if (singularValues.size() != static_cast<size_t>(std::min(m, n)))
        shape("the singular values do not match the log-normal matrix");
      singularCount = static_cast<int32_t>(singularValues.size());
    }
  } else if (file.readExtent(singularPath, 1, false, extent, false) &&
             extent[0] != static_cast<unsigned long long>(std::min(m, n))) {
    shape("the singular values do not match the log-normal matrix");
  }
  fntControlMatrix = storage->fnt.get();
  logNormals = storage->logNormals.get();
  owner = true;
  if (kept) storage->file = std::move(opened);
  else file.close();
}

PanelOfNormals::Storage::Storage() = default;
PanelOfNormals::Storage::~Storage() = default;

void PanelOfNormals::project(const linalg::Matrix& x, linalg::Matrix& betaHats, linalg::Matrix& explained) const {
  const auto lock = libraryLock();
  if (!storage || !storage->file) {
    betaHats = linalg::multiply(reducedPonPinv, x);
    explained = linalg::multiply(reducedPon, betaHats);
    return;
  }
  using namespace pon_layout;
  if (x.rows() != m)
    throw std::invalid_argument(
        format_text("linalg: cannot multiply a %dx%d matrix by a %dx%d one", k, m, x.rows(), x.cols()));
  PanelOfNormalsFile& file = *storage->file;
  file.requireUnchanged();
  const std::string& path = file.path();
  const int s = x.cols();
  // Each element sums its terms in ascending order from 0.0, as
  // linalg::multiply does: the blocks of a row come from its first column
  // to its last, and the row blocks in order.
  auto inside = [&](const std::string& dataset, hsize_t row, hsize_t col, hsize_t rows, hsize_t cols) {
    if (row + rows > static_cast<hsize_t>(k) || col + cols > static_cast<hsize_t>(m))
      refuse(format_text("Dataset at %s changed while the run read it.", dataset.c_str()), path);
  };
  // One pass over a [k, m] dataset: each value with its row j and column t.
  auto pass = [&](const std::string& dataset, const char* failure, const auto& use) {
    if (!file.readBlocks(dataset, [&](hsize_t row, hsize_t col, hsize_t rows, hsize_t cols, const double* values) {
          inside(dataset, row, col, rows, cols);
          for (hsize_t r = 0; r < rows; ++r)
            for (hsize_t c = 0; c < cols; ++c)
              use(static_cast<int>(row + r), static_cast<int>(col + c), values[r * cols + c]);
        }))
      refuse(failure, path);
  };
  betaHats = linalg::Matrix(k, s);
  pass(join(kReducedPonPinv, kBlock0Values),
       "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n",
       [&](int j, int t, double v) {
         for (int q = 0; q < s; ++q) betaHats(j, q) += v * x(t, q);
       });
  explained = linalg::Matrix(m, s);
  pass(join(kReducedPon, kBlock0Values), "Failed to load reduced target count matrix from Panel of Normals input file.\n",
       [&](int j, int t, double v) {
         for (int q = 0; q < s; ++q) explained(t, q) += v * betaHats(j, q);
       });
  // A file written in place during the passes may have given some blocks
  // of another panel.
  file.requireUnchanged();
}
