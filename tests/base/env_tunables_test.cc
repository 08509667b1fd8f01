/*
 * Checks how environment variables turn into the fields of env_tunables: which ones count by mere
 * presence, which are parsed as numbers, and which keep their text. Tests change the real process
 * environment through ScopedEnv, then call read_env_tunables(), which sees the current values on
 * each call. startup_env_tunables() is the exception, as its values must not follow later changes.
 * Since the environment is shared by the whole process, each test relies on the ScopedEnv
 * destructor to undo its edits.
 */
#include "base/env_tunables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Sets or unsets variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Restores in reverse order because one name may be saved several times. With MIN_FILL_SIZE set
  // to "4096kb" and then "99999999999", the second entry puts back "4096kb" and the first, handled
  // last, puts back the value from before the test.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        unsetenv(it->name.c_str());
    }
  }
  // A null value unsets the variable, while "" sets it to empty text; the tests depend on that
  // difference. The old value must be saved before the change.
  void set(const char* name, const char* value) {
    save(name);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

 private:
  struct saved {
    std::string name, value;
    // Tells a variable that was absent from one that was set but empty, since value is "" in both
    // cases.
    bool had;
  };
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.push_back({name, v ? v : "", v != nullptr});
  }
  std::vector<saved> saved_;
};

TEST(EnvTunables, DefaultsWhenAbsent) {
  ScopedEnv env;
  // Variables inherited from the caller's shell would hide the defaults, so they are removed
  // first.
  for (const char* n : {"MIN_FILL_SIZE", "MIN_SKIP_DIST", "disable_bam_max_bin", "use_igzip"})
    env.set(n, nullptr);
  env_tunables t = read_env_tunables();
  EXPECT_EQ(t.min_fill_size, 0);
  EXPECT_EQ(t.min_skip_dist, 8192);
  EXPECT_FALSE(t.disable_bam_max_bin);
  EXPECT_EQ(t.use_igzip, 0);
}

// The two switches look only at presence, so "" and even "0" turn them on. The numbers take
// leading digits: "4096kb" gives 4096, and "none" gives 0 rather than the default 8192. A value
// too large for 32 bits is clamped to INT32_MAX.
TEST(EnvTunables, PresenceAndNumbers) {
  ScopedEnv env;
  env.set("use_igzip", "");
  env.set("disable_bam_max_bin", "0");
  env.set("MIN_SKIP_DIST", "none");
  env.set("MIN_FILL_SIZE", "4096kb");
  env_tunables t = read_env_tunables();
  EXPECT_EQ(t.use_igzip, 1);
  EXPECT_TRUE(t.disable_bam_max_bin);
  EXPECT_EQ(t.min_skip_dist, 0);
  EXPECT_EQ(t.min_fill_size, 4096);
  env.set("MIN_FILL_SIZE", "99999999999");
  EXPECT_EQ(read_env_tunables().min_fill_size, INT32_MAX);
}

// phmm_set is what separates an absent variable from an empty one, as phmm is a plain string.
TEST(EnvTunables, PairHMMEngineName) {
  ScopedEnv env;
  env.set("phmm", nullptr);
  EXPECT_FALSE(read_env_tunables().phmm_set);
  env.set("phmm", "");
  EXPECT_TRUE(read_env_tunables().phmm_set);
  EXPECT_EQ(read_env_tunables().phmm, "");
  env.set("phmm", "drhavx");
  EXPECT_EQ(read_env_tunables().phmm, "drhavx");
}

TEST(EnvTunables, SwitchesOfSingleComponents) {
  // Each variable is set, then absent; the field must follow it.
  struct Row {
    const char* name;
    // A pointer to member lets one loop pair each variable name with the field it must control.
    bool env_tunables::*field;
  };
  const Row rows[] = {
      {"disable_bam_max_bin", &env_tunables::disable_bam_max_bin},
      {"print_flagged_reads", &env_tunables::print_flagged_reads},
      {"bam_index_print", &env_tunables::bam_index_print},
      {"cram_index_print", &env_tunables::cram_index_print},
      {"bam_index_dump", &env_tunables::bam_index_dump},
      {"bam_index_cmp_print_all", &env_tunables::bam_index_cmp_print_all},
      {"debugDump", &env_tunables::debug_dump},
      {"QualCal_print_max_error", &env_tunables::qualcal_print_max_error},
  };
  ScopedEnv env;
  // All switches start absent, so that exactly one is set on each pass of the next loop.
  for (const Row& r : rows) env.set(r.name, nullptr);
  for (const Row& r : rows) {
    env.set(r.name, "");
    const env_tunables on = read_env_tunables();
    // Comparing row addresses expects true for the row just set and false for the others, which
    // also catches a name wired to the wrong field.
    for (const Row& other : rows) EXPECT_EQ(on.*other.field, &other == &r) << r.name << " set, " << other.name;
    env.set(r.name, nullptr);
    EXPECT_FALSE(read_env_tunables().*r.field) << r.name;
  }
}

TEST(EnvTunables, TextsKeepEmptyApartFromAbsent) {
  struct Row {
    const char* name;
    env_text env_tunables::*field;
  };
  const Row rows[] = {
      {"KORVANTA_TMPDIR", &env_tunables::korvanta_tmpdir},
      {"KORVANTA_JOB_TAG", &env_tunables::korvanta_job_tag},
      {"KORVANTA_TEST_SIGNAL_AT_COMMIT", &env_tunables::korvanta_test_signal_at_commit},
      {"VCF_INDEX_TYPE", &env_tunables::vcf_index_type},
      {"MAX_VCF_RECORD_SIZE", &env_tunables::max_vcf_record_size},
      {"dbgloc", &env_tunables::dbgloc},
      {"dbglevel", &env_tunables::dbglevel},
      {"VARCAL_DUMP_DATA", &env_tunables::varcal_dump_data},
      {"PATH", &env_tunables::path},
  };
  ScopedEnv env;
  for (const Row& r : rows) {
    env.set(r.name, nullptr);
    // The temporary env_tunables lives until the comparison ends, so the pointer from get() is
    // used while its owner still exists.
    EXPECT_EQ((read_env_tunables().*r.field).get(), nullptr) << r.name;
    env.set(r.name, "");
    EXPECT_STREQ((read_env_tunables().*r.field).get(), "") << r.name;
    // Colon, dash and hash must come through as plain text, with nothing cut off or parsed.
    env.set(r.name, "chr1:5-9#3");
    EXPECT_STREQ((read_env_tunables().*r.field).get(), "chr1:5-9#3") << r.name;
  }
}

TEST(EnvTunables, NumbersOfTheErrorListingAndTheCramReader) {
  ScopedEnv env;
  const char* names[] = {"match_error_format_top", "VCFCACHE_DUMPSTAT", "cram_index_crai_first",
                         "cram_ref_cache_size", "cram_ref_cache_len_min", "cram_ref_cache_total_len_max"};
  for (const char* n : names) env.set(n, nullptr);
  env_tunables t = read_env_tunables();
  EXPECT_EQ(t.match_error_format_top, 1);
  EXPECT_EQ(t.vcfcache_dumpstat, 0);
  EXPECT_TRUE(t.cram_index_crai_first);
  EXPECT_FALSE(t.cram_ref_cache_size || t.cram_ref_cache_len_min || t.cram_ref_cache_total_len_max);

  env.set("match_error_format_top", "none");  // no digits: 0, not the default
  env.set("VCFCACHE_DUMPSTAT", "2x");
  env.set("cram_index_crai_first", "0");
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. MIN_FILL_SIZE clamps instead, so the two
  // conversions are not interchangeable.
  env.set("cram_ref_cache_size", "4294967297");  // cut to the low 32 bits, not clamped
  env.set("cram_ref_cache_len_min", "-5");
  env.set("cram_ref_cache_total_len_max", "");
  t = read_env_tunables();
  EXPECT_EQ(t.match_error_format_top, 0);
  EXPECT_EQ(t.vcfcache_dumpstat, 2);
  EXPECT_FALSE(t.cram_index_crai_first);
  EXPECT_EQ(t.cram_ref_cache_size, 1);
  EXPECT_EQ(t.cram_ref_cache_len_min, -5);
  EXPECT_EQ(t.cram_ref_cache_total_len_max, 0);

  env.set("cram_index_crai_first", "no");  // no digits: 0, so the .bai comes first
  EXPECT_FALSE(read_env_tunables().cram_index_crai_first);
  // Any nonzero number counts as true, not just 1.
  env.set("cram_index_crai_first", "7");
  EXPECT_TRUE(read_env_tunables().cram_index_crai_first);
}

TEST(EnvTunables, StartupValuesIgnoreLaterChanges) {
  // Reading once before any change means the test holds even if the values are captured on first
  // use.
  env_tunables before = startup_env_tunables();
  ScopedEnv env;
  // One more than the startup value is sure to differ, whatever the process was started with.
  env.set("MIN_SKIP_DIST", std::to_string(before.min_skip_dist + 1).c_str());
  // Flips the presence switch: removed if it was on, set if it was off.
  env.set("use_igzip", before.use_igzip ? nullptr : "1");
  EXPECT_EQ(startup_env_tunables().min_skip_dist, before.min_skip_dist);
  EXPECT_EQ(startup_env_tunables().use_igzip, before.use_igzip);
}

}  // namespace
