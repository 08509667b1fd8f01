#pragma once
// Tunables taken from the environment once, before main; a later change of
// the environment has no effect on a running process.

#include <cstdint>
#include <string>

struct env_tunables {
  // MIN_FILL_SIZE (decimal, default 0): a read-cache fill reads at least this
  // far past the previous filled end.
  int32_t min_fill_size = 0;
  // MIN_SKIP_DIST (decimal, default 8192): a fill starting less than this
  // past the previous filled end reads on instead of seeking.
  int32_t min_skip_dist = 8192;
  // disable_bam_max_bin present (any value, also empty): BAI building leaves
  // out the per-contig statistics bin.
  bool disable_bam_max_bin = false;
  // use_igzip present (any value): 1, else 0. Block deflate takes the fast
  // engine only when cpu_fast_deflate_flag() also holds.
  int32_t use_igzip = 0;
  // phmm (any text; present also when empty): the pair-HMM engine name
  // every thread uses instead of the processor's default.
  bool phmm_set = false;
  std::string phmm;
};

// Reads the variables from the current environment. Numbers are read with
// strtol base 10 (a text without digits gives 0), clamped to 32 bits.
env_tunables read_env_tunables();

// The values read at start-up.
const env_tunables& startup_env_tunables();
