/*
 * Exercises IntervalList end to end: loading region, BED and Picard interval files or parsing a
 * comma-separated string, then padding, merging, exporting and checking the result against contig
 * lists. Most tests write a small file into a temporary directory, load it, and compare the
 * entries flattened by dump with a literal string. Failures are checked through the exact text
 * captured from stderr, so wording, order and line numbers of the messages are part of the
 * contract. Input coordinates in region and Picard text are 1-based and inclusive, while stored
 * entries are 0-based with an exclusive end, which is why expected starts are one lower than the
 * input.
 */
#include "readdata/reference/interval_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// "contig:start-end/strand/name" per entry in contig-number order, 0-based.
std::string dump(const IntervalList& list) {
  // Entries are grouped by contig number first, so an entry's place in the result can differ from
  // its place in the input. Each entry ends in a space, which the expected strings must include.
  // The strand prints as a number: 0 for "+", 1 for "-".
  std::string out;
  for (const auto& entries : list.intervals)
    for (const IntervalListEntry& e : entries)
      out += std::string(e.contig) + ":" + std::to_string(e.start) + "-" + std::to_string(e.end) +
             "/" + std::to_string(e.strand) + "/" + e.name + " ";
  return out;
}

const std::string kPicardHeader = "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:1000\n@SQ\tLN:500\tSN:chr2\n";

// Each case is written under the same name, "list", so the kind can come only from the content. In
// the first case chr1:5 follows chr2 in the file yet is dumped before it, because chr1 already
// holds number 0; a bare chr2 spans 0 to 4294967295.
TEST(IntervalListLoad, TellsKindFromContentAndReadsEachKind) {
  struct Case {
    const char* what;
    std::string content;
    int kind;
    std::string entries;
  } cases[] = {
      {"region lines", "# note\nchr1:100-200\n\nchr2\r\nchr1:5\n", IntervalList::kRegions,
       "chr1:99-200/0/ chr1:4-5/0/ chr2:0-4294967295/0/ "},
      {"BED with tabs", "# c\n\nchr1\t100\t200\tgeneA\n", IntervalList::kBed,
       "chr1:100-200/0/geneA "},
      {"BED with blank runs", "browser x\nchr1 100   200 geneA extra\n", IntervalList::kBed,
       "chr1:100-200/0/geneA "},
      {"BED with huge end", "chr1\t5\t99999999999\n", IntervalList::kBed,
       "chr1:5-4294967295/0/ "},
      {"Picard", kPicardHeader + "chr1\t100\t200\t+\tt1\nchr2\t1\t5\t-\tt2\n",
       IntervalList::kPicard, "chr1:99-200/0/t1 chr2:0-5/1/t2 "},
      {"Picard with comments and trailing blanks",
       "#c\n" + kPicardHeader + "#c\n  chr1\t100\t200\t+\tt1  \n", IntervalList::kPicard,
       "chr1:99-200/0/t1 "},
      {"Picard header only", kPicardHeader, IntervalList::kPicard, ""},
      {"@HD after a BED line", "chr1\t1\t2\n@HD\tVN:1\n", IntervalList::kBed, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.write("list", c.content);
    IntervalList list;
    bool ok = false;
    // Capturing stderr keeps the message of the failing case out of the test output; the result is
    // carried out through ok so it can be judged per case below.
    stderrOf([&] { ok = list.load(path.c_str()); });
    // Empty expected entries on a BED case mark a load that must fail. The header-only Picard case
    // also has no entries, but its kind differs, so it goes on to the full checks.
    if (c.kind == IntervalList::kBed && c.entries.empty()) {
      EXPECT_FALSE(ok);  // the @HD line is a bad BED line
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(list.kind, c.kind);
    EXPECT_EQ(list.path, path);
    EXPECT_EQ(dump(list), c.entries);
    // The stored count has to agree with the entries actually held, summed over all contigs.
    size_t n = 0;
    for (const auto& v : list.intervals) n += v.size();
    EXPECT_EQ(list.count, static_cast<int64_t>(n));
  }
}

// Contigs are numbered from the header, not from first use in the body: chr2 gets number 1 and
// chr1 keeps an empty slot 0 although no target names it.
TEST(IntervalListLoad, PicardHeaderGivesContigsInHeaderOrder) {
  TempDir dir;
  std::string path = dir.write("l.interval_list", kPicardHeader + "chr2\t1\t5\t+\tt\n");
  IntervalList list;
  ASSERT_TRUE(list.load(path.c_str()));
  ASSERT_EQ(list.header.size(), 2u);
  EXPECT_STREQ(list.header[1].name, "chr2");  // LN before SN reads the same
  EXPECT_EQ(list.header[1].length, 500u);
  ASSERT_EQ(list.intervals.size(), 2u);
  EXPECT_TRUE(list.intervals[0].empty());
  EXPECT_EQ(list.contigIndex.at("chr2"), 1);
}

// The BED reader goes on after a bad line, so one load yields eight messages in file order and
// then the closing failure line. The valid ninth line adds no message and does not rescue the
// load.
TEST(IntervalListLoad, BedReportsEveryBadLineThenFails) {
  TempDir dir;
  std::string path = dir.write("bad.bed",
                               "chr1\t100\n"          // two fields
                               "chr1\t5\t5\n"         // empty interval
                               "chr1\tabc\t10\n"      // not a number
                               "chr1\t\t200\n"        // empty field swallows the rest
                               "chr1\t-1\t10\n"       // sign is not wrapped
                               "chr1\t1\t-1\n"
                               "chr1\t5000000000\t5000000100\n"  // start above 2^32
                               "chr1\t1O0\t200\n"     // a letter inside: no number, not 1
                               "chr1\t1\t10\tok\n");
  IntervalList list;
  std::string err = stderrOf([&] { EXPECT_FALSE(list.load(path.c_str())); });
  EXPECT_EQ(err,
            "BED: Invalid line \"chr1\t100\" at line 1\n"
            "BED: chromStart >= chromEnd for line \"chr1\t5\t5\" at line 2\n"
            "BED: Invalid locus value abc at line 3\n"
            "BED: Invalid line \"chr1\t\t200\" at line 4\n"
            "BED: locus val -1 is out of range [0, UINT_MAX] at line 5\n"
            "BED: locus val -1 is out of range [0, UINT_MAX] at line 6\n"
            "BED: locus val 5000000000 is out of range [0, UINT_MAX] at line 7\n"
            "BED: Invalid locus value 1O0 at line 8\n"
            "Failed to load BED file " + path + "\n");
}

// Unlike BED, the Picard body stops at its first bad line, so each body case yields one message
// plus the closing line. A blank body line is an error here, counted as one column. Start must be
// at least 1 because it is 1-based, while the range for end begins at 0.
TEST(IntervalListLoad, PicardErrorsStopWithExactMessages) {
  const std::string sq = kPicardHeader;
  struct Case {
    std::string content, message;
  } cases[] = {
      {sq + "chr1\t1\t5\t*\tt\n", "Invalid strand flag * at line 4\n"},
      {sq + "chr1\t1\t5\t+\tt\nchr3\t1\t5\t+\tt\n", "Cannot find contig chr3 at line 5\n"},
      {sq + "chr1\t1\t5\t+\n", "5 tab separated columns expected, got 4 at line 4\n"},
      {sq + "chr1\t1\t5\t+\tt\n\n", "5 tab separated columns expected, got 1 at line 5\n"},
      {sq + "chr1\t0\t5\t+\tt\n", "Picard: start val 0 is out of range [1, UINT_MAX] at line 4\n"},
      {sq + "chr1\t-3\t5\t+\tt\n", "Picard: start val -3 is out of range [1, UINT_MAX] at line 4\n"},
      {sq + "chr1\tx\t5\t+\tt\n", "Picard: Invalid start value x at line 4\n"},
      {sq + "chr1\t1\t5x\t+\tt\n", "Picard: Invalid end value 5x at line 4\n"},
      {sq + "chr1\t1\t99999999999\t+\tt\n",
       "Picard: end val 99999999999 is out of range [0, UINT_MAX] at line 4\n"},
      // Header problems are all reported, then the body is not read.
      {"@HD\tVN:1\n@SQ\tLN:5\n@SQ\tSN:a\tLN:5\n@SQ\tSN:a\tLN:5\n@SQ\tSN:b\n@SQ\tSN:c\tLN:-4\n"
       "chr9\t1\t2\t+\tt\n",
       "Missing SN in @SQ line at line 2\nDuplicated SN in @SQ line at line 4\n"
       "Missing LN in @SQ line at line 5\nPicard: LN val -4 is out of range [0, UINT_MAX] at line 6\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string path = dir.write("l.interval_list", c.content);
    IntervalList list;
    EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(list.load(path.c_str())); }),
              c.message + "Failed to load Picard style interval list " + path + "\n");
  }
}

// chr2 is 500 long and the target ends at 600. That is a warning, not a failure, and the end is
// stored unclipped.
TEST(IntervalListLoad, PicardTargetPastContigEndWarnsAndIsKept) {
  TempDir dir;
  std::string path = dir.write("l", kPicardHeader + "chr2\t400\t600\t+\tt\n");
  IntervalList list;
  EXPECT_EQ(stderrOf([&] { EXPECT_TRUE(list.load(path.c_str())); }),
            "Warning: target out of bound at line 4\n");
  EXPECT_EQ(dump(list), "chr2:399-600/0/t ");
}

TEST(IntervalListLoad, RegionFileStopsAtFirstBadLine) {
  TempDir dir;
  std::string path = dir.write("r.list", "chr1:1-5\nchr1:x\nchr1:0-1\n");
  IntervalList list;
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(list.load(path.c_str())); }),
            "Failed to parse string chr1:x at line 2\nFailed to load intervals from file " + path +
                "\n");
  std::string missing = dir.path("none");
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(list.load(missing.c_str())); }),
            "Failed to open file " + missing + ": No such file or directory\n");
  // A directory is named as one before it is opened; a file without a
  // byte (empty, /dev/null) is named too.
  std::string sub = dir.path("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(list.load(sub.c_str())); }),
            "Interval file " + sub + " is a directory, not a file\n");
  const std::string empty = dir.write("e.bed", "");
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(list.load(empty.c_str())); }), "Empty input intervals: Interval file " + empty + " is empty\n");
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(list.load("/dev/null")); }), "Empty input intervals: Interval file /dev/null is empty\n");
}

// Lines of several thousand characters must survive as one field; a reader that cut or split lines
// at a fixed buffer size would lose part of the name or contig.
TEST(IntervalListLoad, LongLinesAreReadWhole) {
  TempDir dir;
  std::string longName(5000, 'n');
  std::string longContig(3000, 'c');
  std::string bed = dir.write("a.bed", "chr1\t1\t2\t" + longName + "\n");
  std::string regions = dir.write("a.list", longContig + ":10-20\n");
  IntervalList a, b;
  ASSERT_TRUE(a.load(bed.c_str()));
  EXPECT_EQ(a.intervals[0][0].name, longName);
  ASSERT_TRUE(b.load(regions.c_str()));
  EXPECT_EQ(b.intervals[0][0].contig, longContig);
  EXPECT_EQ(b.intervals[0][0].start, 9u);
}

// A pipe can't be rewound, so the bytes examined to tell the kind must still reach the parser. Its
// single line would otherwise be lost.
TEST(IntervalListLoad, ReadsFromAPipe) {
  TempDir dir;
  std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, and the other way round, so the
  // writer needs its own thread while load reads here.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    std::string text = "chr1\t10\t20\tx\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  });
  IntervalList list;
  EXPECT_TRUE(list.load(fifo.c_str()));
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // terminates the program.
  writer.join();
  EXPECT_EQ(list.kind, IntervalList::kBed);
  EXPECT_EQ(dump(list), "chr1:10-20/0/x ");
}

// The empty item between two commas is skipped, and path stays empty because the text did not come
// from a file.
TEST(IntervalListParse, CommaSeparatedRegions) {
  IntervalList list;
  ASSERT_TRUE(list.parse("chr1:1-100,chr2,,chr1:5"));
  EXPECT_EQ(dump(list), "chr1:0-100/0/ chr1:4-5/0/ chr2:0-4294967295/0/ ");
  EXPECT_EQ(list.kind, IntervalList::kRegions);
  EXPECT_TRUE(list.path.empty());

  // Parsing stops at the bad item but keeps what came before it: chr1 stays in the list and chr3
  // is not added.
  IntervalList bad;
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(bad.parse("chr1:1-100,chrX:abc,chr3")); }),
            "Failed to parse interval string chrX:abc\n");
  EXPECT_EQ(dump(bad), "chr1:0-100/0/ ");
}

// Padding saturates instead of wrapping. For chr1, 10-20 padded by 100 gives start 0 and end 120,
// and the open end of chr2 stays at 4294967295. The two chr3 entries now overlap but remain
// separate, since pad does not merge.
TEST(IntervalListEdit, PadAndMerge) {
  IntervalList list;
  ASSERT_TRUE(list.parse("chr1:11-20,chr2,chr3:11-20,chr3:31-40"));
  list.pad(100);
  EXPECT_EQ(dump(list), "chr1:0-120/0/ chr2:0-4294967295/0/ chr3:0-120/0/ chr3:0-140/0/ ");

  // Negative padding shrinks entries and may turn them inside out: 10-20 becomes 16-14. The last
  // entry, 4294967289-4294967295, becomes 4294967295-4294967289. pad leaves such entries in place,
  // and merge drops them.
  IntervalList narrow;
  ASSERT_TRUE(narrow.parse("chr1:11-20,chr1:31-60,chr1:4294967290-"));
  narrow.pad(-6);
  EXPECT_EQ(dump(narrow), "chr1:16-14/0/ chr1:36-54/0/ chr1:4294967295-4294967289/0/ ");
  narrow.merge();
  EXPECT_EQ(dump(narrow), "chr1:36-54/0/ ");

  // Merging sorts by start and joins touching as well as overlapping entries: 0-10, 5-8 and 10-20
  // become 0-20, with names joined by "|" in sorted order. The nested 5-8 does not pull the end
  // back. 30-40 is apart and stays.
  IntervalList named;
  named.kind = IntervalList::kBed;
  TempDir dir;
  std::string path = dir.write("m.bed", "c\t30\t40\nc\t10\t20\tb\nc\t0\t10\ta\nc\t5\t8\tz\n");
  ASSERT_TRUE(named.load(path.c_str()));
  named.merge();
  EXPECT_EQ(dump(named), "c:0-20/0/a|z|b c:30-40/0/ ");
}

// Targets near both ends of contig c (1000 bases) and of d (500), and on x,
// whose length is not known: rows split where the padded targets meet
// before clipping ((100 + 150 + 1) / 2 = 125 for the first pair, whatever
// the padding once they overlap), touching padded targets keep their
// bounds, and no row starts below 0 or ends past its contig.
TEST(IntervalListEdit, PadApartSplitsBetweenTargetsWithinTheirContig) {
  const std::map<std::string, uint32_t> lengths = {{"c", 1000}, {"d", 500}};
  struct Case {
    int32_t padding;
    const char* rows;
  } cases[] = {
      {0, "c:10-100/0/ c:150-300/0/ c:900-950/0/ d:450-490/0/ x:10-20/0/ "},
      {1, "c:9-101/0/ c:149-301/0/ c:899-951/0/ d:449-491/0/ x:9-21/0/ "},
      {20, "c:0-120/0/ c:130-320/0/ c:880-970/0/ d:430-500/0/ x:0-40/0/ "},
      {25, "c:0-125/0/ c:125-325/0/ c:875-975/0/ d:425-500/0/ x:0-45/0/ "},  // touching
      {26, "c:0-125/0/ c:125-326/0/ c:874-976/0/ d:424-500/0/ x:0-46/0/ "},
      {250, "c:0-125/0/ c:125-550/0/ c:650-1000/0/ d:200-500/0/ x:0-270/0/ "},
      {300, "c:0-125/0/ c:125-600/0/ c:600-1000/0/ d:150-500/0/ x:0-320/0/ "},
      {301, "c:0-125/0/ c:125-600/0/ c:600-1000/0/ d:149-500/0/ x:0-321/0/ "},
      {INT32_MAX, "c:0-125/0/ c:125-600/0/ c:600-1000/0/ d:0-500/0/ x:0-2147483667/0/ "},
  };
  // At padding 26 the first two targets would reach 126 and 124, so both are cut at 125. At 301
  // the second and third would reach 601 and 599 and meet at (300 + 900 + 1) / 2 = 600. The
  // largest padding takes x to 20 + 2147483647 = 2147483667, beyond the signed 32-bit range.
  for (const Case& c : cases) {
    IntervalList list;
    ASSERT_TRUE(list.parse("c:11-100,c:151-300,c:901-950,d:451-490,x:11-20"));
    list.padApart(c.padding, lengths);
    EXPECT_EQ(dump(list), c.rows) << c.padding;
  }

  // Over every padding up to past the contig: each row holds its target,
  // lies within the contig and ends where the next begins or before.
  const std::vector<std::pair<uint32_t, uint32_t>> targets = {{3, 40}, {40, 41}, {97, 300}, {301, 302},
                                                              {640, 700}, {990, 1000}};
  // The targets include a touching pair at 40 and a one-base gap between 300 and 301, where there
  // is little or no room to split.
  for (int32_t padding = 0; padding <= 1100; ++padding) {
    IntervalList list;
    std::string text;
    // Targets are held 0-based, so 1 is added to the start for the region text: {3, 40} is written
    // c:4-40 and parses back to 3-40.
    for (const auto& [start, end] : targets)
      text += (text.empty() ? "c:" : ",c:") + std::to_string(start + 1) + "-" + std::to_string(end);
    ASSERT_TRUE(list.parse(text.c_str()));
    list.padApart(padding, lengths);
    const std::vector<IntervalListEntry>& rows = list.intervals[0];
    // Equal sizes show that no row was merged or dropped, which is what lets row i be compared
    // with target i.
    ASSERT_EQ(rows.size(), targets.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_LE(rows[i].start, targets[i].first) << padding << " " << i;
      EXPECT_GE(rows[i].end, targets[i].second) << padding << " " << i;
      EXPECT_LE(rows[i].end, 1000u) << padding << " " << i;
      // Equal bounds are fine because the end is exclusive: rows 0-40 and 40-41 share no base.
      if (i > 0) EXPECT_LE(rows[i - 1].end, rows[i].start) << padding << " " << i;
    }
  }
}

TEST(IntervalListEdit, ToIntervalMapPointsAtMapKeys) {
  IntervalList list;
  ASSERT_TRUE(list.parse("chr2:1-5,chr1:3-4"));
  IntervalMap map;
  // The key's address exists only once the map entry has been created, so the contig is set to it
  // afterwards. This gives the older interval the same form that toIntervalMap must give the ones
  // it adds.
  map["chr1"].push_back({"chr1", 100, 200});
  map["chr1"].back().contig = map.find("chr1")->first.c_str();
  list.toIntervalMap(map);
  // New intervals are appended after those already in the map, so the parsed 2-4 lands at index 1.
  ASSERT_EQ(map["chr1"].size(), 2u);
  EXPECT_EQ(map["chr1"][1].start, 2u);
  // Comparing C string pointers with EXPECT_EQ tests the address, not the text. Each interval must
  // refer to the map's own key and not to a name stored in the list.
  for (const auto& [name, ivs] : map)
    for (const Interval& iv : ivs) EXPECT_EQ(iv.contig, name.c_str());
}

TEST(IntervalListTargets, SortedSnapshotPerContig) {
  IntervalList regions;
  ASSERT_TRUE(regions.parse("chr1:1-100"));
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
  // exception type.
  EXPECT_THROW(
      {
        try {
          regions.getTargets(false);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Interval list has no target information");
          throw;
        }
      },
      std::runtime_error);

  TempDir dir;
  std::string path = dir.write("t.bed", "chr2\t50\t60\tb\nchr1\t30\t40\ta\nchr2\t10\t20\tc\n");
  IntervalList bed;
  ASSERT_TRUE(bed.load(path.c_str()));
  // The first call builds the targets even with false. They come out ordered by contig name, with
  // chr1 first although the file starts with chr2, and by start within a contig, so c at 10
  // precedes b at 50.
  auto* targets = bed.getTargets(false);
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ(targets->begin()->first, "chr1");
  EXPECT_EQ(targets->at("chr2")[0].name, "c");
  // Padding changes the list but not the targets already built: false still returns start 30, and
  // true rebuilds them to give 30 - 5 = 25.
  bed.pad(5);
  EXPECT_EQ(bed.getTargets(false)->at("chr1")[0].start, 30u);  // snapshot until rebuilt
  EXPECT_EQ(bed.getTargets(true)->at("chr1")[0].start, 25u);
}

// Lets the tables below write contig lists in braces. The third value of each Contig is its
// length; the second is 0 throughout.
std::vector<Contig> contigs(std::initializer_list<Contig> list) { return list; }

// A BED file carries no contig list, so mode 0 can only look up the names it uses. Each unknown
// name is reported, chrY before chrZ although the file has them the other way round. Mode 1
// accepts the same list without a message.
TEST(IntervalListCheck, WithoutHeaderChecksNamesAgainstReference) {
  TempDir dir;
  std::string path = dir.write("x.bed", "chrZ\t1\t2\nchr1\t1\t2\nchrY\t1\t2\n");
  IntervalList file;
  ASSERT_TRUE(file.load(path.c_str()));
  auto ref = contigs({{"chr1", 0, 100}, {"chr2", 0, 50}});
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(file.checkContigs(ref, 0)); }),
            "Interval: Contig chrY from file " + path + " is not present in reference\n"
            "Interval: Contig chrZ from file " + path + " is not present in reference\n");
  EXPECT_TRUE(file.checkContigs(ref, 1));

  // A parsed list has no path, so its message leaves out the "from file" part.
  IntervalList text;
  ASSERT_TRUE(text.parse("chr2,chrQ:1-5"));
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(text.checkContigs(ref, 0)); }),
            "Interval: Contig chrQ is not present in reference\n");
  IntervalList empty;
  EXPECT_TRUE(empty.checkContigs(ref, 0));
}

// The file holds a header and no targets, so the outcome rests on the header alone. Mode 0 needs
// the same contigs, with equal names and lengths, at the same positions. Mode 1 accepts a subset,
// even an empty one, provided its contigs are in the header, keep the header's order and have the
// same lengths.
TEST(IntervalListCheck, WithHeaderComparesContigLists) {
  TempDir dir;
  std::string path = dir.write("h.interval_list", kPicardHeader);
  IntervalList list;
  ASSERT_TRUE(list.load(path.c_str()));
  struct Case {
    std::vector<Contig> contigs;
    int mode;
    std::string message;  // empty: accepted
  } cases[] = {
      {contigs({{"chr1", 0, 1000}, {"chr2", 0, 500}}), 0, ""},
      {contigs({{"chr1", 0, 1000}}), 0,
       "interval list header and ref contigs have different number of contigs, 2 vs 1\n"},
      {contigs({{"chr1", 0, 1000}, {"chrX", 0, 500}}), 0,
       "interval list header and ref contigs have different contig name for contig 1, chr2 vs "
       "chrX\n"},
      {contigs({{"chr1", 0, 1000}, {"chr2", 0, 501}}), 0,
       "interval list header and ref contigs have different length for contig chr2, 500 vs 501\n"},
      {contigs({}), 1, ""},
      {contigs({{"chr2", 0, 500}}), 1, ""},
      {contigs({{"chr2", 0, 500}, {"chr1", 0, 1000}}), 1,
       "Contig chr1 in bam files is out of order compared to interval list file header\n"},
      {contigs({{"chr3", 0, 5}}), 1, "Contig chr3 in bam files is not in interval list file header\n"},
      {contigs({{"chr1", 0, 999}}), 1,
       "Contig chr1 in bam file has different size then in the interval list file header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    bool ok = true;
    EXPECT_EQ(stderrOf([&] { ok = list.checkContigs(c.contigs, c.mode); }), c.message);
    // Acceptance and silence go together: a message means the check returned false, and no message
    // means it returned true.
    EXPECT_EQ(ok, c.message.empty());
  }
}

}  // namespace
