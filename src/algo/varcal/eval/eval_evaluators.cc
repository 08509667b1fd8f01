/*
 * Turns pairs of eval and comp records into the count tables of a variant evaluation report, one
 * Evaluator class per table. For each pair update() raises counters in an EvalCell, merge() adds
 * one cell into another, and printRow() derives the ratios from the final counts. The counts live
 * in the cells and the evaluator methods are const, so what one pair adds does not depend on the
 * pairs before it. Ratios are computed when printing because only plain counts can be added across
 * cells. In each class the values of printRow() must keep the order of columns(), since nothing
 * else ties a number to its heading.
 */
#include "algo/varcal/eval/eval_evaluators.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Ratios divide by 1 instead of 0.
double nz(double x) { return x != 0 ? x : 1; }

// Counters of N values of type T, added element by element on merge.
template <class T, size_t N>
struct ArrayCounters : Evaluation {
  // The braces zero the array, so a new cell starts from 0 in each counter.
  std::array<T, N> v{};
};

// The shared part of the evaluators whose counters are one fixed array.
template <class T, size_t N>
class ArrayEvaluator : public Evaluator {
 public:
  using Counters = ArrayCounters<T, N>;

  // Both cells must already exist and come from the same evaluator: the pointers are dereferenced
  // unchecked and the casts are static. Only `into` changes.
  void merge(EvalCell& into, EvalCell& from) const override {
    auto& a = static_cast<Counters&>(*into).v;
    const auto& b = static_cast<const Counters&>(*from).v;
    for (size_t i = 0; i < N; ++i) a[i] += b[i];
  }

 protected:
  // Makes the cell on first use. An evaluator that returns before calling this leaves an empty
  // cell empty, so where update() calls it decides which records create a cell.
  static std::array<T, N>& counters(EvalCell& cell) {
    if (!cell) cell = std::make_unique<Counters>();
    return static_cast<Counters&>(*cell).v;
  }
  // The read-only form for printing takes an existing Evaluation and cannot create one.
  static const std::array<T, N>& counters(const Evaluation& cell) {
    return static_cast<const Counters&>(cell).v;
  }
};

// ------------------------------------------------------------ CompOverlap

class CompOverlap : public ArrayEvaluator<uint64_t, 3> {
  // The enumerators index the counter array, so adding one means raising the size in the base
  // class too.
  enum { nEvalVariants, nVariantsAtComp, nConcordant };

 public:
  const char* name() const override { return "CompOverlap"; }
  const char* description() const override { return "The overlap between eval and comp sites"; }
  // Counts per eval record; a comp record without an eval partner changes nothing.
  void update(EvalCell& cell, const EvalPair& p) const override {
    if (!p.eval) return;
    auto& c = counters(cell);
    ++c[nEvalVariants];
    // A filtered comp record is treated as absent, so its eval site ends up in novelSites.
    if (p.comp && !p.comp->isFiltered()) {
      ++c[nVariantsAtComp];
      if (p.eval->concordant(*p.comp)) ++c[nConcordant];
    }
  }
  const std::vector<EvalColumn>& columns() const override {
    static const std::vector<EvalColumn> kColumns = {
        {"nEvalVariants", "%d"}, {"novelSites", "%d"},  {"nVariantsAtComp", "%d"},
        {"compRate", "%.2f"},    {"nConcordant", "%d"}, {"concordantRate", "%.2f"}};
    return kColumns;
  }
  // novelSites is a difference of unsigned counts. It cannot wrap, because update() raises
  // nVariantsAtComp only after raising nEvalVariants for the same record. The two rates have
  // different bases: with 200 eval sites, 150 at comp and 120 concordant, compRate is 75.00 and
  // concordantRate is 120 / 150 = 80.00.
  void printRow(std::string& out, const Evaluation& cell, int, uint64_t) const override {
    const auto& c = counters(cell);
    append_format(out, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", (unsigned long long)c[nEvalVariants],
                 (unsigned long long)(c[nEvalVariants] - c[nVariantsAtComp]),
                 (unsigned long long)c[nVariantsAtComp],
                 double(c[nVariantsAtComp]) / nz(double(c[nEvalVariants])) * 100,
                 (unsigned long long)c[nConcordant],
                 double(c[nConcordant]) / nz(double(c[nVariantsAtComp])) * 100);
  }
};

// ------------------------------------------------------------ CountVariants

class CountVariants : public ArrayEvaluator<uint64_t, 16> {
  enum {
    nCalledLoci, nRefLoci, nVariantLoci, nSNPs, nMNPs, nInsertions, nDeletions, nSymbolic,
    nMixed, nComplex, nNoCalls, nHets, nHomRef, nHomVar, nSingletons, nHomDerived
  };

 public:
  const char* name() const override { return "CountVariants"; }
  const char* description() const override {
    return "Counts different classes of variants in the sample";
  }
  // Makes two independent tallies of one eval record: its genotypes, one per sample, then its site
  // class from typeMask. Genotypes are counted for each site class, reference sites included.
  void update(EvalCell& cell, const EvalPair& p) const override {
    if (!p.eval) return;
    const EvalRecord& e = *p.eval;
    auto& c = counters(cell);
    // Counts alt alleles over the samples, for the singleton test below: a het adds 1 and a
    // hom-var 2.
    int altAlleles = 0;
    for (int8_t g : e.genotypes()) {
      switch (g) {
        case kGtNoCall: ++c[nNoCalls]; break;
        case kGtHomRef: ++c[nHomRef]; break;
        case kGtHomVar: ++c[nHomVar]; altAlleles += 2; break;
        case kGtHet: ++c[nHets]; altAlleles += 1; break;
        default: break;
      }
    }
    ++c[nCalledLoci];
    switch (e.typeMask) {
      // An empty type mask means no variant type, so the site is called but is not a variant
      // locus.
      case 0: ++c[nRefLoci]; break;
      case kEvalSnp:
      case kEvalMnp:
        ++c[nVariantLoci];
        ++c[e.typeMask == kEvalSnp ? nSNPs : nMNPs];
        // One alt allele in total means exactly one het and no hom-var sample. A single hom-var
        // sample gives 2 and is no singleton.
        if (altAlleles == 1) ++c[nSingletons];
        break;
      case kEvalIndel: {
        ++c[nVariantLoci];
        // A simple insertion or deletion has one alt that shares its first base with REF, and the
        // shorter allele is that base alone. A to ATG is an insertion and ATG to A a deletion; ATG
        // to AT is anchored, but neither allele has length 1, so it counts as complex. The length
        // tests come first because seq[0] needs a non-empty allele.
        const bool anchored = e.ref.len > 0 && e.alt.len > 0 && e.ref.seq[0] == e.alt.seq[0] &&
                              e.altCount == 1;
        if (anchored && e.ref.len == 1)
          ++c[nInsertions];
        else if (anchored && e.alt.len == 1)
          ++c[nDeletions];
        else
          ++c[nComplex];
        break;
      }
      // Symbolic sites are tallied apart and do not raise nVariantLoci, so they stay out of the
      // variant rates.
      case kEvalSymbolic: ++c[nSymbolic]; break;
      // Reached when the mask is none of the single types above, such as a combination of several
      // type bits.
      default:
        ++c[nVariantLoci];
        ++c[nMixed];
        break;
    }
  }
  const std::vector<EvalColumn>& columns() const override {
    static const std::vector<EvalColumn> kColumns = {
        {"nProcessedLoci", "%d"},       {"nCalledLoci", "%d"},      {"nRefLoci", "%d"},
        {"nVariantLoci", "%d"},         {"variantRate", "%.8f"},    {"variantRatePerBp", "%.8f"},
        {"nSNPs", "%d"},                {"nMNPs", "%d"},            {"nInsertions", "%d"},
        {"nDeletions", "%d"},           {"nComplex", "%d"},         {"nSymbolic", "%d"},
        {"nMixed", "%d"},               {"nNoCalls", "%d"},         {"nHets", "%d"},
        {"nHomRef", "%d"},              {"nHomVar", "%d"},          {"nSingletons", "%d"},
        {"nHomDerived", "%d"},          {"heterozygosity", "%.2e"}, {"heterozygosityPerBp", "%.2f"},
        {"hetHomRatio", "%.2f"},        {"indelRate", "%.2e"},      {"indelRatePerBp", "%.2f"},
        {"insertionDeletionRatio", "%.2f"}};
    return kColumns;
  }
  // `loci` comes from the caller and is the base of the rates; it is also printed as
  // nProcessedLoci.
  void printRow(std::string& out, const Evaluation& cell, int, uint64_t loci) const override {
    const auto& c = counters(cell);
    using ull = unsigned long long;
    const double P = double(loci);
    append_format(out, "\t%llu\t%llu\t%llu\t%llu", ull(loci), ull(c[nCalledLoci]), ull(c[nRefLoci]),
                 ull(c[nVariantLoci]));
    // The second value is the inverse of the first, loci per variant: 1000 variants in 1000000
    // loci print 0.00100000 and 1000.00000000. With no variants nz() makes the divisor 1, so the
    // second value is the number of loci itself.
    append_format(out, "\t%.8f\t%.8f", double(c[nVariantLoci]) / nz(P), P / nz(double(c[nVariantLoci])));
    for (int k : {nSNPs, nMNPs, nInsertions, nDeletions, nComplex, nSymbolic, nMixed, nNoCalls, nHets,
                  nHomRef, nHomVar, nSingletons, nHomDerived})
      append_format(out, "\t%llu", ull(c[k]));
    // Complex indels count towards the indel rate, but not towards the insertion to deletion
    // ratio.
    const double indels = double(c[nInsertions] + c[nDeletions] + c[nComplex]);
    append_format(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", double(c[nHets]) / nz(P),
                 P / nz(double(c[nHets])), double(c[nHets]) / nz(double(c[nHomVar])), indels / nz(P),
                 P / nz(indels), double(c[nInsertions]) / nz(double(c[nDeletions])));
  }
};

// ------------------------------------------------------------ IndelLengthHistogram

// Bins of length differences -10..10; the bin of 0 holds the total.
class IndelLengthHistogram : public ArrayEvaluator<int32_t, 21> {
 public:
  // Tied to the array size of the base class, which must be 2 * kMaxLength + 1 = 21.
  static constexpr int kMaxLength = 10;

  const char* name() const override { return "IndelLengthHistogram"; }
  const char* description() const override { return "Indel length histogram"; }
  // Takes only indels with one alt, a shared first base and one allele of length 1. All tests run
  // before counters(), so a record that fails one neither creates a cell nor enters the total.
  void update(EvalCell& cell, const EvalPair& p) const override {
    if (!p.eval) return;
    const EvalRecord& e = *p.eval;
    if (e.typeMask != kEvalIndel || e.altCount != 1) return;
    if (e.ref.len < 1 || e.alt.len < 1 || e.ref.seq[0] != e.alt.seq[0]) return;
    if (e.ref.len != 1 && e.alt.len != 1) return;
    const int d = e.alt.len - e.ref.len;
    // Longer indels are left out of the total as well, so the printed frequencies are shares of
    // the indels within the range and add up to 1 before rounding.
    if (d < -kMaxLength || d > kMaxLength) return;
    auto& c = counters(cell);
    // Shifts the signed difference to an index from 0: A to ATG has d = 2 and goes to bin 12, ATG
    // to A has d = -2 and goes to bin 8.
    ++c[size_t(d + kMaxLength)];
    // Bin 10 would belong to length 0, which has no row of its own, so it is free to hold the
    // total.
    ++c[kMaxLength];
  }
  const std::vector<EvalColumn>& columns() const override {
    static const std::vector<EvalColumn> kColumns = {{"Length", "%d"}, {"Freq", "%.2f"}};
    return kColumns;
  }
  // One row per length from -10 to 10 without 0, which makes 20.
  int rowCount() const override { return 2 * kMaxLength; }
  void printRow(std::string& out, const Evaluation& cell, int row, uint64_t) const override {
    const auto& c = counters(cell);
    // Skips length 0: row 9 is -1, row 10 is 1 and row 19 is 10.
    const int d = row < kMaxLength ? row - kMaxLength : row - kMaxLength + 1;
    // Divides without nz(): update() creates a cell only when it also raises the total, so the
    // total is at least 1.
    append_format(out, "\t%d\t%.2f", d, double(c[size_t(d + kMaxLength)]) / double(c[kMaxLength]));
  }
};

// ------------------------------------------------------------ IndelSummary

class IndelSummary : public ArrayEvaluator<int32_t, 24> {
  // classify() computes indexes from ins1 and del1, so ins1 to ins3 and del1 to del3 must each
  // stay consecutive and in this order.
  enum {
    n_SNPs, n_singleton_SNPs, n_indels, n_singleton_indels, n_indels_matching_gold_standard,
    indelSites, n_multiallelic_indel_sites, n_novel_indels, n_insertions, n_deletions,
    n_large_deletions, n_large_insertions, n_coding_indels_frameshifting,
    n_coding_indels_in_frame, snpHets, snpHomVars, indelHets, indelHomVars, ins1, ins2, ins3,
    del1, del2, del3
  };

  // Files one alt allele by d, its length minus that of REF. d = 2 lands on ins1 + 1 = ins2, and d
  // = -2 on del1 + 2 - 1 = del2. Lengths 4 to 10 raise only the insertion or deletion total, and d
  // = 0 raises nothing.
  static void classify(std::array<int32_t, 24>& c, int d) {
    if (d > 0) {
      ++c[n_insertions];
      if (d > 10) ++c[n_large_insertions];
      else if (d <= 3) ++c[size_t(ins1 + d - 1)];
    } else if (d < 0) {
      ++c[n_deletions];
      if (d < -10) ++c[n_large_deletions];
      else if (d >= -3) ++c[size_t(del1 - d - 1)];
    }
  }

 public:
  const char* name() const override { return "IndelSummary"; }
  const char* description() const override { return "Evaluation summary for indels"; }
  // SNPs and indels are counted per alt allele, genotypes per sample. A record of another type
  // still creates the cell but adds nothing to it.
  void update(EvalCell& cell, const EvalPair& p) const override {
    if (!p.eval) return;
    const EvalRecord& e = *p.eval;
    auto& c = counters(cell);
    const int het = e.hetCount(), homVar = e.homVarCount();
    // One het sample and no hom-var sample in the whole record.
    const bool singleton = homVar == 0 && het == 1;
    if (e.typeMask == kEvalSnp) {
      c[n_SNPs] += e.altCount;
      c[snpHets] += het;
      c[snpHomVars] += homVar;
      if (singleton) ++c[n_singleton_SNPs];
    } else if (e.typeMask == kEvalIndel) {
      ++c[indelSites];
      c[indelHets] += het;
      c[indelHomVars] += homVar;
      // The number of alt alleles the site stands for. An indel with two alts adds 2 to n_indels,
      // and to the singleton and novel counts where they apply, but 1 to indelSites and 1 to
      // n_multiallelic_indel_sites.
      int weight = 1;
      if (e.altCount == 1) {
        classify(c, e.alt.len - e.ref.len);
      } else {
        weight = e.altCount;
        ++c[n_multiallelic_indel_sites];
        const std::vector<Allele> alleles = e.alleles();
        // Element 0 is REF, so the alts start at 1; one site can add both an insertion and a
        // deletion.
        for (size_t i = 1; i < alleles.size(); ++i) classify(c, alleles[i].len - alleles[0].len);
      }
      c[n_indels] += weight;
      if (singleton) c[n_singleton_indels] += weight;
      // Any comp record makes the indel known, filtered or not, unlike in CompOverlap.
      if (!p.comp) c[n_novel_indels] += weight;
    }
  }
  const std::vector<EvalColumn>& columns() const override {
    static const std::vector<EvalColumn> kColumns = {
        {"n_SNPs", "%d"},
        {"n_singleton_SNPs", "%d"},
        {"n_indels", "%d"},
        {"n_singleton_indels", "%d"},
        {"n_indels_matching_gold_standard", "%d"},
        {"gold_standard_matching_rate", "%s"},
        {"n_multiallelic_indel_sites", "%s"},
        {"percent_of_sites_with_more_than_2_alleles", "%s"},
        {"SNP_to_indel_ratio", "%s"},
        {"SNP_to_indel_ratio_for_singletons", "%s"},
        {"n_novel_indels", "%d"},
        {"indel_novelty_rate", "%s"},
        {"n_insertions", "%s"},
        {"n_deletions", "%s"},
        {"insertion_to_deletion_ratio", "%s"},
        {"n_large_deletions", "%s"},
        {"n_large_insertions", "%s"},
        {"insertion_to_deletion_ratio_for_large_indels", "%s"},
        {"n_coding_indels_frameshifting", "%s"},
        {"n_coding_indels_in_frame", "%s"},
        {"frameshift_rate_for_coding_indels", "%s"},
        {"SNP_het_to_hom_ratio", "%s"},
        {"indel_het_to_hom_ratio", "%s"},
        {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
        {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}};
    return kColumns;
  }
  void printRow(std::string& out, const Evaluation& cell, int, uint64_t) const override {
    const auto& c = counters(cell);
    // The double parameters prevent integer division. A zero divisor leaves the numerator: 5
    // against 0 gives 5.00.
    auto ratio = [](double a, double b) { return a / nz(b); };
    append_format(out, "\t%d\t%d\t%d\t%d\t%d", c[n_SNPs], c[n_singleton_SNPs], c[n_indels],
                 c[n_singleton_indels], c[n_indels_matching_gold_standard]);
    // The share of multiallelic sites divides by indelSites, not n_indels: 10 sites, one of them
    // with two alts, give n_indels 11 and a share of 10.00.
    append_format(out, "\t%.2f\t%d\t%.2f\t%.2f\t%.2f",
                 ratio(c[n_indels_matching_gold_standard], c[n_indels]) * 100,
                 c[n_multiallelic_indel_sites], ratio(c[n_multiallelic_indel_sites], c[indelSites]) * 100,
                 ratio(c[n_SNPs], c[n_indels]), ratio(c[n_singleton_SNPs], c[n_singleton_indels]));
    append_format(out, "\t%d\t%.2f\t%d\t%d\t%.2f", c[n_novel_indels],
                 ratio(c[n_novel_indels], c[n_indels]) * 100, c[n_insertions], c[n_deletions],
                 ratio(c[n_insertions], c[n_deletions]));
    append_format(out, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f", c[n_large_deletions], c[n_large_insertions],
                 ratio(c[n_large_insertions], c[n_large_deletions]), c[n_coding_indels_frameshifting],
                 c[n_coding_indels_in_frame],
                 ratio(c[n_coding_indels_frameshifting],
                       double(c[n_coding_indels_frameshifting]) + c[n_coding_indels_in_frame]) * 100);
    // The last two ratios set lengths 1 and 2 together against length 3: 6, 3 and 3 insertions
    // print 3.00. The cast comes before the addition, so the sum is formed in double and cannot
    // overflow int32_t.
    append_format(out, "\t%.2f\t%.2f\t%.2f\t%.2f", ratio(c[snpHets], c[snpHomVars]),
                 ratio(c[indelHets], c[indelHomVars]), ratio(double(c[ins1]) + c[ins2], c[ins3]),
                 ratio(double(c[del1]) + c[del2], c[del3]));
  }
};

// ------------------------------------------------------------ MultiallelicSummary

bool containsAllele(const std::vector<Allele>& list, size_t from, const Allele& a) {
  // Callers pass from = 1 to skip the REF allele at index 0.
  for (size_t i = from; i < list.size(); ++i)
    if (list[i] == a) return true;
  return false;
}

// Counts SNP and indel sites and, among them, those with more than one alt; for multiallelic SNPs
// it also classifies the alts and checks how many of them comp has. Sites of other types create no
// cell.
class MultiallelicSummary : public ArrayEvaluator<int32_t, 8> {
  enum { nSNPs, nMultiSNPs, nIndels, nMultiIndels, nTi, nTv, knownSNPsPartial, knownSNPsComplete };

 public:
  const char* name() const override { return "MultiallelicSummary"; }
  const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
  void update(EvalCell& cell, const EvalPair& p) const override {
    if (!p.eval) return;
    const EvalRecord& e = *p.eval;
    if (e.typeMask != kEvalSnp && e.typeMask != kEvalIndel) return;
    auto& c = counters(cell);
    ++c[e.typeMask == kEvalSnp ? nSNPs : nIndels];
    // Biallelic sites serve only as the base of the variant ratios.
    if (e.altCount == 1) return;
    if (e.typeMask == kEvalIndel) {
      ++c[nMultiIndels];
      return;
    }
    ++c[nMultiSNPs];
    const std::vector<Allele> alleles = e.alleles();
    // Each alt is compared with REF on its own: REF A with alts G and C adds one transition and
    // one transversion.
    for (size_t i = 1; i < alleles.size(); ++i) ++c[isTransitionPair(alleles[i], alleles[0]) ? nTi : nTv];
    if (!p.comp) return;
    const std::vector<Allele> comp = p.comp->alleles();
    size_t found = 0;
    for (size_t i = 1; i < alleles.size(); ++i) found += containsAllele(comp, 1, alleles[i]);
    // Complete means that comp has all alts of the eval record, partial that it has at least one
    // but not all. With none found the site raises neither counter and so counts as novel.
    if (found == alleles.size() - 1)
      ++c[knownSNPsComplete];
    else if (found > 0)
      ++c[knownSNPsPartial];
  }
  const std::vector<EvalColumn>& columns() const override {
    static const std::vector<EvalColumn> kColumns = {
        {"nProcessedLoci", "%d"},           {"nSNPs", "%d"},
        {"nMultiSNPs", "%d"},               {"processedMultiSnpRatio", "%.5f"},
        {"variantMultiSnpRatio", "%.3f"},   {"nIndels", "%d"},
        {"nMultiIndels", "%d"},             {"processedMultiIndelRatio", "%.5f"},
        {"variantMultiIndelRatio", "%.3f"}, {"nTi", "%d"},
        {"nTv", "%d"},                      {"TiTvRatio", "%.2f"},
        {"knownSNPsPartial", "%d"},         {"knownSNPsComplete", "%d"},
        {"SNPNoveltyRate", "%s"}};
    return kColumns;
  }
  // Two bases are used: the processed ratios divide by loci, the variant ratios by the sites of
  // the same type. nz() returns double, so the int32_t counts are not divided as integers.
  void printRow(std::string& out, const Evaluation& cell, int, uint64_t loci) const override {
    const auto& c = counters(cell);
    const double P = double(loci);
    append_format(out, "\t%llu\t%d\t%d\t%.5f\t%.3f", (unsigned long long)loci, c[nSNPs], c[nMultiSNPs],
                 c[nMultiSNPs] / nz(P), c[nMultiSNPs] / nz(c[nSNPs]));
    append_format(out, "\t%d\t%d\t%.5f\t%.3f", c[nIndels], c[nMultiIndels], c[nMultiIndels] / nz(P),
                 c[nMultiIndels] / nz(c[nIndels]));
    // The novelty rate is what remains of the multiallelic SNPs after the partial and complete
    // ones: 10 sites with 2 partial and 3 complete print 50.00. With no such site it is 100.00.
    append_format(out, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f", c[nTi], c[nTv], c[nTi] / nz(c[nTv]),
                 c[knownSNPsPartial], c[knownSNPsComplete],
                 100 - (double(c[knownSNPsPartial]) + c[knownSNPsComplete]) / nz(c[nMultiSNPs]) * 100);
  }
};

// ------------------------------------------------------------ TiTvVariantEvaluator

class TiTvVariantEvaluator : public ArrayEvaluator<uint64_t, 6> {
  // Each Ti counter is followed directly by its Tv counter; printRow() relies on this to find the
  // pair.
  enum { nTi, nTv, nTiInComp, nTvInComp, nTiDerived, nTvDerived };

  static bool biallelicSnp(const EvalRecord* r) {
    return r && r->typeMask == kEvalSnp && r->altCount == 1;
  }

 public:
  const char* name() const override { return "TiTvVariantEvaluator"; }
  const char* description() const override { return "Ti/Tv Variant Evaluator"; }
  // The two sides are counted independently, so a comp SNP without an eval partner still counts.
  // The null checks are inside biallelicSnp().
  void update(EvalCell& cell, const EvalPair& p) const override {
    if (biallelicSnp(p.eval)) ++counters(cell)[p.eval->isTransition() ? nTi : nTv];
    if (biallelicSnp(p.comp)) ++counters(cell)[p.comp->isTransition() ? nTiInComp : nTvInComp];
  }
  const std::vector<EvalColumn>& columns() const override {
    static const std::vector<EvalColumn> kColumns = {
        {"nTi", "%d"},          {"nTv", "%d"},        {"tiTvRatio", "%.2f"},
        {"nTiInComp", "%d"},    {"nTvInComp", "%d"},  {"TiTvRatioStandard", "%.2f"},
        {"nTiDerived", "%d"},   {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"}};
    return kColumns;
  }
  void printRow(std::string& out, const Evaluation& cell, int, uint64_t) const override {
    const auto& c = counters(cell);
    using ull = unsigned long long;
    // k is the Ti counter and k + 1 its Tv counter, and each pair prints with its ratio.
    for (int k : {nTi, nTiInComp, nTiDerived})
      append_format(out, "\t%llu\t%llu\t%.2f", ull(c[k]), ull(c[k + 1]), double(c[k]) / nz(double(c[k + 1])));
  }
};

// ------------------------------------------------------------ ValidationReport

class ValidationReport : public ArrayEvaluator<int32_t, 16> {
  // The values serve as both row and column of a 4 by 4 table stored in the 16 counters.
  enum { kNoCall, kFiltered, kMono, kPoly };

  // The order of the tests decides the class. A missing record or one without a variant type is a
  // no-call even if filtered, and a filtered one is never mono or poly. A variant without sample
  // columns counts as poly, as it has no genotypes to judge by; with samples, at least one het or
  // hom-var is needed.
  static int siteClass(const EvalRecord* r) {
    if (!r || r->typeMask == 0) return kNoCall;
    if (r->isFiltered()) return kFiltered;
    if (!r->line->hasSamples()) return kPoly;
    return r->hetCount() + r->homVarCount() > 0 ? kPoly : kMono;
  }

 public:
  const char* name() const override { return "ValidationReport"; }
  const char* description() const override {
    return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
  }
  void update(EvalCell& cell, const EvalPair& p) const override {
    // Comp is the truth side, so eval sites without a comp record are outside this table.
    if (!p.comp) return;
    // Comp picks the row and eval the column: poly in both is 4 * 3 + 3 = 15, mono in comp and
    // poly in eval 4 * 2 + 3 = 11.
    ++counters(cell)[size_t(4 * siteClass(p.comp) + siteClass(p.eval))];
  }
  const std::vector<EvalColumn>& columns() const override {
    static const std::vector<EvalColumn> kColumns = {
        {"nComp", "%d"},
        {"TP", "%d"},
        {"FP", "%d"},
        {"FN", "%d"},
        {"TN", "%d"},
        {"sensitivity", "%.2f"},
        {"specificity", "%.2f"},
        {"PPV", "%.2f"},
        {"FDR", "%.2f"},
        {"CompMonoEvalNoCall", "%d"},
        {"CompMonoEvalFiltered", "%d"},
        {"CompMonoEvalMono", "%d"},
        {"CompMonoEvalPoly", "%d"},
        {"CompPolyEvalNoCall", "%d"},
        {"CompPolyEvalFiltered", "%d"},
        {"CompPolyEvalMono", "%d"},
        {"CompPolyEvalPoly", "%d"},
        {"CompFiltered", "%d"},
        {"nDifferentAlleleSites", "%d"}};
    return kColumns;
  }
  void printRow(std::string& out, const Evaluation& cell, int, uint64_t) const override {
    const auto& m = counters(cell);
    auto at = [&](int comp, int eval) { return m[size_t(4 * comp + eval)]; };
    auto row = [&](int comp) { return at(comp, 0) + at(comp, 1) + at(comp, 2) + at(comp, 3); };
    // A positive is an eval site of class poly; for FN and TN, filtered, mono and missing eval
    // sites all count as negative.
    const int tp = at(kPoly, kPoly), fp = at(kMono, kPoly);
    const int all = row(0) + row(1) + row(2) + row(3);
    // An empty base gives 100 here, and for FDR 0, instead of a division by zero. With 10 poly
    // comp sites, 8 of them poly in eval, and 5 mono ones, 1 of them poly in eval: sensitivity
    // 80.00, specificity (5 - 1) / 5 = 80.00, PPV 8 / 9 = 88.89 and FDR 11.11.
    const double sensitivity = row(kPoly) < 1 ? 100 : tp * 100.0 / row(kPoly);
    const double specificity = row(kMono) <= 0 ? 100 : (row(kMono) - fp) * 100.0 / row(kMono);
    const double ppv = tp + fp <= 0 ? 100 : tp * 100.0 / (tp + fp);
    const double fdr = tp + fp <= 0 ? 0 : 100 - tp * 100.0 / (tp + fp);
    append_format(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", all, tp, fp, row(kPoly) - tp,
                 row(kMono) - fp, sensitivity, specificity, ppv, fdr);
    for (int comp : {kMono, kPoly})
      for (int eval = 0; eval < 4; ++eval) append_format(out, "\t%d", at(comp, eval));
    // Filtered comp sites are part of nComp but enter none of the four rates.
    append_format(out, "\t%d\t%d", row(kFiltered), 0);
  }
};

// ------------------------------------------------------------ VariantSummary

// Three stat records (SNP, indel, structural) per slot: slot 0 for the
// whole call set, slot s + 1 for sample s.
struct VariantSummaryCounters : Evaluation {
  // nDP counts the records that carry a DP entry; it is not a sum of depths.
  struct Stat {
    int32_t n = 0, nKnown = 0, nTi = 0, nTv = 0, nDP = 0;
  };
  std::vector<Stat> stats;
};

// Needs its own merge() because the size of its counters depends on the number of samples, which
// is known only from the records.
class VariantSummary : public Evaluator {
  enum { kSnp, kIndel, kStructural };
  static constexpr int kLargeIndel = 50;
  using Counters = VariantSummaryCounters;

  // Returns the offset of the stat within a slot, or -1 for types this table leaves out, such as
  // MNPs. A length difference of 50 is still an indel, 51 is structural. At a multiallelic site
  // one such alt makes the whole site structural.
  static int variantClass(const EvalRecord& e) {
    if (e.typeMask == kEvalSnp) return kSnp;
    if (e.typeMask == kEvalSymbolic) return kStructural;
    if (e.typeMask != kEvalIndel) return -1;
    if (e.altCount == 1) return std::abs(e.alt.len - e.ref.len) > kLargeIndel ? kStructural : kIndel;
    const std::vector<Allele> alleles = e.alleles();
    for (size_t i = 1; i < alleles.size(); ++i)
      if (std::abs(alleles[i].len - alleles[0].len) > kLargeIndel) return kStructural;
    return kIndel;
  }

  static void add(Counters::Stat& into, const Counters::Stat& from) {
    into.n += from.n;
    into.nKnown += from.nKnown;
    into.nTi += from.nTi;
    into.nTv += from.nTv;
    into.nDP += from.nDP;
  }

 public:
  const char* name() const override { return "VariantSummary"; }
  const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
  // Counts the site once in slot 0, then once for each sample that carries a variant genotype.
  // Types outside the table return before the cell is created.
  void update(EvalCell& cell, const EvalPair& p) const override {
    if (!p.eval) return;
    const EvalRecord& e = *p.eval;
    const int kind = variantClass(e);
    if (kind < 0) return;
    const std::vector<int8_t>& g = e.genotypes();
    const size_t wanted = 3 * (g.size() + 1);
    if (!cell) cell = std::make_unique<Counters>();
    std::vector<Counters::Stat>& s = static_cast<Counters&>(*cell).stats;
    // Only grows, and resize() zeroes the new stats. It must run before `site` and `sample` are
    // bound, since growing can move the elements.
    if (s.size() < wanted) s.resize(wanted);
    // 1 for a transition, 0 for a transversion and -1 where Ti/Tv does not apply, so that ti and 1
    // - ti can be added directly below.
    const int ti = e.typeMask == kEvalSnp && e.altCount == 1 ? int(e.isTransition()) : -1;
    Counters::Stat& site = s[size_t(kind)];
    ++site.n;
    if (p.comp) ++site.nKnown;
    if (std::strstr(e.line->column(5), "DP=")) ++site.nDP;
    if (ti >= 0) {
      site.nTi += ti;
      site.nTv += 1 - ti;
    }
    // Looked up once per record, because the answer is the same for each of its samples.
    const bool formatDp = std::strstr(e.line->column(6), "DP") != nullptr;
    for (size_t i = 0; i < g.size(); ++i) {
      if (g[i] == kGtNoCall || g[i] == kGtHomRef) continue;
      // Sample i uses slot i + 1, as slot 0 is the whole call set: an indel in the first sample is
      // at 3 * 1 + 1 = 4.
      Counters::Stat& sample = s[3 * (i + 1) + size_t(kind)];
      ++sample.n;
      if (formatDp) ++sample.nDP;
      if (ti >= 0) {
        sample.nTi += ti;
        sample.nTv += 1 - ti;
      }
    }
  }
  void merge(EvalCell& into, EvalCell& from) const override {
    // Puts the longer vector into `into`, so that a[i] exists for every i of b. The references are
    // taken after the swap so that they follow the exchanged cells, and `from` may end up holding
    // the other cell.
    if (static_cast<Counters&>(*from).stats.size() > static_cast<Counters&>(*into).stats.size())
      std::swap(into, from);
    std::vector<Counters::Stat>& a = static_cast<Counters&>(*into).stats;
    const std::vector<Counters::Stat>& b = static_cast<Counters&>(*from).stats;
    for (size_t i = 0; i < b.size(); ++i) add(a[i], b[i]);
  }
  const std::vector<EvalColumn>& columns() const override {
    static const std::vector<EvalColumn> kColumns = {
        {"nSamples", "%d"},         {"nProcessedLoci", "%d"},    {"nSNPs", "%d"},
        {"TiTvRatio", "%.2f"},      {"SNPNoveltyRate", "%s"},    {"nSNPsPerSample", "%d"},
        {"TiTvRatioPerSample", "%.2f"}, {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"},
        {"IndelNoveltyRate", "%s"}, {"nIndelsPerSample", "%d"},  {"IndelDPPerSample", "%.1f"},
        {"nSVs", "%d"},             {"SVNoveltyRate", "%s"},     {"nSVsPerSample", "%d"}};
    return kColumns;
  }
  void printRow(std::string& out, const Evaluation& cell, int, uint64_t loci) const override {
    const std::vector<Counters::Stat>& s = static_cast<const Counters&>(cell).stats;
    // Undoes the size 3 * (samples + 1) set in update(), leaving out slot 0.
    const int samples = int(s.size() / 3) - 1;
    Counters::Stat sum[3];
    double titvSum = 0;
    for (int i = 1; i <= samples; ++i) {
      for (int k = 0; k < 3; ++k) add(sum[k], s[size_t(3 * i + k)]);
      const Counters::Stat& snp = s[size_t(3 * i + kSnp)];
      // Sums the ratio of each sample, so the printed value is a mean of ratios, not the ratio of
      // the totals: samples with Ti/Tv of 2/1 and 3/3 give 1.50, while pooled counts would give
      // 5/4 = 1.25.
      titvSum += snp.nTi / nz(snp.nTv);
    }
    // The percentage of sites without a comp record: 8 known of 10 give 20.00, and no sites at all
    // give 100.00.
    auto novelty = [](const Counters::Stat& x) { return 100 - x.nKnown / nz(x.n) * 100; };
    const Counters::Stat& snp = s[kSnp];
    const Counters::Stat& indel = s[kIndel];
    const Counters::Stat& sv = s[kStructural];
    append_format(out, "\t%d\t%llu", samples, (unsigned long long)loci);
    // The per-sample count is an integer division that drops the fraction, so 7 SNPs over 2
    // samples print 3, while the DP average is computed in double.
    append_format(out, "\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", snp.n, snp.nTi / nz(snp.nTv), novelty(snp),
                 sum[kSnp].n / samples, titvSum / samples, double(sum[kSnp].nDP) / samples);
    append_format(out, "\t%d\t%.2f\t%d\t%.1f", indel.n, novelty(indel), sum[kIndel].n / samples,
                 double(sum[kIndel].nDP) / samples);
    append_format(out, "\t%d\t%.2f\t%d", sv.n, novelty(sv), sum[kStructural].n / samples);
  }
};

}  // namespace

// Each call builds a new set that the caller owns. A new evaluator has to be added here to take
// part, and the order of the calls is the order of the returned list.
std::vector<std::unique_ptr<Evaluator>> makeEvaluators() {
  std::vector<std::unique_ptr<Evaluator>> out;
  out.push_back(std::make_unique<CompOverlap>());
  out.push_back(std::make_unique<CountVariants>());
  out.push_back(std::make_unique<IndelLengthHistogram>());
  out.push_back(std::make_unique<IndelSummary>());
  out.push_back(std::make_unique<MultiallelicSummary>());
  out.push_back(std::make_unique<TiTvVariantEvaluator>());
  out.push_back(std::make_unique<ValidationReport>());
  out.push_back(std::make_unique<VariantSummary>());
  return out;
}
