#pragma once
// The segmentation of one sample's log2 copy ratios, one value per target
// in target order, from its three parts: the values prepared (copy_ratios.h),
// segmented contig by contig (segmenter.h), weak splits undone and every
// segment called gain, loss or neutral (segment_calls.h). segment_table.h
// writes the result.
//
// A Segments is used by one thread: construct, setParameters, prepare,
// segmentAll, callSegments. Several may run on different threads at once.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/copy_ratios.h"
#include "algo/cnv/segment_calls.h"
#include "algo/cnv/segmenter.h"
#include "readdata/reference/interval_list.h"

class Segments {
 public:
  // One value per target; both are copied.
  Segments(std::vector<const IntervalListEntry*> targets, const double* values);
  ~Segments();
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  void setParameters(int al0, int nperm, int kmax, int nmin, const std::string& undoSplits, double alpha, double eta,
                     double trim, double undoPrune, double undoSD);
  // Optional log2 conversion (keeps only values above 0), the contig runs,
  // optional outlier smoothing, the trimmed SD and the segmenter with its
  // boundary table.
  void prepare(bool smooth, bool log2);
  // Segments every contig run (in byte order of the contig names, from one
  // reseeded random source), undoes splits as asked, and sets every
  // segment's mean ratio. Prints the number of segments per contig and in
  // total.
  void segmentAll();
  // Calls every segment (segment_calls.h).
  void callSegments(double outlierCutoff, double neutralThreshold);

  const Segmenter::Parameters& parameters() const { return cbs_; }
  const CopyRatios& ratios() const { return ratios_; }
  // The smoothed values, as segmentation sees them.
  const std::vector<double>& values() const { return ratios_.smoothed; }
  const std::vector<Segment>& segments() const { return segments_; }
  double trimmedStandardDeviation() const { return ratios_.trimmedSD; }
  double neutralThreshold() const { return threshold_; }
  // The segmenter's; prepare() makes the segmenter.
  SegmentRandom& random() { return segmenter_->random(); }
  const std::vector<int>& boundary() const { return segmenter_->boundary(); }

 private:
  std::vector<const IntervalListEntry*> targets_;
  std::vector<double> given_;
  Segmenter::Parameters cbs_;
  UndoRule undo_;
  double trim_ = 0.025;
  CopyRatios ratios_;
  std::unique_ptr<Segmenter> segmenter_;
  std::vector<Segment> segments_;
  double threshold_ = 0;
};
