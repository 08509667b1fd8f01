// The standard annotations, one table of cases per annotator family, on
// hand-made calls, reads and clips.

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "algo/vcall/annotators/annotation_stats.h"
#include "algo/vcall/core/vcall_test_support.h"

namespace {

using vcalltest::annotator;
using vcalltest::Call;
using vcalltest::FakeRead;
using vcalltest::Samples;

// Reads and clips that outlive the calls of one case.
struct Reads {
  // The sample index passed to add and clip picks an entry here, so it must stay below 12.
  // Declared before the reads, the entries are destroyed after them.
  Samples rg{12};
  // Held by pointer because the pileup and the clips keep raw addresses of the read inside each
  // element; those addresses stay valid when the vector grows.
  std::vector<std::unique_ptr<FakeRead>> reads;
  // A 10-base read from `pos` with `base` at `site`, in the pileup.
  Read* add(Call& c, int pos, int site, char base, int mapq, int sample = 0, int baseQual = 30,
            bool reverse = false) {
    // The site must fall inside the 10 bases, so site - pos has to be 0 to 9: a read from 95
    // carries its base for site 100 at index 5.
    std::string seq(10, 'A');
    seq[size_t(site - pos)] = base;
    reads.push_back(std::make_unique<FakeRead>(pos, "10M", seq, mapq, rg[sample], reverse, baseQual));
    // The call gets a bare pointer and does not own the read, so this Reads object has to live
    // until the annotators have run.
    c.pileup.push_back(&reads.back()->read);
    return &reads.back()->read;
  }
  // A clip with its likelihood row (one value per allele).
  void clip(Call& c, std::vector<double> row, int mapq, int sample = 0, bool reverse = false,
            int pos = 95) {
    // The bases are all A whatever allele the clip stands for. Which allele it supports comes from
    // the likelihood row alone.
    reads.push_back(std::make_unique<FakeRead>(pos, "10M", std::string(10, 'A'), mapq, rg[sample],
                                               reverse));
    ReadClip clip;
    clip.read = &reads.back()->read;
    // The clip spans the whole 10-base read, so nothing is trimmed from it.
    clip.readStart = 0;
    clip.readEnd = 10;
    c.clips.push_back(clip);
    // Rows lie end to end in one flat vector, in the same order as the clips. A row therefore
    // needs one value for the reference and one per alternate, dropped ones included, or later
    // clips would read shifted values.
    c.clipRows.insert(c.clipRows.end(), row.begin(), row.end());
  }
};

// One row of a table. The setup has to call write itself, after setting likelihoods and reads,
// because runCases goes straight from setup to the annotators.
struct Case {
  const char* what;
  std::function<void(Call&, Reads&)> setup;  // builds the call and writes its columns
  std::map<std::string, std::string> expect;  // INFO key -> joined values, "<absent>" or "<present>"
  // Passed on to the annotator builders; with 1 the tables below expect raw, mergeable values
  // instead of final ones.
  int gvcf = 0;
  // Reaches the default call or the make function, which may ignore it, as the lambdas below do.
  int samples = 1;
};

// Runs every case on a fresh SNP call (or `make`) with the annotators of the
// enabled names, one per builder, in list order.
void runCases(const std::vector<std::string>& names, const std::vector<std::string>& formatNames,
              const std::vector<Case>& cases,
              std::function<Call*(int samples)> make = nullptr) {
  for (const Case& c : cases) {
    // The pointer returned by make is owned from here on. A new call per case keeps INFO values of
    // one case from leaking into the next.
    std::unique_ptr<Call> call(make ? make(c.samples) : new Call(c.samples, "A", {"C"}, 100));
    // Lives to the end of the loop body, so the raw pointers stored by setup are still good while
    // the annotators run.
    Reads reads;
    c.setup(*call, reads);
    // The annotators work on one shared record and context, so a later one sees what an earlier
    // one added or removed.
    for (auto& a : vcalltest::family(names, formatNames, c.gvcf)) a->annotate(call->record, call->ctx);
    for (const auto& [key, value] : c.expect) {
      // "<present>" is for values that a case does not pin down. "<absent>" needs no branch, since
      // info returns that very text for a missing key.
      if (value == "<present>")
        EXPECT_NE(call->info(key.c_str()), "<absent>") << c.what << ": " << key;
      else
        EXPECT_EQ(call->info(key.c_str()), value) << c.what << ": " << key << " in " << call->line();
    }
  }
}


// Covers the annotators that depend on called genotypes and on mapping quality 0. Genotype
// likelihoods are log10 values in the order 0/0, 0/1, 1/1, and three equal ones make a no-call.
TEST(Annotations, AlleleCountsGqStatisticsAndMq0) {
  const std::vector<Case> cases = {
      {"only sample is a no-call",
       [](Call& c, Reads&) { c.set(0, {0, 0, 0}); c.write(); },
       {{"NCC", "1"}, {"AN", "<absent>"}, {"AC", "<absent>"}, {"MLEAC", "<absent>"},
        {"GQ_MEAN", "<absent>"}}},
      {"0/1 and 1/1",
       [](Call& c, Reads&) {
         // Sample 0 is 0/1 with GQ 50, sample 1 is 1/1 with GQ 40. That gives AC 1 + 2 = 3 of AN
         // 4, a mean of 45 and a spread of sqrt((25 + 25) / 1) = 7.07.
         c.set(0, {-5, 0, -5});
         c.set(1, {-9, -4, 0});
         // The estimated count is supplied by the caller, not derived from the genotypes: 3 of 4
         // alleles gives MLEAF 0.750. The next case leaves it out, and MLEAC is then absent.
         c.counts.mleCounts = {3};
         c.write();
       },
       {{"AN", "4"}, {"AC", "3"}, {"AF", "0.750"}, {"MLEAC", "3"}, {"MLEAF", "0.750"},
        {"NCC", "0"}, {"GQ_MEAN", "45.00"}, {"GQ_STDDEV", "7.07"}},
       0, 2},
      {"one GQ: a mean and no spread",
       [](Call& c, Reads&) { c.set(0, {-5, 0, -5}); c.write(); },
       {{"GQ_MEAN", "50.00"}, {"GQ_STDDEV", "<absent>"}, {"MLEAC", "<absent>"}}},
      {"mapping quality 0 in the pileup, one read cut off by its adapter clip",
       [](Call& c, Reads& r) {
         c.set(0, {-5, 0, -5});
         // The reads at 95 and 96 are the two that count. The one at 97 covers the site too, but
         // has mapping quality 60.
         r.add(c, 95, 100, 'C', 0);
         r.add(c, 96, 100, 'A', 0);
         r.add(c, 97, 100, 'A', 60);
         // Its bases run from 91 to 100, so it reaches the site only before clipping. A fragment
         // of 5 ends at 91 + 5 = 96, which leaves the site uncovered.
         Read* cut = r.add(c, 91, 100, 'A', 0);
         cut->flag = 0x1 | 0x20;  // forward, mate reverse, fragment of 5
         cut->matePos = 90;
         cut->insertSize = 5;
         r.add(c, 101, 101, 'A', 0);  // starts after the site
         c.write(true);
       },
       {{"MQ0", "2"}}},
      {"no read over the site",
       [](Call& c, Reads& r) { c.set(0, {-5, 0, -5}); r.add(c, 50, 55, 'A', 0); c.write(true); },
       {{"MQ0", "<absent>"}}},
  };
  // One set of annotators serves all the cases of the table, so a case also proves that the keys
  // it expects absent are not written by a neighbour.
  runCases({"AN", "AC", "AF", "MLEAC", "MLEAF", "CCC", "NCC", "GQ_MEAN", "GQ_STDDEV", "MQ0"}, {},
           cases);

  // Dropped first alternate: one value per list, from allele 2.
  runCases({"AN", "AC", "AF", "MLEAC", "MLEAF"}, {},
           {{"dropped first alternate",
             [](Call& c, Reads&) {
               // Dropping comes before write, which fixes the columns. The six likelihoods still
               // cover both alternates in the order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, so the last one
               // makes the sample homozygous for G.
               c.drop(0);
               c.set(0, {-9, -9, -9, -3, -9, 0});
               // One estimate per original alternate. C's 1 is skipped and G's 2 is reported, over
               // 2 alleles: MLEAF 1.000.
               c.counts.mleCounts = {1, 2};
               c.write();
             },
             {{"AC", "2"}, {"AF", "1.000"}, {"MLEAC", "2"}, {"MLEAF", "1.000"}, {"AN", "2"}}}},
           [](int) { return new Call(1, "A", {"C", "G"}); });

  // Indels of a pileup caller without clips: 0 whatever the reads; clips
  // count unless marked unused with a positive NaN.
  runCases({"MQ0"}, {},
           {{"indel without clips",
             [](Call& c, Reads& r) { c.set(0, {-5, 0, -5}); r.add(c, 95, 100, 'A', 0); c.write(true); },
             {{"MQ0", "0"}}},
            {"clips",
             [](Call& c, Reads& r) {
               c.set(0, {-5, 0, -5});
               // Of the four clips, the first and third count. The second has a positive NaN in
               // front and is unused, the third's NaN is negative and does not exclude it, and the
               // fourth has mapping quality 60.
               r.clip(c, {0, -1}, 0);
               r.clip(c, {NAN, 0}, 0);
               r.clip(c, {-NAN, 0}, 0);
               r.clip(c, {0, -1}, 60);
               // The first argument of write brings in the pileup, the second the clips; here only
               // the clips are used.
               c.write(false, true);
             },
             {{"MQ0", "2"}}}},
           [](int) { return new Call(1, "AT", {"A"}); });
}

// Covers depth and the values divided by it. Unless a case sets another, the site quality is 50,
// which is the numerator of the QD values below.
TEST(Annotations, CoverageAndMappingQuality) {
  const std::vector<std::string> all = {"DP", "MQ", "QD", "AS_MQ", "AS_QD"};
  const std::vector<Case> cases = {
      {"no read covers the site after adapter clipping",
       [](Call& c, Reads& r) {
         c.set(0, {-5, 0, -5});
         // The pileup is not empty, but its one read ends at 96 after clipping. DP is then left
         // out rather than written as 0, and the values that need a depth go with it.
         Read* cut = r.add(c, 91, 100, 'A', 60);
         cut->flag = 0x1 | 0x20;
         cut->matePos = 90;
         cut->insertSize = 5;
         c.write(true);
       },
       {{"DP", "<absent>"}, {"MQ", "<absent>"}, {"QD", "<absent>"}, {"AS_MQ", "<absent>"}}},
      {"mapping quality 255 counts in DP but not in MQ",
       [](Call& c, Reads& r) {
         c.set(0, {-5, 0, -5});
         // With both reads at 255 there is no usable mapping quality, so MQ is written as 0.00 and
         // not left out, while the depth still counts both.
         r.add(c, 95, 100, 'C', 255);
         r.add(c, 96, 100, 'A', 255);
         c.write(true);
       },
       {{"DP", "2"}, {"MQ", "0.00"}, {"AS_MQ", "0.00"}}},
      {"AD 10,1: no variant depth, yet the sample's depth feeds QD",
       [](Call& c, Reads& r) {
         c.set(0, {-5, 0, -5});
         // MQ is a root mean square: (10 * 900 + 3600) / 11 = 1145.45, whose root is 33.84. QD is
         // 50 / 11 = 4.55, over all 11 reads and not just the one with C.
         for (int i = 0; i < 10; ++i) r.add(c, 95, 100, 'A', 30);
         r.add(c, 95, 100, 'C', 60);
         c.counts.log10PosteriorAC0 = -4.4;
         c.write(true);
       },
       {{"DP", "11"}, {"MQ", "33.84"}, {"QD", "4.55"}, {"AS_QD", "<absent>"}, {"AS_MQ", "0.00"}}},
      {"AD 3,4: variant depth, AS_QD from the site posterior",
       [](Call& c, Reads& r) {
         c.set(0, {-5, 0, -5});
         // Seven reads in all give QD 50 / 7 = 7.14. AS_QD takes its numerator from the posterior
         // set below instead: 10 * 3.5 / 7 = 5.00.
         for (int i = 0; i < 3; ++i) r.add(c, 95, 100, 'A', 60);
         for (int i = 0; i < 4; ++i) r.add(c, 95, 100, 'C', 60);
         c.counts.log10PosteriorAC0 = -3.5;
         c.write(true);
       },
       {{"DP", "7"}, {"MQ", "60.00"}, {"QD", "7.14"}, {"AS_QD", "5.00"}}},
  };
  runCases(all, {}, cases);

  // GVCF: the summable raw forms.
  runCases({"DP", "MQ", "AS_MQ"}, {},
           {{"raw sums",
             [](Call& c, Reads& r) {
               c.set(0, {-5, 0, -5});
               // RAW_MQ adds up squares, 3600 + 2025 + 144 = 5769, so that sites can be merged by
               // plain addition and the root taken later. AS_RAW_MQ stays 0 for both alleles, as
               // there are no clips.
               r.add(c, 95, 100, 'A', 60);
               r.add(c, 95, 100, 'C', 45);
               r.add(c, 95, 100, 'C', 12);
               c.write(true);
             },
             {{"RAW_MQ", "5769.00"}, {"MQ", "<absent>"}, {"AS_RAW_MQ", "0.000|0.000"}, {"DP", "3"}},
             1}});

  // Joint calls of GVCF inputs: the merged raw values come in INFO/FORMAT.
  runCases(all, {},
           {{"MQ from the merged sums less the reference blocks' depth",
             [](Call& c, Reads&) {
               // Sample 0 is 0/0 and its MIN_DP of 10 comes off the depth: 36000 / (20 - 10) =
               // 3600, root 60. Sample 1 is 0/1, so its MIN_DP of 4 is not subtracted.
               c.set(0, {0, -5, -9});
               c.set(1, {-9, 0, -9});
               c.record.addInfo("DP", "%d", 20);
               c.record.addInfo("RAW_MQ", "%s", "36000.00");
               c.record.addInfo("AS_RAW_MQ", "%s", "1000|26000");
               c.record.addFormatInt("S0", "MIN_DP", 10);
               c.record.addFormatInt("S1", "MIN_DP", 4);
               // Two additions under one key build the list AD 3,6. AS_MQ divides C's raw sum by
               // its 6 reads, 26000 / 6, root 65.83, and QD uses only the variant sample's depth,
               // 50 / 9 = 5.56.
               c.record.addFormatInt("S1", "AD", 3);
               c.record.addFormatInt("S1", "AD", 6);
               c.record.addFormatInt("S1", "DP", 9);
               c.write();
             },
             {{"MQ", "60.00"}, {"DP", "20"}, {"RAW_MQ", "<absent>"}, {"AS_RAW_MQ", "<absent>"},
              {"AS_MQ", "65.83"}, {"QD", "5.56"}}},
            {"MQ over the depth the caller says is behind RAW_MQ, no block depth taken off",
             [](Call& c, Reads&) {
               c.set(0, {0, -5, -9});
               c.set(1, {-9, 0, -9});
               // This depth replaces the subtraction: 36000 / 10 gives 60. Taking DP less the
               // block's MIN_DP, 40 - 10, would give 34.64.
               c.ctx.rawMqDepth = 10;
               c.record.addInfo("DP", "%d", 40);
               c.record.addInfo("RAW_MQ", "%s", "36000.00");
               c.record.addFormatInt("S0", "MIN_DP", 10);
               c.write();
             },
             {{"MQ", "60.00"}, {"DP", "40"}, {"RAW_MQ", "<absent>"}}},
            {"an MQ already merged stays",
             [](Call& c, Reads&) {
               c.set(0, {0, -5, -9});
               // Recomputing from the raw sum would give sqrt(36000 / 20) = 42.43, so 41.00 shows
               // that the merged value was kept. The raw key is removed all the same.
               c.record.addInfo("MQ", "%s", "41.00");
               c.record.addInfo("DP", "%d", 20);
               c.record.addInfo("RAW_MQ", "%s", "36000.00");
               c.write();
             },
             {{"MQ", "41.00"}, {"RAW_MQ", "<absent>"}}},
            {"a negative raw sum has no root",
             [](Call& c, Reads&) {
               c.set(0, {0, -5, -9});
               c.record.addInfo("DP", "%d", 20);
               // The root of a negative mean is not a number, and such a value must not reach the
               // record, so no MQ is written.
               c.record.addInfo("RAW_MQ", "%s", "-5.00");
               c.write();
             },
             {{"MQ", "<absent>"}}}},
           [](int) { return new Call(2, "A", {"C"}); });

  // Pileup and clips with a 6-base deletion called 4 times: QD halved.
  for (bool withPileup : {false, true}) {
    // Deleting 6 of 7 reference bases, with both samples set to 1/1, gives the 4 called copies.
    Call c(2, "AAAAAAA", {"A"}, 100);
    Reads r;
    for (int s = 0; s < 2; ++s) {
      c.set(s, {-9, -4, 0});
      // Three clips per sample favour the deletion, for a depth of 6: 100 / 6 = 16.67. The pileup
      // read added below does not join that depth; with the pileup in use the result is halved to
      // 8.33.
      for (int k = 0; k < 3; ++k) r.clip(c, {-2, 0}, 60, s);
    }
    r.add(c, 95, 100, 'A', 60);  // the pileup needs a read over the site
    // Replaces the usual 50 and must be set before annotate, which reads it from the context.
    c.ctx.qual = 100;
    c.write(withPileup, true);
    auto a = annotator("QD", {"QD"});
    a->annotate(c.record, c.ctx);
    EXPECT_EQ(c.info("QD"), withPileup ? "8.33" : "16.67") << c.line();
  }
}

// Genotype-count oracle of the excess-heterozygosity test: mid-p over the
// exact distribution of heterozygote counts given the allele counts.
double excessHetOracle(int hom1, int het, int hom2) {
  const int n = hom1 + het + hom2;
  // A het holds one copy of each allele and a homozygote two of one, so rare + common is 2n. For
  // 10, 3, 2 that is 7 rare and 23 common copies.
  const int rare = het + 2 * std::min(hom1, hom2), common = het + 2 * std::max(hom1, hom2);
  // With 0 or 1 rare copies only one het count is possible. Half of its whole probability is 0.5,
  // which the phred scale turns into 3.0103.
  if (rare < 2) return 0.5;
  std::map<int, double> p;
  double total = 0;
  // Homozygotes use up rare copies in pairs, so the het count keeps the parity of the rare count.
  // With 7 rare copies it can be 1, 3, 5 or 7.
  for (int h = rare % 2; h <= rare; h += 2) {
    const int aa = (rare - h) / 2, bb = (common - h) / 2;
    // Works with logarithms because the factorials of the large tables, with over 100000
    // genotypes, would overflow a double.
    const double l = h * std::log(2.0) + std::lgamma(n + 1.0) - std::lgamma(h + 1.0) -
                     std::lgamma(aa + 1.0) - std::lgamma(bb + 1.0) + std::lgamma(rare + 1.0) +
                     std::lgamma(common + 1.0) - std::lgamma(2.0 * n + 1);
    p[h] = std::exp(l);
    total += p[h];
  }
  // Mid-p takes half of the observed table and all those with more hets. For 5, 0, 5 the observed
  // one has 252 / 184756, so the tail is about 0.9993.
  double tail = p[het] / 2;
  for (int h = het + 2; h <= rare; h += 2) tail += p[h];
  return tail / total;
}

TEST(Annotations, InbreedingAndExcessHeterozygosity) {
  auto calls = [](std::vector<std::vector<double>> gls) {
    // Captures the likelihoods by value, since the setup runs long after the call that made it has
    // returned.
    return [gls](Call& c, Reads&) {
      for (size_t s = 0; s < gls.size(); ++s) c.set(int(s), gls[s]);
      c.write();
    };
  };
  // Gaps of 10 in log10 leave practically no doubt about the genotype. Ten hets then stand against
  // 5 expected, 1 - 10 / 5 = -1, and five of each homozygote against the same 5, 1 - 0 / 5 = 1.
  const std::vector<double> homRef = {0, -10, -20}, het = {-10, 0, -10}, homAlt = {-20, -10, 0};
  auto repeat = [](std::vector<std::vector<double>> a, int n) {
    std::vector<std::vector<double>> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), a.begin(), a.end());
    return out;
  };
  const struct {
    // Sizes the call in the loop below, which does not read the samples field inside Case. It has
    // to match the number of likelihood rows in the setup.
    int samples;
    Case c;
  } cases[] = {
      {10, {"ten confident hets", calls(repeat({het}, 10)),
            {{"InbreedingCoeff", "-1.0000"}, {"AS_InbreedingCoeff", "-1.0000"}}}},
      {10, {"equal numbers of the two homozygotes", calls(repeat({homRef, homAlt}, 5)),
            {{"InbreedingCoeff", "1.0000"}, {"AS_InbreedingCoeff", "1.0000"}}}},
      {9, {"nine samples: only ExcessHet", calls(repeat({het}, 9)),
           {{"InbreedingCoeff", "<absent>"}, {"AS_InbreedingCoeff", "<absent>"},
            {"ExcessHet", "<present>"}}}},
      {10, {"all no-calls", calls(repeat({{0, 0, 0}}, 10)),
            {{"InbreedingCoeff", "<absent>"}, {"ExcessHet", "<absent>"}}}},
      {3, {"fewer than two rare copies", calls({het, homRef, homRef}), {{"ExcessHet", "3.0103"}}}},
      // A monomorphic call leaves the coefficients undefined: no value, no nan.
      {10, {"all hom-ref", calls(repeat({{0, -400, -400}}, 10)),
            {{"InbreedingCoeff", "<absent>"}, {"AS_InbreedingCoeff", "."}, {"ExcessHet", "3.0103"}}}},
  };
  for (const auto& [samples, c] : cases) {
    Call call(samples, "A", {"C"});
    Reads r;
    c.setup(call, r);
    // A single annotator, looked up by ExcessHet, writes all three keys. The list only says which
    // of them are enabled.
    auto a = annotator("ExcessHet", {"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    a->annotate(call.record, call.ctx);
    for (const auto& [key, value] : c.expect) {
      if (value == "<present>")
        EXPECT_NE(call.info(key.c_str()), "<absent>") << c.what;
      else
        EXPECT_EQ(call.info(key.c_str()), value) << c.what << ": " << key;
    }
  }

  // The exact test against the distribution written out.
  const int counts[][3] = {{5, 0, 5}, {10, 3, 2}, {0, 7, 0}, {3, 4, 3}, {1, 0, 0},
                           {40000, 30000, 40000}, {70000, 1, 70000}};
  // The tables include both edges. In 0, 7, 0 all are hets, so p is half of 128 / 3432, about
  // 0.0186; 1, 0, 0 has no rare copy; the last two test precision at large counts.
  for (const auto& k : counts) {
    const double p = excessHetPValue(k[0], k[1], k[2]);
    EXPECT_NEAR(p, excessHetOracle(k[0], k[1], k[2]), 1e-9 * std::max(1.0, p))
        << k[0] << " " << k[1] << " " << k[2];
  }

  // A het-non-ref call counts as one hom-alt genotype.
  Call multi(10, "A", {"C", "G"});
  // The fifth likelihood is genotype 1/2, so half the samples are C/G and the rest 0/0. Counting
  // 1/2 as a het would give 5 hets and a quite different coefficient.
  for (int s = 0; s < 10; ++s) multi.set(s, s < 5 ? std::vector<double>{-20, -20, -20, -20, 0, -20}
                                                  : std::vector<double>{0, -10, -20, -10, -20, -20});
  multi.write();
  auto a = annotator("ExcessHet", {"InbreedingCoeff", "ExcessHet"});
  a->annotate(multi.record, multi.ctx);
  // Counts 5 hom-ref, 0 het, 5 hom-alt: as inbred as it gets.
  EXPECT_EQ(multi.info("InbreedingCoeff"), "1.0000");
  char phred[32];
  // The same format as the annotation, because the comparison is between strings.
  std::snprintf(phred, sizeof phred, "%.4f", -10 * std::log10(excessHetOracle(5, 0, 5)));
  EXPECT_EQ(multi.info("ExcessHet"), phred);
}

// Covers the tests that compare reference reads with alternate reads. They need values on both
// sides: without one side there is no z value.
TEST(Annotations, RankSums) {
  const std::vector<std::string> names = {"BaseQRankSum", "MQRankSum", "ReadPosRankSum",
                                          "ClippingRankSum", "ReadPosEndDist", "NBQ",
                                          "AS_MQRankSum", "AS_BaseQRankSum"};
  const std::vector<Case> cases = {
      {"mapping qualities 0 and 255 enter no list",
       [](Call& c, Reads& r) {
         // Both C reads are shut out by their mapping quality, which leaves no alternate side.
         // Each read holds the site at index 5 of 10, and the nearer end is 9 - 5 = 4 bases away.
         c.set(0, {-5, 0, -5});
         r.add(c, 95, 100, 'C', 0);
         r.add(c, 95, 100, 'C', 255);
         r.add(c, 95, 100, 'A', 60);
         c.write(true);
       },
       {{"MQRankSum", "<absent>"}, {"ReadPosEndDist", "4.000"}, {"NBQ", "<absent>"}}},
      {"base quality 5 is not used, 6 is",
       [](Call& c, Reads& r) {
         c.set(0, {-5, 0, -5});
         // Only the read with quality 6 feeds NBQ, hence 6.000; with the other one the mean would
         // be lower. Index 5 and index 4 of 10 bases both fold to distance 4.
         r.add(c, 95, 100, 'C', 60, 0, 5);
         r.add(c, 96, 100, 'C', 60, 0, 6);
         c.write(true);
       },
       {{"ReadPosEndDist", "4.000"}, {"NBQ", "6.000"}}},
      {"two groups of mapping qualities",
       [](Call& c, Reads& r) {
         c.set(0, {-5, 0, -5});
         for (int q : {60, 60, 50}) r.add(c, 95, 100, 'A', q);
         for (int q : {20, 30}) r.add(c, 95, 100, 'C', q);
         c.write(true);
       },
       {{"MQRankSum", "<present>"}, {"BaseQRankSum", "<present>"}, {"AS_MQRankSum", "."}}},
  };
  // The third case is left to the block below, which reuses its setup and compares an exact z
  // value.
  runCases(names, {}, {cases[0], cases[1]});

  // The z values against the rank-sum test on the same histograms.
  {
    Call c(1, "A", {"C"});
    Reads r;
    cases[2].setup(c, r);
    auto a = annotator("MQRankSum", names);
    a->annotate(c.record, c.ctx);
    char z[32];
    // Histograms are pairs of value and count, the alternate reads first and the reference reads
    // second. Swapping them would turn the sign of z.
    std::snprintf(z, sizeof z, "%.3f", rankSumZ({{20, 1}, {30, 1}}, {{50, 1}, {60, 2}}));
    EXPECT_EQ(c.info("MQRankSum"), z);
    EXPECT_EQ(c.info("BaseQRankSum"), "0.000");  // all tied, never "-0.000"
    EXPECT_EQ(c.info("AS_MQRankSum"), ".");  // no histograms from a pileup: no value, not nan
    EXPECT_EQ(c.info("ClippingRankSum"), "<absent>");
  }

  // Folded positions and the NBQ window (base qualities max(offset, 6)).
  for (auto [offset, dist, nbq] : {std::tuple{50, "49.000", "50.000"},
                                   std::tuple{49, "49.000", "49.000"},
                                   std::tuple{2, "2.000", "6.125"}}) {
    Call c(1, "A", {"C"}, 100);
    Reads r;
    std::string seq(100, 'A');
    seq[size_t(offset)] = 'C';
    // Starting at 100 - offset puts the C on the site. The distance is min(offset, 99 - offset),
    // so 50 and 49 both fold to 49.
    r.reads.push_back(std::make_unique<FakeRead>(100 - offset, "100M", seq, 60, r.rg[0]));
    // Qualities rise with the index, so the mean shows which bases were averaged: five on either
    // side of the site. At offset 2 the window is cut to indexes 0 to 7, seven 6s and one 7, 49 /
    // 8 = 6.125.
    for (int i = 0; i < 100; ++i) r.reads.back()->quals[size_t(i)] = uint8_t(std::max(i, 6));
    c.pileup.push_back(&r.reads.back()->read);
    c.set(0, {-5, 0, -5});
    c.write(true);
    auto a = annotator("NBQ", {"ReadPosEndDist", "NBQ"});
    a->annotate(c.record, c.ctx);
    EXPECT_EQ(c.info("ReadPosEndDist"), dist) << offset;
    EXPECT_EQ(c.info("NBQ"), nbq) << offset;
  }

  // Clips: histograms per kept allele; GVCF writes them raw.
  runCases({"AS_MQRankSum", "AS_BaseQRankSum", "BaseQRankSum", "MQRankSum"}, {},
           {{"raw histograms",
             [](Call& c, Reads& r) {
               c.set(0, {-5, 0, -5});
               // The output lists value,count per allele, reference first, so these clips become
               // 60,3. The next two become 50,2.
               for (int i = 0; i < 3; ++i) r.clip(c, {0, -1}, 60);
               for (int i = 0; i < 2; ++i) r.clip(c, {-1, 0}, 50);
               r.clip(c, {-1, 0}, 255);
               // A margin of 0.1 between the alleles is below what counts as informative, so no 40
               // shows up in the histogram.
               r.clip(c, {-0.1, 0}, 40);  // not informative
               c.write(false, true);
             },
             {{"AS_RAW_MQRankSum", "60,3|50,2"}, {"AS_RAW_BaseQRankSum", "30,3|30,2"},
              {"AS_MQRankSum", "<absent>"}},
             1},
            {"no alternate-side values",
             [](Call& c, Reads& r) {
               c.set(0, {-5, 0, -5});
               // With reference clips only, the plain key is left out, while the AS_ keys keep
               // their place with a dot.
               for (int i = 0; i < 3; ++i) r.clip(c, {0, -1}, 60);
               c.write(false, true);
             },
             {{"BaseQRankSum", "<absent>"}, {"AS_BaseQRankSum", "."}, {"AS_MQRankSum", "."}}}});

  // Joint calls: the raw histograms come back as z values; the raw keys go.
  runCases({"AS_MQRankSum", "MQRankSum", "ReadPosRankSum"}, {},
           {{"from merged histograms",
             [](Call& c, Reads&) {
               c.set(0, {-5, 0, -5});
               c.record.addInfo("AS_RAW_MQRankSum", "%s", "60,3|50,2");
               // Its final form is not among the enabled names, yet the raw key must still go, as
               // it has no use in a finished call.
               c.record.addInfo("AS_RAW_BaseQRankSum", "%s", "1,1|2,2");
               c.write();
             },
             {{"AS_MQRankSum", "<present>"}, {"AS_RAW_MQRankSum", "<absent>"},
              {"AS_RAW_BaseQRankSum", "<absent>"}}},
            {"reference site of a joint call drops the raw keys",
             [](Call& c, Reads&) {
               // The alternates are cleared before set, because without them the sample has a
               // single genotype and a single likelihood.
               c.alts.clear();
               c.set(0, {0});
               // BaseQRankSum and NBQ are not enabled here either; the stale keys are removed
               // whatever the list of names says.
               for (const char* k : {"BaseQRankSum", "ReadPosRankSum", "AS_RAW_MQRankSum", "NBQ"})
                 c.record.addInfo(k, "%s", "1");
               c.write();
             },
             {{"BaseQRankSum", "<absent>"}, {"ReadPosRankSum", "<absent>"},
              {"AS_RAW_MQRankSum", "<absent>"}, {"NBQ", "<absent>"}}}});
}

TEST(Annotations, StrandBiasAndTheFisherTest) {
  // The tests themselves.
  int empty[4] = {0, 0, 0, 0};
  // An empty table is no evidence of bias: p is 1, which makes FS 0.
  EXPECT_EQ(fisherExactTwoSided(empty), 1.0);
  int empty2[4] = {0, 0, 0, 0};
  // One is added to each cell first, so even an empty table has an odds ratio of 1, and ln(1 + 1 /
  // 1) = 0.693.
  EXPECT_NEAR(symmetricOddsRatio(empty2), std::log(2.0), 1e-15);
  int big[4] = {500, 0, 0, 500};
  int scaled[4] = {100, 0, 0, 100};
  EXPECT_EQ(fisherExactTwoSided(big), fisherExactTwoSided(scaled));
  // The test scales the caller's array in place. Here 1000 reads shrink to 200, a factor of 5, so
  // code that still needs the original counts must pass a copy.
  EXPECT_EQ(big[0], 100);
  // Scaling starts above 400 reads: a table of exactly 400 is tested as it is.
  const struct {
    std::array<int, 4> table, tested;
  } sizes[] = {{{120, 80, 80, 120}, {120, 80, 80, 120}},
               {{121, 80, 80, 120}, {60, 39, 39, 59}}};
  // For 401 reads the factor is 401 / 200 = 2.005, and the results are cut down to whole numbers:
  // 121 becomes 60, 80 becomes 39 and 120 becomes 59.
  for (const auto& row : sizes) {
    int t[4] = {row.table[0], row.table[1], row.table[2], row.table[3]};
    int tested[4] = {row.tested[0], row.tested[1], row.tested[2], row.tested[3]};
    const double p = fisherExactTwoSided(t);
    EXPECT_EQ(std::vector<int>(t, t + 4), std::vector<int>(tested, tested + 4));
    EXPECT_EQ(p, fisherExactTwoSided(tested));
  }
  // Deep tables: the odds-ratio products need 64 bits.
  int deep[4] = {50000, 50000, 50000, 50000};
  // The cells are equal, so the ratio is 1 and the result ln 2. A product of 50001 * 50001 is
  // already beyond a signed 32-bit integer.
  EXPECT_NEAR(symmetricOddsRatio(deep), std::log(2.0), 1e-12);
  int deep2[4] = {60000, 40000, 40000, 60000};
  // The odds ratio plus its inverse makes the measure symmetric. The two strand ratios, smaller
  // over larger, are the same for both alleles here and cancel out.
  EXPECT_NEAR(symmetricOddsRatio(deep2),
              std::log((60001.0 * 60001 / (40001.0 * 40001) + 40001.0 * 40001 / (60001.0 * 60001)) *
                       (40001.0 / 60001) / (40001.0 / 60001)),
              1e-9);
  int small[4] = {3, 1, 1, 3};
  // Tables as extreme or more: (3,1,1,3), (4,0,0,4), (1,3,3,1), (0,4,4,0).
  EXPECT_NEAR(fisherExactTwoSided(small), (16 + 1 + 16 + 1) / 70.0, 1e-12);

  const std::vector<std::string> names = {"FS", "SOR", "AS_FS", "AS_SOR"};
  const std::vector<Case> cases = {
      {"seen reads that all fail: empty tables",
       [](Call& c, Reads& r) {
         c.set(0, {-5, 0, -5});
         // Mapping quality 0 shuts out this read and base quality 5 the next. The site was seen
         // all the same, so the values of an empty table are written; the next case, with no read
         // over the site, writes none.
         r.add(c, 95, 100, 'C', 0);
         r.add(c, 95, 100, 'C', 60, 0, 5);
         c.write(true);
       },
       {{"FS", "0.000"}, {"SOR", "0.693"}}},
      {"no read seen: nothing",
       [](Call& c, Reads& r) { c.set(0, {-5, 0, -5}); r.add(c, 50, 55, 'C', 60); c.write(true); },
       {{"FS", "<absent>"}, {"SOR", "<absent>"}}},
      {"a sample of two reads joins SOR only",
       [](Call& c, Reads& r) {
         c.set(0, {-5, 0, -5});
         r.add(c, 95, 100, 'A', 60);
         // One forward A and one reverse C make the table 1,0,0,1. With one added per cell the
         // ratio is 4, and ln(4 + 1 / 4) = 1.447.
         r.add(c, 95, 100, 'C', 60, 0, 30, true);
         c.write(true);
       },
       {{"FS", "0.000"}, {"SOR", "1.447"}}},
  };
  runCases(names, {}, cases);

  // Clips: SAC and SB per sample, AS_SB_TABLE in GVCF; a read informative
  // only for a dropped allele counts in SAC (best kept) but not in SB.
  auto clips = [](Call& c, Reads& r) {
    // G is dropped, but the clip rows keep three values, for A, C and G.
    c.drop(1);
    c.set(0, {-5, 0, -5, -9, -9, -9});
    // Ten forward and eight reverse reads for A, then three forward ones for C, give 10,8,3,0 in
    // the order reference forward, reference reverse, alternate forward, alternate reverse.
    for (int i = 0; i < 10; ++i) r.clip(c, {0, -1, -1}, 60, 0, false);
    for (int i = 0; i < 8; ++i) r.clip(c, {0, -1, -1}, 60, 0, true);
    for (int i = 0; i < 3; ++i) r.clip(c, {-1, 0, -1}, 60, 0, false);
    r.clip(c, {-3, -1, 0}, 60, 0, true);  // best is the dropped G; C is the best kept
    c.write(false, true);
  };
  {
    Call c(1, "A", {"C", "G"});
    Reads r;
    clips(c, r);
    // The last argument turns GVCF on, so the counts are written as tables that can be merged
    // instead of as test results.
    auto a = annotator("FS", {"AS_FS", "AS_SOR", "FS"}, {"SB", "SAC"}, 1);
    a->annotate(c.record, c.ctx);
    EXPECT_EQ(c.info("AS_SB_TABLE"), "10,8|3,0");
    EXPECT_EQ(c.fmt(0, "SB"), "10,8,3,0");
    EXPECT_EQ(c.fmt(0, "SAC"), "10,8,3,1");
    EXPECT_EQ(c.info("FS"), "<absent>");  // GVCF: FS gave way to SB
  }
  {
    Call c(1, "A", {"C", "G"});
    Reads r;
    clips(c, r);
    auto a = annotator("FS", {"AS_FS", "AS_SOR", "FS", "SOR"});
    a->annotate(c.record, c.ctx);
    // The same table as in SB, without the read for the dropped allele. The expected string is
    // computed from it rather than typed in.
    int t[4] = {10, 8, 3, 0};
    char fs[32];
    std::snprintf(fs, sizeof fs, "%.3f", -10 * std::log10(fisherExactTwoSided(t)));
    EXPECT_EQ(c.info("FS"), fs);
    EXPECT_EQ(c.info("AS_FS"), fs);
    // With one alternate left, the per-allele table and the site table hold the same counts, so
    // the two results must agree.
    EXPECT_EQ(c.info("AS_SOR"), c.info("SOR"));
  }

  // Joint calls: tables from SB and AS_SB_TABLE; both keys go in every case.
  runCases({"AS_FS", "AS_SOR", "FS", "SOR"}, {},
           {{"per-sample SB, three numbers read as four",
             [](Call& c, Reads&) {
               c.set(0, {-5, 0, -5});
               c.set(1, {-5, 0, -5});
               // The missing fourth number counts as 0. Adding 1,1,4,4 from the other sample gives
               // 6,4,4,4, the same counts as in AS_SB_TABLE.
               c.record.addFormat("S0", "SB", "%s", "5,3,0");
               c.record.addFormat("S1", "SB", "%s", "1,1,4,4");
               c.record.addInfo("AS_SB_TABLE", "%s", "6,4|4,4");
               c.write();
             },
             {{"FS", "<present>"}, {"SOR", "<present>"}, {"AS_FS", "<present>"}, {"AS_SB_TABLE", "<absent>"}}}},
           [](int) { return new Call(2, "A", {"C"}); });
  {
    Call c(2, "A", {"C"});
    c.set(0, {-5, 0, -5});
    c.record.addFormat("S0", "SB", "%s", "5,3,0");
    c.record.addInfo("AS_SB_TABLE", "%s", "5,3|0,0");
    c.write();
    // Cleaning up does not depend on the enabled names: the merged tables must leave the record
    // even when no strand value is asked for.
    auto a = annotator("SOR", {"MQ0"});  // none of its names enabled
    a->annotate(c.record, c.ctx);
    EXPECT_EQ(c.info("AS_SB_TABLE"), "<absent>");
    // A missing FORMAT value reads as an empty string, unlike a missing INFO key.
    EXPECT_EQ(c.fmt(0, "SB"), "");
    EXPECT_EQ(c.info("FS"), "<absent>");
  }
}

}  // namespace
