#pragma once
// Processor features, tested once at start-up (before main) and read without
// locks afterwards. This is the one place that reads CPUID and XCR0; kernels
// choose their paths from the flags here. On processors other than x86 every
// flag is false, so callers take their portable path.

#include <cstdint>

// CPUID leaf 1 ECX bits this system looks at.
enum : uint32_t {
  CPUID1_ECX_PCLMULQDQ = 1u << 1,
  CPUID1_ECX_SSSE3 = 1u << 9,
  CPUID1_ECX_SSE41 = 1u << 19,
  CPUID1_ECX_SSE42 = 1u << 20,
  CPUID1_ECX_AES = 1u << 25,
  CPUID1_ECX_OSXSAVE = 1u << 27,
  CPUID1_ECX_AVX = 1u << 28,
};

// CPUID leaf 7 (sub-leaf 0) EBX and ECX bits this system looks at.
enum : uint32_t {
  CPUID7_EBX_AVX2 = 1u << 5,
  CPUID7_EBX_AVX512F = 1u << 16,
  CPUID7_EBX_AVX512VL = 1u << 31,
  CPUID7_ECX_VPCLMULQDQ = 1u << 10,
};

// XCR0 state-component bits: SSE and AVX registers; opmask, upper halves of
// ZMM0-15 and ZMM16-31.
enum : uint64_t {
  XCR0_SSE_AVX = 0x6u,
  XCR0_AVX512 = 0xe6u,
};

// The raw readings every flag is decided from.
struct CpuReadings {
  uint32_t max_leaf = 0;  // EAX of leaf 0; 0 means leaf 1 does not exist
  uint32_t ecx1 = 0;      // ECX of leaf 1
  uint32_t ebx7 = 0;      // EBX of leaf 7 sub-leaf 0 (0 when max_leaf < 7)
  uint32_t ecx7 = 0;      // ECX of leaf 7 sub-leaf 0 (0 when max_leaf < 7)
  uint64_t xcr0 = 0;      // XCR0 when OSXSAVE is set, else 0
};

// What the kernels may use, decided from one set of readings.
struct CpuFeatures {
  bool pclmulqdq = false, ssse3 = false, sse41 = false, sse42 = false, aes = false;
  // AVX bit set, OSXSAVE set and XCR0 shows the OS saves SSE and AVX state.
  bool avx = false;
  // avx, plus the AVX2 bit of leaf 7.
  bool avx2 = false;
  // avx2, plus AVX-512F with the OS saving opmask and full ZMM state.
  bool avx512f = false;
  // AVX-512F, AVX-512VL and VPCLMULQDQ, with OSXSAVE set and XCR0 showing
  // the OS saves SSE, AVX, opmask and full ZMM state.
  bool avx512_clmul = false;
  // See cpu_fast_deflate_flag() and cpu_crc_flag().
  bool fast_deflate = false;
  bool crc = false;

  static CpuFeatures from(const CpuReadings& r);
};

// The features of this processor, read once before main.
const CpuFeatures& cpu_features();

// Runs CPUID (leaf, sub-leaf) into regs = {EAX, EBX, ECX, EDX}. Returns false
// (regs zeroed) when the instruction or the leaf is not available.
bool cpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

// The fast deflate engine may be used: AVX, SSE4.2, SSSE3 and AES, with the
// AVX register state enabled by the operating system.
bool cpu_fast_deflate_flag();
// The CRC-32 folding path may be used: SSSE3 and AES, plus PCLMULQDQ and
// SSE4.1, which the folding routine also executes.
bool cpu_crc_flag();

bool cpu_has_pclmulqdq();
bool cpu_has_ssse3();
bool cpu_has_sse41();
bool cpu_has_sse42();
bool cpu_has_aes();
bool cpu_has_avx();
bool cpu_has_avx2();
// 512-bit carry-less multiply with the OS saving the full vector state.
bool cpu_has_avx512_clmul();

// The two flags as decided from raw readings; `max_leaf` is EAX of leaf 0
// (0 means leaf 1 does not exist), `ecx` ECX of leaf 1, `os_avx` whether
// XCR0 enables the SSE and AVX state.
bool fast_deflate_flag_from(uint32_t max_leaf, uint32_t ecx, bool os_avx);
bool crc_flag_from(uint32_t max_leaf, uint32_t ecx);
