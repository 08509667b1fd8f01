#pragma once
// Circular binary segmentation of one sample's log2 copy ratios, one value
// per target in target order: contig by contig, a segment is split where
// the best arc (a run of consecutive values, or its complement) differs
// most from the rest, when a permutation test (with an analytic tail for
// large segments, "hybrid" mode) finds the difference significant; the
// pieces are split again. Single outlying values are first pulled towards
// their neighbours. Weak splits may then be undone ("prune" or "sdundo"),
// every segment is called gain, loss or neutral, and the segments are
// written as the segment table:
//
//   Sample<TAB>Chromosome<TAB>Start<TAB>End<TAB>Num_Probes<TAB>Segment_Mean<TAB>Segment_Call
//
// one line per segment: 1-based first base of its first target, last base
// of its last target, number of targets, 2 to the power of its mean log2
// value (six decimals), and "+", "-" or "0".
//
// A Segments is used by one thread: construct, setParameters, prepare,
// segmentAll, callSegments, then write. It owns its random source and
// shares only the immutable boundary table, so several samples (or
// several CNV runs) may be segmented on different threads at once, and
// the same values always give the same segments.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/segment_stats.h"
#include "readdata/reference/interval_list.h"

class Segments;

// A range [start, end) of the owner's values, with its working copy.
class Segment {
 public:
  // The working values are `values` when given, else a copy of the
  // owner's values from start to end.
  Segment(std::string contig, int start, int end, Segments* owner,
          std::vector<double> values = {});
  Segment(const Segment&) = default;
  // [start, end) of the owner with the parameters of `other`.
  Segment(const Segment& other, int start, int end);

  // A new end beyond the old one or a new start takes a fresh copy of the
  // owner's values; otherwise the working copy is cut.
  void resize(int start, int end);
  // The working values become `source` (count values) in an order drawn
  // from the owner's random source.
  void permute(const std::vector<double>& source);

  std::string contig;
  Segments* owner;
  int start, end, count;
  double statistic = -1;
  double tss = 0;
  std::vector<double> work;
  double meanRatio = 0;
  double sum = 0, median = 0;  // scratch of the undo methods
  bool hybrid = false;
  double delta = 0;
  int call = 0;  // 1 gain, -1 loss, 0 neutral
};

class Segments {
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
    double trim = 0.025;
    double undo_prune = 0.05;
    int undo_SD = 3;
    std::string undo_splits;  // empty, "prune" or "sdundo"
  };

  // One value per target; both are copied.
  Segments(std::vector<const IntervalListEntry*> targets, const double* values);
  virtual ~Segments();
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  void setParameters(int al0, int nperm, int kmax, int nmin, const std::string& undoSplits,
                     double alpha, double eta, double trim, double undoPrune, double undoSD);
  // Optional log2 conversion (keeps only values above 0), the contig runs,
  // optional outlier smoothing, the trimmed SD and the boundary table.
  void prepare(bool smooth, bool log2);
  // Segments every contig run (in byte order of the contig names), undoes
  // splits as asked, and sets every segment's mean ratio. Prints the
  // number of segments per contig and in total.
  void segmentAll();
  // Calls every segment gain (1), loss (-1) or neutral (0) against the
  // spread of the values of the near-neutral segments (|log2 mean ratio|
  // below `outlierCutoff`).
  void callSegments(double outlierCutoff, double neutralThreshold);

  // The segment table's header line.
  static void writeSegmentHeader(FILE* out);
  // The lines of this sample's segments, contigs in the order of
  // `contigs`; segments of other contigs are left out.
  void writeSegmentLines(FILE* out, const std::string& sample,
                         const std::vector<std::string>& contigs) const;
  // The whole table of one sample at `path`. Throws ComponentError
  // (output) naming the file when it cannot be created or written.
  void writeSegmentTable(const std::string& path, const std::string& sample,
                         const std::vector<std::string>& contigs) const;

  // Takes the stopping-boundary table of this setting (nperm, alpha,
  // eta), computed once per setting in the process and shared.
  void computeBoundary();
  // The trimmed standard deviation of the values (`trim` < 0: the field).
  double trimmedSD(double trim) const;
  void smoothOutliers();
  void pruneSplits(std::vector<std::unique_ptr<Segment>>& list);
  void sdUndoSplits(std::vector<std::unique_ptr<Segment>>& list);

  const Parameters& parameters() const { return params_; }
  int size() const { return n_; }
  const std::vector<double>& values() const { return values_; }
  const std::vector<std::unique_ptr<Segment>>& segments() const { return segments_; }
  double trimmedStandardDeviation() const { return trimmedSD_; }
  double neutralThreshold() const { return threshold_; }
  SegmentRandom& random() { return random_; }
  const std::vector<int>& boundary() const { return *boundary_; }

 private:
  friend class Segment;
  struct ContigRun {
    std::string name;
    int count;
  };

  std::vector<std::unique_ptr<Segment>> binarySegment(std::unique_ptr<Segment> s);
  // The permutation test of a split at `best` inside `s`.
  bool splitTest(const Segment& s, const Segment& best, double ostat);

  int n_;
  std::vector<const IntervalListEntry*> targets_;
  std::vector<double> source_;  // the values as given (after log2)
  std::vector<double> values_;  // smoothed by prepare()
  Parameters params_;
  double trimmedSD_ = 0;
  double threshold_ = 0;
  std::vector<std::unique_ptr<Segment>> segments_;
  std::vector<ContigRun> runs_;
  SegmentRandom random_;
  std::shared_ptr<const std::vector<int>> boundary_;
};
