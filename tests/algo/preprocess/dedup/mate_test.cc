// Distant-mate lookups (window table and binary record files) and the mate
// fixes recorded for pairs and for reads whose mate is known from a line.

#include <gtest/gtest.h>

#include "algo/preprocess/dedup/dedup_fixture.h"
#include "algo/preprocess/dedup/mate_fix.h"
#include "algo/preprocess/dedup/mate_info.h"
#include "base/error.h"
#include "readdata/vcf/vcf_line.h"
#include "test_support.h"

using deduptest::ReadSet;
using deduptest::ReadShape;

namespace {

TEST(MateLookup, WindowTableFindsTheLineTheMateWrote) {
  ReadSet set;
  // The mate (first of pair, at 1000) wrote a line at 1600 for this read.
  std::list<Read*> mate = {set.add({.name = "p", .flag = 0x63, .pos = 1000, .matePos = 1600})};
  std::string text = test_support::outputOf(
      [&](FILE* f) { writeScoreInfo(set.header, 0, 5000, mate, {600, 0}, f, 0); });
  // Must stop the test here when nothing was written, because pop_back on an empty string is
  // undefined.
  ASSERT_FALSE(text.empty());
  text.pop_back();
  // The parser takes a writable, zero-terminated line without its newline, so the text is copied
  // into a buffer of its own.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  VCFLine line;
  ASSERT_EQ(line.parse(buffer.data()), 0);
  MateInfoByVcf byVcf;
  byVcf.addScoreInfo({&line}, "score.txt.gz");
  // The second of the pair, at the 1600 that its mate gave as matePos; name, start and place in
  // the pair all have to agree with the line.
  Read* read = set.add({.name = "p", .flag = 0x93, .pos = 1600, .matePos = 1000});
  const MateInfo* m = byVcf.lookup(*read);
  ASSERT_NE(m, nullptr);
  // The end is exclusive: the mate's 100M from 1000 gives 1100.
  EXPECT_EQ(m->end, 1100);
  EXPECT_EQ(m->flag, 0x63);
  // The same read claiming to be first of pair, or at another start, finds nothing.
  Read* flipped = set.add({.name = "p", .flag = 0xD3, .pos = 1600, .matePos = 1000});
  EXPECT_EQ(byVcf.lookup(*flipped), nullptr);
  Read* moved = set.add({.name = "p", .flag = 0x93, .pos = 1601, .matePos = 1000});
  EXPECT_EQ(byVcf.lookup(*moved), nullptr);
}

// Builds one binary record: eight 32-bit little-endian numbers, the last being the name length,
// then the name's bytes without a terminator. The default -2 writes the true length; another value
// makes the length disagree with the name.
std::string record(int32_t contig, int32_t pos, int32_t flag, const std::string& name,
                   int32_t length = -2) {
  test_support::LeBytes b;
  b.i32(contig).i32(pos).i32(pos + 100).i32(pos).i32(flag).i32(3000).i32(7);
  b.i32(length == -2 ? static_cast<int32_t>(name.size()) : length).raw(name);
  return b.s;
}

TEST(MateLookup, RecordFilesLoadPerContigAndDropTruncatedRecords) {
  ReadSet set;
  TempDir dir;
  const std::string path = dir.file("records.bin");
  // Contig -1 before any other contig is dropped; a truncated last record too.
  std::string bytes = record(-1, 10, 0x41, "lost") + record(1, 500, 0x41, "q") +
                      record(1, 500, 0x41, "q") + record(-1, 20, 0x81, "nomate") +
                      record(0, 700, 0x81, "r");
  // The fixed numbers take 8 * 4 = 32 bytes, so 30 bytes end inside the name length.
  bytes += record(0, 900, 0x41, "cut").substr(0, 30);
  test_support::writeFile(path, bytes);
  MateInfoByMap map(set.header, {path});
  std::string err = stderrOf([&] { map.loadScoreInfo(); });
  // Three, because the repeated "q" counts once beside "nomate" and "r", while "lost" and "cut"
  // are dropped.
  EXPECT_EQ(err, path + " count 3\n");
  // The table is searched by the mate's contig and start (chr2, 500) and the opposite place in the
  // pair; the read's own start 5 plays no part.
  Read* looker = set.add({.name = "q", .flag = 0x81, .pos = 5, .mateContig = "chr2", .matePos = 500});
  ASSERT_NE(map.lookup(*looker), nullptr);
  EXPECT_EQ(map.lookup(*looker)->end, 600);
  Read* r = set.add({.name = "r", .flag = 0x41, .pos = 5, .matePos = 700});
  EXPECT_NE(map.lookup(*r), nullptr);
  Read* noMate = set.add({.name = "nomate", .flag = 0x41, .pos = 5, .mateContig = nullptr, .matePos = 20});
  // add() sets matePos to -1 when there is no mate contig, so the start that the record holds is
  // put back by hand.
  noMate->matePos = 20;
  EXPECT_NE(map.lookup(*noMate), nullptr);  // the table of contig -1
  Read* cut = set.add({.name = "cut", .flag = 0x81, .pos = 5, .matePos = 900});
  EXPECT_EQ(map.lookup(*cut), nullptr);

  // A length of 255 with one byte of name behind it is an error, unlike the cut record above,
  // which is quietly dropped.
  test_support::writeFile(path, record(0, 1, 0x41, "x") + record(0, 2, 0x41, "y", 255));
  MateInfoByMap bad(set.header, {path});
  EXPECT_THROW(bad.loadScoreInfo(), std::invalid_argument);  // before any output
  // The absent file comes first, so the error has to name it and not the existing file after it.
  MateInfoByMap missing(set.header, {dir.file("none"), path});
  try {
    missing.loadScoreInfo();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Dedup: Cannot open score info file " + dir.file("none") + ", No such file or directory");
    EXPECT_EQ(error_kind(e), ErrorKind::input);
  }
}

struct FixCase {
  const char* what;
  ReadShape a, b;
  // Whether a fix is expected at all; the wanted values are compared only when it is, so the other
  // cases leave them empty.
  bool fixA, fixB;
  MateFix wantA, wantB;
};

TEST(MateFixes, PairsInTheGroup) {
  const GroupBounds all{0, 0, 100000};
  // Insert sizes run between 5' ends, both included: forward at 100 and reverse covering 300 to
  // 399 give 399 - 100 + 1 = 300. In the last case the reverse read covers 1 to 100, so both 5'
  // ends are at 100 and the size is 0, not 1. Mates on different contigs, or with one unmapped,
  // also get 0.
  FixCase cases[] = {
      {"consistent",
       {.name = "p", .flag = 0x63, .pos = 100, .matePos = 300, .insertSize = 300},
       {.name = "p", .flag = 0x93, .pos = 300, .matePos = 100, .insertSize = -300},
       false, false, {}, {}},
      {"forward 100 and reverse ending at 400",
       {.name = "p", .flag = 0x41, .pos = 100, .matePos = 300},
       {.name = "p", .flag = 0x91, .pos = 300, .matePos = 100},
       true, true, {0x61, 300}, {0x91, -300}},
      {"second of pair unmapped",
       {.name = "p", .flag = 0x41, .pos = 100, .matePos = 100, .insertSize = 50},
       {.name = "p", .flag = 0x85, .pos = 100, .matePos = 100},
       true, false, {0x49, 0}, {}},
      {"other contigs",
       {.name = "p", .flag = 0x61, .pos = 100, .mateContig = "chr2", .matePos = 100, .insertSize = 7},
       {.name = "p", .flag = 0x91, .contig = "chr2", .pos = 100, .matePos = 100, .insertSize = -7},
       true, true, {0x61, 0}, {0x91, 0}},
      {"same 5' position",
       {.name = "p", .flag = 0x41, .pos = 100, .matePos = 1, .insertSize = 9},
       {.name = "p", .flag = 0x91, .pos = 1, .cigar = "100M", .matePos = 100, .insertSize = -9},
       true, true, {0x61, 0}, {0x91, 0}},
  };
  for (const FixCase& c : cases) {
    ReadSet set;
    Read* a = set.add(c.a);
    Read* b = set.add(c.b);
    MateFixMap fixes;
    fixMatePair(set.header, fixes, *b, *a, all);  // order does not matter: first of pair is A
    // count() is asked before operator[], which would itself add an entry and hide a missing fix.
    EXPECT_EQ(fixes.count(a), c.fixA ? 1u : 0u) << c.what;
    EXPECT_EQ(fixes.count(b), c.fixB ? 1u : 0u) << c.what;
    if (c.fixA && fixes.count(a)) {
      EXPECT_EQ(fixes[a].flag, c.wantA.flag) << c.what;
      EXPECT_EQ(fixes[a].insertSize, c.wantA.insertSize) << c.what;
    }
    if (c.fixB && fixes.count(b)) {
      EXPECT_EQ(fixes[b].flag, c.wantB.flag) << c.what;
      EXPECT_EQ(fixes[b].insertSize, c.wantB.insertSize) << c.what;
    }
  }
}

TEST(MateFixes, OnlyOwnedReadsAndDistantMates) {
  ReadSet set;
  Read* behind = set.add({.name = "p", .flag = 0x41, .pos = 100, .matePos = 300});
  Read* owned = set.add({.name = "p", .flag = 0x91, .pos = 300, .matePos = 100});
  MateFixMap fixes;
  // Ownership starts at 200, so the read at 100 gets no fix, yet its position still serves to work
  // out the owned read's -300.
  fixMatePair(set.header, fixes, *behind, *owned, GroupBounds{200, 200, 1000});
  EXPECT_EQ(fixes.count(behind), 0u);
  ASSERT_EQ(fixes.count(owned), 1u);
  EXPECT_EQ(fixes[owned].insertSize, -300);

  // From a line: the mate (reverse, unmapped bit clear) ends at 5100.
  Read* far = set.add({.name = "f", .flag = 0x41, .pos = 1000, .matePos = 5000});
  MateInfo mate{5100, 5099, 0x91, 3000, 1};
  fixes.clear();
  // No mate read exists here; flag and size come from the line alone: 0x20 for the reverse mate,
  // and 5099 - 1000 + 1 = 4100.
  fixFromMateInfo(set.header, fixes, *far, mate, mate.flag, GroupBounds{0, 0, 2000});
  ASSERT_EQ(fixes.count(far), 1u);
  EXPECT_EQ(fixes[far].flag, 0x61);
  EXPECT_EQ(fixes[far].insertSize, 4100);
  fixes.clear();
  // The bounds now begin one base after the read's start at 1000, so the same call must record
  // nothing.
  fixFromMateInfo(set.header, fixes, *far, mate, mate.flag, GroupBounds{1001, 1001, 2000});
  EXPECT_TRUE(fixes.empty());
}

}  // namespace
