// Reference confidence of the Vorodazivu engine in gvcf mode: per position
// of a stretch without calls, the likelihoods of 0..P non-reference
// chromosomes from the reads over it, bounded by the reads that could have
// shown a small indel there, then the reference blocks.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "algo/vcall/region/assembly_task.h"
#include "algo/vcall/region/region_debug.h"
#include "algo/vcall/vorodazivu/vorodazivu_engine.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

void Vorodazivu::Engine::calcInactive(uint32_t start, uint32_t end) {
  const Shard& sh = context->shard;
  // The padded window is that of the whole grid cell, not of the part of
  // it that this gap and this shard hold.
  const uint32_t cell = start / kMaxRegion * kMaxRegion;
  const uint32_t ps = paddedCellBegin(start);
  const uint32_t pe = uint32_t(std::min<uint64_t>(contigLength(), uint64_t(cell) + kMaxRegion + kPadding));
  start = std::max(start, sh.begin);
  end = std::min(end, sh.end);
  if (start >= end) return;
  std::vector<Read*> reads;
  fetchReads(ps, pe, reads);
  std::vector<ReadClip> clips;
  {
    PROFILE_SCOPE(timer, "clip_region");
    makeReadClips(ps, pe, min_base_qual, reads, clips, trim_soft_clip != 0);
    linkMateClips(clips);
  }
  const GenomeLoc padded = loc(ps, pe);
  const int debug = regionDebugLevel(padded.contigName, ps, pe);
  std::unique_lock<std::recursive_mutex> debugLock;
  if (debug > 0) {
    debugLock = std::unique_lock<std::recursive_mutex>(debugOutputMutex());
    print_message("@%s:%u-%u %s:%u-%u\n", padded.contigName, start + 1, end, padded.contigName, ps + 1, pe);
    if (debug & 2) dumpReadClips(message_stream(), clips);
  }
  PROFILE_SCOPE(timer, "calc_inactive");
  refConfidence(start, end, clips, pe);
}

namespace {

// out[j] = summed quality of the mismatches between read[ro + j ..] and
// ref[fo + j ..] up to the end of their overlap; j in [0, n).
void sumMismatchQualsFrom(const char* read, const uint8_t* quals, int32_t ro, int32_t readEnd,
                          const char* ref, int32_t fo, int32_t refLen, int32_t n, int32_t* out) {
  const int32_t a = std::min(readEnd - ro, refLen - fo);
  if (a < n) {
    for (int32_t j = std::max(a, 0); j < n; ++j) out[j] = 0;
    n = std::max(a, 0);
  }
  int32_t sum = 0;
  for (int32_t j = n; j < a; ++j)
    if (read[ro + j] != ref[fo + j]) sum += quals[ro + j];
  for (int32_t j = n - 1; j >= 0; --j) {
    if (read[ro + j] != ref[fo + j]) sum += quals[ro + j];
    out[j] = sum;
  }
}

}  // namespace

void markIndelInformative(const char* read, const uint8_t* quals, int32_t ro, int32_t readEnd, const char* ref,
                          int32_t fo, int32_t refLen, int32_t n, std::vector<int32_t>& out) {
  out.assign(size_t(2 * std::max(n, 0)), 0);
  const int32_t a = std::min(readEnd - ro, refLen - fo);
  if (a < 11) {
    std::fill(out.begin(), out.begin() + n, -1);
    return;
  }
  int32_t m = n;
  if (a - 10 < m) {
    std::fill(out.begin() + (a - 10), out.begin() + n, -1);
    m = a - 10;
  }
  int32_t* base = out.data();
  int32_t* shifted = out.data() + n;
  sumMismatchQualsFrom(read, quals, ro, readEnd, ref, fo, refLen, m, base);
  for (int32_t d = 1; d <= 10; ++d)
    for (int kind = 0; kind < 2; ++kind) {
      sumMismatchQualsFrom(read, quals, ro + (kind == 0 ? d : 0), readEnd, ref, fo + (kind == 1 ? d : 0), refLen,
                           m, shifted);
      for (int32_t j = 0; j < m; ++j)
        if (base[j] >= 0 && base[j] >= shifted[j]) base[j] = -1;
    }
}

void Vorodazivu::Engine::refConfidence(uint32_t start, uint32_t end, const std::vector<ReadClip>& clips,
                                       uint32_t windowEnd) {
  const Shard& sh = context->shard;
  start = std::max(start, sh.begin);
  end = std::min({end, sh.end, contigLength()});
  if (start >= end) return;
  // The window reaches past the stretch: indel evidence looks ahead.
  std::vector<char> window;
  fetchReference(start, std::max(end, std::min(contigLength(), windowEnd)), window);
  const int32_t windowLen = int32_t(window.size());
  const int P = ploidy;
  const size_t n = end - start;
  refLikelihoods.assign(n * size_t(P + 1), 0.0);
  refDepth.assign(n, 0);
  std::vector<int> informative(n, 0);
  std::vector<uint8_t> qualBuffer;
  std::vector<int32_t> marks;
  const double* row30 = vz()->refModelRow(30);
  for (const ReadClip& c : clips) {
    Read* r = c.read;
    if (c.readEnd - c.readStart < 10 || r->mapq < min_map_qual || (r->flagWord() & READ_FLAG_BAD_MATE)) continue;
    const uint32_t s = std::max(start, c.refStart), e = std::min(end, c.refEnd);
    if (s >= e) continue;
    const char* rb = r->getBases();
    qualBuffer.resize(size_t(r->length) + 1);
    const uint8_t* cq = c.getQuals(qualBuffer.data());  // qualities from c.readStart
    // Qualities indexed by read offset.
    std::vector<uint8_t> q(size_t(r->length), 0);
    for (int32_t o = c.readStart; o < c.readEnd; ++o) q[size_t(o)] = cq[o - c.readStart];
    // One ungapped run of the read over [i0, i0 + len) from read offset o0;
    // its first (last) position is next to an indel when indelBefore
    // (indelAfter).
    auto addRun = [&](int32_t i0, int32_t o0, int32_t len, bool indelBefore, bool indelAfter) {
      if (o0 < c.readStart) {
        i0 += c.readStart - o0;
        len -= c.readStart - o0;
        o0 = c.readStart;
      }
      len = std::min(len, c.readEnd - o0);
      if (len <= 0) return;
      markIndelInformative(rb, q.data(), o0, c.readEnd, window.data(), i0 - int32_t(start), windowLen, len, marks);
      for (int32_t t = 0; t < len; ++t) {
        const size_t x = size_t(i0 + t) - start;
        const bool last = t == len - 1;
        if (marks[size_t(t)] >= 0 && !(last && indelAfter)) ++informative[x];
        const int qual = q[size_t(o0 + t)];
        if (qual <= 6) continue;
        const bool nonRef = rb[o0 + t] != window[x] || (t == 0 && indelBefore) || (last && indelAfter);
        const double* row = vz()->refModelRow(qual);
        double* at = refLikelihoods.data() + x * size_t(P + 1);
        for (int k = 0; k <= P; ++k) at[k] += nonRef ? row[P - k] : row[k];
        ++refDepth[x];
      }
    };
    // Soft-clipped bases inside the clip are read bases like any other,
    // placed where they would align without a gap.
    const uint32_t alignStart = uint32_t(r->pos), alignEnd = uint32_t(r->end);
    if (e < alignStart) {
      addRun(int32_t(s), c.readStart + int32_t(s - c.refStart), int32_t(e - s), false, false);
      continue;
    }
    if (s > alignEnd) {
      addRun(int32_t(s), int32_t(s) + c.readEnd - int32_t(c.refEnd), int32_t(e - s), false, false);
      continue;
    }
    ReadBlockIter it;
    r->initBlocks(it, s, e, 21);
    while (r->nextBlock(it)) {
      if (it.kind == 4) {
        for (int32_t p = it.refBegin; p < it.refEnd; ++p) {
          double* at = refLikelihoods.data() + size_t(p - int32_t(start)) * size_t(P + 1);
          for (int k = 0; k <= P; ++k) at[k] += row30[P - k];
          ++refDepth[size_t(p) - start];
        }
        continue;
      }
      if (it.kind == 16) {
        if (it.readBegin == 0 && uint32_t(it.refBegin) == alignStart && s < alignStart)
          addRun(int32_t(s), c.readStart + int32_t(s - c.refStart), int32_t(alignStart - s), false, false);
        else if (uint32_t(it.refBegin) == alignEnd && e > alignEnd)
          addRun(int32_t(alignEnd), c.readEnd - int32_t(c.refEnd - alignEnd), int32_t(e - alignEnd), false, false);
        continue;
      }
      if (it.kind != 1) continue;
      // The run of this block that lies inside the clip.
      int32_t i0 = it.refBegin, o0 = it.readBegin;
      if (o0 < c.readStart) {
        i0 += c.readStart - o0;
        o0 = c.readStart;
      }
      const int32_t i1 = std::min<int32_t>(it.refEnd, i0 + (c.readEnd - o0));
      if (i0 >= i1) continue;
      const bool indelBefore = (it.kindBefore == 2 || it.kindBefore == 4) && uint32_t(i0) != c.refStart;
      const bool indelAfter = (it.kindAfter == 2 || it.kindAfter == 4) && uint32_t(i1) != c.refEnd;
      addRun(i0, o0, i1 - i0, indelBefore, indelAfter);
    }
  }
  // A confident reference call is worth no more than the reads that could
  // have shown a small indel there.
  const double* indel = vz()->refModelIndelRow();
  for (size_t x = 0; x < n; ++x) {
    double* at = refLikelihoods.data() + x * size_t(P + 1);
    if (at[0] == 0) continue;
    double o = std::numeric_limits<double>::infinity();
    for (int k = 1; k <= P; ++k) {
      at[k] = std::min(at[k], at[0]);
      o = std::min(o, at[0] - at[k]);
    }
    const int cnt = std::min(informative[x], 40);
    if (o > cnt * (indel[0] - indel[1]))
      for (int k = 0; k <= P; ++k) at[k] = cnt * indel[k];
  }
  addRefConfidence(start, end, window.data(), refDepth.data(), refLikelihoods.data(), P);
}

void Vorodazivu::Engine::refConfidenceRange(AssemblyTask* task, uint32_t from, uint32_t to) {
  refConfidence(from, to, task->clips, uint32_t(task->region.end) + kPadding);
}
