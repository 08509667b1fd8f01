#pragma once

// Processor and environment choices of the stream kernels, taken from the
// start-up CPU flags and tunables before main. Tests may clear the flags to
// force the generic paths; they must do so while no stream work runs on
// other threads.
struct StreamCpuFlags {
  // Carry-less-multiply CRC-32 folding (cpu_crc_flag): SSSE3, AES-NI,
  // PCLMULQDQ and SSE4.1.
  bool crc_fold = false;
  // Folding on 512-bit registers: also AVX-512F/VL and VPCLMULQDQ, with the
  // OS saving the full vector state.
  bool crc_fold_wide = false;
  // Fast deflate engine (cpu_fast_deflate_flag): AVX with the OS saving AVX
  // state, SSE4.2, SSSE3 and AES-NI.
  bool fast_deflate = false;
  // The environment variable use_igzip was present (any value): every block
  // compression takes the fast engine when fast_deflate holds.
  bool use_igzip = false;
};

StreamCpuFlags& streamCpuFlags();

// The processor answers alone, ignoring any test override.
StreamCpuFlags detectStreamCpuFlags();
