// The VUvizedaduve somatic genotyping: per event of a scored region the
// tumour allele fractions, tumour and normal LODs, the called ALT, its
// filters and annotations; per region the event counts, multi-event
// filters and phasing before the records are written.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "algo/onco/common/clip_status.h"
#include "algo/onco/common/contamination_downsample.h"
#include "algo/onco/common/somatic_annotations.h"
#include "algo/onco/common/somatic_alleles.h"
#include "algo/onco/vuvizedaduve/somatic_genotype.h"
#include "algo/onco/vuvizedaduve/vuvizedaduve_engine.h"
#include "algo/vcall/core/call_fields.h"
#include "algo/vcall/region/phaser.h"
#include "base/log_math.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

constexpr double kLog10Two = 0.3010299956639812;

// log10(f 10^alt + (1 - f) 10^ref).
double mixture(double f, double alt, double ref) {
  if (f <= 0) return ref;
  if (f >= 1) return alt;
  return approx_log10_sum_log10(std::log10(f) + alt, ref + std::log10(1 - f));
}

// Best allele of a row when it stands out by more than the margin; -1
// otherwise.
int informativeBest(const double* row, int nAllele) {
  const auto [best, second] = bestAlleleIndex(row, nAllele, 1e-6);
  if (second < 0 || !(row[best] - row[second] > kInformativeMargin)) return -1;
  return best;
}

// Whether a VCF allele text equals `a` (symbolic names through their codes).
bool sameAllele(const char* text, size_t len, const Allele& a) {
  if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
    const char* code = internSymbolicAllele(text, int(len));
    return a.len == 1 && a.seq == code;
  }
  return size_t(a.len) == len && std::memcmp(text, a.seq, len) == 0;
}

}  // namespace

AltChoice chooseSomaticAlt(const std::vector<double>& tlod, const std::vector<double>& nlod, bool withNormal,
                           double minInitTumorLod, double minInitNormalLod) {
  AltChoice c;
  for (size_t j = 0; j < tlod.size(); ++j) {
    const bool pass = tlod[j] >= minInitTumorLod && (!withNormal || nlod[j] >= minInitNormalLod);
    if (!pass) continue;
    ++c.passing;
    if (c.called < 0 || tlod[j] > tlod[size_t(c.called)]) c.called = int(j);
  }
  return c;
}

void finishRegionCalls(std::vector<VCFRecord>& records, std::vector<TNCallInfo>& infos, bool detectPon) {
  const size_t w = records.size();
  if (w == 0) return;
  int minEd = 0, maxEd = 0;
  for (size_t i = 1; i < w; ++i) {
    const int d = records[i].pos - records[0].pos;
    if (i == 1 || d < minEd) minEd = d;
    if (i == 1 || d > maxEd) maxEd = d;
  }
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
      if (!info.filters.count("alt_allele_in_normal")) {
        if (info.normalAltCount > 0)
          info.filters.insert("multi_event_alt_allele_in_normal");
        else if (w >= 3)
          info.filters.insert("homologous_mapping_event");
      }
      if (clustered) info.filters.insert("clustered_events");
    }
    r.filter.clear();
    for (const std::string& f : info.filters) r.addFilter(f.c_str());
    if (r.filter.empty()) r.filter = "PASS";
  }
}

bool VUvizedaduve::Engine::isGermlineAtRisk(uint32_t p, int debug) {
  auto startsAt = [&](VCFCache& cache) {
    lineBuffer.clear();
    cache.fetch(p, p + 1, lineBuffer);
    for (const VCFLine* l : lineBuffer)
      if (l->pos == p) return true;
    return false;
  };
  const bool inDbsnp = dbsnp && startsAt(*dbsnp);
  bool inCosmic = false;
  for (auto& c : cosmicReaders) inCosmic = inCosmic || startsAt(*c);
  const bool risk = inDbsnp && !inCosmic;
  if (debug & 0x100)
    print_message("dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                  risk ? 't' : 'f');
  return risk;
}

void VUvizedaduve::Engine::annotateDbsnp(uint32_t p, VCFRecord& record, const Allele& ref, const Allele& alt) {
  if (!dbsnp) return;
  lineBuffer.clear();
  dbsnp->fetch(p, p + 1, lineBuffer);
  for (const VCFLine* l : lineBuffer) {
    if (l->pos > p) return;
    if (l->pos < p) continue;
    const char* refText = l->column(1);
    if (!sameAllele(refText, std::strlen(refText), ref)) continue;
    const char* a = l->column(2);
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

void VUvizedaduve::Engine::calcTNInfo(const GenomeLoc& region, const Haplotype& ref, const std::vector<Read*>&,
                                      const std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes,
                                      int debug, const std::vector<int>& regionMates,
                                      const std::vector<double>& likelihoods, VarMap& events,
                                      std::vector<int>& clipstatus) {
  const VUvizedaduve& a = *vz();
  const Shard& sh = context->shard;
  const uint32_t rb = uint32_t(region.start), re = uint32_t(region.end);
  const size_t H = haplotypes.size(), R = clips.size();
  const bool withNormal = normalSampleId != -1;
  std::vector<char> arena(size_t(countAlleleSlots(rb, re, events)));
  char* cursor = arena.data();
  std::vector<VCFRecord> records;
  std::vector<TNCallInfo> infos;
  std::unique_ptr<Phaser> phaser;
  if (phasing) {
    int refIndex = -1;
    for (size_t h = 0; h < H && refIndex < 0; ++h)
      if (haplotypes[h].refSuffix == 1) refIndex = int(h);
    phaser = std::make_unique<Phaser>(int(H), refIndex, records, false);
  }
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
  SiteAlleles site;
  auto isTumor = [&](size_t k) { return readSample(*clips[k].read) == tumorSampleId; };

  for (auto it = events.lower_bound(rb); it != events.end() && it->first < re; ++it) {
    const uint32_t p = it->first;
    if (int64_t(p) < ref.loc.start || int64_t(p) >= int64_t(ref.loc.start) + int64_t(ref.len)) continue;
    const char* refAtP = ref.bases + (int64_t(p) - ref.loc.start);
    calcAlleleLikelihoods(p, clips, H, it->second, refAtP, cursor, likelihoods, clipstatus, hapBits,
                          given != nullptr, site);
    const size_t nAlts = site.alts.size();
    const int nA = int(nAlts) + 1;
    auto row = [&](size_t k) { return site.readAllele.data() + k * size_t(nA); };
    auto side = [&](size_t k) { return readSample(*clips[k].read) == normalSampleId ? 'N' : 'T'; };
    // Clips passing `keep`, the tumour's first.
    auto eachTumorFirst = [&](auto&& keep, auto&& print) {
      for (int pass = 0; pass < 2; ++pass)
        for (size_t k = 0; k < R; ++k)
          if (isTumor(k) == (pass == 0) && keep(k)) print(k);
    };
    if (debug & 0x100) {
      enableSampleAnnotationDebug();
      print_message("Events at loc %d\n", int(p) + 1);
      if (site.refEntry) print_message("[%.*s*", site.maxRefLen, site.refEntry->ref.seq);
      for (const Allele& x : site.alts) print_message(", %.*s", x.len, x.seq);
      print_message("]\n");
      for (const std::vector<int>& haps : site.hapsPerAllele) {
        for (size_t i = 0; i < haps.size(); ++i) print_message(i ? " %d" : "%d", haps[i]);
        print_message("\n");
      }
      print_message("org read likelihoods per allele\n");
      eachTumorFirst([&](size_t k) { return (clipstatus[k] & kClipUsableAtEvent) == kClipUsableAtEvent; },
                     [&](size_t k) {
                       printClipDebug("", k, clips[k], side(k));
                       for (int j = 0; j < nA; ++j) print_message("\t%f", row(k)[j]);
                       print_message("\n");
                     });
    }
    if (nAlts == 0) continue;
    applyContaminationDownsample(clips, site.names, site.readAllele, nA, contamination, debug & 0x100, clipstatus);
    removeOverlap(p, clips, site.readAllele, nA, tumorSampleId, mates, clipstatus);
    if (debug & 0x100) {
      auto dropped = [&](size_t k) {
        return (clipstatus[k] & CLIP_PASS_DOWNSAMPLE) && !(clipstatus[k] & CLIP_ALLELE_PASS_OVERLAP);
      };
      print_message("tumor read filtered by overlapping reads\n");
      for (size_t k = 0; k < R; ++k)
        if (isTumor(k) && dropped(k)) printClipDebug("", k, clips[k], side(k));
      print_message("normal read filtered by overlapping reads\n");
      for (size_t k = 0; k < R; ++k)
        if (!isTumor(k) && dropped(k)) printClipDebug("", k, clips[k], side(k));
    }
    auto counted = [&](size_t k) { return (clipstatus[k] & CLIP_ALLELE_PASS_OVERLAP) != 0; };

    std::vector<int> tumorCounts(size_t(nA), 0);
    for (size_t k = 0; k < R; ++k) {
      if (!counted(k) || !isTumor(k) || clips[k].read->mapq == 0) continue;
      const int b = informativeBest(row(k), nA);
      if (b >= 0) ++tumorCounts[size_t(b)];
    }
    std::vector<double> frac(size_t(nA), 0.0);
    for (int j = 1; j < nA; ++j) {
      const int n = tumorCounts[0] + tumorCounts[size_t(j)];
      frac[size_t(j)] = n >= 1 ? double(tumorCounts[size_t(j)]) / n : 0.0;
    }
    std::vector<double> tgl(size_t(nA), 0.0), ngl(size_t(nA), 0.0);
    for (size_t k = 0; k < R; ++k) {
      if (!counted(k)) continue;
      const double* L = row(k);
      if (isTumor(k)) {
        tgl[0] += L[0];
        for (int j = 1; j < nA; ++j) tgl[size_t(j)] += mixture(frac[size_t(j)], L[j], L[0]);
        continue;
      }
      int mapq = clips[k].read->mapq;
      const int m = mates[k];
      if (m > int(k) && (clipstatus[size_t(m)] & CLIP_PASS_BASE_FILTER)) mapq = clips[size_t(m)].read->mapq;
      if (mapq == 0) continue;
      ngl[0] += L[0];
      for (int j = 1; j < nA; ++j) ngl[size_t(j)] += approx_log10_sum_log10(L[j], L[0]) - kLog10Two;
    }
    if (debug & 0x100) {
      print_message("Calculated allelic fraction :");
      for (int j = 1; j < nA; ++j) print_message("\t%.6f", frac[size_t(j)]);
      print_message("\nCalculated tumorGLs :");
      for (double v : tgl) print_message("\t%.6f", v);
      print_message("\nCalculated normalGLs :");
      for (double v : ngl) print_message("\t%.6f", v);
      print_message("\n");
    }
    std::vector<double> tlod(nAlts), nlod(nAlts);
    for (size_t j = 0; j < nAlts; ++j) {
      tlod[j] = tgl[j + 1] - tgl[0];
      nlod[j] = ngl[0] - ngl[j + 1];
    }
    double nlodThreshold = std::numeric_limits<double>::lowest();
    if (withNormal) {
      nlodThreshold = isGermlineAtRisk(p, debug) ? double(min_dbsnp_normal_lod) : min_normal_lod;
      if (debug & 0x100) print_message("NORMAL_LOD_THRESHOLD %.6f\n", nlodThreshold);
    }
    const AltChoice choice =
        chooseSomaticAlt(tlod, nlod, withNormal, double(min_init_tumor_lod), min_init_normal_lod);
    if (debug & 0x100) print_message("numPass %d call_alt_idx %d\n", choice.passing, choice.called);
    if (choice.called < 0) continue;
    const size_t c = size_t(choice.called);
    const VarMapEntry& e = *site.entries[c];

    records.emplace_back();
    infos.emplace_back();
    VCFRecord& rec = records.back();
    TNCallInfo& info = infos.back();
    rec.chrom = sh.contig;
    rec.pos = int(p);
    rec.end = int(p) + e.ref.len;
    setRecordAlleles(rec, e, refAtP, site.maxRefLen);
    if (withNormal && nlod[c] < nlodThreshold) info.filters.insert("germline_risk");
    if (choice.passing != 1) info.filters.insert("triallelic_site");
    rec.addInfo("HCNT", "%d", int(site.hapsPerAllele[c + 1].size()));
    if (withNormal) rec.addInfoFloat("NLOD", nlod[c]);
    rec.addInfoFloat("TLOD", tlod[c]);

    if (filter_strand_bias && choice.passing == 1) {
      int depth[2] = {0, 0}, refCount[2] = {0, 0}, altCount[2] = {0, 0};
      for (size_t k = 0; k < R; ++k) {
        if (!counted(k) || !isTumor(k) || clips[k].read->mapq == 0) continue;
        const int s = (clips[k].read->flag & 0x10) ? 1 : 0;
        ++depth[s];
        const int b = informativeBest(row(k), nA);
        if (b == 0) ++refCount[s];
        if (b == int(c) + 1) ++altCount[s];
      }
      double f[2], lod[2] = {0, 0}, power[2];
      for (int s = 0; s < 2; ++s) {
        f[s] = refCount[s] + altCount[s] ? double(altCount[s]) / (refCount[s] + altCount[s]) : 0.0;
        if (debug) {
          print_message(s == 0 ? "tumorLOD_FWD depth=%d\n" : "tumorLOD_REV depth=%d\n", depth[s]);
          print_message("ref_cnt=%d alt_cnt=%d af=%f\n", refCount[s], altCount[s], f[s]);
        }
      }
      for (size_t k = 0; k < R; ++k) {
        if (!counted(k) || !isTumor(k)) continue;
        const int s = (clips[k].read->flag & 0x10) ? 1 : 0;
        const double* L = row(k);
        lod[s] += mixture(f[s], L[c + 1], L[0]) - L[0];
      }
      for (int s = 0; s < 2; ++s) power[s] = a.strandBiasPowerCalc.calcPower(depth[s], frac[c + 1]);
      if (debug)
        print_message("AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", frac[c + 1], power[0], power[1]);
      rec.addInfoFloat("TLOD_FWD", lod[0]);
      rec.addInfoFloat("TLOD_REV", lod[1]);
      rec.addInfo("TUMOR_SB_POWER_FWD", "%.3f", power[0]);
      rec.addInfo("TUMOR_SB_POWER_REV", "%.3f", power[1]);
      const double minPower = double(min_strand_bias_power), minLod = double(min_strand_bias_lod);
      if ((power[0] > minPower && lod[0] < minLod) || (power[1] > minPower && lod[1] < minLod))
        info.filters.insert("strand_artifact");
    }

    const int64_t lo = int64_t(p), hi = int64_t(p) + site.maxRefLen;
    for (size_t k = 0; k < R; ++k) {
      int& s = clipstatus[k];
      if (!(s & CLIP_COVERS_EVENT)) continue;
      if ((s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_PASS_HAPLOTYPE_FILTER)) continue;
      const Read& r = *clips[k].read;
      if (int64_t(r.pos) < hi && int64_t(r.end) > lo) s |= CLIP_ANNOTATE;
    }
    if (debug & 0x100) {
      print_message("annotation read likelihoods per allele\n");
      eachTumorFirst([&](size_t k) { return (clipstatus[k] & CLIP_ANNOTATE) != 0; },
                     [&](size_t k) { printClipDebug("ANN ", k, clips[k], side(k)); });
    }

    const char* tumorName = a.tumor_sample.c_str();
    rec.addFormat(tumorName, "GT", "%s", "0/1");
    rec.addFormat(tumorName, "AF", "%0.3f", frac[c + 1]);
    info.tumorAF = frac[c + 1];
    if (withNormal) {
      const char* normalName = a.normal_sample.c_str();
      int normalRef = 0, normalAlt = 0;
      for (size_t k = 0; k < R; ++k) {
        if (!counted(k) || isTumor(k)) continue;
        const int b = informativeBest(row(k), nA);
        if (b == 0) ++normalRef;
        if (b == int(c) + 1) {
          ++normalAlt;
          if (debug & 0x100) printClipDebug("normalAlt ", k, clips[k], side(k));
        }
      }
      rec.addFormat(normalName, "GT", "%s", "0/0");
      if (normalRef + normalAlt >= 1) {
        info.normalAF = double(normalAlt) / (normalRef + normalAlt);
        rec.addFormat(normalName, "AF", "%0.3f", info.normalAF);
      }
      if (debug & 0x100)
        print_message("normalRefCnt=%d normalAltCnt=%d normalF=%f\n", normalRef, normalAlt, info.normalAF);
    }

    SomaticAnnotationInput in;
    in.pos = p;
    in.refHap = ref.bases;
    in.refHapLen = int(ref.len);
    in.refHapStart = uint32_t(ref.loc.start);
    in.ref = rec.ref;
    in.alt = rec.alts[0];
    in.clips = &clips;
    in.likelihoods = &site.readAllele;
    in.alts = &site.alts;
    in.clipstatus = &clipstatus;
    in.altIndex = int(c);
    in.tumor = {tumorSampleId, tumorName, false};
    in.normal = {normalSampleId, a.normal_sample.c_str(), true};
    in.perSampleRankSums = perSampleRankSums;
    in.clusteredReadPosition = filter_clustered_read_position;
    annotateSamples(in, rec, info);

    if (tlod[c] < double(min_tumor_lod)) info.filters.insert("t_lod_fstar");
    if (info.tumorAF < filter_t_alt_frac) info.filters.insert("low_t_alt_frac");
    if (!detect_pon) {
      bool inPon = false;
      for (auto& pon : ponReaders) {
        lineBuffer.clear();
        pon->fetch(p, p + 1, lineBuffer);
        inPon = inPon || !lineBuffer.empty();
      }
      if (inPon) info.filters.insert("panel_of_normals");
      if ((info.normalAltCount > max_normal_alt_cnt || info.normalAF > max_normal_alt_frac) &&
          info.normalAltQualSum > max_normal_alt_qsum)
        info.filters.insert("alt_allele_in_normal");
      if (filter_str_contraction && info.repeatUnitLength > 1 && info.refRepeatCount - info.altRepeatCount == 1)
        info.filters.insert("str_contraction");
      if (filter_clustered_read_position) {
        auto near = [&](double median, double mad) {
          return median >= 0 && median <= min_pir_median && mad >= 0 && mad <= min_pir_mad;
        };
        if (near(info.leftMedian, info.leftMad) || near(info.rightMedian, info.rightMad))
          info.filters.insert("clustered_read_position");
      }
    }
    annotateDbsnp(p, rec, Allele::view(site.refEntry->ref.seq, site.maxRefLen), e.alt);
    if (phaser) phaser->phase(site.alts, site.hapsPerAllele);
  }
  if (records.empty()) return;
  if (phaser) {
    phaser->finish(a.tumor_sample.c_str());
    if (withNormal) phaser->finish(a.normal_sample.c_str());
    phaser.reset();
  }
  finishRegionCalls(records, infos, detect_pon);
  // Every shard that holds a part of the region genotypes all of it (the
  // counts, filters and phasing see every event); each writes only the
  // events that start inside it.
  for (VCFRecord& r : records)
    if (uint32_t(r.pos) >= sh.begin && uint32_t(r.pos) < sh.end) VariantCallAlgo::Engine::writeRecord(r);
}
