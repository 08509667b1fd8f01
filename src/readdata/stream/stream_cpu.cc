#include "readdata/stream/stream_cpu.h"

#include "base/cpu_features.h"
#include "base/env_tunables.h"

StreamCpuFlags detectStreamCpuFlags() {
  StreamCpuFlags f;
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
