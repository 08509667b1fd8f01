/*
 * Prints the segments of several samples as one tab-separated text table. Every sample is checked
 * for means that are not finite before the output is opened. Each sample is then written contig by
 * contig: an index gives the contig's first segment, and a walk goes on from there until the
 * contig changes, so the segments of one contig must be adjacent in the list.
 */
#include "algo/cnv/segment_table.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/cnv/text_output.h"
#include "base/error.h"

namespace {

void writeLines(FILE* out, const SampleSegments& sample, const std::vector<std::string>& contigs) {
  const std::vector<Segment>& list = *sample.segments;
  const std::vector<const IntervalListEntry*>& targets = *sample.targets;
  std::map<std::string, size_t> firstOf;
  for (size_t i = 0; i < list.size(); ++i) {
    const char* name = targets[list[i].start]->contig;
    // A change of contig marks a candidate; emplace leaves an existing key alone, so the earliest
    // index stays.
    if (i == 0 || std::strcmp(name, targets[list[i - 1].start]->contig) != 0) firstOf.emplace(name, i);
  }
  for (const std::string& contig : contigs) {
    auto it = firstOf.find(contig);
    if (it == firstOf.end()) continue;
    for (size_t i = it->second; i < list.size() && contig == targets[list[i].start]->contig; ++i) {
      const Segment& s = list[i];
      const char* call = s.call > 0 ? "+" : s.call < 0 ? "-" : "0";
      // Target starts count from 0 and ends are exclusive: first target start 99 and last target
      // end 200 print as 100 and 200. The segment's own end is exclusive too, hence s.end - 1, and
      // a segment must hold at least one target.
      std::fprintf(out, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.sample.c_str(), contig.c_str(),
                   static_cast<int>(targets[s.start]->start) + 1, static_cast<int>(targets[s.end - 1]->end),
                   s.count(), s.meanRatio, call);
    }
  }
}

// A mean that is not a number would be printed as "nan" or "inf" and read
// as a call: the table is refused whole, before anything is written.
void refuseNonFinite(const std::string& path, const SampleSegments& sample) {
  for (const Segment& s : *sample.segments) {
    if (std::isfinite(s.meanRatio)) continue;
    const IntervalListEntry& first = *(*sample.targets)[s.start];
    const IntervalListEntry& last = *(*sample.targets)[s.end - 1];
    throw ComponentError(ErrorKind::internal, "CNV",
                         format_text("The segment of sample %s at %s:%u-%u has a mean of %g; the segment table is "
                                     "not written.\n%s",
                                     sample.sample.c_str(), first.contig, first.start + 1, last.end, s.meanRatio,
                                     path.c_str()));
  }
}

}  // namespace

void writeSegmentTable(const std::string& path, const std::vector<SampleSegments>& samples,
                       const std::vector<std::string>& contigs) {
  for (const SampleSegments& s : samples) refuseNonFinite(path, s);
  TextOutput file(path);
  std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", file.get());
  for (const SampleSegments& s : samples) writeLines(file.get(), s, contigs);
  // Last, so that the table takes its final name only with all samples in it.
  file.commit();
}
