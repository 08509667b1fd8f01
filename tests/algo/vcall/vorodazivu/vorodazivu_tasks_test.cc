// How far back the read cache must reach for the tasks still pending once
// one is evaluated. A read the window passes is gone for good, so a bound
// even one base too late loses reads that a pending stretch counts.

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "algo/vcall/vorodazivu/vorodazivu_engine.h"

namespace {

using Engine = Vorodazivu::Engine;

GenomeLoc at(uint32_t b, uint32_t e) {
  GenomeLoc l;
  l.start = int32_t(b);
  l.end = int32_t(e);
  l.contigName = "c1";
  return l;
}

// A pending task as makeTask (a region piece after the gap
// [gapStart, regionStart)) or cutRegions (a gap alone: an empty region at
// its end) lays it out.
std::unique_ptr<AssemblyTask> piece(uint32_t gapStart, uint32_t regionStart, uint32_t regionEnd) {
  auto t = std::make_unique<AssemblyTask>();
  t->gap = at(gapStart, regionStart);
  t->region = at(regionStart, regionEnd);
  t->padded = regionStart == regionEnd ? t->region
                                        : at(regionStart > Engine::kPadding ? regionStart - Engine::kPadding : 0,
                                             regionEnd + Engine::kPadding);
  return t;
}

TEST(VorodazivuReadBound, ReachesEveryCellAPendingTaskCounts) {
  struct Task {
    uint32_t gapStart, regionStart, regionEnd;
  };
  struct Case {
    const char* name;
    uint32_t readStart;  // the evaluated region's end less the padding
    std::vector<Task> pending;
    uint32_t coveredEnd;
    bool gvcf;
    uint32_t expected;
  };
  const Case cases[] = {
      // [1050, 1350) evaluated; the piece [1350, 1400) without a gap pads
      // from 1250, but the gap after it begins in the cell [1200, 1500),
      // padded from 1100.
      {"short piece, next gap not made", 1250, {{1350, 1350, 1400}}, 1400, true, 1100},
      {"short piece, next gap pending", 1250, {{1350, 1350, 1400}, {1400, 1900, 1900}}, 1900, true, 1100},
      {"short piece, piece with a gap behind it", 1250, {{1350, 1350, 1400}, {1400, 2000, 2100}}, 2100, true, 1100},
      // Nothing pending: the next gap's cell.
      {"empty queue", 1250, {}, 1400, true, 1100},
      // The first pending gap begins a cell earlier than its piece.
      {"front gap", 1250, {{1400, 2000, 2100}}, 2100, true, 1100},
      // No further back than needed: the short piece starts its cell.
      {"piece at a cell start", 1400, {{1500, 1500, 1550}}, 1550, true, 1400},
      {"evaluated region reaches further back", 1000, {{1350, 1350, 1400}}, 1400, true, 1000},
      {"contig start", 0, {{120, 120, 180}}, 180, true, 0},
      // Without reference blocks no gap is counted: the pieces' padding.
      {"vcf mode, short piece", 1250, {{1350, 1350, 1400}, {1400, 2000, 2100}}, 2100, false, 1250},
      {"vcf mode, empty queue", 1250, {}, 1400, false, 1250},
      {"vcf mode, next piece", 1250, {{1400, 1500, 1600}}, 1600, false, 1250},
  };
  for (const Case& c : cases) {
    std::list<std::unique_ptr<AssemblyTask>> pending;
    for (const Task& t : c.pending) pending.push_back(piece(t.gapStart, t.regionStart, t.regionEnd));
    EXPECT_EQ(Engine::keptReadsBegin(c.readStart, pending, c.coveredEnd, c.gvcf), c.expected) << c.name;
  }
}

}  // namespace
