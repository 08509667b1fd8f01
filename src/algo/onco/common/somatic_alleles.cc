/*
 * Prepares one event position for genotyping. countAlleleSlots sizes the character buffer, then
 * calcAlleleLikelihoods brings the alts to a common reference length in it, merges equal ones and
 * scores each usable clip per allele. removeOverlap runs once CLIP_PASS_DOWNSAMPLE is set and
 * settles which mate counts, and setRecordAlleles trims the padding off again for output.
 */
#include "algo/onco/common/somatic_alleles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/onco/common/clip_status.h"
#include "algo/onco/common/somatic_annotations.h"
#include "algo/vcall/core/call_fields.h"
#include "readdata/reads/read.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

bool sameBases(const Allele& a, const Allele& b) {
  return a.len == b.len && (a.len == 0 || std::memcmp(a.seq, b.seq, size_t(a.len)) == 0);
}

bool needsRewrite(const SomaticEvent& e, int maxRefLen) {
  return e.alt.len != 0 && (e.ref.len < maxRefLen || e.alt.refSuffix != 0);
}

}  // namespace

// Must run before calcAlleleLikelihoods, which lengthens alt.len in place. A site with ACG>A and
// A>T has c = 3, and only A>T is rewritten, to TCG, taking 1 + 3 - 1 = 3 slots.
int countAlleleSlots(uint32_t begin, uint32_t end, const SomaticEventMap& events) {
  int total = 0;
  for (auto it = events.lower_bound(begin); it != events.end() && it->first < end; ++it) {
    int c = 0;
    for (const auto& e : it->second) c = std::max(c, e.ref.len);
    for (const auto& e : it->second)
      if (needsRewrite(e, c)) total += e.alt.len + c - e.ref.len;
  }
  return total;
}

bool calcAlleleLikelihoods(uint32_t p, const std::vector<ReadClip>& clips, size_t H,
                           std::vector<SomaticEvent>& entries, const char* refAtP, char*& cursor,
                           const std::vector<double>& readHap, std::vector<int>& clipstatus,
                           std::vector<bool>& hapBits, bool givenMode, SiteAlleles& site) {
  site.maxRefLen = 0;
  site.refEntry = nullptr;
  for (const auto& e : entries)
    if (e.ref.len > site.maxRefLen) {
      site.maxRefLen = e.ref.len;
      site.refEntry = &e;
    }
  const int maxRefLen = site.maxRefLen;
  site.alts.clear();
  site.entries.clear();
  site.hapsPerAllele.assign(1, {});
  for (auto& e : entries) {
    if (e.alt.len == 0) continue;
    if (e.haplotype < 0)
      e.ref.seq = refAtP;
    else
      hapBits[size_t(e.haplotype)] = true;
    if (needsRewrite(e, maxRefLen)) {
      char* out = cursor;
      int n = 0;
      out[n++] = e.alt.refSuffix != 0 ? e.ref.seq[0] : e.alt.seq[0];
      for (int k = 1; k < e.alt.len; ++k) out[n++] = e.alt.seq[k];
      // Reads past ref.len, so ref.seq must point into sequence that continues for maxRefLen
      // bases.
      for (int k = e.ref.len; k < maxRefLen; ++k) out[n++] = e.ref.seq[k];
      e.alt.refSuffix = maxRefLen - e.ref.len;
      e.alt.len = n;
      e.alt.seq = out;
      cursor += n;
    }
    size_t j = 0;
    while (j < site.alts.size() && !sameBases(site.alts[j], e.alt)) ++j;
    if (j < site.alts.size()) {
      if (e.haplotype >= 0) site.hapsPerAllele[j + 1].push_back(e.haplotype);
      continue;
    }
    // In given mode a haplotype's alt counts only if it equals one already listed, so given
    // entries must come first. The haplotype of a dropped alt keeps its bit and therefore supports
    // neither an alt nor REF.
    if (givenMode && e.haplotype >= 0) continue;
    site.alts.push_back(e.alt);
    // These pointers hold only while entries is not resized.
    site.entries.push_back(&e);
    site.hapsPerAllele.emplace_back();
    if (e.haplotype >= 0) site.hapsPerAllele.back().push_back(e.haplotype);
  }
  // Haplotypes without an alt here support REF. Clearing the bits on the way leaves hapBits ready
  // for the next event.
  for (size_t h = 0; h < H; ++h) {
    if (hapBits[h])
      hapBits[h] = false;
    else
      site.hapsPerAllele[0].push_back(int(h));
  }
  site.names.clear();
  if (site.refEntry) site.names.emplace_back(std::string(site.refEntry->ref.seq, size_t(maxRefLen)), 0);
  AlleleNames altNames;
  for (size_t j = 0; j < site.alts.size(); ++j)
    altNames.emplace_back(std::string(site.alts[j].seq, size_t(site.alts[j].len)), int(j) + 1);
  // Sorted by text while keeping the index: alts T and C become C with 2, then T with 1.
  std::sort(altNames.begin(), altNames.end());
  site.names.insert(site.names.end(), altNames.begin(), altNames.end());

  bool covered = false;
  for (size_t k = 0; k < clips.size(); ++k) {
    int& s = clipstatus[k];
    s &= CLIP_PASS_BASE_FILTER | CLIP_PASS_HAPLOTYPE_FILTER;
    const ReadClip& c = clips[k];
    const uint32_t lo = c.refStart;
    // Unaligned read ends count as reach, plus a small margin. The offsets are added to p rather
    // than subtracted from refStart, which could wrap below zero. With refStart 1000, readStart 10
    // and maxRefLen 1, the lowest p covered is 988.
    const uint32_t hiLimit = p + uint32_t(c.readStart) + uint32_t(maxRefLen) + 2u;
    const uint32_t reach = c.refEnd + uint32_t(c.read->length - c.readEnd) + 2u;
    if (lo < hiLimit && p < reach) {
      s |= CLIP_COVERS_EVENT;
      covered = true;
    }
  }
  const size_t A = site.alts.size() + 1;
  site.readAllele.assign(clips.size() * A, kNaN);
  for (size_t k = 0; k < clips.size(); ++k) {
    const double* hap = readHap.data() + k * H;
    // H is tested before hap[0] is read. Skipped clips keep NaN, whereas an allele without
    // haplotypes gets minus infinity.
    if ((clipstatus[k] & kClipUsableAtEvent) != kClipUsableAtEvent || H == 0 || std::isnan(hap[0])) continue;
    for (size_t a = 0; a < A; ++a) {
      double best = kMinusInf;
      for (int h : site.hapsPerAllele[a]) best = std::max(best, hap[size_t(h)]);
      site.readAllele[k * A + a] = best;
    }
  }
  return covered;
}

void removeOverlap(uint32_t p, const std::vector<ReadClip>& clips, const std::vector<double>& readAllele,
                   int nAllele, int tumorSampleId, std::vector<int>& mates, std::vector<int>& status) {
  const size_t n = clips.size();
  // A later clip points back to an earlier one of its fragment. Forward and self links are left by
  // the last loop of a previous call and are reset here, so the earlier clip's slot can record
  // which kept clip stands for the fragment.
  for (size_t i = 0; i < n; ++i)
    if (mates[i] >= int(i)) mates[i] = -1;
  auto over = [&](size_t k) { return clips[k].refStart <= p && p < clips[k].refEnd; };
  for (size_t i = 0; i < n; ++i) {
    if (!(status[i] & CLIP_PASS_DOWNSAMPLE)) continue;
    const double* ri = readAllele.data() + i * size_t(nAllele);
    if (std::isnan(ri[0])) throw std::logic_error("!std::isnan(*t)");
    status[i] |= CLIP_ALLELE_PASS_OVERLAP;
    const int m = mates[i];
    if (m < 0) {
      mates[i] = int(i);
      continue;
    }
    if (mates[size_t(m)] < 0) {
      mates[size_t(m)] = int(i);
      continue;
    }
    const size_t b = size_t(mates[size_t(m)]);
    // Mates that do not both span p are both left counted.
    if (!(status[b] & CLIP_PASS_DOWNSAMPLE) || !over(i) || !over(b)) continue;
    const double* rb = readAllele.data() + b * size_t(nAllele);
    const int ai = bestAlleleIndex(ri, nAllele, 2e-6).first, ab = bestAlleleIndex(rb, nAllele, 2e-6).first;
    if (ai == ab) {
      // On equal likelihoods the later clip stays.
      if (rb[ab] > ri[ai])
        status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
      else
        status[b] &= ~CLIP_ALLELE_PASS_OVERLAP;
    } else if (readSample(*clips[i].read) == tumorSampleId) {
      // Tumour mates that disagree are both dropped. In other samples the earlier clip stays if it
      // supports an alt; otherwise the later one does.
      status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
      status[b] &= ~CLIP_ALLELE_PASS_OVERLAP;
    } else if (ab != 0) {
      status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
    } else {
      status[b] &= ~CLIP_ALLELE_PASS_OVERLAP;
    }
  }
  // Restores links in both directions: if clip 7 points to clip 3, clip 3 ends up pointing to 7.
  for (size_t j = 0; j < n; ++j)
    if (mates[j] >= 0) mates[size_t(mates[j])] = int(j);
}

void setRecordAlleles(VCFRecord& rec, const SomaticEvent& e, const char* refAtP, int maxRefLen) {
  // Undoes the padding: TCG with refSuffix 2 at a site with maxRefLen 3 is written with a one-base
  // REF and alt T.
  if (e.alt.refSuffix > 0) {
    const int n = e.alt.refSuffix;
    rec.ref = Allele::view(refAtP, maxRefLen - n);
    rec.alts.push_back(Allele::view(e.alt.seq, e.alt.len - n));
  } else {
    rec.ref = Allele::view(e.ref.seq, e.ref.len);
    rec.alts.push_back(Allele::view(e.alt.seq, e.alt.len));
  }
}
