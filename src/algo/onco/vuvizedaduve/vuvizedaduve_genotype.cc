// The VUvizedaduve somatic genotyping: per event of a scored region the
// tumour allele fractions, tumour and normal LODs, the called ALT (one
// record per event), its filters and annotations; per region the event
// counts, multi-event filters and phasing before the records are written.

#include <algorithm>
#include <cmath>
#include <memory>

#include "algo/onco/common/clip_status.h"
#include "algo/onco/common/contamination_downsample.h"
#include "algo/onco/common/somatic_annotations.h"
#include "algo/onco/common/somatic_alleles.h"
#include "algo/onco/somatic_core/somatic_genotype.h"
#include "algo/onco/vuvizedaduve/vuvizedaduve.h"
#include "algo/vcall/core/call_fields.h"
#include "algo/vcall/region/phaser.h"
#include "base/log_math.h"
#include "base/message.h"
#include "readdata/reads/read.h"

namespace {

// Genotypes one assembled region and writes its calls. For each event calcTNInfo updates the clip
// status flags, turns the remaining reads into allele fractions and log10 likelihoods, picks at
// most one ALT and fills a record together with a parallel TNCallInfo. The helpers read the same
// flags and the same read-by-allele table, so the flags must be up to date before they run.
// Filters and phasing that need the whole region wait until the walk over events has ended.
constexpr double kLog10Two = 0.3010299956639812;

// log10(f 10^alt + (1 - f) 10^ref).
double mixture(double f, double alt, double ref) {
  // The two bounds avoid log10(0). With f = 0.1, alt = -1 and ref = -5 the result is log10(0.01 +
  // 0.000009), about -2.
  if (f <= 0) return ref;
  if (f >= 1) return alt;
  return approx_log10_sum_log10(std::log10(f) + alt, ref + std::log10(1 - f));
}

// Best allele of a row when it stands out by more than the margin; -1
// otherwise.
int informativeBest(const double* row, int nAllele) {
  // The lead must exceed the margin strictly. An ambiguous read yields -1 and is counted for no
  // allele.
  const auto [best, second] = bestAlleleIndex(row, nAllele, 1e-6);
  if (second < 0 || !(row[best] - row[second] > kInformativeMargin)) return -1;
  return best;
}

// One event's tumour allele fractions and tumour and normal genotype
// likelihoods, REF first, from the counted clips (CLIP_ALLELE_PASS_OVERLAP;
// tumour reads of mapping quality 0 count in the likelihoods only, normal
// reads only when they or their later scored mate are mapped).
struct EventLikelihoods {
  std::vector<double> frac, tgl, ngl;
};

// Works in two passes, because the tumour likelihoods need the allele fractions: the first counts
// informative tumour reads, the second sums likelihoods over the counted reads, informative or
// not.
EventLikelihoods eventLikelihoods(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                  const std::vector<int>& mates, const SiteAlleles& site, int tumorSampleId) {
  const int nA = site.alleleCount();
  const size_t R = clips.size();
  // The table is stored read by read, nA values per row, with REF in column 0.
  auto row = [&](size_t k) { return site.readAllele.data() + k * size_t(nA); };
  auto counted = [&](size_t k) { return (clipstatus[k] & CLIP_ALLELE_PASS_OVERLAP) != 0; };
  auto isTumor = [&](size_t k) { return readSample(*clips[k].read) == tumorSampleId; };
  std::vector<int> tumorCounts(size_t(nA), 0);
  for (size_t k = 0; k < R; ++k) {
    if (!counted(k) || !isTumor(k) || clips[k].read->mapq == 0) continue;
    const int b = informativeBest(row(k), nA);
    if (b >= 0) ++tumorCounts[size_t(b)];
  }
  EventLikelihoods e{std::vector<double>(size_t(nA), 0.0), std::vector<double>(size_t(nA), 0.0),
                     std::vector<double>(size_t(nA), 0.0)};
  for (int j = 1; j < nA; ++j) {
    // Each ALT is set against REF alone: counts of 30 REF, 10 of the first ALT and 5 of the second
    // give 10 / 40 = 0.25 and 5 / 35, about 0.143.
    const int n = tumorCounts[0] + tumorCounts[size_t(j)];
    e.frac[size_t(j)] = n >= 1 ? double(tumorCounts[size_t(j)]) / n : 0.0;
  }
  for (size_t k = 0; k < R; ++k) {
    if (!counted(k)) continue;
    const double* L = row(k);
    if (isTumor(k)) {
      e.tgl[0] += L[0];
      // With a fraction of 0 the mixture returns the REF value, so an ALT without informative
      // reads ends with the same sum as REF and a TLOD of 0.
      for (int j = 1; j < nA; ++j) e.tgl[size_t(j)] += mixture(e.frac[size_t(j)], L[j], L[0]);
      continue;
    }
    int mapq = clips[k].read->mapq;
    const int m = mates[k];
    // A later mate that passed the base filter replaces this read's mapping quality, in both
    // directions: 0 with a mate of 30 counts, 30 with a mate of 0 is skipped. An earlier mate has
    // no influence.
    if (m > int(k) && (clipstatus[size_t(m)] & CLIP_PASS_BASE_FILTER)) mapq = clips[size_t(m)].read->mapq;
    if (mapq == 0) continue;
    e.ngl[0] += L[0];
    // The normal is modelled as an even mix of ALT and REF, log10((10^alt + 10^ref) / 2), instead
    // of using an estimated fraction as the tumour does.
    for (int j = 1; j < nA; ++j) e.ngl[size_t(j)] += approx_log10_sum_log10(L[j], L[0]) - kLog10Two;
  }
  return e;
}

// The debug lines of an event's alleles and the likelihoods of its usable
// reads, tumour reads first.
void printEventDebug(uint32_t p, const SiteAlleles& site, const std::vector<ReadClip>& clips,
                     const std::vector<int>& clipstatus, int tumorSampleId, int normalSampleId) {
  enableSampleAnnotationDebug();
  // Positions are kept zero-based and printed one-based.
  print_message("Events at loc %d\n", int(p) + 1);
  if (site.refEntry) print_message("[%.*s*", site.maxRefLen, site.refEntry->ref.seq);
  for (const Allele& x : site.alts) print_message(", %.*s", x.len, x.seq);
  print_message("]\n");
  for (const std::vector<int>& haps : site.hapsPerAllele) {
    for (size_t i = 0; i < haps.size(); ++i) print_message(i ? " %d" : "%d", haps[i]);
    print_message("\n");
  }
  print_message("org read likelihoods per allele\n");
  const int nA = site.alleleCount();
  // The first pass prints tumour reads, the second everything else.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t k = 0; k < clips.size(); ++k) {
      const int sample = readSample(*clips[k].read);
      if ((sample == tumorSampleId) != (pass == 0)) continue;
      // All bits of kClipUsableAtEvent are required, hence the comparison with the mask and not
      // with zero.
      if ((clipstatus[k] & kClipUsableAtEvent) != kClipUsableAtEvent) continue;
      printClipDebug("", k, clips[k], sample == normalSampleId ? 'N' : 'T');
      for (int j = 0; j < nA; ++j) print_message("\t%f", site.readAllele[k * size_t(nA) + size_t(j)]);
      print_message("\n");
    }
}

// The debug lines of the reads the overlap of mates left out, or (with
// `annotated`) of the reads the sample annotations use.
void printClipsDebug(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, int tumorSampleId,
                     int normalSampleId, bool annotated) {
  auto side = [&](size_t k) { return readSample(*clips[k].read) == normalSampleId ? 'N' : 'T'; };
  auto isTumor = [&](size_t k) { return readSample(*clips[k].read) == tumorSampleId; };
  if (annotated) {
    print_message("annotation read likelihoods per allele\n");
    for (int pass = 0; pass < 2; ++pass)
      for (size_t k = 0; k < clips.size(); ++k)
        if (isTumor(k) == (pass == 0) && (clipstatus[k] & CLIP_ANNOTATE)) printClipDebug("ANN ", k, clips[k], side(k));
    return;
  }
  auto dropped = [&](size_t k) {
    // Passing the downsampling but lacking the overlap flag singles out reads lost at the overlap
    // step.
    return (clipstatus[k] & CLIP_PASS_DOWNSAMPLE) && !(clipstatus[k] & CLIP_ALLELE_PASS_OVERLAP);
  };
  print_message("tumor read filtered by overlapping reads\n");
  for (size_t k = 0; k < clips.size(); ++k)
    if (isTumor(k) && dropped(k)) printClipDebug("", k, clips[k], side(k));
  print_message("normal read filtered by overlapping reads\n");
  for (size_t k = 0; k < clips.size(); ++k)
    if (!isTumor(k) && dropped(k)) printClipDebug("", k, clips[k], side(k));
}

void printLikelihoodsDebug(const EventLikelihoods& e) {
  print_message("Calculated allelic fraction :");
  for (size_t j = 1; j < e.frac.size(); ++j) print_message("\t%.6f", e.frac[j]);
  print_message("\nCalculated tumorGLs :");
  for (double v : e.tgl) print_message("\t%.6f", v);
  print_message("\nCalculated normalGLs :");
  for (double v : e.ngl) print_message("\t%.6f", v);
  print_message("\n");
}

}  // namespace

// The strand-bias test of ALT c (a call with one passing ALT): the
// tumour's LOD and power per strand, and strand_artifact when a strand
// with power has too low a LOD.
void VUvizedaduve::Engine::addStrandBias(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                         const SiteAlleles& site, size_t c, double af, int debug, VCFRecord& rec,
                                         TNCallInfo& info) {
  const int nA = site.alleleCount();
  auto row = [&](size_t k) { return site.readAllele.data() + k * size_t(nA); };
  auto tumorCounted = [&](size_t k) {
    return (clipstatus[k] & CLIP_ALLELE_PASS_OVERLAP) && readSample(*clips[k].read) == tumorSampleId;
  };
  // Index 0 is the forward strand and 1 the reverse, after the reverse-strand bit 0x10 of the SAM
  // flag.
  int depth[2] = {0, 0}, refCount[2] = {0, 0}, altCount[2] = {0, 0};
  for (size_t k = 0; k < clips.size(); ++k) {
    if (!tumorCounted(k) || clips[k].read->mapq == 0) continue;
    const int s = (clips[k].read->flag & 0x10) ? 1 : 0;
    // Depth also counts uninformative reads and those that favour another ALT, so it can exceed
    // refCount + altCount.
    ++depth[s];
    const int b = informativeBest(row(k), nA);
    if (b == 0) ++refCount[s];
    if (b == int(c) + 1) ++altCount[s];
  }
  double f[2], lod[2] = {0, 0}, power[2];
  for (int s = 0; s < 2; ++s) {
    // The sum is evaluated before the conditional, so a strand without informative reads gets 0
    // and no division by zero.
    f[s] = refCount[s] + altCount[s] ? double(altCount[s]) / (refCount[s] + altCount[s]) : 0.0;
    if (debug) {
      print_message(s == 0 ? "tumorLOD_FWD depth=%d\n" : "tumorLOD_REV depth=%d\n", depth[s]);
      print_message("ref_cnt=%d alt_cnt=%d af=%f\n", refCount[s], altCount[s], f[s]);
    }
  }
  for (size_t k = 0; k < clips.size(); ++k) {
    // Reads of mapping quality 0 were left out of the depths and fractions but do enter the LOD,
    // as in the event's overall likelihoods.
    if (!tumorCounted(k)) continue;
    const int s = (clips[k].read->flag & 0x10) ? 1 : 0;
    const double* L = row(k);
    // Adds the gain of the mixture over pure REF. A strand without informative ALT reads has f =
    // 0, each of its reads adds 0, and its LOD stays 0.
    lod[s] += mixture(f[s], L[c + 1], L[0]) - L[0];
  }
  // Power takes the fraction of the whole tumour, not the strand's own: the question is whether
  // this depth should have shown an allele present at af.
  for (int s = 0; s < 2; ++s) power[s] = caller()->strandBiasPowerCalc.calcPower(depth[s], af);
  if (debug) print_message("AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", af, power[0], power[1]);
  rec.addInfoFloat("TLOD_FWD", lod[0]);
  rec.addInfoFloat("TLOD_REV", lod[1]);
  rec.addInfo("TUMOR_SB_POWER_FWD", "%.3f", power[0]);
  rec.addInfo("TUMOR_SB_POWER_REV", "%.3f", power[1]);
  const double minPower = double(min_strand_bias_power), minLod = double(min_strand_bias_lod);
  // A strand fails only when it had the power to see the ALT and still shows too little. With
  // limits of 0.9 and 2, power 0.95 and LOD 0 fail, while power 0.5 and LOD 0 pass.
  if ((power[0] > minPower && lod[0] < minLod) || (power[1] > minPower && lod[1] < minLod))
    info.filters.insert("strand_artifact");
}

// The normal's GT and AF of ALT c from its informative counted reads.
void VUvizedaduve::Engine::addNormalAF(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                       const SiteAlleles& site, size_t c, int debug, VCFRecord& rec,
                                       TNCallInfo& info) {
  const int nA = site.alleleCount();
  int normalRef = 0, normalAlt = 0;
  for (size_t k = 0; k < clips.size(); ++k) {
    // Whatever is not the tumour sample counts here, and reads of mapping quality 0 are included,
    // unlike in the tumour fractions.
    if (!(clipstatus[k] & CLIP_ALLELE_PASS_OVERLAP) || readSample(*clips[k].read) == tumorSampleId) continue;
    const int b = informativeBest(site.readAllele.data() + k * size_t(nA), nA);
    if (b == 0) ++normalRef;
    if (b == int(c) + 1) {
      ++normalAlt;
      const char side = readSample(*clips[k].read) == normalSampleId ? 'N' : 'T';
      if (debug & 0x100) printClipDebug("normalAlt ", k, clips[k], side);
    }
  }
  const char* normalName = caller()->normal_sample.c_str();
  // GT is fixed at 0/0 and does not depend on the counts.
  rec.addFormat(normalName, "GT", "%s", "0/0");
  // Without an informative read no AF is written and info.normalAF keeps its initial value, which
  // the filters then see.
  if (normalRef + normalAlt >= 1) {
    info.normalAF = double(normalAlt) / (normalRef + normalAlt);
    rec.addFormat(normalName, "AF", "%0.3f", info.normalAF);
  }
  if (debug & 0x100) print_message("normalRefCnt=%d normalAltCnt=%d normalF=%f\n", normalRef, normalAlt, info.normalAF);
}

// Handles one scored region from its events to the written records. Events without an ALT or
// without a passing ALT leave no record, and a region without records returns before any of the
// final steps.
void VUvizedaduve::Engine::calcTNInfo(const ScoredRegion& scored) {
  const std::vector<ReadClip>& clips = scored.clips;
  // The flags are the region's own, reached through a reference inside the const argument, so
  // changes made for one event are still there for the next.
  std::vector<int>& clipstatus = scored.clipstatus;
  const size_t H = scored.haplotypes.size();
  const bool withNormal = normalSampleId != -1, dbg = (scored.debug & 0x100) != 0;
  const char* tumorName = caller()->tumor_sample.c_str();
  std::vector<VCFRecord> records;
  std::vector<TNCallInfo> infos;
  std::unique_ptr<Phaser> phaser;
  if (phasing) {
    int refIndex = -1;
    // Takes the first haplotype marked by refSuffix; the phaser gets -1 if there is none.
    for (size_t h = 0; h < H && refIndex < 0; ++h)
      if (scored.haplotypes[h].refSuffix == 1) refIndex = int(h);
    phaser = std::make_unique<Phaser>(int(H), refIndex, records, false);
  }
  // Copied once per region, so whatever the overlap step does to the mates carries over between
  // events but not into the scored region.
  std::vector<int> mates = scored.mates;
  const ContaminationSettings contamination = contaminationSettings();
  const SomaticFilterPolicy policy{false, false, filter_clustered_read_position};
  RegionEventWalk walk(scored, given != nullptr);
  SiteAlleles& site = walk.site;
  while (walk.next()) {
    const uint32_t p = walk.pos;
    if (dbg) printEventDebug(p, site, clips, clipstatus, tumorSampleId, normalSampleId);
    const size_t nAlts = site.alts.size();
    if (nAlts == 0) continue;
    const int nA = int(nAlts) + 1;
    // The order matters: the overlap step follows the downsampling, and the likelihoods count only
    // clips that still carry CLIP_ALLELE_PASS_OVERLAP afterwards.
    applyContaminationDownsample(clips, site.names, site.readAllele, nA, contamination, dbg, clipstatus);
    removeOverlap(p, clips, site.readAllele, nA, tumorSampleId, mates, clipstatus);
    if (dbg) printClipsDebug(clips, clipstatus, tumorSampleId, normalSampleId, false);
    const EventLikelihoods el = eventLikelihoods(clips, clipstatus, mates, site, tumorSampleId);
    if (dbg) printLikelihoodsDebug(el);
    std::vector<double> tlod(nAlts), nlod(nAlts);
    for (size_t j = 0; j < nAlts; ++j) {
      // The signs differ on purpose of use: TLOD is ALT over REF in the tumour and NLOD is REF
      // over ALT in the normal, so a high value of either speaks for a somatic event.
      tlod[j] = el.tgl[j + 1] - el.tgl[0];
      nlod[j] = el.ngl[0] - el.ngl[j + 1];
    }
    bool atRisk = false;
    // This threshold goes to the call filters; the choice of the ALT uses min_init_normal_lod
    // instead.
    const double nlodThreshold = normalLodThreshold(p, scored.debug, atRisk);
    if (withNormal && dbg) print_message("NORMAL_LOD_THRESHOLD %.6f\n", nlodThreshold);
    const AltChoice choice =
        chooseSomaticAlt(tlod, nlod, withNormal, double(min_init_tumor_lod), min_init_normal_lod);
    if (dbg) print_message("numPass %d call_alt_idx %d\n", choice.passing, choice.called);
    // An event without a passing ALT is left here, so the phaser never sees it.
    if (choice.called < 0) continue;
    const size_t c = size_t(choice.called);
    // Entries, tlod and nlod are indexed by ALT, whereas hapsPerAllele, the fractions and the read
    // table have REF first and need c + 1.
    const VarMapEntry& e = *site.entries[c];
    VCFRecord& rec = startRecord(records, p, e, walk.refAtP, site.maxRefLen);
    // Added in step with the record, since finishRegionCalls takes the two vectors together. Both
    // references hold only within this pass, because a vector may move its elements when it grows.
    TNCallInfo& info = infos.emplace_back();
    rec.addInfo("HCNT", "%d", int(site.hapsPerAllele[c + 1].size()));
    if (withNormal) rec.addInfoFloat("NLOD", nlod[c]);
    rec.addInfoFloat("TLOD", tlod[c]);
    const double af = el.frac[c + 1];
    // The strand test is made only when a single ALT passes; otherwise the strand fields are
    // missing from the record.
    if (filter_strand_bias && choice.passing == 1)
      addStrandBias(clips, clipstatus, site, c, af, scored.debug, rec, info);
    // Sets the CLIP_ANNOTATE marks that the listing below prints, so it has to come first.
    markAnnotationClips(clips, clipstatus, int64_t(p), int64_t(p) + site.maxRefLen);
    if (dbg) printClipsDebug(clips, clipstatus, tumorSampleId, normalSampleId, true);
    rec.addFormat(tumorName, "GT", "%s", "0/1");
    rec.addFormat(tumorName, "AF", "%0.3f", af);
    info.tumorAF = af;
    if (withNormal) addNormalAF(clips, clipstatus, site, c, scored.debug, rec, info);
    annotateCall(scored.ref, clips, site, clipstatus, int(c), filter_clustered_read_position, rec, info);
    // Several fields of info are passed by value, among them the normal AF set by addNormalAF, so
    // this call must follow the steps that fill them.
    addCallFilters({p, withNormal, tlod[c], nlod[c], nlodThreshold, choice.passing, af, info.normalAltCount,
                    info.normalAF, info.normalAltQualSum, &info},
                   policy, info.filters);
    annotateDbsnp(p, rec, Allele::view(site.refEntry->ref.seq, site.maxRefLen), e.alt);
    if (phaser) phaser->phase(site.alts, site.hapsPerAllele);
  }
  if (records.empty()) return;
  if (phaser) {
    // Finished once per sample column, tumour first, and before the records are written.
    phaser->finish(tumorName);
    if (withNormal) phaser->finish(caller()->normal_sample.c_str());
    phaser.reset();
  }
  // Event counts and distances need all calls of the region, so this cannot move into the loop.
  finishRegionCalls(records, infos, detect_pon);
  writeOwnedRecords(records);
}
