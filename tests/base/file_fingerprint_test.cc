#include "base/file_fingerprint.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace {

// A file's fingerprint follows its bytes, not its path; files that differ
// at either end or in size differ. A change in the middle of a file larger
// than two windows keeps the fingerprint (only the copy check, which reads
// on, tells it) — the price of reading two windows per file.
TEST(FileFingerprint, FollowsContentAtAnyPathAndReadsOnlyTheEnds) {
  TempDir dir;
  const size_t big = 3 * size_t(kFingerprintWindow);
  std::string bytes(big, 'a');
  for (size_t i = 0; i < big; i += 7919) bytes[i] = char('b' + i % 13);
  const std::string a = dir.write("a.bam", bytes);
  ASSERT_EQ(mkdir(dir.path("stage").c_str(), 0755), 0);
  const std::string copy = dir.write("stage/a.bam", bytes);
  ASSERT_EQ(symlink(dir.path("stage").c_str(), dir.path("linked").c_str()), 0);
  const std::string fp = contentFingerprint(a);
  ASSERT_EQ(fp.size(), 16u);
  EXPECT_EQ(contentFingerprint(copy), fp);
  EXPECT_EQ(contentFingerprint(dir.path("linked/a.bam")), fp);
  EXPECT_EQ(contentFingerprint(dir.path("stage/../a.bam")), fp);
  EXPECT_TRUE(sameFileBytes(a, copy, off_t(big)));

  struct Case {
    const char* what;
    size_t at;  // byte changed
    bool seen;  // the fingerprint changes
  };
  for (const Case& c : {Case{"first byte", 0, true}, Case{"last byte", big - 1, true},
                        Case{"end of the first window", size_t(kFingerprintWindow) - 1, true},
                        Case{"middle", big / 2, false}}) {
    std::string edited = bytes;
    edited[c.at] ^= 1;
    const std::string path = dir.write("edited.bam", edited);
    EXPECT_EQ(contentFingerprint(path) != fp, c.seen) << c.what;
    EXPECT_FALSE(sameFileBytes(a, path, off_t(big))) << c.what;
  }
  // One byte more, or a small file, whole.
  EXPECT_NE(contentFingerprint(dir.write("longer.bam", bytes + "a")), fp);
  EXPECT_EQ(contentFingerprint(dir.write("s1", "small")), contentFingerprint(dir.write("s2", "small")));
  EXPECT_NE(contentFingerprint(dir.write("s3", "smalL")), contentFingerprint(dir.path("s1")));
  EXPECT_NE(contentFingerprint(dir.write("empty", "")), "");
  // Nothing to read: no fingerprint.
  EXPECT_EQ(contentFingerprint(dir.path("missing")), "");
  EXPECT_EQ(contentFingerprint(dir.path("stage")), "");
  EXPECT_FALSE(sameFileBytes(a, dir.path("missing"), off_t(big)));
}

// A FIFO is never opened for a fingerprint: its bytes belong to the run's
// one reader, and with no writer left the open would wait for ever. The
// watch sees every open of the path, so the test needs no writer and no
// deadline.
TEST(FileFingerprint, NeverOpensWhatIsNoRegularFile) {
  TempDir dir;
  const std::string fifo = dir.path("t.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.write("t.table", "table\n");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  EXPECT_TRUE(isNonRegularFile(fifo));
  EXPECT_EQ(contentFingerprint(fifo), "");
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the FIFO was opened";
  close(watch);
  EXPECT_TRUE(isNonRegularFile(dir.path()));
  EXPECT_FALSE(isNonRegularFile(file));
  EXPECT_FALSE(isNonRegularFile(dir.path("missing")));
  EXPECT_EQ(contentFingerprint(file).size(), 16u);
}

}  // namespace
