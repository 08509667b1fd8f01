#include "base/env_tunables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Sets or unsets variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        unsetenv(it->name.c_str());
    }
  }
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
  for (const char* n : {"MIN_FILL_SIZE", "MIN_SKIP_DIST", "disable_bam_max_bin", "use_igzip"})
    env.set(n, nullptr);
  env_tunables t = read_env_tunables();
  EXPECT_EQ(t.min_fill_size, 0);
  EXPECT_EQ(t.min_skip_dist, 8192);
  EXPECT_FALSE(t.disable_bam_max_bin);
  EXPECT_EQ(t.use_igzip, 0);
}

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

TEST(EnvTunables, StartupValuesIgnoreLaterChanges) {
  env_tunables before = startup_env_tunables();
  ScopedEnv env;
  env.set("MIN_SKIP_DIST", std::to_string(before.min_skip_dist + 1).c_str());
  env.set("use_igzip", before.use_igzip ? nullptr : "1");
  EXPECT_EQ(startup_env_tunables().min_skip_dist, before.min_skip_dist);
  EXPECT_EQ(startup_env_tunables().use_igzip, before.use_igzip);
}

}  // namespace
