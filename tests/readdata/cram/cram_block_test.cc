#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_test_support.h"
#include "readdata/cram/rans.h"
#include "readdata/stream/crc32.h"
#include "readdata/stream/gzip_block.h"

namespace {

using namespace cram_test;

std::string hex(const uint8_t* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
    s += b;
  }
  return s;
}

TEST(CramIntegers, Itf8FormsAndBounds) {
  struct Case {
    int32_t v;
    const char* bytes;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "80 80"},
      {16383, "BF FF"},
      {16384, "C0 40 00"},
      {0x1FFFFF, "DF FF FF"},
      {0x200000, "E0 20 00 00"},
      {0x0FFFFFFF, "EF FF FF FF"},
      {0x10000000, "F1 00 00 00 00"},
      {-1, "FF FF FF FF 0F"},
      {-2, "FF FF FF FF 0E"},
  };
  for (const Case& c : cases) {
    uint8_t buf[5];
    int n = cram_itf8_encode(buf, c.v);
    EXPECT_EQ(hex(buf, n), c.bytes) << c.v;
    EXPECT_EQ(cram_itf8_size(c.v), n);
    int32_t back = 0;
    EXPECT_EQ(cram_itf8_decode(buf, buf + n, &back), n);
    EXPECT_EQ(back, c.v);
    // One byte short of what the first byte announces: nothing is read.
    EXPECT_EQ(cram_itf8_decode(buf, buf + n - 1, &back), -1) << c.v;
  }
  // The reader ignores the high nibble of a five-byte form's last byte.
  const uint8_t dirty[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  int32_t v = 0;
  EXPECT_EQ(cram_itf8_decode(dirty, dirty + 5, &v), 5);
  EXPECT_EQ(v, -1);
}

TEST(CramIntegers, Ltf8Forms) {
  struct Case {
    int64_t v;
    const char* bytes;
  };
  const Case cases[] = {
      {127, "7F"},
      {1 << 28, "F0 10 00 00 00"},
      {0x7FFFFFFFFll, "F7 FF FF FF FF"},
      {0x800000000ll, "F8 08 00 00 00 00"},
      {0xFFFFFFFFFFFFFFll, "FE FF FF FF FF FF FF FF"},
      {INT64_MIN, "FF 80 00 00 00 00 00 00 00"},  // 2^63
      {-1, "FF FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    uint8_t buf[9];
    int n = cram_ltf8_encode(buf, c.v);
    EXPECT_EQ(hex(buf, n), c.bytes) << c.v;
    int64_t back = 0;
    EXPECT_EQ(cram_ltf8_decode(buf, buf + n, &back), n);
    EXPECT_EQ(back, c.v);
    EXPECT_EQ(cram_ltf8_decode(buf, buf + n - 1, &back), -1);
  }
}

TEST(CramIntegers, BlockCursorStopsAtRawSize) {
  BlkPtr b = rawBlock({0x05, 0x80, 0x80, 0xFF, 0x01, 0x02});
  b->uncomp_size = 4;  // the last two bytes are not the block's
  int32_t v;
  EXPECT_EQ(cram_blk_get_itf8(b.get(), &v), 1);
  EXPECT_EQ(cram_blk_get_itf8(b.get(), &v), 2);
  EXPECT_EQ(v, 128);
  EXPECT_EQ(cram_blk_get_itf8(b.get(), &v), -1);  // FF announces five bytes
  EXPECT_EQ(b->read_pos, 3);
  EXPECT_EQ(cram_blk_get_int32(b.get(), &v), -1);
}

TEST(CramBlockFile, EmptyRawBlockAndVersions) {
  TempDir dir;
  BlkPtr b(cram_blk_new(CORE, 7));
  std::string v3 = written(b.get(), kCramVersion30, dir);
  ASSERT_EQ(v3.size(), 9u);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(v3.data()), 5), "00 05 07 00 00");
  uint32_t crc = 0;
  std::memcpy(&crc, v3.data() + 5, 4);
  EXPECT_EQ(crc, b->crc32);
  BlkPtr back = readBack(v3, kCramVersion30, dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uncomp_size, 0);
  EXPECT_EQ(back->content_id, 7);
  EXPECT_EQ(written(b.get(), kCramVersion21, dir).size(), 5u);
}

TEST(CramBlockFile, CrcGuardsVersion3Only) {
  TempDir dir;
  BlkPtr b = rawBlock({'h', 'e', 'l', 'l', 'o'}, EXTERNAL, 300);
  std::string v3 = written(b.get(), kCramVersion30, dir);
  std::string bad = v3;
  bad[bad.size() - 6] ^= 0x20;  // a data byte
  std::string failure;
  EXPECT_FALSE(readBack(bad, kCramVersion30, dir, false, &failure));
  EXPECT_EQ(failure, "Block CRC32 failure");
  BlkPtr ignored = readBack(bad, kCramVersion30, dir, true);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ignored->data), 5), "helLo");
  // Content id 5 written in the two-byte form 80 05, with the CRC of the
  // bytes as they lie: the check re-encodes the shortest form and fails.
  std::string longForm = std::string("\x00\x04\x80\x05\x05\x05", 6) + "hello";
  uint32_t crc = static_cast<uint32_t>(fast_crc32(0, longForm.data(), static_cast<int32_t>(longForm.size())));
  longForm.append(reinterpret_cast<const char*>(&crc), 4);
  EXPECT_FALSE(readBack(longForm, kCramVersion30, dir));
  EXPECT_TRUE(readBack(longForm, kCramVersion30, dir, true));
  std::string v2 = written(b.get(), kCramVersion21, dir);
  v2[v2.size() - 1] ^= 1;
  EXPECT_TRUE(readBack(v2, kCramVersion21, dir));  // nothing to check
}

TEST(CramBlockFile, TruncatedAndHugeBlocksAreRefused) {
  TempDir dir;
  BlkPtr b = rawBlock(Bytes(100, 'x'));
  std::string v3 = written(b.get(), kCramVersion30, dir);
  for (size_t cut : {size_t{1}, size_t{3}, size_t{50}, v3.size() - 1})
    EXPECT_FALSE(readBack(v3.substr(0, cut), kCramVersion30, dir)) << cut;
  // Ten bytes that announce a 2 GiB raw block: refused after reading what is
  // there, without a buffer of that size (the sanitizer build's allocation
  // limit would report one).
  std::string huge("\x00\x04\x01\xF7\xFF\xFF\xFF\x0F\xF7\xFF\xFF\xFF\x0F" "abc", 16);
  EXPECT_FALSE(readBack(huge, kCramVersion21, dir));
  std::string negative("\x00\x04\x01\xFF\xFF\xFF\xFF\x0F\xFF\xFF\xFF\xFF\x0F", 13);
  EXPECT_FALSE(readBack(negative, kCramVersion21, dir));
}

Bytes buffer(const std::string& kind, size_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n));
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = kind == "random" ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>('C');
  return b;
}

TEST(CramBlockMethods, EveryMethodRoundTrips) {
  FdPtr fd = bareFd();
  struct Method {
    int code, mask, stored;
  };
  const Method methods[] = {{RAW, 0, RAW},           {GZIP, kMaskGzip, GZIP},     {GZIP_RLE, kMaskGzipRle, GZIP},
                            {BZIP2, kMaskBzip2, BZIP2}, {LZMA, kMaskLzma, LZMA}, {RANS0, kMaskRans0, RANS0},
                            {RANS1, kMaskRans1, RANS0}};
  for (const Method& m : methods) {
    for (const char* kind : {"random", "constant"}) {
      for (size_t n : {size_t{1}, size_t{4}, size_t{70000}}) {
        Bytes in = buffer(kind, n);
        BlkPtr b = rawBlock(in);
        cram_method_stats st;  // one trial with one allowed method picks it
        ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), m.mask ? &st : nullptr, m.mask, 9), 0);
        EXPECT_EQ(b->method, m.stored) << cram_method_name(m.code) << " " << kind << " " << n;
        if (m.code == RANS1 && n >= 4) {
          EXPECT_EQ(b->data[0], 1);
        }
        ASSERT_EQ(cram_uncompress_block(b.get()), 0) << cram_method_name(m.code);
        EXPECT_EQ(b->method, RAW);
        ASSERT_EQ(Bytes(b->data, b->data + b->uncomp_size), in) << cram_method_name(m.code) << " " << kind << " " << n;
      }
    }
  }
}

TEST(CramBlockMethods, DecompressionRejectsWrongRawSizes) {
  FdPtr fd = bareFd();
  for (int mask : {kMaskGzip, kMaskBzip2, kMaskLzma, kMaskRans0, kMaskRans1}) {
    for (int32_t raw : {999, 1001, INT32_MAX}) {
      BlkPtr b = rawBlock(buffer("random", 1000));
      cram_method_stats st;
      ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), &st, mask, 5), 0);
      Bytes stored(b->data, b->data + b->comp_size);
      b->uncomp_size = raw;
      EXPECT_EQ(cram_uncompress_block(b.get()), -1) << mask << " " << raw;
      // Unchanged on failure.
      EXPECT_EQ(Bytes(b->data, b->data + b->comp_size), stored);
    }
  }
  BlkPtr unknown = rawBlock({1, 2, 3});
  unknown->method = 5;
  EXPECT_EQ(cram_uncompress_block(unknown.get()), -1);
  unknown->uncomp_size = 0;  // nothing to produce: whatever the method
  EXPECT_EQ(cram_uncompress_block(unknown.get()), 0);
}

// One changed byte in a compressed block: the data a method's stream
// carries no longer matches its check (gzip CRC-32 and length, zlib
// Adler-32, bzip2 CRCs, xz check, rANS final states) or the stream no
// longer decodes. The block fails, unchanged, even when the stream still
// gives the announced number of bytes.
TEST(CramBlockMethods, ChangedByteFailsTheBlock) {
  FdPtr fd = bareFd();
  std::mt19937 rng(11);
  Bytes in(20000);
  for (uint8_t& c : in) c = static_cast<uint8_t>("ACGT"[rng() % 4]);
  auto zlibWrapped = [&] {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6), Z_OK);
    out.resize(n);
    return out;
  };
  struct Method {
    const char* name;
    int mask;  // 0: the zlib-wrapped GZIP stream another writer may store
  };
  for (const Method& m : {Method{"gzip", kMaskGzip}, Method{"zlib", 0}, Method{"bzip2", kMaskBzip2},
                          Method{"lzma", kMaskLzma}, Method{"rans0", kMaskRans0}, Method{"rans1", kMaskRans1}}) {
    BlkPtr sound = rawBlock(in);
    if (m.mask) {
      cram_method_stats st;
      ASSERT_EQ(cram_blk_compress(fd.get(), sound.get(), &st, m.mask, 6), 0) << m.name;
    } else {
      Bytes z = zlibWrapped();
      sound = rawBlock(z);
      sound->method = GZIP;
      sound->uncomp_size = static_cast<int32_t>(in.size());
    }
    const Bytes stored(sound->data, sound->data + sound->comp_size);
    const size_t n = stored.size();
    // Inside the coded data, and in the last bytes (checks, trailers and
    // the last renormalisation bytes).
    for (size_t at : {n / 3, n / 2, 2 * n / 3, n - 8, n - 4, n - 1}) {
      SCOPED_TRACE(std::string(m.name) + " byte " + std::to_string(at) + " of " + std::to_string(n));
      BlkPtr b = rawBlock(stored);
      b->method = sound->method;
      b->uncomp_size = static_cast<int32_t>(in.size());
      // The top bit: the last byte of a bzip2 stream ends in padding bits.
      b->data[at] ^= 0x80;
      EXPECT_EQ(cram_uncompress_block(b.get()), -1);
      EXPECT_EQ(b->method, sound->method);
      EXPECT_EQ(b->data[at], stored[at] ^ 0x80);
    }
    ASSERT_EQ(cram_uncompress_block(sound.get()), 0) << m.name;
    EXPECT_EQ(Bytes(sound->data, sound->data + sound->uncomp_size), in) << m.name;
  }
}

// GZIP blocks written by other tools: a gzip member with bytes after it,
// and a zlib-wrapped stream, both read as their first stream's content.
TEST(CramBlockMethods, GzipBlocksInEitherWrapperDecode) {
  Bytes in = buffer("constant", 3000);
  auto deflated = [&](int windowBits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, in.size()));
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  Bytes gzipTrailing = deflated(31);
  for (uint8_t x : {1, 2, 3}) gzipTrailing.push_back(x);
  for (const Bytes& stored : {deflated(31), gzipTrailing, deflated(15)}) {
    BlkPtr b = rawBlock(stored);
    b->method = GZIP;
    b->comp_size = static_cast<int32_t>(stored.size());
    b->uncomp_size = static_cast<int32_t>(in.size());
    ASSERT_EQ(cram_uncompress_block(b.get()), 0) << stored.size();
    EXPECT_EQ(Bytes(b->data, b->data + b->uncomp_size), in);
  }
}

TEST(CramBlockMethods, DefaultPathGzipsAndVerbosePrints) {
  FdPtr fd = bareFd();
  fd->verbose = 1;
  BlkPtr b = rawBlock(Bytes(1000, 'A'), EXTERNAL, 12);
  std::string err = stderrOf([&] { ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), nullptr, kMaskRans0, 5), 0); });
  EXPECT_EQ(b->method, GZIP);
  EXPECT_EQ(err, "Compressed block ID 12 from 1000 to " + std::to_string(b->comp_size) + " by method GZIP\n");
  BlkPtr r1 = rawBlock(buffer("random", 5000), EXTERNAL, 3);
  cram_method_stats st;
  err = stderrOf([&] { ASSERT_EQ(cram_blk_compress(fd.get(), r1.get(), &st, kMaskRans1, 5), 0); });
  EXPECT_NE(err.find("by method RANS1"), std::string::npos) << err;
  EXPECT_EQ(r1->method, RANS0);  // written as 4
  BlkPtr raw = rawBlock({1, 2});
  EXPECT_EQ(cram_blk_compress(fd.get(), raw.get(), nullptr, kMaskGzip, 0), 0);
  EXPECT_EQ(raw->method, RAW);
  EXPECT_EQ(raw->comp_size, 2);
  EXPECT_STREQ(cram_method_name(7), "?");
  EXPECT_STREQ(cram_content_type_name(5), "CORE");
  EXPECT_STREQ(cram_content_type_name(6), "?");
}

// Compressed size of the bytes by one method alone.
int64_t sizeBy(cram_fd* fd, const Bytes& in, int mask, int level) {
  BlkPtr b = rawBlock(in);
  cram_method_stats st;
  cram_blk_compress(fd, b.get(), &st, mask, level);
  return b->comp_size;
}

TEST(CramBlockMethods, AdaptiveChoiceCountsAndTies) {
  FdPtr fd = bareFd();
  fd->level = 9;  // no weighting
  Bytes in = buffer("random", 3000);
  // Trials on blocks 1-2, reuse on 49, trials on the next 3.
  cram_method_stats st;
  std::string pattern;
  for (int i = 0; i < 54; ++i) {
    int before = st.trials;
    BlkPtr b = rawBlock(in);
    ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), &st, kMaskGzip | kMaskRans0, 5), 0);
    pattern += before > 0 || st.reuse == 50 ? 'T' : 'r';
  }
  EXPECT_EQ(pattern, "TT" + std::string(49, 'r') + "TTT");

  // A tie of the accumulated sizes keeps GZIP over RANS0.
  int64_t gz = sizeBy(fd.get(), in, kMaskGzip, 5), r0 = sizeBy(fd.get(), in, kMaskRans0, 5);
  cram_method_stats tie;
  tie.trials = 1;
  tie.sz[1] = 100000 - gz;
  tie.sz[2] = 100000 - r0;
  BlkPtr b = rawBlock(in);
  ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), &tie, kMaskGzip | kMaskRans0, 5), 0);
  EXPECT_EQ(tie.method, GZIP);
  EXPECT_EQ(tie.strat, 1);
  // One byte more for GZIP and RANS0 wins.
  cram_method_stats near;
  near.trials = 1;
  near.sz[1] = 100001 - gz;
  near.sz[2] = 100000 - r0;
  b = rawBlock(in);
  ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), &near, kMaskGzip | kMaskRans0, 5), 0);
  EXPECT_EQ(near.method, RANS0);
  // Three equal sizes: the earliest of GZIP_RLE, GZIP, RANS0 wins, and a
  // GZIP_RLE win is kept as GZIP with the run-length strategy.
  int64_t rle = sizeBy(fd.get(), in, kMaskGzipRle, 5);
  cram_method_stats three;
  three.trials = 1;
  three.sz[0] = 100000 - rle;
  three.sz[1] = 100000 - gz;
  three.sz[2] = 100000 - r0;
  b = rawBlock(in);
  ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), &three, kMaskGzipRle | kMaskGzip | kMaskRans0, 5), 0);
  EXPECT_EQ(three.method, GZIP);
  EXPECT_EQ(three.strat, 3);
}

// The run-length gzip method reuses one zlib stream per thread and level:
// each block, after larger and smaller ones, at the trial's level and at a
// chosen method's, must come out as from a stream of its own.
TEST(CramBlockMethods, RunLengthBlocksMatchAFreshStream) {
  FdPtr fd = bareFd();
  std::mt19937 rng(5);
  std::vector<Bytes> inputs;
  for (size_t n : {300000, 1, 5000, 70000, 3, 300000}) {
    Bytes b(n);
    uint8_t c = 'A';
    for (uint8_t& x : b) c = rng() % 8 == 0 ? static_cast<uint8_t>(rng()) : c, x = c;
    inputs.push_back(b);
  }
  for (int round = 0; round < 2; ++round) {
    for (const Bytes& in : inputs) {
      for (int level : {1, 5}) {
        SCOPED_TRACE("n " + std::to_string(in.size()) + " level " + std::to_string(level));
        uint8_t* fresh = nullptr;
        size_t freshLen = 0;
        ASSERT_NE(gzip_compress_block(in.data(), in.size(), &fresh, &freshLen, level, Z_RLE, nullptr), nullptr);
        const Bytes expected(fresh, fresh + freshLen);
        std::free(fresh);
        BlkPtr b = rawBlock(in);
        cram_method_stats st;
        if (level == 1) {
          // A trial of the run-length method alone: always at level 1.
          ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), &st, kMaskGzipRle, 5), 0);
        } else {
          // Its choice kept: at the level asked for.
          st.trials = 0;
          st.method = GZIP;
          st.strat = Z_RLE;
          ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), &st, kMaskGzip | kMaskGzipRle, level), 0);
        }
        ASSERT_EQ(b->method, GZIP);
        EXPECT_EQ(Bytes(b->data, b->data + b->comp_size), expected);
      }
    }
  }
}

// Blocks of one value are compressed once per thread and then copied:
// after other such blocks (other values, lengths, levels and methods, more
// of them than are kept), each block of every method must come out as on
// a thread that never compressed one.
TEST(CramBlockMethods, OneValueBlocksComeOutAsFreshOnes) {
  FdPtr fd = bareFd();
  struct Method {
    int method, strat;
  };
  const Method methods[] = {{GZIP, 1}, {GZIP, Z_RLE}, {BZIP2, 1}, {LZMA, 1}, {RANS0, 1}, {RANS1, 1}};
  struct Block {
    uint8_t value;
    size_t n;
    int level;
  };
  const Block blocks[] = {{'C', 70000, 5}, {'C', 70001, 5}, {'D', 70000, 5}, {'C', 70000, 1},
                          {'C', 4095, 5},  {'C', 4096, 5},  {0, 9000, 5},    {255, 9000, 5},
                          {'E', 5000, 5},  {'F', 5000, 5},  {'C', 70000, 5}, {'C', 70001, 5}};
  auto compressed = [&](const Method& m, const Block& k) {
    BlkPtr b = rawBlock(Bytes(k.n, k.value));
    cram_method_stats st;
    st.trials = 0;  // the method kept from earlier trials
    st.method = m.method;
    st.strat = m.strat;
    EXPECT_EQ(cram_blk_compress(fd.get(), b.get(), &st, kMaskGzip | kMaskGzipRle | kMaskBzip2 | kMaskLzma |
                                                            kMaskRans0 | kMaskRans1, k.level), 0);
    return Bytes(b->data, b->data + b->comp_size);
  };
  for (const Method& m : methods) {
    for (const Block& k : blocks) {
      SCOPED_TRACE(std::string(cram_method_name(m.method)) + " strategy " + std::to_string(m.strat) + " value " +
                   std::to_string(k.value) + " n " + std::to_string(k.n) + " level " + std::to_string(k.level));
      Bytes fresh;
      std::thread t([&] { fresh = compressed(m, k); });
      t.join();
      EXPECT_EQ(compressed(m, k), fresh);
    }
  }
}

TEST(CramBlockMethods, ConstantLoserIsDropped) {
  FdPtr fd = bareFd();
  fd->level = 9;
  Bytes in = buffer("constant", 20000);
  cram_method_stats st;
  int mask = kMaskRans0 | kMaskBzip2;
  int64_t r0 = sizeBy(fd.get(), in, kMaskRans0, 5), bz = sizeBy(fd.get(), in, kMaskBzip2, 5);
  ASSERT_GT(bz, r0 * 12 / 10) << "fixture: bzip2 must lose by more than 20%";
  int droppedAt = -1;
  for (int i = 0; i < 200 && droppedAt < 0; ++i) {
    BlkPtr b = rawBlock(in);
    ASSERT_EQ(cram_blk_compress(fd.get(), b.get(), &st, mask, 5), 0);
    if (st.mask && !(st.mask & kMaskBzip2)) droppedAt = i + 1;
  }
  // Rounds end at blocks 2, 54, 106 and 158; the fourth loss drops it.
  EXPECT_EQ(droppedAt, 158);
  EXPECT_EQ(st.method, RANS0);
}

}  // namespace
