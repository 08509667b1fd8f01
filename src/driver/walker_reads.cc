/*
 * Gives one walker its own reads. The constructor clones the run's inputs, builds a read cache
 * over the clones, applies the quality tables and read filters, then checks the contigs against
 * the run's list. With no inputs it returns before making the cache, so cache_ stays null;
 * setContig, the two fill calls and the record count test for that before forwarding.
 */
#include "driver/walker_reads.h"

#include <stdexcept>

#include "driver/driver_settings.h"
#include "readdata/align/bam_handle.h"
#include "driver/run_inputs.h"
#include "readdata/reads/qualcal_filter.h"
#include "readdata/reads/read_cache.h"

WalkerReads::WalkerReads(const DriverSettings& settings, const std::vector<Contig>& contigs,
                         FASTAHandle* reference) {
  for (BAMHandle* input : settings.input_handles) {
    clones_.emplace_back(input->clone());
    // clone() gives null for an input that is not open, so this test must precede setReference,
    // which dereferences the clone.
    if (!clones_.back()) throw std::runtime_error("Cannot reopen input " + input->path);
    if (reference) clones_.back()->setReference(reference);
  }
  if (clones_.empty()) return;
  std::vector<BAMHandle*> handles;
  for (const auto& c : clones_) handles.push_back(c.get());
  cache_ = new ReadCache(handles);
  // Every cache applies the same tables; a conflict thrown here was
  // already refused on the main cache before the run.
  if (!settings.tables.empty())
    cache_->qualTransform().setTables(tableList(settings), settings.table_indel_off, false);
  if (!settings.read_filters.empty()) {
    std::vector<ReadFilter*> filters;
    for (const auto& f : settings.read_filters) filters.push_back(f.get());
    cache_->setFilters(filters);
  }
  if (cache_->header().checkReference(contigs, settings.reference_path) < 0) {
    // A constructor that throws never gets its destructor run, so the cache is deleted here, while
    // the clones it reads still exist.
    delete cache_;
    cache_ = nullptr;
    throw std::invalid_argument("Failed to get ordered contigs");
  }
}

WalkerReads::~WalkerReads() {
  delete cache_;  // before the clones it reads
  clones_.clear();
}

const Contig* WalkerReads::setContig(const char* contig) {
  return cache_ ? cache_->setContig(contig) : nullptr;
}

void WalkerReads::fill(uint32_t lo, uint32_t hi) {
  if (cache_) cache_->fill(lo, hi);
}

uint64_t WalkerReads::fillUnmapped(uint64_t max_records) {
  return cache_ ? static_cast<uint64_t>(cache_->fillUnmapped(static_cast<int64_t>(max_records)))
                : 0;
}

uint64_t WalkerReads::processedCount() const { return cache_ ? cache_->processedCount() : 0; }
