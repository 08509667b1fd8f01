#pragma once
// One sample's log2 copy ratios, one value per target in target order, as
// segmentation and the calls take them: the values as given, a copy with
// single outlying values pulled towards their neighbours, the runs of
// targets on one contig and the sample's noise level (the trimmed standard
// deviation of neighbouring differences). Also the segment, a run of
// consecutive targets of one contig, that the segmenter makes and the calls
// label. Plain data: one thread at a time.

#include <string>
#include <vector>

#include "readdata/reference/interval_list.h"

struct CopyRatios {
  struct ContigRun {
    std::string name;
    int first = 0;  // index of its first target
    int count = 0;
  };
  std::vector<const IntervalListEntry*> targets;  // borrowed
  std::vector<double> values;                     // as given (after log2)
  std::vector<double> smoothed;                   // what segmentation sees
  std::vector<ContigRun> runs;                    // in target order
  double trimmedSD = 0;

  int size() const { return static_cast<int>(values.size()); }
};

// Targets [start, end) of a CopyRatios.
struct Segment {
  std::string contig;
  int start = 0, end = 0;
  double meanRatio = 0;  // 2 to the mean of the smoothed values
  int call = 0;          // 1 gain, -1 loss, 0 neutral

  int count() const { return end - start; }
};

// `values` has one entry per target. With `log2`, only values above 0 are
// kept, as their log2; with `smooth`, single outliers (more than 4 trimmed
// SDs from every neighbour within 10 targets of their contig) are set 2 SDs
// from the median of those neighbours. trimmedSD is taken with `trim` after
// smoothing.
CopyRatios prepareCopyRatios(std::vector<const IntervalListEntry*> targets, const double* values, bool smooth,
                             bool log2, double trim);

// The standard deviation of `values` estimated from the differences of
// neighbours, the largest 2 * trim of them left out and the estimate
// corrected for the trimming of a normal sample; 0 for fewer than two
// values. trim 0 (or so small that 1 - trim is 1) trims nothing.
double trimmedStandardDeviation(const std::vector<double>& values, double trim);
