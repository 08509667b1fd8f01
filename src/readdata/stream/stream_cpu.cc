#include "readdata/stream/stream_cpu.h"

#include <cstdint>

#include "base/cpu_features.h"
#include "base/env_tunables.h"

namespace {

// The 512-bit folding needs more than the start-up flags describe: the
// AVX-512 and VPCLMULQDQ bits of leaf 7 and an OS that saves the opmask and
// upper ZMM state (XCR0 bits 5 to 7) besides SSE and AVX state.
bool wideFoldAvailable() {
  uint32_t r[4];
  if (!cpu_cpuid(1, 0, r) || !(r[2] & CPUID1_ECX_OSXSAVE)) return false;
  if (!cpu_cpuid(7, 0, r)) return false;
  bool avx512f = (r[1] >> 16) & 1u, avx512vl = (r[1] >> 31) & 1u, vpclmul = (r[2] >> 10) & 1u;
  if (!(avx512f && avx512vl && vpclmul)) return false;
#if defined(__x86_64__) || defined(__i386__)
  uint32_t lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xe6u) == 0xe6u;
#else
  return false;
#endif
}

}  // namespace

StreamCpuFlags detectStreamCpuFlags() {
  StreamCpuFlags f;
  f.crc_fold = cpu_crc_flag();
  f.crc_fold_wide = f.crc_fold && wideFoldAvailable();
  f.fast_deflate = cpu_fast_deflate_flag();
  f.use_igzip = startup_env_tunables().use_igzip != 0;
  return f;
}

StreamCpuFlags& streamCpuFlags() {
  static StreamCpuFlags flags = detectStreamCpuFlags();
  return flags;
}

// Decided before main, so pool threads never race on the first use.
[[maybe_unused]] static const bool kFlagsReady = (streamCpuFlags(), true);
