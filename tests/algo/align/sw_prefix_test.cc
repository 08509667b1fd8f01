/*
 * Checks computeSWCigar, which either describes an alternative against a whole reference or
 * refuses, and SWPairwiseAlignmentPrefix, which takes shared leading and trailing bases as matches
 * and aligns the stretch between them. Fixed tables pin down the CIGARs, where an indel lands and
 * how many bases the shortcut used. Further cases compare results with the plain
 * SWPairwiseAlignment or with the oracle's walk over the CIGAR. A seeded random run then checks
 * the properties an accepted CIGAR must have.
 */
#include "algo/align/sw_prefix.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sw_oracle.h"

using namespace SMITHWATERMAN;

namespace {

// Both sequences get the same pad, so padded forms share at least its bases at each end. The
// shortcut table expects 14M for the pad plus ACGT, so the pad counts as ten bases in the lengths
// worked out below.
std::string padded(const std::string& s) { return std::string(kSWPad) + s + kSWPad; }

struct Haplo {
  bool ok;
  std::string cigar;
};

// Starts from a non-empty CIGAR so that a leftover element would show in the string. After a
// refusal the string carries no promise, so callers compare it only when ok is true.
Haplo haplotypeCigar(const std::string& ref, const std::string& alt) {
  Cigar c = Cigar{makeCigarElement(7, BAM_CMATCH)};  // cleared by the call
  bool ok = computeSWCigar(ref.data(), static_cast<int32_t>(ref.size()), alt.data(), static_cast<int32_t>(alt.size()), c);
  return {ok, c.toString()};
}

TEST(SWPrefixTest, ComputeSWCigarTable) {
  const std::string ref = "ACGTTCAGCAGCAGTTGCA";
  struct Case {
    const char* name;
    std::string ref, alt;
    bool ok;
    const char* cigar;
  };
  // Indels land at the leftmost equivalent place. In the first case the extra T could go before or
  // after the T at index 3, and 3M1I5M puts it before. Lengths check by hand: 5M1I11M1D2M uses
  // 5+1+11+2 = 19 read bases and 5+11+1+2 = 19 reference bases.
  const std::vector<Case> cases = {
      {"one inserted base", "ACGTACGT", "ACGTTACGT", true, "3M1I5M"},
      {"identical", ref, ref, true, "19M"},
      {"three bases deleted in a repeat", ref, "ACGTTCAGCAGTTGCA", true, "5M3D11M"},
      {"SNP", ref, "ACGTTCAGCTGCAGTTGCA", true, "19M"},
      {"insertion and deletion", ref, "ACGTTCCAGCAGCAGTTCA", true, "5M1I11M1D2M"},
      {"empty alternative", "ACGTA", "", true, "5D"},
      {"short span closed with a deletion", "ACGTNN", "ACGT", true, "4M2D"},
      // The alternative runs on over the reference's pad: no CIGAR of the
      // reference alone describes that.
      {"span past the reference", "ACGT", "ACGTNNNN", false, ""},
      {"leading N against the pad", "C", "NC", false, ""},
      {"unrelated alternative clipped", "ACGTACGTAC", std::string(150, 'T'), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Haplo h = haplotypeCigar(c.ref, c.alt);
    EXPECT_EQ(h.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(h.cigar, c.cigar);
    }
  }
}

TEST(SWPrefixTest, ShortcutTakesSharedEndsAsMatches) {
  struct Case {
    const char* name;
    std::string ref, read;
    OverhangStrategy st;
    // Shortens the shared prefix by the length difference. In the deletion cases 13 leading bases
    // agree and the lengths are 28 and 25, so the limit gives 13 - 3 = 10; without it, the 13
    // suffix bases leave 12 of the 25 read bases for the prefix.
    bool limit;
    const char* cigar;
    // Lengths of the shared prefix and suffix, pad included; {0, 0} means the pair was aligned
    // whole. For the pure insertion, 13 + 15 covers all 28 reference bases and leaves one of the
    // 29 read bases, the 1I.
    std::pair<int32_t, int32_t> used;
    bool shiftable;
  };
  const std::vector<Case> cases = {
      // The inserted T repeats the base before the suffix: it could move.
      {"pure insertion between the ends", padded("ACGTACGT"), padded("ACGTTACGT"), SOFTCLIP, true, "13M1I15M", {13, 15}, true},
      {"read is a prefix of the reference", padded("ACGTAC"), std::string(kSWPad) + "ACGT", SOFTCLIP, true, "14M", {14, 0}, false},
      {"reference is a prefix of the read", std::string(kSWPad) + "ACGT", padded("ACGTAA"), SOFTCLIP, true,
       "14M12I", {14, 0}, false},
      // The prefix is shortened by the length difference, so the stretch
      // between the ends is aligned; the deleted GTT could move right.
      {"deletion between the ends", padded("ACGTTGCA"), padded("ACGCA"), ENDS_AS_GAPS, true, "12M3D13M", {10, 13}, true},
      {"deletion between the ends, prefix not limited", padded("ACGTTGCA"), padded("ACGCA"), ENDS_AS_GAPS, false,
       "12M3D13M", {12, 13}, true},
      {"no pad in front: whole", "ACGTACGT", "ACGTTACGT", SOFTCLIP, true, "3M1I5M", {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SWPairwiseAlignmentPrefix a;
    a.overhangStrategy = c.st;
    a.limitPrefixByLengthDifference = c.limit;
    a.useAlterPathA = true;
    Cigar cigar;
    SWAlignmentResult r(&cigar);
    auto used = a.alignReportingShortcut(r, c.ref.data(), static_cast<int32_t>(c.ref.size()), c.read.data(),
                                         static_cast<int32_t>(c.read.size()), kSWScores);
    EXPECT_EQ(cigar.toString(), c.cigar);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(r.alignmentOffset, 0);
    EXPECT_EQ(r.boundaryIndelShiftable, c.shiftable);
  }
}

// The sequences have 51 and 21 bases, a difference of 30, while only the ten pad bases agree in
// front before A meets C. Shortening that prefix by 30 leaves nothing, so the result must equal
// the plain aligner's.
TEST(SWPrefixTest, PrefixNotLongerThanTheLengthDifferenceAlignsWhole) {
  const std::string R = padded("A" + std::string(30, 'G')), Q = padded("C");
  SWPairwiseAlignmentPrefix a;
  a.limitPrefixByLengthDifference = true;
  Cigar c1, c2;
  SWAlignmentResult r1(&c1), r2(&c2);
  auto used = a.alignReportingShortcut(r1, R.data(), static_cast<int32_t>(R.size()), Q.data(),
                                       static_cast<int32_t>(Q.size()), kSWScores);
  SWPairwiseAlignment(SOFTCLIP).align(r2, R.data(), static_cast<int32_t>(R.size()), Q.data(),
                                      static_cast<int32_t>(Q.size()), kSWScores);
  EXPECT_EQ(used, std::make_pair(0, 0));
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(r1.score, r2.score);
  EXPECT_EQ(r1.endRow, r2.endRow);
}

TEST(SWPrefixTest, InnerAlignmentScoreAndRealignment) {
  // A SNP and a deletion between the shared ends: the stretch between them is
  // aligned, and the shared bases add to its score.
  const std::string R = padded("ACGTTGCATTACG"), Q = padded("ACGATGCTTACG");
  SWPairwiseAlignmentPrefix a;
  a.useAlterPathB = true;
  a.limitPrefixByLengthDifference = true;
  Cigar cigar;
  SWAlignmentResult r(&cigar);
  auto used = a.alignReportingShortcut(r, R.data(), static_cast<int32_t>(R.size()), Q.data(),
                                       static_cast<int32_t>(Q.size()), kSWScores);
  EXPECT_GT(used.first + used.second, 0);
  EXPECT_EQ(cigar.getReadLength(), static_cast<int32_t>(Q.size()));
  EXPECT_EQ(cigar.getReferenceLength(), static_cast<int32_t>(R.size()));
  // The walk scores the pad and the shared ends pair by pair, so the two values differ if r.score
  // leaves those matches out or counts them twice.
  EXPECT_EQ(sworacle::cigarScore(cigar, 0, R, Q, kSWScores), r.score);

  // With realignOnFlags a shiftable boundary indel sends the pair to a whole
  // alignment: the result is the plain aligner's.
  const std::string R2 = padded("ACGTACGT"), Q2 = padded("ACGTTACGT");
  SWPairwiseAlignmentPrefix re;
  re.limitPrefixByLengthDifference = true;
  re.realignOnFlags = true;
  Cigar c1, c2;
  SWAlignmentResult r1(&c1), r2(&c2);
  re.align(r1, R2.data(), static_cast<int32_t>(R2.size()), Q2.data(), static_cast<int32_t>(Q2.size()), kSWScores);
  SWPairwiseAlignment(SOFTCLIP).align(r2, R2.data(), static_cast<int32_t>(R2.size()), Q2.data(),
                                      static_cast<int32_t>(Q2.size()), kSWScores);
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(r1.score, r2.score);
  // The shortcut table expects this flag set for the same pair; a whole alignment has no shortcut
  // boundary, so it must end up clear.
  EXPECT_FALSE(r1.boundaryIndelShiftable);
}

TEST(SWPrefixTest, AcceptedCigarsSpanBothSequences) {
  std::mt19937 rng(77);
  int accepted = 0;
#ifdef KORV_SANITIZE
  const int kRounds = 150;
#else
  const int kRounds = 3000;
#endif
  for (int n = 0; n < kRounds; ++n) {
    // Lengths run from 30 to 299, and only every third round may draw an N.
    const std::string ref = sworacle::randomBases(rng, 30 + static_cast<int32_t>(rng() % 270), n % 3 == 0);
    const std::string alt = sworacle::mutate(rng, ref, 1 + static_cast<int>(rng() % 4));
    Cigar c;
    const bool ok = computeSWCigar(ref.data(), static_cast<int32_t>(ref.size()), alt.data(),
                                   static_cast<int32_t>(alt.size()), c);
    if (!ok) continue;
    ++accepted;
    SCOPED_TRACE(ref + "\n" + alt + "\n" + c.toString());
    ASSERT_EQ(c.getReadLength(), static_cast<int32_t>(alt.size()));
    ASSERT_EQ(c.getReferenceLength(), static_cast<int32_t>(ref.size()));
    for (CigarElement e : c) {
      ASSERT_NE(cigarElementCode(e), BAM_CSOFT_CLIP);
      ASSERT_GT(cigarElementLength(e), 0);
    }
    // Neighbouring elements of one kind must be merged, so 3M2M has to appear as 5M.
    for (size_t k = 1; k < c.size(); ++k) ASSERT_NE(cigarElementCode(c[k]), cigarElementCode(c[k - 1]));
  }
  // Refused rounds skip the checks above, so this floor keeps the test from passing on nothing: at
  // least 2701 of 3000 rounds must be accepted, or 136 of 150.
  EXPECT_GT(accepted, kRounds * 9 / 10);
}

}  // namespace
