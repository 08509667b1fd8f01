#include "readdata/stream_cpu.h"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>

StreamCpuFlags detectStreamCpuFlags() {
  StreamCpuFlags f;
  unsigned a, b, c, d;
  if (__get_cpuid_max(0, nullptr) < 1 || !__get_cpuid(1, &a, &b, &c, &d)) return f;
  auto bit = [&](int n) { return (c >> n) & 1u; };
  bool pclmul = bit(1), ssse3 = bit(9), sse41 = bit(19), sse42 = bit(20), aes = bit(25);
  bool osxsave = bit(27), avx = bit(28);
  bool avx_state = false, avx512_state = false;
  if (osxsave) {
    // The OS must save the vector state across context switches, or AVX
    // code faults even though the processor reports it.
    uint32_t lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    avx_state = (lo & 0x6u) == 0x6u;
    avx512_state = (lo & 0xe6u) == 0xe6u;
  }
  f.crc_fold = ssse3 && aes && pclmul && sse41;
  unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
  if (__get_cpuid_max(0, nullptr) >= 7) __cpuid_count(7, 0, a7, b7, c7, d7);
  bool avx512f = (b7 >> 16) & 1u, avx512vl = (b7 >> 31) & 1u, vpclmul = (c7 >> 10) & 1u;
  f.crc_fold_wide = f.crc_fold && avx512_state && avx512f && avx512vl && vpclmul;
  f.fast_deflate = avx && avx_state && sse42 && ssse3 && aes && pclmul && sse41;
  f.use_igzip = getenv("use_igzip") != nullptr;
  return f;
}

StreamCpuFlags& streamCpuFlags() {
  static StreamCpuFlags flags = detectStreamCpuFlags();
  return flags;
}

// Decided before main, so pool threads never race on the first use.
[[maybe_unused]] static const bool kFlagsReady = (streamCpuFlags(), true);
