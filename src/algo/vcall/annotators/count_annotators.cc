// Allele counts (AN, AC, AF, MLEAC, MLEAF), GQ statistics (NCC, GQ_MEAN,
// GQ_STDDEV) and reads of mapping quality zero (MQ0).

#include <cmath>
#include <list>

#include "algo/vcall/core/annotator.h"
#include "algo/vcall/annotators/annotator_util.h"
#include "algo/vcall/core/call_fields.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_record.h"

namespace {

const AnnotationDef kAlleleCountDefs[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer",
     "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the "
     "same order as listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the "
     "same order as listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDef kGQStatDefs[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDef kMQZeroDefs[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Derives allele numbers from the called genotypes of samples that have likelihoods; the others
// add to neither AN nor AC. Two diploid samples, one heterozygous and one homozygous for the only
// alternate, give AN 4, AC 3 and AF 0.750.
class AlleleCountAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  static AnnotationRawData* rawDataFor(const char*) { return nullptr; }

  void annotate(VCFRecord& record, AnnotationContext& ctx) const override {
    const size_t samples = annot::sampleCount(ctx);
    if (!ctx.alts || ctx.alts->empty() || samples == 0) return;
    int an = 0;
    for (size_t s = 0; s < samples; ++s)
      if (annot::hasData(ctx, s)) an += (*ctx.likelihoods)[s].ploidy;
    // AN divides both frequencies below, so with no called chromosomes all five fields stay
    // absent.
    if (an == 0) return;
    const annot::KeptAlleles kept(ctx);
    const std::vector<int>* mle = ctx.alleleCounts ? &ctx.alleleCounts->mleCounts : nullptr;
    // MLE lists only when the model gave a count for every kept alternate,
    // so that the Number=A lists stay aligned with ALT.
    bool haveMle = mle != nullptr;
    // The model's list has no reference entry: allele i sits at i - 1, so the list must hold at
    // least i counts.
    for (size_t k = 1; k < kept.index.size() && haveMle; ++k)
      if (size_t(kept.index[k]) > mle->size()) haveMle = false;
    // Starts at 1 to skip the reference. Each kept alternate adds one value per field, in allele
    // order, while dropped alternates add none.
    for (size_t k = 1; k < kept.index.size(); ++k) {
      const size_t i = size_t(kept.index[k]);
      int ac = 0;
      for (size_t s = 0; s < samples; ++s)
        if (annot::hasData(ctx, s) && i < ctx.calledCounts[s].size()) ac += ctx.calledCounts[s][i];
      if (isInfoEnabled("AC")) record.addInfo("AC", "%d", ac);
      if (isInfoEnabled("AF")) record.addInfo("AF", "%.3f", double(ac) / an);
      if (haveMle) {
        const int m = (*mle)[i - 1];
        if (isInfoEnabled("MLEAC")) record.addInfo("MLEAC", "%d", m);
        if (isInfoEnabled("MLEAF")) record.addInfo("MLEAF", "%.3f", double(m) / an);
      }
    }
    if (isInfoEnabled("AN")) record.addInfo("AN", "%d", an);
  }
};

// Counts only the no-calls itself; the GQ mean and deviation arrive ready in the context. A sample
// is a no-call when it has no likelihoods, whatever its genotype counts say, and NCC is written
// even when it is zero.
class GQStatAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  static AnnotationRawData* rawDataFor(const char*) { return nullptr; }

  void annotate(VCFRecord& record, AnnotationContext& ctx) const override {
    const size_t samples = annot::sampleCount(ctx);
    int noCalls = 0;
    for (size_t s = 0; s < samples; ++s)
      if (!annot::hasData(ctx, s)) ++noCalls;
    if (isInfoEnabled("NCC")) record.addInfo("NCC", "%d", noCalls);
    // A mean or deviation that is NaN or infinite leaves its field out of the record.
    if (isInfoEnabled("GQ_MEAN") && std::isfinite(ctx.gqMean))
      record.addInfo("GQ_MEAN", "%.2f", ctx.gqMean);
    if (isInfoEnabled("GQ_STDDEV") && std::isfinite(ctx.gqStdDev))
      record.addInfo("GQ_STDDEV", "%.2f", ctx.gqStdDev);
  }
};

// Counts reads with mapping quality zero from one of two sources: the pileup at the site, or the
// clips used by the caller. The clips serve variant types above kVariantSnp and also any site that
// has no pileup.
class MQZeroAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  static AnnotationRawData* rawDataFor(const char*) { return nullptr; }

  void annotate(VCFRecord& record, AnnotationContext& ctx) const override {
    if (!isInfoEnabled("MQ0")) return;
    int counted = 0, zero = 0;
    if (ctx.variantType <= kVariantSnp && ctx.pileup) {
      for (const Read* r : *ctx.pileup) {
        // Stopping here relies on the pileup being sorted by start position; in an unsorted one,
        // later reads that cover the site would be missed.
        if (r->pos > ctx.pos) break;
        if (ctx.pos >= r->end) continue;
        // The bounds start at the full unsigned range and are treated as half-open, so a read
        // whose bounds stay unchanged passes the check below. A site at hi itself is already
        // outside.
        unsigned lo = 0, hi = ~0u;
        clipToAdapter(*r, lo, hi);
        if (unsigned(ctx.pos) < lo || unsigned(ctx.pos) >= hi) continue;
        ++counted;
        if (r->mapq == 0) ++zero;
      }
    } else if (ctx.clips) {
      for (size_t j = 0; j < ctx.clips->size(); ++j) {
        if (!annot::clipUsed(ctx, j)) continue;
        ++counted;
        if ((*ctx.clips)[j].read->mapq == 0) ++zero;
      }
    } else {
      // With neither source the field is still written, as 0, unlike a source that yields no
      // usable read, which leaves MQ0 out.
      record.addInfo("MQ0", "%d", 0);
      return;
    }
    if (counted) record.addInfo("MQ0", "%d", zero);
  }
};

// These objects are built during static initialization, in this order within the file, so their
// constructors must not depend on globals of other source files being ready. Each ties one
// annotator class to its table of field definitions.
TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountDefs);
TemplateAnnotatorBuilder<GQStatAnnotator> gqStatBuilder(kGQStatDefs);
TemplateAnnotatorBuilder<MQZeroAnnotator> mqZeroBuilder(kMQZeroDefs);

}  // namespace
