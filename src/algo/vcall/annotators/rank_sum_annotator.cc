// Rank-sum tests of alternate-supporting against reference-supporting reads:
// base quality, mapping quality, position in the read and clipping, overall
// and per alternate (raw histograms in GVCF output), and the means
// ReadPosEndDist and NBQ.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <memory>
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

// Collects histograms of four read values, split into reads that support the reference and reads
// that support an alternate, and compares the two sides with a rank-sum z-score. annotate fills
// one Tally per call from a single source: the caller's clips if present, else the pileup, else
// the raw histograms already in the record. The site-wide scores and means are written first, then
// the per-alternate results, as final scores or, in GVCF output, as raw histograms. The raw fields
// have to be read before they are removed, and removed before new ones are added.
const AnnotationDef kRankSumDefs[] = {
    {1, "BaseQRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping "
     "qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping "
     "qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The three allele-specific measures, in output order; final and raw names.
struct Measure {
  const char* final;
  const char* raw;
};
constexpr Measure kMeasures[3] = {{"AS_MQRankSum", "AS_RAW_MQRankSum"},
                                  {"AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"},
                                  {"AS_BaseQRankSum", "AS_RAW_BaseQRankSum"}};
// Indexes into kMeasures and Tally::raw; the values must follow the order of that table, or a
// histogram is written under another measure's name.
enum { kMQ = 0, kPos = 1, kBQ = 2 };

// Distance of read offset r to the nearer end of a read of `len` bases.
int folded(int r, int len) { return r < len / 2 ? r : len - 1 - r; }

// A z that rounds to zero is written as "0.000", never "-0.000".
double noNegativeZero(double z) { return std::fabs(z) < 5e-4 ? 0.0 : z; }

// Value histograms of one measure: [0] reference-supporting, [1] alternate.
using Sides = std::map<int, int>[2];

class RankSumAnnotator : public Annotator {
 public:
  RankSumAnnotator(const AnnotationDef* table, int gvcf) : Annotator(table, gvcf) {}

  static AnnotationRawData* rawDataFor(const char* name) {
    if (std::strncmp(name, "AS_RAW_", 7) == 0) return new ASKVRawData(name);
    return nullptr;
  }

  // The names switch before the base class handles the header, so a request for either form yields
  // the one that suits the output mode.
  void addHeaderLines(VCFHeader& header) override {
    for (const Measure& m : kMeasures) {
      if (gvcf)
        move(infoNames, m.final, m.raw);
      else
        move(infoNames, m.raw, m.final);
    }
    Annotator::addHeaderLines(header);
  }

  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;

  int correction = -1;  // continuity-correction setting of the rank-sum test

 private:
  // The values of one call: per measure the reference- and
  // alternate-supporting histograms, the sums behind the two means, and
  // per allele-specific measure (when enabled) its per-kept-allele
  // histograms.
  struct Tally {
    Sides mq, pos, bq, clip;
    double posSum = 0, nbqSum = 0;
    int64_t posCount = 0, nbqCount = 0;
    // Null for a measure that is not enabled, so code that uses this array tests the pointer
    // first.
    std::unique_ptr<ASKVRawData> raw[3];

    // A read that best supports a removed alternate has a negative kept number and is ignored
    // here, though it still counts in the site-wide alternate histograms.
    void histogram(int measure, int keptNumber, int value) {
      if (raw[measure] && keptNumber >= 0 && size_t(keptNumber) < raw[measure]->maps.size())
        ++raw[measure]->maps[size_t(keptNumber)][value];
    }
    // The qualities of the 5 bases on either side of read offset r, and r's own.
    void addNeighbours(const uint8_t* quals, int r, int len) {
      // The window is cut at the read ends: offset 2 in a read of 100 bases covers 0 to 7, which
      // adds 8 qualities to the count.
      const int lo = std::max(0, r - 5), hi = std::min(len - 1, r + 5);
      for (int k = lo; k <= hi; ++k) nbqSum += quals[k];
      nbqCount += hi - lo + 1;
    }
  };

  static void countClips(const AnnotationContext& ctx, const annot::KeptAlleles& kept, Tally& t);
  static void countPileup(const AnnotationContext& ctx, Tally& t);
  // A joint call over GVCF inputs: the allele-specific histograms of the
  // record's raw values.
  static void readRawHistograms(const VCFRecord& record, const annot::KeptAlleles& kept, Tally& t);
  void writeAlleleSpecific(VCFRecord& record, size_t keptCount, const Tally& t) const;
};

void writeZ(const RankSumAnnotator& a, VCFRecord& record, const char* key, const Sides& sides) {
  if (!a.isInfoEnabled(key)) return;
  // The alternate histogram is the first argument, as in writeAlleleSpecific, so site-wide and
  // per-alternate scores share one sign convention. On NaN the key is left out.
  const double z = rankSumZ(sides[1], sides[0], a.correction);
  if (!std::isnan(z)) record.addInfo(key, "%.3f", noNegativeZero(z));
}

void RankSumAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  if (ctx.variantType == 0) {
    // Only a call without clips or pileup takes its values from the record, so only there are
    // inherited keys cleared; a call made from reads leaves the record untouched.
    if (!ctx.clips && !ctx.pileup)
      for (const char* key : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                              "AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum",
                              "ReadPosEndDist", "NBQ"})
        record.removeInfo(key);
    return;
  }
  const annot::KeptAlleles kept(ctx);
  Tally t;
  for (int i = 0; i < 3; ++i)
    if (isInfoEnabled(kMeasures[i].final) || isInfoEnabled(kMeasures[i].raw)) {
      // Either name enables the measure. One histogram per kept allele is created up front,
      // because histogram() drops values beyond the end of maps.
      t.raw[i] = std::make_unique<ASKVRawData>(kMeasures[i].raw);
      t.raw[i]->maps.resize(kept.index.size());
    }
  if (ctx.clips)
    countClips(ctx, kept, t);
  else if (ctx.pileup)
    countPileup(ctx, t);
  else
    readRawHistograms(record, kept, t);
  // readRawHistograms has used these fields by now. writeAlleleSpecific may add them again in GVCF
  // output, and addInfo appends, so old values must go first.
  for (const Measure& m : kMeasures) record.removeInfo(m.raw);

  writeZ(*this, record, "BaseQRankSum", t.bq);
  writeZ(*this, record, "ClippingRankSum", t.clip);
  writeZ(*this, record, "MQRankSum", t.mq);
  writeZ(*this, record, "ReadPosRankSum", t.pos);
  if (t.posCount > 0 && isInfoEnabled("ReadPosEndDist"))
    record.addInfo("ReadPosEndDist", "%.3f", t.posSum / double(t.posCount));
  // Only alternate-supporting reads feed this mean, whereas ReadPosEndDist averages over both
  // sides.
  if (t.nbqCount > 0 && isInfoEnabled("NBQ")) record.addInfo("NBQ", "%.3f", t.nbqSum / double(t.nbqCount));
  writeAlleleSpecific(record, kept.index.size(), t);
}

// Each usable read votes for its best allele over all alternates, kept or not, and is skipped when
// that choice is not informative. A read with no valid offset at the site still counts for mapping
// quality and clipping.
void RankSumAnnotator::countClips(const AnnotationContext& ctx, const annot::KeptAlleles& kept, Tally& t) {
  std::vector<uint8_t> quals;
  std::vector<uint8_t> mateBuffer;
  for (size_t j = 0; j < ctx.clips->size(); ++j) {
    const ReadClip& c = (*ctx.clips)[j];
    Read& r = *c.read;
    const int q = r.mapq;
    // Mapping quality 255 means unavailable in the SAM format, so it cannot be ranked; 0 is left
    // out too.
    if (q == 0 || q == 255) continue;
    const auto best = bestAllele(*ctx.alts, ctx.clipRow(j));
    if (!isInformative(best)) continue;
    const int b = best.first;
    const int side = b != 0 ? 1 : 0;
    const int keptNumber = kept.number[size_t(b)];
    const int len = r.length;
    const std::span<const uint8_t> rq = r.allQuals();
    quals.assign(rq.begin(), rq.end());
    if (c.mate && c.readEnd > c.readStart) {
      mateBuffer.resize(size_t(c.readEnd - c.readStart));
      const uint8_t* adjusted = c.getQuals(mateBuffer.data());
      // The mate-adjusted qualities replace only the clipped stretch of the copy; bases outside it
      // keep the read's own values.
      std::copy(adjusted, adjusted + (c.readEnd - c.readStart), quals.begin() + c.readStart);
    }
    const int off = readOffsetAt(r, ctx.pos, 1 | 4);
    if (off >= 0 && off < len) {
      const int f = folded(off, len);
      ++t.bq[side][quals[size_t(off)]];
      ++t.pos[side][f];
      t.histogram(kBQ, keptNumber, quals[size_t(off)]);
      t.histogram(kPos, keptNumber, f);
      if (side == 1) t.addNeighbours(quals.data(), off, len);
      ++t.posCount;
      t.posSum += f;
    }
    // Bases of the read outside the clip: length 150 with a clip from 10 to 140 gives 20.
    if (!ctx.pileup) ++t.clip[side][len - (c.readEnd - c.readStart)];
    ++t.mq[side][q];
    t.histogram(kMQ, keptNumber, q);
  }
}

// Uses single bases instead of likelihoods, so a read counts only if its base equals the first
// reference base or a one-base alternate. The clip and allele-specific histograms stay empty on
// this path.
void RankSumAnnotator::countPileup(const AnnotationContext& ctx, Tally& t) {
  for (const Read* rp : *ctx.pileup) {
    // Relies on a pileup sorted by start position; in any other order, covering reads after this
    // one would be lost.
    if (rp->pos > ctx.pos) break;
    if (ctx.pos >= rp->end) continue;
    Read& r = const_cast<Read&>(*rp);
    const int q = r.mapq;
    if (q < 1 || q > 254) continue;
    const int off = readOffsetAt(r, ctx.pos, 1);
    if (off < 0 || off >= r.length) continue;
    const uint8_t* quals = r.allQuals().data();
    if (quals[off] <= 5) continue;
    const char base = r.baseAt(off);
    int side = -1;
    if (base == ctx.ref->seq[0]) {
      side = 0;
    } else {
      for (const Allele& a : *ctx.alts)
        if (a.len == 1 && a.seq[0] == base) side = 1;
    }
    if (side < 0) continue;
    const int f = folded(off, r.length);
    ++t.bq[side][quals[off]];
    ++t.mq[side][q];
    ++t.pos[side][f];
    if (side == 1) t.addNeighbours(quals, off, r.length);
    ++t.posCount;
    t.posSum += f;
  }
}

void RankSumAnnotator::readRawHistograms(const VCFRecord& record, const annot::KeptAlleles& kept, Tally& t) {
  // Maps each kept number to the allele's number in the call: with alternate 1 of two removed it
  // is {0, 2}.
  std::vector<int> alleleMap(kept.index.begin(), kept.index.end());
  for (auto& h : t.raw) {
    if (!h) continue;
    const VCFRecord::Values& v = record.getInfo(h->name.c_str());
    if (!v.empty()) h->accumulate(alleleMap, v[0].c_str(), v[0].size());
  }
}

void RankSumAnnotator::writeAlleleSpecific(VCFRecord& record, size_t keptCount, const Tally& t) const {
  for (int i = 0; i < 3; ++i) {
    ASKVRawData* raw = t.raw[i].get();
    if (!raw) continue;
    if (gvcf) {
      std::string key, value;
      if (isInfoEnabled(kMeasures[i].raw) && raw->format(key, value))
        record.addInfo(key.c_str(), "%s", value.c_str());
      continue;
    }
    if (raw->maps.empty() || !isInfoEnabled(kMeasures[i].final)) continue;
    // Starts at 1 because histogram 0, the reference, is the other side of each test.
    for (size_t k = 1; k < keptCount; ++k) {
      const std::map<int, int> empty;
      const std::map<int, int>& alt = k < raw->maps.size() ? raw->maps[k] : empty;
      const double z = rankSumZ(alt, raw->maps[0], correction);
      // A test with an empty side has no value; "." keeps the list aligned.
      if (std::isnan(z))
        record.addInfo(kMeasures[i].final, "%s", ".");
      else
        record.addInfo(kMeasures[i].final, "%.3f", noNegativeZero(z));
    }
  }
}

TemplateAnnotatorBuilder<RankSumAnnotator> rankSumBuilder(kRankSumDefs);

}  // namespace
