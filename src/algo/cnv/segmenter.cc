/*
 * Splits a contig run recursively into segments of differing level. Each piece is centred, its
 * best arc is located, and a permutation test decides whether the arc stands out; the arc's two
 * edges are then tested separately, and the resulting parts go through the same steps from left to
 * right. All tests draw from one random source, so the order of tests and recursion is part of the
 * result. Pieces refer to the smoothed values of the current run, which are set only while
 * segmentRun works.
 */
#include "algo/cnv/segmenter.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "algo/cnv/cnv.h"
#include "base/message.h"

// A piece of a run under test: [start, end) of the sample's values with a
// working copy (centred once tested) and the statistics of its test.
struct Segmenter::Piece {
  Piece(const std::vector<double>& source, int start, int end, std::vector<double> values = {})
      : source(&source), start(start), end(end), count(end - start), work(std::move(values)) {
    if (work.empty()) work.assign(source.begin() + start, source.begin() + end);
  }

  // A new end beyond the old one or a new start takes a fresh copy of the
  // values; otherwise the working copy is cut.
  void resize(int newStart, int newEnd) {
    // Only a cut at the end can reuse the working copy, whose values may be centred on the old
    // mean. That does no harm, as binarySegment centres each piece again and recomputes its tss.
    if (newEnd > end || newStart != start)
      work.assign(source->begin() + newStart, source->begin() + newEnd);
    else
      work.resize(static_cast<size_t>(newEnd - newStart));
    start = newStart;
    end = newEnd;
    count = newEnd - newStart;
  }

  const std::vector<double>* source;
  int start, end, count;
  double statistic = -1;
  double tss = 0;
  std::vector<double> work;
  bool hybrid = false;
  double delta = 0;
};

// splitTest picks a row of this table from nperm and alpha, so both must be the values the table
// was built with.
Segmenter::Segmenter(const Parameters& parameters)
    : params_(parameters), boundary_(sequentialBoundary(parameters.nperm, parameters.alpha, parameters.eta)) {}

std::vector<Segment> Segmenter::segmentRun(const CopyRatios& ratios, const CopyRatios::ContigRun& run) {
  values_ = &ratios.smoothed;
  std::vector<Segment> out;
  for (auto& piece : binarySegment(std::make_unique<Piece>(ratios.smoothed, run.first, run.first + run.count)))
    out.push_back(Segment{run.name, piece->start, piece->end});
  values_ = nullptr;
  return out;
}

// A Fisher-Yates shuffle that starts from the unshuffled `source` each time, not from the previous
// permutation. The step i = 0 swaps nothing but still takes a position from the random source, so
// dropping it would shift later draws.
void Segmenter::permute(Piece& piece, const std::vector<double>& source) {
  std::copy(source.begin(), source.begin() + piece.count, piece.work.begin());
  for (int i = piece.count - 1; i >= 0; --i) {
    const int j = random_.position(i);
    if (i > j) std::swap(piece.work[i], piece.work[j]);
  }
}

std::vector<std::unique_ptr<Segmenter::Piece>> Segmenter::binarySegment(std::unique_ptr<Piece> s) {
  if (cnvDebugLevel >= 1)
    print_message("Performing segmentation on segment from %d to %d (%d probes).\n", s->start, s->end, s->count);
  std::vector<std::unique_ptr<Piece>> out;
  const Parameters& p = params_;
  // Too short for two parts of the minimum length: with a minimum of 2, three values stay whole
  // and four are tested.
  if (s->count < 2 * p.min_target_per_segment) {
    out.push_back(std::move(s));
    return out;
  }
  const int count = s->count;
  const double mean = std::accumulate(s->work.begin(), s->work.end(), 0.0) / count;
  s->tss = 0;
  for (double& v : s->work) {
    v -= mean;
    s->tss += v * v;
  }
  s->hybrid = p.mode == "hybrid" && p.nmin < count;
  // Share of the piece beyond the short arcs: kmax 25 and 260 values give 26 / 260 = 0.1.
  s->delta = static_cast<double>(p.kmax + 1) / count;

  const ArcStatistic arc = maxArcStatistic(s->work.data(), count, s->tss, p.min_target_per_segment);
  // The arc holds x(a + 1) .. x(b) relative to this piece, so both ends move up by one to give a
  // half-open range.
  auto best = std::make_unique<Piece>(*values_, s->start + arc.a + 1, s->start + arc.b + 1,
                                      std::vector<double>(s->work.begin() + arc.a + 1, s->work.begin() + arc.b + 1));
  const double ostat = std::sqrt(arc.statistic);
  // Constant values end here with an empty arc and statistic 0; the negated comparison also stops
  // a NaN.
  if (!(ostat > 0.1) || best->count == 0) {
    out.push_back(std::move(s));
    return out;
  }
  // Lowered slightly so that a permutation equal to the observed statistic but for rounding still
  // counts as reaching it.
  best->statistic = 0.99999 * arc.statistic;
  // A root of 7 or more with at least 10 values both inside and outside the arc is accepted
  // without permutations.
  if (ostat < 7 || std::min(best->count, count - best->count) < 10) {
    if (!splitTest(*s, *best, ostat)) {
      out.push_back(std::move(s));
      return out;
    }
  }

  // Copied now, because the resizes and moves below change or empty s and best.
  const int S = s->start, E = s->end, i = best->start, j = best->end;
  std::vector<std::unique_ptr<Piece>> pieces;
  auto logNew = [](int from, int to) {
    if (cnvDebugLevel >= 1) print_message("Identified new segment: %d -> %d.\n", from, to);
  };
  // An arc that reaches the end leaves one cut, at i, so no separate edge tests are needed.
  if (j == E) {
    s->resize(S, i);
    pieces.push_back(std::move(s));
    pieces.push_back(std::move(best));
  } else if (i == S) {
    s->resize(j, E);
    pieces.push_back(std::move(best));
    pieces.push_back(std::move(s));
  } else {
    // Left against middle, then middle against right. With S = 0, i = 40, j = 60, E = 100, pL =
    // 0.2 and pR = 0.001, only the cut at 60 holds and the pieces are [0, 60) and [60, 100). If
    // neither edge holds, the piece stays whole despite its significant arc.
    const double pL = changeTestPValue(i - S, best->count, s->work.data(), p.nperm, random_);
    const double pR = changeTestPValue(best->count, E - j, s->work.data() + (i - S), p.nperm, random_);
    if (pR <= p.alpha) {
      auto right = std::make_unique<Piece>(*values_, j, E);
      logNew(j, E);
      if (pL <= p.alpha) {
        logNew(S, i);
        logNew(i, j);
        s->resize(S, i);
        pieces.push_back(std::move(s));
        pieces.push_back(std::move(best));
      } else {
        logNew(S, j);
        s->resize(S, j);
        pieces.push_back(std::move(s));
      }
      pieces.push_back(std::move(right));
    } else if (pL > p.alpha) {
      out.push_back(std::move(s));
      return out;
    } else {
      logNew(i, E);
      logNew(S, i);
      best->resize(i, E);
      s->resize(S, i);
      pieces.push_back(std::move(s));
      pieces.push_back(std::move(best));
    }
  }
  // Pieces are queued left to right, which keeps the output in target order.
  for (auto& piece : pieces)
    for (auto& seg : binarySegment(std::move(piece))) out.push_back(std::move(seg));
  return out;
}

bool Segmenter::splitTest(const Piece& s, const Piece& best, double ostat) {
  const Parameters& p = params_;
  const char* mode = s.hybrid ? "Hybrid" : "Brute-force";
  int limit;
  if (s.hybrid) {
    const double p1 = tailProbability(ostat, s.count, s.delta, 100, 1e-6);
    if (p.alpha < p1) return false;
    // The analytic tail uses up p1 of alpha and the permutations get the rest: 10000 permutations,
    // alpha 0.01 and p1 0.00405 allow 59 rejections.
    limit = static_cast<int>(p.nperm * (p.alpha - p1));
  } else {
    limit = static_cast<int>(p.nperm * p.alpha);
  }
  const std::vector<int>& bdry = *boundary_;
  // Start of row `limit`; each rejection moves k one entry along. For limit 2, entries 3, 4 and 5
  // serve 0, 1 and 2 rejections.
  size_t k = static_cast<size_t>(limit) * (limit + 1) / 2;
  int rejections = 0;
  // Shuffling keeps the count and the sum of squares, so the copied tss holds for every
  // permutation.
  Piece perm(s);
  for (int np = 0; np < p.nperm; ++np) {
    permute(perm, s.work);
    const double T = s.hybrid ? maxShortArcStatistic(perm.work.data(), s.count, perm.tss, p.min_target_per_segment,
                                                     p.kmax)
                              : maxArcStatistic(perm.work.data(), s.count, perm.tss, p.min_target_per_segment)
                                    .statistic;
    if (T >= best.statistic) {
      ++rejections;
      ++k;
    }
    // Must come before the boundary lookup: one rejection beyond the limit would put k in the next
    // row.
    if (rejections > limit) {
      if (cnvDebugLevel == 2) print_message("nrej reached %d with np = %d in %s mode.\n", limit, np, mode);
      return false;
    }
    // Enough permutations with this few rejections: the split is accepted early.
    if (k < bdry.size() && np + 1 >= bdry[k]) {
      if (cnvDebugLevel == 2) print_message("seg bdry reached %d with np = %d in %s mode.\n", bdry[k], np, mode);
      return true;
    }
  }
  return true;
}
