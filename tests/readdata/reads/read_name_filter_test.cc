/*
 * Runs ReadNameFilter on option strings and on the reads r1, r2 and r3, checking which are kept,
 * dropped or replaced by a marked copy. Items are split by ';', settings within an item by ',' and
 * names or files by '|'. A helper turns the result of filter() into one letter, so a table row
 * states its outcome as three letters. The second half feeds options that must be refused and
 * compares the exact stderr text.
 */
#include "readdata/reads/read_name_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/reads/mdb_name_set.h"
#include "readdata/reads/read.h"
#include "readdata/align/record_fixture.h"
#include "readdata/stream/stream_test_util.h"

using stream_test::ScratchDir;
using stream_test::writeFile;
using testfx::Rec;

namespace {

// What filter() did to a read named `name`: 'k' kept, 'd' dropped, 'm' a new
// read marked duplicate.
char verdict(ReadNameFilter& f, const char* name) {
  Rec r(name, 0, 10, "4M", "ACGT", 0x1, 60);
  BAMRead read(r.r, nullptr, false, 5);
  Read* out = f.filter(&read);
  if (!out) return 'd';
  if (out == &read) return 'k';
  // A marked copy must differ from the input in the duplicate bit alone: flag 0x1 becomes 0x401,
  // while index, name and bases carry over. Any other new read gives '?', which matches no
  // expected verdict.
  char v = (out->flag & 0x400) && out->flag == (0x1 | 0x400) && out->inputIndex == 5 &&
                   std::string(out->name) == name && std::string(out->getBases(), 4) == "ACGT"
               ? 'm'
               : '?';
  // A read other than the input belongs to the caller; the input itself lives on the stack and has
  // returned as 'k' before this point.
  delete out;
  return v;
}

}  // namespace

TEST(ReadNameFilter, OptionsDecideKeepDropAndMark) {
  ScratchDir dir;
  writeFile(dir.file("a.txt"), "r1\n# r3\n");
  writeFile(dir.file("b.txt"), " r2 \n");
  {
    // The scope destroys the writing set before a filter opens the same file.
    StringMdbSet db(dir.file("names.db"), "w");
    db.insertAll({"r2", "r3"});
  }
  const std::string a = dir.file("a.txt"), b = dir.file("b.txt"), db = dir.file("names.db");
  // Tracing "read_name=r1|r2;read_name=r1,exclude=true": r1 is in both sets and drops, r2 is only
  // included and stays, r3 is in no include set and drops, giving "dkd". With exclude sets alone,
  // an unlisted read stays.
  struct Case {
    std::string options;
    const char* expect;  // verdicts for r1, r2, r3
  } cases[] = {
      {"read_name=r1|r2", "kkd"},
      {"read_name=r1,exclude=true", "dkk"},
      {"read_name=r1,include=FALSE", "dkk"},
      {"read_name=r1,exclude=true,include=true", "kdd"},
      {"read_name=r1|r2;read_name=r1,exclude=true", "dkd"},  // exclude wins
      {"read_name=r1,exclude=true,mark_dup=1", "mkk"},
      {"read_name=r3;read_name=r1,exclude=true,mark_dup=0", "mdk"},
      {"read_name_file=" + a + "|" + b, "kkd"},
      {"read_name_file=" + db, "dkk"},
      {"read_name_file=" + db + ",exclude=true;read_name=r3|r1", "kdd"},
      {"", "kkk"},
  };
  for (const Case& c : cases) {
    ReadNameFilter f;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(f.parseOptions(c.options.c_str())) << c.options;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string got = {verdict(f, "r1"), verdict(f, "r2"), verdict(f, "r3")};
    EXPECT_EQ(got, c.expect) << c.options;
  }
  ReadNameFilter none;
  EXPECT_TRUE(none.parseOptions(nullptr));
  EXPECT_EQ(verdict(none, "r1"), 'k');
}

TEST(ReadNameFilter, RefusedOptionsPrintOneLineEach) {
  const std::string missing = "/nonexistent/names";
  // A missing .txt prints the open failure and then the filter's own line; a missing .db prints
  // only the latter.
  struct Case {
    std::string options;
    std::string err;
  } cases[] = {
      {"read_name=", "ReadNameFilter: empty read_name param\n"},
      {"read_name_file=", "ReadNameFilter: empty read_name_file param\n"},
      {"read_name=r1,colour=blue", "ReadNameFilter: Unknown option colour\n"},
      {"read_name=r1,include=maybe", "ReadNameFilter: Unknown include val maybe\n"},
      {"read_name_file=" + missing + ".txt", "Failed to open " + missing +
                                                 ".txt: No such file or directory\n"
                                                 "ReadNameFilter: Failed to open file " +
                                                 missing + ".txt, No such file or directory\n"},
      {"read_name_file=" + missing + ".db",
       "ReadNameFilter: Failed to open file " + missing + ".db, No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ReadNameFilter f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.parseOptions(c.options.c_str())) << c.options;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
  // Sets made before the refused item stay in force.
  ReadNameFilter f;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.parseOptions("read_name=r1;read_name=r2,bad=1"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(verdict(f, "r1"), 'k');
  // Dropping r3 proves the first set survived: a filter without sets keeps it.
  EXPECT_EQ(verdict(f, "r3"), 'd');
}
