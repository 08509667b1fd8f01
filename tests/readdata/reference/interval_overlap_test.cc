// The interval overlap lookup: which intervals of a sorted list a read
// touches, with and without widening, and the cursor a walk in start order
// leaves behind.

#include "readdata/reference/interval_overlap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

char kContig[] = "c";

// Two overlapping intervals then one far away, sorted by start.
const std::vector<IntervalListEntry> kIntervals = {
    {kContig, 1000, 1100, 0, "a"}, {kContig, 1050, 1300, 0, "b"}, {kContig, 2000, 2100, 0, "c"}};

std::string names(const std::vector<const IntervalListEntry*>& out) {
  std::string s;
  for (const IntervalListEntry* e : out) s += e->name;
  return s;
}

TEST(IntervalOverlap, FindsTouchingIntervalsFromAFreshCursor) {
  struct Case {
    int32_t start, end, w;
    std::string touched;
    uint32_t cursor;  // after the call
  };
  const Case cases[] = {
      {999, 1000, 0, "", 0},      // ends where "a" starts
      {999, 1001, 0, "a", 0},     // one base into "a"
      {1100, 1200, 0, "b", 0},    // starts where "a" ends: "a" kept, not touched
      {1099, 1100, 0, "ab", 0},   // the last base of "a"
      {1350, 1360, 250, "b", 0},  // starts where widened "a" ends
      {1349, 1360, 250, "ab", 0},
      {1400, 1500, 250, "b", 1},  // widened "a" ends before: the cursor passes it
      {1551, 1749, 250, "", 2},   // between widened "b" and widened "c"
      {1550, 1751, 250, "c", 1},  // touches widened "c" only
      {2200, 2300, 0, "", 3},     // after every interval
      {0, 5000, 0, "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end) + " w" +
                 std::to_string(c.w));
    uint32_t cursor = 0;
    std::vector<const IntervalListEntry*> out = {&kIntervals[0]};  // cleared by the call
    findOverlappingIntervals(c.start, c.end, kIntervals, cursor, c.w, out);
    EXPECT_EQ(names(out), c.touched);
    EXPECT_EQ(cursor, c.cursor);
  }
}

TEST(IntervalOverlap, CursorOfAWalkNeverMovesBack) {
  std::vector<const IntervalListEntry*> out;
  uint32_t cursor = 0;
  findOverlappingIntervals(1200, 1300, kIntervals, cursor, 0, out);
  EXPECT_EQ(names(out), "b");
  EXPECT_EQ(cursor, 1u);  // "a" ends before 1200 for every later read too
  findOverlappingIntervals(2050, 2060, kIntervals, cursor, 0, out);
  EXPECT_EQ(names(out), "c");
  EXPECT_EQ(cursor, 2u);
  // A read out of start order is not looked up behind the cursor.
  findOverlappingIntervals(1000, 1010, kIntervals, cursor, 0, out);
  EXPECT_EQ(names(out), "");
  EXPECT_EQ(cursor, 2u);
}

TEST(IntervalOverlap, EmptyListAndWideningBelowZero) {
  std::vector<const IntervalListEntry*> out;
  uint32_t cursor = 0;
  findOverlappingIntervals(0, 10, {}, cursor, 100, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cursor, 0u);
  // Widened past the contig start (to -3), an interval still touches a read at 0.
  const std::vector<IntervalListEntry> first = {{kContig, 2, 10, 0, "z"}};
  findOverlappingIntervals(0, 1, first, cursor, 5, out);
  EXPECT_EQ(names(out), "z");
}

}  // namespace
