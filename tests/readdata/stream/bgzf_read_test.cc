// Reading block-gzip files written by the external bgzip, positioning by
// virtual offset, and damaged input.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/stream_test_util.h"
#include "test_support.h"

using namespace stream_test;

namespace {

struct BlockInfo {
  int64_t addr;       // file offset of the member
  int64_t data_start; // uncompressed offset of its first byte
  int size;           // member size
  int isize;          // payload length
};

std::vector<BlockInfo> blockChain(const std::string& file) {
  std::vector<BlockInfo> blocks;
  int64_t addr = 0, data = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  while (addr + kBgzfHeaderSize <= static_cast<int64_t>(file.size())) {
    int size = bgzfLoad16(p + addr + 16) + 1;
    int isize = static_cast<int>(bgzfLoad32(p + addr + size - 4));
    blocks.push_back({addr, data, size, isize});
    addr += size;
    data += isize;
  }
  return blocks;
}

std::unique_ptr<BGZFHandle> openReader(const std::string& path) {
  auto h = std::make_unique<BGZFHandle>();
  EXPECT_EQ(h->openFile(path.c_str(), "r"), 0);
  return h;
}

// A reader on path, or a duplicate of one (which reads its blocks with
// pread through a read-ahead buffer of its own instead of the stdio stream).
struct Opened {
  std::unique_ptr<BGZFHandle> file;
  std::unique_ptr<IOHandle> copy;
  IOHandle* operator->() const { return copy ? copy.get() : file.get(); }
  IOHandle& operator*() const { return *operator->(); }
};

Opened openAs(const std::string& path, bool duplicate) {
  Opened o{openReader(path), nullptr};
  if (duplicate) {
    o.copy.reset(o.file->dup());
    EXPECT_NE(o.copy, nullptr);
  }
  return o;
}

constexpr bool kBothReaders[] = {false, true};

std::string readAll(IOHandle& h, size_t piece) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    int64_t got = h.read(buf.data(), piece);
    EXPECT_GE(got, 0) << h.error_string();
    if (got <= 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

class BgzipFile : public ::testing::Test {
 protected:
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("bgzip");
    data_ = textLines(300000, 7);
    writeFile(dir_.file("in.txt"), data_);
    ASSERT_EQ(run("bgzip -c '" + dir_.file("in.txt") + "' > '" + path() + "'"), 0);
    compressed_ = readFile(path());
    blocks_ = blockChain(compressed_);
    ASSERT_GE(blocks_.size(), 5u);  // several payload blocks plus the end marker
  }
  std::string path() const { return dir_.file("in.txt.gz"); }
  int64_t virtualOffset(int64_t data_pos) const {
    for (size_t i = blocks_.size(); i-- > 0;)
      if (blocks_[i].data_start <= data_pos && blocks_[i].isize > 0) return blocks_[i].addr << 16 | (data_pos - blocks_[i].data_start);
    return 0;
  }

  ScratchDir dir_;
  std::string data_, compressed_;
  std::vector<BlockInfo> blocks_;
};

TEST_F(BgzipFile, ReadsBackByteForByteInAnyPieceSize) {
  for (size_t piece : {1u, 7u, 4096u, 65280u, 65536u, 1u << 20}) {
    auto h = openReader(path());
    EXPECT_EQ(readAll(*h, piece), data_) << "piece " << piece;
    EXPECT_EQ(h->error(), 0);
  }
}

TEST_F(BgzipFile, ReadUntilReturnsLinesAcrossBlockEnds) {
  auto h = openReader(path());
  std::string joined;
  char line[4096];
  int64_t got;
  size_t lines = 0;
  while ((got = h->read_until(line, sizeof line, '\n')) > 0) {
    joined.append(line, got);
    ASSERT_TRUE(line[got - 1] == '\n' || joined.size() == data_.size());
    ++lines;
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(joined, data_);
  EXPECT_GT(lines, 1000u);

  // A count reached before the delimiter gives exactly that many bytes.
  auto again = openReader(path());
  EXPECT_EQ(again->read_until(line, 5, '\n'), 5);
  EXPECT_EQ(std::string(line, 5), data_.substr(0, 5));
}

TEST_F(BgzipFile, SeeksByVirtualOffsetAtAndAcrossBlockEnds) {
  for (bool duplicate : kBothReaders) {
    SCOPED_TRACE(duplicate ? "duplicate" : "reader");
    auto h = openAs(path(), duplicate);
    std::vector<int64_t> positions = {0, 1};
    for (const auto& b : blocks_) {
      if (b.isize == 0) continue;
      positions.push_back(b.data_start);
      positions.push_back(b.data_start + b.isize - 1);
      positions.push_back(b.data_start + b.isize - 50);
    }
    positions.push_back(static_cast<int64_t>(data_.size()) - 1);
    // Forward, then backward, so both cache directions are exercised.
    std::vector<int64_t> order = positions;
    order.insert(order.end(), positions.rbegin(), positions.rend());
    for (int64_t pos : order) {
      ASSERT_EQ(h->seek(virtualOffset(pos), 0), 0) << pos;
      char buf[120];
      int64_t want = std::min<int64_t>(sizeof buf, data_.size() - pos);
      ASSERT_EQ(h->read(buf, sizeof buf), want) << pos;
      EXPECT_EQ(std::string(buf, want), data_.substr(pos, want)) << pos;
    }
    // A virtual offset naming the end of a block's payload equals the start of
    // the next one.
    const auto& b0 = blocks_[0];
    ASSERT_EQ(h->seek(b0.addr << 16 | b0.isize, 0), 0);
    char c;
    ASSERT_EQ(h->read(&c, 1), 1);
    EXPECT_EQ(c, data_[b0.isize]);
  }
}

TEST_F(BgzipFile, TellAfterExactBlockEndNamesNextBlock) {
  auto h = openReader(path());
  std::string buf(blocks_[0].isize, '\0');
  ASSERT_EQ(h->read(buf.data(), buf.size()), static_cast<int64_t>(buf.size()));
  EXPECT_EQ(h->seek(0, 1), blocks_[1].addr << 16);
  // Told positions resume at exactly the same byte.
  char a[10], b[10];
  ASSERT_EQ(h->read(a, 3), 3);
  int64_t told = h->seek(0, 1);
  ASSERT_EQ(h->read(a, 10), 10);
  ASSERT_EQ(h->seek(told, 0), 0);
  ASSERT_EQ(h->read(b, 10), 10);
  EXPECT_EQ(std::string(a, 10), std::string(b, 10));
}

TEST_F(BgzipFile, DuplicateStartsAtZeroAndReadsIndependently) {
  auto h = openReader(path());
  char buf[5000];
  ASSERT_EQ(h->read(buf, sizeof buf), 5000);
  std::unique_ptr<IOHandle> d(h->dup());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isShared());
  EXPECT_EQ(readAll(*d, 10000), data_);
  ASSERT_EQ(h->read(buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), data_.substr(5000, 100));
}

TEST_F(BgzipFile, FormatAndEndMarkerTests) {
  EXPECT_TRUE(BGZFHandle::isBgzf(path().c_str()));
  auto h = openReader(path());
  EXPECT_TRUE(h->checkEof());

  // Without the marker the data still reads the same, but checkEof says so.
  writeFile(dir_.file("noeof.gz"), compressed_.substr(0, compressed_.size() - kBgzfEofSize));
  auto n = openReader(dir_.file("noeof.gz"));
  EXPECT_FALSE(n->checkEof());
  EXPECT_EQ(readAll(*n, 9999), data_);
  // Joined files keep a marker in the middle; readers pass over it.
  writeFile(dir_.file("twice.gz"), compressed_ + compressed_);
  auto t = openReader(dir_.file("twice.gz"));
  EXPECT_EQ(readAll(*t, 9999), data_ + data_);

  ASSERT_EQ(run("gzip -c '" + dir_.file("in.txt") + "' > '" + dir_.file("plain.gz") + "'"), 0);
  EXPECT_FALSE(BGZFHandle::isBgzf(dir_.file("plain.gz").c_str()));
  writeFile(dir_.file("short.gz"), compressed_.substr(0, 17));
  EXPECT_FALSE(BGZFHandle::isBgzf(dir_.file("short.gz").c_str()));
  EXPECT_FALSE(BGZFHandle::isBgzf(dir_.file("missing.gz").c_str()));
}

TEST_F(BgzipFile, ModeErrorsAreUsageErrors) {
  auto h = openReader(path());
  EXPECT_EQ(h->seek(0, 2), -1);
  EXPECT_STREQ(h->error_string(), "usage error");
  EXPECT_EQ(h->write("x", 1), -1);
  EXPECT_EQ(h->flush(), -1);

  BGZFHandle w;
  ASSERT_EQ(w.openFile(dir_.file("w.gz").c_str(), "w"), 0);
  EXPECT_EQ(w.seek(0, 1), 0);
  EXPECT_EQ(w.seek(0, 0), -1);
  EXPECT_STREQ(w.error_string(), "usage error");
  EXPECT_EQ(w.dup(), nullptr);
  char c;
  EXPECT_EQ(w.read(&c, 1), -1);
}

TEST_F(BgzipFile, OffsetPastBlockEndFailsInsteadOfReadingOutside) {
  for (bool duplicate : kBothReaders) {
    SCOPED_TRACE(duplicate ? "duplicate" : "reader");
    auto h = openAs(path(), duplicate);
    const auto& last = blocks_[blocks_.size() - 2];  // last payload block
    ASSERT_EQ(h->seek(last.addr << 16 | 0xfff0, 0), 0);
    char buf[16];
    EXPECT_EQ(h->read(buf, sizeof buf), -1);
    EXPECT_NE(h->error(), 0);
  }
  // A duplicate refuses a block offset past the end of the file at once, as
  // a damaged index would give it.
  auto d = openAs(path(), true);
  EXPECT_EQ(d->seek(static_cast<int64_t>(compressed_.size() + 1) << 16, 0), -1);
  EXPECT_STREQ(d->error_string(), "Invalid argument");
}

// Damaged files: each case edits a copy of a valid file and names the error
// text the first failing read must give.
TEST_F(BgzipFile, CorruptInputGivesErrorTexts) {
  const auto& b1 = blocks_[1];
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  auto edited = [&](int64_t at, uint8_t value) {
    std::string s = compressed_;
    s[at] = static_cast<char>(value);
    return s;
  };
  auto with16 = [&](int64_t at, uint16_t v) {
    std::string s = compressed_;
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
    return s;
  };
  std::vector<Case> cases = {
      {"cut inside a block", compressed_.substr(0, b1.addr + b1.size / 2), "truncated file"},
      {"cut inside a header", compressed_.substr(0, b1.addr + 10), "corrupted or invalid header"},
      {"damaged magic byte", edited(b1.addr, 0x1e), "corrupted or invalid header"},
      {"damaged XLEN", edited(b1.addr + 10, 7), "corrupted or invalid header"},
      {"no extra field flag", edited(b1.addr + 3, 0), "corrupted or invalid header"},
      {"BSIZE below the trailer", with16(b1.addr + 16, 20), "corrupted or invalid header"},
      {"BSIZE of zero", with16(b1.addr + 16, 0), "corrupted or invalid header"},
      {"wrong payload length", edited(b1.addr + b1.size - 4, static_cast<uint8_t>(compressed_[b1.addr + b1.size - 4] ^ 1)),
       "zlib error"},
      {"wrong CRC", edited(b1.addr + b1.size - 8, static_cast<uint8_t>(compressed_[b1.addr + b1.size - 8] ^ 0x40)),
       "corrupted or invalid header"},
      {"damaged deflate data", edited(b1.addr + 18, 0xff), nullptr},
  };
  for (bool duplicate : kBothReaders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(duplicate ? "duplicate" : "reader");
      std::string p = dir_.file("bad.gz");
      writeFile(p, c.bytes);
      auto h = openAs(p, duplicate);
      std::string got;
      std::vector<char> buf(70000);
      int64_t r;
      while ((r = h->read(buf.data(), buf.size())) > 0) got.append(buf.data(), r);
      EXPECT_EQ(r, -1) << c.name;
      EXPECT_NE(h->error(), 0) << c.name;
      // Nothing of the damaged block reaches the caller.
      EXPECT_LE(got.size(), static_cast<size_t>(blocks_[1].data_start)) << c.name;
      if (c.text) EXPECT_STREQ(h->error_string(), c.text) << c.name;
      else EXPECT_TRUE(std::string(h->error_string()) == "zlib error" ||
                       std::string(h->error_string()) == "corrupted or invalid header") << c.name;
    }
  }
}

// A failed read leaves no usable position: seeking back (into the failed
// block itself, or into a block read before) and reading again must fail
// too, never read on as if the damaged block were empty.
TEST_F(BgzipFile, FailedReadStaysFailed) {
  const auto& b0 = blocks_[0];
  const auto& b1 = blocks_[1];
  std::string badCrc = compressed_;
  badCrc[b1.addr + b1.size - 8] ^= 0x40;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t failsAt;  // virtual offset of the failing block
    const char* text;
  } cases[] = {
      {"first block cut", compressed_.substr(0, b0.size / 2), 0, "truncated file"},
      {"second block damaged", badCrc, b1.addr << 16, "corrupted or invalid header"},
  };
  for (bool duplicate : kBothReaders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (duplicate ? ", duplicate" : ", reader"));
      writeFile(dir_.file("bad.gz"), c.bytes);
      auto h = openAs(dir_.file("bad.gz"), duplicate);
      std::string got;
      std::vector<char> buf(4096);
      int64_t r;
      while ((r = h->read(buf.data(), buf.size())) > 0) got.append(buf.data(), r);
      ASSERT_EQ(r, -1);
      for (int64_t at : {c.failsAt, int64_t(0), int64_t(5)}) {
        EXPECT_EQ(h->seek(at, 0), -1) << at;
        EXPECT_EQ(h->read(buf.data(), 10), -1) << at;
        EXPECT_EQ(h->read_until(buf.data(), 10, '\n'), -1) << at;
      }
      EXPECT_STREQ(h->error_string(), c.text);
    }
  }
}

TEST(BgzfRead, EmptyFileReadsAsEndOfData) {
  ScratchDir dir;
  writeFile(dir.file("empty.gz"), "");
  BGZFHandle h;
  ASSERT_EQ(h.openFile(dir.file("empty.gz").c_str(), "r"), 0);
  char c;
  EXPECT_EQ(h.read(&c, 1), 0);
  EXPECT_EQ(h.read_until(&c, 1, '\n'), 0);
  EXPECT_EQ(h.error(), 0);
  EXPECT_FALSE(h.checkEof());
  EXPECT_EQ(h.close(), 0);
}

TEST(BgzfRead, OpenFailureKeepsTheSystemError) {
  BGZFHandle h;
  EXPECT_EQ(h.openFile("/nonexistent/dir/x.gz", "r"), -1);
  EXPECT_STREQ(h.error_string(), "No such file or directory");
  BGZFHandle u;
  EXPECT_EQ(u.openFile("/tmp/x.gz", "a"), -1);
  EXPECT_STREQ(u.error_string(), "usage error");
}

}  // namespace
