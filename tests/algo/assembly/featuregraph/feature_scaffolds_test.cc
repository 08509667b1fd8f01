#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembly/featuregraph/feature_graph.h"
#include "algo/assembly/read_test_support.h"

using asmtest::TestRead;
using asmtest::wholeClip;

namespace {

Feature feature(uint32_t position, const std::vector<std::pair<std::string, int>>& alleles) {
  Feature f;
  f.position = position;
  f.refBase = 'A';
  for (const auto& [s, n] : alleles) f.addAllele(s, n);
  return f;
}

std::vector<Scaffold> scaffolds(const std::vector<std::pair<AlleleChoice, int>>& entries) {
  ScaffoldMap map;
  for (const auto& [c, n] : entries) map[c] += n;
  return scaffoldList(map);
}

std::string colorsText(const std::vector<Color>& colors) {
  std::string out;
  for (const Color& c : colors) {
    out += "(";
    for (size_t i = 0; i < c.choice.size(); ++i) out += (i ? "," : "") + std::to_string(c.choice[i]);
    out += ")" + std::to_string(static_cast<int>(c.score)) + " ";
  }
  return out;
}

}  // namespace

TEST(ScaffoldColouring, GreedyMergeIntoTheBestCompatibleColour) {
  std::vector<Feature> f = {feature(10, {{"A", 13}, {"C", 8}}), feature(20, {{"G", 8}, {"T", 10}})};
  auto list = scaffolds({{{0, 1}, 10}, {{1, 0}, 8}, {{0, -1}, 3}});
  // Map order: a choice before -1, smaller index first.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].choice, (AlleleChoice{0, 1}));
  EXPECT_EQ(list[1].choice, (AlleleChoice{0, -1}));
  EXPECT_EQ(list[2].choice, (AlleleChoice{1, 0}));
  EXPECT_EQ(colorsText(colorScaffolds(list, f, 128)), "(0,1)13 (1,0)8 ");

  struct Case {
    int32_t maxHaplotype;
    std::string colors;
  };
  for (const Case& c : {Case{1, "(0,1)13 "}, Case{0, ""}, Case{-1, "(0,1)13 (1,0)8 "}})
    EXPECT_EQ(colorsText(colorScaffolds(list, f, c.maxHaplotype)), c.colors) << c.maxHaplotype;
}

TEST(ScaffoldColouring, TiesGoToTheEarlierColourAndDefaultsFillTheRest) {
  // Three features; colours (1,-1,-1) and (0,-1,-1) score 5 each (equal
  // support: the larger choice vector first); the scaffold (-1,0,-1) fits
  // both and joins the one made first.
  std::vector<Feature> f = {feature(10, {{"A", 5}, {"C", 5}}), feature(20, {{"G", 4}, {"T", 0}}),
                            feature(30, {{"A", 1}, {"C", 2}, {"G", 0}})};
  auto list = scaffolds({{{0, -1, -1}, 5}, {{1, -1, -1}, 5}, {{-1, 0, -1}, 2}});
  std::vector<Color> seen;
  auto colors = colorScaffolds(list, f, 128, [&](const std::vector<Color>& c) { seen = c; });
  EXPECT_EQ(colorsText(seen), "(1,0,-1)7 (0,-1,-1)5 ");
  // Defaults: feature 1 has no later allele with a count, so 0; feature 2
  // takes its last allele with a positive count, 1.
  EXPECT_EQ(colorsText(colors), "(1,0,1)7 (0,0,1)5 ");
  EXPECT_EQ(scaffoldText({0, -1, 1}, f), "0:10_A+2:30_C+");
  Feature del = feature(40, {{"", 3}});
  EXPECT_EQ(scaffoldText({0}, {del}), "0:40_-+");
}

TEST(ScaffoldBuilding, OneScaffoldPerReadAndSupportFilter) {
  const uint32_t start = 100, end = 130;
  std::string refBases(30, 'A');
  // Features at 105 (A/C) and 115 (A/G).
  std::vector<Feature> f = {feature(105, {{"A", 4}, {"C", 4}}), feature(115, {{"A", 4}, {"G", 4}})};
  std::string alt = refBases.substr(0, 20);
  alt[5] = 'C';
  alt[15] = 'G';
  TestRead both("both", 100, "20M", alt);
  // One read, A at 105 and G at 115, seen through two clips.
  std::string mixed = refBases.substr(0, 10) + alt.substr(10, 10);
  TestRead split("split", 100, "20M", mixed);
  ReadClip left = wholeClip(split), right = wholeClip(split);
  left.readEnd = 10;
  left.refEnd = 110;
  right.readStart = 10;
  right.refStart = 110;
  TestRead other("other", 100, "20M", refBases.substr(0, 20));
  std::vector<SoftClipExtensions> none;
  auto build = [&](const std::vector<ReadClip>& clips, int32_t minSupport) {
    FeatureGraphOptions opts;
    opts.minScaffoldSupport = minSupport;
    ScaffoldMap map;
    buildScaffolds(start, end, clips, f, none, map, opts);
    std::string out;
    for (const auto& [c, n] : map) out += scaffoldText(c, f) + "(" + std::to_string(n) + ") ";
    return out;
  };
  // Two consecutive clips of one read make one scaffold.
  EXPECT_EQ(build({wholeClip(both), left, right}, 0),
            "0:105_A+1:115_G+(1) 0:105_C+1:115_G+(1) ");
  // Split by another read's clip they make two.
  EXPECT_EQ(build({left, wholeClip(other), right}, 0),
            "0:105_A+1:115_A+(1) 0:105_A+(1) 1:115_G+(1) ");
  EXPECT_EQ(build({wholeClip(both), wholeClip(both), wholeClip(other)}, 2), "");
}
