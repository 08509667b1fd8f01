/*
 * Measures how well sequenced reads hit a set of capture intervals. The HsMetricAlgo constructor
 * reads the options, loads and merges both interval lists, precomputes territories and GC per
 * target, and passes that block to a builder whose HsMetric objects all point at it. Each HsMetric
 * counts reads, merge() adds the counts of another one, and finish() derives the ratios, coverage
 * and penalties that lines() prints. Merging has to come before finish(), which overwrites some
 * sums with fractions. Depth arrays are keyed by the address of a target entry, so the shared
 * lists must stay put while any HsMetric uses them.
 */
#include "algo/metrics/hs_metric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <typeinfo>

#include "algo/algo_builder.h"
#include "algo/metrics/metric_table.h"
#include "algo/options.h"
#include "base/env_tunables.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/parse.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/interval_overlap.h"

namespace {

const Logger& logger() {
  static const Logger log("HsMetricAlgo");
  return log;
}

// Depth levels behind pctTargetBases, index for index. The PCT_TARGET_BASES titles spell out the
// same list by hand, so a level changed here has to change there too.
constexpr int kThresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};
constexpr int kPenaltyGoals[6] = {10, 20, 30, 40, 50, 100};
// BAM stores 0xff for a base without a quality. As a number it passes any min_base_qual the option
// accepts (0 to 255), so such bases still add to target depth.
constexpr uint8_t kNoQuality = 255;

// Default stream formatting: a double keeps six significant digits, so 0.123456789 prints as
// 0.123457 and 1234567.0 as 1.23457e+06, while integers print in full.
template <typename T>
std::string plain(T value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

}  // namespace

// Cuts at the last dot first, then drops everything up to the last slash:
// /data/exome.v2.interval_list becomes /data/exome.v2 and then exome.v2.
std::string baitSetName(const std::string& path) {
  std::string name = path;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

// Lets one read of an overlapping pair give up the shared bases, so they are not counted from
// both. The read that starts first is charged; when both start at the same position, the first of
// pair gets 0 and its mate carries the overlap.
int64_t countMateOverlapBases(const Read& read) {
  const uint16_t flag = read.flag;
  if ((flag & kBamFlagMateUnmapped) || !(flag & kBamFlagPaired)) return 0;
  if (read.pos > read.matePos) return 0;
  if ((flag & kBamFlagRead1) && read.pos == read.matePos) return 0;
  int64_t n = 0;
  ReadBlockIter it;
  read.initBlocks(it, static_cast<uint32_t>(read.pos), static_cast<uint32_t>(read.end), 1 | 2 | 4);
  while (read.nextBlock(it)) {
    if (it.refEnd < read.matePos) continue;
    // A kind 1 block that straddles the mate's start counts from that start on: block 100 to 150
    // with the mate at 130 adds 20. A block beginning after the mate's start counts whole.
    if (it.kind == 1)
      n += it.refBegin > read.matePos ? it.refEnd - it.refBegin : it.refEnd - read.matePos;
    else
      n += it.refEnd - it.refBegin;
  }
  return n;
}

// Solves C/X = 1 - exp(-N/X), the Lander-Waterman relation between N pairs seen, C distinct pairs
// and library size X. The unknown is searched as a multiple x of C, so X = C * x. With 200 pairs
// of which 100 are unique, x settles near 1.255 and the result is 125. Without duplicates the
// equation has no finite solution, hence the early 0.
int64_t estimateHsLibrarySize(int64_t n, int64_t c) {
  if (n - c <= 0 || n <= 0) return 0;
  const double N = static_cast<double>(n), C = static_cast<double>(c);
  auto f = [&](double x) { return C / (C * x) - 1 + std::exp(-N / (C * x)); };
  if (f(1) < 0) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "Invalid values for pairs and unique pairs: %ld, %ld",
                  static_cast<long>(n), static_cast<long>(c));
    throw std::runtime_error(buf);
  }
  // The root must lie between lo, where f is positive, and hi, where it is negative, so hi grows
  // tenfold until the sign turns. For 200 and 100, f(1) is about 0.135 and f(100) about -0.01, so
  // the first bracket already holds.
  double lo = 1, hi = 100;
  while (f(hi) >= 0) hi *= 10;
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    const double v = f(mid);
    if (v == 0) break;
    if (v > 0) lo = mid;
    else if (v < 0) hi = mid;
  }
  return static_cast<int64_t>(C * (lo + hi) / 2);
}

// ------------------------------------------------------------ counting

HsMetric::HsMetric(const HsMetricShared* shared)
    : qualityHistogram(shared->options.coverageCap + 1, 0),
      coverageHistogram(shared->options.coverageCap + 1, 0),
      shared_(shared) {}

void HsMetric::handleRead(BAMRead& read, const std::string&, uint32_t) { countRead(read); }

void HsMetric::handleReadWithMate(BAMRead& read, BAMRead*, const std::string&, uint32_t) {
  countRead(read);
}

// Sorts one read through a chain of filters, and the order decides which totals it enters. Read
// totals come first, then bait classes and aligned bases, which still include duplicates, then the
// mapping-quality cut, the mate overlap, and last the walk over single bases that fills target
// depth. A read stopped at one stage adds nothing to the later ones.
void HsMetric::countRead(const Read& read) {
  const uint32_t flag = read.flagWord();
  if (flag & kBamFlagSecondary) return;
  const bool supplementary = flag & kBamFlagSupplementary;
  const bool duplicate = flag & kBamFlagDuplicate;
  // A supplementary record is another part of a read already counted through its primary record.
  // It is left out of the read and pair counts, but its aligned bases still count below.
  if (!supplementary) {
    ++totalReads;
    if (!(flag & kBamFlagQcFail)) {
      ++pfReads;
      pfBases += read.length;
      if (!duplicate) ++pfUniqueReads;
    }
  }
  if (flag & (kBamFlagQcFail | kBamFlagUnmapped)) return;

  const HsMetricOptions& opt = shared_->options;
  // Scratch vectors kept as members so their storage is reused from read to read. They must be
  // emptied here, because a contig missing from a list skips the search that fills them.
  touching_.clear();
  nearBaits_.clear();
  if (const char* contig = read.getContigName()) {
    auto t = shared_->targets->find(contig);
    if (t != shared_->targets->end())
      findOverlappingIntervals(read.pos, read.end, t->second, targetCursor_, 0, touching_);
    auto b = shared_->baits->find(contig);
    if (b != shared_->baits->end())
      findOverlappingIntervals(read.pos, read.end, b->second, baitCursor_, opt.nearDistance,
                               nearBaits_);
  }
  // The mask covers paired (0x1), unmapped (0x4), mate unmapped (0x8) and first of pair (0x40).
  // The value 0x41 therefore means a pair with both ends mapped, seen from its first read, which
  // keeps a pair from being counted twice.
  if (!supplementary && (flag & 0x4D) == 0x41 && !nearBaits_.empty()) {
    ++selectedPairs;
    if (!duplicate) ++selectedUniquePairs;
  }

  int64_t aligned = 0;
  ReadBlockIter it;
  read.initBlocks(it, static_cast<uint32_t>(read.pos), static_cast<uint32_t>(read.end), 1);
  while (read.nextBlock(it)) aligned += std::max(0, it.refEnd - it.refBegin);
  pfBasesAligned += aligned;
  // Duplicates stay in pfBasesAligned, the denominator finish() uses for the exclusion sums, but
  // not in pfUqBasesAligned.
  if (duplicate) excDupe += static_cast<double>(aligned);
  else pfUqBasesAligned += aligned;

  if (nearBaits_.empty()) {
    offBaitBases += aligned;
  } else {
    int64_t onBait = 0;
    for (const IntervalListEntry* bait : nearBaits_) {
      // nearBaits_ also holds baits that are merely within nearDistance, so those ending before
      // the read are skipped. The break relies on baits being sorted by start.
      if (static_cast<int32_t>(bait->end) <= read.pos) continue;
      if (static_cast<int32_t>(bait->start) >= read.end) break;
      read.initBlocks(it, static_cast<uint32_t>(read.pos), static_cast<uint32_t>(read.end), 1);
      // Length shared by a block and a bait: block 100 to 200 against bait 150 to 300 gives 200 -
      // 150 = 50, and a negative difference means no overlap. A base under two baits would count
      // twice and push nearBaitBases too low, so the intervals must not overlap each other.
      while (read.nextBlock(it))
        onBait += std::max(0, std::min(it.refEnd, static_cast<int32_t>(bait->end)) -
                                  std::max(it.refBegin, static_cast<int32_t>(bait->start)));
    }
    onBaitBases += onBait;
    nearBaitBases += aligned - onBait;
  }

  if (duplicate) return;
  if (!supplementary) ++pfUqReadsAligned;
  // The read has already been added to pfUqReadsAligned and pfUqBasesAligned, so those totals
  // include reads with low mapping quality.
  if (read.mapq < opt.minMapQual) {
    excMapq += static_cast<double>(aligned);
    return;
  }

  int32_t clipEnd = read.end;
  if (opt.clipOverlappingReads) {
    int64_t n = countMateOverlapBases(read);
    if (n < 0) {
      logger().log(1, "Error in counting overlapping bases! Read %s counts none", read.name);
      n = 0;
    }
    excOverlap += static_cast<double>(n);
    // The overlap is taken off the right end of the read on the reference. With the read at 100 to
    // 200 and n = 30, bases from 170 on are not visited below.
    if (n > 0 && read.matePos > read.pos) clipEnd = static_cast<int32_t>(read.end - n);
  }
  if (clipEnd <= read.pos) return;

  const std::span<const uint8_t> quals = read.allQuals();
  const int64_t L = static_cast<int64_t>(quals.size());
  // Paired with a mapped mate. onTargetFromPairBases is kept apart because the penalty estimate
  // scales coverage by pairs, and single reads would inflate it.
  const bool pairBase = (flag & 0x9) == 0x1;
  const size_t lastBin = qualityHistogram.size() - 1;
  read.initBlocks(it, static_cast<uint32_t>(read.pos), static_cast<uint32_t>(read.end), 1);
  if (touching_.empty()) {
    // Off every target, the usual case: whole-number counts added once
    // give the same sums as adding 1 per base.
    int64_t lowQuality = 0, offTarget = 0;
    while (read.nextBlock(it)) {
      const int32_t stop = std::min(it.refEnd, clipEnd);
      for (int32_t p = it.refBegin; p < stop; ++p) {
        const int32_t offset = it.readBegin + (p - it.refBegin);
        if (offset >= L) break;  // a read stored without its bases
        if (quals[offset] <= 2) ++lowQuality;
        else ++offTarget;
      }
    }
    excBaseq += static_cast<double>(lowQuality);
    excOffTarget += static_cast<double>(offTarget);
    return;
  }
  while (read.nextBlock(it)) {
    const int32_t stop = std::min(it.refEnd, clipEnd);
    for (int32_t p = it.refBegin; p < stop; ++p) {
      const int32_t offset = it.readBegin + (p - it.refBegin);
      if (offset >= L) break;  // a read stored without its bases
      const uint8_t q = quals[offset];
      // Qualities of 2 or less are dropped before the target test, so they count as base-quality
      // exclusions on and off target alike. Between 3 and minBaseQual a base is such an exclusion
      // only inside a target; outside it counts as off target.
      if (q <= 2) {
        excBaseq += 1;
        continue;
      }
      bool inside = false;
      for (const IntervalListEntry* t : touching_) {
        if (p < static_cast<int32_t>(t->start) || p >= static_cast<int32_t>(t->end)) continue;
        inside = true;
        if (q < opt.minBaseQual) {
          excBaseq += 1;
        } else {
          ++onTargetBases;
          if (pairBase) ++onTargetFromPairBases;
          std::vector<uint32_t>& d = depths[t];
          // Depth arrays are created when a target gets its first counted base, so targets no such
          // base reached take no memory. Index 0 is the target's start: position 1005 in a target
          // starting at 1000 is slot 5.
          if (d.empty()) d.assign(t->end - t->start, 0);
          ++d[p - t->start];
        }
        // Reads stored without qualities add nothing to the histogram.
        if (q != kNoQuality) ++qualityHistogram[std::min<size_t>(q, lastBin)];
      }
      if (!inside) excOffTarget += 1;
    }
  }
}

// Adds another object's raw counts, and must run before finish() on either side. Depth entries
// match by address, which works because objects from one builder share the same target list.
// coverageHistogram is left alone since finish() fills it from the merged depths. An argument of
// another metric type makes the cast throw std::bad_cast.
void HsMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const HsMetric&>(other);
  totalReads += o.totalReads;
  pfReads += o.pfReads;
  pfBases += o.pfBases;
  pfUniqueReads += o.pfUniqueReads;
  selectedPairs += o.selectedPairs;
  selectedUniquePairs += o.selectedUniquePairs;
  pfUqReadsAligned += o.pfUqReadsAligned;
  pfUqBasesAligned += o.pfUqBasesAligned;
  onBaitBases += o.onBaitBases;
  nearBaitBases += o.nearBaitBases;
  offBaitBases += o.offBaitBases;
  onTargetBases += o.onTargetBases;
  onTargetFromPairBases += o.onTargetFromPairBases;
  for (const auto& [target, theirs] : o.depths) {
    std::vector<uint32_t>& mine = depths[target];
    if (mine.empty()) mine.assign(theirs.size(), 0);
    if (mine.size() != theirs.size()) throw std::runtime_error("depth_ref.size() != size");
    for (size_t i = 0; i < mine.size(); ++i) mine[i] += theirs[i];
  }
  for (size_t i = 0; i < qualityHistogram.size() && i < o.qualityHistogram.size(); ++i)
    qualityHistogram[i] += o.qualityHistogram[i];
  pfBasesAligned += o.pfBasesAligned;
  excDupe += o.excDupe;
  excMapq += o.excMapq;
  excBaseq += o.excBaseq;
  excOverlap += o.excOverlap;
  excOffTarget += o.excOffTarget;
}

// Rebuilding from shared_ gives histograms of the right length again and sets the search cursors
// back to 0.
void HsMetric::reset() { *this = HsMetric(shared_); }

// ------------------------------------------------------------ statistics

void HsMetric::finish() {
  // The order matters: the target coverage pass sets fold80BasePenalty, and the library size has
  // to be known before the penalties that use both. With no reads at all, the ratios and penalties
  // simply keep their zeros.
  const BaitSetInfo& info = shared_->info;
  if (totalReads != 0) {
    pctPfReads = static_cast<double>(pfReads) / static_cast<double>(totalReads);
    pctPfUqReads = static_cast<double>(pfUniqueReads) / static_cast<double>(totalReads);
    if (pfUniqueReads > 0)
      pctPfUqReadsAligned = static_cast<double>(pfUqReadsAligned) / static_cast<double>(pfUniqueReads);
    const int64_t selected = onBaitBases + nearBaitBases;
    const int64_t all = selected + offBaitBases;
    if (all > 0) {
      pctSelectedBases = static_cast<double>(selected) / static_cast<double>(all);
      pctOffBait = static_cast<double>(offBaitBases) / static_cast<double>(all);
    }
    if (selected > 0) onBaitVsSelected = static_cast<double>(onBaitBases) / static_cast<double>(selected);
    if (info.baitTerritory > 0) {
      meanBaitCoverage = static_cast<double>(onBaitBases) / static_cast<double>(info.baitTerritory);
      // Share of bases on bait divided by the share of the genome that baits cover: half the bases
      // on baits spanning 1% of the genome gives 0.5 / 0.01 = 50.
      if (info.genomeSize > 0 && all > 0)
        foldEnrichment = (static_cast<double>(onBaitBases) / static_cast<double>(all)) /
                         (static_cast<double>(info.baitTerritory) / static_cast<double>(info.genomeSize));
    }
    if (startup_env_tunables().debug_dump) debugDump();
    if (pfBasesAligned > 0) {
      // The sums become fractions in place, so a second pass would divide them again.
      const double d = static_cast<double>(pfBasesAligned);
      excDupe /= d;
      excMapq /= d;
      excBaseq /= d;
      excOverlap /= d;
      excOffTarget /= d;
    }
    computeTargetCoverage();
    computeGcDropout();
  }
  if (info.baitTerritory > 0)
    baitDesignEfficiency = static_cast<double>(info.targetTerritory) / static_cast<double>(info.baitTerritory);
  if (pfBases > 0) {
    pctUsableBasesOnBait = static_cast<double>(onBaitBases) / static_cast<double>(pfBases);
    pctUsableBasesOnTarget = static_cast<double>(onTargetBases) / static_cast<double>(pfBases);
  }
  hsLibrarySize = estimateHsLibrarySize(selectedPairs, selectedUniquePairs);
  for (int i = 0; i < 6; ++i) hsPenalty[i] = estimateHsPenalty(hsLibrarySize, kPenaltyGoals[i]);
}

// Walks the whole target list rather than depths, because targets without coverage have no entry
// there yet must count as depth 0. Two tallies result: coverageHistogram covers all targets and
// stops at the cap, while distribution leaves out uncovered targets and grows to the deepest base.
void HsMetric::computeTargetCoverage() {
  const size_t cap = static_cast<size_t>(shared_->options.coverageCap);
  std::vector<int64_t> distribution(1024, 0);
  int64_t totalTargetBases = 0, coveredBases = 0, zeroTargets = 0, depthSum = 0;
  int64_t reached[8] = {};
  for (const auto& [contig, intervals] : *shared_->targets) {
    for (const IntervalListEntry& t : intervals) {
      const int64_t L = static_cast<int64_t>(t.end) - t.start;
      totalTargetBases += L;
      auto d = depths.find(&t);
      const bool covered = d != depths.end() &&
                           std::any_of(d->second.begin(), d->second.end(), [](uint32_t v) { return v > 0; });
      if (!covered) {
        ++zeroTargets;
        coverageHistogram[0] += L;
        continue;
      }
      coveredBases += static_cast<int64_t>(d->second.size());
      for (uint32_t depth : d->second) {
        if (depth >= distribution.size()) distribution.resize(depth + 1, 0);
        ++distribution[depth];
        ++coverageHistogram[std::min<size_t>(depth, cap)];
        depthSum += depth;
        // Levels are cumulative: a base at depth 25 counts for 1, 2, 10 and 20.
        for (int k = 0; k < 8; ++k)
          if (depth >= static_cast<uint32_t>(kThresholds[k])) ++reached[k];
      }
    }
  }
  // The divisor is the full target territory, so uncovered targets pull the mean down.
  if (coveredBases > 0)
    meanTargetCoverage = static_cast<double>(depthSum) / static_cast<double>(shared_->info.targetTerritory);
  int64_t n = 0;
  for (int64_t c : distribution) n += c;
  // Finds the depth that about 80% of bases in covered targets reach, by counting the shallowest
  // 20% upward. With 1000 bases k0 is 200; if the running count first reaches 200 at depth 15 and
  // the mean is 30, the penalty is 30 / 15 = 2. When depth 0 alone already fills the 20%, there is
  // no depth to divide by and the penalty stays 0.
  const int64_t k0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(0.2 * static_cast<double>(n))));
  if (distribution[0] < k0) {
    int64_t running = distribution[0];
    for (size_t k = 1; k < distribution.size(); ++k) {
      running += distribution[k];
      if (running >= k0) {
        fold80BasePenalty = meanTargetCoverage / static_cast<double>(k);
        break;
      }
    }
  }
  if (shared_->targetCount > 0)
    zeroCvgTargetsPct = static_cast<double>(zeroTargets) / static_cast<double>(shared_->targetCount);
  if (totalTargetBases != 0)
    for (int k = 0; k < 8; ++k)
      pctTargetBases[k] = static_cast<double>(reached[k]) / static_cast<double>(totalTargetBases);
}

// Groups targets by GC percent and compares each group's share of target bases with its share of
// total depth. The GC vector runs parallel to the contig's intervals, so both must keep the same
// order.
void HsMetric::computeGcDropout() {
  int64_t bases[101] = {}, depth[101] = {};
  for (const auto& [contig, intervals] : *shared_->targets) {
    auto gc = shared_->info.gc.find(contig);
    if (gc == shared_->info.gc.end()) continue;
    for (size_t i = 0; i < intervals.size() && i < gc->second.size(); ++i) {
      const IntervalListEntry& t = intervals[i];
      // A fraction between 0 and 1 lands in bins 0 to 100, which is why the arrays have 101 slots:
      // 0.456 goes to bin 46.
      const int bin = static_cast<int>(std::round(100 * gc->second[i]));
      bases[bin] += t.start < t.end ? t.end - t.start : 0;
      auto d = depths.find(&t);
      if (d != depths.end())
        for (uint32_t v : d->second) depth[bin] += v;  // 64-bit: deep targets do not wrap
    }
  }
  double T = 0, D = 0;
  for (int b = 0; b <= 100; ++b) {
    T += static_cast<double>(bases[b]);
    D += static_cast<double>(depth[b]);
  }
  for (int b = 0; b <= 100; ++b) {
    // A group with 10% of the target bases but 7% of the depth gives v = -3 and adds 3 to its
    // dropout. Without any depth D is 0, the division yields NaN, and the test below skips it,
    // leaving both dropouts at 0.
    const double v = (static_cast<double>(depth[b]) / D - static_cast<double>(bases[b]) / T) * 100;
    if (std::isnan(v) || v >= 0) continue;
    if (b <= 50) atDropout -= v;
    else gcDropout -= v;
  }
}

// Estimates how much extra sequencing brings the 80% depth up to goalCoverage. It searches for the
// multiple m of the current pairs at which the expected gain in unique pairs equals the gain
// needed. Returns 0 without a library size and -1 when no usable answer is found.
double HsMetric::estimateHsPenalty(int64_t librarySize, double goalCoverage) const {
  if (librarySize <= 0) return 0;
  const double Lib = static_cast<double>(librarySize);
  const double territory = static_cast<double>(shared_->info.targetTerritory);
  const double mean = territory > 0 ? static_cast<double>(onTargetFromPairBases) / territory : 0;
  const double onTarget = pfUqBasesAligned > 0
                              ? static_cast<double>(onTargetBases) / static_cast<double>(pfUqBasesAligned)
                              : 0;
  const double fold = fold80BasePenalty;
  const double P = static_cast<double>(selectedPairs), U = static_cast<double>(selectedUniquePairs);
  double goal = 0;
  bool up = false;
  if (mean > 0) {
    goal = goalCoverage / mean * fold;
    up = goal >= 1;
  }
  double m = goal, step = 1;
  bool converged = false;
  for (int i = 0; i < 10000; ++i) {
    // Unique pairs expected after m times the sequencing, relative to today's. This can never
    // exceed Lib / U, so a goal above that is not met: m climbs by 1 until the loop runs out and
    // the result is -1.
    const double u = Lib * (1 - std::exp(-(P * m) / Lib)) / U;
    if (std::fabs(u - goal) <= 0.001 * goal) {
      converged = true;
      break;
    }
    // Passing the goal turns the search around with half the step, so m closes in on it from both
    // sides.
    if ((u > goal && up) || (u < goal && !up)) {
      step /= 2;
      up = !up;
    }
    m = up ? m + step : m - step;
  }
  if (!converged || m == -1) return -1;
  if (P * m > 0) {
    // Share of the extra pairs that would be unique. With a share of 0.8, a fold of 2 and half the
    // bases on target, the penalty is 1.25 * 2 * 2 = 5.
    const double uniqueFraction = goal * U / (P * m);
    if (uniqueFraction > 0 && onTarget > 0) return (1 / uniqueFraction) * fold * (1 / onTarget);
  }
  return -1;
}

void HsMetric::debugDump() const {
  for (const auto& [contig, intervals] : *shared_->targets) {
    for (const IntervalListEntry& t : intervals) {
      auto d = depths.find(&t);
      if (d == depths.end()) continue;
      int64_t sum = 0;
      for (uint32_t v : d->second) sum += v;
      if (sum <= 0) continue;
      // Starts are zero-based and ends exclusive, so adding 1 to the start alone gives the usual
      // one-based inclusive range: 99 to 200 prints as 100-200.
      std::string line = contig + ":" + std::to_string(t.start + 1) + "-" + std::to_string(t.end) +
                         ":" + std::to_string(sum) + ":";
      for (size_t i = 0; i < d->second.size(); ++i)
        line += (i ? ", " : "") + std::to_string(d->second[i]);
      print_message("%s\n", line.c_str());
    }
  }
  std::fflush(message_stream());
}

void HsMetric::titles(std::vector<std::string>& out) const {
  out = {metricHeader({"BAIT_SET", "GENOME_SIZE", "BAIT_TERRITORY", "TARGET_TERRITORY",
                       "BAIT_DESIGN_EFFICIENCY", "TOTAL_READS", "PF_READS", "PF_UNIQUE_READS",
                       "PCT_PF_READS", "PCT_PF_UQ_READS", "PF_UQ_READS_ALIGNED",
                       "PCT_PF_UQ_READS_ALIGNED", "PF_BASES_ALIGNED", "PF_UQ_BASES_ALIGNED",
                       "ON_BAIT_BASES", "NEAR_BAIT_BASES", "OFF_BAIT_BASES", "ON_TARGET_BASES",
                       "PCT_SELECTED_BASES", "PCT_OFF_BAIT", "ON_BAIT_VS_SELECTED",
                       "MEAN_BAIT_COVERAGE", "MEAN_TARGET_COVERAGE", "PCT_USABLE_BASES_ON_BAIT",
                       "PCT_USABLE_BASES_ON_TARGET", "FOLD_ENRICHMENT", "ZERO_CVG_TARGETS_PCT",
                       "PCT_EXC_DUPE", "PCT_EXC_MAPQ", "PCT_EXC_BASEQ", "PCT_EXC_OVERLAP",
                       "PCT_EXC_OFF_TARGET", "FOLD_80_BASE_PENALTY", "PCT_TARGET_BASES_1X",
                       "PCT_TARGET_BASES_2X", "PCT_TARGET_BASES_10X", "PCT_TARGET_BASES_20X",
                       "PCT_TARGET_BASES_30X", "PCT_TARGET_BASES_40X", "PCT_TARGET_BASES_50X",
                       "PCT_TARGET_BASES_100X", "HS_LIBRARY_SIZE", "HS_PENALTY_10X",
                       "HS_PENALTY_20X", "HS_PENALTY_30X", "HS_PENALTY_40X", "HS_PENALTY_50X",
                       "HS_PENALTY_100X", "AT_DROPOUT", "GC_DROPOUT"}),
         "coverage\tcount\tbaseq_count"};
}

// Values are written by position, so their order here must follow the names in titles().
void HsMetric::lines(std::vector<std::vector<std::string>>& out) const {
  out.assign(2, {});
  const BaitSetInfo& info = shared_->info;
  std::string row = info.name;
  auto add = [&row](auto value) { row += "\t" + plain(value); };
  add(info.genomeSize);
  add(info.baitTerritory);
  add(info.targetTerritory);
  add(baitDesignEfficiency);
  for (int64_t v : {totalReads, pfReads, pfUniqueReads}) add(v);
  add(pctPfReads);
  add(pctPfUqReads);
  add(pfUqReadsAligned);
  add(pctPfUqReadsAligned);
  for (int64_t v : {pfBasesAligned, pfUqBasesAligned, onBaitBases, nearBaitBases, offBaitBases,
                    onTargetBases})
    add(v);
  for (double v : {pctSelectedBases, pctOffBait, onBaitVsSelected, meanBaitCoverage,
                   meanTargetCoverage, pctUsableBasesOnBait, pctUsableBasesOnTarget,
                   foldEnrichment, zeroCvgTargetsPct, excDupe, excMapq, excBaseq, excOverlap,
                   excOffTarget, fold80BasePenalty})
    add(v);
  for (double v : pctTargetBases) add(v);
  add(hsLibrarySize);
  for (double v : hsPenalty) add(v);
  add(atDropout);
  add(gcDropout);
  row += "\t";
  out[0].push_back(row);
  for (size_t i = 0; i < coverageHistogram.size(); ++i)
    out[1].push_back(plain(i) + "\t" + plain(coverageHistogram[i]) + "\t" +
                     plain(i < qualityHistogram.size() ? qualityHistogram[i] : 0));
}

// The metric gets a bare pointer to the builder's block, so the builder has to outlive the metrics
// it creates.
std::unique_ptr<ReadMetrics> HsMetricBuilder::create() const {
  return std::make_unique<HsMetric>(shared_.get());
}

// ------------------------------------------------------------ the algo

namespace {

// Loads one list and accepts nothing but the Picard kind, then merges its intervals before any of
// them are measured or searched.
std::unique_ptr<IntervalList> loadList(const std::string& algo, const std::string& path) {
  auto list = std::make_unique<IntervalList>();
  if (!list->load(path.c_str()))
    throw ComponentError(ErrorKind::input, algo, algo + ": cannot open interval list file " + path);
  if (list->kind != IntervalList::kPicard)
    throw ComponentError(ErrorKind::input, algo, algo + ": invalid interval list file " + path);
  list->merge();
  return list;
}

int64_t territory(const TargetView& view) {
  int64_t sum = 0;
  for (const auto& [contig, intervals] : view)
    for (const IntervalListEntry& t : intervals) sum += static_cast<int64_t>(t.end) - t.start;
  return sum;
}

}  // namespace

HsMetricAlgo::HsMetricAlgo(AlgoContext* context, int32_t argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
  // Allocated on the heap at once because the options below write through pointers into it.
  // Handing over the unique_ptr at the end leaves the block at the same address.
  auto shared = std::make_unique<HsMetricShared>();
  HsMetricOptions& opt = shared->options;
  std::string targetsPath, baitsPath;
  AlgoOptions options(*this);
  options.text("targets_list", &targetsPath).inputFile(InputRead::streams).help("Targets location interval list file");
  options.text("baits_list", &baitsPath).inputFile(InputRead::streams).help("Baits location interval list file");
  options
      .custom("clip_overlapping_reads", 1,
              [&](const char* value) {
                if (strcasecmp(value, "true") == 0) opt.clipOverlappingReads = true;
                else if (strcasecmp(value, "false") == 0) opt.clipOverlappingReads = false;
                else
                  throw std::invalid_argument(
                      name + ": clip_overlapping_reads possible values: {true, false} ");
              })
      .shows([&] { return std::string(opt.clipOverlappingReads ? "true" : "false"); })
      .help("Clip overlapping reads (default: true)");
  // A number beyond 32 bits is no number here, rather than out of range.
  options.integer("min_map_qual", &opt.minMapQual, 20, 0, 255)
      .fault(AlgoOptions::RangeFault::overflowInvalid)
      .help("Minimum read mapping quality (default: 20)");
  options.integer("min_base_qual", &opt.minBaseQual, 20, 0, 255)
      .fault(AlgoOptions::RangeFault::overflowInvalid)
      .help("Minimum base quality (default: 20)");
  options.integer("coverage_cap", &opt.coverageCap, 200, 1, 32767)
      .fault(AlgoOptions::RangeFault::overflowInvalid)
      .help("Maximum coverage limit for histogram (default: 200)");
  if (!parseOptions(options, "--targets_list targets --baits_list baits \\\n         hs_metrics.txt", argc, argv))
    return;
  openReport(options);
  if (targetsPath.empty() && baitsPath.empty())
    throw std::invalid_argument(name + ": missing options --targets_list and --baits_list");
  // One list may serve as both: a missing path takes the other's, and the file is then loaded
  // twice into separate lists.
  if (targetsPath.empty()) targetsPath = baitsPath;
  if (baitsPath.empty()) baitsPath = targetsPath;

  shared->targetList = loadList(name, targetsPath);
  shared->baitList = loadList(name, baitsPath);
  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  context->reference->getContigs(contigs, contigIndex);
  if (!shared->targetList->checkContigs(contigs, 0))
    throw std::runtime_error(name +
                             ": the contig lists in target list and reference file are not matched");
  if (!shared->baitList->checkContigs(contigs, 0))
    throw std::runtime_error(name +
                             ": the contig lists in baits list and reference file are not matched");

  BaitSetInfo& info = shared->info;
  info.name = baitSetName(baitsPath);
  for (const Contig& c : shared->baitList->header) info.genomeSize += c.length;
  shared->targets = shared->targetList->getTargets(false);
  shared->baits = shared->baitList->getTargets(false);
  shared->targetCount = shared->targetList->count;
  info.targetTerritory = territory(*shared->targets);
  info.baitTerritory = territory(*shared->baits);

  std::string bases;
  for (const auto& [contig, intervals] : *shared->targets) {
    if (intervals.empty()) continue;
    std::vector<double>& gc = info.gc[contig];
    // An interval whose contig is unknown to the reference, or that starts beyond the contig's
    // end, keeps the neutral 0.5 and so still has an entry at its index.
    gc.assign(intervals.size(), 0.5);
    auto c = contigIndex.find(contig);
    const uint32_t length = c == contigIndex.end() ? 0 : contigs[c->second].length;
    for (size_t i = 0; i < intervals.size(); ++i) {
      const uint32_t start = intervals[i].start, end = std::min(intervals[i].end, length);
      if (start >= end) continue;
      bases.assign(end - start, '\0');
      context->reference->fetch(contig.c_str(), start, end, bases.data());
      int64_t count = 0;
      // Clearing bits 0x20 and 0x04 maps C, G, c and g all to 0x43, and no other byte. Other
      // letters such as N still count in the length, so GCNN gives 0.5.
      for (char b : bases) count += (static_cast<unsigned char>(b) & 0xDB) == 0x43;
      gc[i] = static_cast<double>(count) / static_cast<double>(end - start);
    }
  }
  // Reached only after the whole block is filled in; from here on the metrics read it without
  // changing it.
  addFactory(std::make_unique<HsMetricBuilder>(std::move(shared)));
}

namespace {
TemplateAlgoBuilder<HsMetricAlgo> hsMetricBuilder("HsMetricAlgo", "Metrics");
}  // namespace
