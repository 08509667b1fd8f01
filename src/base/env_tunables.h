#pragma once
// Every environment variable the program reads, taken once before main; a
// later change of the environment has no effect on a running process. No
// other file reads the environment: components take their switch from
// startup_env_tunables(). Values that a component parses with its own
// rules (a region list, a size with a suffix) are kept as text.

#include <cstdint>
#include <optional>
#include <string>

// A variable's text, or absent. Present-but-empty is not absent.
struct env_text {
  bool set = false;
  std::string value;
  // The text, or nullptr when absent (the form getenv gave).
  const char* get() const { return set ? value.c_str() : nullptr; }
};

struct env_tunables {
  // KORVANTA_TMPDIR: parent of the temp dir when --temp_dir is not given.
  env_text korvanta_tmpdir;
  // KORVANTA_JOB_TAG: printed in the run log as "job tag: ".
  env_text korvanta_job_tag;
  // KORVANTA_TEST_SIGNAL_AT_COMMIT: a signal number. A test hook: the run
  // sends itself that signal once its first output is renamed into place,
  // and goes on once the signal has arrived, so a test can aim a stop at the
  // commits without guessing at timing. Only the number of a stop signal
  // the run honours is taken; the driver refuses any other value before it
  // writes anything (checkCommitSignalHook).
  env_text korvanta_test_signal_at_commit;
  // MIN_FILL_SIZE (decimal, default 0): a read-cache fill reads at least this
  // far past the previous filled end.
  int32_t min_fill_size = 0;
  // MIN_SKIP_DIST (decimal, default 8192): a fill starting less than this
  // past the previous filled end reads on instead of seeking.
  int32_t min_skip_dist = 8192;
  // VCF_INDEX_TYPE: kind of .idx written for plain VCF (parsed by the index).
  env_text vcf_index_type;
  // MAX_VCF_RECORD_SIZE: longest VCF line read, with a K/M/G suffix (parsed
  // by the VCF reader).
  env_text max_vcf_record_size;
  // VCFCACHE_DUMPSTAT (strtol base 10, default 0): non-zero prints the VCF
  // reader's statistics when it is closed.
  long vcfcache_dumpstat = 0;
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
  // match_error_format_top (strtol base 10, default 1): nearest formats
  // listed per unnumbered format by --query_error_format.
  long match_error_format_top = 1;
  // cram_index_crai_first: absent or non-zero (strtol base 10) tries the
  // .crai before the .bai of a CRAM input.
  bool cram_index_crai_first = true;
  // cram_ref_cache_size, cram_ref_cache_len_min, cram_ref_cache_total_len_max:
  // when present, strtol base 10 cut to 32 bits, replacing the CRAM
  // reference cache's defaults.
  std::optional<int32_t> cram_ref_cache_size;
  std::optional<int32_t> cram_ref_cache_len_min;
  std::optional<int32_t> cram_ref_cache_total_len_max;
  // Diagnostic output of single components, each on when present (any
  // value): print_flagged_reads, bam_index_print, cram_index_print,
  // bam_index_dump, bam_index_cmp_print_all, debugDump,
  // QualCal_print_max_error.
  bool print_flagged_reads = false;
  bool bam_index_print = false;
  bool cram_index_print = false;
  bool bam_index_dump = false;
  bool bam_index_cmp_print_all = false;
  bool debug_dump = false;
  bool qualcal_print_max_error = false;
  // dbgloc: regions (and a "#level") whose assembly and scoring steps are
  // traced (parsed by the region pipeline).
  env_text dbgloc;
  // syndbgmode: the synthetic-mode level (0 to 4) of the combined somatic
  // caller, read by it as an option value.
  env_text syndbgmode;
  // dbglevel: trace mask of the realigner and the contamination estimate
  // (each parses it as an option integer).
  env_text dbglevel;
  // VARCAL_DUMP_DATA: a non-empty path makes VarCal write the data it
  // collected there, in its dump format.
  env_text varcal_dump_data;
  // PATH: where the programs a printed fix runs are looked for, so that
  // its message can say when one is missing (base/fresh_name).
  env_text path;
};

// Reads the variables from the current environment. Numbers are read with
// strtol base 10 (a text without digits gives 0); MIN_FILL_SIZE and
// MIN_SKIP_DIST are clamped to 32 bits.
env_tunables read_env_tunables();

// The values read at start-up.
const env_tunables& startup_env_tunables();
