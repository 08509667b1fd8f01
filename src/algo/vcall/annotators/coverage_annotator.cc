// Depth and mapping-quality annotations: DP, MQ, QD, AS_MQ, AS_QD, and in
// GVCF output their summable raw forms RAW_MQ, AS_RAW_MQ (and FORMAT MIN_DP
// on reference blocks), which a joint call turns back into MQ and AS_MQ.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "algo/vcall/core/annotator.h"
#include "algo/vcall/annotators/annotator_util.h"
#include "algo/vcall/core/call_fields.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

const AnnotationDef kCoverageDefs[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Leading decimal integer of a value text; 0 when there is none.
long decimal(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// "%.2f" of v, or "." where the value is undefined.
void addFloatOrDot(VCFRecord& record, const char* key, double v) {
  if (std::isfinite(v))
    record.addInfo(key, "%.2f", v);
  else
    record.addInfo(key, "%s", ".");
}

class CoverageAnnotator : public Annotator {
 public:
  using Annotator::Annotator;

  static AnnotationRawData* rawDataFor(const char* name) {
    if (!std::strcmp(name, "DP") || !std::strcmp(name, "RAW_MQ")) return new SumRawData(name);
    if (!std::strcmp(name, "AS_RAW_MQ")) return new ASSumRawData<double>(name, 1);
    return nullptr;
  }

  void addHeaderLines(VCFHeader& header) override {
    if (gvcf) {
      if (infoNames.count("DP")) formatNames.insert("MIN_DP");
      move(infoNames, "MQ", "RAW_MQ");
      move(infoNames, "AS_MQ", "AS_RAW_MQ");
    } else {
      if (formatNames.erase("MIN_DP")) infoNames.insert("QD");
      move(infoNames, "RAW_MQ", "MQ");
      move(infoNames, "AS_RAW_MQ", "AS_MQ");
    }
    Annotator::addHeaderLines(header);
  }

  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;

 private:
  // The working values of one call.
  struct Tally {
    Tally(size_t samples, size_t alleles, size_t kept)
        : d(samples, -1), allAD(kept, 0), variantAD(kept, 0), m(alleles, 0) {}
    // Per sample: the AD total of a non-reference call with AD, else
    // -1 - the count of its reads (those the caller weighed).
    std::vector<int64_t> d;
    // Per kept allele: the AD sums over the samples with AD, and over the
    // non-reference calls with more than one read off the reference.
    std::vector<int64_t> allAD, variantAD;
    bool allFilled = false, variantFilled = false;
    int64_t variantDepth = 0;
    // Per allele: the summed squared mapping qualities of the reads that
    // support it best.
    std::vector<int64_t> m;
    // Summed squared mapping qualities, the reads behind them (-1: none
    // known), and the reads seen.
    int64_t q2 = 0, usable = 0, depth = 0;
  };

  static void alleleDepths(const VCFRecord& record, const AnnotationContext& ctx, Tally& t);
  void writeAlleleQD(VCFRecord& record, const AnnotationContext& ctx, const annot::KeptAlleles& kept,
                     const Tally& t) const;
  // A read the caller weighed; false for one without a mapping quality
  // (255), which counts only for the depths.
  static bool countRead(const Read& r, const AnnotationContext& ctx, Tally& t);
  // False when no pileup read covers the site: the call gets nothing more.
  static bool countPileup(const AnnotationContext& ctx, Tally& t);
  static void countClips(const AnnotationContext& ctx, Tally& t);
  // A joint call of GVCF inputs: the merged raw sums arrive in INFO and the
  // raw fields leave the record.
  void takeRawSums(VCFRecord& record, const AnnotationContext& ctx, Tally& t) const;
  void writeRawForms(VCFRecord& record, const annot::KeptAlleles& kept, const Tally& t) const;
  void writeFinalForms(VCFRecord& record, const annot::KeptAlleles& kept, const Tally& t) const;
  void writeQD(VCFRecord& record, const AnnotationContext& ctx, const annot::KeptAlleles& kept,
               const Tally& t) const;
};

void CoverageAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  const annot::KeptAlleles kept(ctx);
  Tally t(annot::sampleCount(ctx), ctx.alleleCount(), kept.index.size());
  alleleDepths(record, ctx, t);
  if (!gvcf) writeAlleleQD(record, ctx, kept, t);
  if (ctx.pileup) {
    if (!countPileup(ctx, t)) return;
  } else if (ctx.clips) {
    countClips(ctx, t);
  } else {
    takeRawSums(record, ctx, t);
  }
  if ((ctx.pileup || ctx.clips) && isInfoEnabled("DP"))
    record.addInfo("DP", "%d", int(std::min<int64_t>(t.depth, INT_MAX)));
  if (gvcf)
    writeRawForms(record, kept, t);
  else
    writeFinalForms(record, kept, t);
  writeQD(record, ctx, kept, t);
}

void CoverageAnnotator::alleleDepths(const VCFRecord& record, const AnnotationContext& ctx, Tally& t) {
  const size_t nk = t.allAD.size();
  for (size_t s = 0; s < t.d.size(); ++s) {
    if (!annot::hasData(ctx, s)) continue;
    const char* sample = ctx.header->samples[s].c_str();
    const VCFRecord::Values& ad = record.getFormat(sample, "AD");
    if (ad.empty()) continue;
    int64_t total = 0;
    for (size_t k = 0; k < ad.size() && k < nk; ++k) {
      const long v = decimal(ad[k]);
      t.allAD[k] += v;
      total += v;
    }
    t.allFilled = true;
    if (!annot::isNonRef(ctx, s)) continue;
    if (decimal(ad[0]) + 1 < total) {
      for (size_t k = 0; k < ad.size() && k < nk; ++k) t.variantAD[k] += decimal(ad[k]);
      t.variantDepth += total;
      t.variantFilled = true;
    }
    t.d[s] = total;
  }
}

void CoverageAnnotator::writeAlleleQD(VCFRecord& record, const AnnotationContext& ctx,
                                      const annot::KeptAlleles& kept, const Tally& t) const {
  if (!t.variantFilled || !isInfoEnabled("AS_QD") || !ctx.alleleCounts) return;
  const AlleleCountResult& ac = *ctx.alleleCounts;
  for (size_t k = 1; k < kept.index.size(); ++k) {
    const size_t i = size_t(kept.index[k]);
    const double q = ac.log10PosteriorAC0PerAlt.size() >= 2 && i - 1 < ac.log10PosteriorAC0PerAlt.size()
                         ? ac.log10PosteriorAC0PerAlt[i - 1]
                         : ac.log10PosteriorAC0;
    const int64_t denominator = t.variantAD[k] + t.variantAD[0];
    addFloatOrDot(record, "AS_QD", denominator > 0 ? -10.0 * q / double(denominator) : NAN);
  }
}

bool CoverageAnnotator::countRead(const Read& r, const AnnotationContext& ctx, Tally& t) {
  ++t.depth;
  const int s = readSample(r);
  if (s >= 0 && size_t(s) < t.d.size() && annot::isNonRef(ctx, size_t(s)) && t.d[size_t(s)] < 0)
    --t.d[size_t(s)];
  if (r.mapq == 255) return false;
  t.q2 += int64_t(r.mapq) * r.mapq;
  ++t.usable;
  return true;
}

bool CoverageAnnotator::countPileup(const AnnotationContext& ctx, Tally& t) {
  for (const Read* r : *ctx.pileup) {
    if (r->pos > ctx.pos) break;
    if (ctx.pos >= r->end) continue;
    unsigned lo = 0, hi = ~0u;
    clipToAdapter(*r, lo, hi);
    if (unsigned(ctx.pos) < lo || unsigned(ctx.pos) >= hi) continue;
    countRead(*r, ctx, t);
  }
  return t.depth != 0;
}

void CoverageAnnotator::countClips(const AnnotationContext& ctx, Tally& t) {
  for (size_t j = 0; j < ctx.clips->size(); ++j) {
    if (!annot::clipUsed(ctx, j)) continue;
    const Read& r = *(*ctx.clips)[j].read;
    if (!countRead(r, ctx, t)) continue;
    const auto best = bestAllele(*ctx.alts, ctx.clipRow(j));
    if (isInformative(best)) t.m[size_t(best.first)] += int64_t(r.mapq) * r.mapq;
  }
}

void CoverageAnnotator::takeRawSums(VCFRecord& record, const AnnotationContext& ctx, Tally& t) const {
  const size_t n = t.m.size();
  const VCFRecord::Values& dp = record.getInfo("DP");
  const VCFRecord::Values& rawMq = record.getInfo("RAW_MQ");
  // The depth of inputs that brought no RAW_MQ (a sample seen only
  // through a deletion that starts earlier, a reference block) must not
  // enter the mean: when the caller knows the depth behind RAW_MQ, that
  // is the count, and no block depth is taken off below.
  const bool knownDepth = ctx.rawMqDepth >= 0;
  if (record.info.count("MQ") == 0 && !dp.empty() &&
      !rawMq.empty()) {
    t.usable = knownDepth ? ctx.rawMqDepth : decimal(dp[0]);
    const double raw = std::strtod(rawMq[0].c_str(), nullptr);
    t.q2 = std::isfinite(raw) ? int64_t(std::clamp(raw, -9e18, 9e18)) : 0;
  } else {
    t.usable = -1;
  }
  record.removeInfo("RAW_MQ");
  const VCFRecord::Values& asRaw = record.getInfo("AS_RAW_MQ");
  if (isInfoEnabled("AS_MQ") && !asRaw.empty()) {
    ASSumRawData<double> raw("AS_RAW_MQ", 1);
    std::vector<int> identity(n);
    for (size_t i = 0; i < n; ++i) identity[i] = int(i);
    raw.accumulate(identity, asRaw[0].c_str(), asRaw[0].size());
    for (size_t i = 0; i < n && i < raw.values.size(); ++i)
      t.m[i] = std::isfinite(raw.values[i]) ? std::llround(std::clamp(raw.values[i], -9e18, 9e18)) : 0;
  }
  record.removeInfo("AS_RAW_MQ");
  for (size_t s = 0; s < t.d.size(); ++s) {
    const char* sample = ctx.header->samples[s].c_str();
    if (!annot::hasData(ctx, s)) {
      record.removeFormat(sample, "MIN_DP");
    } else if (annot::isNonRef(ctx, s)) {
      if (t.d[s] < 0) {
        const VCFRecord::Values& fdp = record.getFormat(sample, "DP");
        if (!fdp.empty()) t.d[s] = -1 - decimal(fdp[0]);
      }
      record.removeFormat(sample, "MIN_DP");
    } else {
      const VCFRecord::Values& minDp = record.getFormat(sample, "MIN_DP");
      if (!knownDepth && t.usable >= 0 && !minDp.empty()) t.usable -= decimal(minDp[0]);
      record.removeFormat(sample, "MIN_DP");
    }
  }
}

void CoverageAnnotator::writeRawForms(VCFRecord& record, const annot::KeptAlleles& kept, const Tally& t) const {
  if (isInfoEnabled("RAW_MQ")) record.addInfoFloat("RAW_MQ", double(t.q2));
  if (isInfoEnabled("AS_RAW_MQ")) {
    ASSumRawData<double> raw("AS_RAW_MQ", 1);
    for (size_t k = 0; k < kept.index.size(); ++k) raw.values.push_back(double(t.m[size_t(kept.index[k])]));
    std::string key, value;
    if (raw.format(key, value)) record.addInfo("AS_RAW_MQ", "%s", value.c_str());
  }
}

void CoverageAnnotator::writeFinalForms(VCFRecord& record, const annot::KeptAlleles& kept, const Tally& t) const {
  // A negative or empty raw sum has no root: no value.
  if (t.usable >= 0 && isInfoEnabled("MQ")) {
    const double mq = t.usable == 0 ? 0.0 : std::sqrt(double(t.q2) / double(t.usable));
    if (std::isfinite(mq)) record.addInfoFloat("MQ", mq);
  }
  if (t.allFilled && isInfoEnabled("AS_MQ"))
    for (size_t k = 1; k < kept.index.size(); ++k) {
      const size_t i = size_t(kept.index[k]);
      addFloatOrDot(record, "AS_MQ", t.allAD[k] == 0 ? 0.0 : std::sqrt(double(t.m[i]) / double(t.allAD[k])));
    }
}

void CoverageAnnotator::writeQD(VCFRecord& record, const AnnotationContext& ctx, const annot::KeptAlleles& kept,
                                const Tally& t) const {
  if (!isInfoEnabled("QD") || ctx.variantType == 0) return;
  int64_t depthForQd = t.variantDepth;
  if (depthForQd == 0)
    for (int64_t d : t.d) depthForQd += d >= 0 ? d : -1 - d;
  if (depthForQd <= 0) return;
  double factor = 1;
  if (ctx.variantType != kVariantSnp && ctx.pileup && ctx.clips) {
    double weighted = 0, calls = 0;
    for (size_t k = 1; k < kept.index.size(); ++k) {
      const size_t i = size_t(kept.index[k]);
      const Allele& alt = (*ctx.alts)[i - 1];
      int length = std::abs(ctx.ref->len - alt.len);
      if (length == 0)
        for (int p = 0; p < ctx.ref->len; ++p)
          if (ctx.ref->seq[p] != alt.seq[p]) ++length;
      int called = 0;
      for (size_t s = 0; s < t.d.size(); ++s)
        if (annot::hasData(ctx, s) && i < ctx.calledCounts[s].size()) called += ctx.calledCounts[s][i];
      weighted += double(length) * called;
      calls += called;
    }
    if (calls > 0) factor = std::max(1.0, weighted / calls / 3);
  }
  const double qd = ctx.qual / (double(depthForQd) * factor);
  if (std::isfinite(qd)) record.addInfoFloat("QD", qd);
}

TemplateAnnotatorBuilder<CoverageAnnotator> coverageBuilder(kCoverageDefs);

}  // namespace
