/*
 * Runs a set of metrics over the reads of a traversal and writes their tables into one report.
 * Each engine makes its own metrics from the shared factories, feeds them the reads of its windows
 * and hands them over in a Result, which merge adds to the algo's own metrics by position. The
 * report and factories therefore have to be set up before an engine begins, and done has to come
 * after the last merge. A read that spans several windows is counted once, through the filter on
 * its start position in process.
 */
#include "algo/metrics/read_metrics_algo.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <stdexcept>

#include "algo/options.h"
#include "base/error.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/region.h"

ReadMetricsAlgo::ReadMetricsAlgo(AlgoContext* context, const char* name) : Algo(context, name) {
  modes = 1u << kModeTraversal;
}

ReadMetricsAlgo::~ReadMetricsAlgo() = default;

bool ReadMetricsAlgo::parseOptions(AlgoOptions& options, const char* operands, int32_t argc,
                                   char** argv) {
  options.usage("-i input.bam -r reference.fasta", operands)
      .unknownText(": invalid option ?")  // getopt_long has named the word
      .refuseDashOperands();
  return options.parse(argc, argv);
}

// Both inputs are checked before the report is created, so a run refused for a missing one makes
// no temporary file.
void ReadMetricsAlgo::openReport(const AlgoOptions& options) {
  const char* output = options.output();
  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference"
                                                       : ": missing reference and bam input"));
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  report_ = std::make_unique<MetricsReport>(name, output);
  report_->create();
}

// Keeps metrics[i] the product of factories[i]; engines create theirs in the same order, which
// lets mergeMetrics pair them by index.
void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory) {
  metrics.push_back(factory->create());
  factories.push_back(std::move(factory));
}

void ReadMetricsAlgo::merge(const Shard&, Algo::Result* result) { mergeMetrics(result); }

void ReadMetricsAlgo::mergeMetrics(Algo::Result* result) {
  if (!result) return;
  // Takes ownership, so the shard's metrics are freed even if a merge throws.
  std::unique_ptr<Result> owned(static_cast<Result*>(result));
  for (size_t i = 0; i < metrics.size() && i < owned->metrics.size(); ++i)
    metrics[i]->merge(*owned->metrics[i]);
}

Algo::Engine* ReadMetricsAlgo::newEngine(EngineContext* context, int32_t) {
  return new Engine(context, this);
}

void ReadMetricsAlgo::done() {
  writeReport();
  commitReport();
}

void ReadMetricsAlgo::writeReport() {
  if (report_) {
    for (const auto& metric : metrics) {
      metric->finish();
      const int n = metric->nType();
      std::vector<std::string> titles;
      metric->titles(titles);
      if (titles.size() != static_cast<size_t>(n)) throw std::runtime_error("titles.size() != nType");
      std::vector<std::vector<std::string>> lines;
      metric->lines(lines);
      if (lines.size() != static_cast<size_t>(n)) throw std::runtime_error("lines.size() != nType");
      for (int k = 0; k < n; ++k) report_->addTable(titles[k], lines[k]);
    }
    report_->write();
  }
  // Metrics go first because they may point at settings held by their factories. With both lists
  // empty, a later call has no metric to finish a second time.
  metrics.clear();
  factories.clear();
}

void ReadMetricsAlgo::commitReport() {
  if (report_) report_->commit();
}

// ------------------------------------------------------------ the engine

ReadMetricsAlgo::Engine::Engine(EngineContext* context, ReadMetricsAlgo* algo)
    : Algo::Engine(context, algo), metricsAlgo_(algo) {}

ReadMetricsAlgo::Engine::~Engine() = default;

void ReadMetricsAlgo::Engine::begin() {
  if (context->mode == kModeHelp) return;
  Algo::Engine::begin();
  metrics.clear();
  for (const auto& factory : metricsAlgo_->factories) metrics.push_back(factory->create());
}

uint32_t ReadMetricsAlgo::Engine::lowestStart(uint32_t windowBegin) const {
  const Shard& shard = context->shard;
  // Past the first window of an interval, a read that starts before the window belongs to an
  // earlier one, so the bound is the window's own begin.
  if (!shard.range || windowBegin != shard.range->begin) return windowBegin;
  // The first window of an interval: reads that start before it and were
  // not counted with an earlier interval of the contig. Outside --shard
  // runs the ranges are the traversal intervals, so range_index counts them.
  if (shard.range_index > 0) {
    const TraversalInterval& previous = shard.range[-1];
    // If the previous interval ends at 800 and this one begins at 1000, the bound is 800: fetched
    // reads starting at 800 to 999 are counted here.
    if (previous.contig && std::strcmp(previous.contig, shard.range->contig) == 0)
      return previous.end;
  }
  return 0;
}

void ReadMetricsAlgo::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  span_begin = windowEnd;
  const uint32_t lo = lowestStart(windowBegin);
  reads_.clear();
  context->cache->fetch(windowBegin, windowEnd, 0, reads_);

  // Pairs are formed before the start filter, so a kept read still finds its mate when that mate
  // was counted earlier.
  std::list<Read*> pending(reads_.begin(), reads_.end()), pairs;
  extractOverlappingPairs(pending, pairs);
  for (auto it = pairs.begin(); it != pairs.end();) {
    Read* a = *it++;
    Read* b = *it++;
    mates[a] = b;
    mates[b] = a;
  }

  uint32_t maxEnd = 0;
  // Compacts the vector in place and keeps its order; kept never overtakes the read being looked
  // at.
  auto kept = reads_.begin();
  for (Read* read : reads_) {
    if (static_cast<uint32_t>(read->pos) < lo) continue;  // counted before
    maxEnd = std::max(maxEnd, static_cast<uint32_t>(read->end));
    *kept++ = read;
  }
  reads_.erase(kept, reads_.end());
  processReads(reads_, lo, windowEnd, maxEnd);
  mates.clear();
}

void ReadMetricsAlgo::Engine::processNoCoor() {
  reads_.clear();
  context->cache->collect(0, reads_);
  // The bounds 0 and 1 pass the empty-range check in processReads and give a reference of one
  // byte.
  processReads(reads_, 0, 1, 1);
}

void ReadMetricsAlgo::Engine::processReads(const std::vector<Read*>& reads, uint32_t lo,
                                           uint32_t, uint32_t maxEnd) {
  // The second test also keeps the unsigned maxEnd - lo below from wrapping around.
  if (reads.empty() || maxEnd <= lo) return;
  ref_.assign(maxEnd - lo, '\0');
  const char* contig = context->shard.contig;
  if (context->reference && contig && std::strcmp(contig, kNoCoorContig) != 0) {
    // A read may reach past the contig's end; only a failed read is an error.
    if (context->reference->fetch(contig, lo, maxEnd, ref_.data()) < 0)
      throw ComponentError(ErrorKind::input, algo->name,
                           "cannot fetch ref in contig " + std::string(contig));
  }
  for (Read* read : reads) {
    // The read cache holds BAMReads only.
    auto* bamRead = static_cast<BAMRead*>(read);
    auto mate = mates.find(read);
    BAMRead* mateRead = mate == mates.end() ? nullptr : static_cast<BAMRead*>(mate->second);
    for (const auto& metric : metrics) metric->handleReadWithMate(*bamRead, mateRead, ref_, lo);
  }
}

Algo::Result* ReadMetricsAlgo::Engine::finish() {
  auto* result = new Result;
  // Ownership passes to the result, which mergeMetrics later frees.
  result->metrics = std::move(metrics);
  metrics.clear();
  return result;
}
