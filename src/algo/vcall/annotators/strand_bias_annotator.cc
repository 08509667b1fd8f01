// Strand bias: FS (Fisher exact test) and SOR (symmetric odds ratio) for the
// site and per alternate, the per-sample tables SB and per-allele strand
// counts SAC, and in GVCF output the site's per-allele counts AS_SB_TABLE,
// from which a joint call rebuilds every table.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "algo/vcall/annotators/annotation_stats.h"
#include "algo/vcall/core/annotator.h"
#include "algo/vcall/annotators/annotator_util.h"
#include "algo/vcall/core/call_fields.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// Counts reads by strand and by supported allele, and turns the counts into Fisher and odds-ratio
// values for the site and for each kept alternate. annotate chooses one of three ways to obtain
// the counts; each gets a 2x2 table per sample, merges them through SiteTables and ends in
// writeSite. The clip path also fills SB, SAC and AS_SB_TABLE, and the joint path reads SB and
// AS_SB_TABLE and then deletes them. A site where no read or sample table is found gets no site
// values.
const AnnotationDef kStrandBiasDefs[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float",
     "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand "
     "bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including "
     "reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// SAM flag bit of a read aligned to the reverse strand.
constexpr uint16_t kReverse = 0x10;

using Table = std::array<int, 4>;

// Cells run reference forward, reference reverse, alternate forward, alternate reverse; the code
// that fills tables relies on that order.
int total(const Table& t) { return t[0] + t[1] + t[2] + t[3]; }

void add(Table& to, const Table& t) {
  for (int i = 0; i < 4; ++i) to[size_t(i)] += t[size_t(i)];
}

// Site tables: every sample table with a read joins the SOR table; only
// tables of more than two reads join the FS table.
struct SiteTables {
  Table fs{}, sor{};
  void join(const Table& t) {
    if (total(t) > 0) add(sor, t);
    if (total(t) > 2) add(fs, t);
  }
};

// A sample's table from its FORMAT SB: up to four integers of the first
// value (missing ones stay 0), or the items of a list that holds them
// apart; negative counts (from another file) read as 0.
Table sbTable(const VCFRecord::Values& sb) {
  // The caller must pass a non-empty list, since sb[0] is read unchecked.
  Table table{};
  const char* p = sb[0].c_str();
  for (int i = 0; i < 4 && *p; ++i) {
    char* stop;
    table[size_t(i)] = int(std::strtol(p, &stop, 10));
    p = stop;
    // Parsing ends at the first character that is not a comma, including text strtol could not
    // read: "7,x" gives {7, 0, 0, 0}.
    if (*p != ',') break;
    ++p;
  }
  if (sb.size() > 1)
    for (size_t i = 1; i < sb.size() && i < 4; ++i) table[i] = int(std::strtol(sb[i].c_str(), nullptr, 10));
  for (int& v : table) v = std::max(v, 0);
  return table;
}

// The table is taken by value because the test gets a writable pointer to its cells.
double fisher(Table t) { return fisherExactTwoSided(t.data()); }
double oddsRatio(Table t) { return symmetricOddsRatio(t.data()); }

// Phred of the p value, never NaN and never negative zero.
double phredP(double p) {
  // p = 0.001 gives 30. For p = 1 the product is -0.0 and for NaN it is NaN; neither exceeds 0, so
  // both return 0.0.
  const double v = -10 * std::log10(p);
  return v > 0 ? v : 0.0;
}

class StrandBiasAnnotator : public Annotator {
 public:
  using Annotator::Annotator;

  static AnnotationRawData* rawDataFor(const char* name) {
    if (!std::strcmp(name, "AS_SB_TABLE")) return new ASSumRawData<int>(name, 2);
    return nullptr;
  }

  void addHeaderLines(VCFHeader& header) override {
    if (gvcf) {
      // The sum makes both erase calls run; with a short-circuiting || the second name would stay
      // enabled when the first was present. A request for either value is enough to produce the
      // counts both are computed from.
      if (infoNames.erase("FS") + infoNames.erase("SOR")) formatNames.insert("SB");
      if (infoNames.erase("AS_FS") + infoNames.erase("AS_SOR")) infoNames.insert("AS_SB_TABLE");
    } else {
      if (formatNames.erase("SB")) infoNames.insert({"FS", "SOR"});
      if (infoNames.erase("AS_SB_TABLE")) infoNames.insert({"AS_FS", "AS_SOR"});
    }
    Annotator::addHeaderLines(header);
  }

  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;

 private:
  // The three sources of the tables: the pileup reads at a SNP, the
  // caller's clips, and the SB and AS_SB_TABLE values of a joint call over
  // GVCF inputs (also the path of a pileup site other than a SNP, where no
  // value exists and nothing is written).
  void annotatePileupSnp(VCFRecord& record, const AnnotationContext& ctx,
                         const annot::KeptAlleles& kept) const;
  void annotateClips(VCFRecord& record, const AnnotationContext& ctx, const annot::KeptAlleles& kept) const;
  void annotateJoint(VCFRecord& record, const AnnotationContext& ctx, const annot::KeptAlleles& kept) const;
  void writeSite(VCFRecord& record, double p, double sor) const {
    // A NaN p-value is written as 0, whereas a non-finite odds ratio leaves SOR out.
    if (isInfoEnabled("FS")) record.addInfo("FS", "%.3f", std::isnan(p) ? 0.0 : phredP(p));
    if (isInfoEnabled("SOR") && std::isfinite(sor)) record.addInfo("SOR", "%.3f", sor);
  }
  void writeAlleleSpecific(VCFRecord& record, const std::vector<int>& counts,
                           const annot::KeptAlleles& kept) const {
    for (size_t k = 1; k < kept.index.size(); ++k) {
      // counts holds two entries per allele in the call's own numbering, not the kept one: allele
      // 2 has its strands at 4 and 5. Allele 0 supplies the reference row of each table.
      const size_t i = size_t(kept.index[k]);
      if (2 * i + 1 >= counts.size()) break;
      const Table t{counts[0], counts[1], counts[2 * i], counts[2 * i + 1]};
      if (isInfoEnabled("AS_FS")) record.addInfo("AS_FS", "%.3f", phredP(fisher(t)));
      if (isInfoEnabled("AS_SOR")) record.addInfo("AS_SOR", "%.3f", oddsRatio(t));
    }
  }
};

void StrandBiasAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  const annot::KeptAlleles kept(ctx);
  // At a SNP the pileup takes precedence over clips when both are given.
  if (ctx.variantType == kVariantSnp && ctx.pileup)
    annotatePileupSnp(record, ctx, kept);
  else if (ctx.clips)
    annotateClips(record, ctx, kept);
  else
    annotateJoint(record, ctx, kept);
}

void StrandBiasAnnotator::annotatePileupSnp(VCFRecord& record, const AnnotationContext& ctx,
                                            const annot::KeptAlleles& kept) const {
  const size_t samples = annot::sampleCount(ctx);
  // t takes the reads that pass the basic filters; tq only those among them whose base and mapping
  // quality both exceed 16.
  std::vector<Table> t(samples, Table{}), tq(samples, Table{});
  bool seen = false;
  for (const Read* rp : *ctx.pileup) {
    if (rp->pos > ctx.pos) break;
    if (ctx.pos >= rp->end) continue;
    const int s = readSample(*rp);
    if (s < 0 || size_t(s) >= samples) continue;
    // Set before the quality filters, so a site whose reads are all filtered out still reaches
    // writeSite.
    seen = true;
    Read& r = const_cast<Read&>(*rp);
    const int mq = r.mapq;
    if (mq == 0 || mq == 255) continue;
    const int off = readOffsetAt(r, ctx.pos, 1);
    if (off < 0 || off >= r.length) continue;
    const int bq = r.qualAt(off);
    if (bq <= 5) continue;
    const char base = r.baseAt(off);
    int row = -1;
    if (base == ctx.ref->seq[0]) {
      row = 0;
    } else {
      for (size_t k = 1; k < kept.index.size(); ++k)
        if ((*ctx.alts)[size_t(kept.index[k]) - 1].seq[0] == base) row = 1;
    }
    if (row < 0) continue;
    // Row and strand combine to 0 to 3; an alternate read on the reverse strand lands in 2 + 1 =
    // 3.
    const size_t cell = size_t(row * 2 + ((r.flag & kReverse) ? 1 : 0));
    ++t[size_t(s)][cell];
    if (std::min(bq, mq) > 16) ++tq[size_t(s)][cell];
  }
  if (!seen) return;
  SiteTables site;
  Table fsq{};
  for (size_t s = 0; s < samples; ++s) {
    site.join(t[s]);
    if (total(tq[s]) > 2) add(fsq, tq[s]);
  }
  // The larger p-value wins, so FS reports the weaker evidence of the two read sets. SOR does not
  // use the stricter set.
  writeSite(record, std::max(fisher(fsq), fisher(site.fs)), oddsRatio(site.sor));
}

void StrandBiasAnnotator::annotateClips(VCFRecord& record, const AnnotationContext& ctx,
                                        const annot::KeptAlleles& kept) const {
  const size_t samples = annot::sampleCount(ctx);
  const size_t n = ctx.alleleCount();
  std::vector<int> asTotal(2 * n, 0);
  // Allele a has its forward count at 2a and its reverse count at 2a + 1. sac takes the best kept
  // allele, while as and t take the best of all alleles, so a read for a removed alternate can be
  // counted for different alleles.
  std::vector<std::vector<int>> sac(samples, std::vector<int>(2 * n, 0));
  std::vector<std::vector<int>> as(samples, std::vector<int>(2 * n, 0));
  std::vector<Table> t(samples, Table{});
  bool seen = false;
  for (size_t j = 0; j < ctx.clips->size(); ++j) {
    const Read& r = *(*ctx.clips)[j].read;
    const int s = readSample(r);
    if (s < 0 || size_t(s) >= samples) continue;
    seen = true;
    const size_t strand = (r.flag & kReverse) ? 1 : 0;
    const double* row = ctx.clipRow(j);
    const auto keptBest = bestKeptAllele(*ctx.alts, row);
    if (isInformative(keptBest)) ++sac[size_t(s)][2 * size_t(keptBest.first) + strand];
    const auto best = bestAllele(*ctx.alts, row);
    if (isInformative(best)) {
      // Any alternate, kept or not, goes into the second row.
      ++t[size_t(s)][(best.first == 0 ? 0 : 2) + strand];
      ++as[size_t(s)][2 * size_t(best.first) + strand];
    }
  }
  if (!seen) return;
  SiteTables site;
  for (size_t s = 0; s < samples; ++s) {
    const char* sample = ctx.header->samples[s].c_str();
    if (isFormatEnabled("SAC"))
      for (int i : kept.index) {
        record.addFormatInt(sample, "SAC", sac[s][2 * size_t(i)]);
        record.addFormatInt(sample, "SAC", sac[s][2 * size_t(i) + 1]);
      }
    if (isFormatEnabled("SB"))
      for (int v : t[s]) record.addFormatInt(sample, "SB", v);
    site.join(t[s]);
    // as and t grow together, so this sum equals total(t[s]) and the same samples pass as for the
    // FS table.
    int asSum = 0;
    for (int v : as[s]) asSum += v;
    if (asSum > 2)
      for (size_t k = 0; k < asTotal.size(); ++k) asTotal[k] += as[s][k];
  }
  if (gvcf) {
    if (isInfoEnabled("AS_SB_TABLE")) {
      ASSumRawData<int> raw("AS_SB_TABLE", 2);
      // Only kept alleles are written, in kept order, so a removed alternate leaves no gap between
      // the pairs.
      for (int i : kept.index) {
        raw.values.push_back(asTotal[2 * size_t(i)]);
        raw.values.push_back(asTotal[2 * size_t(i) + 1]);
      }
      std::string key, value;
      if (raw.format(key, value)) record.addInfo("AS_SB_TABLE", "%s", value.c_str());
    }
  } else if (isInfoEnabled("AS_FS") || isInfoEnabled("AS_SOR")) {
    writeAlleleSpecific(record, asTotal, kept);
  }
  writeSite(record, fisher(site.fs), oddsRatio(site.sor));
}

void StrandBiasAnnotator::annotateJoint(VCFRecord& record, const AnnotationContext& ctx,
                                        const annot::KeptAlleles& kept) const {
  const size_t samples = annot::sampleCount(ctx);
  const size_t n = ctx.alleleCount();
  const VCFRecord::Values& asTable = record.getInfo("AS_SB_TABLE");
  if ((isInfoEnabled("AS_FS") || isInfoEnabled("AS_SOR")) && !asTable.empty()) {
    ASSumRawData<int> raw("AS_SB_TABLE", 2);
    // Keeps all n alleles in the call's numbering, which writeAlleleSpecific expects; kept numbers
    // would select the wrong pairs after a removal.
    std::vector<int> identity(n);
    for (size_t i = 0; i < n; ++i) identity[i] = int(i);
    raw.accumulate(identity, asTable[0].c_str(), asTable[0].size());
    // Missing entries become 0, so a short table cannot make the pair lookups run out of range.
    raw.values.resize(2 * n, 0);
    for (int& v : raw.values) v = std::max(v, 0);
    writeAlleleSpecific(record, raw.values, kept);
  }
  record.removeInfo("AS_SB_TABLE");
  SiteTables site;
  bool seen = false;
  for (size_t s = 0; s < samples; ++s) {
    const char* sample = ctx.header->samples[s].c_str();
    const VCFRecord::Values& sb = record.getFormat(sample, "SB");
    if (annot::hasData(ctx, s) && !sb.empty()) {
      site.join(sbTable(sb));
      seen = true;
    }
    // sb refers to data inside the record, so the table is parsed before the field is removed. The
    // removal also covers samples without data.
    record.removeFormat(sample, "SB");
  }
  if (!seen) return;
  writeSite(record, fisher(site.fs), oddsRatio(site.sor));
}


TemplateAnnotatorBuilder<StrandBiasAnnotator> strandBiasBuilder(kStrandBiasDefs);

}  // namespace
