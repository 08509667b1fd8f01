/*
 * Runs the read-threading assembler from input to haplotypes and checks what it keeps, skips and
 * logs. Each test follows the same order: settings make an assembler, addReads turns clips, the
 * reference haplotype and optional given alleles into a sequence set, and assemble, where it is
 * called, threads that set and fills the output. Most inputs are synthetic regions built from a
 * random reference; the mate test builds its two clips by hand. Debug output is captured from
 * stderr and searched for expected text.
 */
#include "algo/assembly/readthreading/read_threading_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "algo/assembly/read_test_support.h"
#include "algo/assembly/synthetic_region.h"
#include "readdata/align/input_header.h"
#include "test_support.h"

using namespace asmtest;

TEST(ReadThreadingAssembler, AReferenceShorterThanEveryKGivesOnlyTheReference) {
  std::string ref = randomBases(20, 1);  // shorter than 25, not than 10
  SyntheticRegion region(ref, {});
  ReadThreadingSettings s;
  s.kmerSizes = {25, 30};
  ReadThreadingAssembler a(s);
  auto set = a.addReads(region.sequences, *region.refHap, {});
  AssembledHaplotypes out;
  a.assemble(*set, *region.refHap, out);
  // Status-0 results count as results: no retries, and none is filed.
  EXPECT_TRUE(a.triedKmerSizes.empty());
  EXPECT_TRUE(out.results.empty());
  ASSERT_EQ(out.haplotypes.size(), 1u);
  // refHaplotype is the same object as the first list entry, not a separate copy.
  EXPECT_EQ(out.refHaplotype, out.haplotypes[0]);
  EXPECT_EQ(a.toString(), "ReadThreadingAssembler{kmerSizes=[25 30 ]}");
}

TEST(ReadThreadingAssembler, OnlyResultsThatGaveAHaplotypeAreFiled) {
  std::string ref = randomBases(300, 2);
  // The replacement base depends on the reference base, so the variant is a real change whatever
  // randomBases returns.
  SyntheticHaplotype alt = applyVariants(ref, {{150, ref.substr(150, 1), ref[150] == 'A' ? "C" : "A"}});
  SyntheticRegion region(ref, sampleReads({applyVariants(ref, {}), alt}, 100, 30, 0, 8));
  ReadThreadingAssembler a({});
  auto set = a.addReads(region.sequences, *region.refHap, {});
  AssembledHaplotypes out;
  a.assemble(*set, *region.refHap, out);
  // k = 10 finds the SNP first; k = 25 finds it again and adds nothing.
  ASSERT_EQ(out.haplotypes.size(), 2u);
  EXPECT_EQ(std::string(out.haplotypes[1]->bases, out.haplotypes[1]->len), alt.bases);
  // A substitution keeps the length, so the whole haplotype aligns as a single 300-base match.
  EXPECT_EQ(out.haplotypes[1]->cigar.toString(), "300M");
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results.begin()->first, 10);
  EXPECT_LT(out.haplotypes[1]->score, 0.0);
  EXPECT_EQ(out.haplotypes[1]->loc.start, region.start);
}

TEST(ReadThreadingAssembler, GivenAllelesOutweighReads) {
  std::string ref = randomBases(300, 3);
  // Reads show only the reference; a given allele still makes its path.
  SyntheticRegion region(ref, sampleReads({applyVariants(ref, {})}, 100, 30, 0, 9));
  SyntheticHaplotype given = applyVariants(ref, {{140, ref.substr(140, 3), ""}});
  Haplotype givenHap(given.bases.data(), given.bases.size());
  ReadThreadingAssembler a({});
  auto set = a.addReads(region.sequences, *region.refHap, {&givenHap});
  // The reference comes first in the set and given alleles follow it, so index 1 is the given
  // deletion. The size is asserted first because the next lines index into the set.
  ASSERT_GE(set->sequences.size(), 2u);
  EXPECT_EQ(set->sequences[1].count, 1000);
  EXPECT_STREQ(set->sequences[1].name, "activeAllele");
  // The allele is filed under the reference's sample key, as it belongs to no read's sample.
  EXPECT_EQ(set->sequences[1].sampleKey, set->sequences[0].sampleKey);
  AssembledHaplotypes out;
  a.assemble(*set, *region.refHap, out);
  std::vector<std::string> held = heldBases(out);
  // The reads contain no trace of the deletion, so this haplotype can only come from the given
  // allele.
  EXPECT_NE(std::find(held.begin(), held.end(), given.bases), held.end());
}

TEST(ReadThreadingAssembler, ClipsOfOverlappingMatesAndTheDebugListing) {
  std::string ref = randomBases(120, 4);
  Haplotype refHap(ref.data(), ref.size());
  refHap.isRef = true;
  ReadGroup rg;
  rg.sample = "S1";
  // Mates over 10..70 and 40..100 that disagree at 55.
  std::string b1 = ref.substr(10, 60), b2 = ref.substr(40, 60);
  // Base 15 of the second mate lies at 40 + 15 = 55, which is base 45 of the first.
  b2[15] = b2[15] == 'A' ? 'C' : 'A';
  TestRead r1("pair", 10, "60M", b1), r2("pair", 40, "60M", b2);
  r1.readGroup = r2.readGroup = &rg;
  std::vector<ReadClip> clips = {wholeClip(r1), wholeClip(r2)};
  // These pointers refer to elements of the vector, so it must not grow or be reallocated after
  // this point.
  clips[0].mate = &clips[1];
  clips[1].mate = &clips[0];
  // The overlap runs from 40 to 70: it starts at base 30 of the first mate and base 0 of the
  // second, and is 30 bases long.
  clips[0].mateOffset = 30;
  clips[1].mateOffset = 0;
  clips[0].overlapLength = clips[1].overlapLength = 30;
  ReadThreadingSettings s;
  // With this limit the agreeing overlap bases, at quality 20, stay usable while the disagreeing
  // one, at 0, ends a run.
  s.minBaseQuality = 10;
  ReadThreadingAssembler a(s);
  std::unique_ptr<AssemblyReadSet> set;
  std::string listing = stderrOf([&] { set = a.addReads(clips, refHap, {}, stderr); });
  // The disagreeing base has quality 0 in both mates: each read is cut there.
  std::vector<std::pair<int, int>> runs;
  // Index 0 is the reference, 1 and 2 come from the first mate, 3 and 4 from the second. Each pair
  // is a run's length and its offset in the read: cutting 60 bases at 45 leaves 45 from 0 and 14
  // from 46. The subtraction works because the set points into the reads' own bases, so the reads
  // must outlive it.
  for (size_t i = 1; i < set->sequences.size(); ++i)
    runs.emplace_back(set->sequences[i].stop - set->sequences[i].start,
                      static_cast<int>(set->sequences[i].bases - (i < 3 ? r1.bases : r2.bases)));
  EXPECT_EQ(runs, (std::vector<std::pair<int, int>>{{45, 0}, {14, 46}, {15, 0}, {44, 16}}));
  EXPECT_EQ(set->sequences[1].sampleKey, rg.sample);
  // rfind with position 0 tests for a prefix. Position 10 is listed as 11, counting from one, and
  // the bases appear whole, not cut into runs.
  EXPECT_EQ(listing.rfind("sorted read clips : \nS1 0:11:pair\n" + b1 + " Q:", 0), 0u);
  // Quality 20 ('5') where the mates agree, 0 ('!') where they differ.
  EXPECT_NE(listing.find(std::string(15, '?') + std::string(15, '5') + "!" + std::string(14, '5')),
            std::string::npos);
}

TEST(ReadThreadingAssembler, AFailingKIsSkippedAndLoggedOnlyInDebug) {
  std::string ref = randomBases(300, 5);
  SyntheticRegion region(ref, sampleReads({applyVariants(ref, {})}, 100, 10, 0, 1));
  ReadThreadingSettings s;
  s.kmerSizes = {0, 25};  // k = 0 throws "bad minkKmerSize"
  for (int debug : {0, 1}) {
    s.debugFlags = debug;
    std::string err = stderrOf([&] {
      ReadThreadingAssembler a(s);
      auto set = a.addReads(region.sequences, *region.refHap, {});
      AssembledHaplotypes out;
      a.assemble(*set, *region.refHap, out);
      // The size that threw is left out of the tried list, and the loop still goes on to 25.
      EXPECT_EQ(a.triedKmerSizes, std::vector<int>{25});
    });
    // The message must appear exactly when the debug flag is set.
    EXPECT_EQ(err.find("bad minkKmerSize") != std::string::npos, debug != 0) << err;
  }
}

TEST(ReadThreadingAssembler, DebugFlagDumpsGraphsUnderTheirNames) {
  std::string ref = randomBases(120, 6);
  SyntheticRegion region(ref, sampleReads({applyVariants(ref, {})}, 60, 10, 0, 1));
  ReadThreadingSettings s;
  // A single size means every dump name searched for below carries 25.
  s.kmerSizes = {25};
  s.debugFlags = 4;
  std::string err = stderrOf([&] {
    ReadThreadingAssembler a(s);
    auto set = a.addReads(region.sequences, *region.refHap, {});
    AssembledHaplotypes out;
    a.assemble(*set, *region.refHap, out);
  });
  // Each name is the region's span, the k-mer size and the step. Requiring digraph on the next
  // line shows that a graph was written under the name, not just the name itself.
  for (const char* step : {"0.0.raw_readthreading_graph", "0.0.pruneLowWeightChains",
                           "0.0.recoverDanglingTails", "0.0.recoverDanglingHeads",
                           "0.1.cleaned_readthreading_graph", "0.1.initial_seqgraph",
                           "0.2.initial_seqgraph"})
    EXPECT_NE(err.find(std::string("chr20:10000-10120-sequenceGraph.25.") + step + ".dot\ndigraph"),
              std::string::npos)
        << step;
  EXPECT_NE(err.find("sequenceGraph.25.5.final.dot\n"), std::string::npos);
}
