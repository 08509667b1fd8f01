// The read-threading assembler on synthetic regions: the true haplotypes
// must be among those it assembles, with and without sequencing errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembly/synthetic_region.h"

using namespace asmtest;

namespace {

const int kLength = 300;

struct Scenario {
  const char* name;
  std::string ref;
  std::vector<std::vector<Variant>> haplotypes;  // per haplotype (empty: reference)
};

std::string other(char c) { return std::string(1, c == 'A' ? 'G' : 'A'); }

std::vector<Scenario> scenarios() {
  const std::string ref = randomBases(kLength, 20240611);
  auto del = [&](int pos, int n) { return Variant{pos, ref.substr(pos, n), ""}; };
  auto ins = [&](int pos, int n) { return Variant{pos, "", randomBases(n, 7 + n)}; };
  // A microsatellite (CA)x8 in the middle of the reference, expanded to x12.
  std::string strRef = ref.substr(0, 140) + "CACACACACACACACA" + ref.substr(156);
  return {
      {"SNP", ref, {{}, {{150, ref.substr(150, 1), other(ref[150])}}}},
      {"insertion 1", ref, {{}, {ins(150, 1)}}},
      {"insertion 5", ref, {{}, {ins(150, 5)}}},
      {"insertion 20", ref, {{}, {ins(150, 20)}}},
      {"insertion 50", ref, {{}, {ins(150, 50)}}},
      {"deletion 1", ref, {{}, {del(150, 1)}}},
      {"deletion 5", ref, {{}, {del(150, 5)}}},
      {"deletion 20", ref, {{}, {del(140, 20)}}},
      {"deletion 50", ref, {{}, {del(125, 50)}}},
      {"two phased hets", ref,
       {{}, {{120, ref.substr(120, 1), other(ref[120])}, {170, ref.substr(170, 1), other(ref[170])}}}},
      {"compound het", ref, {{{150, ref.substr(150, 1), other(ref[150])}}, {del(144, 5)}}},
      {"STR expansion", strRef, {{}, {Variant{156, "", "CACACACA"}}}},
  };
}

}  // namespace

TEST(ReadThreadingRecovery, TrueHaplotypesAreAssembled) {
  for (double errorRate : {0.0, 0.01}) {
    for (const Scenario& s : scenarios()) {
      std::vector<SyntheticHaplotype> haps;
      for (const auto& v : s.haplotypes) haps.push_back(applyVariants(s.ref, v));
      SyntheticRegion region(s.ref, sampleReads(haps, 100, 30, errorRate, 99));
      std::vector<std::string> held = assembleRegion(region);
      ASSERT_FALSE(held.empty());
      EXPECT_EQ(held[0], s.ref) << s.name;
      for (const SyntheticHaplotype& h : haps)
        EXPECT_NE(std::find(held.begin(), held.end(), h.bases), held.end())
            << s.name << " at error rate " << errorRate << ": " << held.size() << " haplotypes";
      // Without errors only the true haplotypes and their recombinations
      // come out. (At 30x and 1% a few errors recur in two reads and survive
      // pruning as candidates; the likelihoods drop them later.)
      if (errorRate == 0) {
        EXPECT_LE(held.size(), 4u) << s.name;
      }
    }
  }
}

TEST(ReadThreadingRecovery, RepeatedReferenceKmersTriggerLargerK) {
  // A 30-base segment occurs twice in the reference: every 10- and 25-mer
  // inside it repeats, so both configured sizes are refused and k = 35 is
  // the first to give a graph.
  std::string ref = randomBases(kLength, 5);
  ref.replace(200, 30, ref.substr(60, 30));
  SyntheticHaplotype alt = applyVariants(ref, {{150, ref.substr(150, 1), other(ref[150])}});
  SyntheticRegion region(ref, sampleReads({applyVariants(ref, {}), alt}, 100, 30, 0.0, 3));
  std::vector<int> tried;
  std::vector<std::string> held = assembleRegion(region, {}, &tried);
  EXPECT_EQ(tried, (std::vector<int>{10, 25, 35}));
  EXPECT_NE(std::find(held.begin(), held.end(), alt.bases), held.end());

  // A 90-base duplicate defeats k = 35 .. 75; the last retry, 85, allows
  // repeated reference k-mers and skips the complexity test.
  std::string dup = randomBases(kLength, 6);
  dup.replace(200, 90, dup.substr(20, 90));
  SyntheticRegion hard(dup, sampleReads({applyVariants(dup, {})}, 100, 30, 0.0, 4));
  assembleRegion(hard, {}, &tried);
  EXPECT_EQ(tried, (std::vector<int>{10, 25, 35, 45, 55, 65, 75, 85}));
  // Without any retry nothing but the reference comes out.
  ReadThreadingSettings noRetry;
  noRetry.kmerRetries = 0;
  EXPECT_EQ(assembleRegion(hard, noRetry, &tried), std::vector<std::string>{dup});
  EXPECT_EQ(tried, (std::vector<int>{10, 25}));
}

TEST(ReadThreadingRecovery, SameHaplotypesInTheSameOrderOnAnyThreadCount) {
  std::vector<Scenario> all = scenarios();
  std::vector<SyntheticRegion> regions;
  regions.reserve(all.size());
  for (const Scenario& s : all) {
    std::vector<SyntheticHaplotype> haps;
    for (const auto& v : s.haplotypes) haps.push_back(applyVariants(s.ref, v));
    regions.emplace_back(s.ref, sampleReads(haps, 100, 30, 0.01, 17));
  }
  std::vector<std::vector<std::string>> once;
  for (const SyntheticRegion& r : regions) once.push_back(assembleRegion(r));
  for (int threads : {2, 4}) {
    std::vector<std::vector<std::string>> got(regions.size());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (size_t i = t; i < regions.size(); i += threads) got[i] = assembleRegion(regions[i]);
      });
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(got, once) << threads << " threads";
  }
  for (size_t i = 0; i < regions.size(); ++i) EXPECT_EQ(assembleRegion(regions[i]), once[i]) << i;
}
