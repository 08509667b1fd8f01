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

// With tlod 8.3, minTumorLod 6.3 and no normal, p is 0.01, q is 0.01 / 1.01 and QUAL is about
// 20.04. Adding a normal with nlodMargin 1 gives n = 0.1, q = 0.11 / 1.11 and QUAL about 10.04, so
// the weaker of the two margins dominates the result. A call exactly at the threshold without a
// normal has q = 0.5 and QUAL about 3.01.
double novoQual(double tlod, double minTumorLod, bool withNormal, double nlodMargin) {
  const double p = std::pow(10.0, -(tlod - minTumorLod));
  double q;
  if (!withNormal) {
    q = p / (1 + p);
  } else {
    const double n = std::pow(10.0, -nlodMargin);
    q = (p + n) / (p + 1 + n);
  }
  // A very large margin makes p underflow to 0, and with a normal n must underflow too; log10(0)
  // would then give an infinite QUAL. The linear value is what the formula tends to for small p.
  if (q == 0) return 10 * (tlod - minTumorLod);
  return -10 * std::log10(q);
}

// The tumour tests need both read classes to fall short, and LOD and allele fraction are judged
// apart: a LOD of 5 in one class and a fraction of 0.05 in the other are enough to keep a record.
// The normal tests are stricter, as a low nlodf in either class is enough to reject. The caller
// skips the verdict for given alleles.
bool novoWeakCall(const NovoCallInfo& c, bool withNormal) {
  if ((c.tlod < 4 && c.tlodLowmq < 4) || (c.tumorAF < 0.04 && c.tumorAFLowmq < 0.04)) return true;
  return withNormal && (c.nlodf < 0.5 || c.nlodfLowmq < 0.5 || c.normalHcAlt > 2 || c.normalAF > 0.05);
}

// Reads values that two earlier steps leave in `c`: the p-values from postFilter and ecnt and
// minEd from novoEventCounts. Called before them, those tests would see zeros. The result is a
// string literal, so the caller need not keep or free it.
const char* synThresholdFilter(const NovoCallInfo& c, const SynThresholds& t, bool withNormal) {
  using F = SynThresholds;
  if (t[F::min_tlod_lowmq] > c.tlodLowmq || t[F::min_taf_lowmq] > c.tumorAFLowmq) return "t_lod_fstar";
  if (withNormal) {
    const double nlodMin = c.germlineAtRisk ? t[F::min_nlod_lowmq_db] : t[F::min_nlodf_lowmq];
    if (nlodMin > c.nlodfLowmq) return "germline_risk";
    if (c.pv > t[F::max_pv] || c.pv2 > t[F::max_pv2]) return "germline_risk";
    // The quality sum alone does not reject; the high-confidence ALT count must also exceed a
    // share of the normal depth or an absolute limit. With a share of 0.05 and depth 40 the first
    // limit is 2, so 3 such reads exceed it. A depth of 0 is taken as 1 to keep the limit from
    // collapsing to 0.
    if (c.normalAltQualSum > t[F::alt_in_normal_qss] &&
        (c.normalHcAltLowmq > std::max(c.normalDepthLowmq, 1) * t[F::alt_in_normal_nafhc_lowmq] ||
         c.normalHcAltLowmq > t[F::alt_in_normal_nhc_lowmq]))
      return "alt_allele_in_normal";
  }
  // A minEd of 0 means either a lone record, for which no distance is set, or two records at one
  // position, such as two ALTs of one event. Neither counts as a cluster.
  if (c.ecnt > t[F::cluster_ecnt] && c.minEd < t[F::cluster_min_ed] && c.minEd != 0) return "clustered_events";
  if (c.ecnt >= t[F::homologuous_ecnt]) return "homologous_mapping_event";
  if (withNormal && c.ecnt > t[F::multievents_alt_in_normal_ecnt] &&
      c.normalHcAltLowmq > t[F::multievents_alt_in_normal_nhc_lowmq])
    return "multi_event_alt_allele_in_normal";
  return nullptr;
}

// Records at 100, 103 and 120 give ECNT 3 and MAX_ED 20 on all three, and MIN_ED 3, 3 and 17. The
// nearest record is always a neighbour because positions increase, so one look to each side is
// enough. ECNT counts records, not positions, so two ALTs of one event count twice. `infos` must
// run parallel to `records`.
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
    // A lone record has no distance to report: the columns get a dot while minEd and maxEd in
    // `infos` keep their 0.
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

// Negative and NaN values fail the comparison and become 0, which keeps them from turning into
// huge unsigned counts.
unsigned roundCount(double v) { return v > 0 ? unsigned(std::lround(v)) : 0u; }

// The haplotypes the phaser works with: those the reads select, each
// haplotype's start weight taken out.
std::vector<int> supportedHaplotypes(const std::vector<Allele>& haplotypes, const std::vector<double>& likelihoods,
                                     size_t R, int minSupport) {
  const size_t H = haplotypes.size();
  std::vector<int> selection(H, 0), lengths(H);
  for (size_t h = 0; h < H; ++h) lengths[h] = haplotypes[h].len;
  // The selection starts as all zeros, one entry per haplotype, and is filled in place by this
  // call.
  selectSupportedHaplotypes(int(R), int(H), withoutStartWeight(int(R), lengths, likelihoods), selection, minSupport);
  return selection;
}

// The ALTs whose initial LODs pass (every ALT with given alleles); the
// length of the others' alleles is set to 0.
std::vector<size_t> passingAlts(const AlleleClassStats& hq, SiteAlleles& site, bool givenMode, bool withNormal,
                                double minInitTumorLod, double minInitNormalLod) {
  std::vector<size_t> passing;
  for (size_t k = 0; k < site.alts.size(); ++k) {
    // Entry 0 of each likelihood list is the reference and ALT k sits at k + 1. The two
    // differences run in opposite directions: a high tlod favours the ALT in the tumour, a high
    // nlod favours the reference in the normal. Only first-class statistics decide here, so strong
    // support in the second class alone does not pass an ALT.
    const double tlod = hq.tumorGL[k + 1] - hq.tumorGL[0];
    const double nlod = hq.normalGL[0] - hq.normalGL[k + 1];
    if (givenMode || (tlod >= minInitTumorLod && (!withNormal || nlod >= minInitNormalLod)))
      passing.push_back(k);
    else
      site.alts[k].len = 0;
  }
  return passing;
}

// The values of the call of ALT k from the two classes' statistics and
// its high-confidence counts (c over the first class, cl the second).
void fillCallInfo(const AlleleClassStats& hq, const AlleleClassStats& lowmq, size_t k, const std::array<int, 6>& c,
                  const std::array<int, 6>& cl, double minTumorLod, double nlodThreshold, NovoCallInfo& info) {
  // The six counts are, in order, tumour high-confidence ALT and reference, normal ALT and
  // reference, normal high-confidence ALT and reference. Outside the synthetic levels `cl` is all
  // zeros, so the second-class counts taken from it are 0 there, while the LODs from `lowmq` are
  // still real.
  info.tlod = hq.tumorGL[k + 1] - hq.tumorGL[0];
  info.tlodMargin = info.tlod - minTumorLod;
  info.tlodLowmq = lowmq.tumorGL[k + 1] - lowmq.tumorGL[0];
  info.tumorAF = hq.af[k];
  info.tumorAFLowmq = lowmq.af[k];
  info.nlod = hq.normalGL[0] - hq.normalGL[k + 1];
  info.nlodMargin = info.nlod - nlodThreshold;
  info.nlodLowmq = lowmq.normalGL[0] - lowmq.normalGL[k + 1];
  info.nlodf = hq.normalGLF[0] - hq.normalGLF[k + 1];
  info.nlodfLowmq = lowmq.normalGLF[0] - lowmq.normalGLF[k + 1];
  info.normalAltCount = c[2];
  // The normal's fraction comes straight from counts, unlike the tumour's, which is taken from the
  // class statistics. One ALT read among 20 gives 0.05, which novoWeakCall still accepts. No reads
  // at all give 0 instead of a division by zero.
  info.normalAF = c[2] + c[3] ? double(c[2]) / (c[2] + c[3]) : 0.0;
  info.normalAFLowmq = cl[2] + cl[3] ? double(cl[2]) / (cl[2] + cl[3]) : 0.0;
  info.tumorDepth = hq.refCount[k] + hq.altCount[k];
  info.tumorDepthLowmq = lowmq.refCount[k] + lowmq.altCount[k];
  info.normalDepth = c[2] + c[3];
  info.normalDepthLowmq = cl[2] + cl[3];
  info.tumorHcAlt = c[0];
  info.normalHcAlt = c[4];
  info.tumorHcAltLowmq = cl[0];
  info.normalHcAltLowmq = cl[4];
}

// The INFO and FORMAT values of a call (the LOWMQ ones at the synthetic
// levels), in the order of the record's columns.
void addCallFields(VCFRecord& rec, const NovoCallInfo& info, const std::array<int, 6>& c,
                   const std::array<int, 6>& cl, int haplotypes, bool synLevels, const char* tumorName,
                   const char* normalName) {
  // The genotypes are constants, 0/1 for the tumour and 0/0 for the normal, whatever the
  // likelihoods say.
  rec.addFormat(tumorName, "GT", "%s", "0/1");
  rec.addInfo("HCNT", "%d", haplotypes);
  rec.addInfoFloat("NLOD", info.nlod);
  rec.addInfoFloat("NLODF", info.nlodf);
  rec.addInfoFloat("TLOD", info.tlod);
  if (synLevels) {
    rec.addInfoFloat("TLODLOWMQ", info.tlodLowmq);
    rec.addInfoFloat("NLODLOWMQ", info.nlodLowmq);
    rec.addInfoFloat("NLODFLOWMQ", info.nlodfLowmq);
  }
  rec.addFormat(tumorName, "AF", "%0.3f", info.tumorAF);
  rec.addFormat(tumorName, "AFDP", "%d", info.tumorDepth);
  rec.addFormat(tumorName, "ALTHC", "%d", c[0]);
  rec.addFormat(tumorName, "DPHC", "%d", c[0] + c[1]);
  if (synLevels) {
    rec.addFormat(tumorName, "AFLOWMQ", "%0.3f", info.tumorAFLowmq);
    rec.addFormat(tumorName, "AFDPLOWMQ", "%d", info.tumorDepthLowmq);
    rec.addFormat(tumorName, "ALTHCLOWMQ", "%d", cl[0]);
    rec.addFormat(tumorName, "DPHCLOWMQ", "%d", cl[0] + cl[1]);
  }
  // A null name means a tumour-only run, which has no normal column to fill.
  if (!normalName) return;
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

}  // namespace

void DEravozudevaDuda::Engine::markClassReads(uint32_t p, const std::vector<ReadClip>& clips, const SiteAlleles& site,
                                              std::vector<int>& mates, std::vector<int>& clipstatus) {
  // Leaves in clipstatus the class bits by which calcClassTNInfo and calcAltRefCnt pick their
  // reads. It has to follow the contamination downsampling, whose pass bit it tests at the
  // synthetic levels.
  if (synMode < 1 || synMode > 4) {
    removeOverlap(p, clips, site.readAllele, site.alleleCount(), tumorSampleId, mates, clipstatus);
    return;
  }
  // The synthetic levels count both mates of an overlap: every read a
  // class read of the second class, mapped ones of the first.
  for (size_t k = 0; k < clips.size(); ++k) {
    int& s = clipstatus[k];
    // Reads removed by downsampling join neither class. With min_map_qual at 20, a kept read of
    // quality 60 gets both bits and one of quality 5 just the second, so at these levels the bits
    // set here make the first class a subset of the second.
    if (!(s & CLIP_PASS_DOWNSAMPLE)) continue;
    s |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
    if (clips[k].read->mapq >= min_map_qual) s |= CLIP_ALLELE_PASS_OVERLAP;
  }
}

void DEravozudevaDuda::Engine::annotateSite(uint32_t p, VCFRecord& rec, const SiteAlleles& site,
                                            const std::vector<ReadClip>& clips,
                                            std::vector<GenotypeLikelihoods>& noLikelihoods) {
  if (annotators->empty()) return;
  // The context holds pointers into the caller's site, clips and record, so it is valid just for
  // the calls below and must not be kept.
  AnnotationContext actx;
  actx.pos = int(p);
  actx.ref = &rec.ref;
  actx.alts = &site.alts;
  actx.likelihoods = &noLikelihoods;
  actx.clips = &clips;
  actx.clipLikelihoods = site.readAllele.data();
  // Each record carries a single ALT, so the first one decides. Equal lengths count as a SNP,
  // which includes a substitution of several bases.
  actx.variantType = rec.ref.len == rec.alts[0].len ? kVariantSnp : kVariantIndel;
  actx.header = header;
  actx.contig = context->shard.contig;
  for (const auto& an : *annotators) an->annotate(rec, actx);
}

// Outside levels 2 to 4 every record stays and gains PV and PV2 if there is a normal. Level 2
// drops weak calls, and levels 3 and 4 with a normal also drop calls with high p-values. Given
// alleles are never dropped. Survivors are moved into new lists in step, so record i and info i
// still belong together afterwards.
void DEravozudevaDuda::Engine::postFilter(std::vector<VCFRecord>& records, std::vector<NovoCallInfo>& infos) {
  const bool withNormal = normalSampleId != -1, givenMode = given != nullptr;
  const int level = synMode;
  // Rebuilds ALT counts from depth and fraction, since the tumour fraction is an estimate and need
  // not be a whole number of reads: depth 48 at 0.1 gives 4.8, rounded to 5. pv2 uses the
  // high-confidence ALT counts as they are, against the same full depths.
  auto pv = [](int depthT, int depthN, double afT, double afN) {
    return fisherExactTest(unsigned(std::max(depthT, 0)), unsigned(std::max(depthN, 0)), roundCount(depthT * afT),
                           roundCount(depthN * afN));
  };
  auto addPvs = [&](NovoCallInfo& c) {
    c.pv = pv(c.tumorDepth, c.normalDepth, c.tumorAF, c.normalAF);
    c.pv2 = fisherExactTest(unsigned(c.tumorDepth), unsigned(c.normalDepth), unsigned(c.tumorHcAlt),
                            unsigned(c.normalHcAlt));
  };
  std::vector<VCFRecord> keptRecords;
  std::vector<NovoCallInfo> keptInfos;
  for (size_t i = 0; i < records.size(); ++i) {
    VCFRecord& r = records[i];
    NovoCallInfo& c = infos[i];
    if (level < 2 || level > 4) {
      if (withNormal) {
        addPvs(c);
        r.addInfo("PV", "%.4f", c.pv);
        r.addInfo("PV2", "%.4f", c.pv2);
      }
    } else {
      if (novoWeakCall(c, withNormal) && !givenMode) continue;
      if (level >= 3 && withNormal) {
        addPvs(c);
        c.pvLowmq = pv(c.tumorDepthLowmq, c.normalDepthLowmq, c.tumorAFLowmq, c.normalAFLowmq);
        c.pvLowmq2 = fisherExactTest(unsigned(c.tumorDepthLowmq), unsigned(c.normalDepthLowmq),
                                     unsigned(c.tumorHcAltLowmq), unsigned(c.normalHcAltLowmq));
        // Both first-class p-values must be at most 0.2; the second-class ones are reported but do
        // not decide. Written as a negation, the test also drops a record whose p-value is NaN.
        if (!(c.pv <= 0.2 && c.pv2 <= 0.2) && !givenMode) continue;
        r.addInfoFloat("PV", c.pv);
        r.addInfoFloat("PV2", c.pv2);
        r.addInfoFloat("PVLOWMQ", c.pvLowmq);
        r.addInfoFloat("PVLOWMQ2", c.pvLowmq2);
      }
      // The filters found during genotyping are discarded at these levels. Levels 2 and 3
      // therefore end with PASS on each kept record, and level 4 starts clean for the threshold
      // filter in writeFilters.
      c.annotations.filters.clear();
    }
    keptRecords.push_back(std::move(r));
    keptInfos.push_back(std::move(c));
  }
  records.swap(keptRecords);
  infos.swap(keptInfos);
}

void DEravozudevaDuda::Engine::writeFilters(std::vector<VCFRecord>& records, std::vector<NovoCallInfo>& infos) {
  const bool withNormal = normalSampleId != -1;
  for (size_t i = 0; i < records.size(); ++i) {
    VCFRecord& r = records[i];
    NovoCallInfo& c = infos[i];
    if (synMode == 4) {
      // Thresholds depend on the chromosome and on whether the lengths of reference and ALT are
      // equal. A record without an ALT is judged as an SNV.
      const bool snv = r.alts.empty() || r.ref.len == r.alts[0].len;
      if (const char* f = synThresholdFilter(c, synThresholds.pick(r.chrom, snv), withNormal))
        c.annotations.filters.insert(f);
    }
    // The column is rebuilt from the collected set, so nothing set earlier in the record survives.
    // An empty set becomes PASS.
    r.filter.clear();
    for (const std::string& f : c.annotations.filters) r.addFilter(f.c_str());
    if (r.filter.empty()) r.filter = "PASS";
  }
}

// Turns one scored region into finished records in two stages. The walk builds records and infos
// event by event, one pair per reported ALT, and feeds the phaser as it goes. The steps after the
// walk then work on the region as a whole: phase, drop, count, filter, write. Most of them use
// what the step before left behind, so their order matters.
void DEravozudevaDuda::Engine::calcTNInfo(const ScoredRegion& scored) {
  const std::vector<ReadClip>& clips = scored.clips;
  std::vector<int>& clipstatus = scored.clipstatus;
  const size_t H = scored.haplotypes.size();
  const bool withNormal = normalSampleId != -1, givenMode = given != nullptr, dbg = (scored.debug & 0x100) != 0;
  const bool synLevels = synMode >= 1 && synMode <= 4;
  const char* tumorName = caller()->tumor_sample.c_str();
  const char* normalName = withNormal ? caller()->normal_sample.c_str() : nullptr;
  std::vector<VCFRecord> records;
  std::vector<NovoCallInfo> infos;
  // The phaser keeps the selection and the records it phases.
  std::vector<int> selection;
  // Declared after `records` and `selection`, which it refers to, so it is destroyed before them
  // even on the early return below.
  std::unique_ptr<TNPhaser> phaser;
  if (phasing) {
    selection = supportedHaplotypes(scored.haplotypes, scored.likelihoods, clips.size(), prune_factor);
    phaser = std::make_unique<BuggyTNPhaser>(H, records, selection);
  }
  // `scored` is const while the overlap removal takes the mate list as changeable, so the region
  // works on its own copy.
  std::vector<int> mates = scored.mates;
  const ContaminationSettings contamination = contaminationSettings();
  const SomaticFilterPolicy policy{true, true, false};
  // The annotators' per-sample slots: no genotype likelihoods here.
  std::vector<GenotypeLikelihoods> noLikelihoods(header->samples.size());
  RegionEventWalk walk(scored, givenMode);
  // The reference follows the walk: next() moves it to a new event, and the steps below change its
  // alleles and rows in place.
  SiteAlleles& site = walk.site;
  while (walk.next()) {
    const uint32_t p = walk.pos;
    const size_t nAlts = site.alts.size();
    // Events outside the covered part are skipped unless alleles are given, and an event without
    // an ALT has nothing to report.
    if ((!walk.covered && !givenMode) || nAlts == 0) continue;
    // The allele count includes the reference, hence the + 1. This comes first because
    // markClassReads relies on its result.
    applyContaminationDownsample(clips, site.names, site.readAllele, int(nAlts) + 1, contamination, dbg, clipstatus);
    markClassReads(p, clips, site, mates, clipstatus);
    const ClassStatsInput in{.clips = &clips,
                             .clipstatus = &clipstatus,
                             .rows = &site.readAllele,
                             .nAlts = int(nAlts),
                             .tumorSampleId = tumorSampleId,
                             .withNormal = withNormal,
                             .synMode = synMode,
                             .hcDiffScale = hcDiffScale,
                             .tumorAfFloor = tumorAfFloor,
                             .normalAfFloor = normalAfFloor,
                             .debug = dbg};
    AlleleClassStats hq{int(nAlts)}, lowmq{int(nAlts)};
    if (dbg) print_message("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n");
    calcClassTNInfo(in, CLIP_ALLELE_PASS_OVERLAP, hq);
    if (dbg) print_message("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
    calcClassTNInfo(in, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, lowmq);
    bool atRisk = false;
    const double nlodThreshold = normalLodThreshold(p, scored.debug, atRisk);
    if (dbg) print_message("NORMAL_LOD_THRESHOLD %.6f\n", nlodThreshold);
    // Must come before altLengths is filled: the zero lengths it gives to failing ALTs are saved
    // there, so each later restore keeps those ALTs blank while passing ones regain their length.
    const std::vector<size_t> passing = passingAlts(hq, site, givenMode, withNormal, double(min_init_tumor_lod),
                                                    min_init_normal_lod);
    if (dbg)
      print_message("numPass %d call_alt_idx %d\n", int(passing.size()), passing.empty() ? -1 : int(passing.back()));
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
      // An ALT without tumour reads of the first class is skipped before its record is started,
      // which keeps `records` and `infos` the same length. Given alleles are reported even without
      // reads.
      if (hq.refCount[k] + hq.altCount[k] == 0 && !givenMode) continue;
      const VarMapEntry& e = *site.entries[k];
      // `rec` and `info` point into growing vectors, so they hold for this pass of the loop and
      // must not be kept for a later one.
      VCFRecord& rec = startRecord(records, p, e, walk.refAtP, site.maxRefLen);
      NovoCallInfo& info = infos.emplace_back();
      fillCallInfo(hq, lowmq, k, c, cl, double(min_tumor_lod), nlodThreshold, info);
      info.germlineAtRisk = withNormal && atRisk;
      addCallFields(rec, info, c, cl, int(site.hapsPerAllele[k + 1].size()), synLevels, tumorName, normalName);
      // Marks the clips for this record's span, which needs rec.end, and has to precede
      // annotateCall, which reads clipstatus.
      markAnnotationClips(clips, clipstatus, int64_t(p), int64_t(rec.end));
      annotateCall(scored.ref, clips, site, clipstatus, int(k), false, rec, info.annotations);
      // Copied now that annotateCall has filled it; both addCallFilters and the level-4 filter use
      // it.
      info.normalAltQualSum = info.annotations.normalAltQualSum;
      addCallFilters({p, withNormal, info.tlod, info.nlod, nlodThreshold, int(passing.size()), info.tumorAF, c[2],
                      info.normalAF, info.normalAltQualSum, &info.annotations},
                     policy, info.annotations.filters);
      annotateDbsnp(p, rec, Allele::view(site.refEntry->ref.seq, site.maxRefLen), e.alt);
      // FS and SOR (and any other requested site annotation) from the
      // registered annotators, over the clips the sample annotations used.
      annotateSite(p, rec, site, clips, noLikelihoods);
      rec.qual = novoQual(info.tlod, double(min_tumor_lod), withNormal, info.nlodMargin);
      // The annotations blanked the other ALTs: the phaser sees the
      // record's own allele.
      for (size_t j = 0; j < nAlts; ++j) site.alts[j].len = altLengths[j];
      // Read here because postFilter clears the filter set at levels 2 to 4, and the phaser needs
      // the verdict at every level.
      const bool germlineRisk = info.annotations.filters.count("germline_risk") != 0;
      // Called once for each record, in the order they were added; ALTs skipped above reach
      // neither the phaser nor the lists.
      if (phaser) phaser->phase(site.alts, site.hapsPerAllele, int(k), germlineRisk);
    }
  }
  if (records.empty()) return;
  if (phaser) {
    // Phases are written before postFilter moves and drops records, while the list is still the
    // one the phaser has followed. Releasing the phaser then leaves nothing that refers to
    // `records` when it is swapped.
    phaser->writePhase(tumorName);
    if (withNormal) phaser->writePhase(normalName);
    phaser.reset();
  }
  postFilter(records, infos);
  // Runs after the drops, so ECNT and the distances describe the remaining records: if one of
  // three was dropped, ECNT is 2. It must precede writeFilters, whose level-4 tests read ecnt and
  // minEd.
  novoEventCounts(records, infos);
  writeFilters(records, infos);
  writeOwnedRecords(records);
}
