#include "base/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KORV_X86 1
#endif

namespace {

struct cpu_state {
  uint32_t max_leaf = 0;
  uint32_t ecx1 = 0;
  bool os_avx = false;
};

#ifdef KORV_X86
// XGETBV with ECX = 0 (XCR0); only valid once OSXSAVE is known to be set.
uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

cpu_state probe() {
  cpu_state s;
  uint32_t r[4];
  if (!cpu_cpuid(0, 0, r)) return s;
  s.max_leaf = r[0];
  if (s.max_leaf == 0 || !cpu_cpuid(1, 0, r)) return s;
  s.ecx1 = r[2];
#ifdef KORV_X86
  // Bits 1 (SSE) and 2 (AVX) of XCR0: the OS saves the registers AVX code
  // uses; without them AVX instructions fault.
  if (s.ecx1 & CPUID1_ECX_OSXSAVE) s.os_avx = (read_xcr0() & 6u) == 6u;
#endif
  return s;
}

const cpu_state& state() {
  static const cpu_state s = probe();
  return s;
}

[[maybe_unused]] const cpu_state& g_startup_probe = state();

bool has(uint32_t bits) {
  const cpu_state& s = state();
  return s.max_leaf != 0 && (s.ecx1 & bits) == bits;
}

}  // namespace

bool cpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#ifdef KORV_X86
  uint32_t top = __get_cpuid_max(leaf & 0x80000000u, nullptr);
  if (top == 0 || leaf > top) return false;
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
  return true;
#else
  (void)leaf;
  (void)subleaf;
  return false;
#endif
}

bool fast_deflate_flag_from(uint32_t max_leaf, uint32_t ecx, bool os_avx) {
  const uint32_t need = CPUID1_ECX_AVX | CPUID1_ECX_SSE42 | CPUID1_ECX_SSSE3 | CPUID1_ECX_AES;
  return max_leaf != 0 && (ecx & need) == need && os_avx;
}

bool crc_flag_from(uint32_t max_leaf, uint32_t ecx) {
  const uint32_t need =
      CPUID1_ECX_SSSE3 | CPUID1_ECX_AES | CPUID1_ECX_PCLMULQDQ | CPUID1_ECX_SSE41;
  return max_leaf != 0 && (ecx & need) == need;
}

bool cpu_fast_deflate_flag() {
  static const bool flag = fast_deflate_flag_from(state().max_leaf, state().ecx1, state().os_avx);
  return flag;
}

bool cpu_crc_flag() {
  static const bool flag = crc_flag_from(state().max_leaf, state().ecx1);
  return flag;
}

bool cpu_has_pclmulqdq() { return has(CPUID1_ECX_PCLMULQDQ); }
bool cpu_has_ssse3() { return has(CPUID1_ECX_SSSE3); }
bool cpu_has_sse41() { return has(CPUID1_ECX_SSE41); }
bool cpu_has_sse42() { return has(CPUID1_ECX_SSE42); }
bool cpu_has_aes() { return has(CPUID1_ECX_AES); }
bool cpu_has_avx() { return has(CPUID1_ECX_AVX | CPUID1_ECX_OSXSAVE) && state().os_avx; }
