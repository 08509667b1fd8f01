/*
 * Checks the text form of genome regions: parsing one region, printing it back, splitting
 * comma-separated lists and normalizing the resulting map. Text positions are 1-based with an
 * inclusive end, while Interval is 0-based and half-open, so a start drops by one and an end keeps
 * its value. parseRegion works inside the caller's buffer, which must be writable and outlive the
 * Interval. parseShardList instead ties its intervals to the keys of the map it fills, leaving
 * them in text order for normalizeIntervalMap to sort and merge.
 */
#include "readdata/reference/region.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// When ok is false the remaining fields are placeholders and are not compared.
struct RegionCase {
  const char* text;
  bool ok;
  const char* contig;
  uint32_t start;
  uint32_t end;
};

// A number after '+' is a length added to the 0-based start, so 100+10 gives 99 and 99 + 10 = 109.
// The last colon splits off the coordinates, which is why a bare HLA-A*01:01:01:01 is read as
// position 1 on HLA-A*01:01:01. An end one below the start is an empty interval, as 100-99 gives
// [99,99), but 100-98 is refused.
TEST(ParseRegion, Grammar) {
  // The largest end equals kOpenEnd: 1+4294967295 reaches it exactly from start 0, while
  // 10+4294967295 would pass it and fails. NO_COOR ignores whatever follows its colon, even text
  // that is no number, but the shorter names NO and NO_COO are ordinary contigs.
  const RegionCase cases[] = {
      {"chr1:100-200", true, "chr1", 99, 200},
      {"chr1:100", true, "chr1", 99, 100},
      {"chr1:100+10", true, "chr1", 99, 109},
      {"chr1:100-", true, "chr1", 99, kOpenEnd},
      {"chr1:100+", true, "chr1", 99, kOpenEnd},
      {"chr1", true, "chr1", 0, kOpenEnd},
      {"chr1:", true, "chr1", 0, kOpenEnd},
      {"chr1:  ", true, "chr1", 0, kOpenEnd},
      {"chr1: 5-10", true, "chr1", 4, 10},
      {"chr1:100-99", true, "chr1", 99, 99},
      {"HLA-A*01:01:01:01:100-200", true, "HLA-A*01:01:01:01", 99, 200},
      {"HLA-A*01:01:01:01", true, "HLA-A*01:01:01", 0, 1},
      {"NO_COOR", true, "NO_COOR", 0, kOpenEnd},
      {"NO_COOR:", true, "NO_COOR", 0, kOpenEnd},
      {"NO_COOR:5-10", true, "NO_COOR", 0, kOpenEnd},
      {"NO_COOR:x", true, "NO_COOR", 0, kOpenEnd},
      {"NO:5-10", true, "NO", 4, 10},
      {"NO_COO:5-10", true, "NO_COO", 4, 10},
      {"", true, "", 0, kOpenEnd},
      {":5-10", true, "", 4, 10},
      {"chr1:4294967295", true, "chr1", 4294967294u, kOpenEnd},
      {"chr1:1+4294967295", true, "chr1", 0, kOpenEnd},
      {"chr1:0-100", false, nullptr, 0, 0},
      {"chr1:0", false, nullptr, 0, 0},
      {"chr1:100-98", false, nullptr, 0, 0},
      {"chr1:x", false, nullptr, 0, 0},
      // Digits grouped by commas, as genome browsers show positions.
      {"chr1:1,000-2,000", true, "chr1", 999, 2000},
      {"chr1:12,345,678+1,000", true, "chr1", 12345677, 12346677},
      {"chr1:1-4,294,967,295", true, "chr1", 0, kOpenEnd},
      {"a,b:5", true, "a,b", 4, 5},
      {"chr1:1,00", false, nullptr, 0, 0},
      {"chr1:1,0000", false, nullptr, 0, 0},
      {"chr1:1000,000", false, nullptr, 0, 0},
      {"chr1:1,000000", false, nullptr, 0, 0},
      {"chr1:1,,000", false, nullptr, 0, 0},
      {"chr1:1-2,000,", false, nullptr, 0, 0},
      {"chr1:,100", false, nullptr, 0, 0},
      {"chr1:4,294,967,296", false, nullptr, 0, 0},
      {"chr1:100 200", false, nullptr, 0, 0},
      {"chr1:+", false, nullptr, 0, 0},
      // Nothing may follow the coordinates.
      {"chr1:100-abc", false, nullptr, 0, 0},
      {"chr1:1-100abc", false, nullptr, 0, 0},
      {"chr1:1-2O0", false, nullptr, 0, 0},
      {"chr1:1+2O", false, nullptr, 0, 0},
      {"chr1:1-200 x", false, nullptr, 0, 0},
      {"chr1:+1-+200 ", true, "chr1", 0, 200},
      // Signed and over-large positions are refused instead of wrapping.
      {"chr1:-5", false, nullptr, 0, 0},
      {"chr1:5--1", false, nullptr, 0, 0},
      {"chr1:5+-1", false, nullptr, 0, 0},
      {"chr1:4294967296", false, nullptr, 0, 0},
      {"chr1:1-4294967296", false, nullptr, 0, 0},
      {"chr1:10+4294967295", false, nullptr, 0, 0},
      {"chr1:99999999999999999999-5", false, nullptr, 0, 0},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case needs its own writable copy, because a successful parse ends the contig name
    // inside the buffer.
    std::string buf = c.text;
    Interval iv{};
    bool ok = parseRegion(&iv, buf.data());
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      // c_str() is read up to the first NUL, so a terminator left at the colon by a failed parse
      // would show as a shortened text.
      EXPECT_EQ(buf.c_str(), std::string(c.text)) << "text must stay whole";
      continue;
    }
    EXPECT_STREQ(iv.contig, c.contig);
    // An address comparison: the contig is the start of the buffer itself, not a copy.
    EXPECT_EQ(iv.contig, buf.data());
    EXPECT_EQ(iv.start, c.start);
    EXPECT_EQ(iv.end, c.end);
  }
}

TEST(FormatRegion, InvertsParseForBoundedIntervals) {
  // formatRegion prints both ends, so only texts that already have both come back unchanged;
  // "c:7-7" passes through [6,7).
  for (const char* text : {"chr1:100-200", "HLA-A*01:01:01:01:1-5", "c:7-7"}) {
    std::string buf = text;
    Interval iv;
    ASSERT_TRUE(parseRegion(&iv, buf.data()));
    EXPECT_EQ(formatRegion(iv), text);
  }
  // 400 characters of name plus ":1-1" are cut to 255.
  std::string longName(400, 'x');
  EXPECT_EQ(formatRegion({longName.c_str(), 0, 1}).size(), 255u);
}

// A return of 1 means success. The two chr1 intervals overlap, [0,1000) and [9,10), yet stay
// separate because parsing does not merge.
TEST(ParseShardList, AppendsInTextOrderAndSkipsEmptyPieces) {
  std::string text = "chr2:5-6,chr1:1-1000,,chr1:10,chr2,";
  IntervalMap map;
  ASSERT_EQ(parseShardList(text.data(), map), 1);
  ASSERT_EQ(map.size(), 2u);
  const auto& c1 = map.at("chr1");
  ASSERT_EQ(c1.size(), 2u);
  EXPECT_EQ(c1[0].start, 0u);
  EXPECT_EQ(c1[0].end, 1000u);
  EXPECT_EQ(c1[1].start, 9u);
  const auto& c2 = map.at("chr2");
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_EQ(c2[1].end, kOpenEnd);
  // Intervals point at their own map key, not into the parsed text.
  for (const auto& [name, ivs] : map)
    for (const Interval& iv : ivs) EXPECT_EQ(iv.contig, name.c_str());
}

// A comma in a piece's coordinates that groups three digits belongs to the
// position; any other comma separates regions.
TEST(ParseShardList, CommasGroupDigitsOrSeparateRegions) {
  // "5,100" is the single position 5100, but in "5,100:" the colon after the digits makes 100 a
  // contig name. In "chr1,200" the first piece has no coordinates, so its comma can only separate.
  const struct {
    const char* text;
    std::vector<std::string> regions;  // formatRegion of each, in text order
  } cases[] = {
      {"chr1:1,000-2,000", {"chr1:1000-2000"}},
      {"chr1:1,000-2,000,chr2:3,001", {"chr1:1000-2000", "chr2:3001-3001"}},
      {"chr1:1-5,chr2", {"chr1:1-5", "chr2:1-4294967295"}},
      {"chr1:1-5,200:1-9", {"chr1:1-5", "200:1-9"}},
      {"chr1:5,100", {"chr1:5100-5100"}},
      {"chr1:5,100:", {"chr1:5-5", "100:1-4294967295"}},
      {"chr1:1-5,2000:", {"chr1:1-5", "2000:1-4294967295"}},
      {"chr1,200", {"chr1:1-4294967295", "200:1-4294967295"}},
      {"x1:5-9,000", {"x1:5-9000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    std::vector<std::string> got;
    // The interval is turned into a string inside the callback, so nothing relies on its contig
    // staying valid afterwards.
    ASSERT_TRUE(parseRegionList(text.data(), [&](const Interval& iv) { got.push_back(formatRegion(iv)); }));
    EXPECT_EQ(got, c.regions);
  }
  // A comma between a position's digits that groups no three digits is a
  // malformed position, not a contig named by the digits after it.
  for (const char* bad : {"chr1:1,00-2", "chr1:1-5,2000", "chr2,chr1:1,00"}) {
    std::string text = bad;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseRegionList(text.data(), [](const Interval&) {})) << bad;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to parse interval string ", 0), 0u) << err;
  }
}

// A return of 0 can leave a partly filled map: chr1 is stored, chr2:x is the piece named in the
// message, and chr3 is not reached.
TEST(ParseShardList, StopsAtFirstBadPieceKeepingEarlierOnes) {
  std::string text = "chr1:1-1000,chr2:x,chr3";
  IntervalMap map;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parseShardList(text.data(), map), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr2:x\n");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("chr1").size(), 1u);
}

TEST(NormalizeIntervalMap, SortsMergesTouchingAndDropsEmpty) {
  IntervalMap map;
  // The key is inserted first so that the interval's contig can point at the map's own copy of the
  // name.
  auto add = [&](const std::string& c, uint32_t b, uint32_t e) {
    auto it = map.try_emplace(c).first;
    it->second.push_back({it->first.c_str(), b, e});
  };
  // [0,10) and [10,20) share no base but touch, so they become [0,20). [55,58) lies inside
  // [50,60), and the merged end must stay 60 instead of taking the later interval's 58.
  add("chr1", 50, 60);
  add("chr1", 0, 10);
  add("chr1", 10, 20);
  add("chr1", 5, 5);
  add("chr1", 55, 58);
  add("chr2", 7, 7);  // all empty: entry stays with no intervals
  map["chr3"];        // no intervals: entry disappears
  EXPECT_EQ(normalizeIntervalMap(map), 2);
  ASSERT_EQ(map.count("chr3"), 0u);
  // Asked before map["chr2"] below, since operator[] would create a missing entry and hide its
  // loss.
  ASSERT_EQ(map.count("chr2"), 1u);
  EXPECT_TRUE(map["chr2"].empty());
  const auto& c1 = map.at("chr1");
  ASSERT_EQ(c1.size(), 2u);
  EXPECT_EQ(c1[0].start, 0u);
  EXPECT_EQ(c1[0].end, 20u);
  EXPECT_EQ(c1[1].start, 50u);
  EXPECT_EQ(c1[1].end, 60u);
  EXPECT_STREQ(c1[1].contig, "chr1");
}

}  // namespace
