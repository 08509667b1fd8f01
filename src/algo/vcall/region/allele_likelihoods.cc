/*
 * Turns a site's event map entries into a list of distinct ALTs with their carrying haplotypes,
 * then turns haplotype scores into a read-by-allele matrix, and finally can reduce both to the
 * best supported ALTs. The steps run in that order on one RegionSite, since the matrix width comes
 * from the A set while collecting alleles. A read that does not count is a row of NaN, which the
 * reduction skips when summing and copies unchanged.
 */
#include "algo/vcall/region/allele_likelihoods.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "readdata/reads/read.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

}  // namespace

bool collectSiteAlleles(const AssemblyTask& task, uint32_t p, const std::vector<VarEntry>& entries,
                        int H, bool given, bool nonRef, RegionSite& site) {
  size_t m = 0;
  for (const VarEntry& v : entries)
    if (!given || v.haplotype < 0) m = std::max(m, v.ref.size());
  if (m == 0) return false;
  site.pos = p;
  site.refLen = m;
  // Alleles and refHaps are appended to and allSnp is only ever cleared, so the site must come in
  // freshly constructed.
  std::vector<SiteAllele>& alleles = site.alleles;
  std::vector<bool> used(size_t(H), false);
  for (const VarEntry& v : entries) {
    // An entry without ALT bases adds no allele and does not mark its haplotype, which therefore
    // stays with REF unless another entry marks it.
    if (v.alt.empty()) continue;
    if (v.haplotype >= 0) {
      // Marked before the checks on given alleles: a haplotype whose allele matches no given ALT
      // must not count as REF either.
      used[size_t(v.haplotype)] = true;
      if (given && v.ref.size() > m) continue;
    }
    SiteAllele a;
    a.bases = v.alt;
    if (v.indel) a.bases[0] = task.refBaseAt(int64_t(p));
    // Brings all ALTs to the same REF span so that equal alleles compare equal. With m = 3 over
    // reference ACT, A to G becomes GCT with refSuffix 2, while ACT to A stays A.
    for (size_t k = v.ref.size(); k < m; ++k) a.bases += task.refBaseAt(int64_t(p) + int64_t(k));
    a.refSuffix = int(m - v.ref.size());
    auto found = std::find_if(alleles.begin(), alleles.end(), [&](const SiteAllele& x) { return x.bases == a.bases; });
    if (found == alleles.end()) {
      // An assembled entry is compared only with ALTs collected so far, so given entries have to
      // come first in the list to be matched.
      if (given && v.haplotype >= 0) continue;
      a.given = v.haplotype < 0;
      if (v.haplotype >= 0) a.haplotypes.push_back(v.haplotype);
      alleles.push_back(a);
    } else if (v.haplotype >= 0) {
      found->haplotypes.push_back(v.haplotype);
    }
    site.allSnp = site.allSnp && v.ref.size() == 1 && v.alt.size() == 1;
  }
  for (int h = 0; h < H; ++h)
    if (!used[size_t(h)]) site.refHaps.push_back(h);
  site.A = alleles.size() + (nonRef ? 1 : 0);
  return true;
}

void readAlleleLikelihoods(RegionSite& site, const std::vector<ReadClip>& clips, const std::vector<double>& readHap,
                           int H, bool nonRef) {
  const size_t R = clips.size(), A = site.A;
  const int64_t p = site.pos, m = int64_t(site.refLen);
  site.readAllele.assign(R * (A + 1), kNaN);
  for (size_t l = 0; l < R; ++l) {
    const double* row = readHap.data() + l * size_t(H);
    if (std::isnan(row[0])) continue;
    const ReadClip& c = clips[l];
    // Places the read's clipped ends as if they aligned without gaps. A refStart of 1000 with
    // readStart 5 gives 993; a refEnd of 1100 with 5 bases clipped behind gives 1107, so a site at
    // 1106 is reached and one at 1107 is not.
    const int64_t us = int64_t(c.refStart) - c.readStart - 2;
    const int64_t ue = int64_t(c.refEnd) + (c.read->length - c.readEnd) + 2;
    if (ue <= p || us >= p + m) continue;
    double* out = site.readAllele.data() + l * (A + 1);
    // An allele that no haplotype carries, such as a given ALT the assembly did not produce, gets
    // minus infinity.
    auto best = [&](const std::vector<int>& list) {
      double b = kMinusInf;
      for (int h : list) b = std::max(b, row[h]);
      return b;
    };
    out[0] = best(site.refHaps);
    for (size_t k = 0; k < site.alleles.size(); ++k) out[k + 1] = best(site.alleles[k].haplotypes);
    if (nonRef) {
      double first = kMinusInf, second = kMinusInf;
      // Covers REF and the ALTs, columns 0 to A - 1. Scores -3, -5, -9 give -5; a tie for the
      // best, -3 and -3, gives -3.
      for (size_t k = 0; k < A; ++k) {
        if (out[k] >= first) {
          second = first;
          first = out[k];
        } else if (out[k] > second) {
          second = out[k];
        }
      }
      out[A] = A > 1 ? second : kMinusInf;
    }
  }
}

void keepBestAlleles(RegionSite& site, size_t R, int maxAlts, bool nonRef) {
  std::vector<SiteAllele>& alleles = site.alleles;
  if (maxAlts <= 0 || size_t(maxAlts) >= alleles.size()) return;
  const size_t A = site.A;
  const std::vector<double>& mat = site.readAllele;
  std::vector<double> totals(alleles.size(), 0.0);
  for (size_t l = 0; l < R; ++l) {
    const double* L = mat.data() + l * (A + 1);
    // One NaN would turn every total into NaN and break the ordering the sort relies on.
    if (std::isnan(L[0])) continue;
    for (size_t k = 0; k < alleles.size(); ++k) totals[k] += L[k + 1];
  }
  std::vector<size_t> order(alleles.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return totals[x] > totals[y]; });
  // Flags rather than the sorted order pick the survivors, so the kept ALTs stay in their original
  // order.
  std::vector<bool> chosen(alleles.size(), false);
  for (size_t i = 0; i < size_t(maxAlts); ++i) chosen[order[i]] = true;
  // Holds the old column of each new one. With three ALTs and <NON_REF> (A = 4), keeping the first
  // and third gives 0, 1, 3, 4 and A2 = 3.
  std::vector<size_t> keep = {0};
  std::vector<SiteAllele> kept;
  for (size_t k = 0; k < alleles.size(); ++k)
    if (chosen[k]) {
      keep.push_back(k + 1);
      kept.push_back(alleles[k]);
    }
  if (nonRef) keep.push_back(A);
  const size_t A2 = keep.size() - 1;
  std::vector<double> m2(R * (A2 + 1), kNaN);
  for (size_t l = 0; l < R; ++l)
    for (size_t i = 0; i < keep.size(); ++i) m2[l * (A2 + 1) + i] = mat[l * (A + 1) + keep[i]];
  alleles.swap(kept);
  site.readAllele.swap(m2);
  site.A = A2;
}
