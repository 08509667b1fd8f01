// The block-gzip writer: block layout checked byte by byte, the external
// tools as oracles, parallel compression, range copies and failed writes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/block_codec.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/gzip_block.h"
#include "readdata/stream/posix_io_handle.h"
#include "readdata/stream/stream_test_util.h"
#include "test_support.h"

using namespace stream_test;

namespace {

// addr is the member's file offset, size its whole compressed length with header and trailer, and
// isize the number of bytes it unpacks to.
struct Member {
  int64_t addr;
  int size;
  int isize;
};

// Splits a file into members, checking what every member must satisfy.
std::vector<Member> checkedMembers(const std::string& file) {
  std::vector<Member> out;
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  int64_t at = 0;
  // The walk steps by each member's own size, so stray bytes between members would fail the header
  // comparison of the next round.
  while (at < static_cast<int64_t>(file.size())) {
    EXPECT_LE(at + kBgzfHeaderSize, static_cast<int64_t>(file.size()));
    EXPECT_EQ(memcmp(p + at, kBgzfHeader, sizeof kBgzfHeader), 0) << "header of member at " << at;
    // The header stores the member size less one, so the largest size still fits in 16 bits.
    int size = bgzfLoad16(p + at + 16) + 1;
    EXPECT_LE(size, kBgzfMaxBlockSize);
    EXPECT_LE(at + size, static_cast<int64_t>(file.size()));
    // A gzip member ends with its uncompressed length in four bytes.
    int isize = static_cast<int>(bgzfLoad32(p + at + size - 4));
    EXPECT_LE(isize, kBgzfMaxPayload);
    out.push_back({at, size, isize});
    at += size;
  }
  return out;
}

// The file ends with exactly one end-of-file marker and holds no other
// empty member.
void expectOneEofMarker(const std::string& file) {
  // Checked first and fatally, because the subtraction below is unsigned and would wrap for a
  // shorter file.
  ASSERT_GE(file.size(), static_cast<size_t>(kBgzfEofSize));
  EXPECT_EQ(file.substr(file.size() - kBgzfEofSize), std::string(reinterpret_cast<const char*>(kBgzfEof), kBgzfEofSize));
  auto members = checkedMembers(file);
  // The last member is the marker and is left out; writing the bound as i + 1 keeps it correct for
  // an empty list too.
  for (size_t i = 0; i + 1 < members.size(); ++i) EXPECT_GT(members[i].isize, 0) << "empty member " << i;
}

// piece sets how much each write call passes, so callers choose whether writes line up with block
// ends.
std::string writeWith(const std::string& path, const std::string& mode, const std::string& data, size_t piece = 10000) {
  BGZFHandle h;
  EXPECT_EQ(h.openFile(path.c_str(), mode.c_str()), 0);
  for (size_t at = 0; at < data.size(); at += piece) {
    size_t n = std::min(piece, data.size() - at);
    EXPECT_EQ(h.write(data.data() + at, n), static_cast<int64_t>(n));
  }
  // The file is read only after close, which writes the gathered rest and the end marker.
  EXPECT_EQ(h.close(), 0) << h.error_string();
  return readFile(path);
}

// A pool with n serving threads, joined when the object goes.
class Pool {
 public:
  // With n of 0 the loop adds nothing, which gives the tests a pool without threads.
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) coop.add_thread([] {});
  }
  ~Pool() { coop.join(); }
  thread_coop coop;
};

TEST(BgzfWrite, LevelsGiveValidFilesThatOtherToolsRead) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip");
  ScratchDir dir;
  CpuFlagsGuard guard;
  struct Case {
    const char* mode;
    bool fast_path;
    bool use_igzip;  // every level takes the fast engine
  };
  std::vector<Case> cases = {{"w0", false, false}, {"w1", true, false}, {"w1", false, false},
                             {"w6", false, false}, {"w6", true, true},   {"w", false, false}};
  // Mixes compressible data with random bytes, so a single file has blocks that shrink well and
  // blocks that hardly shrink at all.
  std::string data = bamLike(200000, 1) + randomBytes(140000, 2) + textLines(150000, 3);
  for (const auto& c : cases) {
    // The fast path is requested only where the processor has it; elsewhere the "w1 fast" case
    // runs as a plain w1.
    streamCpuFlags().fast_deflate = c.fast_path && detectStreamCpuFlags().fast_deflate;
    streamCpuFlags().use_igzip = c.use_igzip;
    SCOPED_TRACE(std::string(c.mode) + (c.fast_path ? " fast" : "") + (c.use_igzip ? " use_igzip" : ""));
    std::string path = dir.file("out.gz");
    std::string file = writeWith(path, c.mode, data, 30000);
    expectOneEofMarker(file);
    EXPECT_EQ(run("gzip -t '" + path + "'"), 0);
    ASSERT_EQ(run("bgzip -dc '" + path + "' > '" + dir.file("back") + "'"), 0);
    EXPECT_EQ(readFile(dir.file("back")), data);
    // Our reader agrees, including the CRC check.
    BGZFHandle r;
    ASSERT_EQ(r.openFile(path.c_str(), "r"), 0);
    // The ten spare bytes let a reader that returns too much show up in the count.
    std::string back(data.size() + 10, '\0');
    EXPECT_EQ(r.read(back.data(), back.size()), static_cast<int64_t>(data.size())) << r.error_string();
    back.resize(data.size());
    EXPECT_EQ(back, data);
  }
}

TEST(BgzfWrite, IncompressibleBlocksOnTheFastPathStayWithinOneBlock) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip");
  if (!detectStreamCpuFlags().fast_deflate) GTEST_SKIP() << "processor lacks the fast path";
  ScratchDir dir;
  CpuFlagsGuard guard;
  streamCpuFlags().fast_deflate = true;
  // Random bytes do not compress, so a full payload of them is the hardest case for the member
  // size limit that checkedMembers tests.
  std::string data = randomBytes(4 * kBgzfMaxPayload, 5);
  std::string file = writeWith(dir.file("rnd.gz"), "w1", data, kBgzfMaxPayload);
  auto members = checkedMembers(file);
  // Four data blocks and the marker; one more would mean a block had been split.
  ASSERT_EQ(members.size(), 5u);
  ASSERT_EQ(run("bgzip -dc '" + dir.file("rnd.gz") + "' > '" + dir.file("back") + "'"), 0);
  EXPECT_EQ(readFile(dir.file("back")), data);
}

TEST(BgzfWrite, ModeTextSetsTheLevel) {
  ScratchDir dir;
  struct Case {
    const char* mode;
    int level;
    bool fast;
  };
  // A 'u' gives level 0 even after a digit, as in w6u, and the digits in wb12 are not taken as a
  // level. fast() follows the mode text alone, so w1 is expected to report it whatever the
  // processor offers.
  for (const auto& c : std::vector<Case>{{"w", -1, false}, {"w0", 0, false}, {"wu", 0, false}, {"w6u", 0, false},
                                         {"w1", 1, true}, {"w9", 9, false}, {"wb12", -1, false}}) {
    BGZFHandle h;
    ASSERT_EQ(h.openFile(dir.file("m.gz").c_str(), c.mode), 0) << c.mode;
    EXPECT_EQ(h.level(), c.level) << c.mode;
    EXPECT_EQ(h.fast(), c.fast) << c.mode;
  }
}

TEST(BgzfWrite, FullBlocksGoOutAtOnce) {
  ScratchDir dir;
  std::string path = dir.file("full.gz");
  BGZFHandle h;
  ASSERT_EQ(h.openFile(path.c_str(), "w6"), 0);
  // One byte more than a block holds: the first write fills a block exactly and the last byte has
  // to open the next one.
  std::string data = textLines(kBgzfMaxPayload + 1, 9);
  ASSERT_EQ(h.write(data.data(), kBgzfMaxPayload), kBgzfMaxPayload);
  // seek(0, 1) only tells the position, as block address << 16 | offset in the block. A nonzero
  // address with offset 0 shows that the full block was written by the write call itself, without
  // waiting for more data.
  int64_t first = h.seek(0, 1);
  EXPECT_GT(first >> 16, 0);
  EXPECT_EQ(first & 0xffff, 0);
  ASSERT_EQ(h.write(data.data() + kBgzfMaxPayload, 1), 1);
  EXPECT_EQ(h.seek(0, 1), first | 1);
  // flushTry moves the next record to a new block only when it would not fit.
  EXPECT_EQ(h.flushTry(100), 0);
  EXPECT_EQ(h.seek(0, 1), first | 1);
  // One byte is already gathered, so a record of a whole payload cannot fit and that byte goes out
  // as a block of its own. This is the second member, with isize 1, found below.
  EXPECT_EQ(h.flushTry(kBgzfMaxPayload), 0);
  EXPECT_EQ(h.seek(0, 1) & 0xffff, 0);
  EXPECT_EQ(h.flush(), 0);  // nothing gathered: writes nothing
  ASSERT_EQ(h.close(), 0);
  std::string file = readFile(path);
  auto members = checkedMembers(file);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].isize, kBgzfMaxPayload);
  EXPECT_EQ(members[1].isize, 1);
  expectOneEofMarker(file);

  // A close right after a full block adds only the marker.
  BGZFHandle g;
  ASSERT_EQ(g.openFile(path.c_str(), "w"), 0);
  ASSERT_EQ(g.write(data.data(), kBgzfMaxPayload), kBgzfMaxPayload);
  ASSERT_EQ(g.close(), 0);
  EXPECT_EQ(checkedMembers(readFile(path)).size(), 2u);
}

// Each pair is a block number and the file offset it was written at, in the order of the
// callbacks.
struct Recorded {
  std::vector<std::pair<uint64_t, int64_t>> blocks;
};

// Matches the callback type flushBlocks takes; arg is the pointer given there, so it must really
// point to a Recorded.
void recordBlock(void* arg, uint64_t block, int64_t offset) {
  static_cast<Recorded*>(arg)->blocks.emplace_back(block, offset);
}

TEST(BgzfWrite, PoolCompressionMatchesInlineByteForByte) {
  ScratchDir dir;
  CpuFlagsGuard guard;
  std::string data = bamLike(700000, 11) + textLines(300000, 12);
  for (const char* mode : {"w6", "w1"}) {
    // The inline result is the reference: how many threads compress must not change a single byte.
    std::string inline_file = writeWith(dir.file("inline.gz"), mode, data, 7777);
    for (int threads : {0, 1, 8}) {
      SCOPED_TRACE(std::string(mode) + " threads " + std::to_string(threads));
      Pool pool(threads);
      // Declared outside the handle's scope, like the pool, so both still exist while the handle
      // closes and reports its last blocks.
      Recorded rec;
      std::vector<std::pair<int64_t, size_t>> marks;  // pendingTell, data offset
      {
        BGZFHandle h;
        ASSERT_EQ(h.openFile(dir.file("pool.gz").c_str(), mode), 0);
        // Called before the first write, so block numbers count from the start of the file.
        ASSERT_EQ(h.flushBlocks(&pool.coop, recordBlock, &rec), 0);
        for (size_t at = 0; at < data.size(); at += 7777) {
          // Takes a mark every 13 pieces, that is every 101101 bytes. The position has to be taken
          // before the write, so that it names the byte at offset at.
          if (at % (7777 * 13) == 0) marks.emplace_back(h.pendingTell(), at);
          size_t n = std::min<size_t>(7777, data.size() - at);
          ASSERT_EQ(h.write(data.data() + at, n), static_cast<int64_t>(n));
        }
        ASSERT_EQ(h.close(), 0) << h.error_string();
      }
      std::string file = readFile(dir.file("pool.gz"));
      EXPECT_EQ(file, inline_file);

      // The callback reports consecutive blocks at their real offsets
      // (none for a pool without threads, which stays inline).
      auto members = checkedMembers(file);
      if (threads == 0) {
        EXPECT_TRUE(rec.blocks.empty());
        // Without callbacks there are no block offsets to translate the marks with.
        continue;
      }
      // One fewer than the members, because the end marker is not reported.
      ASSERT_EQ(rec.blocks.size(), members.size() - 1);
      for (size_t i = 0; i < rec.blocks.size(); ++i) {
        // Blocks must be reported in file order even if the threads finish compressing them in
        // another order.
        EXPECT_EQ(rec.blocks[i].first, i);
        EXPECT_EQ(rec.blocks[i].second, members[i].addr);
      }
      // Pending positions translate to virtual offsets of the right bytes.
      BGZFHandle r;
      ASSERT_EQ(r.openFile(dir.file("pool.gz").c_str(), "r"), 0);
      for (auto [pending, at] : marks) {
        // While blocks are still being compressed their file offsets are unknown, so pendingTell
        // gives the negated value of block number << 16 | offset in the block. For example -131172
        // becomes 131172 = 2 << 16 | 100, byte 100 of block 2, and the recorded offset of block 2
        // then replaces the number.
        uint64_t v = static_cast<uint64_t>(-pending);
        int64_t voff = rec.blocks[v >> 16].second << 16 | (v & 0xffff);
        ASSERT_EQ(r.seek(voff, 0), 0);
        char buf[64];
        ASSERT_EQ(r.read(buf, sizeof buf), 64);
        EXPECT_EQ(std::string(buf, 64), data.substr(at, 64)) << at;
      }
    }
  }
}

TEST(BgzfWrite, FailedWritesAreReportedNotSwallowed) {
  for (int threads : {0, 2}) {
    Pool pool(threads);
    BGZFHandle h;
    // /dev/full is a Linux device that opens normally but fails writes with "No space left on
    // device".
    ASSERT_EQ(h.openFile("/dev/full", "w6"), 0);
    ASSERT_EQ(h.flushBlocks(&pool.coop, nullptr, nullptr), 0);
    std::string data = randomBytes(kBgzfMaxPayload * 3, 13);
    int64_t wrote = 0;
    // Stops at the first failed write, so that a later call cannot overwrite the negative result.
    for (int i = 0; i < 3 && wrote >= 0; ++i) wrote = h.write(data.data() + i * kBgzfMaxPayload, kBgzfMaxPayload);
    int closed = h.close();
    // With threads the failure may come to light only at close, so either call may be the one to
    // report it.
    EXPECT_TRUE(wrote < 0 || closed < 0) << threads;
    EXPECT_STREQ(h.error_string(), "No space left on device") << threads;
  }
}

// Copies of virtual-offset ranges: the bytes arrive exactly, and every
// source position maps through the BlockMap to the same byte.
TEST(BgzfCopy, RangesArriveExactlyAndMapEveryPosition) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip");
  ScratchDir dir;
  std::string data = textLines(400000, 21);
  std::string src_path = dir.file("src.gz");
  std::string src_file = writeWith(src_path, "w6", data, 65280);
  auto members = checkedMembers(src_file);
  ASSERT_GE(members.size(), 6u);
  // Turns a position in the plain data into a virtual offset. This relies on every block before
  // the last being full: position B + 100, with B the payload size, is block 1, offset 100.
  auto voff = [&](size_t pos) {
    size_t m = pos / kBgzfMaxPayload;
    return members[m].addr << 16 | static_cast<int64_t>(pos % kBgzfMaxPayload);
  };
  struct Case {
    const char* name;
    size_t begin, end;
    size_t pairs;
  };
  // A map pair covers a stretch in which source and destination offsets differ by a constant. A
  // range starting on a block needs one pair, even across blocks. A range starting inside a block
  // and running into later ones needs two: one for the rest of the first block and one from the
  // next block on.
  const size_t B = kBgzfMaxPayload;
  std::vector<Case> cases = {
      {"inside one block", B + 100, B + 5000, 1},
      {"block start to inside the same block", 2 * B, 2 * B + 70, 1},
      {"block start across blocks", B, 4 * B + 33, 1},
      {"inside across several blocks", B + 12345, 4 * B + 999, 2},
      {"inside to a block start", 100, 3 * B, 2},
      {"empty range", B + 10, B + 10, 1},
  };
  // Each range once from a fresh source and once from a source that has
  // already loaded the blocks the range starts and ends in.
  for (const auto& c : cases)
    for (bool preloaded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (preloaded ? ", preloaded" : ""));
      // These 12 bytes leave the destination partly into its first block, so the copy starts at
      // virtual offset 12 and not on a block of its own.
      std::string prefix = "header line\n";
      std::string out_path = dir.file("out.gz");
      BlockMap map;
      int64_t dest_start;
      {
        BGZFHandle src;
        ASSERT_EQ(src.openFile(src_path.c_str(), "r"), 0);
        if (preloaded) {
          // A seek followed by a one-byte read makes the source really load the block. The end is
          // visited first, so the block holding the start is the one loaded last.
          char ch;
          ASSERT_EQ(src.seek(voff(c.end), 0), 0);
          ASSERT_EQ(src.read(&ch, 1), 1);
          ASSERT_EQ(src.seek(voff(c.begin), 0), 0);
          ASSERT_EQ(src.read(&ch, 1), 1);
        }
        BGZFHandle dst;
        ASSERT_EQ(dst.openFile(out_path.c_str(), "w6"), 0);
        ASSERT_EQ(dst.write(prefix.data(), prefix.size()), static_cast<int64_t>(prefix.size()));
        dest_start = dst.seek(0, 1);
        ASSERT_EQ(dst.copy(&src, voff(c.begin), voff(c.end), &map), 0);
        ASSERT_EQ(dst.close(), 0);
      }
      EXPECT_EQ(map.size(), c.pairs);
      ASSERT_EQ(run("bgzip -dc '" + out_path + "' > '" + dir.file("back") + "'"), 0);
      EXPECT_EQ(readFile(dir.file("back")), prefix + data.substr(c.begin, c.end - c.begin));
      expectOneEofMarker(readFile(out_path));
      // There are no bytes to look up in an empty range.
      if (c.begin == c.end) continue;
      EXPECT_EQ(map.begin()->first, voff(c.begin));
      // A range starting inside a block carries on right where the destination stood; for one
      // starting on a block the position is checked only through the lookups below.
      if (c.begin % B) {
        EXPECT_EQ(map.begin()->second, dest_start);
      }

      BGZFHandle r;
      ASSERT_EQ(r.openFile(out_path.c_str(), "r"), 0);
      for (size_t pos = c.begin; pos < c.end; pos += 997) {
        int64_t v = voff(pos);
        // upper_bound finds the first pair beyond v, so the one before it is the last that starts
        // at or before v. It exists because the first key is the start of the range and pos never
        // lies before it. The distance from that key is then added to the destination offset.
        auto it = std::prev(map.upper_bound(v));
        ASSERT_EQ(r.seek(it->second + (v - it->first), 0), 0);
        char ch;
        ASSERT_EQ(r.read(&ch, 1), 1);
        ASSERT_EQ(ch, data[pos]) << pos;
      }
    }
}

TEST(BgzfCopy, FailuresNameTheirSide) {
  ScratchDir dir;
  std::string data = textLines(300000, 22);
  std::string src_file = writeWith(dir.file("src.gz"), "w6", data, 65280);
  auto members = checkedMembers(src_file);
  // The source cut inside its fourth block.
  writeFile(dir.file("cut.gz"), src_file.substr(0, members[3].addr + 100));

  BGZFHandle cut;
  ASSERT_EQ(cut.openFile(dir.file("cut.gz").c_str(), "r"), 0);
  BGZFHandle dst;
  ASSERT_EQ(dst.openFile(dir.file("out.gz").c_str(), "w"), 0);
  BlockMap map;
  // The range runs into the fifth block, so the copy must pass the cut fourth one. The result -2
  // means that the source failed to read, and the source keeps the error.
  EXPECT_EQ(dst.copy(&cut, 0, members[4].addr << 16 | 10, &map), -2);
  EXPECT_NE(cut.error(), 0);

  POSIXIOHandle plain(-1, false);
  // A source that is not a block-gzip handle is refused with -1.
  EXPECT_EQ(dst.copy(&plain, 0, 10, &map), -1);

  BGZFHandle src;
  ASSERT_EQ(src.openFile(dir.file("src.gz").c_str(), "r"), 0);
  BGZFHandle full;
  ASSERT_EQ(full.openFile("/dev/full", "w"), 0);
  // -3 stands for a failed write on the destination, here with an intact source.
  EXPECT_EQ(full.copy(&src, 0, members[4].addr << 16, &map), -3);
}

TEST(GzipBlock, ZlibAndFastMembersInflateBack) {
  CpuFlagsGuard guard;
  std::string data = bamLike(50000, 31);
  auto inflateGzip = [](const uint8_t* p, size_t n) {
    std::string out(200000, '\0');
    z_stream zs{};
    // 31 is the full 15-bit window plus 16, which tells zlib to expect a gzip header and trailer
    // and to check them.
    inflateInit2(&zs, 31);
    zs.next_in = const_cast<Bytef*>(p);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH unpacks in one call, so out must hold the whole result; its 200000 bytes exceed
    // both the 50000 and the 100000 bytes packed below. A result short of Z_STREAM_END becomes
    // "<bad>", which matches no input.
    int r = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return r == Z_STREAM_END ? out : std::string("<bad>");
  };
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  bool fast_cpu = detectStreamCpuFlags().fast_deflate;
  struct Case {
    int strategy;
    bool expect_fast;
  };
  // The fast engine is recognized by its output starting with the block-gzip header. Strategy 10
  // selects it where the processor allows, while 13 does not, even on such a processor.
  for (const auto& c : std::vector<Case>{{0, false}, {3, false}, {10, fast_cpu}, {13, false}}) {
    // A null pointer with size 0 asks the call to allocate the buffer, which the caller then
    // releases with free.
    uint8_t* out = nullptr;
    size_t size = 0;
    ASSERT_NE(gzip_compress_block(in, data.size(), &out, &size, 6, c.strategy, nullptr), nullptr) << c.strategy;
    EXPECT_EQ(memcmp(out, kBgzfHeader, 16) == 0, c.expect_fast) << c.strategy;
    EXPECT_EQ(inflateGzip(out, size), data) << c.strategy;
    free(out);
  }
  // Random data grows on the fast engine; its own buffer grows with it.
  std::string rnd = randomBytes(100000, 32);
  uint8_t* out = nullptr;
  size_t size = 0;
  ASSERT_NE(fast_lz_compress_block(reinterpret_cast<const uint8_t*>(rnd.data()), rnd.size(), &out, &size, nullptr),
            nullptr);
  EXPECT_EQ(inflateGzip(out, size).size(), rnd.size());
  free(out);
}

TEST(GzipBlock, OneMemberInflatesWithItsChecksAndSize) {
  std::string data = bamLike(30000, 33);
  uint8_t* gz = nullptr;
  size_t size = 0;
  ASSERT_NE(gzip_compress_block(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &gz, &size, 6, 0,
                                nullptr),
            nullptr);
  std::string member(reinterpret_cast<const char*>(gz), size);
  free(gz);
  std::string badCrc = member;
  // The last eight bytes of a member are the CRC and then the length, so this flips one bit of the
  // CRC and leaves the data intact.
  badCrc[badCrc.size() - 8] ^= 1;
  struct Case {
    const char* what;
    std::string in;
    size_t cap;
    int64_t expect;
  };
  // A capacity equal to the data size is enough, but one byte less is a failure and not a
  // shortened result. Without its trailer a member fails as well, although its compressed data is
  // complete.
  const Case cases[] = {
      {"whole member", member, data.size(), static_cast<int64_t>(data.size())},
      {"bytes after the member are ignored", member + "trailing", data.size(),
       static_cast<int64_t>(data.size())},
      {"one byte short of room", member, data.size() - 1, -1},
      {"no trailer", member.substr(0, member.size() - 8), data.size(), -1},
      {"checksum mismatch", badCrc, data.size(), -1},
  };
  // One inflater takes all cases in turn, so each call has to start afresh whatever the previous
  // member left behind.
  BlockInflater inflater;
  ASSERT_TRUE(inflater.ok());
  for (const Case& c : cases) {
    std::string out(c.cap, '\0');
    int64_t n = inflater.inflateGzipMember(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(),
                                           reinterpret_cast<uint8_t*>(out.data()), c.cap);
    EXPECT_EQ(n, c.expect) << c.what;
    if (n > 0) {
      EXPECT_EQ(out, data) << c.what;
    }
  }
}

TEST(GzipBlock, ACallersBufferTooSmallIsAFailure) {
  CpuFlagsGuard guard;
  // Keeps the first call on zlib, whose error texts are looked for below.
  streamCpuFlags().use_igzip = false;
  std::string data = randomBytes(5000, 41);
  uint8_t small[64];
  // A non-null pointer offers the caller's own buffer, with size giving its capacity on entry.
  // 5000 random bytes cannot fit in 64, and the call must fail without replacing the buffer by a
  // larger one.
  uint8_t* out = small;
  size_t size = sizeof small;
  testing::internal::CaptureStderr();
  EXPECT_EQ(gzip_compress_block(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &out, &size, 6, 0, nullptr),
            nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  // The shortage may be noticed by deflate itself or by the size check on its output, so both
  // messages are accepted.
  EXPECT_TRUE(err.find("zlib deflate error: ") == 0 || err.find("Deflate produced larger output than expected. Abort\n") == 0) << err;
  EXPECT_EQ(fast_lz_compress_block(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &out, &size, nullptr),
            nullptr);
}

}  // namespace
