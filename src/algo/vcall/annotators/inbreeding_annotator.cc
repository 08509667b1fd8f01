// Heterozygosity of a multi-sample call against the Hardy-Weinberg
// expectation: InbreedingCoeff and AS_InbreedingCoeff from genotype
// posteriors (ten or more diploid samples with data), and ExcessHet, the
// phred-scaled exact test of excess heterozygosity.

#include <cmath>
#include <vector>

#include "algo/vcall/annotators/annotation_stats.h"
#include "algo/vcall/core/annotator.h"
#include "algo/vcall/annotators/annotator_util.h"
#include "algo/vcall/core/call_fields.h"
#include "base/log_math.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// Turns the genotype likelihoods of each diploid sample into posteriors over the kept alleles and
// sums them into site-wide and per-allele genotype totals. The fractional totals feed the two
// inbreeding coefficients, while counts rounded sample by sample feed the exact test. Samples that
// are empty, not diploid or without finite posteriors are passed over, and nothing is read from
// the record.
const AnnotationDef kInbreedingDefs[] = {
    {1, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when "
     "compared against the Hardy-Weinberg expectation\""},
    {1, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods "
     "per-sample when compared against the Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

int roundCount(double p) { return std::isfinite(p) ? int(std::round(p)) : 0; }

class InbreedingAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  static AnnotationRawData* rawDataFor(const char*) { return nullptr; }

  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;
};

void InbreedingAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  if (ctx.variantType == 0) return;
  const size_t samples = annot::sampleCount(ctx);
  const annot::KeptAlleles kept(ctx);
  const size_t n = ctx.alleleCount();
  const size_t nk = kept.index.size();
  double homRef = 0, het = 0, homVar = 0;
  int cHomRef = 0, cHet = 0, cHomVar = 0;
  std::vector<double> hom(nk, 0), hetAll(nk, 0);  // by kept number
  int diploid = 0;
  int64_t ploidySum = 0;
  std::vector<double> post;
  for (size_t s = 0; s < samples; ++s) {
    const GenotypeLikelihoods& g = (*ctx.likelihoods)[s];
    if (g.likelihoods.empty()) continue;
    ploidySum += g.ploidy;
    if (g.ploidy != 2) continue;
    // Compact posteriors over the genotypes of kept alleles; (a, b) with
    // a <= b in kept numbers sits at b(b + 1)/2 + a.
    post.clear();
    size_t k = 0;
    for (GenotypeWalk walk(2, int(n)); !walk.done() && k < g.likelihoods.size(); walk.next(), ++k) {
      bool usable = true;
      // Dropping genotypes with a removed alternate keeps the order of the rest: of 00, 01, 11,
      // 02, 12, 22 without allele 1, the entries 00, 02, 22 remain and take compact slots 0, 1, 2.
      for (size_t i = 1; i < n; ++i)
        if (kept.number[i] < 0 && walk.counts()[i] > 0) usable = false;
      if (usable) post.push_back(g.likelihoods[k]);
    }
    // A short likelihood list leaves too few entries, and P would index past the end; three kept
    // alleles need 6.
    if (post.size() != nk * (nk + 1) / 2) continue;
    normalize_log10(post, false, false);
    bool finite = true;
    for (double p : post) finite = finite && std::isfinite(p);
    if (!finite) continue;  // no posterior can be formed from these likelihoods
    ++diploid;
    auto P = [&](size_t a, size_t b) { return post[b * (b + 1) / 2 + a]; };

    int first = -1, second = -1;
    const std::vector<int>& called = ctx.calledCounts[s];
    for (size_t i = 0; i < called.size() && i < n; ++i)
      for (int c = 0; c < called[i]; ++c) (first < 0 ? first : second) = kept.number[i];
    if (second < 0) second = first;
    // A call with two different alternates, such as 1/2, fits neither P(0, o) nor P(o, o), so it
    // counts as one whole non-reference homozygote.
    if (first != 0 && second != 0 && first != second && first >= 0) {
      homVar += 1;
      cHomVar += 1;
    } else {
      // Without a called alternate the first kept one stands in. Genotypes of other alternates are
      // left out here, so the three sums can total less than the sample count.
      const size_t o = second <= 0 ? 1 : size_t(second);
      homRef += P(0, 0);
      het += P(0, o);
      homVar += P(o, o);
      cHomRef += roundCount(P(0, 0));
      cHet += roundCount(P(0, o));
      cHomVar += roundCount(P(o, o));
    }
    // hom and hetAll count allele copies: two per homozygote and one for each allele of a
    // heterozygote, so a sample adds 2 in all.
    hom[0] += 2 * P(0, 0);
    for (size_t b = 1; b < nk; ++b) {
      for (size_t a = 0; a < b; ++a) {
        hetAll[a] += P(a, b);
        hetAll[b] += P(a, b);
      }
      hom[b] += 2 * P(b, b);
    }
  }

  if (diploid >= 10) {
    const double twoN = 2.0 * diploid;
    const double p = (homRef + het / 2) / (homRef + het + homVar);
    // One minus observed over expected heterozygotes: totals 4, 4 and 2 over ten samples give p =
    // 0.6, an expected 20 * 0.6 * 0.4 = 4.8 and f = 0.1667.
    const double f = 1 - het / (twoN * p * (1 - p));
    // p of 0 or 1 (a monomorphic call) leaves the coefficient undefined.
    if (isInfoEnabled("InbreedingCoeff") && std::isfinite(f))
      record.addInfo("InbreedingCoeff", "%.4f", f);
    if (isInfoEnabled("AS_InbreedingCoeff")) {
      double total = 0;
      if (nk == 2)
        for (size_t a = 0; a < nk; ++a) total += hom[a] + hetAll[a];
      else
        total = double(ploidySum);
      for (size_t b = 1; b < nk; ++b) {
        const double mb = (hom[b] + hetAll[b]) / total;
        const double v = 1 - hetAll[b] / (twoN * mb * (1 - mb));
        if (std::isfinite(v))
          record.addInfo("AS_InbreedingCoeff", "%.4f", v);
        else
          record.addInfo("AS_InbreedingCoeff", "%s", ".");
      }
    }
  }
  if (diploid >= 1 && isInfoEnabled("ExcessHet")) {
    const double p = excessHetPValue(cHomRef, cHet, cHomVar);
    // log10(0) is infinite, so a zero p-value gets a fixed large score instead.
    if (p == 0)
      record.addInfo("ExcessHet", "%.4f", 2147483647.0);
    else if (std::isfinite(p))
      record.addInfo("ExcessHet", "%.4f", -10 * std::log10(p));
  }
}

TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingDefs);

}  // namespace
