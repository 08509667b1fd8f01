/*
 * Checks the second chance for insertions whose read support was too weak on one side:
 * callDeferredInsertions looks for a confirmed breakend close before them and, if there is one,
 * writes the insertion and retires its records. Each case starts from fresh state, so the contig
 * number is 0 every time.
 */
#include "algo/sv/caller/discordant_pairs.h"

#include <gtest/gtest.h>

#include <string>

#include "algo/sv/caller/sv_vcf.h"

namespace {

PointMu record(char side, int32_t pos) {
  PointMu r;
  r.side = side;
  r.pos = pos;
  r.end = pos + 1;
  r.ref = "ACGTACGTAC";
  r.alt = std::string(25, 'G');
  r.readCount = 8;
  r.totalMapq = 480;
  r.depth = 30;
  return r;
}

// A deferred insertion with 3 tumour reads on its left side and 12 on its
// right is called only next to a confirmed left-side breakend less than
// 300 bases before it (at or below its position).
TEST(DeferredInsertions, CalledNextToConfirmedBreakends) {
  struct Case {
    const char* what;
    int side;
    int64_t at;  // confirmed position
    int deferred;
    bool called;
  } cases[] = {
      {"none", -1, 0, 1, false},
      {"L 299 before", 0, 5000 - 299, 1, true},
      {"L 300 before", 0, 5000 - 300, 1, false},
      {"L at the insertion", 0, 5000, 1, true},
      {"L just after", 0, 5001, 1, false},
      {"R-side one before", 1, 4900, 1, false},
      {"not deferred", 0, 4900, 0, false},
  };
  for (const Case& c : cases) {
    PMUGroups groups;
    ConfirmedBreakends confirmed;
    UsedReadMap used;
    SvVcfText sink;
    SvCounters counters;
    SVScoreModel model = SVScoreModel::standard();
    SvResolveState state{groups, confirmed, used, sink, counters, model, nullptr};
    // Index 0 holds left-side positions and index 1 right-side ones; side -1 leaves both maps
    // empty.
    if (c.side >= 0) confirmed.sides[static_cast<size_t>(c.side)]["chr1"][static_cast<uint32_t>(c.at)] = 1;
    PointMu l = record('L', 5001);
    PointMu r = record('R', 5000);
    InsertionMap ins;
    BNDIndex p;
    p.contig = "chr1";
    p.evidence = &l;
    p.partner = &r;
    p.pos = 5000;
    // Against the limit of 10 the left side is the weak one, so a confirmed breakend on the right
    // side does not help.
    p.leftPairs = 3;
    p.rightPairs = 12;
    p.deferred() = c.deferred;
    ins["chr1"][7].push_back(p);
    // The window of 300 excludes its far end: 4701 is 299 bases before 5000 and counts, 4700 does
    // not.
    callDeferredInsertions(ins, 300, 10, state);
    EXPECT_EQ(sink.text().empty(), !c.called) << c.what;
    EXPECT_EQ(isActive(l, groups) && isActive(r, groups), !c.called) << c.what;
    if (c.called) {
      // Searching backwards from index 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(sink.text().rfind("chr1\t5000\t.\tA\tG<ctg0>\t", 0), 0u) << sink.text();
      EXPECT_TRUE(confirmed.sides[1].empty()) << "no confirmed breakend is recorded";
    }
  }
}

}  // namespace
