/*
 * Counts reads per target and sample for one shard at a time, in a map that belongs to this
 * engine. begin() empties the state, process() adds the reads of each window, and finish() hands
 * the map over as a Result. Sample columns are looked up once, at construction, so the algo's
 * sample index must be filled before an engine is made.
 */
#include "algo/cnv/cnv_engine.h"

#include <algorithm>
#include <cstring>

#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/interval_overlap.h"

namespace {
// Unmapped (0x4) and duplicate (0x400) reads are not counted.
constexpr uint32_t kCountMask = 0x404;
}  // namespace

CNV::Engine::Engine(EngineContext* context, CNV* algo) : Algo::Engine(context, algo), cnv_(algo) {
  if (!context->cache) return;
  const InputHeader& header = context->cache->header();
  // A header sample without a matrix column stays at -1; process() tallies its reads instead of
  // counting them.
  columnOfSample_.assign(header.sampleNames.size(), -1);
  for (size_t i = 0; i < header.sampleNames.size(); ++i) {
    auto it = cnv_->sampleIndex().find(header.sampleNames[i]);
    if (it != cnv_->sampleIndex().end()) columnOfSample_[i] = it->second;
  }
}

void CNV::Engine::begin() {
  Algo::Engine::begin();
  counts_.clear();
  readsWithoutSample_ = 0;
  cursor_ = 0;
  // Forgetting the contig makes the next shard's first window look its targets up afresh.
  contig_ = nullptr;
  targets_ = nullptr;
}

std::vector<int64_t>& CNV::Engine::countsOf(int32_t target) {
  auto it = counts_.try_emplace(target).first;
  // A new row arrives empty and gets one zero per sample column here, so the caller can index it
  // at once.
  if (it->second.empty()) it->second.assign(static_cast<size_t>(cnv_->numSamples()), 0);
  return it->second;
}

void CNV::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  if (!context->cache || !context->contig) return;
  span_begin = windowEnd;
  const uint32_t end = std::min(windowEnd, context->contig->length);
  if (windowBegin >= end) return;
  const char* contig = context->shard.contig;
  if (!contig_ || std::strcmp(contig_, contig) != 0) {
    contig_ = contig;
    targets_ = cnv_->findContigTargets(contig);
    cursor_ = 0;
  }
  if (!targets_) return;
  reads_.clear();
  context->cache->fetch(windowBegin, end, kCountMask, reads_);
  const IntervalListEntry* first = targets_->entries.data();
  for (Read* read : reads_) {
    // Counted in the window that holds its start, never twice.
    if (read->pos < 0 || static_cast<uint32_t>(read->pos) < windowBegin) continue;
    if (!read->hasBases() || read->pos >= read->end) continue;
    const ReadGroup* group = read->readGroup;
    const int32_t sample = group ? group->sampleIndex : -1;
    if (sample < 0 || static_cast<size_t>(sample) >= columnOfSample_.size() ||
        columnOfSample_[static_cast<size_t>(sample)] < 0) {
      ++readsWithoutSample_;
      continue;
    }
    const size_t column = static_cast<size_t>(columnOfSample_[static_cast<size_t>(sample)]);
    // The cursor carries over between reads and windows; it belongs to one target list, hence its
    // reset when the contig changes.
    findOverlappingIntervals(read->pos, read->end, targets_->entries, cursor_, 0, hits_);
    for (const IntervalListEntry* hit : hits_) {
      // The hits point into entries, so the distance from the first entry is also the position in
      // index.
      const int32_t row = targets_->index[static_cast<size_t>(hit - first)];
      if (row >= 0) ++countsOf(row)[column];
    }
  }
}

Algo::Result* CNV::Engine::finish() {
  auto* result = new CNV::Result;
  result->counts = std::move(counts_);
  result->readsWithoutSample = readsWithoutSample_;
  // A moved-from map has no guaranteed content, hence the explicit clear.
  counts_.clear();
  readsWithoutSample_ = 0;
  return result;
}
