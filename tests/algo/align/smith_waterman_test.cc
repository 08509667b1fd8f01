#include "algo/align/smith_waterman.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/align/sw_striped.h"
#include "sw_oracle.h"
#include "test_support.h"

using namespace SMITHWATERMAN;

namespace {

struct Aligned {
  std::string cigar;
  Cigar elements;
  int32_t offset = -1, score = 0, endRow = -1, endColumn = -1;
  bool tieSeen = false, fillFlag = true;
  bool operator==(const Aligned&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Aligned& a) {
  return os << a.cigar << " @" << a.offset << " score " << a.score << " end (" << a.endRow << "," << a.endColumn
            << ")";
}

Aligned run(SWPairwiseAlignment& aligner, const std::string& ref, const std::string& read,
            const SWScoreSet& sc = kSWScores, const char* alphabet = nullptr, int32_t alphabetSize = 0) {
  Cigar cigar;
  SWAlignmentResult r(&cigar);
  aligner.align(r, ref.data(), static_cast<int32_t>(ref.size()), read.data(), static_cast<int32_t>(read.size()),
                sc, alphabet, alphabetSize);
  return {cigar.toString(), cigar, r.alignmentOffset, r.score, r.endRow, r.endColumn, r.tieSeen, r.fillFlag};
}

Aligned align(const std::string& ref, const std::string& read, OverhangStrategy st,
              const SWScoreSet& sc = kSWScores) {
  SWPairwiseAlignment a(st);
  return run(a, ref, read, sc);
}

Aligned alignMarked(const std::string& ref, const std::string& read, OverhangStrategy st,
                    const SWScoreSet& sc = kSWScores) {
  SWPairwiseAlignmentWithAlterPath a(st);
  return run(a, ref, read, sc);
}

// Restores the kernel the aligners use when a test changes it.
struct KernelGuard {
  ~KernelGuard() { stripedRowsKernels().unpin(); }
};

// The row kernels this processor runs, the scalar twin first.
std::vector<const SimdVariant<StripedRowsKernel>*> availableKernels() {
  std::vector<const SimdVariant<StripedRowsKernel>*> ks;
  for (const SimdVariant<StripedRowsKernel>& v : stripedRowsKernels())
    if (stripedRowsKernels().runs(v)) ks.insert(ks.begin(), &v);
  return ks;
}

const std::string kRef40 = "TTGACCGTAGCATGCAAGTCCGATGACTTACGGATCAGTA";

// The kernel tests pass over a row kernel this processor cannot run: such
// a kernel is named here as not run.
TEST(SmithWatermanTest, EveryRowKernelRunsOnThisProcessor) {
  if (const std::string lacking = test_support::variantsThisProcessorLacks(stripedRowsKernels()); !lacking.empty())
    GTEST_SKIP() << "not run by the row kernel tests, the processor lacks them: " << lacking;
}

TEST(SmithWatermanTest, StrategyExamples) {
  struct Case {
    const char* name;
    std::string ref, read;
    OverhangStrategy st;
    const char* cigar;
    int32_t offset;
  };
  const std::string over = kRef40.substr(30) + "GGC";  // last three bases hang over the end
  const std::string mid = kRef40.substr(0, 17) + "A" + kRef40.substr(17);
  const std::vector<Case> cases = {
      {"read equals reference", kRef40, kRef40, SOFTCLIP, "40M", 0},
      {"read inside the reference", kRef40, kRef40.substr(5, 20), SOFTCLIP, "20M", 5},
      {"overhang clipped", kRef40, over, SOFTCLIP, "10M3S", 30},
      {"overhang as gaps", kRef40, over, LEADING_AS_GAPS, "30D10M3I", 0},
      // The extra A joins a run of A: placed first in the run.
      {"extra base in the middle", kRef40, mid, ENDS_AS_GAPS, "15M1I25M", 0},
      {"leading overhang aligned", kRef40.substr(3), kRef40.substr(0, 20), OVERHANG_AS_ALIGNED, "20M", -3},
      {"leading overhang as gaps", kRef40.substr(3), kRef40.substr(0, 20), ENDS_AS_GAPS, "3I17M20D", 0},
      {"leading overhang clipped", kRef40.substr(3), kRef40.substr(0, 20), SOFTCLIP, "3S17M", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Aligned a = align(c.ref, c.read, c.st);
    EXPECT_EQ(a.cigar, c.cigar);
    EXPECT_EQ(a.offset, c.offset);
    // The tie-marking aligner takes the same decisions.
    Aligned m = alignMarked(c.ref, c.read, c.st);
    EXPECT_EQ(m.cigar, a.cigar);
    EXPECT_EQ(m.offset, a.offset);
    EXPECT_EQ(m.score, a.score);
  }
  Aligned same = align(kRef40, kRef40, SOFTCLIP);
  EXPECT_EQ(same.score, 40 * 200);
  EXPECT_EQ(same.endRow, 40);
  EXPECT_EQ(same.endColumn, 40);
}

TEST(SmithWatermanTest, TieRules) {
  struct Case {
    const char* name;
    std::string ref, read;
    OverhangStrategy st;
    SWScoreSet sc;
    const char* cigar;
    int32_t offset;
  };
  const SWScoreSet flat{1, -2, -1, -1};  // a mismatch costs as much as two gaps
  const SWScoreSet costly{1, -10, -1, -1};
  const std::vector<Case> cases = {
      // Two equal cells in the last column: the later row.
      {"last column, later row", "ACAC", "AC", SOFTCLIP, kSWScores, "2M", 2},
      // A last-row cell as good and strictly nearer the diagonal replaces it...
      {"last row nearer the diagonal", "AC", "ACAC", SOFTCLIP, kSWScores, "2M2S", 0},
      // ...one as near does not.
      {"last row as near", "CA", "AC", SOFTCLIP, kSWScores, "1S1M", 0},
      {"diagonal beats gaps", "A", "C", ENDS_AS_GAPS, flat, "1M", 0},
      // Insertion and deletion tie in the cell: the insertion is the last move.
      {"insertion beats deletion", "A", "C", ENDS_AS_GAPS, costly, "1D1I", 0},
      {"gaps extend rather than reopen", "AAAATTTT", "AAAA", ENDS_AS_GAPS, kSWScores, "4M4D", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Aligned a = align(c.ref, c.read, c.st, c.sc);
    EXPECT_EQ(a.cigar, c.cigar);
    EXPECT_EQ(a.offset, c.offset);
    Aligned m = alignMarked(c.ref, c.read, c.st, c.sc);
    EXPECT_EQ(m.cigar, a.cigar);
    EXPECT_EQ(m.offset, a.offset);
  }
  EXPECT_EQ(align("ACAC", "AC", SOFTCLIP).endRow, 4);
}

TEST(SmithWatermanTest, EmptySequencesThrowBeforeTouchingTheResult) {
  for (bool marked : {false, true}) {
    SWPairwiseAlignment plain(SOFTCLIP);
    SWPairwiseAlignmentWithAlterPath tie(SOFTCLIP);
    SWPairwiseAlignment& a = marked ? tie : plain;
    Cigar cigar;
    SWAlignmentResult r(&cigar);
    try {
      a.align(r, "", 0, "", 0, kSWScores);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "strlen(reference) == 0");
    }
    try {
      a.align(r, "A", 1, "", 0, kSWScores);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "strlen(read) == 0");
    }
    EXPECT_TRUE(cigar.empty());
    EXPECT_EQ(r.alignmentOffset, -1);
    EXPECT_EQ(r.endRow, -1);
  }
}

TEST(SmithWatermanTest, ScoringOfOtherBytes) {
  // The striped fill scores every reference byte but upper-case A, C, G, T
  // like 'N'; the scalar fills compare bytes. The backtrack follows the
  // fill's scoring, so the path stays the one that was scored.
  Aligned lower = align("ACGTn", "ACGTn", SOFTCLIP);
  EXPECT_EQ(lower.score, 4 * 200 - 150);
  EXPECT_EQ(lower.cigar, "5M");
  EXPECT_EQ(alignMarked("ACGTn", "ACGTn", SOFTCLIP).score, 5 * 200);
  for (const char* seq : {"ACGTRACGT", "ACGTRRACGTA", "ACxGTAC"}) {
    SCOPED_TRACE(seq);
    Aligned a = align(seq, seq, ENDS_AS_GAPS);
    Cigar c;
    SWPairwiseAlignment plain(ENDS_AS_GAPS);
    SWAlignmentResult r(&c);
    plain.align(r, seq, static_cast<int32_t>(std::string(seq).size()), seq,
                static_cast<int32_t>(std::string(seq).size()), kSWScores);
    EXPECT_EQ(sworacle::cigarScore(c, r.alignmentOffset, seq, seq, kSWScores), r.score) << c.toString();
  }
  // Reference 'X' against read 'N' matches in the striped fill.
  EXPECT_EQ(align("AXA", "ANA", ENDS_AS_GAPS).score, 600);
}

TEST(SmithWatermanTest, ClampedAndAlphabetFills) {
  SWPairwiseAlignment clamped(SOFTCLIP, true), plain(SOFTCLIP);
  // Five mismatching bases before four matches: unclamped they cost a gap,
  // clamped the score restarts at zero.
  Aligned c = run(clamped, "GGGGGACGT", "TTTTTACGT");
  Aligned p = run(plain, "GGGGGACGT", "TTTTTACGT");
  EXPECT_EQ(c.score, 800);
  EXPECT_EQ(p.score, 800 - 260 - 4 * 11);
  EXPECT_EQ(p.cigar, "5I4M");
  EXPECT_EQ(p.offset, 5);

  // Bytes outside the alphabet never match, not even each other.
  SWPairwiseAlignment alpha(ENDS_AS_GAPS);
  Aligned a = run(alpha, "ACGTN", "ACGTN", kSWScores, "ACGT", 4);
  EXPECT_EQ(a.cigar, "5M");
  EXPECT_EQ(a.score, 4 * 200 - 150);
  Aligned b = run(alpha, "ACGTA", "ACGTA", kSWScores, "ACGT", 4);
  EXPECT_EQ(b.score, 1000);
}

TEST(SmithWatermanTest, TieMarkingReportsInsertions) {
  // Any walk that takes an insertion step reports a tie; the fill's report
  // is false.
  const std::string ref = kRef40, withIns = kRef40.substr(0, 20) + "GG" + kRef40.substr(20);
  Aligned ins = alignMarked(ref, withIns, SOFTCLIP);
  EXPECT_EQ(ins.cigar, "20M2I20M");
  EXPECT_TRUE(ins.tieSeen);
  EXPECT_FALSE(ins.fillFlag);
  Aligned del = alignMarked(ref, kRef40.substr(0, 20) + kRef40.substr(23), SOFTCLIP);
  EXPECT_EQ(del.cigar, "20M3D17M");
  EXPECT_FALSE(del.tieSeen);
  EXPECT_FALSE(align(ref, withIns, SOFTCLIP).tieSeen);
}

TEST(SmithWatermanTest, KernelsFillIdenticalMatrices) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    const int32_t rows = 1 + static_cast<int32_t>(rng() % 70), cols = 1 + static_cast<int32_t>(rng() % 90);
    const std::string rowSeq = sworacle::randomBases(rng, rows, true);
    const std::string colSeq = sworacle::randomBases(rng, cols, true);
    const bool edges = round % 2;
    const SWScoreSet sc = round % 3 ? kSWScores : SWScoreSet{3, -5, -4, -6};  // also gapOpen > gapExtend
    const size_t stride = stripedStride(cols), span = stripedProfileSpan(stride);
    std::vector<int32_t> prof(5 * span, 0);
    const int32_t* profileOf[256];
    for (int k = 0; k < 5; ++k) {
      int32_t* row = prof.data() + k * span + kSWLanes;
      for (int32_t j = 0; j < cols; ++j) row[j] = colSeq[j] == "ACGTN"[k] ? sc.match : sc.mismatch;
    }
    for (int b = 0; b < 256; ++b) profileOf[b] = prof.data() + 4 * span + kSWLanes;
    for (int k = 0; k < 4; ++k) profileOf[static_cast<uint8_t>("ACGT"[k])] = prof.data() + k * span + kSWLanes;

    std::vector<std::vector<int32_t>> results;
    for (const SimdVariant<StripedRowsKernel>* k : availableKernels()) {
      std::vector<int32_t> block(3 * (rows + 1) * stride + 64, 0);
      int32_t* base = block.data();
      while (reinterpret_cast<uintptr_t>(base) % 32) ++base;
      StripedMatrices m;
      m.stride = stride;
      m.cols = cols;
      m.H = base + kSWLanes;
      m.E = m.H + (rows + 1) * stride;
      m.F = m.E + (rows + 1) * stride;
      initStripedRow0(m, sc.gapOpen, sc.gapExtend, edges);
      // In two pieces, as the batch aligner continues from kept rows.
      const int32_t split = rows / 2;
      fillStripedRows(k->kernel, m, rowSeq.data(), profileOf, 1, split, sc.gapOpen, sc.gapExtend, edges);
      fillStripedRows(k->kernel, m, rowSeq.data(), profileOf, split + 1, rows, sc.gapOpen, sc.gapExtend, edges);
      results.emplace_back(m.H, m.H + 3 * (rows + 1) * stride);
    }
    for (size_t k = 1; k < results.size(); ++k)
      ASSERT_EQ(results[k], results[0]) << availableKernels()[k]->name << " rows " << rows << " cols " << cols;
  }
}

TEST(SmithWatermanTest, StripedMatchesBruteForceOnRandomPairs) {
#ifdef KORV_SANITIZE
  const int kPairs = 150;
#else
  const int kPairs = 10000;
#endif
  KernelGuard guard;
  const std::vector<const SimdVariant<StripedRowsKernel>*> kernels = availableKernels();
  std::mt19937 rng(20240611);
  for (int n = 0; n < kPairs; ++n) {
    const int32_t refLen = 1 + static_cast<int32_t>(rng() % 300);
    const std::string ref = sworacle::randomBases(rng, refLen, true);
    std::string read;
    if (n % 2) {
      read = sworacle::randomBases(rng, 1 + static_cast<int32_t>(rng() % 300), true);
    } else {
      // A piece of the reference with a few events: long matches and gaps.
      size_t from = rng() % ref.size();
      read = sworacle::mutate(rng, ref.substr(from, 1 + rng() % 300), 1 + static_cast<int>(rng() % 4));
      if (read.empty()) read = "A";
    }
    const auto st = static_cast<OverhangStrategy>(n % 4);
    SCOPED_TRACE("pair " + std::to_string(n) + " strategy " + std::to_string(st) + "\nref  " + ref + "\nread " + read);

    std::vector<Aligned> results;
    for (const SimdVariant<StripedRowsKernel>* k : kernels) {
      ASSERT_TRUE(stripedRowsKernels().pin(k->name));
      results.push_back(align(ref, read, st));
    }
    for (size_t k = 1; k < results.size(); ++k) ASSERT_EQ(results[k], results[0]) << kernels[k]->name;
    const Aligned& a = results[0];

    ASSERT_EQ(a.score, sworacle::optimalScore(ref, read, kSWScores, st));
    const Cigar& c = a.elements;
    if (st == OVERHANG_AS_ALIGNED) {
      // Read bases after the end cell are not represented.
      ASSERT_EQ(c.getReadLength(), a.endColumn);
      ASSERT_EQ(a.offset + c.getReferenceLength(), a.endRow);
      continue;
    }
    ASSERT_EQ(c.getReadLength(), static_cast<int32_t>(read.size()));
    ASSERT_EQ(a.offset + c.getReferenceLength(), st == ENDS_AS_GAPS ? refLen : a.endRow);
    // A SOFTCLIP start cell on the top or left edge scores 0 and is written
    // as one gap back to the origin.
    if (st == SOFTCLIP && (a.endRow == 0 || a.endColumn == 0)) continue;
    bool inside = false;
    ASSERT_EQ(sworacle::cigarScore(c, a.offset, ref, read, kSWScores, &inside), a.score) << a;
    ASSERT_TRUE(inside);
    // The scalar back-trace fill takes the same decisions on these bytes.
    if (n % 8 == 0) {
      ASSERT_EQ(alignMarked(ref, read, st).cigar, a.cigar);
    }
  }
}

// A read that must start with a deletion reaching the top row: the leftover
// read bases are aligned in front of it, not added to the deletion.
TEST(SmithWatermanTest, OverhangAlignedAfterLeadingDeletion) {
  std::mt19937 rng(3);
  int seen = 0;
  for (int n = 0; n < 20000 && seen < 3; ++n) {
    const std::string ref = sworacle::randomBases(rng, 2 + static_cast<int32_t>(rng() % 6), false);
    const std::string read = sworacle::randomBases(rng, 2 + static_cast<int32_t>(rng() % 6), false);
    Aligned a = align(ref, read, OVERHANG_AS_ALIGNED);
    const Cigar& c = a.elements;
    ASSERT_EQ(c.getReadLength(), a.endColumn) << ref << " " << read << " " << a;
    if (c.size() >= 2 && cigarElementCode(c[1]) == BAM_CDEL && a.offset < 0) ++seen;
  }
  EXPECT_GT(seen, 0) << "no case with a leading deletion was generated";
}

TEST(SmithWatermanTest, ScratchGrowsAndSurvivesAFailedAllocation) {
  SWPairwiseAlignment a(SOFTCLIP);
  EXPECT_EQ(run(a, kRef40, kRef40.substr(2, 30)).cigar, "30M");
  const size_t capacity = a.scratchCapacity;
  int32_t* buffer = a.scratch;
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(run(a, kRef40.substr(0, 20), kRef40.substr(0, 10)).cigar, "10M");
  EXPECT_EQ(a.scratch, buffer);  // smaller work reuses the buffer
  EXPECT_EQ(a.scratchCapacity, capacity);
#ifndef KORV_SANITIZE
  // About 12 TB of matrices: the allocation fails. The object keeps its old
  // buffer and capacity and aligns on afterwards.
  const std::string huge(1 << 20, 'A');
  Cigar cigar;
  SWAlignmentResult r(&cigar);
  EXPECT_THROW(a.align(r, huge.data(), static_cast<int32_t>(huge.size()), huge.data(),
                       static_cast<int32_t>(huge.size()), kSWScores),
               std::bad_alloc);
  EXPECT_EQ(a.scratch, buffer);
  EXPECT_EQ(a.scratchCapacity, capacity);
  EXPECT_EQ(run(a, kRef40, kRef40).cigar, "40M");
#endif
}

}  // namespace
