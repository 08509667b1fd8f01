// The panel file's second reader: strings whose heap references or heap
// collections are damaged, scattered or out of the writer's order, flipped
// bits anywhere in a written panel and in the type messages and references
// of an older one are refused naming the file, or load as written; every
// layout of the same datasets loads the same. The heap collection's index
// and the unfiltering of a chunk of references alone, on damaged bytes.

#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/panel.h"
#include "algo/cnv/panel_file.h"
#include "algo/cnv/panel_raw_check.h"
#include "panel_fixture.h"
#include "test_support.h"

namespace {

using namespace pontest;

// One load of a damaged panel: its text when it loads (`onLoad` sees the
// panel too), else the refusal's text, which must be an input error.
struct DamagedLoad {
  bool loaded = false;
  PanelText got;
  std::string message;
};

DamagedLoad loadDamaged(const std::string& path, const std::string& where,
                        const std::function<void(const PanelOfNormals&, const PanelText&)>& onLoad = {},
                        PanelOfNormals::Parts parts = PanelOfNormals::Parts::all) {
  DamagedLoad r;
  stderrOf([&] {
    try {
      PanelOfNormals panel(path, parts);
      r.got = textOf(panel);
      r.loaded = true;
      if (onLoad) onLoad(panel, r.got);
    } catch (const ComponentError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::input) << where;
      r.message = e.detail();
    } catch (const std::exception& e) {
      ADD_FAILURE() << where << ": " << e.what();
    }
  });
  if (!r.loaded) {
    EXPECT_NE(r.message.find(path), std::string::npos) << where << ": " << r.message;
  }
  return r;
}

// Offsets of `body` in `bytes`.
std::vector<size_t> findAll(const std::string& bytes, const std::string& body) {
  std::vector<size_t> at;
  for (size_t i = bytes.find(body); i != std::string::npos; i = bytes.find(body, i + 1)) at.push_back(i);
  return at;
}

// The same datasets load the same from every layout a panel may have: as
// written now (checksummed headers and chunks), as this program wrote
// panels before, with version-2 headers over values in one piece, and as
// h5py writes them with its newest format, plain or compressed.
TEST(CnvPanelRawCheck, EveryLayoutOfTheSameDatasetsLoads) {
  TempDir dir;
  PanelFixture fx;
  const std::string written = dir.path("written.h5");
  fx.panel->save(written);
  const PanelText original = textOf(PanelOfNormals(written));
  rewrite(written, dir.path("v1.h5"), false);
  rewrite(written, dir.path("v2.h5"), true);
  std::vector<std::string> layouts = {written, dir.path("v1.h5"), dir.path("v2.h5")};
  // The panel copied by h5py, each dataset `o` created with the keywords
  // `filters` gives.
  auto h5pyCopy = [&](const std::string& filters, const std::string& to) {
    const ProgramResult copy = runProgram(
        "/usr/bin/python3",
        {"-c",
         std::string("import h5py, sys\n"
                     "def copy(name, o):\n"
                     "    if isinstance(o, h5py.Dataset):\n"
                     "        b.create_dataset(name, data=o[()], dtype=o.dtype, **(") +
             filters +
             " if o.size else {}))\n"
             "with h5py.File(sys.argv[1], 'r') as a, h5py.File(sys.argv[2], 'w', libver='latest') as b:\n"
             "    a.visititems(copy)\n",
         written, to});
    ASSERT_EQ(copy.exit_code, 0) << copy.err;
  };
  if (runProgram("/usr/bin/python3", {"-c", "import h5py"}).exit_code == 0) {
    // As h5py writes them, and compressed as h5py and h5repack compress
    // (gzip after shuffle; gzip with a checksum on the numbers, which the
    // library does not put on strings).
    for (const char* filters : {"{}", "dict(compression='gzip', shuffle=True)",
                                "dict(compression='gzip', compression_opts=9, fletcher32=o.dtype.kind != 'O')"}) {
      const std::string to = dir.path("h5py" + std::to_string(layouts.size()) + ".h5");
      h5pyCopy(filters, to);
      layouts.push_back(to);
    }
    // Strings compressed by lzf, which no reader of references here undoes,
    // are refused naming the filter, beside the numbers it reads.
    const std::string lzf = dir.path("lzf.h5");
    h5pyCopy("dict(compression='lzf' if o.dtype.kind == 'O' else 'gzip')", lzf);
    for (const auto parts : {PanelOfNormals::Parts::all, PanelOfNormals::Parts::call})
      EXPECT_EQ(loadError(lzf, nullptr, parts),
                "Dataset at /raw_targets/index stores its strings with the lzf filter, which this program does not "
                "read: store them in one piece or in chunks filtered by gzip, shuffle or Fletcher-32 alone.\n" +
                    lzf);
  }
  for (const std::string& path : layouts) {
    const PanelText got = textOf(PanelOfNormals(path));
    EXPECT_EQ(got.call, original.call) << path;
    EXPECT_EQ(got.used, original.used) << path;
    EXPECT_EQ(got.raw, original.raw) << path;
    EXPECT_EQ(got.fOnlySamples, original.fOnlySamples) << path;
    // A call reads its part alone, the same from every layout.
    const PanelText call = textOf(PanelOfNormals(path, PanelOfNormals::Parts::call));
    EXPECT_EQ(call.call, original.call) << path;
    EXPECT_EQ(call.raw, original.raw) << path;
  }
}

// The reader keeps the last 16 heap collections it read: references that
// come back to one (reversed, say) cost nothing more, but a damaged file
// whose references jump among more collections than that, again and again,
// is refused once its reads pass a budget of the file's size, never read
// for hours.
TEST(CnvPanelRawCheck, StringsScatteredOverTheHeapAreRefused) {
  TempDir dir;
  const std::string path = dir.path("strings.h5");
  const int count = 60000;
  std::vector<std::string> strings;
  for (int i = 0; i < count; ++i) strings.push_back("s" + std::to_string(i));
  {
    PanelOfNormalsFile file(path, PanelOfNormalsFile::Mode::truncate);
    file.writeStrings("/g", "/written", strings);
    file.writeStrings("/g", "/reversed", strings);
    file.writeStrings("/g", "/scattered", strings);
    file.close();
  }
  std::string bytes = test_support::readFile(path);
  auto offsetOf = [&](const char* dataset) {
    H5::H5File file(path, H5F_ACC_RDONLY);
    return static_cast<size_t>(H5Dget_offset(file.openDataSet(dataset).getId()));
  };
  const size_t written = offsetOf("/g/written"), reversed = offsetOf("/g/reversed"),
               scattered = offsetOf("/g/scattered");
  // The written references by collection (address: bytes 4 to 11).
  std::map<std::string, std::vector<size_t>> byCollection;
  for (int i = 0; i < count; ++i) byCollection[bytes.substr(written + 16 * i + 4, 8)].push_back(written + 16 * i);
  ASSERT_GT(byCollection.size(), 16u);
  size_t to = scattered;
  for (size_t k = 0; to < scattered + 16u * count; ++k)
    for (auto& [collection, refs] : byCollection)
      if (k < refs.size() && to < scattered + 16u * count) {
        bytes.replace(to, 16, bytes.substr(refs[k], 16));
        to += 16;
      }
  for (int i = 0; i < count; ++i) bytes.replace(reversed + 16 * i, 16, bytes.substr(written + 16 * (count - 1 - i), 16));
  test_support::writeFile(path, bytes);

  PanelOfNormalsFile file(path, PanelOfNormalsFile::Mode::read);
  std::vector<std::string> got;
  ASSERT_TRUE(file.readStrings("/g/written", got));
  EXPECT_EQ(got, strings);
  // Its checksum is the written order's: the refusal is the reversed
  // order's, after every reference was read.
  std::string message;
  try {
    file.readStrings("/g/reversed", got);
  } catch (const ComponentError& e) {
    message = e.detail();
  }
  EXPECT_EQ(message, "Dataset at /g/reversed is damaged: its strings do not match their checksum.\n" + path);
  message.clear();
  try {
    file.readStrings("/g/scattered", got);
  } catch (const ComponentError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::input);
    message = e.detail();
  }
  EXPECT_NE(message.find("Dataset at /g/scattered is damaged: string "), std::string::npos) << message;
  EXPECT_NE(message.find(" names collections out of any order a writer makes.\n" + path), std::string::npos)
      << message;
}

// Strings sit in the file's global heap, which the library reads without
// checking: damaged heap bytes must give an error naming the panel, never a
// crash or a wrong target name.
TEST(CnvPanelRawCheck, DamagedStringHeapIsRefused) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  const std::string bytes = test_support::readFile(saved);
  const size_t heap = bytes.find("GCOL");
  ASSERT_NE(heap, std::string::npos);
  // The first object: index (2 bytes), reference count (2), reserved (4),
  // size (8), after the 16-byte collection header.
  const size_t object = heap + 16;
  struct Case {
    const char* what;
    size_t at;
    char value;
    const char* message;
  };
  const Case cases[] = {
      {"signature", heap, 'X', "names no heap collection"},
      {"collection size", heap + 15, '\x7f', "names a collection past the file's end"},
      {"object size", object + 15, '\x7f', "names a damaged heap collection"},
      {"object size by one", object + 8, '\x01', "does not match its heap object"},
      {"object index", object, '\x7f', "names no heap object"},
      // The second object given the first one's index.
      {"object index repeated", object + 16 + ((static_cast<unsigned char>(bytes[object + 8]) + 7) & ~7u), '\x01',
       "names a damaged heap collection"},
  };
  for (const Case& c : cases) {
    std::string damaged = bytes;
    damaged[c.at] = c.value;
    if (damaged[c.at] == bytes[c.at]) damaged[c.at] ^= 0x40;
    const std::string path = dir.path("bad.h5");
    test_support::writeFile(path, damaged);
    const std::string message = loadError(path);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find(path), std::string::npos) << c.what;
  }
}

// Every byte of a panel as written now, flipped in one bit (turn by turn,
// so each bit position comes up every eight bytes; all eight per byte take
// minutes): the damaged panel is refused naming
// it, or loads exactly as written (a bit the reader never uses). Headers
// and chunk indexes carry the library's checksums, values their chunk's,
// strings the writer's checksum attribute; the heap's structure is checked
// by the reader before the library follows a reference.
TEST(CnvPanelRawCheck, EveryFlippedBitOfAWrittenPanelIsRefusedOrUnused) {
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  const std::string bytes = test_support::readFile(saved);
  const PanelText original = textOf(PanelOfNormals(saved));
  const std::string path = dir.path("flipped.h5");
  int refused = 0, same = 0;
  std::string damaged = bytes;
  // Under the sanitizers every allocation here unwinds its whole stack (so
  // the library's own leak is matched by its frames): there every 11th byte
  // is flipped, the bit still turning with the byte.
  const size_t step = kSanitizedBuild ? 11 : 1;
  for (size_t at = 0; at < bytes.size(); at += step) {
    const unsigned bit = at % 8;
    damaged[at] = static_cast<char>(bytes[at] ^ (1u << bit));
    test_support::writeFile(path, damaged);
    damaged[at] = bytes[at];
    const std::string where = format_text("byte %zu bit %u", at, bit);
    // A call reads less of the panel: refused too, or what it reads as
    // written. (It checks the reduced panel as it projects: the checks of
    // a call that checks it in the load are the same.)
    const DamagedLoad call = loadDamaged(path, where + " (call)", {}, PanelOfNormals::Parts::callInOnePass);
    if (call.loaded) {
      EXPECT_EQ(call.got.call, original.call) << where;
      EXPECT_EQ(call.got.raw, original.raw) << where;
    }
    const DamagedLoad load = loadDamaged(path, where);
    if (!load.loaded) {
      ++refused;
      continue;
    }
    const PanelText& got = load.got;
    EXPECT_EQ(got.call, original.call) << where;
    EXPECT_EQ(got.used, original.used) << where;
    EXPECT_EQ(got.raw, original.raw) << where;
    EXPECT_EQ(got.fOnlySamples, original.fOnlySamples) << where;
    ++same;
  }
  EXPECT_GT(refused, 0);
  RecordProperty("flips", format_text("%d refused, %d loaded as written", refused, same));
}

// A flipped bit in a dataset's datatype message or in a string's heap
// reference, byte by byte over a saved panel: each damaged panel is
// refused naming it, or loads as the panel it was; or it differs only
// where no call can use it: in a raw target (which the call's match with
// its target file then refuses) or in the name of a sample of F that L
// leaves out (a label only).
TEST(CnvPanelRawCheck, FlippedTypeAndReferenceBitsAreRefusedOrHarmless) {
  TempDir dir;
  PanelFixture fx;
  // Panels as this program wrote them before, without checksums.
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(dir.path("written.h5"));
  rewrite(dir.path("written.h5"), saved, false);
  const std::string bytes = test_support::readFile(saved);
  const PanelText original = textOf(PanelOfNormals(saved));

  // The datatype messages the writer stores: 24 bytes each, doubles and
  // variable-length strings.
  const std::string doubleType("\x11\x20\x3f\x00\x08\x00\x00\x00\x00\x00\x40\x00\x34\x0b\x00\x34\xff\x03\x00\x00"
                               "\x00\x00\x00\x00",
                               24);
  const std::string stringType("\x19\x01\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\x01\x00\x00\x00\x00\x00\x08\x00"
                               "\x00\x00\x00\x00",
                               24);
  // Each byte is flipped in one bit, turn by turn, and in all eight where
  // the most can go wrong: the first type message of each kind, and the
  // low byte of each reference's object index (a neighbouring object).
  std::vector<std::pair<size_t, unsigned>> flips;  // offset, bits to flip
  auto walk = [&](size_t offset, size_t length, const std::function<bool(size_t)>& allBits) {
    for (size_t i = 0; i < length; ++i) {
      const bool all = allBits(i);
      for (unsigned bit = 0; bit < 8; ++bit)
        if (all || bit == i % 8) flips.emplace_back(offset + i, 1u << bit);
    }
  };
  std::vector<size_t> types = findAll(bytes, doubleType), strings = findAll(bytes, stringType);
  ASSERT_EQ(types.size() + strings.size(), 18u) << "one type message per dataset";
  types.insert(types.end(), strings.begin(), strings.end());
  for (size_t at : types) {
    const bool first = at == types.front() || at == strings.front();
    walk(at, 24, [first](size_t) { return first; });
  }
  // The 16-byte heap references of every string dataset: length (4 bytes),
  // collection address (8), object index (4).
  {
    H5::H5File file(saved, H5F_ACC_RDONLY);
    for (const char* d : kDatasets) {
      H5::DataSet set = file.openDataSet(d);
      if (set.getTypeClass() != H5T_STRING) continue;
      hsize_t n = 0;
      set.getSpace().getSimpleExtentDims(&n);
      walk(static_cast<size_t>(H5Dget_offset(set.getId())), static_cast<size_t>(n) * 16,
           [](size_t i) { return i % 16 == 12; });
    }
  }

  const std::string path = dir.path("flipped.h5");
  int refused = 0, same = 0, harmless = 0;
  for (const auto& [at, mask] : flips) {
    {
      {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ mask);
        test_support::writeFile(path, damaged);
        const std::string where = format_text("byte %zu xor %02x", at, mask);
        const DamagedLoad load = loadDamaged(path, where, [&](const PanelOfNormals& panel, const PanelText& got) {
          // What the call then does with changed raw targets: its targets
          // are the original ones.
          if (got.raw != original.raw && panel.holdsTargetsOf(fx.raw))
            ADD_FAILURE() << where << ": changed raw targets are accepted";
        });
        if (!load.loaded) {
          ++refused;
          continue;
        }
        const PanelText& got = load.got;
        ASSERT_EQ(got.call, original.call) << where;
        ASSERT_EQ(got.used, original.used) << where;
        if (got.raw == original.raw && got.fOnlySamples == original.fOnlySamples) ++same;
        else ++harmless;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(same, 0);
  RecordProperty("flips", format_text("%d refused, %d loaded the same, %d changed only labels or raw targets", refused,
                                      same, harmless));
}


// A heap collection's bytes: the 16-byte header ("GCOL", version 1, its
// size), each object (index, reference count, reserved, size, data padded
// to 8 bytes), and free space of index 0 whose size is every byte left.
struct CollectionBytes {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(16, 0);
  void put(uint64_t value, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  }
  CollectionBytes& object(uint64_t index, const std::string& data, uint64_t size) {
    put(index, 2);
    put(1, 2);
    put(0, 4);
    put(size, 8);
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize(bytes.size() + ((data.size() + 7) / 8 * 8 - data.size()), 0);
    return *this;
  }
  // The collection closed by 48 bytes of free space, its size field
  // `extra` bytes off.
  std::vector<unsigned char> closed(int64_t extra = 0) {
    const uint64_t at = bytes.size();
    put(0, 2);
    put(0, 6);
    put(static_cast<uint64_t>(48 + extra), 8);
    bytes.resize(at + 48, 0);
    std::memcpy(bytes.data(), "GCOL\x01\0\0\0", 8);
    const uint64_t size = bytes.size();
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<unsigned char>(size >> (8 * i));
    return bytes;
  }
};

TEST(CnvPanelRawCheck, HeapCollectionIndexesOnlyWholeObjects) {
  pon_raw::HeapCollection c;
  c.index(CollectionBytes().object(1, "abc", 3).object(3, "ninebytes", 9).closed());
  ASSERT_FALSE(c.damaged);
  ASSERT_EQ(c.sizes.size(), 4u);
  EXPECT_EQ(c.sizes[1], 3u);
  EXPECT_EQ(c.sizes[2], pon_raw::HeapCollection::kNone);
  EXPECT_EQ(c.sizes[3], 9u);
  EXPECT_EQ(c.offsets[1], 32u);
  EXPECT_EQ(c.offsets[3], 56u);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  } damaged[] = {
      {"an index held twice", CollectionBytes().object(1, "abc", 3).object(1, "def", 3).closed()},
      {"an object past the end", CollectionBytes().object(1, "abc", 3).object(2, "def", 1000).closed()},
      {"short free space", CollectionBytes().object(1, "abc", 3).closed(-8)},
      {"long free space", CollectionBytes().object(1, "abc", 3).closed(8)},
  };
  for (const Case& d : damaged) {
    c.index(d.bytes);
    EXPECT_TRUE(c.damaged) << d.what;
  }
  // The storage of the last collection indexed serves the next.
  c.index(CollectionBytes().object(2, "xy", 2).closed());
  EXPECT_FALSE(c.damaged);
  EXPECT_EQ(c.sizes[1], pon_raw::HeapCollection::kNone);
  EXPECT_EQ(c.sizes[2], 2u);
}

// A chunk of two 16-byte references, stored through each filter a reader
// of references undoes; damage to it is refused, a filter the chunk
// skipped (its mask) is left out.
TEST(CnvPanelRawCheck, ChunksOfReferencesUnfilter) {
  std::vector<unsigned char> refs(32);
  for (size_t i = 0; i < refs.size(); ++i) refs[i] = static_cast<unsigned char>(3 * i + 1);
  std::vector<unsigned char> shuffled(32);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 16; ++j) shuffled[j * 2 + i] = refs[i * 16 + j];
  auto deflate = [](const std::vector<unsigned char>& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::vector<unsigned char> out(size);
    EXPECT_EQ(compress(out.data(), &size, in.data(), static_cast<uLong>(in.size())), Z_OK);
    out.resize(size);
    return out;
  };
  auto withChecksum = [](std::vector<unsigned char> in) {
    in.insert(in.end(), {1, 2, 3, 4});
    return in;
  };
  const std::vector<unsigned char> shortOne(refs.begin(), refs.begin() + 16);
  std::vector<unsigned char> garbage = deflate(refs);
  garbage[garbage.size() / 2] ^= 0xff;
  const H5Z_filter_t fletcher = H5Z_FILTER_FLETCHER32, shuffle = H5Z_FILTER_SHUFFLE, gzip = H5Z_FILTER_DEFLATE;
  struct Case {
    const char* what;
    std::vector<H5Z_filter_t> pipeline;
    unsigned mask;
    std::vector<unsigned char> stored;
    bool undone;
  } cases[] = {
      {"none", {}, 0, refs, true},
      {"checksum", {fletcher}, 0, withChecksum(refs), true},
      {"shuffle", {shuffle}, 0, shuffled, true},
      {"gzip", {gzip}, 0, deflate(refs), true},
      {"shuffle, gzip, checksum", {shuffle, gzip, fletcher}, 0, withChecksum(deflate(shuffled)), true},
      {"gzip skipped", {shuffle, gzip}, 2, shuffled, true},
      {"checksum cut", {fletcher}, 0, {1, 2, 3}, false},
      {"shuffled chunk short", {shuffle}, 0, shortOne, false},
      {"gzip damaged", {gzip}, 0, garbage, false},
      {"gzip of fewer references", {gzip}, 0, deflate(shortOne), false},
      {"gzip not applied", {gzip}, 0, refs, false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> chunk = c.stored;
    EXPECT_EQ(pon_raw::unfilterChunk(c.pipeline, c.mask, 2, chunk), c.undone) << c.what;
    if (c.undone) {
      EXPECT_EQ(chunk, refs) << c.what;
    }
  }
}

}  // namespace
