#pragma once

// Processor and environment choices of the block compressors, taken from
// the start-up CPU flags and tunables before main. Tests may clear the flags
// to force the zlib path; they must do so while no stream work runs on other
// threads. The kernels inside the engines are chosen apart (simd_choice.h):
// crc32Kernels() and lzStageKernels().
struct StreamCpuFlags {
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
