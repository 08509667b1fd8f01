// The CRC-32 paths against zlib's crc32, on both sides of every threshold.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "readdata/stream/crc32.h"
#include "readdata/stream/crc_engine.h"
#include "readdata/stream/stream_cpu.h"
#include "readdata/stream/stream_test_util.h"
#include "test_support.h"

using namespace stream_test;

namespace {

constexpr int kMaxLen = 65280;

// Runs body with each CRC path the processor offers: wide folding, 128-bit
// folding, and neither (tables and zlib).
template <class F>
void forBothPaths(F body) {
  struct Unpin {
    ~Unpin() { crc32Kernels().unpin(); }
  } unpin;
  for (const SimdVariant<Crc32Kernel>& v : crc32Kernels()) {
    if (!crc32Kernels().runs(v)) continue;
    ASSERT_TRUE(crc32Kernels().pin(v.name));
    SCOPED_TRACE(v.name);
    body();
  }
}

// The tests below pass over a CRC path this processor cannot run: such a
// path is named here as not run.
TEST(FastCrc32, EveryPathRunsOnThisProcessor) {
  if (const std::string lacking = test_support::variantsThisProcessorLacks(crc32Kernels()); !lacking.empty())
    GTEST_SKIP() << "not run by the CRC tests, the processor lacks them: " << lacking;
}

TEST(FastCrc32, EmptyInputKeepsTheRunningValue) {
  forBothPaths([] {
    uint8_t byte = 0;
    EXPECT_EQ(fast_crc32(0, nullptr, 0), 0u);
    EXPECT_EQ(fast_crc32(0x12345678, &byte, 0), 0x12345678u);
    EXPECT_EQ(fast_crc32(0, &byte, 0), 0u);
  });
}

TEST(FastCrc32, EveryLengthAndAlignmentMatchesZlib) {
  // 16 spare bytes so every start alignment has the full length behind it.
  std::string data = randomBytes(kMaxLen + 32, 11);
  auto* base = reinterpret_cast<const uint8_t*>(data.data());
  base += (16 - reinterpret_cast<uintptr_t>(base) % 16) % 16;
  forBothPaths([&] {
    // Each alignment against zlib's running prefix CRC, for every length.
    for (int align = 0; align < 16; ++align) {
      const uint8_t* p = base + align;
      uLong ref = crc32(0, nullptr, 0);
      // Every length at alignment 0; elsewhere a prime stride, which still
      // meets every residue of the 8-, 16-, 32- and 64-byte loops. The
      // sanitizer build checks memory safety and samples alignment 0 too.
#ifdef KORV_SANITIZE
      int stride = align == 0 ? 13 : 61;
#else
      int stride = align == 0 ? 1 : 61;
#endif
      for (int len = 0; len <= kMaxLen; ++len) {
        if (len % stride == 0 || len < 2048 || len > kMaxLen - 64) {
          ASSERT_EQ(fast_crc32(0, p, len), ref) << "len " << len << " align " << align;
        }
        if (len < kMaxLen) ref = crc32(ref, p + len, 1);
      }
    }
  });
}

TEST(FastCrc32, ChainedPiecesEqualTheWhole) {
  std::string data = randomBytes(200000, 3);
  auto* p = reinterpret_cast<const uint8_t*>(data.data());
  uLong whole = crc32(0, p, static_cast<uInt>(data.size()));
  forBothPaths([&] {
    for (std::vector<int> cuts : std::vector<std::vector<int>>{{1}, {31, 32}, {33, 47, 48}, {64, 1025}, {5, 99999}, {65280, 130560}}) {
      unsigned long c = fast_crc32(0, nullptr, 0);
      int at = 0;
      for (int cut : cuts) {
        c = fast_crc32(c, p + at, cut - at);
        at = cut;
      }
      c = fast_crc32(c, p + at, static_cast<int32_t>(data.size()) - at);
      EXPECT_EQ(c, whole) << "first cut " << cuts[0];
    }
  });
}

TEST(CrcEngine, ContinuesLikeZlibAtUnalignedStarts) {
  std::string data = randomBytes(5000, 9);
  auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (int offset = 0; offset < 8; ++offset)
    for (int len : {0, 7, 8, 47, 48, 63, 64, 65, 1024, 1025, 4000}) {
      uLong seed = crc32(0, p, 100);
      EXPECT_EQ(crc32_crcutil(static_cast<uint32_t>(seed), p + 100 + offset, len),
                crc32(seed, p + 100 + offset, len))
          << offset << " " << len;
    }
}

TEST(CrcEngine, ServesOtherPolynomialsAndRejectsBadParameters) {
  // CRC-32C (Castagnoli) of "123456789" is 0xE3069283.
  auto* c = crcutil_create_engine(0x82F63B78, 0, 32, true, 0, 0, 4, false, nullptr);
  ASSERT_NE(c, nullptr);
  uint64_t lo = 0, hi = 1;
  c->compute("123456789", 9, &lo, &hi);
  EXPECT_EQ(lo, 0xE3069283u);
  EXPECT_EQ(hi, 0u);
  c->destroy();

  EXPECT_EQ(crcutil_create_engine(0x82F63B78, 0, 0, true, 0, 0, 4, false, nullptr), nullptr);
  EXPECT_EQ(crcutil_create_engine(0x82F63B78, 0, 129, true, 0, 0, 4, false, nullptr), nullptr);
  EXPECT_EQ(crcutil_create_engine(0x1FFFF, 0, 16, true, 0, 0, 4, false, nullptr), nullptr);
  EXPECT_EQ(crcutil_create_engine(0xEDB88320, 1, 32, true, 0, 0, 4, false, nullptr), nullptr);
}

}  // namespace
