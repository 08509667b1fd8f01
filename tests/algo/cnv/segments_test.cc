// Segmentation of one sample: splits, smoothing, the undo methods, the
// calls and the segment table, on small generated profiles.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include "algo/cnv/segment_table.h"
#include "algo/cnv/segments.h"
#include "base/error.h"
#include "support/files.h"

namespace {

// Targets of 100 bases, 1000 apart, on the named contigs in turn.
class Profile {
 public:
  void add(const char* contig, const std::vector<double>& values) {
    for (double v : values) {
      const uint32_t start = static_cast<uint32_t>(1000 * perContig_[contig]++);
      entries_.push_back({contig, start, start + 100, 0, "t" + std::to_string(entries_.size())});
      values_.push_back(v);
    }
  }
  std::unique_ptr<Segments> segments(int nperm = 1000, const std::string& undo = "",
                                     double undoPrune = 0.05, double undoSD = 3) const {
    std::vector<const IntervalListEntry*> targets;
    for (const auto& e : entries_) targets.push_back(&e);
    auto s = std::make_unique<Segments>(targets, values_.data());
    s->setParameters(2, nperm, 25, 200, undo, 0.01, 0.05, 0.025, undoPrune, undoSD);
    return s;
  }
  std::vector<double>& values() { return values_; }

 private:
  std::deque<IntervalListEntry> entries_;
  std::map<std::string, int> perContig_;
  std::vector<double> values_;
};

std::vector<double> levels(std::mt19937& rng, double sd, std::initializer_list<std::pair<int, double>> runs) {
  std::normal_distribution<double> noise(0, sd);
  std::vector<double> out;
  for (const auto& [count, level] : runs)
    for (int i = 0; i < count; ++i) out.push_back(level + noise(rng));
  return out;
}

std::vector<std::pair<int, int>> bounds(const Segments& s) {
  std::vector<std::pair<int, int>> out;
  for (const Segment& seg : s.segments()) out.emplace_back(seg.start, seg.end);
  return out;
}

std::unique_ptr<Segments> run(const Profile& p, int nperm = 1000, const std::string& undo = "",
                              double undoPrune = 0.05, double undoSD = 3) {
  auto s = p.segments(nperm, undo, undoPrune, undoSD);
  s->prepare(true, false);
  s->segmentAll();
  return s;
}

TEST(Segments, SplitsWhereTheLevelChanges) {
  std::mt19937 rng(1);
  const struct {
    const char* what;
    std::initializer_list<std::pair<int, double>> runs;
    std::vector<std::pair<int, int>> expected;
  } cases[] = {
      {"constant", {{60, 0.0}}, {{0, 60}}},
      {"arc at the end", {{45, 0.0}, {15, 1.0}}, {{0, 45}, {45, 60}}},
      {"arc at the start", {{15, 1.0}, {45, 0.0}}, {{0, 15}, {15, 60}}},
      {"arc in the middle", {{30, 0.0}, {20, -1.0}, {30, 0.0}}, {{0, 30}, {30, 50}, {50, 80}}},
      {"too short to split", {{2, 0.0}, {1, 3.0}}, {{0, 3}}},
  };
  for (const auto& c : cases) {
    Profile p;
    const bool constant = std::string(c.what) == "constant";
    p.add("chr1", levels(rng, constant ? 0.0 : 0.1, c.runs));
    auto s = run(p);
    EXPECT_EQ(bounds(*s), c.expected) << c.what;
  }
}

TEST(Segments, StrongLongStepSplitsWithoutPermutations) {
  // Noise-free levels: the pieces are constant, so no test runs on them
  // either.
  std::mt19937 rng(2);
  Profile p;
  p.add("chr1", levels(rng, 0.0, {{40, 0.0}, {40, 1.0}}));
  auto s = run(p);
  EXPECT_EQ(bounds(*s), (std::vector<std::pair<int, int>>{{0, 40}, {40, 80}}));
  // No draw was made since the reseed at the start of segmentAll.
  SegmentRandom fresh;
  EXPECT_EQ(s->random().nextWord(), fresh.nextWord());
}

TEST(Segments, SmoothingPullsLoneOutliersButLeavesLoneContigValues) {
  std::mt19937 rng(3);
  Profile p;
  std::vector<double> a = levels(rng, 0.1, {{40, 0.0}});
  a[20] = 5.0;
  p.add("chrA", a);
  p.add("chrM", {0.8});  // a contig of one target
  auto s = p.segments();
  s->prepare(true, false);
  const double sd = trimmedStandardDeviation(s->values(), 0.025);
  ASSERT_GT(sd, 0);
  EXPECT_LT(s->values()[20], 1.0);
  EXPECT_GT(s->values()[20], 0.0);
  EXPECT_EQ(s->values()[40], 0.8);
  s->segmentAll();
  EXPECT_EQ(s->segments().back().start, 40);
  EXPECT_DOUBLE_EQ(s->segments().back().meanRatio, std::pow(2.0, 0.8));
}

TEST(Segments, TrimmedSpreadWithoutTrimmingIsThePlainOne) {
  // Neighbour differences 1, 2 and 3: without trimming the estimate is
  // sqrt((1 + 4 + 9) / (2 * 3)), with no correction factor.
  const std::vector<double> v{0, 1, 3, 0};
  EXPECT_DOUBLE_EQ(trimmedStandardDeviation(v, 0), std::sqrt(14.0 / 6));
  // So small a trim that 1 - trim is 1 trims nothing either.
  EXPECT_DOUBLE_EQ(trimmedStandardDeviation(v, 1e-20), std::sqrt(14.0 / 6));
  EXPECT_GT(trimmedStandardDeviation(v, 0.025), 0);
  EXPECT_EQ(trimmedStandardDeviation({1.0}, 0), 0);
}

TEST(Segments, UndoMethodsMergeWeakSplits) {
  // Hand-made lists over fixed values: three segments, the middle close
  // to the left.
  Profile p;
  std::vector<double> v;
  for (int i = 0; i < 30; ++i) v.push_back(i % 2 ? 0.1 : -0.1);
  for (int i = 0; i < 30; ++i) v.push_back(i % 2 ? 0.14 : -0.06);
  for (int i = 0; i < 30; ++i) v.push_back(i % 2 ? 2.1 : 1.9);
  p.add("chr1", v);
  auto make = [](std::vector<std::pair<int, int>> ranges) {
    std::vector<Segment> list;
    for (auto [a, b] : ranges) list.push_back(Segment{"chr1", a, b});
    return list;
  };
  auto listBounds = [](const std::vector<Segment>& list) {
    std::vector<std::pair<int, int>> out;
    for (const Segment& s : list) out.emplace_back(s.start, s.end);
    return out;
  };
  auto s = p.segments();
  s->prepare(false, false);
  const CopyRatios& ratios = s->ratios();
  {
    // prune merges the one run whose loss first exceeds the threshold.
    auto list = make({{0, 30}, {30, 60}, {60, 90}});
    pruneSplits(list, ratios, 0.05);
    EXPECT_EQ(listBounds(list), (std::vector<std::pair<int, int>>{{0, 60}, {60, 90}}));
    auto one = make({{0, 90}});
    pruneSplits(one, ratios, 0.05);
    EXPECT_EQ(listBounds(one), (std::vector<std::pair<int, int>>{{0, 90}}));
  }
  {
    // A threshold so loose that merging everything stays within it: the
    // search never stops and nothing is merged.
    auto list = make({{0, 30}, {30, 60}, {60, 90}});
    pruneSplits(list, ratios, 1000.0);
    EXPECT_EQ(list.size(), 3u);
  }
  {
    // sdundo: medians 0, 0.04 and 2; trimmed SD of the zigzag is about
    // 0.14, so undo_SD 3 merges the first pair only, undo_SD 100 all.
    auto list = make({{0, 30}, {30, 60}, {60, 90}});
    sdUndoSplits(list, ratios, 3);
    EXPECT_EQ(listBounds(list), (std::vector<std::pair<int, int>>{{0, 60}, {60, 90}}));
    auto all = make({{0, 30}, {30, 60}, {60, 90}});
    undoSplits(all, ratios, UndoRule{"sdundo", 0.05, 100});
    EXPECT_EQ(listBounds(all), (std::vector<std::pair<int, int>>{{0, 90}}));
  }
}

TEST(Segments, CallsUseTheSpreadOfSegmentsNearZeroOnEitherSide) {
  // A deep loss must not count as neutral: with it, the spread would hide
  // the shallow loss and the shallow gain.
  std::mt19937 rng(4);
  Profile p;
  p.add("chr1", levels(rng, 0.08, {{200, 0.0}, {60, -1.5}, {40, -0.35}, {60, 0.0}, {40, 0.3}}));
  auto s = run(p);
  s->callSegments(0.1, 2.0);
  ASSERT_EQ(s->segments().size(), 5u);
  std::vector<int> calls;
  for (const Segment& seg : s->segments()) calls.push_back(seg.call);
  EXPECT_EQ(calls, (std::vector<int>{0, -1, -1, 0, 1}));
  EXPECT_LT(s->neutralThreshold(), 0.15);
}

TEST(Segments, CallsWithoutEnoughNeutralValuesKeepAFiniteThreshold) {
  std::mt19937 rng(5);
  for (int neutralValues : {0, 1}) {
    Profile p;
    p.add("chr1", levels(rng, 0.05, {{40, 1.0}, {40, -1.0}}));
    if (neutralValues) p.add("chr2", {0.0});
    auto s = run(p);
    s->callSegments(0.1, 2.0);
    EXPECT_TRUE(std::isfinite(s->neutralThreshold()));
    EXPECT_GT(s->neutralThreshold(), 0);
    EXPECT_EQ(s->segments()[0].call, 1);
    EXPECT_EQ(s->segments()[1].call, -1);
    if (neutralValues) {
      EXPECT_EQ(s->segments()[2].call, 0);
    }
  }
}

TEST(Segments, TableFollowsTheGivenContigOrder) {
  Profile p;
  p.add("chr2", {0.585, 0.585, 0.585, 0.585});
  p.add("chr1", {0.0, 0.0, 0.0, 0.0});
  p.add("chrUn", {1.0, 1.0, 1.0, 1.0});
  auto s = run(p);
  s->callSegments(0.1, 2.0);
  TempDir dir;
  writeSegmentTable(dir / "seg.tsv", {{"S1", &s->ratios().targets, &s->segments()}}, {"chr1", "chr2", "chrX"});
  const double ratio = std::pow(2.0, 0.585);
  char line[200];
  snprintf(line, sizeof line, "S1\tchr2\t1\t3100\t4\t%f\t+\n", ratio);
  EXPECT_EQ(test_support::readFile(dir / "seg.tsv"),
            std::string("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                        "S1\tchr1\t1\t3100\t4\t1.000000\t0\n") +
                line);
  // A table that cannot be created is an output error naming it.
  try {
    writeSegmentTable(dir / "no/such/dir/seg.tsv", {{"S1", &s->ratios().targets, &s->segments()}}, {"chr1"});
    FAIL() << "no error";
  } catch (const ComponentError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::output);
    EXPECT_NE(e.detail().find("no/such/dir/seg.tsv"), std::string::npos);
  }
  // A mean that is no number is never written as a call: the table is
  // refused whole and the earlier one stays.
  for (double bad : {std::nan(""), HUGE_VAL}) {
    std::vector<Segment> segments = s->segments();
    segments.back().meanRatio = bad;
    try {
      writeSegmentTable(dir / "seg.tsv", {{"S1", &s->ratios().targets, &segments}}, {"chr1", "chr2"});
      ADD_FAILURE() << "wrote " << bad;
    } catch (const ComponentError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::internal);
      EXPECT_NE(e.detail().find("The segment of sample S1 at chrUn:1-3100 has a mean of "), std::string::npos)
          << e.detail();
      EXPECT_NE(e.detail().find("\n" + dir / "seg.tsv"), std::string::npos) << e.detail();
    }
    EXPECT_NE(test_support::readFile(dir / "seg.tsv").find("S1\tchr1\t1\t3100"), std::string::npos);
  }
}

TEST(Segments, SameSegmentsOnConcurrentThreadsAndAfterOtherSettings) {
  // Borderline steps that need permutations, so the draws matter.
  std::mt19937 rng(6);
  Profile p;
  p.add("chr1", levels(rng, 0.3, {{25, 0.0}, {6, 0.6}, {40, 0.0}, {8, -0.5}, {30, 0.0}}));
  p.add("chr2", levels(rng, 0.3, {{300, 0.0}, {5, 0.9}, {300, 0.0}}));
  const auto alone = bounds(*run(p));
  // Another setting must not change the boundary used later.
  EXPECT_EQ(run(p, 200)->boundary().size(), 6u);
  EXPECT_EQ(bounds(*run(p)), alone);
  std::vector<std::vector<std::pair<int, int>>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { got[t] = bounds(*run(p, t % 2 ? 1000 : 300)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got[1], alone);
  EXPECT_EQ(got[3], alone);
  EXPECT_EQ(got[0], got[2]);
}

}  // namespace
