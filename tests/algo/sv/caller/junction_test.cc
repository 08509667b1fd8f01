#include "algo/sv/caller/junction.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Junction, ComplementAndUnrecognisedBases) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(complementBase('a'), 'N');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base a\n");
  EXPECT_EQ(complementBase('A'), 'T');
  EXPECT_EQ(complementBase('G'), 'C');
  EXPECT_EQ(complementBase('N'), 'N');
  testing::internal::CaptureStderr();
  EXPECT_EQ(reverseComplement("ACGTa"), "aACGT");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base a\n");
  EXPECT_EQ(reverseComplement("AACGN"), "NCGTT");
}

TEST(Junction, Sequences) {
  JunctionSeq l = junctionSequence("ACGT", "TT", 'L');
  EXPECT_EQ(l.seq, "TTACGT");
  EXPECT_EQ(l.junction, 2);
  JunctionSeq r = junctionSequence("ACGT", "TT", 'R');
  EXPECT_EQ(r.seq, "ACGTTT");
  EXPECT_EQ(r.junction, 4);
  PointMu e;
  e.ref = "ACGT";
  e.alt = "TT";
  e.side = 'R';
  auto [fw, rc] = junctionSequences(e);
  EXPECT_EQ(fw.seq, "ACGTTT");
  EXPECT_EQ(rc.seq, "AAACGT");
  EXPECT_EQ(rc.junction, 2);
}

TEST(Junction, ShiftMatches) {
  // Y placed past the end of X: negative overlap, no match.
  ShiftMatch past = matchesAtShift("ACGT", "AC", 6);
  EXPECT_FALSE(past.match);
  EXPECT_LT(past.length, 0);
  // An empty overlap (Y starts right at X's end) matches.
  EXPECT_TRUE(matchesAtShift("ACGT", "TT", 4).match);
  ShiftMatch inside = matchesAtShift("ACGTAC", "GTA", 2);
  EXPECT_TRUE(inside.match);
  EXPECT_EQ(inside.length, 3);
  ShiftMatch before = matchesAtShift("ACGT", "TTAC", -2);
  EXPECT_TRUE(before.match);
  EXPECT_EQ(before.startY, 2);
}

TEST(Junction, ShiftSearch) {
  // Same sequence, same junction: shift 0.
  EXPECT_EQ(findJunctionShift({"ACGTTGCA", 4}, {"ACGTTGCA", 4}), 0);
  // A periodic pair that agrees one base either side of the expected shift
  // but not on it: +1 is tried first and wins.
  EXPECT_EQ(findJunctionShift({"ACACACAC", 4}, {"CACACACA", 4}), 1);
  // The merge of the +1 overlap: X at 0, Y at 1.
  auto m = mergeOverlappingJunctions("ACACACAC", 4, "CACACACA", 4);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->beforeX, "ACAC");
  EXPECT_EQ(m->afterX, "ACACA");
  EXPECT_EQ(m->beforeY, "ACACA");
  EXPECT_EQ(m->afterY, "CACA");
  // Nothing agrees: no shift.
  EXPECT_FALSE(junctionsOverlap({"AAAAAAAA", 4}, {"CCCCCCCC", 4}));
}

TEST(Junction, OverlapLengthBefore) {
  EXPECT_EQ(overlapLengthBefore("ACGTACGT", "", 4), -1);
  // T = "GTAC" placed at 2 agrees with X; the smallest shift in [1, 3] wins.
  EXPECT_EQ(overlapLengthBefore("ACGTACGT", "GTAC", 4), 2);
  EXPECT_EQ(overlapLengthBefore("ACGTACGT", "TTTT", 4), -1);
}

TEST(Junction, InversionPieces) {
  // Without partner pieces both sequences come from X1 and X2 alone.
  auto p = joinInversionPieces("AACC", "GGTT", "", "", 1, 3, 0, 0, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "GGTT");  // reverse complement of X1
  EXPECT_EQ(p->firstJunction, 3);
  EXPECT_EQ(p->second, "GGTT");
  EXPECT_EQ(p->secondJunction, 3);
  // A partner piece that matches nowhere: no candidate.
  EXPECT_FALSE(joinInversionPieces("AACC", "GGTT", "TTTTT", "", 2, 2, 0, 0, false));
}

}  // namespace
