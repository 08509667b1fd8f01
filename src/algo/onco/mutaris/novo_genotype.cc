// The refined somatic genotyping of one scored active region: per event two
// read classes of statistics, one record per passing ALT with its LODs,
// counts, filters, annotations and QUAL; per region the phasing, the
// post-filter of the synthetic levels, the event counts and, at level 4,
// the synthetic-mode threshold filters.

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "algo/onco/common/clip_status.h"
#include "algo/onco/common/contamination_downsample.h"
#include "algo/onco/common/somatic_alleles.h"
#include "algo/onco/common/somatic_annotations.h"
#include "algo/onco/mutaris/novo.h"
#include "algo/onco/mutaris/novo_stats.h"
#include "algo/onco/mutaris/tn_phaser.h"
#include "algo/vcall/core/annotator.h"
#include "algo/vcall/core/call_fields.h"
#include "algo/vcall/genotype/allele_count.h"
#include "readdata/vcf/variant_type.h"
#include "base/message.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

double novoQual(double tlod, double minTumorLod, bool withNormal, double nlodMargin) {
  const double p = std::pow(10.0, -(tlod - minTumorLod));
  double q;
  if (!withNormal) {
    q = p / (1 + p);
  } else {
    const double n = std::pow(10.0, -nlodMargin);
    q = (p + n) / (p + 1 + n);
  }
  if (q == 0) return 10 * (tlod - minTumorLod);
  return -10 * std::log10(q);
}

bool novoWeakCall(const NovoCallInfo& c, bool withNormal) {
  if ((c.tlod < 4 && c.tlodLowmq < 4) || (c.tumorAF < 0.04 && c.tumorAFLowmq < 0.04)) return true;
  return withNormal && (c.nlodf < 0.5 || c.nlodfLowmq < 0.5 || c.normalHcAlt > 2 || c.normalAF > 0.05);
}

const char* synThresholdFilter(const NovoCallInfo& c, const SynThresholds& t, bool withNormal) {
  using F = SynThresholds;
  if (t[F::min_tlod_lowmq] > c.tlodLowmq || t[F::min_taf_lowmq] > c.tumorAFLowmq) return "t_lod_fstar";
  if (withNormal) {
    const double nlodMin = c.germlineAtRisk ? t[F::min_nlod_lowmq_db] : t[F::min_nlodf_lowmq];
    if (nlodMin > c.nlodfLowmq) return "germline_risk";
    if (c.pv > t[F::max_pv] || c.pv2 > t[F::max_pv2]) return "germline_risk";
    if (c.normalAltQualSum > t[F::alt_in_normal_qss] &&
        (c.normalHcAltLowmq > std::max(c.normalDepthLowmq, 1) * t[F::alt_in_normal_nafhc_lowmq] ||
         c.normalHcAltLowmq > t[F::alt_in_normal_nhc_lowmq]))
      return "alt_allele_in_normal";
  }
  if (c.ecnt > t[F::cluster_ecnt] && c.minEd < t[F::cluster_min_ed] && c.minEd != 0) return "clustered_events";
  if (c.ecnt >= t[F::homologuous_ecnt]) return "homologous_mapping_event";
  if (withNormal && c.ecnt > t[F::multievents_alt_in_normal_ecnt] &&
      c.normalHcAltLowmq > t[F::multievents_alt_in_normal_nhc_lowmq])
    return "multi_event_alt_allele_in_normal";
  return nullptr;
}

void novoEventCounts(std::vector<VCFRecord>& records, std::vector<NovoCallInfo>& infos) {
  const size_t n = records.size();
  if (n == 0) return;
  int maxEd = 0;
  for (size_t j = 1; j < n; ++j) {
    const int d = records[j].pos - records[0].pos;
    if (j == 1 || (d > maxEd && d != 0)) maxEd = std::max(maxEd, d);
  }
  for (size_t i = 0; i < n; ++i) {
    VCFRecord& r = records[i];
    NovoCallInfo& c = infos[i];
    c.ecnt = int(n);
    r.addInfo("ECNT", "%d", int(n));
    if (n == 1) {
      r.addInfo("MIN_ED", "%s", ".");
      r.addInfo("MAX_ED", "%s", ".");
      continue;
    }
    int minEd = std::numeric_limits<int>::max();
    if (i > 0) minEd = std::min(minEd, r.pos - records[i - 1].pos);
    if (i + 1 < n) minEd = std::min(minEd, records[i + 1].pos - r.pos);
    c.minEd = minEd;
    c.maxEd = maxEd;
    r.addInfo("MIN_ED", "%d", minEd);
    r.addInfo("MAX_ED", "%d", maxEd);
  }
}

namespace {

unsigned roundCount(double v) { return v > 0 ? unsigned(std::lround(v)) : 0u; }

}  // namespace

void DEravozudevaDuda::Engine::calcTNInfo(const GenomeLoc& region, const Haplotype& ref, const std::vector<Read*>&,
                                          const std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes,
                                          int debug, const std::vector<int>& regionMates,
                                          const std::vector<double>& likelihoods, VarMap& events,
                                          std::vector<int>& clipstatus) {
  const VUvizedaduve& a = *vz();
  const Shard& sh = context->shard;
  const uint32_t rb = uint32_t(region.start), re = uint32_t(region.end);
  const size_t H = haplotypes.size(), R = clips.size();
  const bool withNormal = normalSampleId != -1;
  const bool givenMode = given != nullptr;
  const bool dbg = (debug & 0x100) != 0;
  const int level = synMode;
  const bool synLevels = level >= 1 && level <= 4;
  std::vector<char> arena(size_t(countAlleleSlots(rb, re, events)));
  char* cursor = arena.data();
  std::vector<VCFRecord> records;
  std::vector<NovoCallInfo> infos;

  std::vector<int> selection(H, 0);
  {
    std::vector<int> lengths(H);
    for (size_t h = 0; h < H; ++h) lengths[h] = haplotypes[h].len;
    selectSupportedHaplotypes(int(R), int(H), withoutStartWeight(int(R), lengths, likelihoods), selection,
                              prune_factor);
  }
  std::unique_ptr<TNPhaser> phaser;
  if (phasing) phaser = std::make_unique<BuggyTNPhaser>(H, records, selection);

  std::vector<bool> hapBits(H, false);
  std::vector<int> mates = regionMates;
  ContaminationSettings contamination;
  contamination.tumorSampleId = tumorSampleId;
  contamination.normalSampleId = normalSampleId;
  contamination.tumorFraction = tumor_contamination_frac;
  contamination.normalFraction = normal_contamination_frac;
  contamination.mode = contamination_downsample_mode;
  contamination.tumorName = a.tumor_sample.c_str();
  contamination.normalName = a.normal_sample.c_str();
  const char* tumorName = a.tumor_sample.c_str();
  const char* normalName = a.normal_sample.c_str();
  SiteAlleles site;
  // The annotators' per-sample slots: no genotype likelihoods here.
  std::vector<GenotypeLikelihoods> noLikelihoods(header->samples.size());

  for (auto it = events.lower_bound(rb); it != events.end() && it->first < re; ++it) {
    const uint32_t p = it->first;
    if (int64_t(p) < ref.loc.start || int64_t(p) >= int64_t(ref.loc.start) + int64_t(ref.len)) continue;
    const char* refAtP = ref.bases + (int64_t(p) - ref.loc.start);
    const bool covered = calcAlleleLikelihoods(p, clips, H, it->second, refAtP, cursor, likelihoods, clipstatus,
                                               hapBits, givenMode, site);
    if (!covered && !givenMode) continue;
    const size_t nAlts = site.alts.size();
    if (nAlts == 0) continue;
    const int nA = int(nAlts) + 1;
    applyContaminationDownsample(clips, site.names, site.readAllele, nA, contamination, dbg, clipstatus);
    if (!synLevels) {
      removeOverlap(p, clips, site.readAllele, nA, tumorSampleId, mates, clipstatus);
    } else {
      for (size_t k = 0; k < R; ++k) {
        int& s = clipstatus[k];
        if (!(s & CLIP_PASS_DOWNSAMPLE)) continue;
        s |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
        if (clips[k].read->mapq >= min_map_qual) s |= CLIP_ALLELE_PASS_OVERLAP;
      }
    }
    ClassStatsInput in;
    in.clips = &clips;
    in.clipstatus = &clipstatus;
    in.rows = &site.readAllele;
    in.nAlts = int(nAlts);
    in.tumorSampleId = tumorSampleId;
    in.withNormal = withNormal;
    in.synMode = level;
    in.hcDiffScale = hcDiffScale;
    in.tumorAfFloor = tumorAfFloor;
    in.normalAfFloor = normalAfFloor;
    in.debug = dbg;
    AlleleClassStats hq{int(nAlts)}, lowmq{int(nAlts)};
    if (dbg) print_message("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n");
    calcClassTNInfo(in, CLIP_ALLELE_PASS_OVERLAP, hq);
    if (dbg) print_message("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
    calcClassTNInfo(in, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, lowmq);

    bool atRisk = false;
    double nlodThreshold = std::numeric_limits<double>::lowest();
    if (withNormal) {
      atRisk = isGermlineAtRisk(p, debug);
      nlodThreshold = atRisk ? double(min_dbsnp_normal_lod) : min_normal_lod;
    }
    if (dbg) print_message("NORMAL_LOD_THRESHOLD %.6f\n", nlodThreshold);
    std::vector<size_t> passing;
    for (size_t k = 0; k < nAlts; ++k) {
      const double tlod = hq.tumorGL[k + 1] - hq.tumorGL[0];
      const double nlod = hq.normalGL[0] - hq.normalGL[k + 1];
      const bool pass = givenMode || (tlod >= double(min_init_tumor_lod) && (!withNormal || nlod >= min_init_normal_lod));
      if (pass)
        passing.push_back(k);
      else
        site.alts[k].len = 0;
    }
    if (dbg) print_message("numPass %d call_alt_idx %d\n", int(passing.size()), passing.empty() ? -1 : int(passing.back()));
    if (passing.empty()) continue;
    const int numPass = int(passing.size());
    // The sample annotations of one record blank the other ALTs and the
    // rows of reads they do not use; every record of the event starts from
    // the same alleles and rows.
    const std::vector<double> rowsBefore = site.readAllele;
    std::vector<int> altLengths(nAlts);
    for (size_t k = 0; k < nAlts; ++k) altLengths[k] = site.alts[k].len;

    for (size_t k : passing) {
      site.readAllele = rowsBefore;
      for (size_t j = 0; j < nAlts; ++j) site.alts[j].len = altLengths[j];
      std::array<int, 6> c{}, cl{};
      if (dbg) print_message("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n");
      calcAltRefCnt(in, CLIP_ALLELE_PASS_OVERLAP, int(k), c);
      if (synLevels) {
        if (dbg) print_message("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
        calcAltRefCnt(in, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, int(k), cl);
      }
      const int depth = hq.refCount[k] + hq.altCount[k];
      if (depth == 0 && !givenMode) continue;
      const VarMapEntry& e = *site.entries[k];
      records.emplace_back();
      infos.emplace_back();
      VCFRecord& rec = records.back();
      NovoCallInfo& info = infos.back();
      rec.chrom = sh.contig;
      rec.pos = int(p);
      rec.end = int(p) + e.ref.len;
      setRecordAlleles(rec, e, refAtP, site.maxRefLen);
      std::set<std::string>& filters = info.annotations.filters;
      info.tlod = hq.tumorGL[k + 1] - hq.tumorGL[0];
      info.tlodMargin = info.tlod - double(min_tumor_lod);
      info.tlodLowmq = lowmq.tumorGL[k + 1] - lowmq.tumorGL[0];
      info.tumorAF = hq.af[k];
      info.tumorAFLowmq = lowmq.af[k];
      info.nlod = hq.normalGL[0] - hq.normalGL[k + 1];
      info.nlodMargin = info.nlod - nlodThreshold;
      info.nlodLowmq = lowmq.normalGL[0] - lowmq.normalGL[k + 1];
      info.nlodf = hq.normalGLF[0] - hq.normalGLF[k + 1];
      info.nlodfLowmq = lowmq.normalGLF[0] - lowmq.normalGLF[k + 1];
      info.normalAltCount = c[2];
      info.normalAF = c[2] + c[3] ? double(c[2]) / (c[2] + c[3]) : 0.0;
      info.normalAFLowmq = cl[2] + cl[3] ? double(cl[2]) / (cl[2] + cl[3]) : 0.0;
      info.tumorDepth = depth;
      info.tumorDepthLowmq = lowmq.refCount[k] + lowmq.altCount[k];
      info.normalDepth = c[2] + c[3];
      info.normalDepthLowmq = cl[2] + cl[3];
      info.tumorHcAlt = c[0];
      info.normalHcAlt = c[4];
      info.tumorHcAltLowmq = cl[0];
      info.normalHcAltLowmq = cl[4];
      if (withNormal && nlodThreshold > info.nlod) filters.insert("germline_risk");
      if (numPass != 1) filters.insert("triallelic_site");

      rec.addFormat(tumorName, "GT", "%s", "0/1");
      rec.addInfo("HCNT", "%d", int(site.hapsPerAllele[k + 1].size()));
      rec.addInfoFloat("NLOD", info.nlod);
      rec.addInfoFloat("NLODF", info.nlodf);
      rec.addInfoFloat("TLOD", info.tlod);
      if (synLevels) {
        rec.addInfoFloat("TLODLOWMQ", info.tlodLowmq);
        rec.addInfoFloat("NLODLOWMQ", info.nlodLowmq);
        rec.addInfoFloat("NLODFLOWMQ", info.nlodfLowmq);
      }
      rec.addFormat(tumorName, "AF", "%0.3f", info.tumorAF);
      rec.addFormat(tumorName, "AFDP", "%d", depth);
      rec.addFormat(tumorName, "ALTHC", "%d", c[0]);
      rec.addFormat(tumorName, "DPHC", "%d", c[0] + c[1]);
      if (synLevels) {
        rec.addFormat(tumorName, "AFLOWMQ", "%0.3f", info.tumorAFLowmq);
        rec.addFormat(tumorName, "AFDPLOWMQ", "%d", info.tumorDepthLowmq);
        rec.addFormat(tumorName, "ALTHCLOWMQ", "%d", cl[0]);
        rec.addFormat(tumorName, "DPHCLOWMQ", "%d", cl[0] + cl[1]);
      }
      const int64_t lo = int64_t(p), hi = int64_t(rec.end);
      for (size_t r = 0; r < R; ++r) {
        int& s = clipstatus[r];
        s &= ~CLIP_ANNOTATE;
        if (!(s & CLIP_COVERS_EVENT)) continue;
        if ((s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_PASS_HAPLOTYPE_FILTER)) continue;
        const Read& rd = *clips[r].read;
        if (int64_t(rd.pos) < hi && int64_t(rd.end) > lo) s |= CLIP_ANNOTATE;
      }
      if (withNormal) {
        info.germlineAtRisk = atRisk;
        rec.addFormat(normalName, "GT", "%s", "0/0");
        rec.addFormat(normalName, "AF", "%0.3f", info.normalAF);
        rec.addFormat(normalName, "AFDP", "%d", c[2] + c[3]);
        rec.addFormat(normalName, "ALTHC", "%d", c[4]);
        rec.addFormat(normalName, "DPHC", "%d", c[4] + c[5]);
        if (synLevels) {
          rec.addFormat(normalName, "AFLOWMQ", "%0.3f", info.normalAFLowmq);
          rec.addFormat(normalName, "AFDPLOWMQ", "%d", cl[2] + cl[3]);
          rec.addFormat(normalName, "ALTHCLOWMQ", "%d", cl[4]);
          rec.addFormat(normalName, "DPHCLOWMQ", "%d", cl[4] + cl[5]);
        }
      }
      SomaticAnnotationInput ain;
      ain.pos = p;
      ain.refHap = ref.bases;
      ain.refHapLen = int(ref.len);
      ain.refHapStart = uint32_t(ref.loc.start);
      ain.ref = rec.ref;
      ain.alt = rec.alts[0];
      ain.clips = &clips;
      ain.likelihoods = &site.readAllele;
      ain.alts = &site.alts;
      ain.clipstatus = &clipstatus;
      ain.altIndex = int(k);
      ain.tumor = {tumorSampleId, tumorName, false};
      ain.normal = {normalSampleId, normalName, true};
      ain.perSampleRankSums = perSampleRankSums;
      ain.clusteredReadPosition = false;
      annotateSamples(ain, rec, info.annotations);
      info.normalAltQualSum = info.annotations.normalAltQualSum;

      if (info.tlod < double(min_tumor_lod)) filters.insert("t_lod_fstar");
      if (info.tumorAF < filter_t_alt_frac) filters.insert("low_t_alt_frac");
      if (!detect_pon) {
        bool inPon = false;
        for (auto& pon : ponReaders) {
          lineBuffer.clear();
          pon->fetch(p, p + 1, lineBuffer);
          inPon = inPon || !lineBuffer.empty();
        }
        if (inPon) filters.insert("panel_of_normals");
        if (withNormal && (c[2] >= max_normal_alt_cnt || info.normalAF >= max_normal_alt_frac) &&
            info.normalAltQualSum > max_normal_alt_qsum)
          filters.insert("alt_allele_in_normal");
        const TNCallInfo& s = info.annotations;
        if (filter_str_contraction && s.repeatUnitLength > 1 && s.refRepeatCount - s.altRepeatCount == 1)
          filters.insert("str_contraction");
      }
      annotateDbsnp(p, rec, Allele::view(site.refEntry->ref.seq, site.maxRefLen), e.alt);
      // FS and SOR (and any other requested site annotation) from the
      // registered annotators, over the clips the sample annotations used.
      if (!annotators->empty()) {
        AnnotationContext actx;
        actx.pos = int(p);
        actx.ref = &rec.ref;
        actx.alts = &site.alts;
        actx.likelihoods = &noLikelihoods;
        actx.clips = &clips;
        actx.clipLikelihoods = site.readAllele.data();
        actx.variantType = rec.ref.len == rec.alts[0].len ? kVariantSnp : kVariantIndel;
        actx.header = header;
        actx.contig = sh.contig;
        for (const auto& an : *annotators) an->annotate(rec, actx);
      }
      rec.qual = novoQual(info.tlod, double(min_tumor_lod), withNormal, info.nlodMargin);
      // The annotations blanked the other ALTs: the phaser sees the
      // record's own allele.
      for (size_t j = 0; j < nAlts; ++j) site.alts[j].len = altLengths[j];
      if (phaser) phaser->phase(site.alts, site.hapsPerAllele, int(k), filters.count("germline_risk") != 0);
    }
  }
  if (records.empty()) return;
  if (phaser) {
    phaser->writePhase(tumorName);
    if (withNormal) phaser->writePhase(normalName);
    phaser.reset();
  }
  // Post-filter by level; records keep their order.
  {
    std::vector<VCFRecord> keptRecords;
    std::vector<NovoCallInfo> keptInfos;
    for (size_t i = 0; i < records.size(); ++i) {
      VCFRecord& r = records[i];
      NovoCallInfo& c = infos[i];
      auto pv = [](int depthT, int depthN, double afT, double afN) {
        return fisherExactTest(unsigned(std::max(depthT, 0)), unsigned(std::max(depthN, 0)),
                               roundCount(depthT * afT), roundCount(depthN * afN));
      };
      if (!synLevels || level == 1) {
        if (withNormal) {
          c.pv = pv(c.tumorDepth, c.normalDepth, c.tumorAF, c.normalAF);
          c.pv2 = fisherExactTest(unsigned(c.tumorDepth), unsigned(c.normalDepth), unsigned(c.tumorHcAlt),
                                  unsigned(c.normalHcAlt));
          r.addInfo("PV", "%.4f", c.pv);
          r.addInfo("PV2", "%.4f", c.pv2);
        }
      } else {
        if (novoWeakCall(c, withNormal) && !givenMode) continue;
        if (level >= 3 && withNormal) {
          c.pv = pv(c.tumorDepth, c.normalDepth, c.tumorAF, c.normalAF);
          c.pv2 = fisherExactTest(unsigned(c.tumorDepth), unsigned(c.normalDepth), unsigned(c.tumorHcAlt),
                                  unsigned(c.normalHcAlt));
          c.pvLowmq = pv(c.tumorDepthLowmq, c.normalDepthLowmq, c.tumorAFLowmq, c.normalAFLowmq);
          c.pvLowmq2 = fisherExactTest(unsigned(c.tumorDepthLowmq), unsigned(c.normalDepthLowmq),
                                       unsigned(c.tumorHcAltLowmq), unsigned(c.normalHcAltLowmq));
          if (!(c.pv <= 0.2 && c.pv2 <= 0.2) && !givenMode) continue;
          r.addInfoFloat("PV", c.pv);
          r.addInfoFloat("PV2", c.pv2);
          r.addInfoFloat("PVLOWMQ", c.pvLowmq);
          r.addInfoFloat("PVLOWMQ2", c.pvLowmq2);
        }
        c.annotations.filters.clear();
      }
      keptRecords.push_back(std::move(r));
      keptInfos.push_back(std::move(c));
    }
    records.swap(keptRecords);
    infos.swap(keptInfos);
  }
  novoEventCounts(records, infos);
  for (size_t i = 0; i < records.size(); ++i) {
    VCFRecord& r = records[i];
    NovoCallInfo& c = infos[i];
    if (level == 4) {
      const bool snv = r.alts.empty() || r.ref.len == r.alts[0].len;
      if (const char* f = synThresholdFilter(c, synThresholds.pick(r.chrom, snv), withNormal))
        c.annotations.filters.insert(f);
    }
    r.filter.clear();
    for (const std::string& f : c.annotations.filters) r.addFilter(f.c_str());
    if (r.filter.empty()) r.filter = "PASS";
  }
  // Every shard that holds a part of the region genotypes all of it; each
  // writes only the records that start inside it, so a region over a seam
  // is written once.
  for (VCFRecord& r : records)
    if (uint32_t(r.pos) >= sh.begin && uint32_t(r.pos) < sh.end) VariantCallAlgo::Engine::writeRecord(r);
}
