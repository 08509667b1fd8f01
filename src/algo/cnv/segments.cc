/*
 * Runs the segmentation of one sample from copied input values to called segments. Settings are
 * stored first; prepare turns them into copy ratios and a new segmenter, which segmentAll needs,
 * and callSegments then works on the merged list.
 */
#include "algo/cnv/segments.h"

#include <algorithm>
#include <cstring>

#include "algo/cnv/cnv.h"
#include "base/message.h"

// The size is read from targets_, which is initialised before given_; the parameter has been moved
// from by then.
Segments::Segments(std::vector<const IntervalListEntry*> targets, const double* values)
    : targets_(std::move(targets)), given_(values, values + targets_.size()) {}

Segments::~Segments() = default;

// Takes effect at the next prepare, which hands cbs_ and trim_ on; only the undo rule is read
// later, by segmentAll. The mode keeps its default.
void Segments::setParameters(int al0, int nperm, int kmax, int nmin, const std::string& undoSplits, double alpha,
                             double eta, double trim, double undoPrune, double undoSD) {
  cbs_.min_target_per_segment = al0;
  cbs_.nperm = nperm;
  cbs_.kmax = kmax;
  cbs_.nmin = nmin;
  cbs_.alpha = alpha;
  cbs_.eta = eta;
  undo_ = UndoRule{undoSplits, undoPrune, static_cast<int>(undoSD)};
  trim_ = trim;
}

void Segments::prepare(bool smooth, bool log2) {
  ratios_ = prepareCopyRatios(targets_, given_.data(), smooth, log2, trim_);
  segmenter_ = std::make_unique<Segmenter>(cbs_);
}

void Segments::segmentAll() {
  const std::vector<CopyRatios::ContigRun>& runs = ratios_.runs;
  std::vector<size_t> order(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) order[r] = r;
  // All runs share one random sequence, so this order fixes their draws: chr1, chr2, chr10 are
  // processed as chr1, chr10, chr2.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::strcmp(runs[a].name.c_str(), runs[b].name.c_str()) < 0;
  });
  segmenter_->reseed();
  std::vector<std::vector<Segment>> lists(runs.size());
  for (size_t r : order) {
    if (cnvDebugLevel >= 1) print_message("Perform segmentation on contig %s.\n", runs[r].name.c_str());
    lists[r] = segmenter_->segmentRun(ratios_, runs[r]);
    undoSplits(lists[r], ratios_, undo_);
    print_message("Contig %s: number of segments: %u.\n", runs[r].name.c_str(),
                  static_cast<unsigned>(lists[r].size()));
  }
  segments_.clear();
  // Lists are indexed by run, so the result returns to the order of the runs.
  for (auto& list : lists) segments_.insert(segments_.end(), list.begin(), list.end());
  setMeanRatios(segments_, ratios_);
  print_message("Total number of segments: %u.\n", static_cast<unsigned>(segments_.size()));
}

void Segments::callSegments(double outlierCutoff, double neutralThreshold) {
  threshold_ = ::callSegments(segments_, ratios_, outlierCutoff, neutralThreshold);
}
