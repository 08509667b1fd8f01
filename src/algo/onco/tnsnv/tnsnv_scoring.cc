// The locus scoring: per stage-2 candidate, overlapping mates resolved,
// pileups counted, every non-reference base evaluated (tumour LODs,
// contamination, normal genotype, strand and read-position tests, twelve
// failure reasons), the best allele chosen and written.

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "algo/onco/common/offset_stats.h"
#include "algo/onco/tnsnv/tnsnv_engine.h"
#include "base/error.h"
#include "base/log_math.h"
#include "base/message.h"
#include "readdata/reads/read.h"

// Scores the candidate positions of one window, turning two pileups per locus into written calls.
// scoreLoci drives it: it resolves overlapping mates, rebuilds the locus record, counts both
// samples, sorts the tumour pileup and hands each of the four bases to evaluateAllele. There a
// non-zero status drops an allele, while failureMask collects reasons against an allele that stays
// a call. Bit n of that mask belongs to entry n of the two tables here, so the tables and the
// shifts must keep the same order. The steps depend on one another: counts need the mates
// resolved, powers need the depths, and the contamination test needs the sorted pileup.
const char* const kTnsnvFailureNames[12] = {"fstar_tumor_lod",
                                            "nearby_gap_events",
                                            "possible_contamination",
                                            "germline_risk",
                                            "normal_lod",
                                            "alt_allele_in_normal",
                                            "clustered_read_position",
                                            "strand_artifact",
                                            "poor_mapping_region_mapq0",
                                            "poor_mapping_region_alternate_allele_mapq",
                                            "seen_in_panel_of_normals",
                                            "triallelic_site"};
// Same order as the names: bit 7, for example, is strand_artifact in both tables.
const char* const kTnsnvFailureDescriptions[12] = {
    "Rejected due to low fstar tumor lod",
    "Rejected due to nearby indels",
    "Rejected due to possible contamination",
    "Rejected due to germline risk",
    "Rejected due to low normal lod",
    "Rejected due to alt allele in normal",
    "Rejected due to clustered read position",
    "Rejected due to strand artifact",
    "Rejected due to too many mapq0 reads in poor_mapping_region",
    "Rejected due to low alternate_allele_mapq in poor_mapping_region",
    "Rejected due to panel_of_normals has the same variant",
    "Rejected due to triallelic site"};

namespace {

// Two elements hold the same base: deletions equal each other and no base.
bool sameBase(const PileupElement& a, const PileupElement& b) {
  // An element without kPeBase is a deletion, so its code is never compared.
  const bool da = !(a.flags & kPeBase), db = !(b.flags & kPeBase);
  if (da || db) return da && db;
  return a.code == b.code;
}

bool isRefBase(const PileupElement& e, int refCode) { return (e.flags & kPeBase) && e.code == refCode; }

// The scoring order of a pileup: higher base quality first, then lower
// base code, then higher mapping quality.
void sortPileup(std::vector<PileupElement>& pile) {
  // The order decides more than the look of the listings: the contamination step keeps the first
  // alternate bases it meets, which are therefore those of highest quality, and floating-point
  // sums depend on it in their last bits.
  std::sort(pile.begin(), pile.end(), [](const PileupElement& x, const PileupElement& y) {
    if (x.qual != y.qual) return x.qual > y.qual;
    if (x.code != y.code) return x.code < y.code;
    return x.read->mapq > y.read->mapq;
  });
}

}  // namespace

// Leaves at most one kept element per read name by clearing kPeKept on the others; nothing is
// erased from the pileup. The map holds, per name, the index of the element currently kept, so a
// third element of the same name is compared with the survivor and not with the first one seen.
void resolveOverlaps(std::vector<PileupElement>& pileup, int refCode, bool keepNonRef) {
  std::unordered_map<std::string_view, size_t> kept;
  for (size_t i = 0; i < pileup.size(); ++i) {
    PileupElement& e = pileup[i];
    e.flags |= kPeKept;
    // A string_view must not be built from a null pointer, hence the substitute. The views point
    // into the reads, which have to outlive the map.
    const std::string_view name(e.read->name ? e.read->name : "");
    // emplace leaves an existing entry alone, so for a repeated name the iterator leads to the
    // earlier element.
    auto [it, fresh] = kept.emplace(name, i);
    if (fresh) continue;
    PileupElement& old = pileup[it->second];
    if (sameBase(e, old)) {
      // Agreeing mates count once, with the better quality: 25 then 30 keeps the second, while 30
      // then 30 keeps the first because the test is strict.
      if (old.qual < e.qual) {
        old.flags &= ~kPeKept;
        it->second = i;
      } else {
        e.flags &= ~kPeKept;
      }
    } else if (!keepNonRef) {
      // Disagreeing mates cancel each other. The name is forgotten too, so a later element of that
      // name starts afresh and is kept.
      old.flags &= ~kPeKept;
      e.flags &= ~kPeKept;
      kept.erase(it);
    } else if (isRefBase(e, refCode)) {
      // With keepNonRef a reference base gives way to whatever its mate showed, which must be a
      // deletion or another base, since equal elements were handled above.
      e.flags &= ~kPeKept;
    } else {
      // The later element wins here even over another non-reference base: with reference A, a C
      // followed by a G keeps the G. A deletion also counts as non-reference.
      old.flags &= ~kPeKept;
      it->second = i;
    }
  }
}

// Sums over the elements in the mask the log10 likelihood of each base when a fraction f of the
// sample carries k, less the table's observation entry for that base. f is an input, so callers
// must first compute it from the matching set of elements.
double fstarLod(const TnsnvTables& t, const std::vector<PileupElement>& pileup, uint32_t mask, int r, int k,
                double f) {
  double lod = 0;
  for (const PileupElement& e : pileup) {
    if (!e.has(mask)) continue;
    const int b = e.code, q = e.qual;
    const double eps = t.qualError[q];
    double term;
    // With f = 0.2 and eps = 0.001 a reference base gives log10(0.2 * 0.000333 + 0.8 * 0.999),
    // about -0.097, and an alternate base log10(0.2 * 0.999 + 0.8 * 0.000333), about -0.699. A
    // third base takes a term that does not depend on f.
    if (b == r)
      term = std::log10(f * eps / 3 + (1 - f) * (1 - eps));
    else if (b == k)
      term = std::log10(f * (1 - eps) + (1 - f) * eps / 3);
    else
      term = t.qualLogTwoThirdsError[q];
    lod += term - t.observation(r, k, b, q);
  }
  return lod;
}

// The inputs are log10 likelihoods, and a positive result favours homozygous reference. With
// homRef -1, het -4 and homAlt -20 the sum is close to -4, so the result is about 3.
double normalLodOf(const double* N, int homRef, int het, int homAlt) {
  return N[homRef] - approx_log10_sum_log10(N[het], N[homAlt]);
}

// Looks the powers up by depth, so it must run after the depths have been counted. Both normal
// powers are filled; the dbSNP one is used at a dbSNP site unless the site is in COSMIC too.
// Without a normal the tumour power stands alone.
void TNsnv::Engine::computePowers(TnsnvLocus& L) const {
  const TNsnv& a = *tn();
  L.tumor_power = a.tumorPowerTable.power(int(L.tumorDepth));
  L.normal_power_nsp = a.normalPowerTable.power(int(L.normalDepth));
  L.normal_power_wsp = a.dbsnpNormalPowerTable.power(int(L.normalDepth));
  const bool germline = (L.flags & kLocDbsnp) && !(L.flags & kLocCosmic);
  L.normal_power = germline ? L.normal_power_wsp : L.normal_power_nsp;
  L.power = a.hasNormal() ? L.tumor_power * L.normal_power : L.tumor_power;
}

// Evaluates base k and fills C. It expects mates resolved, L counted and tp in scoring order. An
// early return leaves a non-zero status: 2 for a low fraction, 4 for a low first LOD, 16 for no
// supporting base, 8 for an empty t2 set. With out_all_locus those four exits are disabled.
void TNsnv::Engine::evaluateAllele(TnsnvLocus& L, TnsnvCall& C, int k, std::vector<PileupElement>& tp,
                                   std::vector<PileupElement>& np) {
  const TNsnv& a = *tn();
  const bool all = p_.out_all_locus;
  const int r = t_.baseCode[uint8_t(L.refBase)];
  const int debug = L.locusDebugLevel;
  const int locus = int(L.position);
  const char alt = C.altBase;
  // Bits 2 and 4 are cleared because the fraction and the first LOD are judged again below on the
  // final elements. Another bit carried over from the screening still ends the evaluation, so a
  // status of 6 goes on and a status of 1 returns.
  C.status &= ~(2 | 4);
  if (C.status) return;
  // Step 2: the fraction of the final elements.
  int64_t nRef = 0, nAlt = 0;
  // Third bases stay out of the fraction: 18 reference, 2 alternate and 1 other base give 2 / 20 =
  // 0.1.
  for (const PileupElement& e : tp)
    if (e.has(kSetFinal)) {
      nRef += e.code == r;
      nAlt += e.code == k;
    }
  if (nRef + nAlt == 0) {
    C.tumor_f = 0;
    if (!all) {
      C.status = 2;
      return;
    }
  } else {
    C.tumor_f = double(nAlt) / double(nRef + nAlt);
  }
  if (debug & 1) print_message("c ref %c alt %c tumorFrac %.6f\n", L.refBase, alt, C.tumor_f);
  if (C.tumor_f < double(p_.min_tumor_allele_frac) && !all) {
    C.status |= 2;
    return;
  }
  // This LOD serves as a gate; step 7 overwrites it with the genotype LOD of the t2 set.
  C.init_t_lod = fstarLod(t_, tp, kSetFinal, r, k, C.tumor_f);
  if (debug & 1)
    print_message("ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", L.refBase, alt, C.tumor_f, C.init_t_lod);
  if (C.init_t_lod < double(p_.min_init_tumor_lod) && !all) {
    C.status |= 4;
    return;
  }
  // supportCount holds tumour bases with non-zero mapping quality and a base quality above
  // minSupportBaseQual, so an allele can pass both gates above and still stop here.
  if (L.supportCount[k] == 0 && !all) {
    C.status |= 16;
    return;
  }
  // Slots of the three genotypes in the arrays of ten log10 likelihoods below.
  const int homRef = genotypeOf(r, r), het = genotypeOf(r, k), homAlt = genotypeOf(k, k);
  // Step 5: contamination, with all but `keep` alternate bases taken as
  // reference.
  {
    // The product is truncated: a depth of 60 and a contamination of 0.02 give 1.2, so one
    // alternate base is kept.
    const int64_t keep = int64_t(double(L.tumorDepth) * a.effectiveContamination);
    std::unique_ptr<VarAlleleDiploidModel> own;
    const DiploidLikelihoodModel* model = a.contaminationModel.get();
    // When the assumed contamination exceeds the observed fraction, a model built on the observed
    // fraction replaces the shared one. `own` is declared outside this branch because `model`
    // points into it during the loop.
    if (a.effectiveContamination > C.tumor_f) {
      own = std::make_unique<VarAlleleDiploidModel>(C.tumor_f, 0);
      model = own.get();
    }
    if (debug & 2)
      print_message("c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", locus, alt, int(keep));
    double G[10] = {};
    int64_t seen = 0, added = 0;
    for (const PileupElement& e : tp) {
      if (!e.has(kSetFinal)) continue;
      int b = e.code;
      // seen advances on alternate bases alone. With keep at 1 and three alternates, the one of
      // highest quality stays and the other two enter as reference bases with their own qualities.
      if (b == k && seen++ >= keep) b = r;
      model->addObservation(r, b, e.qual, G);
      if (debug & 2) traceLikelihood(b, e.qual, e.read->mapq, ++added, G);
    }
    C.contaminant_lod = G[het] - G[homRef];
  }
  // Step 6: the normal.
  {
    C.n_alt_count = L.normalCount[k];
    C.n_ref_count = L.normalCount[r];
    C.n_alt_sum = L.normalSum[k];
    C.n_ref_sum = L.normalSum[r];
    const double observed = C.n_alt_count ? double(C.n_alt_count) / double(C.n_alt_count + C.n_ref_count) : 0;
    // The floor means normal_f can be above zero without a single alternate base in the normal.
    C.normal_f = std::max(double(p_.min_normal_allele_frac), observed);
    double N[10] = {};
    // kSetQuality may include elements of mapping quality 0, so these likelihoods can rest on more
    // elements than normalCount, which leaves them out unless countNormalMapq0 is set.
    for (const PileupElement& e : np)
      if (e.has(kSetQuality)) {
        const double* inc = a.hetModel->increments(r, e.code, e.qual);
        for (int g = 0; g < 10; ++g) N[g] += inc[g];
      }
    double best = N[0];
    int index = 0;
    for (int g = 1; g < 10; ++g)
      if (N[g] >= best - 1e-8) {
        index = g;
        if (N[g] >= best) best = N[g];
      }
    C.normal_best_gt = index;
    C.init_n_lod = normalLodOf(N, homRef, het, homAlt);
    if (debug & 2) {
      // The trace sums the normal elements in the tumour pileup's scoring
      // order, on a copy: the sums that the decisions use keep their order
      // and so their last bits.
      std::vector<PileupElement> sorted = np;
      sortPileup(sorted);
      print_message("c calc normal likelihood at locus %d alt %c\n", locus, alt);
      double M[10] = {};
      int64_t added = 0;
      for (const PileupElement& e : sorted)
        if (e.has(kSetQuality)) {
          const double* inc = a.hetModel->increments(r, e.code, e.qual);
          for (int g = 0; g < 10; ++g) M[g] += inc[g];
          traceLikelihood(e.code, e.qual, e.read->mapq, ++added, M);
        }
      print_message("c normal likelihood at locus %d alt %c\n", locus, alt);
      print_message("refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", N[homRef], N[het], N[homAlt], C.init_n_lod);
    }
  }
  // Step 7: the t2 set.
  int64_t total = 0, count[4] = {}, sum[4] = {};
  int64_t fTotal = 0, fCount[4] = {}, rTotal = 0, rCount[4] = {};
  {
    if (debug & 2) print_message("c calc t2 likelihood at locus %d alt %c\n", locus, alt);
    double T[10] = {};
    // This one pass yields the genotype sums and the base and strand counts, so all of them
    // describe the same t2 elements.
    for (const PileupElement& e : tp) {
      if (!e.has(kSetT2)) continue;
      const double* inc = a.hetModel->increments(r, e.code, e.qual);
      for (int g = 0; g < 10; ++g) T[g] += inc[g];
      if (debug & 2) traceLikelihood(e.code, e.qual, e.read->mapq, total + 1, T);
      ++total;
      ++count[e.code];
      sum[e.code] += e.qual;
      if (e.flags & kPeForward) {
        ++fTotal;
        ++fCount[e.code];
      }
      if (e.flags & kPeReverse) {
        ++rTotal;
        ++rCount[e.code];
      }
    }
    // Replaces the gating LOD: het and homAlt together against homRef. scoreLoci picks the best
    // allele by this value.
    C.init_t_lod = approx_log10_sum_log10(T[het], T[homAlt]) - T[homRef];
    if (debug & 2) print_message("c tumorLOD at locus %d alt %c is %.6f\n", locus, alt, C.init_t_lod);
    if (debug & 1) {
      print_message("c t2 pileup at %d for alt %c\n", locus, alt);
      listPileup(tp, kSetT2);
    }
  }
  if (total == 0 && !all) {
    C.status |= 8;
    return;
  }
  C.tumorCallDepth = total;
  C.t_alt_count = count[k];
  C.t_ref_count = count[r];
  C.t_alt_sum = sum[k];
  C.t_ref_sum = sum[r];
  // The fraction is taken again from the t2 counts, replacing the one from the final set, and must
  // be set before the LOD and power calculations that use it.
  C.tumor_f = C.t_alt_count ? double(C.t_alt_count) / double(C.t_alt_count + C.t_ref_count) : 0;
  // Each strand gets its own fraction: 3 alternate and 27 reference bases forward give 0.1,
  // whatever the reverse strand shows.
  C.forwardFraction = fCount[k] > 0 ? double(fCount[k]) / double(fCount[k] + fCount[r]) : 0;
  C.reverseFraction = rCount[k] > 0 ? double(rCount[k]) / double(rCount[k] + rCount[r]) : 0;
  C.t_lod_fstar = fstarLod(t_, tp, kSetT2, r, k, C.tumor_f);
  C.t_lod_fstar_forward = fstarLod(t_, tp, kSetT2 | kPeForward, r, k, C.forwardFraction);
  C.t_lod_fstar_reverse = fstarLod(t_, tp, kSetT2 | kPeReverse, r, k, C.reverseFraction);
  // Order: reference forward, reference reverse, alternate forward, alternate reverse.
  C.strandBiasCounts[0] = fCount[r];
  C.strandBiasCounts[1] = rCount[r];
  C.strandBiasCounts[2] = fCount[k];
  C.strandBiasCounts[3] = rCount[k];
  // The names cross the strands: the positive artifact's power comes from the reverse depth and
  // the negative one's from the forward depth. The strand test below pairs them with the reverse
  // and forward LODs accordingly. Third bases count in both depths.
  C.powerPositiveArtifact = a.strandBiasPowerCalc.calcPower(int(rTotal), C.tumor_f);
  C.powerNegativeArtifact = a.strandBiasPowerCalc.calcPower(int(fTotal), C.tumor_f);
  // Step 11: position in read of the alternate t2 elements.
  offsets_[0].clear();
  offsets_[1].clear();
  for (const PileupElement& e : tp) {
    if (!e.has(kSetT2)) continue;
    const uint8_t mq = e.read->mapq;
    if (e.code == r) C.t_ref_max_mapq = std::max(C.t_ref_max_mapq, mq);
    if (e.code == k) {
      C.t_alt_max_mapq = std::max(C.t_alt_max_mapq, mq);
      // Distances from both ends of the read, with `end` exclusive: a read from 100 to 200 and a
      // locus at 110 give 10 and 89.
      offsets_[0].push_back(uint64_t(int64_t(L.position) - e.read->pos));
      offsets_[1].push_back(uint64_t(int64_t(e.read->end) - 1 - int64_t(L.position)));
    }
  }
  medianAndMad(offsets_[0], C.fpirMedian, C.fpirMad);
  medianAndMad(offsets_[1], C.rpirMedian, C.rpirMad);
  if (debug & 1) {
    // medianAndMad left the offsets sorted.
    auto listed = [](const std::vector<uint64_t>& offsets) {
      std::string text;
      for (uint64_t o : offsets) text += format_text("%d ", int(o));
      return text + "\n";
    };
    print_message("c forwardOffset at locus %d alt %c \n%s", locus, alt, listed(offsets_[0]).c_str());
    print_message("c reverseOffset at locus %d alt %c \n%s", locus, alt, listed(offsets_[1]).c_str());
  }
  C.tumorQualLod = C.t_lod_fstar - double(p_.min_tumor_lod);
  if (C.t_lod_fstar < double(p_.min_tumor_lod)) C.failureMask |= 1 << 0;
  // In this mode the LOD bit is the sole one set here; the comparisons with the normal, the
  // position and strand tests and the panel lookup are skipped.
  if (p_.detect_pon) return;
  if (L.t_del_count >= p_.max_indel || L.t_ins_count >= p_.max_indel) C.failureMask |= 1 << 1;
  // Contamination raises the bar: with min_tumor_lod 6 and contaminant_lod 1.5, a LOD of 7.5 fails
  // and 7.6 passes. A negative contaminant_lod counts as 0.
  if (a.effectiveContamination > 0 &&
      C.t_lod_fstar <= std::max(C.contaminant_lod, 0.0) + double(p_.min_tumor_lod))
    C.failureMask |= 1 << 2;
  if (a.hasNormal()) {
    const bool dbsnpSite = L.flags & kLocDbsnp;
    // The margin uses the dbSNP threshold at each dbSNP site, COSMIC or not, whereas the
    // germline_risk bit exempts COSMIC sites. A site can fail both normal tests.
    C.normalQualLod = C.init_n_lod - (dbsnpSite ? double(p_.min_dbsnp_normal_lod) : p_.min_normal_lod);
    if (dbsnpSite && !(L.flags & kLocCosmic) && C.init_n_lod < double(p_.min_dbsnp_normal_lod))
      C.failureMask |= 1 << 3;
    if (C.init_n_lod < p_.min_normal_lod) C.failureMask |= 1 << 4;
  }
  // Either many alternate bases or a high fraction is needed, and in both cases enough summed
  // quality, so a few weak bases in the normal do not reject a call.
  if ((C.n_alt_count >= p_.max_normal_alt_cnt || C.normal_f >= p_.max_normal_alt_frac) &&
      C.n_alt_sum > p_.max_normal_alt_qsum)
    C.failureMask |= 1 << 5;
  // Clustering needs a small median and a small spread together, measured from either end of the
  // read. A negative median never counts as clustered.
  const bool fClustered = C.fpirMedian >= 0 && C.fpirMedian <= p_.min_pir_median && C.fpirMad <= p_.min_pir_mad;
  const bool rClustered = C.rpirMedian >= 0 && C.rpirMedian <= p_.min_pir_median && C.rpirMad <= p_.min_pir_mad;
  if (fClustered || rClustered) C.failureMask |= 1 << 6;
  // A strand can fail only if its depth gave enough power to see the allele; a thinly covered
  // strand with a low LOD is no evidence.
  if ((C.powerNegativeArtifact >= double(p_.min_strand_bias_power) &&
       C.t_lod_fstar_forward < double(p_.min_strand_bias_lod)) ||
      (C.powerPositiveArtifact >= double(p_.min_strand_bias_power) &&
       C.t_lod_fstar_reverse < double(p_.min_strand_bias_lod)))
    C.failureMask |= 1 << 7;
  // Both counts cover tumour and normal together, and the first test avoids dividing by zero.
  if (L.total_reads > 0 && float(L.map_Q0_reads) / float(L.total_reads) >= p_.max_mapq0_frac)
    C.failureMask |= 1 << 8;
  if (C.t_alt_max_mapq < p_.max_alt_mapq) C.failureMask |= 1 << 9;
  // A COSMIC entry overrides the panel of normals.
  if ((L.flags & kLocPon) && !(L.flags & kLocCosmic)) C.failureMask |= 1 << 10;
}

// Takes the candidates in the order of cand2_. Positions are absolute: subtracting winBegin_ gives
// the slot in the per-position arrays, and prefix2_ turns that into the index shared by both
// pileup vectors.
void TNsnv::Engine::scoreLoci() {
  const bool normalNamed = tn()->hasNormal();
  for (uint32_t pos : cand2_) {
    const size_t i = pos - winBegin_;
    if (status_[i]) continue;
    const size_t idx = size_t(prefix2_[i]);
    std::vector<PileupElement>& tp = tumorPileups_[idx];
    std::vector<PileupElement>& np = normalPileups_[idx];
    const TnsnvLocus& S = loci_[i];
    const int r = t_.baseCode[uint8_t(S.refBase)];
    const int debug = S.locusDebugLevel;
    const int locus = int(pos);
    if (debug & 1) {
      print_message("c org tumor pileup at %d\n", locus);
      listPileup(tp, 0);
    }
    // Disagreeing tumour mates cancel each other unless a panel is being built, but in the normal
    // the non-reference mate is kept. That makes the normal quicker to speak against an allele.
    resolveOverlaps(tp, r, p_.detect_pon);
    resolveOverlaps(np, r, true);
    if (debug & 1) {
      print_message("c noOverlapPileup tumor pileup at %d\n", locus);
      listPileup(tp, kPeKept);
    }

    // Only what the screening established is copied. The counters raised below start from the
    // struct's own initial values, and the entry in loci_ stays unchanged.
    TnsnvLocus L;
    L.position = S.position;
    L.locusDebugLevel = S.locusDebugLevel;
    L.refBase = S.refBase;
    std::copy(S.tumorBaseCounts, S.tumorBaseCounts + 4, L.tumorBaseCounts);
    L.dbsnpId = S.dbsnpId;
    L.ponLine = S.ponLine;
    std::copy(S.altFraction, S.altFraction + 4, L.altFraction);
    std::copy(S.initTumorLod, S.initTumorLod + 4, L.initTumorLod);
    std::copy(S.alleleStatus, S.alleleStatus + 4, L.alleleStatus);
    L.flags = S.flags;
    TnsnvCall calls[4];
    for (int k = 0; k < 4; ++k) {
      calls[k].status = S.alleleStatus[k];
      calls[k].tumor_f = S.altFraction[k];
      calls[k].init_t_lod = S.initTumorLod[k];
      calls[k].altBase = "ACGT"[k];
    }
    // True for a kept element that is itself a deletion or is flagged as near one. The same
    // element may also count as near an insertion.
    auto nearDeletion = [](const PileupElement& e) {
      return (e.flags & kPeKept) && (!(e.flags & kPeBase) || (e.flags & kPeNearDel));
    };
    for (const PileupElement& e : tp) {
      if (e.has(kPeKept | kPeNearIns)) ++L.t_ins_count;
      if (nearDeletion(e)) ++L.t_del_count;
    }
    if (debug & 1) {
      print_message("c tumor ins reads at %d\n", locus);
      for (const PileupElement& e : tp)
        if (e.has(kPeKept | kPeNearIns)) printReadLine(*e.read, -1);
      print_message("c tumor del reads at %d\n", locus);
      for (const PileupElement& e : tp)
        if (nearDeletion(e)) printReadLine(*e.read, -1);
    }
    for (int tumor = 0; tumor < 2; ++tumor) {
      const std::vector<PileupElement>& pile = tumor ? tp : np;
      for (const PileupElement& e : pile) {
        // The tests narrow step by step: kept base, then quality, then non-zero mapping quality. A
        // counter's place in this loop therefore defines what it counts, and moving one changes
        // the filters built on it.
        if (!e.has(kSetKeptBase)) continue;
        ++(tumor ? L.tumorBaseElements : L.normalBaseElements);
        if (!e.has(kSetQuality)) continue;
        ++L.total_reads;
        ++(tumor ? L.tumorQualElements : L.normalQualElements);
        const bool mapq0 = !(e.flags & kPeMapq);
        if (mapq0) {
          ++L.map_Q0_reads;
          ++(tumor ? L.tumorMapq0Elements : L.normalMapq0Elements);
        }
        if (!tumor && (!mapq0 || p_.countNormalMapq0)) {
          ++L.normalCount[e.code];
          L.normalSum[e.code] += e.qual;
          ++L.normalTotal;
        }
        if (tumor && !mapq0 && e.qual > p_.minSupportBaseQual) {
          ++L.supportCount[e.code];
          L.supportSum[e.code] += e.qual;
          ++L.supportTotal;
        }
        if (mapq0) continue;
        // Depth leaves out mapping quality 0. It feeds the power tables, the number of contaminant
        // bases to keep and the coverage flag.
        ++(tumor ? L.tumorDepth : L.normalDepth);
        if (e.qual >= 20) ++(tumor ? L.t_q20_count : L.n_q20_count);
        if (!(e.flags & kPeReadOk)) ++(tumor ? L.tumorNoisyElements : L.normalNoisyElements);
      }
    }
    if (debug & 1) {
      print_message("c qualityScoreFilteredPileup tumor pileup at %d\n", locus);
      listPileup(tp, kSetQuality);
      print_message("c qualityScoreFilteredPileup normal pileup at %d\n", locus);
      listPileup(np, kSetQuality);
      print_message("c final tumor pileup at %d\n", locus);
      listPileup(tp, kSetFinal);
      print_message("c final normal pileup at %d\n", locus);
      listPileup(np, kSetFinal);
      print_message("c finalPileupPositiveStrand tumor pileup at %d\n", locus);
      listPileup(tp, kSetFinal | kPeForward);
      print_message("c finalPileupNegativeStrand tumor pileup at %d\n", locus);
      listPileup(tp, kSetFinal | kPeReverse);
      print_message("c finalPileupPositiveStrand normal pileup at %d\n", locus);
      listPileup(np, kSetFinal | kPeForward);
      print_message("c finalPileupNegativeStrand normal pileup at %d\n", locus);
      listPileup(np, kSetFinal | kPeReverse);
    }
    // Sorting waits until the listings above have shown the pileup order, but must precede
    // evaluateAllele. The normal pileup stays unsorted.
    sortPileup(tp);
    for (int k = 0; k < 4; ++k) evaluateAllele(L, calls[k], k, tp, np);
    if (debug & 1)
      for (int k = 0; k < 4; ++k)
        if (calls[k].status == 0) {
          print_message("candidate score = %.6f\n", calls[k].init_t_lod);
          writeCallStats(message_stream(), pos, L, calls[k]);
        }

    // In this mode each surviving allele is written, and the choice of a best allele, the
    // triallelic bit and out_only_pass are not applied.
    if (p_.out_all_allele) {
      if (!parts_[kCallStatsSlot]) continue;
      for (int k = 0; k < 4; ++k) {
        if (calls[k].status) continue;
        // Two zero powers stand for "not computed yet", which saves repeating the lookup for the
        // next allele of the locus.
        if (L.tumor_power == 0 && L.normal_power == 0) computePowers(L);
        writeCallStats(parts_[kCallStatsSlot], pos, L, calls[k]);
      }
      continue;
    }
    int passing = 0, best = -1;
    for (int k = 0; k < 4; ++k) {
      if (calls[k].status) continue;
      // Two different LODs are at work: t_lod_fstar decides how many alleles pass, init_t_lod
      // which one is best. On a tie the later base wins, so equal C and T give T.
      if (calls[k].t_lod_fstar >= double(p_.min_tumor_lod)) ++passing;
      if (best < 0 || calls[k].init_t_lod >= calls[best].init_t_lod) best = k;
    }
    if (best < 0) continue;
    // The bit goes to all four calls, so it reaches whichever one was chosen.
    if (passing > 1)
      for (TnsnvCall& c : calls) c.failureMask |= 1 << 11;
    const TnsnvCall& chosen = calls[best];
    if (chosen.failureMask != 0 && p_.out_only_pass) continue;
    computePowers(L);
    const bool germline = (L.flags & kLocDbsnp) && !(L.flags & kLocCosmic);
    // Covered means at least 14 tumour elements and, with a normal, at least 8 normal ones, or 19
    // at a dbSNP site outside COSMIC. Depths of 14 and 8 thus pass at an ordinary site and fail at
    // such a dbSNP site.
    const bool tumorCovered = L.tumorDepth > 13;
    const bool normalCovered = L.normalDepth >= (germline ? 19 : 8);
    if (normalNamed ? tumorCovered && normalCovered : tumorCovered)
      L.flags |= kLocCovered;
    else
      L.flags &= uint8_t(~kLocCovered);
    writeCall(pos, L, chosen);
    if (debug & 1) writeCallStats(message_stream(), pos, L, chosen);
  }
}
