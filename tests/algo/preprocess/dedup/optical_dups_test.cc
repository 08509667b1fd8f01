// Optical duplicates of one duplicate set: name coordinates, buckets by
// read group and tile, distances on the boundary and chained clusters.

#include "algo/preprocess/dedup/optical_dups.h"

#include <gtest/gtest.h>

#include "algo/preprocess/dedup/dedup_fixture.h"

using deduptest::ReadSet;

namespace {

// Pins how a set's optical duplicates are counted, from the read name up to the sum over a group's
// records. Names are parsed first, since tile, x and y come from nowhere else; the table of cases
// then feeds whole sets through countOpticalDups, and the last test varies the bounds and the
// empty slots of the records.
TEST(OpticalNames, CoordinatesFromTheLastThreeFields) {
  int32_t tile = 0, x = 0, y = 0;
  EXPECT_TRUE(parseNameCoordinates("inst:run:fc:1:2101:1500:2300", &tile, &x, &y));
  EXPECT_EQ(tile, 2101);
  EXPECT_EQ(x, 1500);
  EXPECT_EQ(y, 2300);
  // Refused in turn: three colons only, a first colon at the very start, a y that is no number,
  // and names without fields.
  for (const char* none : {"lane:1101:10:10", ":r:1101:10:10", "a:b:c:1101:10:y", "plain", ""})
    EXPECT_FALSE(parseNameCoordinates(none, &tile, &x, &y)) << none;
  EXPECT_TRUE(parseNameCoordinates("x:r:1101:10:10", &tile, &x, &y));
}

struct Point {
  const char* name;
  int rg;
};

struct OpticalCase {
  const char* what;
  std::vector<Point> points;
  // Each cluster keeps one read, so a chain at x 1200, 1000 and 1100 is one cluster through 1100
  // and gives 3 - 1 = 2, though its ends lie 200 apart.
  int32_t want;
};

TEST(OpticalDups, PointsLessClustersPerGroupAndTile) {
  const OpticalCase cases[] = {
      {"100 apart in x and y", {{"i:r:f:1:1101:1000:1000", 0}, {"i:r:f:1:1101:1100:1100", 0}}, 1},
      {"101 apart in x", {{"i:r:f:1:1101:1000:1000", 0}, {"i:r:f:1:1101:1101:1000", 0}}, 0},
      {"101 apart in y", {{"i:r:f:1:1101:1000:1000", 0}, {"i:r:f:1:1101:1000:899", 0}}, 0},
      {"a chain of three",
       {{"i:r:f:1:1101:1200:500", 0}, {"i:r:f:1:1101:1000:500", 0}, {"i:r:f:1:1101:1100:500", 0}},
       2},
      {"two clusters of two",
       {{"i:r:f:1:1101:0:0", 0}, {"i:r:f:1:1101:5000:0", 0}, {"i:r:f:1:1101:50:50", 0},
        {"i:r:f:1:1101:5050:50", 0}},
       2},
      {"other read group", {{"i:r:f:1:1101:1000:1000", 0}, {"i:r:f:1:1101:1000:1000", 1}}, 0},
      {"other tile", {{"i:r:f:1:1101:1000:1000", 0}, {"i:r:f:1:1102:1000:1000", 0}}, 0},
      {"tile 32768 reads as negative",
       {{"i:r:f:1:32768:1000:1000", 0}, {"i:r:f:1:32768:1000:1000", 0}}, 0},
      {"tile 65537 reads as 1", {{"i:r:f:1:65537:7:7", 0}, {"i:r:f:1:1:7:7", 0}}, 1},
      {"leading colon", {{":r:1101:10:10", 0}, {":r:1101:10:10", 0}}, 0},
      {"colon later", {{"q:r:1101:10:10", 0}, {"q:r:1101:10:10", 0}}, 1},
      {"three colons", {{"f:1101:10:10", 0}, {"f:1101:10:10", 0}, {"f:1101:10:10", 0}}, 0},
  };
  for (const OpticalCase& c : cases) {
    // Two read groups, since the cases use rg 0 and 1.
    ReadSet set({"lib", "lib"});
    std::vector<ReadPairRef> records;
    for (const Point& p : c.points)
      records.push_back({set.add({.name = p.name, .pos = 1000, .rg = p.rg}), nullptr});
    // The limit of 100 is inclusive and holds per axis: 100 in both x and y still counts, though
    // the straight distance is about 141.
    EXPECT_EQ(countOpticalDups(records.data(), static_cast<int32_t>(records.size()),
                               GroupBounds{0, 0, 5000}, 100),
              c.want)
        << c.what;
  }
}

TEST(OpticalDups, OnlyTheGroupOwningTheFirstEndCounts) {
  ReadSet set;
  Read* a = set.add({.name = "i:r:f:1:1101:10:10", .pos = 1000});
  Read* b = set.add({.name = "i:r:f:1:1101:20:20", .pos = 1000});
  // The second read stands in for a missing first one, except in the first record.
  ReadPairRef owned[] = {{a, nullptr}, {nullptr, b}};
  EXPECT_EQ(countOpticalDups(owned, 2, GroupBounds{0, 0, 5000}, 100), 1);
  // Both reads start at 1000, before the lower bound 1001, so this group counts nothing.
  EXPECT_EQ(countOpticalDups(owned, 2, GroupBounds{1001, 1001, 5000}, 100), 0);
  // The first record lacks its first read, so the result is 0 although the points are only 10
  // apart.
  ReadPairRef lookedUp[] = {{nullptr, a}, {b, nullptr}};
  EXPECT_EQ(countOpticalDups(lookedUp, 2, GroupBounds{0, 0, 5000}, 100), 0);
}

}  // namespace
