/*
 * Checks the file size, clock, memory and system description helpers against values the test makes
 * itself or against loose bounds.
 */
#include "base/sysutil.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_support.h"

namespace {

TEST(SysUtil, FileSizeFollowsLinksAndFailsWithMinusOne) {
  TempDir dir;
  std::string file = dir.write("f", "12345"), link = dir.path("l");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(file_size(file.c_str()), 5);
  // A link's own size is the length of the path it holds, so 5 shows that the target was measured.
  EXPECT_EQ(file_size(link.c_str()), 5);
  EXPECT_EQ(file_size(dir.path("missing").c_str()), -1);
}

TEST(SysUtil, ProcessFacts) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The second of slack covers the time between the two clock reads.
  EXPECT_NEAR(wall_time(), tv.tv_sec + tv.tv_usec * 1e-6, 1.0);
  EXPECT_GT(peak_rss(), 0);
  EXPECT_GT(resident_set_size(), 0);
  EXPECT_GE(peak_rss(), resident_set_size() / 2);
}

TEST(SysUtil, SysinfoIsBuiltOnce) {
  const char* a = sysinfo_text();
  const char* b = sysinfo_text();
  // Compares pointers, not text: the second call must return the same buffer.
  EXPECT_EQ(a, b);
  std::string text = a;
  EXPECT_EQ(text.rfind("os version: Linux ", 0), 0u) << text;
  EXPECT_NE(text.find("\ncpu vendor: "), std::string::npos) << text;
  EXPECT_LT(text.size(), 1024u);
#if defined(__x86_64__)
  EXPECT_NE(text.find("\n signature: "), std::string::npos) << text;
  EXPECT_NE(text.find("\n  features: "), std::string::npos) << text;
#endif
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
