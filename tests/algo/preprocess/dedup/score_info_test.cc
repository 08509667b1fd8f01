// Score lines: which reads of a group are written and how, the two read
// measures, and the parser's keys and refusals.

#include "algo/preprocess/dedup/score_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "algo/preprocess/dedup/dedup_fixture.h"
#include "readdata/vcf/vcf_line.h"
#include "test_support.h"

using deduptest::ReadSet;
using deduptest::ReadShape;

namespace {

std::string written(ReadSet& set, const std::list<Read*>& reads, int32_t begin, int32_t end,
                    ScoreInfoSettings settings, int32_t fixmate) {
  return test_support::outputOf([&](FILE* f) {
    EXPECT_TRUE(writeScoreInfo(set.header, begin, end, reads, settings, f, fixmate));
  });
}

TEST(ReadMeasures, QualityScoreAndFivePrime) {
  ReadSet set;
  Read* r = set.add({.name = "a", .pos = 1000, .cigar = "5S90M5S", .qual = 14});
  EXPECT_EQ(qualityScore(r), 0);  // 14 is below the floor
  r->quals[0] = 15;
  r->quals[1] = 40;
  EXPECT_EQ(qualityScore(r), 55);
  EXPECT_EQ(getFivePrimePos(*r, 1), 995u);
  EXPECT_EQ(getFivePrimePos(*r, 0), 1000u);
  Read* rev = set.add({.name = "b", .flag = 0x11, .pos = 1000, .cigar = "3H5S90M7S2H"});
  EXPECT_EQ(getFivePrimePos(*rev, 1), 1096u);  // end 1090 - 1 + 7
  EXPECT_EQ(getFivePrimePos(*rev, 0), 1089u);
  // A clip reaching before 0 wraps; callers compare unsigned.
  Read* early = set.add({.name = "c", .pos = 2, .cigar = "5S95M"});
  EXPECT_EQ(getFivePrimePos(*early, 1), 0xFFFFFFFDu);
  EXPECT_EQ(readHash(""), 0);
  EXPECT_EQ(readHash("ab"), 'a' * 131 + 'b');
  EXPECT_EQ(readHash("\xff"), -1);  // bytes count as signed chars
}

// Every selection rule, with the reduction off (its own test follows).
// Ordinals count the reads of the same start.
TEST(ScoreInfoWriter, SelectsReadsWithDistantMates) {
  ReadSet set;
  std::list<Read*> reads = {
      set.add({.name = "exact", .flag = 0x41, .pos = 1000, .matePos = 1600}),
      set.add({.name = "closer", .flag = 0x41, .pos = 1000, .matePos = 1599}),
      set.add({.name = "behind", .flag = 0x81, .pos = 1700, .matePos = 1100}),
      set.add({.name = "other", .flag = 0x61, .pos = 1200, .mateContig = "chr2", .matePos = 5}),
      set.add({.name = "single", .flag = 0x0, .pos = 1300, .matePos = 9000}),
      set.add({.name = "unmapped", .flag = 0x5, .pos = 1400, .matePos = 9000}),
      set.add({.name = "mateUnmapped", .flag = 0x9, .pos = 1400, .matePos = 9000}),
      set.add({.name = "secondary", .flag = 0x101, .pos = 1400, .matePos = 9000}),
      set.add({.name = "nomate", .flag = 0x1, .pos = 1400, .mateContig = nullptr}),
      set.add({.name = "before", .flag = 0x1, .pos = 999, .matePos = 9000}),
      set.add({.name = "atEnd", .flag = 0x1, .pos = 2000, .matePos = 9000}),
  };
  ScoreInfoSettings off{600, 0};
  EXPECT_EQ(written(set, reads, 1000, 2000, off, 0),
            "chr1\t1601\t*\t*\t*\t*\t*\t1000;1100;3000;65;1;exact\n"
            "chr2\t6\t*\t*\t*\t*\t*\t1200;1300;3000;97;1;other\n"
            "chr1\t1101\t*\t*\t*\t*\t*\t1700;1800;3000;129;1;behind\n");
  // With mate fixing, unmapped reads and reads with unmapped mates count
  // too; a mate without a contig has nowhere to go.
  EXPECT_EQ(written(set, reads, 1000, 2000, off, 1),
            "chr1\t1601\t*\t*\t*\t*\t*\t1000;1100;3000;65;1;exact\n"
            "chr2\t6\t*\t*\t*\t*\t*\t1200;1300;3000;97;1;other\n"
            "chr1\t9001\t*\t*\t*\t*\t*\t1400;1500;3000;5;1;unmapped\n"
            "chr1\t9001\t*\t*\t*\t*\t*\t1400;1500;3000;9;2;mateUnmapped\n"
            "chr1\t1101\t*\t*\t*\t*\t*\t1700;1800;3000;129;1;behind\n");
}

TEST(ScoreInfoWriter, ReductionKeepsSharedFivePrimeKeysAndStarts) {
  ReadSet set;
  std::list<Read*> reads = {
      set.add({.name = "a", .pos = 1000, .cigar = "100M", .matePos = 5000}),
      set.add({.name = "b", .pos = 1002, .cigar = "2S98M", .matePos = 5000}),
      set.add({.name = "c", .pos = 1100, .matePos = 5000}),
      // Shares c's key but is excluded itself: it still makes c a neighbour.
      set.add({.name = "d", .flag = 0x901, .pos = 1100, .matePos = 5000}),
      set.add({.name = "e", .flag = 0x11, .pos = 1100, .matePos = 5000}),
      // Reverse reads of one start whose 5' ends differ (one trimmed): no
      // duplicates, but their mates share the start Dedup sees for f's and
      // g's mates, so both lines stay. h starts there too, with its mate on
      // the other strand; i with its mate on another contig.
      set.add({.name = "f", .flag = 0x11, .pos = 2000, .cigar = "100M", .matePos = 5000}),
      set.add({.name = "g", .flag = 0x11, .pos = 2000, .cigar = "90M", .matePos = 5000}),
      set.add({.name = "h", .flag = 0x31, .pos = 2000, .cigar = "80M", .matePos = 5000}),
      set.add({.name = "i", .flag = 0x11, .pos = 2000, .cigar = "70M", .mateContig = "chr2", .matePos = 5000}),
  };
  EXPECT_EQ(written(set, reads, 0, 9000, {600, 1}, 0),
            "chr1\t5001\t*\t*\t*\t*\t*\t1000;1100;3000;1;1;a\n"
            "chr1\t5001\t*\t*\t*\t*\t*\t1000;1100;3000;1;1;b\n"
            "chr1\t5001\t*\t*\t*\t*\t*\t1100;1200;3000;1;1;c\n"
            "chr1\t5001\t*\t*\t*\t*\t*\t2089;2090;2700;17;2;g\n"
            "chr1\t5001\t*\t*\t*\t*\t*\t2099;2100;3000;17;1;f\n");
  // No reduction with mate fixing.
  EXPECT_NE(written(set, reads, 0, 9000, {600, 1}, 1).find(";e\n"), std::string::npos);
}

TEST(ScoreInfoWriter, ReportsFailedWrites) {
  ReadSet set;
  std::list<Read*> reads = {set.add({.name = "a", .pos = 1000, .matePos = 5000})};
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_FALSE(writeScoreInfo(set.header, 0, 9000, reads, {600, 0}, full, 0));
  std::fclose(full);
}

// Adds score lines given as text, one per element, as lines of one file.
void parse(const std::vector<std::string>& texts, MateTable& table) {
  std::vector<std::vector<char>> buffers;
  std::vector<VCFLine> lines(texts.size());
  std::vector<const VCFLine*> ptrs;
  for (size_t i = 0; i < texts.size(); ++i) {
    buffers.emplace_back(texts[i].begin(), texts[i].end());
    buffers.back().push_back('\0');
    ASSERT_EQ(lines[i].parse(buffers.back().data()), 0);
    ptrs.push_back(&lines[i]);
  }
  parseScoreInfo(ptrs, "dir/score.txt.gz", table);
}

TEST(ScoreInfoParser, KeysByPositionNameAndMateSide) {
  MateTable table;
  parse({"chr1\t1601\t*\t*\t*\t*\t*\t1000;1100;3000;65;1;pair",
         "chr1\t1601\t*\t*\t*\t*\t*\t7;8;9;129;2;pair",
         "chr1\t1601\t*\t*\t*\t*\t*\t1;1;1;65;3;pair",  // repeated key: dropped
         "chr1\t1602\t*\t*\t*\t*\t*\t-5;0;0;0;4;x;"},    // empty last piece dropped
        table);
  EXPECT_EQ(table.size(), 3u);
  // The line of a first-of-pair read is found by its mate, the second.
  const MateInfo* m = table.find(1600, "pair", false);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fivePrime, 1000);
  EXPECT_EQ(m->end, 1100);
  EXPECT_EQ(m->score, 3000);
  EXPECT_EQ(m->flag, 65);
  EXPECT_EQ(m->ordinal, 1);
  ASSERT_NE(table.find(1600, "pair", true), nullptr);
  EXPECT_EQ(table.find(1600, "pair", true)->ordinal, 2);
  ASSERT_NE(table.find(1601, "x", true), nullptr);
  EXPECT_EQ(table.find(1601, "x", true)->fivePrime, -5);
  EXPECT_EQ(table.find(1601, "x", false), nullptr);
  EXPECT_EQ(table.find(1601, "y", true), nullptr);
  EXPECT_EQ(table.find(1599, "pair", false), nullptr);
  // Lines of a second file join those of the first.
  parse({"chr1\t1701\t*\t*\t*\t*\t*\t1;2;3;65;1;other"}, table);
  EXPECT_EQ(table.size(), 4u);
  ASSERT_NE(table.find(1600, "pair", false), nullptr);
}

TEST(ScoreInfoParser, RefusesMalformedInfo) {
  const std::string changed = "Dedup: score_info format changed. Please rerun algo LocusCollector.";
  // The damaged file is named.
  const std::string bad = "Dedup: score info file dir/score.txt.gz is in incorrect format or corrupted";
  struct Case {
    std::string info;
    std::string error;
  } cases[] = {
      {"1;2;3;4;5", changed},
      {"1;2;3;4;5;n;extra", bad},
      {"1;2;3;4;n;a;b", bad},  // a name holding ';'
      {"1;2;x;4;5;n", bad},
      {"1;2;3;4;5x;n", bad},
      {"1;;3;4;5;n", bad},
      {"1;2;3;4", bad},
      {"1;2;3;4;5;" + std::string(4090, 'n'), bad},
  };
  for (const Case& c : cases) {
    MateTable table;
    try {
      parse({"chr1\t10\t*\t*\t*\t*\t*\t" + c.info}, table);
      ADD_FAILURE() << c.info << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error) << c.info;
    }
  }
}

TEST(MateTable, NamesFillBlocksAndSurviveGrowth) {
  MateTable table;
  std::string name(200, 'q');
  for (int i = 0; i < 12000; ++i) {  // about 2.3 MiB of names
    name.replace(0, std::to_string(i).size(), std::to_string(i));
    table.insert(static_cast<uint32_t>(i), name.c_str(), true, MateInfo{i, 0, 0, 0, 0});
  }
  name.assign(200, 'q');
  name.replace(0, 1, "7");
  ASSERT_NE(table.find(7, name.c_str(), true), nullptr);
  EXPECT_EQ(table.find(7, name.c_str(), true)->end, 7);
}

}  // namespace
