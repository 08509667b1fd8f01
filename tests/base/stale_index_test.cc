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

// An index no older than its file is not judged; an older one that fits
// draws one warning per pair naming both files and the remake command, and
// one that does not fit gets the refusal text, printing nothing.
TEST(StaleIndex, AnOlderIndexIsJudgedByItsFit) {
  TempDir dir;
  const std::string bam = dir.write("a.bam", "data");
  const std::string bai = dir.write("a.bam.bai", "index");
  const std::string remake = "samtools index " + bam;
  int asked = 0;
  auto fits = [&] {
    ++asked;
    return std::string();
  };
  auto misfit = [&] {
    ++asked;
    return std::string("its records do not end where the file's records end");
  };
  setMtime(bai, 1700000000, 200000000);
  setMtime(bam, 1700000000, 700000000);
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(judge_older_index(bai, bam, "bam", remake, misfit), ""); }), "");
  EXPECT_EQ(asked, 0);

  setMtime(bam, 1700000001, 0);
  std::string refusal;
  EXPECT_EQ(stderrOf([&] { refusal = judge_older_index(bai, bam, "bam", remake, misfit); }), "");
  EXPECT_EQ(refusal, "Stale index for bam file " + bam + ": " + bai +
                         " is older than the file and does not fit it (its records do not end where the file's "
                         "records end); remake it with: " + remake);
  const std::string warning = stderrOf([&] {
    EXPECT_EQ(judge_older_index(bai, bam, "bam", remake, fits), "");
    EXPECT_EQ(judge_older_index(bai, bam, "bam", remake, fits), "");
  });
  EXPECT_EQ(warning, "Warning: index " + bai + " is older than " + bam + " but fits it, so it is used; if " + bam +
                         " changed after the index was made, remake it with: " + remake + "\n");
  EXPECT_EQ(asked, 3);
}

}  // namespace
