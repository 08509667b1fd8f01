/*
 * Tests the feature graph assembler in parts and as a whole. Soft-clip runs go straight into
 * extendSoftClips, which groups them, scores them against the reference and adds their bases to
 * the per-position features. Hand-made features go into buildHaplotype, and haplotypeLess is
 * checked pair by pair. The end-to-end tests sample reads from synthetic haplotypes, turn them
 * into clips and compare the assembled bases, their order and their scores with the known
 * variants.
 */
#include "algo/assembly/featuregraph/feature_graph_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/synthetic_region.h"
#include "test_support.h"

using namespace asmtest;

namespace {

// Reads of a synthetic region as Read records with their clips.
struct ClipSet {
  // Each read has its own allocation, so its address stays the same while the vector grows. The
  // clips are built from these reads, which are declared first and therefore destroyed last.
  std::vector<std::unique_ptr<TestRead>> reads;
  std::vector<ReadClip> clips;
  ClipSet(const std::vector<SyntheticRead>& sampled, int offset) {
    for (const SyntheticRead& s : sampled) {
      // Sampled starts count from the region's first base; adding the offset turns them into
      // reference positions.
      reads.push_back(std::make_unique<TestRead>("r" + std::to_string(reads.size()), offset + s.refStart,
                                                 s.cigar, s.bases, s.quals));
    }
    for (auto& r : reads) clips.push_back(wholeClip(*r));
  }
};

// Returns the held bases in order. Scores are appended in that same order and the vector isn't
// cleared, so a caller that reuses it must empty it first.
std::vector<std::string> assembleFG(const SyntheticRegion& region, const std::vector<SyntheticRead>& reads,
                                    const FeatureGraphOptions& opts = {},
                                    std::vector<double>* scores = nullptr) {
  ClipSet set(reads, region.start);
  FeatureGraphAssembler fg(&opts, 0);
  AssembledHaplotypes out;
  fg.assemble(*region.refHap, set.clips, out);
  if (scores)
    for (const Haplotype* h : out.haplotypes) scores->push_back(h->score);
  return heldBases(out);
}

// Gives a base that differs from c whatever c is: A becomes G, and anything else becomes A.
// Substitutions made with it are therefore real variants.
std::string other(char c) { return std::string(1, c == 'A' ? 'G' : 'A'); }

}  // namespace

TEST(SoftClipExtension, GroupsWeightsAndTheScoreThreshold) {
  const uint32_t start = 100, end = 120;
  const std::string ref = "ACGTACCTGATTGCAGGTCA";
  std::vector<TestRead> reads;
  // Here the reads serve as identities to count and look up. All eight are in place before an
  // address is taken, because growing the vector could move them.
  for (int i = 0; i < 8; ++i) reads.emplace_back("r" + std::to_string(i), 100, "1M", "A");
  std::vector<SoftClipRuns> runs(end - start);
  // At slot 10 (position 110): trailing runs that match the reference from
  // there: "TTGCA" (2 reads) and its prefix "TTG" (3 reads), and "TTGCT".
  auto& trailing = runs[10].trailing;
  trailing["TTGCA"] = {&reads[0], &reads[1]};
  trailing["TTG"] = {&reads[2], &reads[3], &reads[4]};
  trailing["TTGCT"] = {&reads[5]};
  std::vector<Feature> obs(end - start);
  for (uint32_t p = start; p < end; ++p) obs[p - start].position = p;
  std::vector<SoftClipExtensions> ext;
  extendSoftClips(start, end, ref.data(), runs, obs, ext, -10);
  ASSERT_EQ(ext[10].trailing.size(), 2u);
  // Longer texts first, equal lengths bytewise: TTGCA takes TTG.
  EXPECT_EQ(ext[10].trailing[0].sequence, "TTGCA");
  // The two reads of TTGCA and the three of its prefix TTG make five. TTGCT differs in its last
  // base, so it stays a group of its own.
  EXPECT_EQ(ext[10].trailing[0].reads.size(), 5u);
  EXPECT_EQ(ext[10].trailing[1].sequence, "TTGCT");
  EXPECT_TRUE(ext[10].trailing[0].hasRead(&reads[3]));
  EXPECT_FALSE(ext[10].trailing[0].hasRead(&reads[5]));
  // Every covered position gets the group's weight, and one observation.
  std::vector<std::pair<int32_t, std::string>> gen = {{110, "T"}, {111, "T"}, {112, "G"}, {113, "C"}, {114, "A"}};
  EXPECT_EQ(ext[10].trailing[0].generated, gen);
  EXPECT_EQ(obs[114 - start].alleles.size(), 2u);
  // An allele's count is the number of reads in its group, so A gets 5 from TTGCA at position 114,
  // and T comes from the TTGCT group.
  EXPECT_EQ(obs[114 - start].alleles[0].count, 5);
  EXPECT_EQ(obs[114 - start].alleles[1].sequence, "T");
  EXPECT_EQ(obs[113 - start].count, 2);  // one per group

  // 10 bases: 8 matches and 2 mismatches score 100, used at -10 per base;
  // 5 and 5 score -125 and are not.
  struct Case {
    std::string text;
    bool used;
  };
  // The totals imply 25 per match and -50 per mismatch: 8 * 25 - 2 * 50 = 100 and 5 * 25 - 5 * 50
  // = -125. Ten bases at -10 each put the threshold at -100, which lies between -125 and 100.
  std::string after = ref.substr(5, 10);
  std::string two = after, five = after;
  for (int i : {3, 7}) two[i] = two[i] == 'A' ? 'C' : 'A';
  for (int i : {1, 3, 5, 7, 9}) five[i] = five[i] == 'A' ? 'C' : 'A';
  for (const Case& c : {Case{two, true}, Case{five, false}}) {
    std::vector<SoftClipRuns> r(end - start);
    r[5].trailing[c.text] = {&reads[7]};
    std::vector<Feature> o(end - start);
    std::vector<SoftClipExtensions> e;
    extendSoftClips(start, end, ref.data(), r, o, e, -10);
    ASSERT_EQ(e[5].trailing.size(), 1u);
    // A run that scores too low still forms a group, but generates no bases.
    EXPECT_EQ(!e[5].trailing[0].generated.empty(), c.used) << c.text;
  }
}

TEST(SoftClipExtension, LeadingRunsAndInsertions) {
  const uint32_t start = 100, end = 120;
  const std::string ref = "ACGTACCTGATTGCAGGTCA";
  TestRead read("r", 100, "1M", "A");
  // A leading run at slot 8 (position 108): the bases before it, reversed.
  // "CCT" precedes position 108; stored reversed as "TCC".
  std::vector<SoftClipRuns> runs(end - start);
  // Leading runs are stored from the clip boundary outwards, so TCC is read back as CCT at 105 to
  // 107, in ascending order.
  runs[8].leading["TCC"] = {&read};
  // A trailing run at slot 12 that starts with an inserted "GG".
  runs[12].trailing["GG" + ref.substr(12, 6)] = {&read};
  std::vector<Feature> obs(end - start);
  std::vector<SoftClipExtensions> ext;
  extendSoftClips(start, end, ref.data(), runs, obs, ext, -10);
  std::vector<std::pair<int32_t, std::string>> lead = {{105, "C"}, {106, "C"}, {107, "T"}};
  EXPECT_EQ(ext[8].leading[0].generated, lead);
  // The insertion joins position 111, after its reference base.
  ASSERT_FALSE(ext[12].trailing[0].generated.empty());
  // An insertion has no reference position of its own. GG is therefore attached to the T at 111,
  // the base before the slot, giving TGG.
  EXPECT_EQ(ext[12].trailing[0].generated[0], (std::pair<int32_t, std::string>{111, "TGG"}));
}

TEST(FeatureGraphAssembler, HaplotypesAndTheirOrder) {
  std::string ref = randomBases(200, 31);
  SyntheticRegion region(ref, {});
  FeatureGraphOptions opts;
  // No reads: only the reference.
  EXPECT_EQ(assembleFG(region, {}), std::vector<std::string>{ref});

  // One het SNP: reference first, then the alternative.
  SyntheticHaplotype alt = applyVariants(ref, {{100, ref.substr(100, 1), other(ref[100])}});
  // One haplotype has no variants and the other carries the SNP, so the reads show both alleles at
  // the site.
  auto het = sampleReads({applyVariants(ref, {}), alt}, 80, 30, 0, 5);
  std::vector<double> scores;
  EXPECT_EQ(assembleFG(region, het, opts, &scores), (std::vector<std::string>{ref, alt.bases}));
  // With a single feature there is nothing to phase, and both scores stay 0; the two-SNP case
  // below expects a positive one.
  EXPECT_EQ(scores, (std::vector<double>{0, 0}));

  // Homozygous: a single feature.
  auto hom = sampleReads({alt}, 80, 30, 0, 6);
  // No read comes from the reference here, yet it is still held, and held first.
  EXPECT_EQ(assembleFG(region, hom), (std::vector<std::string>{ref, alt.bases}));

  // Two phased hets: two colours, the alternative one with its support.
  SyntheticHaplotype phased = applyVariants(
      ref, {{90, ref.substr(90, 1), other(ref[90])}, {120, ref.substr(120, 1), other(ref[120])}});
  auto two = sampleReads({applyVariants(ref, {}), phased}, 80, 30, 0, 7);
  // Needed because assembleFG appends; the scores of the single-SNP case would otherwise still sit
  // at indexes 0 and 1.
  scores.clear();
  std::vector<std::string> held = assembleFG(region, two, opts, &scores);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1], phased.bases);
  EXPECT_GT(scores[1], 0);
  FeatureGraphOptions none = opts;
  // The limit doesn't count the reference, which remains when no other haplotype is allowed.
  none.maxHaplotype = 0;
  EXPECT_EQ(assembleFG(region, two, none), std::vector<std::string>{ref});

  // A 5-base deletion.
  SyntheticHaplotype del = applyVariants(ref, {{100, ref.substr(100, 5), ""}});
  held = assembleFG(region, sampleReads({applyVariants(ref, {}), del}, 80, 30, 0, 8));
  // Asks only that the deletion haplotype is present, leaving its place and the number of
  // haplotypes open.
  EXPECT_NE(std::find(held.begin(), held.end(), del.bases), held.end());
}

TEST(FeatureGraphAssembler, BuildHaplotypeAndOrder) {
  std::string ref = "ACGTACGTAC";
  Feature f;
  f.position = 103;
  f.refBase = 'T';
  f.addAllele("T", 3);
  f.addAllele("", 2);
  f.addAllele("GGT", 2);
  Feature single = f;
  std::vector<Feature> features = {f};
  // Allele indexes follow the order of the addAllele calls. Index 2 replaces the T at 103 with
  // GGT, so ACG + GGT + ACGTAC has 12 bases: 3M, 2I for the added GG, then 7M starting at the T.
  // The caller owns the returned haplotype.
  std::unique_ptr<Haplotype> h(buildHaplotype(features, {2}, {}, 100, 110, ref.data(), false));
  EXPECT_EQ(std::string(h->bases, h->len), "ACGGGTACGTAC");
  EXPECT_EQ(h->cigar.toString(), "3M2I7M");
  EXPECT_FALSE(h->isRef);
  h.reset(buildHaplotype(features, {1}, {}, 100, 110, ref.data(), true));
  EXPECT_EQ(std::string(h->bases, h->len), "ACGACGTAC");
  // The empty allele drops the T, leaving nine bases, but the CIGAR must still span all ten
  // reference positions.
  EXPECT_EQ(h->cigar.getReferenceLength(), 10);
  h.reset(buildHaplotype(features, {0}, {}, 100, 110, ref.data(), true));
  // Choosing the allele equal to the reference base rebuilds the reference, and that sets the
  // flag.
  EXPECT_TRUE(h->isRef);
  EXPECT_THROW(buildHaplotype(features, {-1}, {single}, 100, 110, ref.data(), true), std::runtime_error);

  Haplotype a("AAAA", 4), b("CCC", 3), r("GGGGG", 5);
  r.isRef = true;
  a.score = b.score = 1.0;
  EXPECT_TRUE(haplotypeLess(&r, &a));
  EXPECT_TRUE(haplotypeLess(&b, &a));  // equal score: shorter first
  b.score = 0.5;
  EXPECT_TRUE(haplotypeLess(&a, &b));  // higher score first
  // A sort needs a strict order, so a haplotype must not come before itself.
  EXPECT_FALSE(haplotypeLess(&a, &a));
}

TEST(FeatureGraphAssembler, DebugDumps) {
  std::string ref = randomBases(200, 32);
  SyntheticRegion region(ref, {});
  SyntheticHaplotype alt = applyVariants(ref, {{100, ref.substr(100, 1), other(ref[100])}});
  auto reads = sampleReads({applyVariants(ref, {}), alt}, 80, 30, 0, 5);
  ClipSet set(reads, region.start);
  FeatureGraphOptions opts;
  // The second argument is 4 here and 0 in assembleFG; the dumps below are expected at 4.
  FeatureGraphAssembler fg(&opts, 4);
  AssembledHaplotypes out;
  std::string err = stderrOf([&] { fg.assemble(*region.refHap, set.clips, out); });
  // The SNP at offset 100 of the region is reported by its reference position, 10100.
  EXPECT_NE(err.find("Features at chr20:10100("), std::string::npos);
  EXPECT_NE(err.find("haplotype: bases="), std::string::npos);
  EXPECT_NE(err.find("total haplotype: 2 \n"), std::string::npos);
  EXPECT_NE(err.find("select 2 haplotypes\nhaplotype 0 : bases="), std::string::npos);
}
