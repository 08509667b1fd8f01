/*
 * Reads CPUID leaves 0, 1 and 7 and the XCR0 register in probe(), turns these raw readings into
 * flags in CpuFeatures::from, and keeps the result in a function-local static that the one-line
 * getters at the end read. Deciding is kept apart from reading: from() depends only on its
 * argument, so it can be run on any set of readings. Zero means "absent" throughout, so a reading
 * that could not be taken switches its flags off.
 */
#include "base/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KORV_X86 1
#endif

namespace {

#ifdef KORV_X86
// XGETBV with ECX = 0 (XCR0); only valid once OSXSAVE is known to be set.
uint64_t read_xcr0() {
  // XGETBV returns the high half in EDX and the low half in EAX. hi is widened before the shift,
  // since shifting a 32-bit value by 32 is undefined.
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

// An early return leaves the remaining fields 0, which from() takes as features not present.
CpuReadings probe() {
  CpuReadings s;
  uint32_t r[4];
  if (!cpu_cpuid(0, 0, r)) return s;
  s.max_leaf = r[0];
  if (s.max_leaf == 0 || !cpu_cpuid(1, 0, r)) return s;
  s.ecx1 = r[2];
  if (s.max_leaf >= 7 && cpu_cpuid(7, 0, r)) {
    s.ebx7 = r[1];
    s.ecx7 = r[2];
  }
#ifdef KORV_X86
  // Needs ecx1 from above: executing XGETBV without OSXSAVE raises an invalid-opcode fault.
  if (s.ecx1 & CPUID1_ECX_OSXSAVE) s.xcr0 = read_xcr0();
#endif
  return s;
}

// Binding this reference forces the probe during static initialization. An initializer elsewhere
// that asks earlier still gets a complete result, because cpu_features() fills its static on first
// use.
[[maybe_unused]] const CpuFeatures& g_startup_probe = cpu_features();

}  // namespace

CpuFeatures CpuFeatures::from(const CpuReadings& r) {
  CpuFeatures f;
  if (r.max_leaf == 0) return f;
  auto has1 = [&](uint32_t bits) { return (r.ecx1 & bits) == bits; };
  const bool osxsave = has1(CPUID1_ECX_OSXSAVE);
  // Without the OS saving a register set, instructions that use it fault.
  const bool os_avx = osxsave && (r.xcr0 & XCR0_SSE_AVX) == XCR0_SSE_AVX;
  // The mask includes the SSE and AVX bits. XCR0 = 0x7 passes the AVX test but fails here (0x7 &
  // 0xe6 is 0x6); 0xe7 passes both.
  const bool os_avx512 = osxsave && (r.xcr0 & XCR0_AVX512) == XCR0_AVX512;
  f.pclmulqdq = has1(CPUID1_ECX_PCLMULQDQ);
  f.ssse3 = has1(CPUID1_ECX_SSSE3);
  f.sse41 = has1(CPUID1_ECX_SSE41);
  f.sse42 = has1(CPUID1_ECX_SSE42);
  f.aes = has1(CPUID1_ECX_AES);
  f.avx = has1(CPUID1_ECX_AVX) && os_avx;
  f.avx2 = f.avx && (r.ebx7 & CPUID7_EBX_AVX2);
  f.avx512f = f.avx2 && (r.ebx7 & CPUID7_EBX_AVX512F) && os_avx512;
  const uint32_t wide = CPUID7_EBX_AVX512F | CPUID7_EBX_AVX512VL;
  // Decided from the leaf 7 bits and os_avx512 alone, not from avx512f, so it does not imply the
  // avx2 flag.
  f.avx512_clmul = (r.ebx7 & wide) == wide && (r.ecx7 & CPUID7_ECX_VPCLMULQDQ) && os_avx512;
  f.fast_deflate = fast_deflate_flag_from(r.max_leaf, r.ecx1, os_avx);
  f.crc = crc_flag_from(r.max_leaf, r.ecx1);
  return f;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = CpuFeatures::from(probe());
  return f;
}

bool cpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#ifdef KORV_X86
  // Asks for the highest leaf of the range the request is in: basic for leaf 7, extended for
  // 0x80000001. Zero means that CPUID or that range is missing.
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

// Takes no os_avx, unlike the deflate flag: the four features tested here do not need the AVX
// register state.
bool crc_flag_from(uint32_t max_leaf, uint32_t ecx) {
  const uint32_t need =
      CPUID1_ECX_SSSE3 | CPUID1_ECX_AES | CPUID1_ECX_PCLMULQDQ | CPUID1_ECX_SSE41;
  return max_leaf != 0 && (ecx & need) == need;
}

bool cpu_fast_deflate_flag() { return cpu_features().fast_deflate; }
bool cpu_crc_flag() { return cpu_features().crc; }
bool cpu_has_pclmulqdq() { return cpu_features().pclmulqdq; }
bool cpu_has_ssse3() { return cpu_features().ssse3; }
bool cpu_has_sse41() { return cpu_features().sse41; }
bool cpu_has_sse42() { return cpu_features().sse42; }
bool cpu_has_aes() { return cpu_features().aes; }
bool cpu_has_avx() { return cpu_features().avx; }
bool cpu_has_avx2() { return cpu_features().avx2; }
bool cpu_has_avx512_clmul() { return cpu_features().avx512_clmul; }
