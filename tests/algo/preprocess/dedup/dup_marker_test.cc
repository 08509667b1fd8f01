// Duplicate decisions of one group: a table of scenarios (reads in, reads
// marked out), the counters of owned reads, optical sets, and the mate
// fixes made on the way.

#include "algo/preprocess/dedup/dup_marker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "algo/preprocess/dedup/dedup_fixture.h"

using deduptest::ReadSet;
using deduptest::ReadShape;

namespace {

// Distant mates by (read name, read start, first-of-pair).
class FakeLookup : public MateInfoBase {
 public:
  // The key describes the read that asks, not its mate: own name, own start and the first-of-pair
  // bit. A read with no entry gets null, which stands for a mate without a score line.
  const MateInfo* lookup(const Read& read) const override {
    auto it = infos.find({read.name, read.pos, (read.flag & 0x40) != 0});
    return it == infos.end() ? nullptr : &it->second;
  }
  // Keyed as lookup() builds its key, so a test enters a mate's data under the name, start and
  // first-of-pair bit of the read that will ask for it.
  std::map<std::tuple<std::string, int32_t, bool>, MateInfo> infos;
};

// The suffix keeps the two mates of a pair apart in the expected lists. A read with neither 0x40
// nor 0x80, such as an unpaired one, is labelled by its bare name.
std::string label(const Read* r) {
  return std::string(r->name) + ((r->flag & 0x40) ? "/1" : (r->flag & 0x80) ? "/2" : "");
}

struct Scenario {
  const char* what;
  std::vector<ReadShape> reads;
  // The test sorts what it got before comparing, so a list written here out of order would fail
  // even when the right reads are marked.
  std::vector<std::string> marked;  // sorted labels
  int32_t clip = 1;
  // The default is wide enough to take in every start used in the table; a scenario narrows it
  // when some reads should lie in the margin.
  GroupBounds bounds{0, 0, 100000};
  // Of each ReadShape here just the name, pos and the 0x40 bit of the flag are used, as the lookup
  // key of the asking read; the MateInfo is what that read is told about its mate.
  std::vector<std::pair<ReadShape, MateInfo>> lines = {};  // mates known from score lines
};

// Pairs: r1 forward at `a`, r2 reverse at `b` (100M each), named `name`.
std::vector<ReadShape> pair(const std::string& name, int32_t a, int32_t b, uint8_t qual = 30,
                           int rg = 0, const std::string& cigar1 = "100M") {
  // 0x63 is paired, proper, mate reverse, first of pair; 0x93 is paired, proper, reverse, second
  // of pair. With b = 1200 the second read covers 1200 to 1299, so its 5' end is 1299. A custom
  // CIGAR goes to the first read alone.
  return {
      ReadShape{.name = name, .flag = 0x63, .pos = a, .cigar = cigar1, .matePos = b, .rg = rg, .qual = qual},
      ReadShape{.name = name, .flag = 0x93, .pos = b, .matePos = a, .rg = rg, .qual = qual},
  };
}

// Puts the reads in order of aligned start, so pairs interleave as in a sorted file: a/1, b/1,
// a/2, b/2. The stable sort keeps argument order at equal starts, which makes each input
// reproducible.
std::vector<ReadShape> join(std::initializer_list<std::vector<ReadShape>> parts) {
  std::vector<ReadShape> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const ReadShape& a, const ReadShape& b) { return a.pos < b.pos; });
  return out;
}

// The null mate contig makes ReadSet::add set mateTid and matePos to -1. The default flag 0 is an
// unpaired forward read; callers pass 0x10, 0x100 or 0x800 for reverse, secondary or
// supplementary.
ReadShape single(const std::string& name, int32_t pos, uint16_t flag = 0, uint8_t qual = 30) {
  return ReadShape{.name = name, .flag = flag, .pos = pos, .mateContig = nullptr, .qual = qual};
}

TEST(DupMarker, DecisionTable) {
  // Clipped starts are worked out by hand: 5S95M at 1005 has its unclipped start at 1005 - 5 =
  // 1000 and meets pair "a" there with clip 1, but stays at 1005 with clip 0. Likewise 2S98M at
  // 1002 goes back to 1000, so "late" and "early" share both ends and the aligned start breaks the
  // tie. In the distant-mate case near/2 starts at 1200 and ends on 1299, the 5' end given in
  // far's line.
  const Scenario scenarios[] = {
      {"lower score pair marked", join({pair("hi", 1000, 1200, 31), pair("lo", 1000, 1200, 30)}),
       {"lo/1", "lo/2"}},
      {"equal scores: later first start marked",
       join({pair("early", 1000, 1200), pair("late", 1002, 1200, 30, 0, "2S98M")}),
       {"late/1", "late/2"}},
      {"another library is another space",
       join({pair("a", 1000, 1200, 31, 0), pair("b", 1000, 1200, 30, 1)}), {}},
      {"another second end is another set",
       join({pair("a", 1000, 1200, 31),
             {ReadShape{.name = "b", .flag = 0x43, .pos = 1000, .matePos = 1101},
              ReadShape{.name = "b", .flag = 0x83, .pos = 1101, .matePos = 1000}}}),
       {}},
      {"soft clips count with clip 1",
       join({pair("a", 1000, 1200, 31), pair("b", 1005, 1200, 30, 0, "5S95M")}), {"b/1", "b/2"}},
      {"soft clips ignored with clip 0",
       join({pair("a", 1000, 1200, 31), pair("b", 1005, 1200, 30, 0, "5S95M")}), {}, 0},
      {"unpaired read at a kept pair end",
       join({pair("a", 1000, 1200), {single("s", 1000), single("t", 1000, 0x10)}}), {"s"}},
      {"three unpaired reads: the two lower scores",
       {single("x", 1000, 0, 31), single("y", 1000, 0, 30), single("z", 1000, 0, 32)},
       {"x", "y"}},
      {"a read with a mapped mate among fragments marks pure fragments, never itself",
       // Its mate starts close by but is not in the group.
       {ReadShape{.name = "m", .flag = 0x41, .pos = 1000, .matePos = 1300, .qual = 20},
        single("f", 1000, 0, 40)},
       {"f"}},
      {"secondary and supplementary reads are never marked",
       join({pair("a", 1000, 1200), {single("s", 1000, 0x100), single("u", 1000, 0x800)}}), {}},
      {"a read of the margin may be marked", join({pair("hi", 1000, 1200, 31), pair("lo", 1000, 1200, 30)}),
       {"lo/1", "lo/2"}, 1, GroupBounds{1100, 1100, 5000}},
      {"a distant mate from its line makes a set with a pair in the group",
       join({pair("near", 1000, 1200, 30),
             {ReadShape{.name = "far", .flag = 0x63, .pos = 1000, .matePos = 1100 + 2000}}}),
       {"near/1", "near/2"}, 1, GroupBounds{0, 0, 100000},
       // far's mate: reverse, 5' at 1299, scores high.
       {{ReadShape{.name = "far", .flag = 0x63, .pos = 1000}, MateInfo{1300, 1299, 0x93, 9000, 3}}}},
      {"a pair end whose mate has no line is never marked and marks no one, but its end counts",
       {ReadShape{.name = "miss", .flag = 0x63, .pos = 1000, .matePos = 9000, .qual = 10},
        ReadShape{.name = "miss2", .flag = 0x63, .pos = 1000, .matePos = 9000, .qual = 40},
        single("frag", 1000)},
       {"frag"}},
  };
  for (const Scenario& s : scenarios) {
    // Two libraries for all scenarios, because one puts its pairs in read groups 0 and 1. Set,
    // lookup, marker and results are built anew in each round, so nothing carries over between
    // scenarios.
    ReadSet set({"lib1", "lib2"});
    std::list<Read*> reads;
    // The pointers stay valid while more reads are added, since ReadSet keeps its boxes in a deque
    // that grows at the end.
    for (const ReadShape& shape : s.reads) reads.push_back(set.add(shape));
    FakeLookup lookup;
    for (const auto& [shape, info] : s.lines) lookup.infos[{shape.name, shape.pos, (shape.flag & 0x40) != 0}] = info;
    DupMarker marker;
    marker.clip = s.clip;
    DuplicateSet dups;
    // One counter map and one histogram per library, matching the indices 0 and 1 handed to
    // markDup below.
    DedupCounters counters(2);
    std::vector<Histogram> histograms(2);
    // The null argument asks for no mate fixes; the mate-fixing test below passes a map in its
    // place.
    marker.markDup(set.header, lookup, s.bounds, reads, dups, {0, 1}, counters, 100, histograms,
                   nullptr);
    std::vector<std::string> got;
    for (const Read* r : dups) got.push_back(label(r));
    // The set holds pointers, whose order says nothing about labels, so the labels are sorted to
    // get a comparable list.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, s.marked) << s.what;
  }
}

TEST(DupMarker, CountsOwnedReadsAndOpticalSets) {
  ReadSet set({"lib1"});
  std::list<Read*> reads;
  // Neighbouring clusters differ by 50 in x and y, but the first and the last by 150, more than
  // the distance of 100 passed below. They still form one optical set, so reads are linked through
  // their neighbours and need not all be close to the best one.
  for (const ReadShape& shape :
       join({pair("i:r:f:1:1101:1000:1000", 1000, 1200, 33), pair("i:r:f:1:1101:1050:1050", 1000, 1200, 32),
             pair("i:r:f:1:1101:1100:1100", 1000, 1200, 31), pair("i:r:f:1:1101:1150:1150", 1000, 1200, 30),
             {single("u", 1000), single("sec", 1000, 0x100),
              ReadShape{.name = "unm", .flag = 0x45, .pos = 1000, .matePos = 1000},
              ReadShape{.name = "chim", .flag = 0x41, .pos = 1000, .mateContig = "chr2", .matePos = 5},
              ReadShape{.name = "chim2", .flag = 0x41, .pos = 1000, .mateContig = "chr2", .matePos = 5},
              ReadShape{.name = "alone", .flag = 0x41, .pos = 1000, .mateContig = "chr2", .matePos = 700},
              ReadShape{.name = "behind", .flag = 0x1, .pos = 10, .matePos = 90000}}}))
    reads.push_back(set.add(shape));
  DupMarker marker;
  DuplicateSet dups;
  DedupCounters counters(1);
  std::vector<Histogram> histograms(1);
  uint64_t missing = 0;
  FakeLookup lookup;
  // The bounds begin at 500, so "behind" at 10 is in the group but not counted. That leaves 14 of
  // the 15 reads: 11 paired (8 from the four pairs, 3 with mates on chr2), 1 unpaired, 1 secondary
  // and 1 unmapped.
  marker.markDup(set.header, lookup, GroupBounds{500, 500, 5000}, reads, dups, {0}, counters, 100,
                 histograms, nullptr, &missing);
  EXPECT_EQ(counters[0], (std::map<std::string, uint64_t>{{"reads", 14},
                                                          {"paired", 11},
                                                          {"unpaired", 1},
                                                          {"secondary_supplementary", 1},
                                                          {"unmapped", 1},
                                                          {"chimeric_paired", 3},
                                                          {"optical_dup", 3}}));
  // Four pairs 50 px apart in a line: one cluster, three optical duplicates.
  EXPECT_EQ(histograms[0].bins, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(dups.size(), 6u + 1u);  // three pairs and the unpaired read "u"
  // "chim" and "chim2" have no line and share their end and their mate's
  // start: they may be duplicates. "alone" shares their end but not the
  // mate's start, so its line is one a reduced score file leaves out (its
  // mate's end is unique); "behind" is not owned.
  EXPECT_EQ(missing, 2u);

  // Optical counting off: the counter is still there, with 0.
  DedupCounters off(1);
  // The duplicate set and histograms are reused from the first call, so what follows looks at the
  // fresh counters alone.
  marker.markDup(set.header, lookup, GroupBounds{500, 500, 5000}, reads, dups, {0}, off, 0,
                 histograms, nullptr);
  // at() throws for a missing key, so this also proves that the counter was created.
  EXPECT_EQ(off[0].at("optical_dup"), 0u);
}

TEST(DupMarker, MateFixingDuringMarkingAndAlone) {
  ReadSet set;
  std::list<Read*> reads;
  // The flag lacks 0x20 although the mate "b" is reverse, so 0x41 must become 0x61. The pair spans
  // 1000 to 1299, hence insert sizes of 300 and -300.
  Read* a = set.add({.name = "p", .flag = 0x41, .pos = 1000, .matePos = 1200});
  Read* unm = set.add({.name = "q", .flag = 0x45, .pos = 1100, .matePos = 1100});
  // Mapped, but with an unmapped mate: 0x08 is added to 0x81 and the stale insert size 5 goes to
  // 0. The unmapped read itself already agrees with its mate and gets no entry.
  Read* mate = set.add({.name = "q", .flag = 0x81, .pos = 1100, .matePos = 1100, .insertSize = 5});
  Read* b = set.add({.name = "p", .flag = 0x91, .pos = 1200, .matePos = 1000});
  Read* far = set.add({.name = "f", .flag = 0x41, .pos = 1300, .matePos = 8000});
  reads = {a, unm, mate, b, far};
  FakeLookup lookup;
  // The distant mate is reverse with its 5' end at 8099, so "far" gains 0x20 and an insert size of
  // 8099 - 1300 + 1 = 6800.
  lookup.infos[{"f", 1300, true}] = MateInfo{8100, 8099, 0x91, 3000, 1};
  DupMarker marker;
  // The first round fixes mates as part of marking, the second through fixMate alone; both must
  // give the same results.
  for (int alone = 0; alone < 2; ++alone) {
    MateFixMap fixes;
    if (alone) {
      marker.fixMate(set.header, lookup, GroupBounds{0, 0, 100000}, reads, fixes);
    } else {
      DuplicateSet dups;
      DedupCounters counters(1);
      std::vector<Histogram> histograms(1);
      marker.markDup(set.header, lookup, GroupBounds{0, 0, 100000}, reads, dups, {0}, counters,
                     -1, histograms, &fixes);
    }
    // Checked before the first use of operator[], which would insert an entry for a read that had
    // none.
    ASSERT_EQ(fixes.count(a), 1u) << alone;
    EXPECT_EQ(fixes[a].flag, 0x61);
    EXPECT_EQ(fixes[a].insertSize, 300);
    EXPECT_EQ(fixes[b].insertSize, -300);
    EXPECT_EQ(fixes[mate].flag, 0x89);  // its mate is unmapped
    EXPECT_EQ(fixes[mate].insertSize, 0);
    EXPECT_EQ(fixes[far].flag, 0x61);
    EXPECT_EQ(fixes[far].insertSize, 8099 - 1300 + 1);
    EXPECT_EQ(fixes.count(unm), 0u);
  }
}

TEST(DupMarker, PairEndOrderKeepsTheBest) {
  // Fields not set here are zero, so the comparisons below depend on score, ordinal and first
  // read.
  auto rec = [](int32_t score, int32_t ordinal, const Read* first) {
    PairEnd e{};
    e.score = score;
    e.ordinal = ordinal;
    e.firstRead = first;
    return e;
  };
  ReadSet set;
  // Start and name order disagree on purpose: "b" starts first but "a" is the smaller name.
  // Switching to name order must therefore reverse the winner.
  Read* early = set.add({.name = "b", .pos = 10});
  Read* late = set.add({.name = "a", .pos = 20});
  // Higher score last; then earlier first start last; then smaller ordinal.
  EXPECT_TRUE(comparePairEnds(rec(1, 0, early), rec(2, 0, early), false));
  EXPECT_TRUE(comparePairEnds(rec(2, 0, late), rec(2, 0, early), false));
  EXPECT_TRUE(comparePairEnds(rec(2, 5, early), rec(2, 4, early), false));
  // With name order the smaller name is kept first.
  EXPECT_TRUE(comparePairEnds(rec(2, 0, early), rec(2, 0, late), true));
  // Equal records must compare false both ways, as a strict ordering used for sorting requires.
  EXPECT_FALSE(comparePairEnds(rec(2, 0, early), rec(2, 0, early), true));
}

}  // namespace
