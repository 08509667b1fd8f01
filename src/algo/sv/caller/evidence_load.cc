/*
 * Reads the evidence lines of each contig into PointMu records and derives what the caller needs
 * from them: the read-support minimum and the numbered work list. Contigs are loaded as pool
 * tasks, window by window, each with its own reader copy and its own part; the parts are then
 * joined in contig order, so the result does not depend on the threads. Damaged or repeated lines
 * stop the load with an error, while weak records are dropped silently when synMode is not 0.
 */
#include "algo/sv/caller/evidence_load.h"

#include <algorithm>

#include "algo/sv/evidence_files.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/error_format.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

// A given min_mapQ wins in every mode. The fallback of -1 lets through any record that has reads,
// because keepRecord's mean is never negative.
float evidenceMapqThreshold(const SVParam& params) {
  if (params.min_mapQ_given) return static_cast<float>(params.min_mapQ);
  return params.syn_mode == 0 ? 6.0f : -1.0f;
}

namespace {

// The record of one data line, read whole (a damaged line is refused, not
// dropped: the caller's answer would change without a word).
PointMu recordOf(const VCFLine& line, const std::string& file) {
  const DataLineFields d = readDataLine(line, file);
  PointMu r;
  // Line positions count from 0 and record positions from 1: line.pos 99 becomes 100.
  r.pos = static_cast<int32_t>(line.pos + 1);
  r.end = static_cast<int32_t>(line.end + 1);
  r.side = d.type;
  r.ref.assign(d.ref);
  r.alt.assign(d.alt);
  r.readCount = static_cast<int32_t>(d.rct);
  r.totalMapq = static_cast<int32_t>(d.tmapq);
  r.depth = static_cast<int32_t>(d.rd);
  return r;
}

// A breakpoint is written once; the same line twice would count its reads
// twice.
void refuseRepeatedLines(std::vector<const VCFLine*> lines, const std::string& file) {
  // Sorting brings equal positions together, so only lines within such a run are compared. The
  // vector is taken by value, which leaves the caller's order alone.
  std::stable_sort(lines.begin(), lines.end(), [](const VCFLine* a, const VCFLine* b) { return a->pos < b->pos; });
  for (size_t i = 0; i < lines.size(); ++i)
    for (size_t j = i + 1; j < lines.size() && lines[j]->pos == lines[i]->pos; ++j)
      if (sameEvidenceLine(*lines[i], *lines[j]))
        throw ComponentError(ErrorKind::input, "SV caller",
                             KORV_ERROR_MESSAGE("Repeated data line at %s:%u in %s", lines[i]->text,
                                                lines[i]->pos + 1, file.c_str()));
}

bool keepRecord(const PointMu& r, int32_t synMode, float threshold) {
  if (synMode != 0) return true;
  // Without supporting reads the mean has no value: no evidence.
  if (r.readCount == 0) return false;
  const float mean = static_cast<float>(static_cast<uint32_t>(r.totalMapq)) /
                     static_cast<float>(static_cast<uint32_t>(r.readCount));
  // The mean must exceed the threshold: at 6, a total of 25 over 4 reads (6.25) is kept and 24
  // over 4 (6.0) is dropped.
  return mean > threshold;
}

// Records gather in runs of fixed capacity (nothing moves while the count
// is unknown) and move once into a vector of the exact size.
struct ContigLoad {
  static constexpr size_t kRun = 16384;
  std::vector<std::vector<PointMu>> runs;
  size_t count = 0;
  int64_t lines = 0;

  void add(PointMu&& r) {
    // A full run is left as it is and a new one opened, so 40000 records fill runs of 16384, 16384
    // and 7232.
    if (runs.empty() || runs.back().size() == kRun) {
      runs.emplace_back();
      runs.back().reserve(kRun);
    }
    runs.back().push_back(std::move(r));
    ++count;
  }
};

void loadContig(VCFCache& reader, const Contig& contig, int32_t synMode, float threshold, ContigLoad& out) {
  reader.setContig(contig.name);
  std::vector<const VCFLine*> lines;
  // The 64-bit counter cannot wrap near the top of the 32-bit range, where the window end is
  // capped.
  for (uint64_t w = contig.start; w < contig.length; w += kEvidenceWindow) {
    const uint32_t start = static_cast<uint32_t>(w);
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(w + kEvidenceWindow, 0xffffffffu));
    reader.advance(start, end);
    lines.clear();
    reader.fetch(start, end, lines);
    // A fetch can also return lines that reach in from before the window. Each line belongs to the
    // window it starts in, so keeping them here would load them twice.
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const VCFLine* l) { return l->pos < start; }),
                lines.end());
    // Checking one window at a time is enough, since identical lines start at the same position
    // and so fall into the same window.
    refuseRepeatedLines(lines, reader.path());
    for (const VCFLine* line : lines) {
      // Counted before the filter, so linesRead includes dropped records.
      ++out.lines;
      PointMu r = recordOf(*line, reader.path());
      if (keepRecord(r, synMode, threshold)) out.add(std::move(r));
    }
  }
}

}  // namespace

EvidenceLoad loadEvidence(VCFCache& data, const std::vector<Contig>& contigs, int32_t synMode,
                          float mapqThreshold, thread_coop* pool) {
  std::vector<ContigLoad> parts(contigs.size());
  {
    coop_task_group group(pool);
    group.parallel_chunks(contigs.size(), 1, [&](size_t first, size_t end) {
      for (size_t i = first; i < end; ++i) {
        VCFCache reader(data);
        loadContig(reader, contigs[i], synMode, mapqThreshold, parts[i]);
      }
    });
  }
  EvidenceLoad load;
  for (size_t i = 0; i < contigs.size(); ++i) {
    load.linesRead += parts[i].lines;
    ContigLoad& part = parts[i];
    // A contig with no kept record gets no map entry, and so no number in indexEvidenceContigs.
    if (part.count == 0) continue;
    std::vector<PointMu>& into = load.evidence[contigs[i].name];
    into.reserve(into.size() + part.count);
    for (std::vector<PointMu>& run : part.runs) {
      for (PointMu& r : run) into.push_back(std::move(r));
      // Swapping with an empty vector frees the run at once; clear() would hold its memory until
      // the end of the merge.
      std::vector<PointMu>().swap(run);
    }
  }
  return load;
}

// The bound is exclusive: with `above` 3, records count from 4 reads up.
int64_t countEvidenceAbove(const EvidenceMap& evidence, int32_t above) {
  int64_t n = 0;
  for (const auto& [contig, records] : evidence)
    for (const PointMu& r : records) n += r.readCount > above;
  return n;
}

// The steps are exclusive too: 100000 records give 3, 100001 give 5.
int32_t adaptiveMinReadSupport(int64_t n) {
  if (n > 1800000) return 12;
  if (n > 1500000) return 10;
  if (n > 1000000) return 7;
  if (n > 100000) return 5;
  return 3;
}

// Values of -1000 and below mean that no minimum was set; -999 is already taken as given.
int32_t settleMinReadSupport(int32_t adaptive, int32_t callerMinReadSupport) {
  return callerMinReadSupport > -1000 ? callerMinReadSupport : adaptive;
}

// Numbers follow the name order of the evidence map, not the order of `contigs`: chr1, chr2, chr10
// become 0, 2, 1. With an empty `workList` at the start, each number is the contig's index in it.
void indexEvidenceContigs(const std::vector<Contig>& contigs, const EvidenceMap& evidence,
                          std::map<std::string, int32_t>& numbers, std::vector<Contig>& workList) {
  std::map<std::string, size_t> listed;
  for (size_t i = 0; i < contigs.size(); ++i) listed.emplace(contigs[i].name, i);
  for (const auto& [name, records] : evidence) {
    auto it = listed.find(name);
    if (it == listed.end()) continue;
    numbers[name] = static_cast<int32_t>(workList.size());
    workList.push_back(contigs[it->second]);
  }
}
