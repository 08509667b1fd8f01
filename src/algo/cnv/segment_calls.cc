// The undo methods of a contig's segments, the gain/loss calls and the
// segment table (the Segments parts after the recursion; segments.h).

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "algo/cnv/cnv.h"
#include "algo/cnv/order_stats.h"
#include "algo/cnv/segments.h"
#include "base/error.h"
#include "base/message.h"

void Segments::pruneSplits(std::vector<std::unique_ptr<Segment>>& list) {
  const size_t K = list.size();
  if (K <= 1) return;
  double Q = 0;
  for (int i = list.front()->start; i < list.back()->end; ++i) Q += values_[i] * values_[i];
  double explained = 0;
  for (auto& s : list) {
    s->sum = 0;
    for (int i = s->start; i < s->end; ++i) s->sum += values_[i];
    explained += s->sum * s->sum / s->count;
  }
  const double W = Q - explained;
  const double c = params_.undo_prune;
  bool stopped = false;
  int chosen = -1, runLength = 1;
  for (size_t j = 1; j < K && !stopped; ++j) {
    double e = (1 + 2 * c) * W;
    for (size_t k = 0; k + j < K; ++k) {
      double sum = 0, count = 0, others = explained;
      for (size_t m = k; m <= k + j; ++m) {
        sum += list[m]->sum;
        count += list[m]->count;
        others -= list[m]->sum * list[m]->sum / list[m]->count;
      }
      const double Wk = Q - (others + sum * sum / count);
      if (Wk < e) {
        e = Wk;
        chosen = static_cast<int>(k);
        runLength = static_cast<int>(j);
      }
    }
    if (e / W > 1 + c) stopped = true;
  }
  if (!stopped || chosen < 0) return;
  if (cnvDebugLevel >= 1) print_message("Skip segments %d - %d.\n", chosen + 1, chosen + runLength);
  list[chosen]->resize(list[chosen]->start, list[chosen + runLength]->end);
  list.erase(list.begin() + chosen + 1, list.begin() + chosen + runLength + 1);
}

void Segments::sdUndoSplits(std::vector<std::unique_ptr<Segment>>& list) {
  if (list.size() <= 1) return;
  const double limit = params_.undo_SD * trimmedSD_;
  for (auto& s : list) s->median = medianOfCopy(values_.data() + s->start, s->count);
  while (list.size() > 1) {
    size_t at = 0;
    double d = std::fabs(list[0]->median - list[1]->median);
    for (size_t i = 1; i + 1 < list.size(); ++i) {
      const double di = std::fabs(list[i]->median - list[i + 1]->median);
      if (di < d) {
        d = di;
        at = i;
      }
    }
    if (!(d < limit)) break;
    Segment& first = *list[at];
    first.resize(first.start, list[at + 1]->end);
    first.median = medianOfCopy(values_.data() + first.start, first.count);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
}

void Segments::callSegments(double outlierCutoff, double neutralThreshold) {
  // Values of near-neutral segments on either side of 0: a loss is as far
  // from neutral as a gain.
  std::vector<double> neutral;
  for (const auto& s : segments_) {
    if (std::fabs(std::log2(s->meanRatio)) < outlierCutoff)
      neutral.insert(neutral.end(), source_.begin() + s->start, source_.begin() + s->end);
  }
  double mu = 0, sigma = 0;
  if (!neutral.empty()) {
    for (double v : neutral) mu += v;
    mu /= static_cast<double>(neutral.size());
  }
  if (neutral.size() >= 2) sigma = standardDeviation(neutral.data(), static_cast<int64_t>(neutral.size()));
  std::vector<double> kept;
  for (double v : neutral)
    if (std::fabs(v - mu) < neutralThreshold * sigma) kept.push_back(v);
  // Fewer than two values have no spread: the sample's own noise level
  // (the trimmed SD of neighbouring differences) stands in.
  double t = kept.size() >= 2 ? standardDeviation(kept.data(), static_cast<int64_t>(kept.size()))
                              : trimmedSD_;
  if (!std::isfinite(t)) t = trimmedSD_;
  threshold_ = t;
  if (cnvDebugLevel == 2)
    print_message("Neutral count %d with mean %g and variance %g.\n", static_cast<int>(neutral.size()),
                  mu, sigma);
  if (cnvDebugLevel >= 1) print_message("Filtering threshold to call variant: %g.\n", t);
  for (auto& s : segments_) {
    const double x = std::log2(s->meanRatio);
    s->call = x < -t ? -1 : x > t ? 1 : 0;
  }
}

void Segments::writeSegmentHeader(FILE* out) {
  fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", out);
}

void Segments::writeSegmentLines(FILE* out, const std::string& sample,
                                 const std::vector<std::string>& contigs) const {
  std::map<std::string, size_t> firstOf;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const char* name = targets_[segments_[i]->start]->contig;
    if (i == 0 || std::strcmp(name, targets_[segments_[i - 1]->start]->contig) != 0)
      firstOf.emplace(name, i);
  }
  for (const std::string& contig : contigs) {
    auto it = firstOf.find(contig);
    if (it == firstOf.end()) continue;
    for (size_t i = it->second;
         i < segments_.size() && contig == targets_[segments_[i]->start]->contig; ++i) {
      const Segment& s = *segments_[i];
      const char* call = s.call > 0 ? "+" : s.call < 0 ? "-" : "0";
      fprintf(out, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.c_str(), contig.c_str(),
              static_cast<int>(targets_[s.start]->start) + 1,
              static_cast<int>(targets_[s.end - 1]->end), s.count, s.meanRatio, call);
    }
  }
}

void Segments::writeSegmentTable(const std::string& path, const std::string& sample,
                                 const std::vector<std::string>& contigs) const {
  FILE* out = fopen(path.c_str(), "w");
  if (!out)
    throw ComponentError(ErrorKind::output, "CNV",
                         "cannot open file " + path + ", " + errno_text(errno));
  writeSegmentHeader(out);
  writeSegmentLines(out, sample, contigs);
  const bool failed = ferror(out) != 0;
  const int err = errno;
  if (fclose(out) != 0 || failed)
    throw ComponentError(ErrorKind::output, "CNV",
                         "cannot write file " + path + ", " + errno_text(failed ? err : errno));
}
