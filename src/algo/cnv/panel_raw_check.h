#pragma once
// The panel file read a second time, from its own bytes, beside the HDF5
// library: what the library would follow or decode without a check of its
// own is checked here first. The file's bytes at given places, the global
// heap's collections behind a string dataset's references, its chunks
// unfiltered, a dataset's type message in a header without a checksum, and
// a digest of a dataset's stored bytes that sees the file rewritten in
// place. Also the checksum the writer stores with a string dataset. Every
// function here is called under the library's lock (panel_library.h) with
// the descriptor the library reads the file through, so both see one file
// whatever happens to its path. Damage is said in a text that the file
// layer (panel_file.h) refuses naming the dataset and the file.

#include <hdf5.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "algo/cnv/string_column.h"

namespace pon_raw {

// The strings of a dataset live in the file's global heap, which carries
// no checksum: the writer stores one of its own as an attribute of the
// dataset (in its header, which the library checksums), FNV-1a over each
// string and its terminating zero. Panels written before have none.
inline constexpr const char* kStringsChecksum = "strings_fnv1a64";
// `bytes`: every string followed by its zero.
uint64_t stringsChecksum(std::string_view bytes);
uint64_t stringsChecksum(const std::vector<std::string>& values);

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

  // Indexes `c` (the whole collection, its 16-byte header first), reusing
  // the storage of the last collection indexed.
  void index(const std::vector<unsigned char>& c);
};

// The heap collections a panel's strings were last taken from, each with
// its bytes and index: a dataset's strings lie in its collections in order,
// so a few kept cover any reference that comes back to one. Kept with the
// open file, so the memory of one dataset serves the next.
struct HeapCache {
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

// One stored chunk of `elements` references back as written: the filters
// of `pipeline` undone in reverse order, those the chunk skipped (its
// mask) left out. The Fletcher-32 checksum is only taken off: the library
// verifies it as it reads the strings. False when a filter cannot be
// undone (damage).
bool unfilterChunk(const std::vector<H5Z_filter_t>& pipeline, unsigned mask, hsize_t elements,
                   std::vector<unsigned char>& chunk);

// Variable-length strings live in the file's global heap, and the library
// follows a string's heap reference without checking it: a damaged panel
// can make it read past its buffers. (The checksum of a chunk covers the
// references, not the heap.) So each reference of a string dataset is
// checked here first against the file's own bytes: the collection lies
// inside the file and carries its signature, and holds an object of that
// index whose size is the string's length. Returns an empty text when every
// reference is sound, else what is wrong; `unreadFilter` is set to the name
// of a filter of the strings' chunks that no reader here undoes (a layout
// refused as such, not damage). `window` is the memory the references are
// read through, kept by the caller for the next dataset.
//
// When the references lie in one piece (as every writer of panels stores
// them) and none is a null string, the strings are taken here from the
// collections just checked, into `out`, and `decoded` is set: the library's
// own read would allocate and free each one again (millions at exome
// scale). Each is the object's bytes up to its first zero, as the library
// gives it.
std::string checkHeapReferences(int fd, hid_t fileId, hid_t setId, hsize_t count, std::vector<unsigned char>& window,
                                HeapCache& cache, StringColumn& out, bool& decoded, std::string& unreadFilter);

// A digest of the stored bytes of the open dataset `set`, as a reader of its
// values meets them: where a chunk ends in the Fletcher-32 checksum of its
// bytes (the last filter applied), that checksum, since the library checks
// the chunk against it on every read; else all its bytes. With the place
// and size of each piece, so any rewrite of them shows. `whole`: some piece
// was read whole (no checksum of its own). False when the storage cannot be
// described (damage).
bool storedDigest(int fd, hid_t fileId, hid_t set, int rank, const std::vector<hsize_t>& dims, uint64_t& digest,
                  bool& whole);

// The library decodes a dataset's type message as it opens the dataset, and
// a damaged message can make it read past its own buffers before any check
// of ours runs. So in a version-1 object header, which has no checksum,
// the message is read from the file's bytes first and must be the
// writer's, byte for byte (`type`: H5T_FLOAT for numbers, H5T_STRING for
// strings). Returns an empty text when it is, kOtherType when the header is
// whole but the type another, kOtherClass when it is not even of the
// writer's class (a string where numbers belong), else what is damaged.
inline constexpr const char* kOtherType = "another type";
inline constexpr const char* kOtherClass = "another class";
std::string checkTypeMessage(int fd, hid_t fileId, const std::string& dataset, H5T_class_t type);

}  // namespace pon_raw
