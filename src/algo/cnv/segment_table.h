#pragma once
// The segment table, the output of a copy-number call: one header line,
//
//   Sample<TAB>Chromosome<TAB>Start<TAB>End<TAB>Num_Probes<TAB>Segment_Mean<TAB>Segment_Call
//
// then, sample by sample, one line per segment: 1-based first base of its
// first target, last base of its last target, number of targets, 2 to the
// power of its mean log2 value (six decimals), and "+", "-" or "0".

#include <string>
#include <vector>

#include "algo/cnv/copy_ratios.h"

// One sample's segments over its targets; both borrowed.
struct SampleSegments {
  std::string sample;
  const std::vector<const IntervalListEntry*>* targets;
  const std::vector<Segment>* segments;
};

// Writes the table of `samples` at `path` (a temporary name moved into
// place when complete), each sample's contigs in the order of `contigs`;
// segments on other contigs are left out. Throws ComponentError (output)
// naming the file when it cannot be created or written, and (internal)
// naming the segment and the file, with nothing written, when a segment's
// mean is not a finite number.
void writeSegmentTable(const std::string& path, const std::vector<SampleSegments>& samples,
                       const std::vector<std::string>& contigs);
