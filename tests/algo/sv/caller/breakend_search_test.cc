/*
 * Checks how clipped-read records find their partners, how pairs and insertions are scored, and
 * how they turn into VCF lines or wait for a later step. The search tests fill an EvidenceMap, run
 * prepareBreakends on it and only then search. The pairs they get point into the map's vectors, so
 * records must not be added or moved afterwards. The resolve tests build pairs by hand and supply
 * read names through lambdas. The cases of one such test share the fixture's sink and counters, so
 * each case looks at just the text it added.
 */
#include "algo/sv/caller/breakend_search.h"

#include <gtest/gtest.h>

#include <string>

#include "algo/sv/caller/sv_fixture.h"
#include "algo/sv/caller/sv_vcf.h"

namespace {

// Bases without short repeats, the same on every run.
std::string bases(size_t n, uint32_t seed) {
  std::string s;
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same on every platform.
    // Bits 16 and 17 pick the letter because the lowest two bits of such a generator repeat every
    // four steps, which would give the short repeats the tests must avoid. Seed 7 gives x =
    // 3429651764 first, whose two bits are 0, so the first base is A.
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}

// Leaves the joined sequences and the anchor unset, so a test that searches must call
// prepareBreakends first. The summed mapping quality is 60 per read, which keeps the mean at 60
// for whatever read count is passed.
PointMu record(char side, int32_t pos, const std::string& ref, const std::string& alt, int32_t readCount = 8) {
  PointMu r;
  r.side = side;
  r.pos = pos;
  r.end = pos + 1;
  r.ref = ref;
  r.alt = alt;
  r.readCount = readCount;
  r.totalMapq = 60 * readCount;
  r.depth = 40;
  return r;
}

// Counts newline characters, so empty text gives 0 and a last line without its newline would not
// count.
size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A join of X (before A's right-clipped breakpoint) to Y (after B's
// left-clipped one): A = R-clipped, ref X, alt Y; B = L-clipped, alt the
// end of X, ref Y.
struct Join {
  // Both records cover the same 60 bases around the join, the last 30 of x and the first 30 of y,
  // so the ends meet exactly and the offset is 0. Changing either cut at 30 or 10 changes that
  // overlap.
  std::string x = bases(40, 7), y = bases(40, 99);
  PointMu a(int32_t pos, int32_t readCount) const { return record('R', pos, x, y.substr(0, 30), readCount); }
  PointMu b(int32_t pos, int32_t readCount) const { return record('L', pos, y, x.substr(10), readCount); }
};

TEST(BreakendSearch, SeedsAboveTheReadSupportFindTheirPartner) {
  Join j;
  // The support limit is strict: with a minimum of 3, a seed with 3 reads is marked as low and
  // finds nothing, while 4 reads are enough.
  for (int32_t count : {3, 4}) {
    EvidenceMap ev;
    ev["chr1"].push_back(j.a(1000, count));
    ev["chr2"].push_back(record('L', 10, bases(40, 5), bases(30, 6)));  // pairs with nothing
    ev["chr2"].push_back(j.b(2000, 8));
    prepareBreakends(ev, 3, 20, 20);
    EXPECT_EQ(ev["chr1"][0].lowSupport, count <= 3);
    BreakendSearch search;
    search.minReadSupport = 3;
    BreakendPair pair;
    const bool found = searchBreakend(ev, ev.begin(), 0, {}, search, pair);
    EXPECT_EQ(found, count == 4) << "read count " << count;
    if (found) {
      // The record that pairs with nothing sits at index 0, so this address shows that the search
      // went past it.
      EXPECT_EQ(pair.second.evidence, &ev["chr2"][1]);
      // A is right-clipped at 1000 and is reported at the base before the clip, 999; B is
      // left-clipped and keeps 2000.
      EXPECT_EQ(std::make_tuple(pair.first.contig, pair.first.pos, pair.second.pos, pair.first.offset),
                std::make_tuple(std::string("chr1"), 999u, 2000u, 0));
    }
  }
  // A partner whose own support is too low is not a candidate.
  EvidenceMap weak;
  weak["chr1"].push_back(j.a(1000, 8));
  weak["chr2"].push_back(j.b(2000, 3));
  prepareBreakends(weak, 3, 20, 20);
  BreakendPair pair;
  EXPECT_FALSE(searchBreakend(weak, weak.begin(), 0, {}, BreakendSearch{3}, pair));
}

TEST(BreakendSearch, AnchorIndexAndPoolGiveTheScansPairs) {
  EvidenceMap ev;
  // Each join has its own pair of seeds, so its anchors match no other join, and its two ends lie
  // on different contigs. For i = 2 the left-clipped end is on chr0 and the right-clipped one on
  // chr2, so the seed in scan order can be of either side.
  for (int i = 0; i < 150; ++i) {
    Join j;
    j.x = bases(40, 1000u + static_cast<uint32_t>(i));
    j.y = bases(40, 5000u + static_cast<uint32_t>(i));
    ev["chr" + std::to_string(i % 3)].push_back(j.a(1000 + i * 10, 8));
    ev["chr" + std::to_string((i + 1) % 3)].push_back(j.b(900000 + i * 10, 8));
  }
  // Writes the pairs as text in map order, with the seed's index as key, so two results compare
  // equal only if the same seeds found the same partner positions in the same order.
  auto describe = [](const BreakendPairMap& m) {
    std::string out;
    for (const auto& [c, byKey] : m)
      for (const auto& [k, v] : byKey)
        for (const BreakendPair& p : v)
          out += c + ":" + std::to_string(k) + ">" + p.second.contig + ":" + std::to_string(p.second.pos) + "\n";
    return out;
  };
  // Decoys with the partners' anchors: too near on the seed's contig (the
  // distance test refuses them) and on later contigs (they pair too, but
  // the first in scan order wins).
  for (int i = 0; i < 150; i += 7) {
    Join j;
    j.x = bases(40, 1000u + static_cast<uint32_t>(i));
    j.y = bases(40, 5000u + static_cast<uint32_t>(i));
    ev["chr" + std::to_string(i % 3)].push_back(j.b(1000 + i * 10 + 100, 8));
    ev["chr9"].push_back(j.b(50000 + i, 8));
  }
  // The decoys were appended behind records at 900000 and above, so position order has to be
  // restored. This must come before any search, because the keys are indices into these vectors
  // and the pairs keep pointers to their elements.
  for (auto& [c, v] : ev)
    std::sort(v.begin(), v.end(), [](const PointMu& a, const PointMu& b) { return a.pos < b.pos; });
  prepareBreakends(ev, 3, 20, 20);
  // The full scan of every later record, seed by seed.
  BreakendPairMap scanned;
  for (auto c = ev.begin(); c != ev.end(); ++c)
    for (size_t i = 0; i < c->second.size(); ++i) {
      BreakendPair p;
      if (searchBreakend(ev, c, i, {}, BreakendSearch{3}, p)) scanned[c->first][static_cast<uint32_t>(i)].push_back(p);
    }
  BreakendPairMap inline_;
  searchBreakends(ev, {}, BreakendSearch{3}, nullptr, inline_);
  const std::string expected = describe(inline_);
  EXPECT_EQ(expected, describe(scanned));
  // Guards against three equal but empty results: each of the 150 joins must give at least one
  // pair.
  EXPECT_GE(lineCount(expected), 150u);
  svtest::Pool pool(4);
  BreakendPairMap pooled;
  searchBreakends(ev, {}, BreakendSearch{3}, pool.get(), pooled);
  EXPECT_EQ(describe(pooled), expected);
}

// The state is built from the other members, which therefore have to be declared before it. A test
// reads the effects of a call directly from sink, confirmed and used. With the gap and margin set
// here, a pair 1000 bases apart still counts as near and one 1001 apart as far.
struct Resolve : ::testing::Test {
  PMUGroups groups;
  ConfirmedBreakends confirmed;
  UsedReadMap used;
  SvVcfText sink;
  SvCounters counters;
  SVScoreModel model = SVScoreModel::standard();
  SvResolveState state{groups, confirmed, used, sink, counters, model, nullptr};
  SVParam params;
  Resolve() {
    params.MinGap = -500;
    params.MaxGap = 500;
    params.isize_margin = 500;
  }
};

// Keeps the addresses of both records, so they must outlive the pair. Positions are copied
// unchanged, without the step back by one base that the search makes for right-clipped records.
BreakendPair pairOf(PointMu& a, PointMu& b, const std::string& cb = "chr1") {
  BreakendPair p;
  p.first.contig = "chr1";
  p.first.evidence = &a;
  p.first.pos = static_cast<uint32_t>(a.pos);
  p.first.matchLen = 20;
  p.second.contig = cb;
  p.second.evidence = &b;
  p.second.pos = static_cast<uint32_t>(b.pos);
  p.second.matchLen = 20;
  return p;
}

TEST_F(Resolve, NearAndFarBreakendPairs) {
  struct Case {
    int32_t rPos;
    int32_t tumourReads;  // -1: no read pairs (pairend_mode 0)
    bool written, confirmedToo;
  } cases[] = {
      {5400, -1, true, false},  // d = -400 >= -1000: near, no read pairs needed
      {6000, -1, true, false},  // d = -1000: still near
      {6001, -1, false, false}, // far without read pairs: dropped
      {8000, -1, false, false},
      {8000, 0, false, false},  // far, none fetched
      {8000, 6, true, true},    // far with read pairs, QUAL >= 30
  };
  for (const Case& c : cases) {
    PointMu l = record('L', 5000, bases(40, 1), bases(30, 2), 8);
    PointMu r = record('R', c.rPos, bases(40, 3), bases(30, 4), 8);
    BreakendPairMap pairs;
    pairs["chr1"][0].push_back(pairOf(l, r));
    EXPECT_EQ(breakendPairIsFar(pairs["chr1"][0][0], params), c.rPos > 6000);
    BreakendResolveMode mode;
    mode.fetchReads = c.tumourReads >= 0;
    int fetched = 0;
    PairReadsFetch fetch = [&](const BreakendPair&, int32_t kind, EvidenceReads& out) {
      ++fetched;
      EXPECT_EQ(kind, 0) << "opposite sides ask for kind 0";
      for (int i = 0; i < c.tumourReads; ++i) out.names[1].push_back("t" + std::to_string(i));
    };
    // The sink keeps growing from case to case, so its earlier length is saved to cut out the new
    // text. Confirmed positions are emptied, since those of an earlier case would spoil the count
    // below.
    SvVcfText before = sink;
    confirmed = {};
    resolveBreakends(pairs, params, mode, fetch, state);
    const std::string added = sink.text().substr(before.text().size());
    // A written pair takes two lines, one for each breakend, and its records become inactive so
    // that they are not called again.
    EXPECT_EQ(lineCount(added), c.written ? 2u : 0u) << c.rPos << " " << c.tumourReads;
    EXPECT_EQ(isActive(l, groups), !c.written);
    EXPECT_EQ(fetched, mode.fetchReads ? 1 : 0);
    // Only the far pair backed by read pairs is recorded as confirmed, once in each side's map;
    // the near pairs are written without that.
    EXPECT_EQ(confirmed.sides[0].count("chr1") + confirmed.sides[1].count("chr1"), c.confirmedToo ? 2u : 0u);
    if (c.rPos > 6000 && mode.fetchReads) {
      EXPECT_EQ(pairs["chr1"][0][0].first.pairSupport, c.tumourReads) << "far pairs keep their count";
    }
    if (c.written && mode.fetchReads) {
      EXPECT_EQ(used.count("t0"), 1u);
    }
  }
}

TEST_F(Resolve, BreakendScoreTerms) {
  PointMu l = record('L', 5000, bases(40, 1), bases(30, 2), 10);
  PointMu r = record('R', 5400, bases(40, 3), bases(30, 4), 10);
  BreakendPair p = pairOf(l, r);
  // m 60 -> 11, r 40 -> 2, match 20 -> 14, no normals, distance 400 -> 10
  // (term 6 of -400), read count 10 -> 1.
  EXPECT_DOUBLE_EQ(breakendScore(model, p, 0, 2147483647.0), 11 + 2 + 14 + 32 + 10 + 1);
  // Only the last two arguments differ from the call above: -15 replaces the 32 and the total
  // falls from 70 to 23.
  EXPECT_DOUBLE_EQ(breakendScore(model, p, 1, 0), 11 + 2 + 14 - 15 + 10 + 1);
  // On two contigs there is no distance, so its 10 points drop out and the total is 44.
  p.second.contig = "chr2";
  EXPECT_DOUBLE_EQ(breakendScore(model, p, 0, 5), 11 + 2 + 14 + 16 + 1);
  EXPECT_DOUBLE_EQ(breakendScore(model, p, 5, 0), 0) << "never below 0";
}

TEST_F(Resolve, InsertionScore) {
  const uint64_t none[2] = {0, 0};
  const uint64_t many[2] = {100, 100};
  const uint64_t far[2] = {2147483647, 2147483647};
  EXPECT_DOUBLE_EQ(insertionScore(model, none, many, far, 40, 40, 50, 10, 0), 11 + 2 + 10 + 32 + 1);
  const uint64_t oneWeak[2] = {100, 9};
  const uint64_t nearOne[2] = {2147483647, 0};
  EXPECT_DOUBLE_EQ(insertionScore(model, none, oneWeak, nearOne, 40, 40, 50, 10, 0), 11 + 2 + 10 + 10 + 1)
      << "the weaker side decides; a confirmed breakend at distance 0 gives it 10";
  const uint64_t twoNormal[2] = {1, 1};
  // Two normal reads cost 15 each, the amount one costs in a breakend pair, and raising the last
  // argument from 0 to 20 takes off 3 more, which leaves 23.
  EXPECT_DOUBLE_EQ(insertionScore(model, twoNormal, many, far, 40, 40, 50, 10, 20), 11 + 2 + 10 - 30 + 32 + 1 - 3);
}

TEST_F(Resolve, InsertionsCalledDeferredOrLeft) {
  struct Case {
    int left, right, normalLeft, normalRight;
    bool written;
    // With the limit of 10 passed below, both sides must exceed it: 12 and 11 are called, 12 and 9
    // are deferred. One normal read is tolerated, but two in total stop the insertion without
    // deferring it.
    int deferred;
  } cases[] = {
      {12, 11, 0, 0, true, 0},  {12, 9, 0, 0, false, 1}, {3, 12, 0, 0, false, 1},
      {12, 12, 1, 0, true, 0},  {12, 12, 1, 1, false, 0},
  };
  for (const Case& c : cases) {
    PointMu l = record('L', 2001, bases(40, 1), bases(30, 2), 8);
    PointMu r = record('R', 2000, bases(40, 3), bases(30, 4), 8);
    InsertionMap ins;
    BNDIndex p;
    p.contig = "chr1";
    p.evidence = &l;
    p.partner = &r;
    p.pos = 2000;
    ins["chr1"][0].push_back(p);
    InsertionReadsFetch fetch = [&](const BNDIndex&, const PointMu& at, EvidenceReads& out) {
      // The fetch runs for both ends of an insertion, and the address of the record tells which
      // end is asked for.
      const bool left = &at == &l;
      for (int i = 0; i < (left ? c.left : c.right); ++i) out.names[1].push_back((left ? "l" : "r") + std::to_string(i));
      for (int i = 0; i < (left ? c.normalLeft : c.normalRight); ++i) out.names[0].push_back("n");
    };
    const size_t before = sink.text().size();
    resolveInsertions(ins, 10, fetch, state);
    const BNDIndex& after = ins["chr1"][0][0];
    EXPECT_EQ(lineCount(sink.text().substr(before)), c.written ? 1u : 0u) << c.left << "/" << c.right;
    EXPECT_EQ(after.deferred(), c.deferred);
    EXPECT_EQ(isActive(l, groups), !c.written);
    if (c.normalLeft + c.normalRight <= 1) {
      // The counts are stored for deferred insertions too, because callDeferredInsertions decides
      // from them later.
      EXPECT_EQ(std::make_pair(after.leftPairs, after.rightPairs), std::make_pair(c.left, c.right));
    } else {
      EXPECT_EQ(after.leftPairs, 0) << "too many normal reads leave the record untouched";
    }
  }
  // Without read pairs every insertion is deferred.
  PointMu l = record('L', 3001, bases(40, 1), bases(30, 2), 8);
  PointMu r = record('R', 3000, bases(40, 3), bases(30, 4), 8);
  InsertionMap ins;
  BNDIndex p;
  p.contig = "chr1";
  p.evidence = &l;
  p.partner = &r;
  p.pos = 3000;
  ins["chr1"][0].push_back(p);
  // An empty function stands for having no read pairs to fetch.
  resolveInsertions(ins, 10, {}, state);
  EXPECT_EQ(ins["chr1"][0][0].deferred(), 1);
  // The numbers of the insertion contigs go on from call to call.
  EXPECT_NE(sink.text().find("<ctg1>"), std::string::npos);
}

}  // namespace
