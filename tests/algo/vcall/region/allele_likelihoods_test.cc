#include "algo/vcall/region/allele_likelihoods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// A site at 104 of the reference ACGTACGTACGT (at 100) with three
// haplotypes: 0 the reference, 1 with A>T, 2 with A>G.
struct SiteFixture {
  AssemblyTask task;
  std::vector<VarEntry> entries{{1, "A", "T"}, {2, "A", "G"}};

  SiteFixture() {
    task.padded = GenomeLoc{0, 100, 112, "c"};
    const std::string ref = "ACGTACGTACGT";
    task.refBases.assign(ref.begin(), ref.end());
  }
};

// Reads are scored at the site when their clip, widened by the clipped
// ends and 2 bases, reaches it; an allele takes the best score of its
// haplotypes and <NON_REF> the second best of the alleles.
TEST(AlleleLikelihoods, ReadByAllele) {
  SiteFixture f;
  RegionSite site;
  ASSERT_TRUE(collectSiteAlleles(f.task, 104, f.entries, 3, false, true, site));
  ASSERT_EQ(site.alleles.size(), 2u);
  EXPECT_EQ(site.alleles[0].bases, "T");
  EXPECT_EQ(site.alleles[1].bases, "G");
  EXPECT_EQ(site.refHaps, std::vector<int>{0});
  EXPECT_EQ(site.A, 3u);  // T, G, <NON_REF>

  struct Case {
    const char* what;
    uint32_t refStart, refEnd;
    int32_t readStart, readEnd, length;
    std::vector<double> hap;      // H = 3 scores
    std::vector<double> allele;   // REF, T, G, <NON_REF>; empty: NaN row
  };
  const Case cases[] = {
      {"over the site", 100, 110, 0, 10, 10, {-1, -3, -2}, {-1, -3, -2, -2}},
      {"clip's last base 2 before the site", 90, 103, 0, 13, 13, {-1, -3, -2}, {-1, -3, -2, -2}},
      {"clip's last base 3 before the site", 90, 102, 0, 12, 12, {-1, -3, -2}, {}},
      {"clipped bases reach the site", 90, 100, 0, 10, 13, {-4, 0, -2}, {-4, 0, -2, -2}},
      {"clip starts 2 after the site", 106, 116, 0, 10, 10, {-1, -3, -2}, {-1, -3, -2, -2}},
      {"clip starts 3 after the site", 107, 117, 0, 10, 10, {-1, -3, -2}, {}},
      {"an unscored read", 100, 110, 0, 10, 10, {kNaN, 0, 0}, {}},
      {"equal best scores", 100, 110, 0, 10, 10, {-1, -1, -5}, {-1, -1, -5, -1}},
  };
  std::vector<Read> reads(std::size(cases));
  std::vector<ReadClip> clips;
  std::vector<double> readHap;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    reads[i].length = c.length;
    ReadClip clip;
    clip.read = &reads[i];
    clip.refStart = c.refStart;
    clip.refEnd = c.refEnd;
    clip.readStart = c.readStart;
    clip.readEnd = c.readEnd;
    clips.push_back(clip);
    readHap.insert(readHap.end(), c.hap.begin(), c.hap.end());
  }
  readAlleleLikelihoods(site, clips, readHap, 3, true);
  ASSERT_EQ(site.readAllele.size(), clips.size() * 4);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const double* row = site.readAllele.data() + i * 4;
    if (cases[i].allele.empty()) {
      for (int a = 0; a < 4; ++a) EXPECT_TRUE(std::isnan(row[a]));
    } else {
      EXPECT_EQ(std::vector<double>(row, row + 4), cases[i].allele);
    }
  }

  // Without <NON_REF> the rows hold REF and the ALTs only; with one allele
  // <NON_REF> has no second best.
  RegionSite plain;
  ASSERT_TRUE(collectSiteAlleles(f.task, 104, f.entries, 3, false, false, plain));
  EXPECT_EQ(plain.A, 2u);
  readAlleleLikelihoods(plain, {clips[0]}, {-1, -3, -2}, 3, false);
  EXPECT_EQ(plain.readAllele, (std::vector<double>{-1, -3, -2}));
  RegionSite lone;  // a reference-only given site
  ASSERT_TRUE(collectSiteAlleles(f.task, 104, {{-1, "A", ""}}, 3, false, true, lone));
  EXPECT_EQ(lone.A, 1u);
  readAlleleLikelihoods(lone, {clips[0]}, {-1, -3, -2}, 3, true);
  EXPECT_EQ(lone.readAllele, (std::vector<double>{-1, kMinusInf}));
}

// The entries of a site: extended to its longest REF, merged by their
// bases, and with given alleles only the given ones make the site.
TEST(AlleleLikelihoods, SiteAllelesFromEntries) {
  SiteFixture f;
  struct Case {
    const char* what;
    std::vector<VarEntry> entries;
    bool given;
    bool made;
    std::vector<std::string> alleles;  // bases/refSuffix/haplotypes
    std::vector<int> refHaps;
  };
  const Case cases[] = {
      {"two SNPs", {{1, "A", "T"}, {2, "A", "G"}}, false, true, {"T/0/1", "G/0/2"}, {0}},
      {"one SNP on two haplotypes", {{1, "A", "T"}, {2, "A", "T"}}, false, true, {"T/0/12"}, {0}},
      {"a deletion and a SNP", {{1, "ACG", "A"}, {2, "A", "T"}}, false, true, {"A/0/1", "TCG/2/2"}, {0}},
      {"an assembled indel takes the reference anchor", {{1, "AC", "GGC", true}}, false, true, {"AGC/0/1"}, {0, 2}},
      {"given: assembled entries only join", {{-1, "A", "T"}, {1, "A", "T"}, {2, "A", "G"}}, true, true,
       {"T/0/1"}, {0}},
      {"given: a longer assembled REF is left out", {{-1, "A", "T"}, {1, "ACG", "A"}}, true, true, {"T/0/"},
       {0, 2}},
      {"given: no given entry, no site", {{1, "A", "T"}}, true, false, {}, {}},
      {"no entries, no site", {}, false, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegionSite site;
    ASSERT_EQ(collectSiteAlleles(f.task, 104, c.entries, 3, c.given, false, site), c.made);
    if (!c.made) continue;
    std::vector<std::string> alleles;
    for (const SiteAllele& a : site.alleles) {
      std::string haps;
      for (int h : a.haplotypes) haps += std::to_string(h);
      alleles.push_back(a.bases + "/" + std::to_string(a.refSuffix) + "/" + haps);
    }
    EXPECT_EQ(alleles, c.alleles);
    EXPECT_EQ(site.refHaps, c.refHaps);
  }
}

// The best supported ALTs stay with their columns (the earlier on a tie);
// <NON_REF> always stays.
TEST(AlleleLikelihoods, KeepBestAlleles) {
  struct Case {
    int maxAlts;
    bool nonRef;
    std::vector<std::string> kept;
    std::vector<double> rows;
  };
  // Three ALTs over two reads; the second read is not counted.
  const std::vector<double> rows = {-5, -3, -1, -3, -9,  kNaN, 0, 0, 0, 0};
  const Case cases[] = {
      {0, true, {"C", "G", "T"}, rows},
      {3, true, {"C", "G", "T"}, rows},
      {2, true, {"C", "G"}, {-5, -3, -1, -9, kNaN, 0, 0, 0}},
      {1, true, {"G"}, {-5, -1, -9, kNaN, 0, 0}},
      {1, false, {"G"}, {-5, -1, kNaN, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxAlts) + (c.nonRef ? " with <NON_REF>" : ""));
    RegionSite site;
    for (const char* b : {"C", "G", "T"}) site.alleles.push_back(SiteAllele{b, 0, {}, false});
    site.A = 3 + (c.nonRef ? 1 : 0);
    if (c.nonRef) {
      site.readAllele = rows;
    } else {  // the same rows without the last column
      site.readAllele = {-5, -3, -1, -3, kNaN, 0, 0, 0};
    }
    keepBestAlleles(site, 2, c.maxAlts, c.nonRef);
    std::vector<std::string> kept;
    for (const SiteAllele& a : site.alleles) kept.push_back(a.bases);
    EXPECT_EQ(kept, c.kept);
    ASSERT_EQ(site.readAllele.size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i)
      if (std::isnan(c.rows[i]))
        EXPECT_TRUE(std::isnan(site.readAllele[i])) << i;
      else
        EXPECT_EQ(site.readAllele[i], c.rows[i]) << i;
  }
}

}  // namespace
