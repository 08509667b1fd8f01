/*
 * Copies the environment into one env_tunables value through small helpers that differ in how they
 * treat absent and oversized values. read_env_tunables() reads afresh on each call, while
 * startup_env_tunables() keeps the first result for the life of the process.
 */
#include "base/env_tunables.h"

#include <climits>
#include <cstdlib>

namespace {

// The default applies only to an absent variable: an empty one gives 0, and "64k" gives 64 because
// parsing stops at the first non-digit. Where long has 64 bits, 3000000000 becomes 2147483647.
int32_t env_int(const char* name, int32_t absent) {
  const char* v = std::getenv(name);
  if (!v) return absent;
  long n = std::strtol(v, nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

// Not narrowed; strtol itself stops at LONG_MIN and LONG_MAX.
long env_long(const char* name, long absent) {
  const char* v = std::getenv(name);
  return v ? std::strtol(v, nullptr, 10) : absent;
}

// Cut, not clamped: the CRAM cache settings always took the low 32 bits.
std::optional<int32_t> env_int_cut(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // With a 64-bit long, 4294967297 becomes 1 here, where env_int would give 2147483647.
  return static_cast<int32_t>(std::strtol(v, nullptr, 10));
}

// The value is not looked at, so setting a switch to "0" still turns it on.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

env_text env_string(const char* name) {
  env_text t;
  if (const char* v = std::getenv(name)) {
    t.set = true;
    t.value = v;
  }
  return t;
}

// Forces the read during static initialization.
[[maybe_unused]] const env_tunables& g_startup_read = startup_env_tunables();

}  // namespace

env_tunables read_env_tunables() {
  env_tunables t;
  t.korvanta_tmpdir = env_string("KORVANTA_TMPDIR");
  t.korvanta_job_tag = env_string("KORVANTA_JOB_TAG");
  t.korvanta_test_signal_at_commit = env_string("KORVANTA_TEST_SIGNAL_AT_COMMIT");
  t.min_fill_size = env_int("MIN_FILL_SIZE", 0);
  t.min_skip_dist = env_int("MIN_SKIP_DIST", 8192);
  t.vcf_index_type = env_string("VCF_INDEX_TYPE");
  t.max_vcf_record_size = env_string("MAX_VCF_RECORD_SIZE");
  t.vcfcache_dumpstat = env_long("VCFCACHE_DUMPSTAT", 0);
  t.disable_bam_max_bin = env_present("disable_bam_max_bin");
  t.use_igzip = env_present("use_igzip") ? 1 : 0;
  env_text phmm = env_string("phmm");
  t.phmm_set = phmm.set;
  t.phmm = phmm.value;
  t.match_error_format_top = env_long("match_error_format_top", 1);
  // Absent gives 1 and so true; "0", an empty value or text without digits gives false.
  t.cram_index_crai_first = env_long("cram_index_crai_first", 1) != 0;
  t.cram_ref_cache_size = env_int_cut("cram_ref_cache_size");
  t.cram_ref_cache_len_min = env_int_cut("cram_ref_cache_len_min");
  t.cram_ref_cache_total_len_max = env_int_cut("cram_ref_cache_total_len_max");
  t.print_flagged_reads = env_present("print_flagged_reads");
  t.bam_index_print = env_present("bam_index_print");
  t.cram_index_print = env_present("cram_index_print");
  t.bam_index_dump = env_present("bam_index_dump");
  t.bam_index_cmp_print_all = env_present("bam_index_cmp_print_all");
  t.debug_dump = env_present("debugDump");
  t.qualcal_print_max_error = env_present("QualCal_print_max_error");
  t.dbgloc = env_string("dbgloc");
  t.syndbgmode = env_string("syndbgmode");
  t.dbglevel = env_string("dbglevel");
  t.varcal_dump_data = env_string("VARCAL_DUMP_DATA");
  t.path = env_string("PATH");
  return t;
}

const env_tunables& startup_env_tunables() {
  static const env_tunables t = read_env_tunables();
  return t;
}
