/*
 * Tallies what the clips show at each reference position and picks the positions that matter for
 * assembly. For each usable clip a FeatureClipView works out qualities and bounds, then yields its
 * soft-clip runs and aligned alleles, which collectObservations files by offset from the region
 * start. Soft-clip extension may add weighted alleles to these tallies before selectFeatures
 * applies the support limits and separates disagreement between reads from shared differences to
 * the reference.
 */
#include <algorithm>

#include "algo/assembly/featuregraph/feature_clip_walk.h"
#include "readdata/reads/read.h"

// A weight of 5 raises the allele by 5 but the position by 1, so allele counts can add up to more
// than `count`. `index` holds slots of `alleles`, so existing entries must not be moved or
// removed.
void Feature::addAllele(const std::string& sequence, int32_t weight) {
  auto it = index.find(sequence);
  if (it == index.end()) {
    index.emplace(sequence, static_cast<int32_t>(alleles.size()));
    alleles.push_back(FeatureAllele{sequence, weight});
  } else {
    alleles[it->second].count += weight;
  }
  ++count;
}

bool SoftClipExtension::hasRead(const Read* r) const {
  return std::binary_search(reads.begin(), reads.end(), r);
}

// Intervals are half-open: a clip ending at 100 does not touch a region starting at 100.
bool usableFeatureClip(const ReadClip& clip, uint32_t start, uint32_t end,
                       const FeatureGraphOptions& opts) {
  const Read& r = *clip.read;
  return clip.readEnd - clip.readStart >= opts.minClipLength &&
         static_cast<int32_t>(r.mapq) >= opts.minMappingQuality &&
         !(r.flagWord() & READ_FLAG_BAD_MATE) && clip.refStart < end && clip.refEnd > start;
}

FeatureClipView::FeatureClipView(const ReadClip& c, uint32_t s, uint32_t e)
    : clip(c), read(*c.read), start(s), end(e) {
  Read& r = *c.read;
  const uint8_t* q = r.getQuals();
  quals_.assign(q, q + r.length);
  if (c.mate) {
    // The overlap rule on this clip's own copy of its range.
    std::vector<uint8_t> buffer(c.readEnd - c.readStart);
    const uint8_t* capped = c.getQuals(buffer.data());
    std::copy(capped, capped + buffer.size(), quals_.begin() + c.readStart);
  }
  // A clip over 90 to 210 with its alignment at 100 to 200, in a region 95 to 205, gives 95, 100,
  // 200 and 205.
  lo = std::max(c.refStart, start);
  leadEnd = std::min(static_cast<uint32_t>(r.pos), end);
  trailStart = std::max(static_cast<uint32_t>(r.end), start);
  hi = std::min(c.refEnd, end);
}

// Before the alignment, offsets and positions advance together. With the clip starting at position
// 90 and offset 0, lo 95 and leadEnd 100 allow offsets 5 to 9; if 9 and 8 pass and 7 fails, the
// run is bases 9, 8.
bool FeatureClipView::leadingRun(int32_t minBaseQual, std::string& run) const {
  int64_t offLo = static_cast<int64_t>(lo) - clip.refStart + clip.readStart;
  int64_t a = static_cast<int64_t>(leadEnd) - clip.refStart + clip.readStart;
  if (a - 1 < offLo || qual(a - 1) <= minBaseQual) return false;
  int64_t first = a - 1;
  while (first - 1 >= offLo && qual(first - 1) > minBaseQual) --first;
  const char* b = const_cast<Read&>(read).getBases();
  run.assign(b + first, b + a);
  std::reverse(run.begin(), run.end());
  return true;
}

// Offsets are counted back from the clip's end, because indels in the aligned part shift them
// against its start.
bool FeatureClipView::trailingRun(int32_t minBaseQual, std::string& run) const {
  int64_t shift = static_cast<int64_t>(clip.readEnd) - clip.refEnd;
  int64_t b = trailStart + shift, l = hi + shift;
  if (b >= l || qual(b) <= minBaseQual) return false;
  int64_t last = b;
  while (last + 1 < l && qual(last + 1) > minBaseQual) ++last;
  const char* bases = const_cast<Read&>(read).getBases();
  run.assign(bases + b, bases + last + 1);
  return true;
}

// An allele stays pending until the walk reaches another position, since inserted bases wait for
// the base after them. A at 10, inserted GG, then T at 11 emits (10, "A") and (11, "GGT").
void FeatureClipView::walkAligned(
    int32_t minBaseQual, const std::function<void(uint32_t, const std::string&)>& emit) const {
  const char* bases = const_cast<Read&>(read).getBases();
  int64_t y = -1;  // position of the pending allele, -1 for none
  std::string text;
  auto flush = [&] {
    if (y >= 0) emit(static_cast<uint32_t>(y), text);
  };
  ReadBlockIter it;
  read.initBlocks(it, lo, hi, 1 | 2 | 4);
  while (read.nextBlock(it)) {
    if (it.kind == 4) {
      for (int64_t k = it.refBegin; k < it.refEnd && k < end; ++k) {
        // After an insertion at this position, the first deleted base keeps the inserted text as
        // its allele instead of "".
        if (y == k) continue;
        flush();
        text.clear();
        y = k;
      }
    } else if (it.kind == 2) {
      int64_t z = it.refBegin;
      if (z >= end) break;
      std::string inserted(bases + it.readBegin, bases + it.readEnd);
      if (y == z) {
        text += inserted;
      } else {
        flush();
        text = inserted;
      }
      y = z;
    } else if (it.kind == 1) {
      for (int64_t k = it.refBegin; k < it.refEnd && k < end; ++k) {
        int64_t off = it.readBegin + (k - it.refBegin);
        // The base completing an insertion is joined whatever its quality; dropping it would leave
        // the allele one base short.
        if (y == k) {
          text += bases[off];
          continue;
        }
        flush();
        if (qual(off) > minBaseQual) {
          text.assign(1, bases[off]);
          y = k;
        } else {
          text.clear();
          y = -1;
        }
      }
    }
  }
  // The last allele is still pending when the blocks run out.
  flush();
}

void collectObservations(uint32_t start, uint32_t end, const std::vector<ReadClip>& clips,
                         const char* refBases, std::vector<Feature>& observations,
                         std::vector<SoftClipRuns>& runs, const FeatureGraphOptions& opts) {
  observations.clear();
  runs.clear();
  if (start >= end) return;
  observations.resize(end - start);
  runs.resize(end - start);
  for (uint32_t p = start; p < end; ++p) {
    observations[p - start].position = p;
    observations[p - start].refBase = refBases[p - start];
  }
  std::string run;
  for (const ReadClip& clip : clips) {
    if (!usableFeatureClip(clip, start, end, opts)) continue;
    FeatureClipView view(clip, start, end);
    // A read aligned past the region whose clipped bases reach into it would
    // file its leading run one past the table: such runs are dropped.
    if (opts.extendSoftclip && view.hasLeading() && view.leadEnd < end &&
        view.leadingRun(opts.minBaseQual, run))
      runs[view.leadEnd - start].leading[run].push_back(clip.read);
    view.walkAligned(opts.minBaseQual, [&](uint32_t y, const std::string& text) {
      observations[y - start].addObservation(text);
    });
    // hasTrailing means trailStart < hi, and hi is at most `end`, so the slot lies inside the
    // table without a further check.
    if (opts.extendSoftclip && view.hasTrailing() && view.trailingRun(opts.minBaseQual, run))
      runs[view.trailStart - start].trailing[run].push_back(clip.read);
  }
}

// Appends to both lists in the order of `observations`, so ascending positions stay ascending, as
// buildHaplotype needs.
void selectFeatures(const std::vector<Feature>& observations, std::vector<Feature>& features,
                    std::vector<Feature>& singleFeatures, const FeatureGraphOptions& opts) {
  for (const Feature& obs : observations) {
    if (obs.count < opts.minDepth) continue;
    Feature f;
    f.position = obs.position;
    f.refBase = obs.refBase;
    f.count = obs.count;
    for (const FeatureAllele& a : obs.alleles) {
      bool snp = a.sequence.size() == 1;
      int32_t support = snp ? opts.minSnpSupport : opts.minIndelSupport;
      double ratio = snp ? opts.minSnpRatio : opts.minIndelRatio;
      // Both limits must hold: at a count of 300 and a ratio of 0.01 an allele needs 3
      // observations, even with a support limit of 2.
      if (a.count >= support && a.count >= obs.count * ratio) f.addAllele(a.sequence, a.count);
    }
    if (f.alleles.empty()) continue;
    if (f.alleles.size() == 1) {
      const std::string& s = f.alleles[0].sequence;
      if (s.size() == 1 && s[0] == f.refBase) continue;
      singleFeatures.push_back(std::move(f));
    } else {
      features.push_back(std::move(f));
    }
  }
}
