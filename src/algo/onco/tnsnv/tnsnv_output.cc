// The engine's writers: call-stats rows, VCF records and wiggle values,
// all into the shard's parts.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/onco/tnsnv/tnsnv_engine.h"
#include "readdata/vcf/vcf_line.h"

namespace {

const char* const kBaseText[4] = {"A", "C", "G", "T"};

// The sum of the values of the INFO entry AC of a panel-of-normals line.
int32_t observedInNormals(const VCFLine* line) {
  if (!line) return 0;
  const char* info = line->column(5);
  for (const char* p = info; *p;) {
    const char* end = std::strchr(p, ';');
    if (!end) end = p + std::strlen(p);
    // Comparing at the start of an entry keeps a longer key that merely ends in AC from matching;
    // the length test asks for at least one character after the equals sign.
    if (end - p > 3 && std::strncmp(p, "AC=", 3) == 0) {
      int64_t sum = 0;
      for (const char* v = p + 3; v < end;) {
        char* stop = nullptr;
        // AC=3,1 adds up to 4. When no number can be read, strtol leaves stop at v, and the break
        // below keeps the loop from spinning on the same spot.
        sum += std::strtol(v, &stop, 10);
        if (stop == v) break;
        v = stop;
        if (v < end && *v == ',') ++v;
      }
      return int32_t(sum);
    }
    // After the last entry p lands on the terminator, which ends the outer loop.
    p = *end ? end + 1 : end;
  }
  return 0;
}

float ratio(int64_t a, int64_t b) { return b ? float(a) / float(b) : 0.0f; }

}  // namespace

// Appends one tab-separated row in several pieces, so the order of the writes is the column order.
// Without an open part it does nothing.
void TNsnv::Engine::writeCallStats(FILE* out, uint32_t position, const TnsnvLocus& L, const TnsnvCall& C) {
  if (!out) return;
  const TNsnv& a = *tn();
  char around[8];
  // Three reference bases on either side, with x for the site itself. At position 1 the first two
  // places fall before the contig start and become '-'.
  for (int d = -3, j = 0; d <= 3; ++d, ++j) {
    const int64_t p = int64_t(position) + d;
    around[j] = d == 0 ? 'x' : p < 0 ? '-' : refAt(p);
  }
  around[7] = 0;
  const uint8_t f = L.flags;
  const char* site = (f & kLocDbsnp) && (f & kLocCosmic) ? "DBSNP+COSMIC"
                     : (f & kLocCosmic)                  ? "COSMIC"
                     : (f & kLocDbsnp)                   ? "DBSNP"
                                                         : "NOVEL";
  std::string reasons;
  for (int bit = 0; bit < 12; ++bit)
    if (C.failureMask & (1 << bit)) {
      if (!reasons.empty()) reasons += ',';
      reasons += kTnsnvFailureNames[bit];
    }
  const char* gt = t_.genotypeBases[C.normal_best_gt];
  std::fprintf(out,
               "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%d\t%d\t%.6f\t%.6f\t%.6f\t%.6f\t"
               "%.6f\t%.6f\t%.6f\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%c%c\t%.6f\t%.6f\t%d\t%d\t%d\t%d\t%d\t%.6f\t%.6f\t"
               "(%d,%d,%d,%d)\t",
               context->shard.contig, int(position + 1), around, L.refBase, C.altBase, a.tumor_sample.c_str(),
               a.hasNormal() ? a.normal_sample.c_str() : "none", 0, site, (f & kLocCovered) ? "COVERED" : "UNCOVERED",
               L.power, L.tumor_power, L.normal_power, L.normal_power_nsp, L.normal_power_wsp, int(L.total_reads),
               int(L.map_Q0_reads), C.init_t_lod, C.t_lod_fstar, C.t_lod_fstar_forward, C.t_lod_fstar_reverse,
               C.tumor_f, double(a.param.contamination_frac), C.contaminant_lod, int(L.t_q20_count),
               int(C.t_ref_count), int(C.t_alt_count), int(C.t_ref_sum), int(C.t_alt_sum), int(C.t_ref_max_mapq),
               int(C.t_alt_max_mapq), int(L.t_ins_count), int(L.t_del_count), gt[0], gt[1], C.init_n_lod,
               C.normal_f, int(L.n_q20_count), int(C.n_ref_count), int(C.n_alt_count), int(C.n_ref_sum),
               int(C.n_alt_sum), C.powerPositiveArtifact, C.powerNegativeArtifact, int(C.strandBiasCounts[0]),
               int(C.strandBiasCounts[1]), int(C.strandBiasCounts[2]), int(C.strandBiasCounts[3]));
  // The medians start at -1, so a negative one means that no value was set. Both branches write
  // two fields, which keeps the later columns in place.
  if (C.fpirMedian < 0)
    std::fputs("n/a\tn/a\t", out);
  else
    std::fprintf(out, "%.6f\t%.6f\t", C.fpirMedian, C.fpirMad);
  if (C.rpirMedian < 0)
    std::fputs("n/a\tn/a\t", out);
  else
    std::fprintf(out, "%.6f\t%.6f\t", C.rpirMedian, C.rpirMad);
  std::fprintf(out, "%d\t%s\t%s\n", observedInNormals(L.ponLine), reasons.c_str(),
               C.failureMask ? "REJECT" : "KEEP");
}

// Reports one scored site, passing or rejected. The call-stats row comes first and does not depend
// on a VCF writer; the record is built only when there is one.
void TNsnv::Engine::writeCall(uint32_t position, const TnsnvLocus& L, const TnsnvCall& C) {
  writeCallStats(parts_[kCallStatsSlot], position, L, C);
  if (!writer) return;
  const TNsnv& a = *tn();
  const bool moreInfo = a.param.more_info_in_vcf;
  const bool pass = C.failureMask == 0;
  VCFRecord& rec = record;
  rec.clear();
  rec.chrom = context->shard.contig;
  rec.pos = int(position);
  rec.end = int(position) + 1;
  // Both codes index the four entries of kBaseText, so the reference and alternate base have to be
  // upper-case A, C, G or T here.
  const int r = t_.baseCode[uint8_t(L.refBase)], k = t_.baseCode[uint8_t(C.altBase)];
  rec.ref = Allele::view(kBaseText[r], 1);
  rec.alts.assign(1, Allele::view(kBaseText[k], 1));
  // A flagged site without an ID gets neither the ID nor DB.
  if ((L.flags & kLocDbsnp) && L.dbsnpId) {
    rec.id = L.dbsnpId;
    rec.setFlag("DB", true);
  }
  // The single failure reasons appear only with more_info_in_vcf; otherwise they collapse into
  // REJECT.
  if (pass) {
    rec.filter = "PASS";
  } else if (!moreInfo) {
    rec.filter = "REJECT";
  } else {
    for (int bit = 0; bit < 12; ++bit)
      if (C.failureMask & (1 << bit)) rec.addFilter(kTnsnvFailureNames[bit]);
  }
  if (pass) {
    rec.addInfo("VT", "%s", "SNP");
    rec.setFlag("SOMATIC", true);
  }
  if (moreInfo) {
    rec.addInfoFloat("NLOD", C.init_n_lod);
    rec.addInfoFloat("TLOD", C.t_lod_fstar);
  }
  const char* tumor = a.tumor_sample.c_str();
  // The genotypes are fixed text, 0/1 here and 0/0 for the normal, and do not follow
  // normal_best_gt.
  rec.addFormat(tumor, "GT", "%s", "0/1");
  rec.addFormat(tumor, "AD", "%d,%d", int(C.t_ref_count), int(C.t_alt_count));
  rec.addFormat(tumor, "FA", "%0.3f", C.tumor_f);
  rec.addFormatInt(tumor, "DP", int(C.tumorCallDepth));
  // An integer mean, cut towards zero: a sum of 100 over a count of 3 gives 33. The field is left
  // out when the count is 0, as there is nothing to divide by.
  if (C.t_alt_count != 0) rec.addFormatInt(tumor, "BQ", int(C.t_alt_sum / C.t_alt_count));
  if (pass) rec.addFormatInt(tumor, "SS", 2);
  if (moreInfo) {
    rec.addFormat(tumor, "RLOWBQ", "%0.3f",
                  double(ratio(L.tumorBaseElements - L.tumorQualElements, L.tumorBaseElements)));
    rec.addFormat(tumor, "RMAPQ0", "%0.3f", double(ratio(L.tumorMapq0Elements, L.tumorQualElements)));
    rec.addFormat(tumor, "RSC", "%0.3f", double(ratio(L.tumorNoisyElements, L.tumorDepth)));
  }
  if (a.hasNormal()) {
    const char* normal = a.normal_sample.c_str();
    rec.addFormat(normal, "GT", "%s", "0/0");
    rec.addFormat(normal, "AD", "%d,%d", int(C.n_ref_count), int(C.n_alt_count));
    rec.addFormat(normal, "FA", "%0.3f", C.normal_f);
    rec.addFormatInt(normal, "DP", int(L.normalDepth));
    rec.addFormat(normal, "BQ", "%s", ".");
    if (pass) rec.addFormatInt(normal, "SS", 0);
    if (moreInfo) {
      rec.addFormat(normal, "RLOWBQ", "%0.3f",
                    double(ratio(L.normalBaseElements - L.normalQualElements, L.normalBaseElements)));
      rec.addFormat(normal, "RMAPQ0", "%0.3f", double(ratio(L.normalMapq0Elements, L.normalQualElements)));
      rec.addFormat(normal, "RSC", "%0.3f", double(ratio(L.normalNoisyElements, L.normalDepth)));
    }
  }
  if (moreInfo) {
    // Each LOD becomes odds against the call, and the weaker one dominates. With a tumour LOD of 3
    // and a normal LOD of 2, T = 0.001, N = 0.01 and b = 0.011 / 1.011 = 0.0109, a quality of
    // about 19.6; without a normal, T alone gives about 30.0.
    const double T = std::pow(10.0, -C.tumorQualLod), N = std::pow(10.0, -C.normalQualLod);
    const double b = a.hasNormal() ? (T + N) / (T + 1 + N) : T / (1 + T);
    rec.qual = -10 * std::log10(b) + 0.0;  // never -0
  }
  writeRecord(rec);
}

// Appends the values of one position to each open wiggle part. The shard's first position gets no
// header line and is only remembered in wiggleFirst_.
void TNsnv::Engine::writeWiggle(const TnsnvLocus& L) {
  const int32_t pos = int32_t(L.position);
  bool fixedStep = false;
  if (firstWiggle_) {
    firstWiggle_ = false;
    wiggleFirst_ = pos;
  } else {
    // A gap needs a new header: after 100 and 101, wiggleNext_ is 102, so position 105 writes
    // start=106, which is 1-based. The verbose option forces a header at every position but the
    // first.
    fixedStep = pos != wiggleNext_ || p_.verbose_wiggle_file;
  }
  wiggleNext_ = pos + 1;
  const TNsnv& a = *tn();
  // The loop relies on the wiggle slots being numbered without a break from kStdCovSlot to
  // kNormalDepthSlot; a slot added between them would fall into the default case and get the
  // normal depth.
  for (int slot = kStdCovSlot; slot <= kNormalDepthSlot; ++slot) {
    FILE* out = parts_[slot];
    if (!out) continue;
    if (fixedStep) std::fprintf(out, "fixedStep chrom=%s start=%d step=1\n", context->shard.contig, pos + 1);
    switch (slot) {
      case kStdCovSlot:
        std::fputs((L.flags & kLocCovered) ? "1\n" : "0\n", out);
        break;
      case kQ20CovSlot:
        std::fputs(L.t_q20_count >= 20 && L.n_q20_count >= 20 ? "1\n" : "0\n", out);
        break;
      case kPowerSlot: {
        // The tumour power at this depth, multiplied by the normal power when there is a normal
        // sample.
        double power = a.tumorPowerTable.power(int(L.tumorDepth));
        if (a.hasNormal()) {
          // A dbSNP site uses its own normal table, unless it is also in COSMIC, when it is
          // treated like a novel site.
          const bool germline = (L.flags & kLocDbsnp) && !(L.flags & kLocCosmic);
          power *= (germline ? a.dbsnpNormalPowerTable : a.normalPowerTable).power(int(L.normalDepth));
        }
        std::fprintf(out, "%.6f\n", power);
        break;
      }
      case kTumorDepthSlot:
        std::fprintf(out, "%d\n", int(L.tumorDepth));
        break;
      default:
        std::fprintf(out, "%d\n", int(L.normalDepth));
        break;
    }
  }
}
