// The second reader of the panel file (panel_raw_check.h): its bytes at
// given places, the global heap's collections, chunks unfiltered, type
// messages and the digest of stored bytes.

#include "algo/cnv/panel_raw_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>
#if H5_VERSION_GE(1, 12, 0)
#include <H5VLnative.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/error.h"

namespace pon_raw {

namespace {

uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return h;
}
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;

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

// Filters a reader of references can undo: those h5py and h5repack offer
// for any type (gzip, shuffle) and the checksum the writer adds.
bool undoable(H5Z_filter_t filter) {
  return filter == H5Z_FILTER_FLETCHER32 || filter == H5Z_FILTER_DEFLATE || filter == H5Z_FILTER_SHUFFLE;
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

}  // namespace

uint64_t stringsChecksum(std::string_view bytes) { return fnv1a(kFnvBasis, bytes); }
uint64_t stringsChecksum(const std::vector<std::string>& values) {
  uint64_t h = kFnvBasis;
  for (const std::string& v : values) h = fnv1a(h, {v.c_str(), v.size() + 1});
  return h;
}

void HeapCollection::index(const std::vector<unsigned char>& c) {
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

std::string checkHeapReferences(int fd, hid_t fileId, hid_t setId, hsize_t count,
                                std::vector<unsigned char>& window, HeapCache& cache,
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
  const HeapCache::Slot* slot = nullptr;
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

}  // namespace pon_raw
