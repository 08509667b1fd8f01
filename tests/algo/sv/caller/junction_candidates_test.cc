#include "algo/sv/caller/junction_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/caller/junction.h"
#include "test_support.h"

namespace {

PointMu rec(int32_t pos, char side, const std::string& ref, const std::string& alt, int32_t mapq = 60,
            int32_t readCount = 10) {
  PointMu r;
  r.pos = pos;
  r.end = pos + 1;
  r.side = side;
  r.ref = ref;
  r.alt = alt;
  r.readCount = readCount;
  r.totalMapq = mapq * readCount;
  return r;
}

// A fixed pseudo-random sequence (no repeats worth speaking of).
std::string randomBases(size_t n, uint32_t seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s += "ACGT"[(seed >> 16) & 3];
  }
  return s;
}

struct Fixture {
  SvVcfText sink;
  std::vector<JunctionSeq> resolved;
  PMUGroups groups;
  SvCounters counters;
  CandidateOutput out{sink, resolved, groups, counters, 50, 100000};
  std::vector<JunctionCandidate> single, twoSided;
  Fixture() { writeSvHeader(sink, 0, "T", ""); }
};

TEST(JunctionCandidates, DelDupMatchAndWrite) {
  Fixture f;
  PointMu r = rec(1000, 'R', "AAAACCCC", "GGTT");
  PointMu l = rec(1100, 'L', "GGTTAAAA", "CCCC");
  ASSERT_TRUE(makeDelDupCandidate(r, l, "chr1", f.out, f.single, f.twoSided));
  EXPECT_FALSE(r.active);
  EXPECT_FALSE(l.active);
  ASSERT_EQ(f.resolved.size(), 1u);
  EXPECT_EQ(f.resolved[0].seq, "AAAACCCCGGTTAAAA");
  EXPECT_EQ(f.resolved[0].junction, 8);
  EXPECT_EQ(f.sink.text(),
            "chr1\t1000\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=101;SOMATIC;"
            "CIEND=-100,100;END=1101\tGT\t./.\n");
  EXPECT_EQ(f.counters.sv, 1);
  // Consumed records never pair again; L before R is a duplication.
  EXPECT_FALSE(makeDelDupCandidate(r, l, "chr1", f.out, f.single, f.twoSided));
  Fixture g;
  PointMu r2 = rec(1100, 'R', "AAAACCCC", "GGTT");
  PointMu l2 = rec(1000, 'L', "GGTTAAAA", "CCCC");
  ASSERT_TRUE(makeDelDupCandidate(r2, l2, "chr1", g.out, g.single, g.twoSided));
  EXPECT_NE(g.sink.text().find("<DUP>"), std::string::npos);
}

// The junctions may lie up to 10 bases apart, never 11; sides must be
// right-clipped then left-clipped.
TEST(JunctionCandidates, DelDupShiftsAndSides) {
  const std::string x = randomBases(60, 7);  // R.ref (40) + R.alt (20)
  auto pairAtShift = [&](int s, PointMu& r, PointMu& l) {
    r = rec(1000, 'R', x.substr(0, 40), x.substr(40));
    // L.alt is 12 bases; Y placed at 40 - 12 - s in X agrees with X.
    const size_t at = 40 - 12 - static_cast<size_t>(s);
    l = rec(2000, 'L', x.substr(at + 12) + "GATTACA", x.substr(at, 12));
  };
  struct Row {
    int shift;
    bool matches;
  } rows[] = {{0, true}, {3, true}, {10, true}, {11, false}, {15, false}};
  for (const Row& row : rows) {
    Fixture f;
    PointMu r, l;
    pairAtShift(row.shift, r, l);
    EXPECT_EQ(makeDelDupCandidate(r, l, "chr1", f.out, f.single, f.twoSided), row.matches) << row.shift;
    EXPECT_EQ(r.active, !row.matches);
    if (row.matches) {
      // The record starts at R.pos and ends where L's junction lies once
      // the overlap shift is taken back.
      EXPECT_NE(f.sink.text().find("END=" + std::to_string(2001 + row.shift)), std::string::npos) << f.sink.text();
    }
  }
  Fixture f;
  PointMu r, l;
  pairAtShift(0, r, l);
  r.side = 'L';
  EXPECT_FALSE(makeDelDupCandidate(r, l, "chr1", f.out, f.single, f.twoSided));
  r.side = 'R';
  l.side = 'R';
  EXPECT_FALSE(makeDelDupCandidate(r, l, "chr1", f.out, f.single, f.twoSided));
  EXPECT_TRUE(r.active && l.active && f.resolved.empty());
}

// A consensus may carry one read's sequencing error far from its
// breakpoint: one differing base more than 25 bases from the junctions is
// tolerated, never one closer, never two, never one where the overlap does
// not reach 25 bases past the junction.
TEST(JunctionCandidates, DelDupOneMismatchAwayFromJunction) {
  // The true junction sequence: X = R.ref + R.alt covers [0, 190), the
  // junction at 120; Y = L.alt + L.ref covers [50 - s, 250 - s) with its
  // junction at 120 - s.
  const std::string j = randomBases(250, 11);
  struct Row {
    int shift;
    char side;                 // the record that carries the changed bases
    std::vector<int> changed;  // positions in the junction sequence
    int rAltEnd;               // where R.alt stops
    bool matches;
  } rows[] = {
      {0, 'L', {160}, 190, true},       // in L.ref, 40 bases past the junction
      {0, 'R', {60}, 190, true},        // in R.ref, 60 bases before it
      {0, 'R', {175}, 190, true},       // in R.alt
      {0, 'L', {94}, 190, true},        // the 26th base before the junction
      {0, 'L', {95}, 190, false},       // the 25th
      {0, 'R', {144}, 190, false},      // the 25th base after it
      {0, 'R', {145}, 190, true},       // the 26th
      {0, 'L', {130}, 190, false},      // next to the junction
      {0, 'L', {60, 160}, 190, false},  // two
      {3, 'L', {91}, 190, true},        // the 26th base before L's own junction
      {3, 'L', {92}, 190, false},       // the 25th
      {0, 'R', {60}, 140, false},       // the overlap ends 20 bases past the junction
  };
  for (const Row& row : rows) {
    std::string x = j.substr(0, static_cast<size_t>(row.rAltEnd));
    const size_t yBegin = static_cast<size_t>(50 - row.shift);
    std::string y = j.substr(yBegin, 200);
    for (int at : row.changed) {
      std::string& seq = row.side == 'R' ? x : y;
      char& base = seq[static_cast<size_t>(row.side == 'R' ? at : at - static_cast<int>(yBegin))];
      base = base == 'A' ? 'C' : 'A';
    }
    Fixture f;
    PointMu r = rec(1000, 'R', x.substr(0, 120), x.substr(120));
    PointMu l = rec(2000, 'L', y.substr(static_cast<size_t>(70)), y.substr(0, 70));
    const std::string what = std::string(1, row.side) + " shift " + std::to_string(row.shift) + " at " +
                             std::to_string(row.changed[0]);
    EXPECT_EQ(makeDelDupCandidate(r, l, "chr1", f.out, f.single, f.twoSided), row.matches) << what;
    EXPECT_EQ(r.active, !row.matches) << what;
    if (row.matches) {
      EXPECT_NE(f.sink.text().find("END=" + std::to_string(2001 + row.shift)), std::string::npos) << what;
      EXPECT_TRUE(f.resolved.size() == 1 && f.resolved[0].seq == r.ref + l.ref) << what;
    }
  }
}

// A poorly mapped side (mean below 5) goes to the mapper instead of the
// output: its aligned bases, which breakpoint may move, and the offset.
TEST(JunctionCandidates, DelDupPoorSides) {
  struct Row {
    int32_t mapqR, mapqL;
    bool twoSided;
    std::string seq, seq2;
    int32_t pos, pos2, orientation;
  } rows[] = {
      {60, 4, false, "GGTTAAAA", "", 1000, 1100, 1},
      {4, 60, false, "AAAACCCC", "", 1100, 1000, -1},
      {4, 4, true, "AAAACCCC", "GGTTAAAA", 1000, 1100, 1},
      {5, 5, false, "", "", 0, 0, 0},  // 5 is good enough: written at once
  };
  for (const Row& row : rows) {
    Fixture f;
    PointMu r = rec(1000, 'R', "AAAACCCC", "GGTT", row.mapqR);
    PointMu l = rec(1100, 'L', "GGTTAAAA", "CCCC", row.mapqL);
    ASSERT_TRUE(makeDelDupCandidate(r, l, "chr1", f.out, f.single, f.twoSided));
    if (row.seq.empty()) {
      EXPECT_TRUE(f.single.empty() && f.twoSided.empty());
      EXPECT_EQ(f.counters.sv, 1);
      continue;
    }
    EXPECT_EQ(f.counters.sv, 0);
    EXPECT_EQ(f.sink.text(), "");
    const std::vector<JunctionCandidate>& v = row.twoSided ? f.twoSided : f.single;
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].seq, row.seq);
    EXPECT_EQ(v[0].seq2, row.seq2);
    EXPECT_EQ(v[0].pos, row.pos);
    EXPECT_EQ(v[0].pos2, row.pos2);
    EXPECT_EQ(v[0].orientation, row.orientation);
    EXPECT_EQ(v[0].junction, 0);
    EXPECT_EQ(v[0].contig, "chr1");
    EXPECT_EQ(v[0].refBase, 'G');
  }
}

// Four records of an inversion of ref[a, b): right- and left-clipped
// records at both ends (all at gap 0).
std::vector<PointMu> inversion(const std::string& ref, size_t a, size_t b, int32_t mapq1 = 60, int32_t mapq2 = 60) {
  const size_t r = 30, c = 20;
  const int32_t p1 = static_cast<int32_t>(a) + 1, p2 = static_cast<int32_t>(b) + 1;
  return {rec(p1, 'R', ref.substr(a - r, r), reverseComplement(ref.substr(b - c, c)), mapq1),
          rec(p1, 'L', ref.substr(a, r), reverseComplement(ref.substr(b, c)), mapq1),
          rec(p2, 'R', ref.substr(b - r, r), reverseComplement(ref.substr(a - c, c)), mapq2),
          rec(p2, 'L', ref.substr(b, r), reverseComplement(ref.substr(a, c)), mapq2)};
}

TEST(JunctionCandidates, InversionWrittenOrDroppedBySize) {
  const std::string ref = randomBases(2000, 11);
  DepthFileSet depths;
  for (int min : {150, 149}) {
    Fixture f;
    f.out.minSize = min;
    std::vector<PointMu> v = inversion(ref, 500, 648);  // size |649 - 501 + 1| = 149
    ASSERT_TRUE(makeInversionCandidate(v, 0, 2, "chr1", "INV", f.out, depths, {}, false, false, f.single,
                                       f.twoSided, 10));
    for (const PointMu& r : v) EXPECT_FALSE(r.active) << "consumed whether written or not";
    EXPECT_EQ(f.resolved.size(), 2u);
    if (min == 150) {
      EXPECT_EQ(f.sink.text(), "");
    } else {
      EXPECT_EQ(f.sink.text(),
                "chr1\t501\t.\t" + ref.substr(500, 1) +
                    "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=149;SOMATIC;"
                    "CIEND=-100,100;END=650\tGT\t./.\n");
    }
  }
  // Consumed records never make a second inversion, with or without the
  // single-record flags.
  {
    Fixture f;
    f.out.minSize = 149;
    std::vector<PointMu> v = inversion(ref, 500, 648);
    ASSERT_TRUE(makeInversionCandidate(v, 0, 2, "chr1", "INV", f.out, depths, {}, false, false, f.single,
                                       f.twoSided, 10));
    for (bool single1 : {false, true})
      for (bool single2 : {false, true})
        EXPECT_FALSE(makeInversionCandidate(v, 0, 2, "chr1", "INV", f.out, depths, {}, single1, single2, f.single,
                                            f.twoSided, 10));
    EXPECT_EQ(f.counters.sv, 1);
    EXPECT_EQ(f.resolved.size(), 2u);
  }
  // Records that do not join in reverse complement are left alone.
  Fixture f;
  std::vector<PointMu> v = inversion(ref, 500, 648);
  v[1].alt = randomBases(20, 99);
  EXPECT_FALSE(makeInversionCandidate(v, 0, 2, "chr1", "INV", f.out, depths, {}, false, false, f.single,
                                      f.twoSided, 10));
  EXPECT_TRUE(v[0].active && v[3].active && f.resolved.empty());
}

TEST(JunctionCandidates, InversionGaps) {
  const std::string ref = randomBases(2000, 11);
  DepthFileSet depths;
  struct Row {
    int32_t gap1, gap2, maxGap;
    bool single1;
    bool built;
  } rows[] = {
      {11, 11, 20, false, false},  // neither breakpoint tight, no flag
      {11, 0, 20, false, true},    // breakpoint 2 tight
      {11, 11, 10, false, false},  // gap above the largest pair gap
      {11, 11, 20, true, true},    // breakpoint 1 single: the flag stands in for tightness
      {0, 0, 10, false, true},
  };
  for (const Row& row : rows) {
    Fixture f;
    std::vector<PointMu> v = inversion(ref, 500, 900);
    // Move the left-clipped record of each pair: the gap grows, the bases
    // of the reads stay those of the inversion.
    v[1].pos -= row.gap1;
    v[3].pos -= row.gap2;
    const bool built = makeInversionCandidate(v, 0, 2, "chr1", "INV", f.out, depths, {}, row.single1, false,
                                              f.single, f.twoSided, row.maxGap);
    EXPECT_EQ(built, row.built) << row.gap1 << " " << row.gap2 << " " << row.maxGap;
    if (!built) {
      EXPECT_TRUE(v[0].active && v[1].active && v[2].active && v[3].active);
    }
  }
}

// A poorly mapped breakpoint makes a candidate with the depths around both
// breakpoints and the tumour/normal ratio of the breakpoint that may move.
TEST(JunctionCandidates, InversionCandidatesCarryDepths) {
  TempDir dir;
  const std::string n = dir.path("n"), t = dir.path("t");
  test_support::LeBytes nb, tb;
  for (int p = 1; p <= 2000; ++p) {
    nb.i32(30);
    tb.i32(p < 700 ? 15 : 60);
  }
  test_support::writeFile(depthFilePath(n, "chr1"), nb.s);
  test_support::writeFile(depthFilePath(t, "chr1"), tb.s);
  const std::string ref = randomBases(2000, 11);
  struct Row {
    int32_t mapq1, mapq2;
    bool twoSided;
    int32_t orientation, pos;
    float ratio;
  } rows[] = {
      {4, 60, false, -1, 501, 0.5f},
      {60, 4, false, 1, 901, 2.0f},
      {4, 4, true, 0, 501, 0.5f},
  };
  for (const Row& row : rows) {
    Fixture f;
    DepthFileSet depths;
    std::vector<PointMu> v = inversion(ref, 500, 900, row.mapq1, row.mapq2);
    ASSERT_TRUE(makeInversionCandidate(v, 0, 2, "chr1", "INV", f.out, depths, {n, t}, false, false, f.single,
                                       f.twoSided, 10));
    EXPECT_EQ(f.sink.text(), "");
    const std::vector<JunctionCandidate>& c = row.twoSided ? f.twoSided : f.single;
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].orientation, row.orientation);
    EXPECT_EQ(c[0].pos, row.pos);
    EXPECT_FLOAT_EQ(c[0].depthRatio, row.ratio);
    EXPECT_EQ(c[0].windowDepths, std::vector<float>({30.0f, 15.0f}));
    EXPECT_EQ(c[0].windowDepths2, std::vector<float>({30.0f, 60.0f}));
    if (row.twoSided) {
      EXPECT_FLOAT_EQ(c[0].depthRatio2, 2.0f);
      EXPECT_EQ(static_cast<size_t>(c[0].junction + c[0].junction2),
                f.resolved[0].seq.size()) << "the two sides split the first junction sequence";
      EXPECT_FALSE(c[0].seq2.empty());
    }
    // The sequence for the mapper is the inverted join around breakpoint 1
    // or 2: reference bases before the junction, inverted bases after it.
    if (row.orientation == -1) {
      EXPECT_EQ(c[0].seq.substr(0, 30), ref.substr(470, 30));
    }
  }
}

TEST(JunctionCandidates, UnpairedSequences) {
  EvidenceMap ev;
  ev["chr1"] = {rec(100, 'L', "ACGT", std::string(40, 'A'), 60, 10), rec(200, 'L', "ACGT", std::string(41, 'C'), 60, 3),
                rec(300, 'R', "ACGT", std::string(71, 'G'), 60, 2), rec(400, 'R', "ACGT", std::string(80, 'T'), 4, 20),
                rec(500, 'R', "ACGT", std::string(41, 'A'), 60, 1), rec(600, 'R', "ACGT", std::string(41, 'C'), 60, 2),
                rec(700, 'R', "ACGT", std::string(75, 'G'), 60, 20)};
  std::vector<PointMu>& v = ev["chr1"];
  // Records 4 and 5 are one event: their support adds up.
  PMUGroups groups(1);
  groups[0].members = {{"chr1", 4}, {"chr1", 5}};
  v[4].group = v[5].group = 0;
  v[6].active = false;
  std::vector<PointMu*> unpaired;
  for (PointMu& r : v) unpaired.push_back(&r);
  std::vector<MappedHit> hits(2);
  hits[0].pos = 5;
  FastqText fq;
  writeUnpairedSequences(unpaired, "chr1", groups, ev, hits, fq, 40, 3, 70, 2);
  // 0: 40 bases is not above 40, nor above 70. 1: 41 bases, support 3.
  // 2: 71 bases, support 2 by the second rule. 3: poorly mapped. 4: group
  // support 3. 5: same group (written on its own index). 6: consumed.
  EXPECT_EQ(fq.text(), "@RS_chr1_1\n" + std::string(41, 'C') + "\n+\n" + std::string(41, 'C') + "\n@RS_chr1_2\n" +
                           std::string(71, 'G') + "\n+\n" + std::string(71, 'G') + "\n@RS_chr1_4\n" +
                           std::string(41, 'A') + "\n+\n" + std::string(41, 'A') + "\n@RS_chr1_5\n" +
                           std::string(41, 'C') + "\n+\n" + std::string(41, 'C') + "\n");
  ASSERT_EQ(hits.size(), 7u);
  for (const MappedHit& h : hits) EXPECT_EQ(h.pos, kNoHitPos);
  EXPECT_EQ(evidenceSupport(groups, ev, {&v[4], &v[5], &v[1], nullptr}), 3 + 3);
}

}  // namespace
