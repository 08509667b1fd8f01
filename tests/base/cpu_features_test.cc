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
#endif
}

}  // namespace
