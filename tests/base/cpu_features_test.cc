#include "base/cpu_features.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuFeatures, FlagsFromRawReadings) {
  const uint32_t all = CPUID1_ECX_AVX | CPUID1_ECX_SSE42 | CPUID1_ECX_SSSE3 | CPUID1_ECX_AES |
                       CPUID1_ECX_PCLMULQDQ | CPUID1_ECX_SSE41;
  const struct {
    uint32_t max_leaf, ecx;
    bool os_avx, deflate, crc;
  } cases[] = {
      {13, all, true, true, true},
      {13, all & ~CPUID1_ECX_AES, true, false, false},  // no AES: both off
      {0, all, true, false, false},                     // no leaf 1 at all
      {13, all, false, false, true},                    // OS does not save AVX state
      {13, all & ~CPUID1_ECX_AVX, true, false, true},
      {13, all & ~CPUID1_ECX_SSE42, true, false, true},
      {13, all & ~CPUID1_ECX_SSSE3, true, false, false},
      {13, all & ~CPUID1_ECX_PCLMULQDQ, true, true, false},
      {13, all & ~CPUID1_ECX_SSE41, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fast_deflate_flag_from(c.max_leaf, c.ecx, c.os_avx), c.deflate) << std::hex << c.ecx;
    EXPECT_EQ(crc_flag_from(c.max_leaf, c.ecx), c.crc) << std::hex << c.ecx;
  }
}

// The wide flags need their CPUID bits and the OS saving the registers they
// use; one missing piece turns each off.
TEST(CpuFeatures, WideFlagsNeedTheOsState) {
  const uint32_t ecx1 = CPUID1_ECX_AVX | CPUID1_ECX_OSXSAVE | CPUID1_ECX_SSE41;
  const uint32_t ebx7 = CPUID7_EBX_AVX2 | CPUID7_EBX_AVX512F | CPUID7_EBX_AVX512VL;
  const uint32_t ecx7 = CPUID7_ECX_VPCLMULQDQ;
  const struct {
    uint32_t max_leaf, ecx1, ebx7, ecx7;
    uint64_t xcr0;
    bool avx, avx2, avx512, avx512f;
  } cases[] = {
      {13, ecx1, ebx7, ecx7, 0xe7, true, true, true, true},
      {13, ecx1, ebx7, ecx7, 0x7, true, true, false, false},    // OS keeps no ZMM or opmask state
      {13, ecx1, ebx7, ecx7, 0xc7, true, true, false, false},   // opmask state missing
      {13, ecx1, ebx7, ecx7, 0x3, false, false, false, false},  // OS keeps no AVX state
      {13, ecx1 & ~CPUID1_ECX_OSXSAVE, ebx7, ecx7, 0xe7, false, false, false, false},
      {13, ecx1 & ~CPUID1_ECX_AVX, ebx7, ecx7, 0xe7, false, false, true, false},
      {13, ecx1, ebx7 & ~CPUID7_EBX_AVX2, ecx7, 0xe7, true, false, true, false},
      {13, ecx1, ebx7 & ~CPUID7_EBX_AVX512F, ecx7, 0xe7, true, true, false, false},
      {13, ecx1, ebx7 & ~CPUID7_EBX_AVX512VL, ecx7, 0xe7, true, true, false, true},
      {13, ecx1, ebx7, 0, 0xe7, true, true, false, true},
      {0, ecx1, ebx7, ecx7, 0xe7, false, false, false, false},  // no leaf 1 at all
  };
  for (const auto& c : cases) {
    CpuReadings r;
    r.max_leaf = c.max_leaf;
    r.ecx1 = c.ecx1;
    r.ebx7 = c.ebx7;
    r.ecx7 = c.ecx7;
    r.xcr0 = c.xcr0;
    const CpuFeatures f = CpuFeatures::from(r);
    EXPECT_EQ(f.avx, c.avx) << std::hex << c.ecx1 << " " << c.ebx7 << " " << c.xcr0;
    EXPECT_EQ(f.avx2, c.avx2) << std::hex << c.ecx1 << " " << c.ebx7 << " " << c.xcr0;
    EXPECT_EQ(f.avx512_clmul, c.avx512) << std::hex << c.ecx1 << " " << c.ebx7 << " " << c.xcr0;
    EXPECT_EQ(f.avx512f, c.avx512f) << std::hex << c.ecx1 << " " << c.ebx7 << " " << c.xcr0;
  }
}

TEST(CpuFeatures, ProcessFlagsAgreeWithHelpers) {
  EXPECT_EQ(cpu_crc_flag(),
            cpu_has_ssse3() && cpu_has_aes() && cpu_has_pclmulqdq() && cpu_has_sse41());
  EXPECT_EQ(cpu_fast_deflate_flag(),
            cpu_has_avx() && cpu_has_sse42() && cpu_has_ssse3() && cpu_has_aes());
#if defined(__x86_64__)
  // Every x86-64 processor has leaf 1; SSSE3 and up are near-universal on
  // the build machines, but only the leaf is guaranteed.
  uint32_t regs[4];
  EXPECT_TRUE(cpu_cpuid(0, 0, regs));
  EXPECT_GE(regs[0], 1u);
  EXPECT_EQ(cpu_has_sse41(), __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ(cpu_has_avx(), __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0);
#endif
}

}  // namespace
