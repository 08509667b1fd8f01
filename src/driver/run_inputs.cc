#include "driver/run_inputs.h"

#include <cstdio>
#include <memory>
#include <string>

#include "base/error_format.h"
#include "base/sysutil.h"
#include "driver/run_state.h"
#include "driver/shard_scheduler.h"
#include "readdata/align/bam_handle.h"
#include "readdata/reads/read_cache.h"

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

}  // namespace

// Opens the reference, the alignment inputs with their indexes and the main
// read cache with the run's filters, then fixes the contig list. Tables for
// recalibration on read are refused: their reader does not exist yet.
int openRunInputs(RunState& run) {
  DriverSettings& s = run.settings;
  if (!s.table_paths.empty()) {
    fprintf(stderr, "Recalibration on read (-q %s) is not supported yet\n",
            s.table_paths.front().c_str());
    return 1;
  }
  if (!s.reference_path.empty()) {
    // Throws a ComponentError that says why; the caller reports it and
    // ends the run with status 1.
    s.reference = std::make_unique<FASTAHandle>(s.reference_path.c_str());
    run.context.reference = s.reference.get();
  }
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
    if (!s.read_filters.empty()) {
      std::vector<ReadFilter*> filters;
      for (const auto& f : s.read_filters) filters.push_back(f.get());
      run.cache->setFilters(filters);
    }
  }
  run.context.intervals = s.interval_list.get();
  if (s.mode == kModeNonTraversal) return -1;

  if (s.reference) s.reference->getContigs(run.contigs, run.contig_index);
  if (run.cache) {
    if (s.reference) {
      if (run.cache->header().checkReference(run.contigs, 0) < 0) return 1;
      if (s.interval_list && !s.interval_list->checkContigs(run.contigs, 0)) return 1;
    }
    takeInputContigs(run);
    if (s.interval_list && !s.interval_list->checkContigs(run.contigs, 1)) return 1;
  }
  // A shard on a contig the run does not know would traverse nothing and
  // the run would end as if it had succeeded.
  bool shardsKnown = true;
  for (const auto& [name, regions] : s.shard_map) {
    if (run.contig_index.count(name) || isNoCoorContig(name.c_str())) continue;
    std::fprintf(stderr, error_format("Shard: Contig %s is not present in reference\n"), name.c_str());
    shardsKnown = false;
  }
  if (!shardsKnown) return 1;
  return -1;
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
