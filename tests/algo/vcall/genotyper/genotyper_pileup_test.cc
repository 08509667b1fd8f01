// The likelihood table, the adapter clip, the pileup of single reads and
// overlapping mates, and the indel candidate thresholds.

#include <gtest/gtest.h>

#include <cmath>

#include "algo/vcall/genotyper/genotyper_rig.h"

namespace {

using gtest_rig::Rig;
using gtest_rig::randomBases;
using gtest_rig::samLine;

Genotyper::LookupTable& tableOf(int ploidy) {
  static std::map<int, std::unique_ptr<Genotyper::LookupTable>> tables;
  auto& t = tables[ploidy];
  if (!t) {
    t = std::make_unique<Genotyper::LookupTable>();
    GenotyperParam p;
    p.ploidy = ploidy;
    t->init(p);
  }
  return *t;
}

TEST(GenotyperTable, StrideAndDiploidAndHaploidRows) {
  for (auto [ploidy, stride] : {std::pair{1, 4}, {2, 10}, {3, 20}, {4, 36}})
    EXPECT_EQ(tableOf(ploidy).stride, stride) << ploidy;

  // Diploid, quality 30, base A (code 0): AA, CC and AC in GenotypeIndex order.
  const double e = 0.001;
  const double* row = tableOf(2).single(30, 0);
  EXPECT_NEAR(row[0], std::log10(0.9999 * (1 - e) + 0.0001 * e / 3), 1e-12);  // AA
  const double cc = std::log10(0.9999 * e / 3 + 0.0001 / 3 * (1 - e) + 2 * 0.0001 / 3 * e / 3);
  EXPECT_NEAR(row[2], cc, 1e-12);  // CC
  EXPECT_LT(row[1], row[0]);       // AC lies between
  EXPECT_GT(row[1], row[2]);

  // Haploid: log10(1 - e) for the base read, log10(e / 3) for the others.
  const double* h = tableOf(1).single(20, 2);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(h[k], k == 2 ? std::log10(0.99) : std::log10(0.01 / 3), 1e-12);

  // A joint row whose second quality is 0 carries only the first read.
  for (int q : {17, 30, 41})
    for (int b1 = 0; b1 < 4; ++b1)
      for (int b2 = 0; b2 < 4; ++b2) {
        const double* pr = tableOf(2).pair(q, 0, b1, b2);
        const double* single = tableOf(2).single(q, b1);
        for (int g = 0; g < 10; ++g) EXPECT_NEAR(pr[g], single[g], 1e-12);
      }
  EXPECT_EQ(tableOf(1).pairRows.size(), 0u);
}

TEST(GenotyperTable, RowAdditionMatchesPlainSum) {
  for (int stride : {4, 10, 36}) {
    std::vector<double> sum(static_cast<size_t>(stride), 1.5);
    std::vector<double> row(static_cast<size_t>(stride));
    for (int i = 0; i < stride; ++i) row[size_t(i)] = -0.25 * i;
    addLikelihoodRow(sum.data(), row.data(), stride);
    for (int i = 0; i < stride; ++i) EXPECT_DOUBLE_EQ(sum[size_t(i)], 1.5 - 0.25 * i) << stride;
  }
}

TEST(GenotyperPileup, AdapterClip) {
  struct Case {
    const char* what;
    uint16_t flag;
    int32_t pos, end, matePos, insert;
    uint32_t begin, endOut;
  } cases[] = {
      {"forward, fragment 80 from its start", 0x1 | 0x20, 100, 250, 100, 80, 100, 180},
      {"forward, fragment 150: no clip", 0x1 | 0x20, 100, 250, 100, 150, 100, 250},
      {"forward, fragment 100 (the bound)", 0x1 | 0x20, 100, 250, 100, 100, 100, 200},
      {"insert size 0 never clips", 0x1 | 0x20, 100, 250, 100, 0, 100, 250},
      {"same strands: no clip", 0x1, 100, 250, 100, 80, 100, 250},
      {"mate unmapped: no clip", 0x1 | 0x8 | 0x20, 100, 250, 100, 80, 100, 250},
      {"not paired: no clip", 0x20, 100, 250, 100, 80, 100, 250},
      {"reverse read starting before its mate", 0x1 | 0x10, 90, 240, 120, -150, 120, 240},
  };
  for (const Case& c : cases) {
    Read r;
    r.flag = c.flag;
    r.pos = c.pos;
    r.end = c.end;
    r.matePos = c.matePos;
    r.insertSize = c.insert;
    uint32_t b = 0, e = 1000;
    clipAdapter(r, b, e);
    EXPECT_EQ(b, c.begin) << c.what;
    EXPECT_EQ(e, c.endOut) << c.what;
  }
}

// Reads on a 400-base reference:
//   a pair overlapping on [130, 150), base qualities 40, mapping quality 60;
//   a single read with one base of quality 10 at 205;
//   a single read without base qualities over [250, 280);
//   a pair of a 30-base fragment whose forward read runs 20 bases into the
//   adapter (its bases past 330 do not count).
struct PileupFixture : Rig {
  static std::string sam(const std::string& ref) {
    const std::string q50(50, 'I'), q30(30, 'I');
    std::string low(30, 'I');
    low[5] = '+';  // quality 10
    std::string s;
    s += samLine("p1", 99, 101, 60, "50M", "=\t131\t80\t" + ref.substr(100, 50) + "\t" + q50);
    s += samLine("p1", 147, 131, 60, "50M", "=\t101\t-80\t" + ref.substr(130, 50) + "\t" + q50);
    s += samLine("lowq", 0, 201, 60, "30M", "*\t0\t0\t" + ref.substr(200, 30) + "\t" + low);
    s += samLine("noqual", 0, 251, 60, "30M", "*\t0\t0\t" + ref.substr(250, 30) + "\t*");
    s += samLine("ad", 99, 301, 60, "50M", "=\t301\t30\t" + ref.substr(300, 50) + "\t" + q50);
    s += samLine("ad", 147, 301, 60, "30M", "=\t301\t-30\t" + ref.substr(300, 30) + "\t" + q30);
    return s;
  }
  PileupFixture() : Rig(randomBases(400, 5), sam(randomBases(400, 5)), {}) {}
};

TEST(GenotyperPileup, DepthAndRowsOfSinglesPairsAndClips) {
  PileupFixture f;
  const uint32_t b = 0, c = 400;
  f.window(b, c);
  std::list<Read*> rest = f.reads, pairs;
  extractOverlappingPairs(rest, pairs);
  ASSERT_EQ(pairs.size(), 4u);
  f.engine->pileupReads(rest, b, c);
  f.engine->pileupPairs(pairs, b, c);
  const Genotyper::LookupTable& t = f.algo->table;
  auto code = [&](uint32_t x) { return baseCode[uint8_t(f.ref[x])]; };
  auto rowIs = [&](uint32_t x, const double* expected) {
    for (int g = 0; g < 10; ++g) EXPECT_NEAR(f.sum(b, x)[g], expected[g], 1e-9) << "at " << x;
  };
  auto rowIsZero = [&](uint32_t x) {
    for (int g = 0; g < 10; ++g) EXPECT_EQ(f.sum(b, x)[g], 0.0) << "at " << x;
  };
  // One mate alone: one single row, depth 1.
  EXPECT_EQ(f.depth(b, 110), 1);
  rowIs(110, t.single(40, code(110)));
  // Both mates over one template base: depth 2 and one joint row.
  for (uint32_t x : {130u, 140u, 149u}) {
    EXPECT_EQ(f.depth(b, x), 2);
    rowIs(x, t.pair(40, 40, code(x), code(x)));
  }
  EXPECT_EQ(f.depth(b, 150), 1);
  // Below the quality threshold: in the depth, not in the likelihoods.
  EXPECT_EQ(f.depth(b, 205), 1);
  rowIsZero(205);
  rowIs(204, t.single(40, code(204)));
  // Missing base qualities are no evidence, whatever the mapping quality.
  EXPECT_EQ(f.depth(b, 260), 1);
  rowIsZero(260);
  // The adapter read-through past the 30-base fragment is not counted.
  EXPECT_EQ(f.depth(b, 329), 2);
  EXPECT_EQ(f.depth(b, 330), 0);
  rowIsZero(340);
}

// A base whose effective quality, min(base quality, mapping quality),
// equals the minimum (17 by default) is evidence; one below it is not, but
// still counts in the depth. Where two mates overlap, a base below the
// minimum enters the joint row with quality 0.
TEST(GenotyperPileup, AQualityEqualToTheMinimumCounts) {
  const std::string ref = randomBases(400, 7);
  auto quals = [](int n, int at, int q) {
    std::string s(size_t(n), 'I');
    if (at >= 0) s[size_t(at)] = char(33 + q);
    return s;
  };
  std::string sam;
  sam += samLine("at", 0, 201, 60, "30M", "*\t0\t0\t" + ref.substr(200, 30) + "\t" + quals(30, 5, 17));
  sam += samLine("below", 0, 251, 60, "30M", "*\t0\t0\t" + ref.substr(250, 30) + "\t" + quals(30, 5, 16));
  sam += samLine("mq17", 0, 301, 17, "30M", "*\t0\t0\t" + ref.substr(300, 30) + "\t" + quals(30, -1, 0));
  sam += samLine("mq16", 0, 341, 16, "30M", "*\t0\t0\t" + ref.substr(340, 30) + "\t" + quals(30, -1, 0));
  // Mates overlapping on [130, 150): the first has 17 at 140, 16 at 145
  // and 17 at 148, where the second reads N; the second has 17 at 147,
  // where the first reads N.
  std::string q1 = quals(50, 40, 17), b1 = ref.substr(100, 50), q2 = quals(50, 17, 17), b2 = ref.substr(130, 50);
  q1[45] = char(33 + 16);
  q1[48] = char(33 + 17);
  b1[47] = 'N';
  b2[18] = 'N';
  sam += samLine("p1", 99, 101, 60, "50M", "=\t131\t80\t" + b1 + "\t" + q1);
  sam += samLine("p1", 147, 131, 60, "50M", "=\t101\t-80\t" + b2 + "\t" + q2);
  Rig f(ref, sam, {});
  ASSERT_EQ(f.algo->table.minBaseQual, 17);
  f.window(0, 400);
  std::list<Read*> rest = f.reads, pairs;
  extractOverlappingPairs(rest, pairs);
  ASSERT_EQ(pairs.size(), 2u);
  f.engine->pileupReads(rest, 0, 400);
  f.engine->pileupPairs(pairs, 0, 400);
  const Genotyper::LookupTable& t = f.algo->table;
  auto code = [&](uint32_t x) { return baseCode[uint8_t(ref[x])]; };
  const std::vector<double> zero(10, 0.0);
  const struct {
    const char* what;
    uint32_t at;
    int depth;
    const double* row;  // null: nothing added
  } rows[] = {
      {"base quality 17", 205, 1, t.single(17, code(205))},
      {"base quality 16", 255, 1, nullptr},
      {"mapping quality 17", 310, 1, t.single(17, code(310))},
      {"mapping quality 16", 350, 1, nullptr},
      {"overlapping mates, 17 and 40", 140, 2, t.pair(17, 40, code(140), code(140))},
      {"overlapping mates, 16 and 40", 145, 2, t.pair(0, 40, code(145), code(145))},
      {"overlapping mates, N and 17", 147, 2, t.single(17, code(147))},
      {"overlapping mates, 17 and N", 148, 2, t.single(17, code(148))},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(f.depth(0, row.at), row.depth) << row.what;
    const double* want = row.row ? row.row : zero.data();
    for (int g = 0; g < 10; ++g) EXPECT_NEAR(f.sum(0, row.at)[g], want[g], 1e-9) << row.what << " genotype " << g;
  }
}

// Reads of 60 bases over anchor x; `withDeletion` of them delete the two
// bases after x. `extra` reads cover x without the event.
std::string deletionSam(const std::string& ref, int x, int withDeletion, int total) {
  std::string s;
  const int start = x - 29;  // 0-based; 30 bases up to and including x
  for (int k = 0; k < total; ++k) {
    const std::string name = "r" + std::to_string(k);
    if (k < withDeletion) {
      const std::string seq = ref.substr(size_t(start), 30) + ref.substr(size_t(x + 3), 30);
      s += samLine(name, 0, start + 1, 60, "30M2D30M", "*\t0\t0\t" + seq + "\t" + std::string(60, 'I'));
    } else {
      s += samLine(name, 0, start + 1, 60, "62M", "*\t0\t0\t" + ref.substr(size_t(start), 62) + "\t" +
                                                     std::string(62, 'I'));
    }
  }
  return s;
}

TEST(GenotyperIndels, CandidateThresholds) {
  const std::string ref = randomBases(400, 9);
  struct Case {
    const char* what;
    int anchor, withDeletion, total;
    bool candidate;
  } cases[] = {
      {"5 of 8 reads", 150, 5, 8, true},
      {"5 of 20: exactly a quarter", 150, 5, 20, true},
      {"5 of 21: below a quarter", 150, 5, 21, false},
      {"4 of 8: not more than 4 reads", 150, 4, 8, false},
      {"anchor 79: too close to the start", 79, 6, 8, false},
      {"anchor 80", 80, 6, 8, true},
      {"anchor 319 (reference end 400)", 319, 6, 8, true},
      {"anchor 320", 320, 6, 8, false},
  };
  for (const Case& c : cases) {
    Rig rig(ref, deletionSam(ref, c.anchor, c.withDeletion, c.total), {"--ploidy", "1", "--var_type", "both"});
    rig.window(0, 400);
    rig.engine->findIndels(rig.reads, 0, 400);
    const auto it = rig.engine->indelAlleles.find(c.anchor);
    ASSERT_EQ(it != rig.engine->indelAlleles.end(), c.candidate) << c.what;
    if (c.candidate) {
      ASSERT_EQ(it->second.size(), 1u) << c.what;
      EXPECT_EQ(std::string(it->second[0].first.seq, size_t(it->second[0].first.len)),
                ref.substr(size_t(c.anchor + 1), 2));
      EXPECT_EQ(it->second[0].second.len, 0);
      EXPECT_TRUE(it->second[0].second.refSuffix & kAnchorFlag);
    }
    // The scratch counters are left zeroed for the SNP pileup.
    for (uint32_t x = 0; x < 400; ++x) ASSERT_EQ(rig.depth(0, x) + rig.deletions(0, x), 0) << c.what;
  }
}

}  // namespace

namespace {

std::string text(const Allele& a) { return std::string(a.seq, size_t(a.len)); }

TEST(GenotyperGiven, RecordsAreFiledWhereTheirTrimmedSiteLies) {
  const std::string ref = randomBases(400, 13);
  auto other = [&](size_t i) { return std::string(1, ref[i] == 'A' ? 'C' : 'A'); };
  auto third = [&](size_t i) { return std::string(1, ref[i] == 'G' ? 'T' : 'G'); };
  TempDir vcfDir;
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=400>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  auto rec = [&](int pos1, const std::string& r, const std::string& a, const std::string& filter) {
    vcf += "c1\t" + std::to_string(pos1) + "\t.\t" + r + "\t" + a + "\t.\t" + filter + "\t.\n";
  };
  rec(50, ref.substr(49, 3), ref.substr(49, 1) + ref.substr(51, 1), "PASS");  // suffix trim: REF 2, ALT 1
  rec(60, ref.substr(59, 1), other(59), "LowQual");                             // not taken
  rec(70, ref.substr(69, 1), "<DEL>", ".");                                     // no usable ALT
  rec(80, ref.substr(79, 1), other(79), "PASS");                                // first at 80 wins
  rec(80, ref.substr(79, 1), third(79), "PASS");
  rec(99, ref.substr(98, 3), ref.substr(98, 1) + other(99) + ref.substr(100, 1), "PASS");  // SNP at 100
  rec(150, ref.substr(149, 2), other(149) + other(150), "PASS");               // MNP: not callable
  rec(160, ref.substr(159, 1), "N", "PASS");                                    // no base code
  const std::string path = vcfDir.write("given.vcf", vcf);
  test_support::runCommand("bgzip -f '" + path + "' && tabix -p vcf '" + path + ".gz'");

  Rig rig(ref, "", {"--given", path + ".gz", "--var_type", "both", "--ploidy", "1"});
  Genotyper::Engine& e = *rig.engine;
  e.given->setContig("c1");
  uint32_t b = 0, c = 99;
  ASSERT_TRUE(e.fetchGiven(b, c));
  EXPECT_EQ(b, 49u);
  EXPECT_EQ(c, 80u);
  ASSERT_EQ(e.indelAlleles.count(49), 1u);
  EXPECT_EQ(text(e.indelAlleles[49][0].first), ref.substr(49, 2));
  EXPECT_EQ(text(e.indelAlleles[49][0].second), ref.substr(49, 1));
  EXPECT_EQ(e.indelAlleles[49][0].second.refSuffix, 0);
  EXPECT_EQ(e.givenRefSites.count(69), 1u);
  EXPECT_EQ(e.givenRefSites.count(59), 0u);
  ASSERT_EQ(e.givenSnpAlleles.count(79), 1u);
  ASSERT_EQ(e.givenSnpAlleles[79].size(), 1u);
  EXPECT_EQ(text(e.givenSnpAlleles[79][0].second), other(79));
  // The record at 99 trims to 100 (0-based 99): not this window's.
  EXPECT_EQ(e.givenSnpAlleles.count(98) + e.givenSnpAlleles.count(99), 0u);

  b = 99, c = 200;
  ASSERT_TRUE(e.fetchGiven(b, c));
  EXPECT_EQ(b, 99u);
  EXPECT_EQ(c, 160u);
  ASSERT_EQ(e.givenSnpAlleles.count(99), 1u);
  EXPECT_EQ(text(e.givenSnpAlleles[99][0].first), ref.substr(99, 1));
  EXPECT_EQ(text(e.givenSnpAlleles[99][0].second), other(99));
  EXPECT_EQ(e.givenRefSites.count(159), 1u);  // an N ALT cannot be genotyped
  // Reported: the <DEL> at 70, the MNP and the N ALT.
  EXPECT_EQ(rig.algo->givenNotCalled, 3u);

  b = 200, c = 400;
  EXPECT_FALSE(e.fetchGiven(b, c));
}

}  // namespace
