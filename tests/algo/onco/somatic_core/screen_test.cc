// The fixed quality-30 screen, the read filter of the pair HMM, region
// ownership, task split, poor reads, entropy and the k-mer list.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algo/onco/somatic_core/somatic_caller.h"
#include "algo/onco/somatic_core/somatic_engine.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"

namespace {

// The counts and the ALT fraction are filled in before the first observation is added. At least
// one read is needed, since 0 / 0 would make the fraction NaN.
LocusTally tumor(int ref, int alt) {
  LocusTally t;
  t.tumorRef = ref;
  t.tumorAlt = alt;
  t.tumorFrac = double(alt) / (ref + alt);
  for (int i = 0; i < ref; ++i) addTumorObservation(t, false);
  for (int i = 0; i < alt; ++i) addTumorObservation(t, true);
  return t;
}

TEST(SomaticScreen, TumorLod) {
  // The non-reference term is e/3 in both models: 19/1 stays below the
  // default min_init_tumor_lod 4.0, 18/2 passes. (With (1 - e)/3 in the
  // alt model 19/1 would give 2.62 and 18/2 5.33.)
  struct Case {
    int ref, alt;
    double lod;
  };
  // For 19/1 the ALT fraction is 0.05 and e is 0.001. Each REF read costs the ALT model
  // log10((0.95 * 0.999 + 0.05 * e/3) / 0.999) = -0.0223, and the ALT read adds log10((0.05 *
  // 0.999 + 0.95 * e/3) / (e/3)) = 2.1784, so the sum is 2.1784 - 19 * 0.02227 = 1.755.
  for (const Case& c : {Case{19, 1, 1.7553}, Case{18, 2, 4.1326}, Case{17, 3, 6.7614}}) {
    const LocusTally t = tumor(c.ref, c.alt);
    EXPECT_NEAR(t.tumorAltLL - t.tumorRefLL, c.lod, 1e-3) << c.ref << "/" << c.alt;
  }
}

TEST(SomaticScreen, NormalLod) {
  struct Case {
    int ref, alt;
    double lod;
  };
  // Each REF read adds 0.3009 in favour of the reference model, so three give 0.9027. Each ALT
  // read takes away 3.3006, the gap between -3.4771 and -0.1765 (columns 2 and 6 of the quality
  // table): 60/3 gives 18.053 - 9.902 = 8.151.
  for (const Case& c : {Case{3, 0, 0.9027}, Case{4, 0, 1.2035}, Case{60, 4, 4.8507}, Case{60, 3, 8.1513}}) {
    LocusTally t;
    for (int i = 0; i < c.ref; ++i) addNormalObservation(t, false);
    for (int i = 0; i < c.alt; ++i) addNormalObservation(t, true);
    EXPECT_NEAR(t.normalRefLL - t.normalHetLL, c.lod, 1e-3) << c.ref << "/" << c.alt;
    EXPECT_EQ(t.normalAlt, c.alt);
  }
}

TEST(SomaticScreen, QualityTable) {
  // The table is flat with seven columns for each quality, so row 30 starts at 30 * 7. Column 2 is
  // the log of e/3: -3 for e = 0.001, less log10(3) = 0.4771.
  const double* q = oncoQualTable().data() + 30 * 7;
  EXPECT_DOUBLE_EQ(q[0], std::log10(1 - 0.001));
  EXPECT_NEAR(q[1], -0.3013, 1e-4);
  EXPECT_DOUBLE_EQ(q[2], -3 - 0.47712125471966244);
  EXPECT_DOUBLE_EQ(q[3], 1 - 0.001);
  EXPECT_DOUBLE_EQ(q[4], 0.001 / 3);
  EXPECT_NEAR(q[6], -0.1765, 1e-4);
  EXPECT_EQ(oncoQualTable().size(), size_t(257 * 7));
  const uint8_t* codes = oncoBaseCodeTable();
  // The sum 6 fits the codes 0 to 3 in any order. Lower-case bases share code 4 with N, so they do
  // not count as A, C, G or T.
  EXPECT_EQ(codes['A'] + codes['C'] + codes['G'] + codes['T'], 6);
  for (char c : {'N', 'a', 'c', '-'}) EXPECT_EQ(codes[uint8_t(c)], 4) << c;
}

// The clip and the read point at members of this same object, so a copy would still point into the
// original. The clip starts at 5 to make its length differ from `readEnd`.
struct ClipRead {
  ReadGroup group;
  Read read;
  ReadClip clip;
  ClipRead(int sample, int length, int mapq, bool badMate) {
    group.sampleIndex = sample;
    read.readGroup = &group;
    read.mapq = uint8_t(mapq);
    // `extFlags` holds the flag bits from 16 up, hence the shift.
    read.extFlags = badMate ? uint8_t(READ_FLAG_BAD_MATE >> 16) : 0;
    clip.read = &read;
    clip.readStart = 5;
    clip.readEnd = 5 + length;
  }
};

TEST(SomaticScreen, PrefilterClip) {
  const int normal = 1, minMapQual = 20;
  struct Case {
    int sample, length, mapq;
    bool badMate, usable;
  };
  // For the normal sample only the 30-base minimum decides: mapping quality 0 and a bad mate are
  // both accepted. The tumour sample also needs mapping quality 20 or more and no bad mate.
  const Case cases[] = {
      {1, 29, 0, false, false}, {1, 30, 0, false, true},   {1, 30, 0, true, true},
      {0, 29, 60, false, false}, {0, 30, 60, false, true}, {0, 30, 19, false, false},
      {0, 30, 20, false, true},  {0, 30, 60, true, false}, {-1, 30, 60, false, true},
  };
  for (const Case& c : cases) {
    ClipRead r(c.sample, c.length, c.mapq, c.badMate);
    EXPECT_EQ(clipUsable(r.clip, normal, minMapQual), c.usable)
        << c.sample << " " << c.length << " " << c.mapq << " " << c.badMate;
  }
}

TEST(SomaticScreen, RegionOwnership) {
  // Shard [1000, 2000); the last accepted region [990, 1100) unless said.
  struct Case {
    uint32_t b, e, pb, pe;
    bool owned;
  };
  // An empty previous region, [1000, 1000), stands for nothing accepted yet. A region that starts
  // at or past the shard's end is owned only when it begins exactly where the accepted one ended,
  // so a chain of touching regions stays with one shard.
  const Case cases[] = {
      {900, 1000, 1000, 1000, false},  // ends at the shard's begin
      {900, 1001, 1000, 1000, true},   // one base later
      {1500, 1600, 1000, 1000, true},
      {2000, 2100, 1000, 1000, false},  // at the end, nothing to continue
      {2000, 2100, 1900, 2000, true},   // continues the accepted region
      {2100, 2200, 1900, 2000, false},  // leaves a gap
      {1999, 2100, 1900, 1999, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shardOwnsRegion(c.b, c.e, 1000, 2000, c.pb, c.pe), c.owned) << c.b << "-" << c.e;
  // Shard ending at 1000: [990, 1100) starts inside, [1100, 1300)
  // continues it, [1350, 1400) does not.
  EXPECT_TRUE(shardOwnsRegion(990, 1100, 0, 1000, 0, 0));
  EXPECT_TRUE(shardOwnsRegion(1100, 1300, 0, 1000, 990, 1100));
  EXPECT_FALSE(shardOwnsRegion(1350, 1400, 0, 1000, 1100, 1300));
}

TEST(SomaticScreen, PairHMMTaskSplit) {
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  // The arguments are the cells allowed per task, the cells per item and the item count: 12800 /
  // 10 = 1280 items per task, so 2000 items split into 1280 and 720.
  EXPECT_EQ(pairHMMTaskRanges(12800, 10, 2000), (Ranges{{0, 1280}, {1280, 2000}}));
  EXPECT_EQ(pairHMMTaskRanges(12800, 10, 1000), (Ranges{{0, 1000}}));  // 10000 cells fit
  EXPECT_EQ(pairHMMTaskRanges(12800, 10, 1280), (Ranges{{0, 1280}}));
  // A limit of 0 turns splitting off and gives one range with all the items.
  EXPECT_EQ(pairHMMTaskRanges(0, 10, 2000), (Ranges{{0, 2000}}));
  // Rounding up lets a task pass the limit: 3 items of 3 cells make 9, against 7.
  EXPECT_EQ(pairHMMTaskRanges(7, 3, 5), (Ranges{{0, 3}, {3, 5}}));  // ceil(7 / 3)
  EXPECT_TRUE(pairHMMTaskRanges(12800, 10, 0).empty());
}

TEST(SomaticScreen, PoorRead) {
  // 100 bases: -4 * min(ceil(2.0), 2.0) = -8.
  EXPECT_DOUBLE_EQ(poorReadThreshold(100, 2.0), -8);
  // The allowance grows by 0.02 per base, rounded up, until the second argument caps it: 300 bases
  // would give 6, but the cap 1.5 leaves -4 * 1.5 = -6.
  EXPECT_DOUBLE_EQ(poorReadThreshold(30, 2.0), -4);  // ceil(0.6)
  EXPECT_DOUBLE_EQ(poorReadThreshold(300, 1.5), -6);
  // The best value of the row is compared and the test is strict: exactly -8 is kept, the next
  // double below it is poor.
  const double atThreshold[] = {-20, -8};
  const double below[] = {-20, std::nextafter(-8.0, -9.0)};
  EXPECT_FALSE(isPoorRow(atThreshold, 2, -8));
  EXPECT_TRUE(isPoorRow(below, 2, -8));
}

TEST(SomaticScreen, Entropy) {
  // Haplotype counts 5, 3, 2, one poor read and one unscored read.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> rows;
  std::vector<ReadClip> clips;
  Read read;
  // Adds a row and its clip together, because rows and clips are matched by position. The clip's
  // 100 bases put the poor-read threshold at -8, so the row of -9 values counts as poor.
  auto add = [&](std::vector<double> row) {
    rows.insert(rows.end(), row.begin(), row.end());
    ReadClip c;
    c.read = &read;
    c.readEnd = 100;
    clips.push_back(c);
  };
  for (int i = 0; i < 5; ++i) add({-1, -3, -3});
  for (int i = 0; i < 3; ++i) add({-3, -1, -3});
  for (int i = 0; i < 2; ++i) add({-3, -3, -1});
  add({-9, -9, -9});
  add({nan, 0, 0});
  EntropyCounts counts;
  ASSERT_TRUE(calcEntropy({0, 1, 2}, rows, clips, 2.0, counts));
  // Twelve rows go in, but the one with NaN is left out of the total. Diploid is the sum of the
  // two best supported haplotypes, 5 + 3.
  EXPECT_EQ(counts.total, 11);
  EXPECT_EQ(counts.poor, 1);
  EXPECT_EQ(counts.diploid, 8);
  const double N = 11;
  // The poor read counts as a class of its own, with share 1/11, next to the three haplotypes. The
  // logs are natural, which gives about 1.24.
  EXPECT_NEAR(counts.entropy, -(5 / N * std::log(5 / N) + 3 / N * std::log(3 / N) + 2 / N * std::log(2 / N)) -
                                  std::log(1 / N) / N,
              1e-12);
  // A tie within 1e-6 stays with the haplotype visited first.
  std::vector<double> tie = {-1, -1 + 5e-7};
  std::vector<ReadClip> one(clips.begin(), clips.begin() + 1);
  ASSERT_TRUE(calcEntropy({1, 0}, tie, one, 2.0, counts));
  EXPECT_EQ(counts.diploid, 1);
  EXPECT_DOUBLE_EQ(counts.entropy, 0);
  // Two haplotypes: diploid is everything but the poor reads.
  std::vector<double> two = {-1, -2, -9, -9};
  std::vector<ReadClip> pair(clips.begin(), clips.begin() + 2);
  ASSERT_TRUE(calcEntropy({0, 1}, two, pair, 2.0, counts));
  EXPECT_EQ(counts.diploid, 1);
  EXPECT_EQ(counts.poor, 1);
  // The only read is unscored, so there is no total to divide by and the function returns false.
  std::vector<double> none = {nan, 0};
  EXPECT_FALSE(calcEntropy({0, 1}, none, one, 2.0, counts));
}

TEST(SomaticScreen, KmerSizes) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> sizes;
  };
  // A leading plus appends to the existing 10 and 25; without it the list is replaced. Numbers
  // follow the C prefixes, so 0x10 is 16 and 010 is 8. Sizes run from 3 to 250 inclusive, and one
  // trailing comma is accepted while an empty entry in the middle is not.
  const Case cases[] = {
      {"+35", true, {10, 25, 35}}, {"21,31", true, {21, 31}}, {"0x10", true, {16}}, {"010", true, {8}},
      {"3,250,", true, {3, 250}},  {"10a", false, {}},        {"10,,25", false, {}}, {"2", false, {}},
      {"251", false, {}},          {"-5", false, {}},         {"+0", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> sizes{10, 25};
    EXPECT_EQ(parseSomaticKmerSizes(c.text, sizes), c.ok) << c.text;
    // After a failed parse the content of `sizes` is left unchecked.
    if (c.ok) {
      EXPECT_EQ(sizes, c.sizes) << c.text;
    }
  }
}

TEST(SomaticScreen, BuildVariants) {
  // Reference ACGTACGTAC at 100. Haplotype 1: the SNP G>T at 102 with two
  // bases inserted after it (one entry, the larger REF and ALT counts);
  // haplotype 2: an N at 105 (no event).
  const char* refBases = "ACGTACGTAC";
  Haplotype ref(refBases, 10);
  ref.loc.start = 100;
  ref.loc.end = 110;
  ref.isRef = true;
  ref.cigar.append(10, BAM_CMATCH);
  const char* oneBases = "ACTGGTACGTAC";
  Haplotype one(oneBases, 12);
  one.loc = ref.loc;
  // 3M2I7M consumes the same 10 reference bases as `ref` but 12 haplotype bases. The insertion GG
  // is anchored on the base at 102, where the SNP also lies, so the merged event is REF G and ALT
  // TGG.
  one.cigar.append(3, BAM_CMATCH);
  one.cigar.append(2, BAM_CINS);
  one.cigar.append(7, BAM_CMATCH);
  const char* twoBases = "ACGTANGTAC";
  Haplotype two(twoBases, 10);
  two.loc = ref.loc;
  two.cigar.append(10, BAM_CMATCH);
  std::vector<const Haplotype*> haps = {&ref, &one, &two};
  SomaticAssemblyCaller::VarMap events;
  std::vector<Allele> alleles;
  buildVariants(ref, haps, events, alleles, false);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events.count(102), 1u);
  const auto& e = events[102];
  ASSERT_EQ(e.size(), 1u);
  // This is the index into `haps`, where 0 is the reference.
  EXPECT_EQ(e[0].haplotype, 1);
  EXPECT_EQ(std::string(e[0].ref.seq, size_t(e[0].ref.len)), "G");
  EXPECT_EQ(e[0].alt.len, 3);
  // One allele comes back per haplotype, in the order of `haps`, and `refSuffix` is set on the
  // reference one.
  ASSERT_EQ(alleles.size(), 3u);
  EXPECT_EQ(alleles[0].refSuffix, 1);
  EXPECT_EQ(alleles[1].refSuffix, 0);
  EXPECT_EQ(alleles[1].len, 12);
  // Given-only keeps events at known starts alone.
  SomaticAssemblyCaller::VarMap given;
  // The map passed in is empty, so there is no known start and the event at 102 is dropped.
  buildVariants(ref, haps, given, alleles, true);
  EXPECT_TRUE(given.empty());
}

}  // namespace

namespace {

TEST(SomaticPriors, ByAlleleCount) {
  for (double h : {0.001, 0.000125}) {
    const std::vector<std::vector<double>> p = buildSomaticPriors(h);
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(p[0].size(), 3u);
    ASSERT_EQ(p[1].size(), 5u);
    // Entry i > 0 holds log10(h / i), and entry 0 takes the remaining probability. For h = 0.001
    // the three-entry vector leaves 1 - 0.001 - 0.0005 = 0.9985.
    EXPECT_DOUBLE_EQ(p[0][1], std::log10(h));
    EXPECT_DOUBLE_EQ(p[0][2], std::log10(h / 2));
    EXPECT_DOUBLE_EQ(p[0][0], std::log10(1 - 1.5 * h));
    EXPECT_DOUBLE_EQ(p[1][4], std::log10(h / 4));
    EXPECT_NEAR(p[1][0], std::log10(1 - h * (1 + 1.0 / 2 + 1.0 / 3 + 1.0 / 4)), 1e-15);
    // Each vector is a distribution.
    for (const std::vector<double>& v : p) {
      double sum = 0;
      for (double x : v) sum += std::pow(10.0, x);
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
  }
}

}  // namespace
