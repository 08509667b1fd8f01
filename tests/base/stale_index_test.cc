#include "base/stale_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Every index is judged by its fit, whatever its date. One that does not
// fit is refused, said "older" only when it is; an older one that fits
// draws one warning per pair naming both files and the remake command; a
// newer one that fits is used without a word. A pair found to fit is not
// looked at again until one of its files changes.
TEST(StaleIndex, AnIndexIsJudgedByItsFitWhateverItsDate) {
  TempDir dir;
  const std::string bam = dir.write("a.bam", "data");
  const std::string bai = dir.write("a.bam.bai", "index");
  const std::string remake = "samtools index " + bam;
  int asked = 0;
  auto judge = [&](bool fits) {
    return IndexJudgement{"bam", remake, [&asked, fits] {
                            ++asked;
                            return fits ? std::string() : std::string("its records do not end where the file's "
                                                                      "records end");
                          }};
  };
  const std::string why = "(its records do not end where the file's records end); remake it with: " + remake;
  struct Case {
    const char* what;
    time_t indexSec;
    long indexNsec;
    time_t dataSec;
    bool fits;
    std::string refusal;
    bool warned;
  } cases[] = {
      {"newer, records appended in the same second", 1700000000, 200000000, 1700000000, false,
       "Stale index for bam file " + bam + ": " + bai + " does not fit the file " + why, false},
      {"newer by seconds, records appended", 1700000009, 0, 1700000000, false,
       "Stale index for bam file " + bam + ": " + bai + " does not fit the file " + why, false},
      {"older, records appended", 1700000000, 0, 1700000001, false,
       "Stale index for bam file " + bam + ": " + bai + " is older than the file and does not fit it " + why, false},
      {"newer and fitting", 1700000010, 0, 1700000000, true, "", false},
      {"older and fitting", 1700000000, 0, 1700000020, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setMtime(bai, c.indexSec, c.indexNsec);
    setMtime(bam, c.dataSec, 700000000);
    asked = 0;
    std::string refusal;
    const std::string warning = stderrOf([&] {
      refusal = judge_index(bai, bam, judge(c.fits));
      // Asked once: the second look finds the pair as it was.
      EXPECT_EQ(judge_index(bai, bam, judge(c.fits)), refusal);
    });
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(asked, c.fits ? 1 : 2);
    EXPECT_EQ(warning, c.warned ? "Warning: index " + bai + " is older than " + bam +
                                      " but fits it, so it is used; if " + bam +
                                      " changed after the index was made, remake it with: " + remake + "\n"
                                : "");
  }
  // The data changed since it was found to fit: it is looked at again.
  asked = 0;
  test_support::writeFile(bam, "data and more");
  EXPECT_EQ(judge_index(bai, bam, judge(false)).find("Stale index for bam file "), 0u);
  EXPECT_EQ(asked, 1);
}

// A file whose header says it is sorted by name is named as such first,
// with the sort the caller gives instead of a remake of the index that
// would fail on it.
TEST(StaleIndex, AFileNotSortedByCoordinateIsSaidFirst) {
  TempDir dir;
  const std::string bam = dir.write("n.bam", "data");
  const std::string bai = dir.write("n.bam.bai", "index");
  IndexJudgement j{"bam", "samtools index " + bam, [] { return std::string("it indexes 2 contigs, the file's header has 3"); },
                   [] { return std::string("its header says SO:queryname"); },
                   [] { return IndexCommand{"samtools sort -o n.sorted.bam", "NOTE; "}; }};
  EXPECT_EQ(judge_index(bai, bam, j),
            "Input file " + bam + " is not sorted by coordinate (its header says SO:queryname), so its index " + bai +
                " cannot fit it (it indexes 2 contigs, the file's header has 3); NOTE; sort it by coordinate into a "
                "new file and index that: samtools sort -o n.sorted.bam");
  // A header that says nothing of its order leaves the stale-index refusal.
  j.unsorted = [] { return std::string(); };
  EXPECT_EQ(judge_index(bai, bam, j).find("Stale index for bam file " + bam + ": "), 0u);
}

// A stale index whose name is a link is the link's to replace: the remake
// removes the link first, never writing through it, and the refusal says
// where it leads. The name judged is the one the remake writes (`writes`),
// which may be a link where the index read is another name.
TEST(StaleIndex, ARemakeThroughALinkRemovesTheLinkFirst) {
  TempDir dir;
  const std::string bam = dir.write("x.bam", "data");
  const std::string other = dir.write("other.bam.bai", "another file's index");
  const std::string bai = dir.path("x.bam.bai");
  ASSERT_EQ(::symlink("other.bam.bai", bai.c_str()), 0);
  IndexJudgement j{"bam", "samtools index x.bam", [] { return std::string("its records end past the end of the file"); }};
  EXPECT_EQ(judge_index(bai, bam, j),
            "Stale index for bam file " + bam + ": " + bai + " does not fit the file (its records end past the end of "
            "the file); " + bai + " is a link to other.bam.bai, which stays as it is; remake it with: rm -- " + bai +
            " && samtools index x.bam");
  const std::string shortName = dir.write("x.bai", "stale");
  const std::string gone = dir.path("y.bam.bai");
  ASSERT_EQ(::symlink("elsewhere/none.bai", gone.c_str()), 0);
  j.writes = gone;
  EXPECT_NE(judge_index(shortName, bam, j).find(gone + " is a dangling link to elsewhere/none.bai; remake it with: rm -- " +
                                                gone + " && samtools index x.bam"),
            std::string::npos);
}

}  // namespace
