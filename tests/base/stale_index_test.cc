#include "base/stale_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "test_support.h"

namespace {

// Sets the modification time of `path` to `sec` seconds and `nsec`
// nanoseconds since the epoch.
void setMtime(const std::string& path, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Times are compared in whole seconds: an index copied just before its
// file (cp of a folder, index first) is no older than it, while an index
// an earlier second than its file is, and a missing file is never stale.
TEST(StaleIndex, OlderOnlyByWholeSeconds) {
  TempDir dir;
  const std::string data = dir.write("x.vcf.gz", "data");
  const std::string index = dir.write("x.vcf.gz.tbi", "index");
  const time_t t = 1700000000;
  struct Case {
    const char* what;
    time_t indexSec;
    long indexNsec;
    time_t dataSec;
    long dataNsec;
    bool older;
  } cases[] = {
      {"copied in one second, index first", t, 100000000, t, 900000000, false},
      {"same instant", t, 0, t, 0, false},
      {"index newer", t + 5, 0, t, 0, false},
      {"data rewritten a second later", t, 999999999, t + 1, 0, true},
      {"data rewritten 100 s later", t, 0, t + 100, 0, true},
  };
  for (const Case& c : cases) {
    setMtime(index, c.indexSec, c.indexNsec);
    setMtime(data, c.dataSec, c.dataNsec);
    EXPECT_EQ(index_older_than(index, data), c.older) << c.what;
  }
  EXPECT_FALSE(index_older_than(dir.path("missing.tbi"), data));
  EXPECT_FALSE(index_older_than(index, dir.path("missing.vcf.gz")));
}

// The warning names both files and the remake command, once per pair; a
// copy made the cp way draws none.
TEST(StaleIndex, WarnsOncePerPairAndNotForACopy) {
  TempDir dir;
  const std::string bam = dir.write("a.bam", "data");
  const std::string bai = dir.write("a.bam.bai", "index");
  setMtime(bai, 1700000000, 200000000);
  setMtime(bam, 1700000000, 700000000);
  EXPECT_EQ(stderrOf([&] { warn_if_stale_index(bai, bam, "samtools index " + bam); }), "");
  setMtime(bam, 1700000001, 0);
  const std::string warning = stderrOf([&] {
    warn_if_stale_index(bai, bam, "samtools index " + bam);
    warn_if_stale_index(bai, bam, "samtools index " + bam);
  });
  EXPECT_EQ(warning, "Warning: index " + bai + " is older than " + bam + ": it is stale if " + bam +
                         " changed after it was made; remake it with: samtools index " + bam + "\n");
}

}  // namespace
