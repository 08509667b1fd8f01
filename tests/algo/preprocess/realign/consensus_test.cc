// Consensus and alignment primitives of read cleaning: placement scores,
// consensus construction, single-indel left alignment, read updates through
// a consensus and the mismatch-column test.

#include "algo/preprocess/realign/consensus.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <vector>

#include "algo/preprocess/realign/realign_fixture.h"

using namespace realigntest;

namespace {

TEST(ConsensusScore, OverhangAndIrregularBases) {
  const std::string window = "ACGTACGTACGTACGTACGT";  // 20 bases at 1000
  // 10 bases with one mismatch placed 3 beyond the end: 30 + 3 * 99.
  auto over = makeRead({.cigar = "10M", .seq = "CGTACGAAAA", .pos = 1013});
  EXPECT_EQ(mismatchQualitySum(*over, window, 1000, 0, 0, 0, INT_MAX), 327);
  // 'N' and lower-case reference bases cost nothing here but count in the
  // aligned sum, which compares bytes.
  const std::string masked = "ACGTNcGTACGT";
  auto read = makeRead({.cigar = "8M", .seq = "ACGTAAGT", .pos = 1000});
  EXPECT_EQ(mismatchQualitySum(*read, masked, 1000, 0, 0, 0, INT_MAX), 0);
  EXPECT_EQ(alignedMismatchQualitySum(*read, masked, 1000), 60);
  // Soft-clipped bases are left out of the placement score.
  auto clipped = makeRead({.cigar = "2S8M", .seq = "TTACGTAAGT", .pos = 1000});
  EXPECT_EQ(mismatchQualitySum(*clipped, masked, 1000, 2, 0, 0, INT_MAX), 0);
}

TEST(ConsensusScore, BestOffsetKeepsTheCurrentPlacementOnTies) {
  const std::string cons = "GGGGACGTTTACGTGGGG";
  // At its own place (index 0) the read mismatches; at 4 and 10 it fits.
  auto read = makeRead({.cigar = "4M", .seq = "ACGT", .pos = 1000});
  AlignedRead a(read.get(), 0, 0);
  EXPECT_EQ(findBestOffset(cons, a, 1000), std::make_pair(4, 0));
  auto placed = makeRead({.cigar = "4M", .seq = "ACGT", .pos = 1010});
  AlignedRead b(placed.get(), 0, 0);
  EXPECT_EQ(findBestOffset(cons, b, 1000), std::make_pair(0, 0));
}

// Random reads against random consensuses: the placement search agrees
// with a plain per-base model (first lowest score, the current placement
// first), over lengths that leave every remainder of the scorer's 16- and
// 8-base blocks, irregular bases on both sides, clips and overhangs.
TEST(ConsensusScore, BestOffsetMatchesPlainModel) {
  std::mt19937 rng(3);
  const char* letters = "ACGTACGTACGTNac";
  auto regularBase = [](char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; };
  // The score of the unclipped bases placed at cons index s.
  auto score = [&](const std::string& cons, const std::string& seq, const std::vector<uint8_t>& q, int lead,
                   int n, int32_t s) {
    int sum = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (s + i >= int32_t(cons.size())) {
        sum += 99;
        continue;
      }
      const char r = cons[size_t(s + i)], b = seq[size_t(lead + i)];
      if (r != b && regularBase(r) && regularBase(b)) sum += q[size_t(lead + i)];
    }
    return sum;
  };
  for (int round = 0; round < 600; ++round) {
    std::string cons(size_t(60 + rng() % 60), 'A');
    for (char& c : cons) c = letters[rng() % 15];
    const int lead = int(rng() % 3), trail = int(rng() % 3), n = int(1 + rng() % 55);
    const int32_t current = int32_t(rng() % (cons.size() - 5));
    std::string seq(size_t(lead + n + trail), 'A');
    for (int i = 0; i < int(seq.size()); ++i) {
      const size_t from = size_t(current + i - lead);
      seq[size_t(i)] = from < cons.size() && rng() % 4 ? cons[from] : letters[rng() % 15];
    }
    std::vector<uint8_t> q(seq.size());
    for (uint8_t& x : q) x = uint8_t(rng() % 8 ? 2 + rng() % 40 : 200 + rng() % 56);  // some above 127
    std::string cigarText = (lead ? std::to_string(lead) + "S" : "") + std::to_string(n) + "M" +
                            (trail ? std::to_string(trail) + "S" : "");
    auto read = makeRead({.cigar = cigarText, .seq = seq, .pos = 500 + current, .quals = q});
    AlignedRead a(read.get(), uint32_t(lead), uint32_t(trail));
    std::pair<int32_t, int> want{0, score(cons, seq, q, lead, n, current)};
    EXPECT_EQ(mismatchQualitySum(*read, cons, 500, uint32_t(lead), uint32_t(trail), 0, INT_MAX), want.second)
        << cons << " " << seq;
    for (int32_t place = 0; place + n <= int32_t(cons.size()) && want.second > 0; ++place)
      if (place != current && score(cons, seq, q, lead, n, place) < want.second)
        want = {place - current, score(cons, seq, q, lead, n, place)};
    EXPECT_EQ(findBestOffset(cons, a, 500), want)
        << cons << " " << seq;
  }
}

TEST(ConsensusBuild, FromKnownIndels) {
  const std::string window = "ACGTACGT";
  Consensus ins = createConsensus(window, 100, 100, 1, "AT");  // first window base
  EXPECT_EQ(ins.str, "ATCGTACGT");
  EXPECT_EQ(cigarText(ins.cigar), "1M1I7M");
  Consensus del = createConsensus(window, 100, 102, 3, "G");
  EXPECT_EQ(del.str, "ACGCGT");
  EXPECT_EQ(cigarText(del.cigar), "3M2D3M");
  EXPECT_THROW(createConsensus(window, 100, 102, 2, "GA"), std::runtime_error);
}

TEST(ConsensusBuild, FromReads) {
  const std::string window = "CCCCCACGTACGTCCCCC";  // at 1000
  struct Case {
    const char* what;
    std::string readCigar, seq;
    bool made;
    std::string str, cons;
  };
  const Case cases[] = {
      {"insertion", "3M2I3M", "ACGTTTAC", true, "CCCCCACGTTTACGTCCCCC", "3M2I3M"},
      {"deletion", "3M2D3M", "ACGCGT", true, "CCCCCACGCGTCCCCC", "3M2D3M"},
      {"'N' in the insertion", "3M2I3M", "ACGTNTAC", false, "", ""},
      {"two indels", "2M1D2M1I2M", "ACTAGCG", false, "", ""},
  };
  for (const Case& c : cases) {
    auto read = makeRead({.cigar = c.readCigar, .seq = c.seq, .pos = 1005});
    AlignedRead a(read.get(), 0, 0);
    a.setUnclippedCigar();
    Consensus out;
    ASSERT_EQ(createConsensusFromRead(window, 1000, a, out), c.made) << c.what;
    if (!c.made) continue;
    EXPECT_EQ(out.positionOnReference, 5) << c.what;
    EXPECT_EQ(out.str, c.str) << c.what;
    EXPECT_EQ(cigarText(out.cigar), c.cons) << c.what;
  }
}

TEST(ConsensusLeftAlign, SingleIndelsInRepeats) {
  struct Case {
    const char* what;
    std::string ref, read, cigar, expected;
  };
  const Case cases[] = {
      // A 2-base deletion at the last copy of AC moves to the first one.
      {"STR deletion", "CCTGACACACGTT", "CCTGACACGTT", "8M2D3M", "4M2D7M"},
      // ... and no further left than the leading block's first base.
      {"whole block is repeat", "ACACACGTT", "ACACGTT", "4M2D3M", "2D7M"},
      {"last deleted base differs", "CCTGATGG", "CCTGGG", "4M2D2M", "4M2D2M"},
      {"STR insertion", "CCTGACACGTT", "CCTGACACACGTT", "8M2I3M", "4M2I7M"},
      {"two indels stay", "CCTGACACACGTT", "CCTGACAGGTT", "6M1D1M1D3M", "6M1D1M1D3M"},
      {"indel first stays", "ACACACGTT", "ACACGTT", "2D7M", "2D7M"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cigarText(leftAlignSingleIndel(cigar(c.cigar), c.ref, c.read, 0, 0)), c.expected)
        << c.what;
  // Offsets into longer sequences; the shifted indel may not leave them.
  EXPECT_EQ(cigarText(leftAlignSingleIndel(cigar("4M2D3M"), "GGACACACGTT", "ACACGTT", 2, 0)),
            "2D7M");
  EXPECT_EQ(cigarText(leftAlignSingleIndel(cigar("4M2D3M"), "GGACACACGTT", "ACACGTT", 6, 0)),
            "4M2D3M");
  Cigar ops;
  addCigarOp(ops, 3, BAM_CMATCH);
  addCigarOp(ops, 2, BAM_CMATCH);
  addCigarOp(ops, 1, BAM_CEQUAL);
  addCigarOp(ops, 1, BAM_CEQUAL);
  EXPECT_EQ(cigarText(ops), "5M1=1=");
}

TEST(ConsensusUpdate, ReadsPlacedThroughTheConsensus) {
  const std::string window(40, 'C');
  // A 4-base insertion after window index 19 (E = 20, L = 4).
  const Consensus ins = createConsensus(window, 1000, 1019, 1, "CTTTT");
  const Consensus del = createConsensus(window, 1000, 1019, 5, "C");  // D4 at E = 20
  Consensus whole;
  whole.cigar = {makeCigarElement(40, BAM_CMATCH)};
  struct Case {
    const char* what;
    const Consensus* c;
    int n;
    int32_t placement;
    std::string expected;  // "" keeps the read's alignment
    int32_t start;
  };
  const Case cases[] = {
      {"ends before the indel", &ins, 10, 5, "", 0},
      {"spans the insertion", &ins, 10, 15, "5M4I1M", 1015},
      {"ends inside the insertion", &ins, 10, 12, "8M2I", 1012},
      {"starts inside the insertion", &ins, 10, 21, "3I7M", 1020},
      {"starts after the insertion", &ins, 10, 25, "", 0},
      {"wholly inside the insertion", &ins, 3, 20, "", 0},
      {"spans the deletion", &del, 10, 15, "5M4D5M", 1015},
      {"starts at the deletion", &del, 10, 20, "", 0},
      {"no indel", &whole, 10, 7, "10M", 1007},
  };
  for (const Case& c : cases) {
    auto read = makeRead({.cigar = std::to_string(c.n) + "M", .pos = 1000 + c.placement});
    AlignedRead a(read.get(), 0, 0);
    ASSERT_TRUE(updateRead(*c.c, 1000, a, c.placement)) << c.what;
    EXPECT_EQ(cigarText(a.newCigar), c.expected) << c.what;
    if (!c.expected.empty()) {
      EXPECT_EQ(a.newStart, c.start) << c.what;
    }
  }
  Consensus bad;
  bad.cigar = {makeCigarElement(3, BAM_CDEL), makeCigarElement(3, BAM_CMATCH)};
  auto read = makeRead({});
  AlignedRead a(read.get(), 0, 0);
  EXPECT_FALSE(updateRead(bad, 1000, a, 0));
}

// Builds `count` reads "AC" at window index 5 (window[5..6] = "CG"); the
// moved ones are placed at 4 where both bases fit.
bool columnsReduced(int count, int moved) {
  std::string window(20, 'A');
  window[5] = 'C';
  window[6] = 'G';
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<std::unique_ptr<AlignedRead>> aligned;
  std::vector<AlignedRead*> alt;
  for (int i = 0; i < count; ++i) {
    reads.push_back(makeRead({.cigar = "2M", .seq = "AC", .pos = 1005, .qual = 40}));
    aligned.push_back(std::make_unique<AlignedRead>(reads.back().get(), 0, 0));
    if (i < moved) {
      aligned.back()->newStart = 1004;
      aligned.back()->newCigar = cigar("2M");
    }
    alt.push_back(aligned.back().get());
  }
  return reducesMismatchColumns(alt, window, 1000);
}

TEST(ConsensusImprovement, FiftyQualityPointsRealign) {
  EXPECT_TRUE(improvesEnough(1050, 1000));   // 5.0
  EXPECT_FALSE(improvesEnough(1049, 1000));  // 4.9
  EXPECT_TRUE(improvesEnough(50, 0));
  EXPECT_FALSE(improvesEnough(1000, 1000));
}

TEST(ConsensusColumns, DeepColumnsDoNotWrap) {
  // Every read mismatches both columns before; after the move the moved
  // ones fit, and the others still mismatch at 5 and 6. Half moved keeps
  // two bad columns of two: no reduction. At this depth the column
  // products pass 2^32, where a 32-bit product would say otherwise.
  EXPECT_FALSE(columnsReduced(4635, 2318));
  EXPECT_FALSE(columnsReduced(20, 10));
  EXPECT_TRUE(columnsReduced(20, 20));
}

}  // namespace
