// Evaluating a task of the Vorodazivu engine: the cells of the stretch
// without calls before its region, then the germline decisions on the
// assembled region: genotype likelihoods, calling and writing its sites.
// Reference confidence is in vorodazivu_ref_confidence.cc; the steps a
// somatic caller shares (event map, read scoring, allele likelihoods,
// phasing) are in vcall/region/.

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "algo/vcall/genotype/genotype_index.h"
#include "algo/vcall/region/allele_likelihoods.h"
#include "algo/vcall/region/event_map.h"
#include "algo/vcall/region/phaser.h"
#include "algo/vcall/region/read_scoring.h"
#include "algo/vcall/vorodazivu/vorodazivu_engine.h"
#include "base/log_math.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

Logger logger("Vorodazivu");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

int sampleOf(const Read* r, size_t samples) {
  const int s = r->readGroup ? r->readGroup->sampleIndex : 0;
  return s >= 0 && size_t(s) < samples ? s : 0;
}

}  // namespace

void Vorodazivu::Engine::calcRegion(AssemblyTask* task) {
  // Inactive stretches are cut on a fixed grid of the contig, so that a
  // position's stretch, and with it the window its reads are clipped to,
  // is the same wherever the gap was split (shard seams, window steps).
  if (emitMode == EMIT_GVCF && task->gap.start < task->gap.end)
    for (uint32_t p = uint32_t(task->gap.start); p < uint32_t(task->gap.end);) {
      const uint32_t cellEnd = (p / kMaxRegion + 1) * kMaxRegion;
      const uint32_t e = std::min(uint32_t(task->gap.end), cellEnd);
      calcInactive(p, e);
      p = e;
    }
  if (task->state == 0) task->assemble();
  if (task->state != 1) throw std::logic_error("task->state == 1");
  task->state = 2;
  if (task->region.start >= task->region.end) return;
  if (!task->haplotypes.empty()) {
    dbsnpLines.clear();
    if (dbsnp) {
      PROFILE_SCOPE(timer, "fetch_db");
      dbsnp->advance(uint32_t(task->trimmed.start), uint32_t(task->trimmed.end));
      dbsnp->fetch(uint32_t(task->trimmed.start), uint32_t(task->trimmed.end), dbsnpLines);
    }
    PROFILE_SCOPE(timer, "calc_region");
    callHaplotypes(task);
  } else if (emitMode == EMIT_GVCF) {
    PROFILE_SCOPE(timer, "calc_inactive");
    refConfidence(uint32_t(task->region.start), uint32_t(task->region.end), task->clips,
                  uint32_t(task->region.end) + kPadding);
  }
}

// What the sites of one region share while they are written: the position
// the reference blocks go on from, the allele texts the records point
// into, and the phaser when the region is phased.
struct RegionOutput {
  uint32_t refconfPos = 0;
  std::deque<std::string> siteText;
  std::unique_ptr<Phaser> phaser;
};

namespace {

// Genotype likelihoods per sample in VCF order from the read-by-allele
// likelihoods, as phred-rounded log10 values relative to the best genotype;
// a sample without a read at the site gets none.
void genotypeLikelihoods(const RegionSite& site, const std::vector<ReadClip>& clips, size_t samples, int ploidy,
                         std::vector<GenotypeLikelihoods>& gls) {
  const size_t A = site.A;
  gls.assign(samples, GenotypeLikelihoods());
  for (size_t s = 0; s < samples; ++s) {
    gls[s].sample = int(s);
    gls[s].ploidy = ploidy;
  }
  std::vector<std::vector<double>> sums(samples);
  std::vector<bool> hasData(samples, false);
  GenotypeIndex gi(A, ploidy);
  const size_t G = GenotypeIndex::genotypeCount(int(A + 1), ploidy);
  for (size_t s = 0; s < samples; ++s) sums[s].assign(G, 0.0);
  for (size_t l = 0; l < clips.size(); ++l) {
    const double* L = site.readAllele.data() + l * (A + 1);
    if (std::isnan(L[0])) continue;
    const size_t s = size_t(sampleOf(clips[l].read, samples));
    hasData[s] = true;
    std::vector<double>& out = sums[s];
    if (ploidy == 2) {
      size_t g = 0;
      for (size_t j = 0; j <= A; ++j)
        for (size_t i = 0; i <= j; ++i) out[g++] += approx_log10_sum_log10(L[i], L[j]) - log10_int(2);
    } else {
      gi.reset(ploidy);
      for (size_t g = 0; g < G && gi.index >= 0; ++g, gi.next()) {
        double acc = kMinusInf;
        for (size_t a = 0; a <= A; ++a)
          if (gi.counts[a] > 0) acc = approx_log10_sum_log10(acc, L[a] + log10_int(gi.counts[a]));
        out[size_t(gi.index)] += acc - log10_int(ploidy);
      }
    }
  }
  for (size_t s = 0; s < samples; ++s) {
    if (!hasData[s]) continue;
    const double best = *std::max_element(sums[s].begin(), sums[s].end());
    for (double v : sums[s]) gls[s].likelihoods.push_back(std::round((v - best) * -10) * -0.1);
  }
}

}  // namespace

// A region's sites in six steps: the candidate sites from the haplotypes,
// the reads scored against every haplotype, the reads realigned to their
// best haplotypes, and per site the read-by-allele likelihoods, the best
// alleles and the genotype likelihoods, before its record is written.
void Vorodazivu::Engine::callHaplotypes(AssemblyTask* task) {
  PROFILE_SCOPE(timer, "call_region");
  const Shard& sh = context->shard;
  const std::vector<std::unique_ptr<Haplotype>>& haps = task->haplotypes;
  const int H = int(haps.size());
  const bool gvcf = emitMode == EMIT_GVCF;
  int refIndex = -1;
  for (int h = 0; h < H; ++h)
    if (haps[size_t(h)]->isRef) refIndex = h;
  if (refIndex < 0) {
    // Without the reference among the haplotypes no site can be called
    // against it: the region is handled as inactive.
    logger.log(LOG_WARN, "%s:%d-%d: no reference haplotype after trimming; region treated as inactive",
               task->region.contigName, task->region.start + 1, task->region.end);
    if (gvcf) refConfidenceRange(task, uint32_t(task->region.start), uint32_t(task->region.end));
    return;
  }
  const VarMap vars = haplotypeEventMap(*task, refIndex, given != nullptr);

  // Reads of the extended trimmed region against every haplotype; a task
  // scored with its assembly hands over the same clips and numbers.
  std::vector<ReadClip> clips;
  std::vector<double> readHap;
  if (task->scored) {
    clips.swap(task->scoredClips);  // the mate links move with the buffer
    readHap.swap(task->readHap);
  } else if (clipRegionReads(*task, *this, size_t(H), clips, readHap) == 0) {
    if (gvcf) refConfidenceRange(task, uint32_t(task->region.start), uint32_t(task->region.end));
    return;
  }
  const size_t R = clips.size();
  // Held from the first debug line to the end of the region.
  const GenomeLoc& trimmed = task->trimmed;
  const int debug = regionDebugLevel(trimmed.contigName, uint32_t(trimmed.start), uint32_t(trimmed.end));
  std::unique_lock<std::recursive_mutex> debugLock;
  if (debug & (8 | 16)) debugLock = std::unique_lock<std::recursive_mutex>(debugOutputMutex());
  if (debug & 8)
    print_message("+%s:%u-%u R%luxH%lu\n", trimmed.contigName, trimmed.start, trimmed.end,
                 static_cast<unsigned long>(R), static_cast<unsigned long>(H));
  if (!task->scored)
    scoreReadsInChunks(context->pool, *vz()->pairHMM, phmm_chunk_size, clips, haplotypeAlleles(haps, refIndex),
                       readHap, debug & 8 ? &trimmed : nullptr);

  // The annotators see the reads as aligned to their best haplotypes.
  std::vector<ReadClip> realigned;
  std::vector<std::unique_ptr<Read>> realignedReads;
  if (task->scored) {
    realigned.swap(task->realigned);
    realignedReads.swap(task->realignedReads);
  } else {
    realignReadsInChunks(context->pool, haps, refIndex, readHap, clips, realigned, realignedReads, debug);
  }
  if (debug & 16) dumpReadHaplotypeScores(message_stream(), haps, realigned, readHap);

  RegionOutput out;
  out.refconfPos = std::max(uint32_t(task->region.start), sh.begin);
  const uint32_t regionEnd = std::min(uint32_t(task->region.end), sh.end);
  if (gvcf && phasing != 0) {
    phasingActive = true;
    out.phaser = std::make_unique<Phaser>(H, refIndex, phasingBuffer, gvcf, bestHaplotypePair(readHap, R, H));
  }
  // With phasing every site of the region is called so that phase groups
  // and their IDs do not depend on where the shard edges fall; sites of
  // other shards only take part in the phasing and are not written.
  const bool all = out.phaser != nullptr;
  const uint32_t lo = all ? uint32_t(trimmed.start) : std::max(uint32_t(trimmed.start), sh.begin);
  const uint32_t hi = all ? uint32_t(trimmed.end) : std::min(uint32_t(trimmed.end), sh.end);
  // Every site is called, also one that starts inside the REF of the
  // record before it (a SNP on one haplotype under a deletion on the other).
  for (auto vit = vars.lower_bound(lo); vit != vars.end() && vit->first < hi; ++vit) {
    RegionSite site;
    std::vector<GenotypeLikelihoods> genotypes;
    if (!collectSiteAlleles(*task, vit->first, vit->second, H, given != nullptr, gvcf, site)) continue;
    readAlleleLikelihoods(site, clips, readHap, H, gvcf);
    keepBestAlleles(site, R, max_alt_alleles, gvcf);
    genotypeLikelihoods(site, clips, sampleGenotypes.size(), ploidy, genotypes);
    writeSite(task, site, genotypes, clips, realigned, out);
  }
  if (out.phaser) {
    out.phaser->finish(header->samples.empty() ? "" : header->samples[0].c_str());
    out.phaser.reset();
    flushHeld();
  }
  if (gvcf && out.refconfPos < regionEnd) refConfidenceRange(task, out.refconfPos, regionEnd);
}

void Vorodazivu::Engine::writeSite(AssemblyTask* task, RegionSite& site, std::vector<GenotypeLikelihoods>& genotypes,
                                   const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                                   RegionOutput& out) {
  const Shard& sh = context->shard;
  const uint32_t p = site.pos;
  const size_t m = site.refLen;
  const bool mine = p >= sh.begin && p < sh.end;
  const int32_t padStart = task->padded.start;
  std::deque<std::string>& siteText = out.siteText;
  std::vector<SiteAllele>& alleles = site.alleles;
  std::vector<double>& mat = site.readAllele;
  const size_t A = site.A;

  // The ALT alleles as the core sees them.
  siteText.emplace_back(std::string(task->refBases.data() + (p - uint32_t(padStart)),
                                    std::min(m, task->refBases.size() - (p - uint32_t(padStart)))));
  std::vector<Allele> alts;
  for (SiteAllele& a : alleles) {
    siteText.push_back(a.bases);
    Allele x = Allele::view(siteText.back().data(), int(siteText.back().size()));
    alts.push_back(x);
  }
  if (emitMode == EMIT_GVCF) alts.push_back(Allele::NON_REF);
  if (alts.empty()) {
    if (emitMode == EMIT_ALL && mine) {
      Allele ref = Allele::view(siteText[siteText.size() - 1].data(), 1);
      outputVariant(int(p), &ref, &alts, &genotypes, nullptr, kNaN, &realigned, mat.data());
      out.refconfPos = std::max(out.refconfPos, p + 1);
    }
    return;
  }
  double qual = 0;
  const int result = calcVariantQual(alts, genotypes, &qual, emitMode, site.allSnp, callConf, emitConf);
  if (result == 0 && !given) return;

  if (emitMode == EMIT_GVCF && mine && out.refconfPos < p) refConfidenceRange(task, out.refconfPos, p);
  for (size_t l = 0; l < clips.size(); ++l) {
    const ReadClip& c = clips[l];
    const int64_t us = int64_t(c.refStart) - c.readStart;
    const int64_t ue = int64_t(c.refEnd) + (c.read->length - c.readEnd);
    if (ue <= int64_t(p) || us >= int64_t(p + m)) mat[l * (A + 1)] = kNaN;
  }
  // Drop the reference bases every written ALT carries at its end.
  int s = int(m) - 1;
  for (size_t k = 0; k < alleles.size(); ++k)
    if (result <= 0 || alts[k].len > 0) s = std::min(s, alleles[k].refSuffix);
  for (size_t k = 0; k < alleles.size(); ++k)
    if (alts[k].len > 0) alts[k].len -= s;
  const std::string& refText = siteText[siteText.size() - 1 - alleles.size()];
  Allele ref = Allele::view(refText.data(), int(m) - s);
  if (mine) {
    outputVariant(int(p), &ref, &alts, &genotypes, nullptr, qual, &realigned, mat.data());
    // A site inside an earlier deletion must not pull the position back:
    // the blocks would cover the deletion's bases a second time.
    out.refconfPos = std::max(out.refconfPos, p + uint32_t(m - size_t(s)));
  } else {
    holdShadow(int(p), ref, alts);
    // A call of the previous shard that reaches into this one covers
    // those positions as it does in a run without the seam: no block of
    // this shard starts inside it.
    if (p < sh.begin) out.refconfPos = std::max(out.refconfPos, p + uint32_t(m - size_t(s)));
  }
  if (out.phaser) {
    std::vector<std::vector<int>> carriers;
    carriers.push_back(site.refHaps);
    for (SiteAllele& a : alleles) carriers.push_back(a.haplotypes);
    // Blocks written around the call may follow it in the buffer.
    long index = long(phasingBuffer.size()) - 1;
    while (index >= 0 && (phasingBuffer[size_t(index)].pos != int(p) ||
                          (phasingBuffer[size_t(index)].alts.size() == 1 &&
                           phasingBuffer[size_t(index)].alts[0] == Allele::NON_REF)))
      --index;
    if (index >= 0) out.phaser->phase(alts, carriers, index);
  }
}
