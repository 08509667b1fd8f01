// The readings CollectVCMetrics takes from one VCF line (variant type,
// genotype code, allele depths, indel shape) and its counter blocks: the
// derived ratios, zero denominators and the printed form of large counts.

#include "algo/metrics/vc_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Splits a row at its tabs: "a\tb\t" gives {"a", "b"}. Text after the last tab is not returned,
// but it leaves `at` short of the row's end and fails the test, so a missing final tab can't pass
// as a lost column.
std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t tab; (tab = row.find('\t', at)) != std::string::npos; at = tab + 1)
    out.push_back(row.substr(at, tab - at));
  EXPECT_EQ(at, row.size()) << "every field ends in a tab: " << row;
  return out;
}

TEST(VcMetricsLine, VariantTypeMask) {
  struct Case {
    const char* ref;
    const char* alt;
    // The bits of all comma-separated ALT pieces joined by OR: "G,T" sets the SNP bit once, while
    // "G,AT" sets both the SNP and the indel bit.
    int32_t mask;
  } cases[] = {
      {"A", "G", kVariantSnp},
      {"A", "G,T", kVariantSnp},
      {"a", "g", kVariantSnp},
      {"A", "a", kVariantSnp},  // case-sensitive: not REF itself
      {"A", "A", 0},            // ALT equal to REF adds nothing
      {"A", ".", 0},
      {"A", "", kVariantIndel},  // an empty piece is an allele of length 0
      {"A", "G,", kVariantSnp | kVariantIndel},
      {"AT", "A", kVariantIndel},
      {"AT", "A,ATT", kVariantIndel},
      {"AC", "GT", kVariantMnp},
      {"A", "<DEL>", kVariantOther},
      {"A", "<>", kVariantIndel},  // two characters: no symbolic allele
      {"A", ".A.", kVariantOther},
      {"A", "G[c1:5]", kVariantOther},
      {"A", "G]c1:5]", kVariantIndel},  // one bracket kind only
      {"A", "G,AT", kVariantSnp | kVariantIndel},
      {"A", ".,G", kVariantSnp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " " + c.alt);
    EXPECT_EQ(variantTypeMask(c.ref, c.alt), c.mask);
  }
  // The count is of comma-separated pieces, whatever they hold: "G,." counts 2 although "." adds
  // no bit to the type mask.
  EXPECT_EQ(altCount("G"), 1);
  EXPECT_EQ(altCount("G,T"), 2);
  EXPECT_EQ(altCount("G,."), 2);
}

// A call needs at least two alleles split by "/" or "|", and one missing allele makes the whole
// genotype a no-call. "10/10" checks that allele numbers may have more than one digit.
TEST(VcMetricsLine, GenotypeCode) {
  struct Case {
    const char* column;
    int32_t code;
  } cases[] = {
      {"0/1", kGenotypeHet},      {"0|1:5,3", kGenotypeHet}, {"1/2", kGenotypeHet},
      {"0/1/2", kGenotypeHet},    {"0/0", kGenotypeHomRef},  {"0|0:9,0", kGenotypeHomRef},
      {"1/1", kGenotypeHomVar},   {"2|2", kGenotypeHomVar},  {"./.", kGenotypeNoCall},
      {".|.:.", kGenotypeNoCall}, {"./1", kGenotypeNoCall},  {"0/.", kGenotypeNoCall},
      {"1", kGenotypeNoCall},     {"1:0,5", kGenotypeNoCall}, {"0-1", kGenotypeNoCall},
      {"", kGenotypeNoCall},      {".", kGenotypeNoCall},    {"10/10", kGenotypeHomVar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(genotypeCode(c.column), c.code);
  }
}

TEST(VcMetricsLine, AlleleDepths) {
  struct Case {
    const char* column;
    // Position of AD among the colon-separated fields, counted from 0: in "0/1:5,3" index 1 picks
    // "5,3".
    int32_t adIndex;
    // An empty AD field gives no depths at all, but an empty piece inside a list holds its place
    // as 0, so ",3" gives {0, 3} and later alleles keep their index. A value too large for int32_t
    // is held at 2147483647.
    std::vector<int32_t> depths;
  } cases[] = {
      {"0/1:5,3", 1, {5, 3}},
      {"0/1:5,3:99", 1, {5, 3}},
      {"5,3:0/1", 0, {5, 3}},
      {"0/1", 1, {}},          // the column ends before AD
      {"0/1:", 1, {}},         // AD empty
      {"0/1::7", 1, {}},
      {"./.:5,3", 1, {}},      // no call: no depths
      {"0/1:.", 1, {0}},       // one unreadable piece
      {"0/1:5,.", 1, {5, 0}},
      {"0/1:,3", 1, {0, 3}},
      {"0/1:1,2,3", 1, {1, 2, 3}},
      {"0/1:99999999999,1", 1, {2147483647, 1}},
  };
  // One vector serves all the rows and starts with a stray 42, so depths that were appended
  // instead of replacing the old content would show up, above all in the rows that expect an empty
  // list.
  std::vector<int32_t> out = {42};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    alleleDepths(c.column, c.adIndex, out);
    EXPECT_EQ(out, c.depths);
  }
}

TEST(VcMetricsLine, TransitionsAndSimpleIndels) {
  EXPECT_TRUE(isTransition("A", "G"));
  EXPECT_TRUE(isTransition("G", "A"));
  EXPECT_TRUE(isTransition("C", "T"));
  EXPECT_TRUE(isTransition("T", "C"));
  EXPECT_FALSE(isTransition("a", "g"));
  EXPECT_FALSE(isTransition("A", "C"));
  EXPECT_FALSE(isTransition("G", "T"));

  struct Case {
    const char* ref;
    const char* alt;
    // In the simple rows one allele is a single base and the other starts with that base. Hence
    // "ATG" to "AT" is complex although it only drops a base, and so is "AT" to "T", where the
    // kept base is not the first.
    int simple;  // -1 complex, 0 deletion, 1 insertion
  } cases[] = {
      {"A", "AT", 1},      {"AT", "A", 0},      {"ATT", "A", 0},   {"A", "ATTT", 1},
      {"AT", "A,ATT", -1}, {"AT", "G", -1},     {"ATG", "AT", -1}, {"AT", "<DEL>", -1},
      {"A", "A[c1:5]", -1}, {".", "AT", -1},    {"A", ".", -1},    {"AT", "T", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " " + c.alt);
    bool insertion = false;
    const bool simple = isSimpleIndel(c.ref, c.alt, insertion);
    // The insertion flag is read only when the call returned true, so the complex rows demand
    // nothing of its value.
    EXPECT_EQ(simple ? (insertion ? 1 : 0) : -1, c.simple);
  }
}

TEST(VcMetricsBlocks, DerivedFieldsAndTheirPrintedForm) {
  // Zero denominators leave every ratio at 0.
  VariantCallingDetail empty;
  empty.finish();
  EXPECT_EQ(empty.toRow("S"), "S\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t");

  VariantCallingDetail d;
  // The SNP fields work out as 3 - 1 = 2 novel, 1/3 = 0.333333 known and 2/3 = 0.666667 for the
  // known transition ratio. Novel transversions stay at 0, so the novel ratio prints 0 despite one
  // transition.
  d.totalSnps = 3;
  d.numInDbSnp = 1;
  d.dbsnpTransitions = 2;
  d.dbsnpTransversions = 3;
  d.novelTransitions = 1;
  // For indels, 3 - 2 = 1 is novel, 2/3 = 0.666667 is known, and insertions over deletions give
  // 1/4 = 0.25 for the known and 0/1 = 0 for the novel ones.
  d.totalIndels = 3;
  d.numInDbSnpIndels = 2;
  d.dbsnpInsertions = 1;
  d.dbsnpDeletions = 4;
  d.novelDeletions = 1;
  // The depth ratio is the REF share of both sums: 5 / (5 + 3) = 0.625.
  d.refDepthSum = 5;
  d.altDepthSum = 3;
  d.hetCount = 2;
  d.homVarCount = 3;
  // Large counts print whole, never in exponent form.
  d.totalMultiallelicSnps = 1234567;
  d.numInDbSnpMultiallelic = 1000000;
  d.totalComplexIndels = 999999;
  // Too large for 32 bits, so a narrower counter anywhere between add() and toRow() would change
  // the printed value.
  d.numInDbSnpComplexIndels = 10000000000;
  d.numSingletons = 7;
  VariantCallingDetail sum;
  // The row is printed from a block filled through add(), so a counter that add() skipped would
  // print 0. finish() has to come after it, since the ratios are taken from the summed counters.
  sum.add(d);
  sum.finish();
  const std::vector<std::string> got = fields(sum.toRow("S1"));
  const std::vector<std::string> want = {
      "S1", "0.666667", "3", "1", "2", "0", "0.333333", "0.666667", "0", "3", "1", "0",
      "0.666667", "2", "0.25", "0", "1234567", "1000000", "999999", "10000000000", "0.625", "7"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(fields(VariantCallingDetail::header()).size(), want.size());
  EXPECT_EQ(fields(sum.VariantCallingSummary::toRow()).size() + 2, want.size());

  // Adding sums every counter and no derived field.
  VariantCallingDetail twice = sum;
  // The copy already holds derived values, and finish() must replace them: novel SNPs become 6 - 2
  // = 4. The het ratio goes from 2/3 to 4/6, the same double, so exact comparison works.
  twice.add(sum);
  twice.finish();
  EXPECT_EQ(twice.totalSnps, 6);
  EXPECT_EQ(twice.hetCount, 4);
  EXPECT_EQ(twice.novelSnps, 4);
  EXPECT_EQ(twice.hetHomVarRatio, sum.hetHomVarRatio);

  // Ratios keep six significant digits and do switch to exponent form, from 1e6 upwards and below
  // 0.0001, unlike the counters above.
  EXPECT_EQ(formatMetricReal(1e6), "1e+06");
  EXPECT_EQ(formatMetricReal(0.5), "0.5");
  EXPECT_EQ(formatMetricReal(0.0001), "0.0001");
  EXPECT_EQ(formatMetricReal(0.00001), "1e-05");
}

}  // namespace
