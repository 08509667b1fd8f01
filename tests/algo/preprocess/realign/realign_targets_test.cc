// Realignment targets from known sites and from the reads' own indels:
// which loci become events, how events merge into targets, and what the
// interval list and the 500-locus limit leave out.

#include "algo/preprocess/realign/realign_targets.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/realign/realign_fixture.h"
#include "readdata/vcf/vcf_line.h"

using namespace realigntest;

namespace {

// Known-site lines and reads for one scan of chr1.
struct Scan {
  std::deque<std::string> texts;
  std::deque<VCFLine> lines;
  std::vector<const VCFLine*> known;
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<Read*> reads;

  void site(int pos1, const char* ref, const char* alt, const char* id = "k") {
    texts.push_back("chr1\t" + std::to_string(pos1) + "\t" + id + "\t" + ref + "\t" + alt +
                    "\t.\t.\t.");
    lines.emplace_back();
    ASSERT_EQ(lines.back().parse(texts.back().data()), 0);
    known.push_back(&lines.back());
  }
  void read(int32_t pos, const std::string& cigarText) {
    owned.push_back(makeRead({.cigar = cigarText, .pos = pos}));
    reads.push_back(owned.back().get());
  }
  std::vector<TargetEvent> run(int32_t start, int32_t end,
                               const std::vector<Interval>* intervals = nullptr,
                               bool restricted = false) {
    TargetFinder finder;
    finder.beginShard("chr1", restricted, intervals, start, end);
    std::vector<TargetEvent> pending;
    if (finder.wantsScan(start, end)) finder.scan(start, end, known, reads, pending);
    return pending;
  }
};

TEST(RealignTargets, EventsFromReads) {
  {
    Scan s;
    s.read(1000, "20M3D30M");  // deletes 1020..1022
    auto t = s.run(900, 1200);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].eventStart, 1020);
    EXPECT_EQ(t[0].eventStop, 1022);
    EXPECT_EQ(t[0].furthest, 1053);
    EXPECT_EQ(t[0].type, kEventIndel);
  }
  {
    Scan s;
    s.read(1000, "20M2I30M");  // inserted after 1019
    auto t = s.run(900, 1200);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].eventStart, 1019);
    EXPECT_EQ(t[0].eventStop, 1020);
  }
  {
    // A read ending exactly where the next event starts: that event opens
    // a target of its own; one locus earlier it is merged.
    Scan s;
    s.read(1000, "10M1D10M");  // event 1010, furthest 1021
    s.read(1015, "6M1D10M");   // event 1021
    EXPECT_EQ(s.run(900, 1200).size(), 2u);
    Scan m;
    m.read(1000, "10M1D10M");
    m.read(1014, "6M1D10M");  // event 1020
    auto t = m.run(900, 1200);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].eventStart, 1010);
    EXPECT_EQ(t[0].eventStop, 1020);
  }
}

TEST(RealignTargets, EventsFromKnownSites) {
  {
    // A known insertion needs no read.
    Scan s;
    s.site(1051, "A", "ATT");
    auto t = s.run(900, 1200);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].eventStart, 1050);
    EXPECT_EQ(t[0].eventStop, 1051);
  }
  {
    // A known deletion spans its REF bases.
    Scan s;
    s.site(1051, "ACG", "A");
    auto t = s.run(900, 1200);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].eventStart, 1050);
    EXPECT_EQ(t[0].eventStop, 1052);
  }
  struct Case {
    const char* what;
    int gap;        // between two known SNPs
    bool covered;   // a read over both
    size_t events;  // pending after the scan
    bool realignable;
  };
  const Case cases[] = {
      {"9 apart: one target spanning both", 9, true, 1, true},
      {"10 apart: no span", 10, true, 1, false},
      {"no read over them: no event", 9, false, 0, false},
  };
  for (const Case& c : cases) {
    Scan s;
    s.site(1031, "A", "C");
    s.site(1031 + c.gap, "G", "T");
    if (c.covered) s.read(1000, "60M");
    auto t = s.run(900, 1200);
    ASSERT_EQ(t.size(), c.events) << c.what;
    if (c.events) {
      EXPECT_EQ(t[0].isReportable(), c.realignable) << c.what;
    }
    if (c.realignable) {
      EXPECT_EQ(t[0].eventStart, 1030) << c.what;
      EXPECT_EQ(t[0].eventStop, 1030 + c.gap) << c.what;
    }
  }
  // Symbolic alleles and breakends make no events.
  Scan s;
  s.site(1051, "A", "<DEL>");
  s.site(1061, "A", "A[chr2:100[");
  s.site(1071, "A", ".A");
  s.read(1000, "100M");
  EXPECT_TRUE(s.run(900, 1200).empty());
}

TEST(RealignTargets, AlleleTypes) {
  struct Case {
    size_t ref;
    std::vector<std::string_view> alts;
    int type;
  };
  const Case cases[] = {
      {1, {"C"}, 1},        {2, {"CT"}, 2},       {1, {"CT"}, 3},  {3, {"C"}, 3},
      {1, {"C", "CT"}, 4},  {1, {"<INS>"}, 5},    {1, {"C]x:1]"}, 5}, {1, {"C."}, 5},
      {1, {"C", "G"}, 1},   {2, {"<>"}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(knownSiteType(c.ref, c.alts), c.type) << c.alts[0];
}

TEST(RealignTargets, IntervalListAndSpanLimit) {
  std::vector<Interval> intervals = {{"chr1", 1000, 1010}, {"chr1", 1100, 1120}};
  Scan s;
  s.read(1000, "50M1D60M");  // 1050: outside both intervals
  s.read(1080, "30M1D10M");  // 1110: inside the second
  auto t = s.run(900, 1200, &intervals, true);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].eventStart, 1110);
  // A contig without intervals gets none.
  EXPECT_TRUE(s.run(900, 1200, nullptr, true).empty());

  // 500 loci are realignable, 501 are not.
  TargetEvent a("chr1", 100, 100, 700, kEventIndel);
  a.merge(TargetEvent("chr1", 599, 599, 700, kEventIndel));
  EXPECT_TRUE(a.isReportable());
  TargetEvent b("chr1", 100, 100, 700, kEventIndel);
  b.merge(TargetEvent("chr1", 600, 600, 700, kEventIndel));
  EXPECT_FALSE(b.isReportable());
}

}  // namespace
