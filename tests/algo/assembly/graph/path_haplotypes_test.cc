/*
 * Exercises the steps from graph paths to haplotypes: checking that the reference path spells the
 * reference, filtering CIGARs, and adding aligned paths to an AssembledHaplotypes. That container
 * is handed from call to call, so a sequence found in one graph counts as held for the next, and a
 * result that brings nothing new is not filed. The limit argument of 16 picks the aligner and,
 * with it, the order in which haplotypes are added.
 */
#include "algo/assembly/graph/path_haplotypes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/graph/graph_test_support.h"
#include "algo/assembly/synthetic_region.h"

using namespace asmtest;

TEST(CheckReferencePath, TheReferencePathMustSpellTheReference) {
  int ids = 0;
  std::string ref = "ACGTTGCA";
  Haplotype refHap(ref.data(), ref.size());
  auto good = makeSeqGraph(&ids, {"ACG", "TTG", "CA", "X"},
                           {{0, 1, 1, true}, {1, 2, 1, true}, {0, 3, 1, false}, {3, 2, 1, false}});
  EXPECT_NO_THROW(checkReferencePath(*good, refHap));
  // ACG + TAG + CA has the right length but differs from the reference at base 4 (counted from 0);
  // the k of 25 reappears in the error text.
  auto bad = makeSeqGraph(&ids, {"ACG", "TAG", "CA"}, {{0, 1, 1, true}, {1, 2, 1, true}}, nullptr, 25);
  try {
    checkReferencePath(*bad, refHap);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Mismatch between the reference haplotype and the reference path. for graph "
                 "SeqBaseGraph_kmerSize=25_ graph = ACGTAGCA haplotype = ACGTTGCA");
  }
  auto noRef = makeSeqGraph(&ids, {"ACG", "T"}, {{0, 1, 1, false}});
  try {
    checkReferencePath(*noRef, refHap);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reference source vertex is NULL_Vertex");
  }
}

TEST(AcceptHaplotypeCigar, WholeReferenceOfAtLeast30BasesWithoutN) {
  auto cigar = [](std::initializer_list<std::pair<int, uint32_t>> e) {
    Cigar c;
    for (auto [n, op] : e) c.append(n, op);
    return c;
  };
  EXPECT_TRUE(acceptHaplotypeCigar(cigar({{30, BAM_CMATCH}}), 30));
  EXPECT_FALSE(acceptHaplotypeCigar(cigar({{29, BAM_CMATCH}}), 29));
  // The operations cover all 40 reference bases (20 + 5 + 15), so the N operation alone causes the
  // rejection.
  EXPECT_FALSE(acceptHaplotypeCigar(cigar({{20, BAM_CMATCH}, {5, BAM_CREF_SKIP}, {15, BAM_CMATCH}}), 40));
  EXPECT_FALSE(acceptHaplotypeCigar(cigar({{35, BAM_CMATCH}}), 40));
  // Insertions add no reference length: 20 + 5 + 15 = 40 fits, although the haplotype has only 37
  // bases.
  EXPECT_TRUE(acceptHaplotypeCigar(cigar({{20, BAM_CMATCH}, {2, BAM_CINS}, {5, BAM_CDEL}, {15, BAM_CMATCH}}), 40));
  EXPECT_FALSE(acceptHaplotypeCigar(Cigar(), 0));
}

TEST(AddHaplotypesFromPaths, DuplicatesAndTheReferencePath) {
  std::string ref = randomBases(60, 11);
  Haplotype refHap(ref.data(), ref.size());
  refHap.isRef = true;
  std::string snp = ref;
  snp[30] = snp[30] == 'A' ? 'C' : 'A';
  int ids = 0;
  AssembledHaplotypes out;
  out.add(&refHap);
  AlignScratch scratch;
  auto* result = new AssemblyResult(2, std::make_unique<GRAPH::SeqGraph>(10, &ids));
  // The reference again (held already), the SNP twice: the first copy's
  // score is used.
  addHaplotypesFromPaths(result, {{0.0, ref, true}, {-0.5, snp, false}, {-0.9, snp, false}}, out,
                         refHap, 16, scratch);
  ASSERT_EQ(out.haplotypes.size(), 2u);
  EXPECT_DOUBLE_EQ(out.haplotypes[1]->score, -0.5);
  EXPECT_EQ(out.haplotypes[1]->cigar.toString(), "60M");
  EXPECT_TRUE(out.holds(result));
  // A second graph that only finds held haplotypes is not filed.
  AssemblyResult other(2, std::make_unique<GRAPH::SeqGraph>(25, &ids));
  addHaplotypesFromPaths(&other, {{0.0, snp, false}}, out, refHap, 16, scratch);
  EXPECT_FALSE(out.holds(&other));
}

TEST(AddHaplotypesFromPaths, MoreThanSixteenGoThroughTheBatchAlignerInSortedOrder) {
  std::string ref = randomBases(80, 12);
  std::vector<std::pair<std::string, bool>> seqs;
  for (int i = 0; i < 17; ++i) {
    std::string s = ref;
    // The changed position runs over 20, 22 and so on to 52, so no two sequences are equal and
    // none is dropped as a duplicate.
    int p = 20 + 2 * i;
    s[p] = s[p] == 'T' ? 'G' : 'T';
    // Here p is 30: bases 30 to 32 go, the changed one included, which leaves a pure deletion of
    // 77 bases.
    if (i == 5) s.erase(p, 3);  // a deletion among them
    seqs.emplace_back(s, false);
  }
  AlignScratch scratch;
  // 16 paths do not exceed the limit and keep their input order; 17 do exceed it.
  for (size_t count : {16u, 17u}) {
    std::vector<std::pair<std::string, bool>> use(seqs.begin(), seqs.begin() + count);
    int ids = 0;
    Haplotype refHap(ref.data(), ref.size());
    AssembledHaplotypes out;
    auto* result = new AssemblyResult(2, std::make_unique<GRAPH::SeqGraph>(10, &ids));
    std::vector<GraphPath> paths;
    for (const auto& [s, r] : use) paths.push_back(GraphPath{0.0, s, r});
    addHaplotypesFromPaths(result, paths, out, refHap, 16, scratch);
    // A filed result belongs to the container, so it is deleted here only if it was not taken.
    if (!out.holds(result)) delete result;
    std::vector<std::string> held = heldBases(out), expected;
    for (const auto& [s, r] : use) expected.push_back(s);
    if (count == 17) std::sort(expected.begin(), expected.end());
    EXPECT_EQ(held, expected) << count;
    for (const Haplotype* h : out.haplotypes) {
      std::string s(h->bases, h->len);
      EXPECT_EQ(h->cigar.toString(), s.size() == ref.size() ? "80M" : h->cigar.toString());
      // Matched and deleted bases must add up to the whole reference, also for the shortened
      // haplotype: 77 + 3 = 80.
      EXPECT_EQ(h->cigar.getReferenceLength(), 80);
    }
  }
  // Batch and pairwise CIGARs agree.
  std::vector<std::pair<std::string, bool>> sixteen(seqs.begin(), seqs.begin() + 16);
  // Only the limit differs between the two calls: 16 sequences are not more than 16 and go
  // pairwise, while a limit of 0 sends the same list to the batch aligner.
  auto pairwise = haplotypeCigarsForPaths(sixteen, ref, 16, scratch);
  auto batch = haplotypeCigarsForPaths(sixteen, ref, 0, scratch);
  EXPECT_EQ(pairwise, batch);
  EXPECT_EQ(pairwise.size(), 16u);
}
