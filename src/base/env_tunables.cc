#include "base/env_tunables.h"

#include <climits>
#include <cstdlib>

namespace {

int32_t env_int(const char* name, int32_t absent) {
  const char* v = std::getenv(name);
  if (!v) return absent;
  long n = std::strtol(v, nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

[[maybe_unused]] const env_tunables& g_startup_read = startup_env_tunables();

}  // namespace

env_tunables read_env_tunables() {
  env_tunables t;
  t.min_fill_size = env_int("MIN_FILL_SIZE", 0);
  t.min_skip_dist = env_int("MIN_SKIP_DIST", 8192);
  t.disable_bam_max_bin = std::getenv("disable_bam_max_bin") != nullptr;
  t.use_igzip = std::getenv("use_igzip") != nullptr ? 1 : 0;
  if (const char* v = std::getenv("phmm")) {
    t.phmm_set = true;
    t.phmm = v;
  }
  return t;
}

const env_tunables& startup_env_tunables() {
  static const env_tunables t = read_env_tunables();
  return t;
}
