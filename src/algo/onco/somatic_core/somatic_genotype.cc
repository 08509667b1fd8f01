// The steps of the somatic genotyping that every assembly somatic caller
// takes the same way.

#include <algorithm>
#include <cstring>
#include <limits>

#include "algo/onco/common/clip_status.h"
#include "algo/onco/common/contamination_downsample.h"
#include "algo/onco/common/somatic_annotations.h"
#include "algo/onco/common/somatic_alleles.h"
#include "algo/onco/somatic_core/somatic_genotype.h"
#include "algo/onco/somatic_core/somatic_engine.h"
#include "algo/vcall/core/call_fields.h"
#include "base/message.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Whether a VCF allele text equals `a` (symbolic names through their codes).
bool sameAllele(const char* text, size_t len, const Allele& a) {
  // Symbolic alleles are matched by pointer, not by text: the allele must have length 1 and its
  // seq must be the very pointer that internSymbolicAllele returns for this name. An allele built
  // from a private copy of the code would not match.
  if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
    const char* code = internSymbolicAllele(text, int(len));
    return a.len == 1 && a.seq == code;
  }
  // Lengths are compared first, so memcmp reads no further than either text reaches.
  return size_t(a.len) == len && std::memcmp(text, a.seq, len) == 0;
}

}  // namespace

// Scans the ALTs once, counting those that pass and keeping the best so far. nlod is read only
// with a normal, and must then hold an entry for each tlod entry. With TLODs 5, 9, 9 and a
// threshold of 6, passing is 2 and called is 1.
AltChoice chooseSomaticAlt(const std::vector<double>& tlod, const std::vector<double>& nlod, bool withNormal,
                           double minInitTumorLod, double minInitNormalLod) {
  AltChoice c;
  for (size_t j = 0; j < tlod.size(); ++j) {
    const bool pass = tlod[j] >= minInitTumorLod && (!withNormal || nlod[j] >= minInitNormalLod);
    if (!pass) continue;
    ++c.passing;
    // The strict comparison keeps the earlier ALT on a tie.
    if (c.called < 0 || tlod[j] > tlod[size_t(c.called)]) c.called = int(j);
  }
  return c;
}

// Runs once per region after its calls have their own filters, because the multi-event filters
// depend on them. records and infos are parallel: infos[i] belongs to records[i].
void finishRegionCalls(std::vector<VCFRecord>& records, std::vector<TNCallInfo>& infos, bool detectPon) {
  const size_t w = records.size();
  if (w == 0) return;
  int minEd = 0, maxEd = 0;
  // Distances are taken from the first call, not between neighbours: calls at 100, 101 and 150
  // give MIN_ED 1 and MAX_ED 50.
  for (size_t i = 1; i < w; ++i) {
    const int d = records[i].pos - records[0].pos;
    if (i == 1 || d < minEd) minEd = d;
    if (i == 1 || d > maxEd) maxEd = d;
  }
  // A largest distance of 2 is not yet clustered: calls at 100 and 102 stay clear, calls at 100
  // and 103 do not.
  const bool clustered = w > 1 && maxEd > 2;
  for (size_t i = 0; i < w; ++i) {
    VCFRecord& r = records[i];
    TNCallInfo& info = infos[i];
    r.addInfo("ECNT", "%d", int(w));
    if (w == 1) {
      r.addInfo("MIN_ED", "%s", ".");
      r.addInfo("MAX_ED", "%s", ".");
    } else {
      r.addInfo("MIN_ED", "%d", minEd);
      r.addInfo("MAX_ED", "%d", maxEd);
    }
    if (!detectPon && w > 1) {
      // A call already marked alt_allele_in_normal gets neither of these two names. Otherwise one
      // normal ALT read is enough for the first, and the second needs at least three calls in the
      // region. clustered_events is decided independently of both.
      if (!info.filters.count("alt_allele_in_normal")) {
        if (info.normalAltCount > 0)
          info.filters.insert("multi_event_alt_allele_in_normal");
        else if (w >= 3)
          info.filters.insert("homologous_mapping_event");
      }
      if (clustered) info.filters.insert("clustered_events");
    }
    // The column is rebuilt from the set, so names added straight to r.filter earlier are dropped.
    // The set's ordering gives the byte order.
    r.filter.clear();
    for (const std::string& f : info.filters) r.addFilter(f.c_str());
    if (r.filter.empty()) r.filter = "PASS";
  }
}

bool SomaticAssemblyCaller::Engine::isGermlineAtRisk(uint32_t p, int debug) {
  auto startsAt = [&](VCFCache& cache) {
    lineBuffer.clear();
    cache.fetch(p, p + 1, lineBuffer);
    // A fetched line may start before p and merely reach over it, so the start is checked here.
    for (const VCFLine* l : lineBuffer)
      if (l->pos == p) return true;
    return false;
  };
  const bool inDbsnp = dbsnp && startsAt(*dbsnp);
  bool inCosmic = false;
  // The first COSMIC hit ends the lookups, as the short-circuit skips the remaining readers.
  for (auto& c : cosmicReaders) inCosmic = inCosmic || startsAt(*c);
  const bool risk = inDbsnp && !inCosmic;
  if (debug & 0x100)
    print_message("dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                  risk ? 't' : 'f');
  return risk;
}

void SomaticAssemblyCaller::Engine::annotateDbsnp(uint32_t p, VCFRecord& record, const Allele& ref, const Allele& alt) {
  if (!dbsnp) return;
  lineBuffer.clear();
  dbsnp->fetch(p, p + 1, lineBuffer);
  for (const VCFLine* l : lineBuffer) {
    // This early exit relies on lines arriving in order of position; nothing after a line beyond p
    // could match.
    if (l->pos > p) return;
    if (l->pos < p) continue;
    const char* refText = l->column(1);
    if (!sameAllele(refText, std::strlen(refText), ref)) continue;
    const char* a = l->column(2);
    // Walks the comma-separated ALT list without copying it. For "G,GT" and the allele GT, the
    // first piece has length 1 and fails; the second runs to the end of the string, has length 2
    // and matches.
    while (true) {
      const char* comma = std::strchr(a, ',');
      const size_t len = comma ? size_t(comma - a) : std::strlen(a);
      if (sameAllele(a, len, alt)) {
        record.id = l->column(0);
        record.setFlag("DB", true);
        return;
      }
      if (!comma) break;
      a = comma + 1;
    }
  }
}

void markAnnotationClips(const std::vector<ReadClip>& clips, std::vector<int>& clipstatus, int64_t lo, int64_t hi) {
  for (size_t k = 0; k < clips.size(); ++k) {
    int& s = clipstatus[k];
    // The status words carry over from one event position to the next, so a mark left by the
    // previous event has to go first.
    s &= ~CLIP_ANNOTATE;
    if (!(s & CLIP_COVERS_EVENT)) continue;
    // Only a clip that passed the base filter was scored, so only for such a clip does a missing
    // haplotype-filter bit count against it. An unscored clip stays eligible.
    if ((s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_PASS_HAPLOTYPE_FILTER)) continue;
    const Read& r = *clips[k].read;
    // Both intervals are half-open: a read over [90, 100) does not overlap a range that starts at
    // 100.
    if (int64_t(r.pos) < hi && int64_t(r.end) > lo) s |= CLIP_ANNOTATE;
  }
}

bool SomaticAssemblyCaller::Engine::inPanelOfNormals(uint32_t p) {
  bool inPon = false;
  for (auto& pon : ponReaders) {
    lineBuffer.clear();
    // Unlike the dbSNP and COSMIC lookup, any returned line counts, including one that starts
    // before p.
    pon->fetch(p, p + 1, lineBuffer);
    inPon = inPon || !lineBuffer.empty();
  }
  return inPon;
}

ContaminationSettings SomaticAssemblyCaller::Engine::contaminationSettings() const {
  ContaminationSettings c;
  c.tumorSampleId = tumorSampleId;
  c.normalSampleId = normalSampleId;
  c.tumorFraction = tumor_contamination_frac;
  c.normalFraction = normal_contamination_frac;
  c.mode = contamination_downsample_mode;
  c.tumorName = caller()->tumor_sample.c_str();
  c.normalName = caller()->normal_sample.c_str();
  return c;
}

double SomaticAssemblyCaller::Engine::normalLodThreshold(uint32_t p, int debug, bool& atRisk) {
  atRisk = false;
  // Without a normal no lookup is made and atRisk stays false; no finite NLOD lies below lowest(),
  // so the threshold cannot reject a call.
  if (normalSampleId == -1) return std::numeric_limits<double>::lowest();
  atRisk = isGermlineAtRisk(p, debug);
  return atRisk ? double(min_dbsnp_normal_lod) : min_normal_lod;
}

VCFRecord& SomaticAssemblyCaller::Engine::startRecord(std::vector<VCFRecord>& records, uint32_t p,
                                                      const SomaticEvent& e, const char* refAtP, int maxRefLen) {
  // The returned reference points into the vector, so it must not be used after another record is
  // appended, which may move the storage.
  VCFRecord& rec = records.emplace_back();
  rec.chrom = context->shard.contig;
  rec.pos = int(p);
  // The end is exclusive: a REF of 3 bases at 100 ends at 103.
  rec.end = int(p) + e.ref.len;
  setRecordAlleles(rec, e, refAtP, maxRefLen);
  return rec;
}

void SomaticAssemblyCaller::Engine::annotateCall(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                                 SiteAlleles& site, const std::vector<int>& clipstatus, int altIndex,
                                                 bool clusteredReadPosition, VCFRecord& rec, TNCallInfo& info) {
  // The input only borrows the clips, site and status words for this call. The record must already
  // have its position, REF and one ALT, as startRecord leaves it; altIndex separately selects that
  // ALT among the site's. The likelihoods passed are the site's per-allele ones, not the region's
  // per-haplotype ones.
  SomaticAnnotationInput in;
  in.pos = uint32_t(rec.pos);
  in.refHap = ref.bases;
  in.refHapLen = int(ref.len);
  in.refHapStart = uint32_t(ref.loc.start);
  in.ref = rec.ref;
  in.alt = rec.alts[0];
  in.clips = &clips;
  in.likelihoods = &site.readAllele;
  in.alts = &site.alts;
  in.clipstatus = &clipstatus;
  in.altIndex = altIndex;
  in.tumor = {tumorSampleId, caller()->tumor_sample.c_str(), false};
  in.normal = {normalSampleId, caller()->normal_sample.c_str(), true};
  in.perSampleRankSums = perSampleRankSums;
  in.clusteredReadPosition = clusteredReadPosition;
  annotateSamples(in, rec, info);
}

void SomaticAssemblyCaller::Engine::addCallFilters(const SomaticCallFilterInput& in, const SomaticFilterPolicy& policy,
                                                   std::set<std::string>& filters) {
  if (in.withNormal && in.nlod < in.nlodThreshold) filters.insert("germline_risk");
  // Zero passing ALTs also get this name, not just two or more.
  if (in.passingAlts != 1) filters.insert("triallelic_site");
  if (in.tlod < double(min_tumor_lod)) filters.insert("t_lod_fstar");
  if (in.tumorAF < filter_t_alt_frac) filters.insert("low_t_alt_frac");
  // When a panel of normals is being built, only the four tests above apply.
  if (detect_pon) return;
  if (inPanelOfNormals(in.pos)) filters.insert("panel_of_normals");
  // With a count limit of 1, one normal ALT read is enough under altInNormalAtLimit, otherwise it
  // takes two. Count or fraction alone suffices, but the quality sum must also exceed its own
  // limit below.
  const bool altInNormal = policy.altInNormalAtLimit
                               ? in.normalAltCount >= max_normal_alt_cnt || in.normalAF >= max_normal_alt_frac
                               : in.normalAltCount > max_normal_alt_cnt || in.normalAF > max_normal_alt_frac;
  if ((in.withNormal || !policy.altInNormalNeedsNormal) && altInNormal && in.normalAltQualSum > max_normal_alt_qsum)
    filters.insert("alt_allele_in_normal");
  const TNCallInfo& a = *in.annotations;
  // Only the loss of exactly one repeat unit counts, and only for units longer than one base: 6
  // copies to 5 is marked, 6 to 4 is not.
  if (filter_str_contraction && a.repeatUnitLength > 1 && a.refRepeatCount - a.altRepeatCount == 1)
    filters.insert("str_contraction");
  if (policy.clusteredReadPosition) {
    // Median and deviation must both be small at the same read end; a negative value of either
    // never matches.
    auto near = [&](double median, double mad) {
      return median >= 0 && median <= min_pir_median && mad >= 0 && mad <= min_pir_mad;
    };
    if (near(a.leftMedian, a.leftMad) || near(a.rightMedian, a.rightMad)) filters.insert("clustered_read_position");
  }
}

void SomaticAssemblyCaller::Engine::writeOwnedRecords(std::vector<VCFRecord>& records) {
  const Shard& sh = context->shard;
  // Nothing is sorted here, so the records must already be in position order.
  for (VCFRecord& r : records)
    if (uint32_t(r.pos) >= sh.begin && uint32_t(r.pos) < sh.end) VariantCallAlgo::Engine::writeRecord(r);
}

RegionEventWalk::RegionEventWalk(const ScoredRegion& scored, bool givenMode)
    : scored_(scored),
      it_(scored.events.lower_bound(uint32_t(scored.region.start))),
      end_(scored.events.lower_bound(uint32_t(scored.region.end))),
      givenMode_(givenMode),
      arena_(size_t(countAlleleSlots(uint32_t(scored.region.start), uint32_t(scored.region.end), scored.events))),
      cursor_(arena_.data()),
      hapBits_(scored.haplotypes.size(), false) {}

// The iterator advances at the start of the following call, so it stays on the current event
// between calls; started_ keeps the first call from skipping the first event. A true result does
// not mean that reads reach the event, which covered tells. The public fields describe the current
// position until the next call.
bool RegionEventWalk::next() {
  const Haplotype& ref = scored_.ref;
  while (it_ != end_) {
    if (started_ && ++it_ == end_) break;
    started_ = true;
    pos = it_->first;
    // Events outside the reference haplotype are passed over, since refAtP would point outside its
    // bases. With a haplotype starting at 1000, position 1020 gives base offset 20.
    if (int64_t(pos) < ref.loc.start || int64_t(pos) >= int64_t(ref.loc.start) + int64_t(ref.len)) continue;
    refAtP = ref.bases + (int64_t(pos) - ref.loc.start);
    covered = calcAlleleLikelihoods(pos, scored_.clips, scored_.haplotypes.size(), it_->second, refAtP, cursor_,
                                    scored_.likelihoods, scored_.clipstatus, hapBits_, givenMode_, site);
    return true;
  }
  return false;
}
