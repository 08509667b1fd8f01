#pragma once
// Circular binary segmentation of one sample's copy ratios (copy_ratios.h),
// contig run by contig run: a run is split where the best arc (a run of
// consecutive values, or its complement) differs most from the rest, when a
// permutation test (with an analytic tail for large segments, "hybrid"
// mode) finds the difference significant; the pieces are split again. It
// reads the smoothed values; the statistics are in segment_stats.h. What
// happens to the segments afterwards (undo rules, calls) is
// segment_calls.h's.
//
// A Segmenter is used by one thread. It owns its random source and shares
// only the immutable boundary table, so several samples (or several CNV
// runs) may be segmented on different threads at once, and the same values
// always give the same segments.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/copy_ratios.h"
#include "algo/cnv/segment_stats.h"

class Segmenter {
 public:
  // The segmentation settings; defaults are those of the CNV options.
  struct Parameters {
    int min_target_per_segment = 2;  // al0
    double alpha = 0.01;
    int nperm = 10000;
    std::string mode = "hybrid";  // anything else: brute-force permutations
    int kmax = 25;
    int nmin = 200;
    double eta = 0.05;
  };

  // Takes the stopping-boundary table of this setting, computed once per
  // setting in the process and shared.
  explicit Segmenter(const Parameters& parameters);

  // Reseeds the random source: each sample's segmentation starts from the
  // same draws.
  void reseed() { random_.seed(); }
  // The segments of contig run `run` of `ratios`, in target order.
  std::vector<Segment> segmentRun(const CopyRatios& ratios, const CopyRatios::ContigRun& run);

  const Parameters& parameters() const { return params_; }
  SegmentRandom& random() { return random_; }
  const std::vector<int>& boundary() const { return *boundary_; }

 private:
  struct Piece;
  std::vector<std::unique_ptr<Piece>> binarySegment(std::unique_ptr<Piece> s);
  // The permutation test of a split at `best` inside `s`.
  bool splitTest(const Piece& s, const Piece& best, double ostat);
  void permute(Piece& piece, const std::vector<double>& source);

  Parameters params_;
  const std::vector<double>* values_ = nullptr;  // the smoothed values of the run's sample
  SegmentRandom random_;
  std::shared_ptr<const std::vector<int>> boundary_;
};
