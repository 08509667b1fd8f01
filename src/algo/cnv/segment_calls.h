#pragma once
// What becomes of a sample's segments (copy_ratios.h) once a segmenter has
// made them: weak splits undone within a contig ("prune": merge the runs of
// segments whose merged fit loses least, while the loss stays within the
// given fraction; "sdundo": merge neighbours whose medians lie closer than a
// number of trimmed SDs), the mean ratio of every segment, and the call of
// every segment as gain, loss or neutral. Nothing here depends on how the
// segments were found. Plain functions over their arguments.

#include <string>
#include <vector>

#include "algo/cnv/copy_ratios.h"

// The undo rule of the CNV options: `mode` empty (none), "prune" (with
// `prune` the allowed fraction of lost fit) or "sdundo" (with `sd` trimmed
// SDs).
struct UndoRule {
  std::string mode;
  double prune = 0.05;
  int sd = 3;
};

// Applies `rule` to the segments of one contig (in target order), on the
// smoothed values of `ratios`.
void undoSplits(std::vector<Segment>& contigSegments, const CopyRatios& ratios, const UndoRule& rule);
void pruneSplits(std::vector<Segment>& contigSegments, const CopyRatios& ratios, double prune);
void sdUndoSplits(std::vector<Segment>& contigSegments, const CopyRatios& ratios, int sd);

// Sets every segment's mean ratio: 2 to the mean of its smoothed values.
void setMeanRatios(std::vector<Segment>& segments, const CopyRatios& ratios);

// Calls every segment gain (1), loss (-1) or neutral (0) against the spread
// of the values of the near-neutral segments (|log2 mean ratio| below
// `outlierCutoff`), those farther than `neutralThreshold` of their SDs from
// their mean left out; returns that threshold (the sample's trimmed SD when
// fewer than two values remain).
double callSegments(std::vector<Segment>& segments, const CopyRatios& ratios, double outlierCutoff,
                    double neutralThreshold);
