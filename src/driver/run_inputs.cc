#include "driver/run_inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/options.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/file_fingerprint.h"
#include "base/message.h"
#include "base/sysutil.h"
#include "driver/run_state.h"
#include "driver/shard_scheduler.h"
#include "readdata/align/bam_handle.h"
#include "readdata/reads/qualcal_filter.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/bases_digest.h"
#include "readdata/reference/region.h"

namespace {

// The run's contig list becomes the merged input header's (after a passing
// reference check it is in reference order), each name mapped to its
// position.
void takeInputContigs(RunState& run) {
  run.contigs = run.cache->header().contigs;
  run.contig_index.clear();
  for (size_t k = 0; k < run.contigs.size(); ++k)
    run.contig_index[run.contigs[k].name] = static_cast<int>(k);
}

// An input named twice (also by another spelling, a hard or symbolic link)
// or given together with a copy of itself would be read twice and every
// read counted twice; it is refused.
void refuseRepeatedInputs(const std::vector<std::string>& paths) {
  struct Seen {
    dev_t dev;
    ino_t ino;
    off_t size;
    const std::string* path;
  };
  std::vector<Seen> seen;
  for (const std::string& path : paths) {
    struct stat st;
    // A path that cannot be read is reported by its open.
    if (::stat(path.c_str(), &st) != 0) continue;
    for (const Seen& s : seen) {
      if (s.dev == st.st_dev && s.ino == st.st_ino)
        throw ComponentError(ErrorKind::usage, "Driver",
                             "Input file " + path + " is the same file as input " + *s.path);
      if (st.st_size > 0 && s.size == st.st_size && sameFileBytes(*s.path, path, st.st_size))
        throw ComponentError(ErrorKind::usage, "Driver",
                             "Input file " + path + " is a copy of input " + *s.path +
                                 ": the same bytes");
    }
    seen.push_back(Seen{st.st_dev, st.st_ino, S_ISREG(st.st_mode) ? st.st_size : -1, &path});
  }
}

// A --shard region that starts at or past its contig's end covers nothing:
// its part would be empty and merge without a word, losing what the shard
// was meant to hold (a typo, or a shard list made for a larger genome).
// Refused as --interval refuses an empty region, naming the option's text;
// a region partly past the end is clipped, as an interval is. False after
// the lines are printed.
bool refuseShardsPastContigEnds(const RunState& run) {
  bool covered = true;
  for (const std::string& text : run.settings.shard_texts) {
    std::string copy = text;  // cut in place by the parser
    IntervalMap regions;
    if (parseShardList(copy.data(), regions) != 1) continue;  // refused while parsing the options
    for (const auto& [name, list] : regions) {
      auto at = run.contig_index.find(name);
      if (at == run.contig_index.end() || isNoCoorContig(name.c_str())) continue;
      const Contig& contig = run.contigs[size_t(at->second)];
      const bool past = std::any_of(list.begin(), list.end(), [&](const Interval& iv) { return iv.start >= contig.length; });
      if (!past) continue;
      print_message("Empty input intervals: --shard %s covers nothing of %s, which has %u bases\n", text.c_str(),
                    name.c_str(), contig.length);
      covered = false;
    }
  }
  return covered;
}

}  // namespace

// Takes the QualCalFilters out of the filter list and loads the run's
// recalibration tables (when there are inputs), each configured by the
// first pending filter naming its path. A filter whose path was already
// named (by -q or an earlier filter) configures that one table instead of
// loading it a second time. Each table's path and what its filter changes
// of it (QualCalFilter::tableSettingsText) go to `s.table_settings`, for
// the stamp of a --shard part. Returns -1, or 1 after "Unused QualCalFilter"
// lines for filters no table took. Loading failures throw.
static int loadQualCalTables(RunState& run) {
  DriverSettings& s = run.settings;
  std::vector<std::unique_ptr<QualCalFilter>> pending;
  std::vector<std::unique_ptr<ReadFilter>> kept;
  std::vector<std::string> paths = s.table_paths;
  for (auto& f : s.read_filters) {
    if (auto* q = dynamic_cast<QualCalFilter*>(f.get())) {
      if (std::find(paths.begin(), paths.end(), q->table) == paths.end())
        paths.push_back(q->table);
      f.release();
      pending.emplace_back(q);
    } else {
      kept.push_back(std::move(f));
    }
  }
  s.read_filters = std::move(kept);
  if (!run.cache) {
    // Nothing is recalibrated: no filter is taken.
    for (const std::string& path : s.table_paths) s.table_settings.emplace_back(path, "");
  } else {
    // Each table with the filter that configures it, if any.
    std::vector<std::unique_ptr<QualCalFilter>> configuring;
    for (const std::string& path : paths) {
      configuring.emplace_back();
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if ((*it)->table != path) continue;
        configuring.back() = std::move(*it);
        pending.erase(it);
        break;
      }
      s.table_settings.emplace_back(path, configuring.back() ? configuring.back()->tableSettingsText() : "");
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      auto table = std::make_unique<QualCalTable>(paths[i], false);
      int32_t indelOff = 0;
      if (configuring[i]) {
        configuring[i]->configureTable(*table);
        indelOff = configuring[i]->indelOff;
      }
      table->load();
      s.tables.push_back(std::move(table));
      s.table_indel_off.push_back(indelOff);
    }
    if (!s.tables.empty()) run.cache->qualTransform().setTables(tableList(s), s.table_indel_off);
  }
  for (const auto& f : pending) print_message("Unused QualCalFilter for file %s\n", f->table.c_str());
  return pending.empty() ? -1 : 1;
}

// The driver's settings that change records, as a --shard part records
// them. The recalibration tables (-q, and QualCalFilter's) by their content
// with what a filter changes of each; a table holds read groups no other
// table of the run may hold, so their order is no difference. The other
// read filters as a set of those that change which reads are kept
// (readFilterSetRecord).
static std::vector<PartSetting> driverPartSettings(const DriverSettings& s) {
  PartSetting tables{"-q", true, {}};
  for (const auto& [path, settings] : s.table_settings) {
    const std::vector<std::string> fingerprint = fileFingerprints({path});
    if (fingerprint.empty()) continue;
    tables.values.push_back(fingerprint[0] + (settings.empty() ? "" : "," + settings));
  }
  std::sort(tables.values.begin(), tables.values.end());
  std::vector<const ReadFilter*> filters;
  for (const auto& f : s.read_filters) filters.push_back(f.get());
  return {tables, PartSetting{"--read_filter", false, readFilterSetRecord(filters)},
          PartSetting{"--skip_no_coor", false, {s.skip_no_coor ? "true" : "false"}}};
}

// The --interval list as a --shard part records it: a digest of its
// regions as padded and merged, clipped to their contigs (a whole contig
// named alone or by its range is one region), and what they cover.
static void partIntervals(RunState& run) {
  const DriverSettings& s = run.settings;
  std::string text;
  IntervalSpan span;
  span.known = true;
  std::vector<std::string> regions;
  for (const auto& [contig, list] : s.interval_map) {
    const auto at = run.contig_index.find(contig);
    const uint64_t length = at == run.contig_index.end() ? UINT64_MAX : run.contigs[size_t(at->second)].length;
    for (const Interval& iv : list) {
      const uint64_t end = std::min<uint64_t>(iv.end, length);
      if (iv.start >= end) continue;
      text += contig + "\t" + std::to_string(iv.start) + "\t" + std::to_string(end) + "\n";
      ++span.count;
      span.bases += end - iv.start;
      if (regions.size() <= kSpanRegionsListed)
        regions.push_back(contig + ":" + std::to_string(iv.start + 1) + "-" + std::to_string(end));
    }
  }
  if (regions.size() <= kSpanRegionsListed) span.regions = std::move(regions);
  run.context.part_intervals = textDigest(text);
  run.context.part_interval_span = std::move(span);
}

// Opens the reference, the alignment inputs with their indexes, the main
// read cache with the run's filters and recalibration tables, then fixes
// the contig list.
int openRunInputs(RunState& run) {
  DriverSettings& s = run.settings;
  if (!s.reference_path.empty()) {
    // Throws a ComponentError that says why; the caller reports it and
    // ends the run with status 1.
    s.reference = std::make_unique<FASTAHandle>(s.reference_path.c_str());
    run.context.reference = s.reference.get();
  }
  refuseRepeatedInputs(s.input_paths);
  if (!s.input_paths.empty()) {
    std::vector<std::string>& sizes = run.summary["input file size"];
    for (const std::string& path : s.input_paths)
      sizes.push_back(std::to_string(static_cast<long>(file_size(path.c_str()))));
  }
  for (const std::string& path : s.input_paths) {
    std::unique_ptr<BAMHandle> h(openBamInput(path, run.context.reference, true));
    if (!h->setOptions(s.format_options)) return 1;
    if (!h->hasReadCount()) ++run.uncountedInputs;
    run.inputs.push_back(std::move(h));
  }
  for (const auto& h : run.inputs) s.input_handles.push_back(h.get());
  if (!s.input_handles.empty()) {
    // Header faults are printed by the merge, which then throws.
    run.cache = std::make_unique<ReadCache>(s.input_handles);
    run.context.cache = run.cache.get();
  }
  if (int status = loadQualCalTables(run); status >= 0) return status;
  if (run.cache) {
    if (!s.read_filters.empty()) {
      std::vector<ReadFilter*> filters;
      for (const auto& f : s.read_filters) filters.push_back(f.get());
      run.cache->setFilters(filters);
    }
  }
  run.context.intervals = s.interval_list.get();
  if (s.mode == kModeNonTraversal) return -1;

  if (s.reference) s.reference->getContigs(run.contigs, run.contig_index);
  // A region text naming an unknown contig: the reader's line names only
  // the contig, so name the option and the text the user gave too.
  auto intervalContigsKnown = [&](int32_t mode) {
    if (s.interval_list->checkContigs(run.contigs, mode)) return true;
    if (s.interval_list->path.empty() && !s.interval_texts.empty())
      print_message("%s", KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", "driver", "interval",
                                             s.interval_texts.back().c_str())
                              .c_str());
    return false;
  };
  if (run.cache) {
    if (s.reference) {
      if (run.cache->header().checkReference(run.contigs, s.reference_path) < 0) return 1;
      if (s.interval_list && !intervalContigsKnown(0)) return 1;
    }
    takeInputContigs(run);
    if (s.interval_list && !intervalContigsKnown(1)) return 1;
  }
  // A shard on a contig the run does not know would traverse nothing and
  // the run would end as if it had succeeded.
  bool shardsKnown = true;
  for (const auto& [name, regions] : s.shard_map) {
    if (run.contig_index.count(name) || isNoCoorContig(name.c_str())) continue;
    // The run's contigs are the inputs' once they are read: a contig of the
    // reference that no input names holds no reads to traverse.
    std::vector<Contig> referenceContigs;
    std::map<std::string, int> referenceIndex;
    if (s.reference && run.cache) s.reference->getContigs(referenceContigs, referenceIndex);
    if (referenceIndex.count(name))
      print_message(error_format("Shard: Contig %s is in the reference but in no input file\n"), name.c_str());
    else
      print_message(error_format("Shard: Contig %s is not present in reference\n"), name.c_str());
    shardsKnown = false;
  }
  if (!shardsKnown) return 1;
  if (!refuseShardsPastContigEnds(run)) return 1;
  if (s.mode == kModeShardedTraversal) {
    run.context.shard_regions = resolveShardRegions(run.contigs, s.shard_map);
    run.context.reference_digest = referenceDigest(run.contigs);
    // Inputs and tables by their content, so that parts of one job whose
    // files sit at per-task paths are one run's; two windows of each file.
    // In any order: the reads of all inputs are traversed together.
    run.context.part_inputs = fileFingerprints(s.input_paths);
    std::sort(run.context.part_inputs.begin(), run.context.part_inputs.end());
    run.context.part_driver_settings = driverPartSettings(s);
    // The reference's bases: parts of references that agree in their
    // contigs but not in their bases give other records. One read of the
    // reference, on the run's threads.
    if (s.reference) {
      std::vector<Contig> contigs;
      std::map<std::string, int> index;
      s.reference->getContigs(contigs, index);
      run.context.reference_bases = referenceBasesDigest(*s.reference, contigs, s.thread_count);
    }
    run.context.part_intervals = "all";
    run.context.part_interval_span = IntervalSpan{};
    if (s.interval_list) partIntervals(run);
  }
  return -1;
}

std::vector<const QualCalTable*> tableList(const DriverSettings& s) {
  std::vector<const QualCalTable*> tables;
  for (const auto& t : s.tables) tables.push_back(t.get());
  return tables;
}

long indexedReadCount(const RunState& run) {
  if (run.uncountedInputs > 0) return -1;
  long n = 0;
  for (const auto& h : run.inputs) n += static_cast<long>(h->getIndexedReadCount());
  return n;
}

void closeRunInputs(RunState& run) {
  DriverSettings& s = run.settings;
  // The cache borrows the inputs and the filters: it goes first.
  run.context.cache = nullptr;
  run.cache.reset();
  s.tables.clear();  // every cache borrowed them
  s.table_settings.clear();
  s.table_indel_off.clear();
  s.input_handles.clear();
  for (auto& input : run.inputs) input.reset();  // input order
  run.inputs.clear();
  s.read_filters.clear();
  run.contigs.clear();  // the names belong to the reference or the cache
  run.contig_index.clear();
  run.context.reference = nullptr;
  if (s.reference) releaseCramReference(s.reference.get());
  s.reference.reset();
  run.context.intervals = nullptr;
  s.interval_list.reset();
}
