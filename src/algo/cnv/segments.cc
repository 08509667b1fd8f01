#include "algo/cnv/segments.h"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstring>
#include <numeric>

#include "algo/cnv/cnv.h"
#include "base/message.h"

// ---- Segment ----

Segment::Segment(std::string contig, int start, int end, Segments* owner, std::vector<double> values)
    : contig(std::move(contig)), owner(owner), start(start), end(end), count(end - start),
      work(std::move(values)) {
  if (work.empty())
    work.assign(owner->values_.begin() + start, owner->values_.begin() + end);
}

Segment::Segment(const Segment& other, int start, int end)
    : contig(other.contig), owner(other.owner), start(start), end(end), count(end - start),
      work(owner->values_.begin() + start, owner->values_.begin() + end) {}

void Segment::resize(int newStart, int newEnd) {
  if (newEnd > end || newStart != start)
    work.assign(owner->values_.begin() + newStart, owner->values_.begin() + newEnd);
  else
    work.resize(static_cast<size_t>(newEnd - newStart));
  start = newStart;
  end = newEnd;
  count = newEnd - newStart;
}

void Segment::permute(const std::vector<double>& source) {
  std::copy(source.begin(), source.begin() + count, work.begin());
  SegmentRandom& random = owner->random_;
  for (int i = count - 1; i >= 0; --i) {
    const int j = random.position(i);
    if (i > j) std::swap(work[i], work[j]);
  }
}

// ---- Segments ----

Segments::Segments(std::vector<const IntervalListEntry*> targets, const double* values)
    : n_(static_cast<int>(targets.size())), targets_(std::move(targets)),
      source_(values, values + n_), values_(source_) {}

Segments::~Segments() = default;

void Segments::setParameters(int al0, int nperm, int kmax, int nmin, const std::string& undoSplits,
                             double alpha, double eta, double trim, double undoPrune,
                             double undoSD) {
  params_.min_target_per_segment = al0;
  params_.nperm = nperm;
  params_.kmax = kmax;
  params_.nmin = nmin;
  params_.undo_splits = undoSplits;
  params_.alpha = alpha;
  params_.eta = eta;
  params_.trim = trim;
  params_.undo_prune = undoPrune;
  params_.undo_SD = static_cast<int>(undoSD);
}

void Segments::prepare(bool smooth, bool log2) {
  if (log2) {
    std::vector<const IntervalListEntry*> kept;
    std::vector<double> logs;
    for (int i = 0; i < n_; ++i) {
      if (source_[i] > 0) {
        kept.push_back(targets_[i]);
        logs.push_back(std::log2(source_[i]));
      }
    }
    targets_ = std::move(kept);
    source_ = std::move(logs);
    values_ = source_;
    n_ = static_cast<int>(targets_.size());
  }
  runs_.clear();
  for (int i = 0; i < n_; ++i) {
    const char* contig = targets_[i]->contig;
    if (runs_.empty() || std::strcmp(runs_.back().name.c_str(), contig) != 0)
      runs_.push_back({contig, 0});
    ++runs_.back().count;
  }
  if (smooth) smoothOutliers();
  trimmedSD_ = trimmedSD(params_.trim);
  computeBoundary();
}

void Segments::computeBoundary() {
  boundary_ = sequentialBoundary(params_.nperm, params_.alpha, params_.eta);
}

double Segments::trimmedSD(double trim) const {
  if (trim < 0) trim = params_.trim;
  if (n_ < 2) return 0;
  const boost::math::normal_distribution<double> normal;
  const double a = boost::math::quantile(normal, 1 - trim);
  double integral = 0;
  for (int k = 0; k < 10000; ++k) {
    const double v = -a + a * (2 * k + 1) / 10000;
    integral += v * v * boost::math::pdf(normal, v) / (1 - 2 * trim) * 2 * a / 10000;
  }
  const double inflation = 1 / integral;
  const int keep = static_cast<int>(std::round((n_ - 1) * (1 - 2 * trim)));
  if (keep <= 0) return 0;
  std::vector<double> diffs(static_cast<size_t>(n_ - 1));
  for (int i = 0; i + 1 < n_; ++i) diffs[i] = std::fabs(values_[i + 1] - values_[i]);
  std::sort(diffs.begin(), diffs.end());
  double S = 0;
  for (int i = 0; i < keep; ++i) S += diffs[i] * diffs[i] * 0.5 / keep;
  return std::sqrt(inflation * S);
}

void Segments::smoothOutliers() {
  const double sd = trimmedSD(0.025);
  const double outlierSD = 4 * sd, smoothSD = 2 * sd;
  const int k = 10;
  std::vector<double> smoothed(values_);
  std::vector<double> window;
  int lo = 0;
  for (const ContigRun& run : runs_) {
    const int hi = lo + run.count;
    for (int i = lo; i < hi; ++i) {
      const int wlo = std::max(lo, i - k), whi = std::min(hi - 1, i + k);
      // A value without neighbours has nothing to be an outlier against.
      if (wlo == whi) continue;
      double mn = 100 * outlierSD, mx = 100 * outlierSD;
      bool close = false;
      for (int j = wlo; j <= whi && !close; ++j) {
        if (j == i) continue;
        const double d = values_[i] - values_[j];
        if (std::fabs(d) <= outlierSD) close = true;
        mn = std::min(mn, d);
        mx = std::min(mx, -d);
      }
      if (close || (mn <= 0 && mx <= 0)) continue;
      window.assign(values_.begin() + wlo, values_.begin() + whi + 1);
      std::sort(window.begin(), window.end());
      const size_t m = window.size();
      const double med = m % 2 ? window[m / 2] : (window[m / 2 - 1] + window[m / 2]) / 2;
      if (mn > 0) smoothed[i] = med + smoothSD;
      if (mx > 0) smoothed[i] = med - smoothSD;
    }
    lo = hi;
  }
  values_ = std::move(smoothed);
}

void Segments::segmentAll() {
  std::vector<int> firsts(runs_.size());
  std::vector<size_t> order(runs_.size());
  for (size_t r = 0, first = 0; r < runs_.size(); ++r) {
    firsts[r] = static_cast<int>(first);
    first += static_cast<size_t>(runs_[r].count);
    order[r] = r;
  }
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    return std::strcmp(runs_[a].name.c_str(), runs_[b].name.c_str()) < 0;
  });
  random_.seed();
  std::vector<std::vector<std::unique_ptr<Segment>>> lists(runs_.size());
  for (size_t r : order) {
    const ContigRun& run = runs_[r];
    if (cnvDebugLevel >= 1) print_message("Perform segmentation on contig %s.\n", run.name.c_str());
    auto whole = std::make_unique<Segment>(run.name, firsts[r], firsts[r] + run.count, this);
    lists[r] = binarySegment(std::move(whole));
    if (params_.undo_splits == "prune") pruneSplits(lists[r]);
    else if (params_.undo_splits == "sdundo") sdUndoSplits(lists[r]);
    print_message("Contig %s: number of segments: %u.\n", run.name.c_str(),
                  static_cast<unsigned>(lists[r].size()));
  }
  segments_.clear();
  for (auto& list : lists)
    for (auto& s : list) segments_.push_back(std::move(s));
  for (auto& s : segments_) {
    double sum = 0;
    for (int i = s->start; i < s->end; ++i) sum += values_[i];
    s->meanRatio = std::pow(2.0, sum / s->count);
  }
  print_message("Total number of segments: %u.\n", static_cast<unsigned>(segments_.size()));
}

std::vector<std::unique_ptr<Segment>> Segments::binarySegment(std::unique_ptr<Segment> s) {
  if (cnvDebugLevel >= 1)
    print_message("Performing segmentation on segment from %d to %d (%d probes).\n", s->start,
                  s->end, s->count);
  std::vector<std::unique_ptr<Segment>> out;
  const Parameters& p = params_;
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
  s->delta = static_cast<double>(p.kmax + 1) / count;

  const ArcStatistic arc = maxArcStatistic(s->work.data(), count, s->tss, p.min_target_per_segment);
  auto best = std::make_unique<Segment>(
      s->contig, s->start + arc.a + 1, s->start + arc.b + 1, this,
      std::vector<double>(s->work.begin() + arc.a + 1, s->work.begin() + arc.b + 1));
  const double ostat = std::sqrt(arc.statistic);
  if (!(ostat > 0.1) || best->count == 0) {
    out.push_back(std::move(s));
    return out;
  }
  best->statistic = 0.99999 * arc.statistic;
  if (ostat < 7 || std::min(best->count, count - best->count) < 10) {
    if (!splitTest(*s, *best, ostat)) {
      out.push_back(std::move(s));
      return out;
    }
  }

  const int S = s->start, E = s->end, i = best->start, j = best->end;
  std::vector<std::unique_ptr<Segment>> pieces;
  auto logNew = [](int from, int to) {
    if (cnvDebugLevel >= 1) print_message("Identified new segment: %d -> %d.\n", from, to);
  };
  if (j == E) {
    s->resize(S, i);
    pieces.push_back(std::move(s));
    pieces.push_back(std::move(best));
  } else if (i == S) {
    s->resize(j, E);
    pieces.push_back(std::move(best));
    pieces.push_back(std::move(s));
  } else {
    const double pL = changeTestPValue(i - S, best->count, s->work.data(), p.nperm, random_);
    const double pR =
        changeTestPValue(best->count, E - j, s->work.data() + (i - S), p.nperm, random_);
    if (pR <= p.alpha) {
      auto right = std::make_unique<Segment>(*s, j, E);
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
  for (auto& piece : pieces)
    for (auto& seg : binarySegment(std::move(piece))) out.push_back(std::move(seg));
  return out;
}

bool Segments::splitTest(const Segment& s, const Segment& best, double ostat) {
  const Parameters& p = params_;
  const char* mode = s.hybrid ? "Hybrid" : "Brute-force";
  int limit;
  if (s.hybrid) {
    const double p1 = tailProbability(ostat, s.count, s.delta, 100, 1e-6);
    if (p.alpha < p1) return false;
    limit = static_cast<int>(p.nperm * (p.alpha - p1));
  } else {
    limit = static_cast<int>(p.nperm * p.alpha);
  }
  const std::vector<int>& bdry = *boundary_;
  size_t k = static_cast<size_t>(limit) * (limit + 1) / 2;
  int rejections = 0;
  Segment perm(s);
  for (int np = 0; np < p.nperm; ++np) {
    perm.permute(s.work);
    const double T = s.hybrid ? maxShortArcStatistic(perm.work.data(), s.count, perm.tss,
                                                     p.min_target_per_segment, p.kmax)
                              : maxArcStatistic(perm.work.data(), s.count, perm.tss,
                                                p.min_target_per_segment)
                                    .statistic;
    if (T >= best.statistic) {
      ++rejections;
      ++k;
    }
    if (rejections > limit) {
      if (cnvDebugLevel == 2) print_message("nrej reached %d with np = %d in %s mode.\n", limit, np, mode);
      return false;
    }
    if (k < bdry.size() && np + 1 >= bdry[k]) {
      if (cnvDebugLevel == 2)
        print_message("seg bdry reached %d with np = %d in %s mode.\n", bdry[k], np, mode);
      return true;
    }
  }
  return true;
}
