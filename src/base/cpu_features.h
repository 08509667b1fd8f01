#pragma once
// Processor features, tested once at start-up (before main) and read without
// locks afterwards. On processors other than x86 every flag is false, so
// callers take their portable path.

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
// AVX bit set, OSXSAVE set and XCR0 shows the OS saves SSE and AVX state.
bool cpu_has_avx();

// The two flags as decided from raw readings; `max_leaf` is EAX of leaf 0
// (0 means leaf 1 does not exist), `ecx` ECX of leaf 1, `os_avx` whether
// XCR0 enables the SSE and AVX state.
bool fast_deflate_flag_from(uint32_t max_leaf, uint32_t ecx, bool os_avx);
bool crc_flag_from(uint32_t max_leaf, uint32_t ecx);
