/*
 * Thins one event's reads for one sample at a time. Each informative read is assigned to its best
 * allele, the split of removals with the lowest contamination score is picked, and the chosen
 * clips are left without CLIP_PASS_DOWNSAMPLE. applyContaminationDownsample runs this for the
 * normal and then the tumour, or marks a side wholesale when its fraction is not positive. The
 * code here sets the bit and does not clear it, so it must be clear on entry, as
 * calcAlleleLikelihoods leaves it.
 */
#include "algo/onco/common/contamination_downsample.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "algo/onco/common/clip_status.h"
#include "algo/onco/common/somatic_annotations.h"
#include "algo/vcall/core/call_fields.h"
#include "base/message.h"
#include "readdata/reads/read.h"

namespace {

bool onSide(const ReadClip& c, bool tumorSide, int tumorSampleId) {
  return (readSample(*c.read) == tumorSampleId) == tumorSide;
}

}  // namespace

// Takes counts by value because sorting would otherwise lose the caller's allele order. Counts 90
// and 10 of 100 give min(100 - 20, 100 - 90) = 10; counts 50 and 48 of 98 give min(98 - 96, 98 -
// 50) = 2.
int contaminationScore(std::vector<int> counts, int total) {
  std::sort(counts.begin(), counts.end());
  const int c1 = counts[counts.size() - 1], c2 = counts[counts.size() - 2];
  return std::min(total - 2 * c2, total - c1);
}

void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& status, int mask,
                             bool tumorSide, double fraction, const ContaminationSettings& settings,
                             const std::vector<double>& likelihoods, int nAllele, const AlleleNames& names,
                             bool debug) {
  const int nRead = int(status.size());
  if (int(likelihoods.size()) != nRead * nAllele)
    throw std::logic_error("(int)readLikelihoods.size() == nRead * nAllele");
  std::vector<int> bestAllele(size_t(nRead), -1), counts(size_t(nAllele), 0);
  int totalValid = 0;
  // The removal passes repeat this test and must select the same clips as the tally, since
  // remaining[] starts from the tally and is used as a divisor.
  auto takesPart = [&](int i) {
    return (status[size_t(i)] & mask) == mask && onSide(clips[size_t(i)], tumorSide, settings.tumorSampleId);
  };
  for (int i = 0; i < nRead; ++i) {
    if (!takesPart(i)) continue;
    const double* row = likelihoods.data() + size_t(i) * size_t(nAllele);
    const auto [best, second] = bestAlleleIndex(row, nAllele, 1e-6);
    // A negative second must be caught before it indexes the row, and the negated comparison also
    // rejects a NaN difference. Such reads keep bestAllele -1 and are not removed.
    if (second < 0 || !(row[best] - row[second] > kInformativeMargin)) continue;
    bestAllele[size_t(i)] = best;
    ++counts[size_t(best)];
    ++totalValid;
  }
  // Truncates: 98 informative reads at fraction 0.05 give 4.9, hence 4. A result of 0 skips the
  // plan search.
  const int numToRemove = int(totalValid * fraction);
  if (debug) {
    print_message("contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
                  tumorSide ? settings.tumorName : settings.normalName, fraction, nAllele);
    for (const auto& [text, index] : names) {
      print_message("reads for allele %s%s", text.c_str(), index == 0 ? "*\n" : "\n");
      for (int i = 0; i < nRead; ++i)
        if (bestAllele[size_t(i)] == index) printClipDebug("", size_t(i), clips[size_t(i)], 0);
    }
    print_message("totalValidRead %d numReadsToRemove %d\n", totalValid, numToRemove);
  }
  // With target equal to counts nothing is removed, which is also the outcome when no plan lowers
  // the score.
  std::vector<int> target = counts;
  if (numToRemove > 0) {
    int best = contaminationScore(counts, totalValid);
    // Counts 90 and 10 with 10 to remove start at score 10. Taking all from the first allele still
    // scores 10, five from each scores 5, and all from the second gives 90 and 0 with score 0, so
    // that plan wins.
    for (const auto& a : names) {
      for (const auto& b : names) {
        std::vector<int> s = counts;
        const size_t x = size_t(a.second), y = size_t(b.second);
        if (x == y) {
          s[x] = std::max(0, s[x] - numToRemove);
        } else {
          // Integer halves: an odd number to remove loses one read here, so 5 takes 2 from each
          // allele.
          s[x] = std::max(0, s[x] - numToRemove / 2);
          s[y] = std::max(0, s[y] - numToRemove / 2);
        }
        // The clamps at zero can take fewer reads than planned, so the new total comes from what
        // was really taken.
        int taken = 0;
        for (size_t k = 0; k < s.size(); ++k) taken += counts[k] - s[k];
        const int score = contaminationScore(s, totalValid - taken);
        // Strictly less, so among equal plans the first in the order of names is kept.
        if (score < best) {
          best = score;
          target = s;
        }
      }
    }
    if (debug) {
      print_message("Allele:");
      for (const auto& n : names) print_message("\t%s%s", n.first.c_str(), n.second == 0 ? "*" : "");
      print_message("\ncounts:");
      for (const auto& n : names) print_message("\t%d", counts[size_t(n.second)]);
      print_message("\ntarget:");
      for (const auto& n : names) print_message("\t%d", target[size_t(n.second)]);
      print_message("\n");
    }
  }
  std::vector<int> toRemove(static_cast<size_t>(nAllele));
  for (size_t x = 0; x < toRemove.size(); ++x) toRemove[x] = counts[x] - target[x];

  if (settings.mode == 0) {
    std::vector<int> removed(static_cast<size_t>(nAllele), 0);
    for (int i = 0; i < nRead; ++i) {
      if (!takesPart(i)) continue;
      const int x = bestAllele[size_t(i)];
      if (x >= 0 && removed[size_t(x)] < toRemove[size_t(x)]) {
        ++removed[size_t(x)];
        continue;
      }
      status[size_t(i)] |= CLIP_PASS_DOWNSAMPLE;
    }
    return;
  }
  // The generator: u = (seed x 32719 + 32722) mod 32749, r = u mod the
  // reads of the allele still to see; the draw is the next seed. Unsigned
  // arithmetic wraps the same way everywhere, and r is never negative, so
  // the removed reads are spread over the allele's reads.
  std::vector<uint32_t> remaining(static_cast<size_t>(nAllele)), seed(static_cast<size_t>(nAllele));
  for (size_t x = 0; x < remaining.size(); ++x) {
    remaining[x] = uint32_t(counts[x]);
    seed[x] = uint32_t(counts[x]) * 32719u + uint32_t(toRemove[x]);
  }
  // A read is dropped when its draw r, which lies in [0, remaining), is below the number still to
  // remove. Once both numbers are equal every further read is dropped, so exactly the planned
  // count goes. With four reads and one to remove, the seed starts at 130877 and the draws are 3,
  // 1 and 0: the third read is dropped.
  for (int i = 0; i < nRead; ++i) {
    if (!takesPart(i)) continue;
    const int x = bestAllele[size_t(i)];
    if (x < 0) {
      status[size_t(i)] |= CLIP_PASS_DOWNSAMPLE;
      continue;
    }
    const size_t k = size_t(x);
    // toRemove does not grow again, so the seed need not advance for the allele's later reads.
    if (toRemove[k] <= 0) {
      --remaining[k];
      status[size_t(i)] |= CLIP_PASS_DOWNSAMPLE;
      continue;
    }
    const uint32_t u = (seed[k] * 32719u + 32722u) % 32749u;
    const uint32_t r = u % remaining[k];
    seed[k] = r;
    --remaining[k];
    if (r < uint32_t(toRemove[k]))
      --toRemove[k];
    else
      status[size_t(i)] |= CLIP_PASS_DOWNSAMPLE;
  }
}

void applyContaminationDownsample(const std::vector<ReadClip>& clips, const AlleleNames& names,
                                  const std::vector<double>& likelihoods, int nAllele,
                                  const ContaminationSettings& settings, bool debug, std::vector<int>& status) {
  for (bool tumorSide : {false, true}) {
    const double fraction = tumorSide ? settings.tumorFraction : settings.normalFraction;
    if (fraction > 0) {
      contaminationDownsample(clips, status, kClipUsableAtEvent, tumorSide, fraction, settings, likelihoods,
                              nAllele, names, debug);
      continue;
    }
    for (size_t i = 0; i < clips.size(); ++i)
      if ((status[i] & kClipUsableAtEvent) == kClipUsableAtEvent &&
          onSide(clips[i], tumorSide, settings.tumorSampleId))
        status[i] |= CLIP_PASS_DOWNSAMPLE;
  }
  if (!debug) return;
  print_message("read filtered by contamination downsample\n");
  for (size_t i = 0; i < clips.size(); ++i)
    if ((status[i] & kClipUsableAtEvent) == kClipUsableAtEvent && !(status[i] & CLIP_PASS_DOWNSAMPLE))
      printClipDebug("", i, clips[i], readSample(*clips[i].read) == settings.normalSampleId ? 'N' : 'T');
}
