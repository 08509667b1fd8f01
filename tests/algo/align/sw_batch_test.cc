/*
 * Checks aligning many haplotypes of one region against one reference while reusing matrix rows
 * shared between neighbours. The haplotypes are sorted so that adjacent ones agree over long
 * stretches, and each call is told how many rows it shares with the one before and with the one
 * after. These counts describe what the previous call left in the workspace, so calls must run in
 * list order on one prepared workspace. Results are held against a separately computed optimum and
 * the pairwise aligner; the remaining tests cover wrong counts, errors and memory growth.
 */
#include "algo/align/sw_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/align/sw_prefix.h"
#include "sw_oracle.h"

using namespace SMITHWATERMAN;

namespace {

constexpr int32_t P = kSWPadLength;

// Pads both ends, so a sequence of n bases is n + 2 * P long. Row counts passed to the aligner are
// in this padded measure.
std::string padded(const std::string& s) { return std::string(kSWPad) + s + kSWPad; }

// The caller's block, released with free.
struct Block {
  // Size and pointer are both updated by prepareBatchScratch. The null start is fine for the
  // destructor, since free ignores null.
  size_t size = 0;
  void* ptr = nullptr;
  ~Block() { std::free(ptr); }
};

int32_t commonPrefix(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size()), k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return static_cast<int32_t>(k);
}
// Counted independently of the prefix, so the two can cover the same bases: "AAA" and "AA" give 2
// for both. sharesWithNext has to bound the sum.
int32_t commonSuffix(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size()), k = 0;
  while (k < n && a[a.size() - 1 - k] == b[b.size() - 1 - k]) ++k;
  return static_cast<int32_t>(k);
}

// The row counts the haplotype step gives each haplotype of a sorted list.
struct Shares {
  int32_t nextPrefix = 0, suffix = 0;
};
Shares sharesWithNext(const std::vector<std::string>& haps, size_t i) {
  Shares s;
  // The last haplotype has no successor, so both counts stay 0.
  if (i + 1 == haps.size()) return s;
  const std::string &h = haps[i], &next = haps[i + 1];
  // The leading pad is the same in every padded haplotype, so its P rows are shared even when the
  // first bases differ.
  s.nextPrefix = commonPrefix(h, next) + P;
  // Caps the suffix so that prefix and suffix rows cannot overlap in the shorter haplotype. With a
  // shorter length of 120 and 5 common leading bases, nextPrefix is 5 + P and at most 114 - P
  // suffix bases count, before the trailing pad is added.
  const int32_t bound = static_cast<int32_t>(std::min(h.size(), next.size())) - 1 - s.nextPrefix;
  const int32_t cs = bound > 0 ? std::min(commonSuffix(h, next), bound) : 0;
  // The trailing pad is shared too. A total under 3 rows is reported as no sharing.
  s.suffix = cs + P < 3 ? 0 : cs + P;
  return s;
}

// Haplotypes of one region: the reference with one to three events each,
// distinct, sorted by bases.
std::vector<std::string> sortedHaplotypes(std::mt19937& rng, const std::string& ref, size_t count) {
  std::set<std::string> unique;
  // Counts distinct results, not attempts: duplicates, the reference itself and empty mutants are
  // drawn again. The set also supplies the sorted order.
  while (unique.size() < count) {
    std::string h = sworacle::mutate(rng, ref, 1 + static_cast<int>(rng() % 3));
    if (h != ref && !h.empty()) unique.insert(h);
  }
  return {unique.begin(), unique.end()};
}

TEST(SWBatchTest, SortedSetsAreOptimalAndMatchPairwiseWhereUnique) {
#ifdef KORV_SANITIZE
  const std::vector<size_t> sizes = {17, 24};
#else
  const std::vector<size_t> sizes = {17, 33, 64, 128, 20, 40};
#endif
  std::mt19937 rng(4242);
  // Declared outside the loop, so later sets reuse or enlarge the same blocks while each set gets
  // fresh workspaces.
  Block rawBlock, wrapBlock;
  int unique = 0, compared = 0;
  for (size_t set = 0; set < sizes.size(); ++set) {
    const std::string ref = sworacle::randomBases(rng, 40 + static_cast<int32_t>(rng() % 160), set % 2 == 1);
    const std::vector<std::string> haps = sortedHaplotypes(rng, ref, sizes[set]);
    // The workspace is sized once per set, so the longest haplotype must be known before the first
    // alignment.
    int32_t maxLen = 0;
    for (const std::string& h : haps) maxLen = std::max(maxLen, static_cast<int32_t>(h.size()));
    const int32_t nRef = static_cast<int32_t>(ref.size());

    // Two workspaces in lockstep: one through alignShared to see the raw
    // alignment, one through computeSWCigarBatch.
    BatchAlignScratch raw, wrapped;
    prepareBatchScratch(rawBlock.size, rawBlock.ptr, nRef, maxLen, raw);
    prepareBatchScratch(wrapBlock.size, wrapBlock.ptr, nRef, maxLen, wrapped);
    // Start values for a workspace that holds no earlier haplotype: no prefix rows are claimed.
    int32_t prefixShare = 0, prevSuffix = 1;
    const std::string R = padded(ref);
    for (size_t i = 0; i < haps.size(); ++i) {
      const std::string& hap = haps[i];
      const std::string Q = padded(hap);
      const int32_t n = static_cast<int32_t>(hap.size());
      const Shares sh = sharesWithNext(haps, i);
      SCOPED_TRACE("set " + std::to_string(set) + " haplotype " + std::to_string(i) + "\nref " + ref + "\nhap " + hap);

      Cigar rawCigar;
      SWAlignmentResult r(&rawCigar);
      // The third count is the padded length without the suffix shared with the next haplotype.
      // Both workspaces must receive the same counts, or their kept rows would no longer
      // correspond.
      SWPairwiseAlignment(SOFTCLIP).alignShared(r, R.data(), static_cast<int32_t>(R.size()), Q.data(),
                                                static_cast<int32_t>(Q.size()), kSWScores, prefixShare,
                                                n + 2 * P - sh.suffix, prevSuffix, sh.suffix, raw);
      // Full matrix over the same padded pair with no row sharing, so a stale reused row would
      // show up as a differing score.
      sworacle::Dp dp = sworacle::affineDp(R, Q, kSWScores, SOFTCLIP);
      const sworacle::Optimum best = sworacle::optimum(dp, SOFTCLIP);
      ASSERT_EQ(r.score, best.score);
      bool inside = false;
      ASSERT_EQ(sworacle::cigarScore(rawCigar, r.alignmentOffset, R, Q, kSWScores, &inside), r.score)
          << rawCigar.toString() << " @" << r.alignmentOffset;
      ASSERT_TRUE(inside);
      ASSERT_EQ(rawCigar.getReadLength(), static_cast<int32_t>(Q.size()));

      // Turns the padded alignment into one of the bare sequences, in place. The score and length
      // checks above need the padded form and so come first. A clipped result is rejected without
      // this step.
      bool rawOk = !r.isClipped() && finishPaddedHaplotypeCigar(rawCigar, ref.data(), nRef, hap.data(), n);
      Cigar batch;
      bool ok = computeSWCigarBatch(ref.data(), nRef, hap.data(), n, prefixShare, n + 2 * P - sh.suffix, prevSuffix,
                                    sh.suffix, maxLen, batch, wrapped);
      ASSERT_EQ(ok, rawOk);
      if (ok) {
        ASSERT_EQ(batch, rawCigar);
      }

      // With several equally good alignments the two aligners may rightly differ, so only a single
      // optimum is compared.
      if (best.count == 1) {
        ++unique;
        Cigar pairwise;
        bool pairOk = computeSWCigar(ref.data(), nRef, hap.data(), n, pairwise);
        // The pairwise shortcut need not find the optimum; where it does, the
        // unique optimum is the same alignment.
        if (pairOk && ok && sworacle::cigarScore(pairwise, 0, ref, hap, kSWScores) ==
                                sworacle::cigarScore(batch, 0, ref, hap, kSWScores)) {
          ++compared;
          EXPECT_EQ(batch.toString(), pairwise.toString());
        }
      }
      if (ok) {
        ASSERT_EQ(batch.getReadLength(), n);
        ASSERT_EQ(batch.getReferenceLength(), nRef);
        prefixShare = sh.nextPrefix;
        prevSuffix = sh.suffix;
      } else {
        // After a rejected haplotype nothing is claimed as shared, and the next one starts as if
        // it were first in the set.
        prefixShare = 0;
        prevSuffix = 1;
      }
    }
  }
  EXPECT_GT(unique, 0);
  // Guards against the comparison being skipped nearly everywhere, which would let the test pass
  // without checking much.
  EXPECT_GT(compared, unique / 2);
}

TEST(SWBatchTest, SeventeenSnpHaplotypesMatchPairwise) {
  std::mt19937 rng(17);
  const std::string ref = sworacle::randomBases(rng, 120, false);
  std::set<std::string> unique;
  // One substitution every 6 bases, from position 5 to 101, gives 17 distinct haplotypes that keep
  // the reference's length. A mismatch is still M, hence 120M throughout.
  for (int pos = 5; unique.size() < 17; pos += 6) {
    std::string h = ref;
    h[pos] = h[pos] == 'A' ? 'C' : 'A';
    unique.insert(h);
  }
  const std::vector<std::string> haps(unique.begin(), unique.end());
  Block block;
  BatchAlignScratch ws;
  prepareBatchScratch(block.size, block.ptr, 120, 120, ws);
  int32_t prefixShare = 0, prevSuffix = 1;
  for (size_t i = 0; i < haps.size(); ++i) {
    const Shares sh = sharesWithNext(haps, i);
    Cigar batch, pairwise;
    ASSERT_TRUE(computeSWCigarBatch(ref.data(), 120, haps[i].data(), 120, prefixShare, 120 + 2 * P - sh.suffix,
                                    prevSuffix, sh.suffix, 120, batch, ws));
    ASSERT_TRUE(computeSWCigar(ref.data(), 120, haps[i].data(), 120, pairwise));
    EXPECT_EQ(batch.toString(), "120M");
    EXPECT_EQ(batch, pairwise);
    prefixShare = sh.nextPrefix;
    prevSuffix = sh.suffix;
  }
  // The same haplotype again shares every row with the one before.
  Cigar again;
  const std::string& last = haps.back();
  // Relies on the loop's final call having left this haplotype's rows in the workspace. That call
  // had no successor, so the previous suffix is 0.
  ASSERT_TRUE(computeSWCigarBatch(ref.data(), 120, last.data(), 120, 120 + 2 * P, 120 + 2 * P, 0, 0, 120, again, ws));
  EXPECT_EQ(again.toString(), "120M");
}

TEST(SWBatchTest, RowCountsThatOverstateSharingAreHarmless) {
  // Claims of shared rows beyond what the workspace holds cost time only.
  const std::string ref = "ACGTTGCATTACGGATCCAGTACGATTGCAGGCTAACGTA";
  const std::string a = ref.substr(0, 20) + "T" + ref.substr(21), b = ref.substr(0, 5) + ref.substr(8);
  Block block;
  BatchAlignScratch ws;
  prepareBatchScratch(block.size, block.ptr, 40, 40, ws);
  const int32_t nRef = 40;
  Cigar c1, c2, want;
  ASSERT_TRUE(computeSWCigarBatch(ref.data(), nRef, a.data(), 40, 0, 40 + 2 * P - 25, 1, 25, 40, c1, ws));
  // The two haplotypes part after 5 bases, yet 50 prefix rows and a previous suffix of 50 are
  // claimed, where the first call gave 25. The result must still be 5M3D32M: 37 read bases over 40
  // reference bases.
  ASSERT_TRUE(computeSWCigarBatch(ref.data(), nRef, b.data(), 37, 50, 37 + 2 * P - 20, 50, 20, 40, c2, ws));
  ASSERT_TRUE(computeSWCigar(ref.data(), nRef, b.data(), 37, want));
  EXPECT_EQ(c2, want);
  EXPECT_EQ(c2.toString(), "5M3D32M");
}

TEST(SWBatchTest, EdgeCasesAndErrors) {
  Block block;
  BatchAlignScratch ws;  // never prepared: the empty haplotype does not need it
  Cigar out;
  EXPECT_TRUE(computeSWCigarBatch("ACGTA", 5, "", 0, 0, 2 * P, 1, 0, 0, out, ws));
  EXPECT_EQ(out.toString(), "5D");

  prepareBatchScratch(block.size, block.ptr, 4, 8, ws);
  // Alternative bases over the reference's pad: rejected, not a negative deletion.
  EXPECT_FALSE(computeSWCigarBatch("ACGT", 4, "ACGTNNNN", 8, 0, 8 + 2 * P, 1, 0, 8, out, ws));
  // Nine bases exceed the 8 the workspace was prepared for. This throws, unlike an unusable
  // alignment, which returns false.
  EXPECT_THROW(computeSWCigarBatch("ACGT", 4, "ACGTACGTA", 9, 0, 9 + 2 * P, 1, 0, 9, out, ws), std::invalid_argument);

  SWPairwiseAlignment wrong(ENDS_AS_GAPS);
  Cigar c;
  SWAlignmentResult r(&c);
  const std::string R = padded("ACGT");
  try {
    wrong.alignShared(r, R.data(), static_cast<int32_t>(R.size()), R.data(), static_cast<int32_t>(R.size()),
                      kSWScores, 0, static_cast<int32_t>(R.size()), 1, 0, ws);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Should not use overhand_strategy other than SOFTCLIP");
  }
}

TEST(SWBatchTest, WorkspaceGrowsByHalfAgainAndSurvivesAFailedAllocation) {
  Block block;
  BatchAlignScratch ws;
  prepareBatchScratch(block.size, block.ptr, 100, 100, ws);
  const size_t need = batchScratchBytes(100, 100);
  EXPECT_EQ(block.size, need + need / 2);
  void* first = block.ptr;
  prepareBatchScratch(block.size, block.ptr, 40, 120, ws);  // fits: kept
  EXPECT_EQ(block.ptr, first);
  Cigar out;
  const std::string ref = "ACGTTGCATTACGGATCCAGTACGATTGCAGGCTAACGTA";
  // Aligns after the second prepare, to show that the kept block works with the new dimensions.
  EXPECT_TRUE(computeSWCigarBatch(ref.data(), 40, ref.data(), 40, 0, 60, 1, 0, 40, out, ws));
  EXPECT_EQ(out.toString(), "40M");
#ifndef KORV_SANITIZE
  // Terabytes: the allocation fails; block and size stay as they were.
  const size_t size = block.size;
  EXPECT_THROW(prepareBatchScratch(block.size, block.ptr, 1 << 20, 1 << 20, ws), std::bad_alloc);
  EXPECT_EQ(block.ptr, first);
  EXPECT_EQ(block.size, size);
#endif
}

}  // namespace
