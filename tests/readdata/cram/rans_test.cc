#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/cram/rans.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes& in, int order) {
  uint32_t n = 0;
  uint8_t* out = rans_compress_order(in.data(), static_cast<uint32_t>(in.size()), &n, order);
  EXPECT_NE(out, nullptr);
  Bytes b(out, out + n);
  std::free(out);
  return b;
}

// The decoded bytes, or "null" when the decoder refuses the stream.
std::string decode(const Bytes& s) {
  uint32_t n = 0;
  uint8_t* out = rans_uncompress_any(s.data(), static_cast<uint32_t>(s.size()), &n);
  if (!out) return "null";
  std::string r(reinterpret_cast<char*>(out), n);
  std::free(out);
  return r;
}

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

void setLength(Bytes& s) {
  uint32_t v = static_cast<uint32_t>(s.size() - 9);
  for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes sample(const std::string& kind, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    if (kind == "random") b[i] = static_cast<uint8_t>(rng());
    else if (kind == "constant") b[i] = 'Q';
    else if (kind == "quality") b[i] = static_cast<uint8_t>(30 + rng() % 12 - (i % 150 > 120 ? 15 : 0));
    // 'a' half the bytes, 'b' a quarter, ...: frequencies near powers of two.
    else if (kind == "halves") b[i] = static_cast<uint8_t>('a' + __builtin_ctz(static_cast<uint32_t>(i + 1) | 0x800));
    // One byte in 613 random: symbols that scale to frequency 1.
    else if (kind == "rare") b[i] = i % 613 == 0 ? static_cast<uint8_t>(rng()) : "AAAAAAAC"[rng() % 8];
    else b[i] = "ACGT"[rng() % 4];  // bases
  }
  return b;
}

TEST(Rans, RoundTripsEveryShapeInBothOrders) {
  for (const char* kind : {"random", "constant", "quality", "bases"}) {
    for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 1000, 100003}) {
      Bytes in = sample(kind, n, static_cast<uint32_t>(n));
      for (int order : {0, 1}) {
        Bytes s = compress(in, order);
        ASSERT_EQ(decode(s), std::string(in.begin(), in.end())) << kind << " n=" << n << " o=" << order;
        EXPECT_EQ(s[0], n < 4 ? 0 : order);
        EXPECT_EQ(le32(s, 1) + 9, s.size());
        EXPECT_EQ(le32(s, 5), n);
      }
    }
  }
}

TEST(Rans, GoldenLayoutOfSmallStreams) {
  // One repeated byte: frequency 4095, written 8F FF, then the closing 0.
  Bytes s = compress(Bytes(100, 'A'), 0);
  EXPECT_EQ(Bytes(s.begin() + 9, s.begin() + 13), (Bytes{'A', 0x8F, 0xFF, 0}));
  // One byte goes into R0 alone; R1..R3 stay at 0x800000.
  s = compress(Bytes{'Z'}, 0);
  ASSERT_EQ(s.size(), 9u + 4 + 16);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(le32(s, 13 + 4 * k), 0x800000u) << k;
  EXPECT_EQ(decode(s), "Z");
  // Order 1 on 3 bytes falls back to order 0.
  s = compress(Bytes{'a', 'b', 'c'}, 1);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(decode(s), "abc");
  // Runs in the table: symbols 'A'..'D' are written A, B with run byte 2,
  // then only frequencies.
  s = compress(Bytes{'A', 'B', 'C', 'D'}, 0);
  EXPECT_EQ(Bytes(s.begin() + 9, s.begin() + 9 + 3), (Bytes{'A', 0x83, 0xFF}));
  EXPECT_EQ(s[12], 'B');
  EXPECT_EQ(s[13], 2);
}

TEST(Rans, FiveBytesInterleaveLastByteIntoR0First) {
  // A 1638, B C D 819 each; no state reaches its renormalisation bound, so
  // the final states follow by hand: R0 codes position 4, then position 0.
  Bytes s = compress(Bytes{'A', 'B', 'C', 'D', 'A'}, 0);
  ASSERT_EQ(s.size(), 9u + 12 + 16);
  EXPECT_EQ(Bytes(s.begin() + 9, s.begin() + 21),
            (Bytes{'A', 0x86, 0x66, 'B', 2, 0x83, 0x33, 0x83, 0x33, 0x83, 0x33, 0}));
  EXPECT_EQ(le32(s, 21), 52450716u);
  EXPECT_EQ(le32(s, 25), 41953280u);
  EXPECT_EQ(le32(s, 29), 41954099u);
  EXPECT_EQ(le32(s, 33), 41954918u);
}

// A 64-bit FNV-1a-style digest of a stream (its start value is not the
// standard one; the pinned digests below were made with it).
uint64_t digest(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(Rans, EncodersKeepTheirBytes) {
  // Written files must not change when the encoders are made faster: the
  // lengths and digests of these streams are those of the first encoder
  // (the frequency-1 and power-of-two quotients included).
  struct Case {
    const char* kind;
    size_t n;
    int order;
    size_t length;
    uint64_t digest;
  };
  const Case cases[] = {
      {"quality", 4099, 0, 2262, 0xc9ce1810d1bb92e9ull},   {"quality", 4099, 1, 2656, 0x64c63e9fd240c413ull},
      {"quality", 100003, 0, 53734, 0xe22566033d22a6f3ull}, {"quality", 100003, 1, 47068, 0xca1a4837647b6575ull},
      {"bases", 4099, 0, 1061, 0x9133a545723f02cfull},     {"bases", 4099, 1, 1114, 0x1bda89139b1433efull},
      {"bases", 100003, 0, 25041, 0xaf803b1d726642efull},   {"bases", 100003, 1, 25092, 0x58bf77553f7f3fc5ull},
      {"halves", 4099, 0, 1068, 0xbbe2c485a9fe3f4full},    {"halves", 4099, 1, 606, 0xa2db6265000c3c7cull},
      {"halves", 100003, 0, 25038, 0xcaf77e6f8ce6cf29ull},  {"halves", 100003, 1, 12588, 0x27d43a55c7df479dull},
      {"rare", 4099, 0, 333, 0xed339b2be7c6f490ull},       {"rare", 4099, 1, 385, 0x569f03600b17a7e6ull},
      {"rare", 100003, 0, 7858, 0xfdbe9af624cf29dbull},     {"rare", 100003, 1, 8416, 0xe0a293c67c202396ull},
      {"random", 4099, 0, 4397, 0x92c2e96c85105c50ull},    {"random", 4099, 1, 14497, 0x2386eb3aac2f5323ull},
      {"random", 100003, 0, 100658, 0xfe9a5632db1fcf4bull}, {"random", 100003, 1, 174275, 0x83becfeb3b4c5be1ull},
      {"constant", 4099, 0, 29, 0xb3631db908e6fd25ull},    {"constant", 100003, 0, 33, 0x50993e1be97a7c81ull},
      {"constant", 1500002, 0, 93, 0x8cda32fe579725d3ull},
  };
  for (const Case& c : cases) {
    Bytes in = sample(c.kind, c.n, 11);
    Bytes s = compress(in, c.order);
    EXPECT_EQ(s.size(), c.length) << c.kind << " n=" << c.n << " o=" << c.order;
    EXPECT_EQ(digest(s), c.digest) << c.kind << " n=" << c.n << " o=" << c.order;
    EXPECT_EQ(decode(s), std::string(in.begin(), in.end())) << c.kind << " n=" << c.n << " o=" << c.order;
  }
}

// Blocks of one value skip the state loop: their states follow a path kept
// per thread. Every tail length (n % 4), both sides of the steps where the
// states shed a byte (22712, 45423), blocks after longer and shorter ones,
// and blocks whose first or last byte differs must give the loop's bytes.
TEST(Rans, OneValueBlocksKeepTheStateLoopsBytes) {
  auto stepwise = [](const Bytes& in) {
    uint32_t n = 0;
    uint8_t* out = rans_compress_O0_stepwise(in.data(), static_cast<uint32_t>(in.size()), &n);
    Bytes b(out, out + n);
    std::free(out);
    return b;
  };
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 40; ++n) sizes.push_back(n);
  for (size_t step : {1023, 1024, 22712, 45423})
    for (size_t n = 4 * step - 5; n <= 4 * step + 5; ++n) sizes.push_back(n);
  sizes.push_back(1500003);
  // Longest first on one thread, shortest first on another: the kept path
  // must serve any block whatever has been walked before.
  for (bool longFirst : {true, false}) {
    std::thread t([&] {
      for (size_t i = 0; i < sizes.size(); ++i) {
        const size_t n = longFirst ? sizes[sizes.size() - 1 - i] : sizes[i];
        for (int v : {0, int{'Q'}, 255}) {
          Bytes in(n, static_cast<uint8_t>(v));
          EXPECT_EQ(compress(in, 0), stepwise(in)) << "n=" << n << " value " << v;
        }
      }
    });
    t.join();
  }
  Bytes in(90848, 'Q');
  ASSERT_EQ(decode(compress(in, 0)), std::string(in.begin(), in.end()));
  for (size_t at : {size_t{0}, in.size() - 1}) {
    Bytes other = in;
    other[at] = 'R';
    EXPECT_EQ(compress(other, 0), stepwise(other)) << "other byte at " << at;
    EXPECT_EQ(decode(compress(other, 0)), std::string(other.begin(), other.end()));
  }
}

// The state loops of both orders store a byte they may not shed below the
// stream and keep a branch for a second byte: every tail length (n % 4),
// symbols of frequency 1 (two bytes shed), frequencies near powers of two,
// one value, and the byte values at both ends must give the stepwise bytes.
TEST(Rans, StateLoopsKeepTheStepwiseBytes) {
  auto stepwise = [](const Bytes& in, int order) {
    uint32_t n = 0;
    uint8_t* out = order ? rans_compress_O1_stepwise(in.data(), static_cast<uint32_t>(in.size()), &n)
                         : rans_compress_O0_stepwise(in.data(), static_cast<uint32_t>(in.size()), &n);
    Bytes b(out, out + n);
    std::free(out);
    return b;
  };
  std::vector<size_t> sizes;
  for (size_t n = 4; n <= 40; ++n) sizes.push_back(n);
  for (size_t n : {4096, 4097, 4098, 4099, 100000, 100001, 100002, 100003}) sizes.push_back(n);
  for (int order : {0, 1}) {
    for (const char* kind : {"random", "rare", "halves", "quality", "bases", "constant", "ends"}) {
      for (size_t n : sizes) {
        Bytes in = sample(kind, n, static_cast<uint32_t>(n));
        if (std::string(kind) == "ends")
          for (size_t i = 0; i < n; ++i) in[i] = (i * 7919 / 13) % 3 ? 255 : 0;
        EXPECT_EQ(compress(in, order), stepwise(in, order)) << kind << " n=" << n << " order " << order;
      }
    }
  }
}

TEST(Rans, EncodersAreTheSameAfterOtherBlocks) {
  const Bytes blocks[] = {sample("random", 100003, 3), sample("quality", 700, 4),  sample("bases", 65535, 5),
                          sample("rare", 65536, 6),    sample("halves", 9, 7),     sample("random", 300, 8),
                          sample("quality", 70000, 9), sample("constant", 4, 10), sample("bases", 17 << 20, 11),
                          sample("quality", 5, 12)};
  std::vector<Bytes> fresh;
  for (const Bytes& b : blocks) {
    for (int order : {0, 1}) {
      std::thread t([&] { fresh.push_back(compress(b, order)); });
      t.join();
    }
  }
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < std::size(blocks); ++i)
      for (int order : {0, 1})
        EXPECT_EQ(compress(blocks[i], order), fresh[2 * i + order])
            << "block " << i << " order " << order << " round " << round;
}

TEST(Rans, RefusesMalformedStreams) {
  Bytes good0 = compress(sample("quality", 5000, 1), 0);
  Bytes good1 = compress(sample("quality", 5000, 2), 1);
  Bytes long0 = compress(sample("quality", 20000, 4), 0);
  struct Case {
    const char* name;
    Bytes stream;
  };
  std::vector<Case> cases;
  for (const Bytes* g : {&good0, &good1, &long0}) {
    Bytes longer = *g;
    longer.push_back(0);  // one byte beyond the header's length
    cases.push_back({"one byte too many", longer});
    Bytes shorter(g->begin(), g->end() - 1);
    cases.push_back({"one byte too few", shorter});
    Bytes truncated(g->begin(), g->end() - 40);
    setLength(truncated);  // consistent header, stream cut short
    cases.push_back({"renormalisation bytes cut", truncated});
    Bytes tableCut(g->begin(), g->begin() + 12);
    setLength(tableCut);
    cases.push_back({"table cut", tableCut});
    Bytes huge = *g;
    huge[5] = huge[6] = huge[7] = 0xFF;
    huge[8] = 0x7F;
    cases.push_back({"raw length the stream cannot hold", huge});
    // Well-formed to the last byte, the right length out, but the final
    // states are not the start ones.
    for (size_t at : {g->size() - 1, g->size() - 30}) {
      Bytes changed = *g;
      changed[at] ^= 0x01;
      cases.push_back({"a renormalisation byte changed", changed});
    }
  }
  // Order 0: two symbols of 4000 exceed 4095.
  Bytes over0{0, 0, 0, 0, 0, 1, 0, 0, 0, 'A', 0x8F, 0xA0, 'B', 0x8F, 0xA0, 0};
  over0.resize(over0.size() + 16, 0x80);
  setLength(over0);
  cases.push_back({"order-0 total above 4095", over0});
  // Order 1: context 0 with 4096 (stored 0) and one more.
  Bytes over1{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 'A', 0, 'C', 1, 0, 0};
  over1.resize(over1.size() + 16, 0x80);
  setLength(over1);
  cases.push_back({"order-1 context total above 4096", over1});
  Bytes order2 = good0;
  order2[0] = 2;  // read as order 1, whose table then fails
  cases.push_back({"order byte 2", order2});
  cases.push_back({"shorter than a header", Bytes{0, 0, 0}});
  for (const Case& c : cases) EXPECT_EQ(decode(c.stream), "null") << c.name;
}

TEST(Rans, ContextWithOneSymbolCostsNoBits) {
  // Order 1 table: context 0 -> 'A' with stored frequency 0 (4096), context
  // 'A' -> 'A' likewise; eight 'A's decode from the bare states.
  Bytes s{1, 0, 0, 0, 0, 8, 0, 0, 0, 0, 'A', 0, 0, 'A', 'A', 0, 0, 0};
  for (int k = 0; k < 4; ++k) s.insert(s.end(), {0, 0, 0x80, 0});
  setLength(s);
  EXPECT_EQ(decode(s), "AAAAAAAA");
  // Free symbols still have a ceiling: 64 MiB from 34 bytes is refused.
  s[8] = 4;
  EXPECT_EQ(decode(s), "null");

  // A block long enough for the per-context lookup tables, where context 0
  // splits its slots between 'A' and 'B' and both 'A' and 'B' are followed
  // by themselves for free: each state's first slot picks its letter, and
  // its quarter repeats it. Each state is 2^24 plus the first slot of its
  // letter, which the first symbol takes back to the start state 2^23.
  Bytes t{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'A', 0x88, 0, 'B', 0, 0x88, 0, 0, 'A', 'A', 0, 0, 'B', 0, 'B', 0, 0, 0};
  const uint32_t quarter = 3000;
  for (int i = 0; i < 4; ++i) t[5 + i] = static_cast<uint8_t>((4 * quarter) >> (8 * i));
  for (uint32_t m : {0u, 2048u, 2048u, 0u}) {
    uint32_t r = 0x1000000 + m;
    t.insert(t.end(), {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r >> 16),
                       static_cast<uint8_t>(r >> 24)});
  }
  setLength(t);
  EXPECT_EQ(decode(t), std::string(quarter, 'A') + std::string(2 * quarter, 'B') + std::string(quarter, 'A'));
}

TEST(Rans, DamagedStreamsNeverReadOutside) {
  // Byte flips anywhere: the decoder answers or refuses; the sanitizer build
  // catches any stray read or write.
  // Long order-0 blocks decode through a packed table, short ones without.
  std::mt19937 rng(7);
  for (int order : {0, 1}) {
    for (size_t n : {size_t{2000}, size_t{20000}}) {
      Bytes good = compress(sample("bases", n, 3), order);
      for (int trial = 0; trial < 300; ++trial) {
        Bytes bad = good;
        bad[9 + rng() % (bad.size() - 9)] ^= static_cast<uint8_t>(1 + rng() % 255);
        std::string r = decode(bad);
        EXPECT_TRUE(r == "null" || r.size() == n);
      }
    }
  }
}

}  // namespace
