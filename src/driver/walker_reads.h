#pragma once
// The reads one walker hands to its engines: its own read cache over
// private clones of the run's inputs, moved along each shard window by
// window. Runs without inputs have no cache and every window carries no
// reads. All calls come from the owning walker's thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/reference/contig.h"

class BAMHandle;
class FASTAHandle;
class ReadCache;
struct DriverSettings;

class WalkerReads {
 public:
  // Opens the walker's input clones and cache from the run's inputs, with
  // the run's read filters; each clone is bound to `reference` (the
  // walker's copy, may be null). Throws std::invalid_argument "Failed to
  // get ordered contigs" when the inputs' contigs do not follow `contigs`,
  // the run's contig list.
  WalkerReads(const DriverSettings& settings, const std::vector<Contig>& contigs,
              FASTAHandle* reference);
  ~WalkerReads();
  WalkerReads(const WalkerReads&) = delete;
  WalkerReads& operator=(const WalkerReads&) = delete;

  // Null when the run has no inputs.
  ReadCache* cache() const { return cache_; }
  // The cache's record of `contig`, or null when it has none (or there is
  // no cache); the walker then falls back to the run's contig list.
  const Contig* setContig(const char* contig);
  // Loads the reads overlapping [lo, hi) of the current contig and frees
  // those wholly before lo.
  void fill(uint32_t lo, uint32_t hi);
  // Loads up to `max_records` unplaced reads; returns how many (0 at the end).
  uint64_t fillUnmapped(uint64_t max_records);
  // Records handed out by the cache so far (0 without a cache).
  uint64_t processedCount() const;

 private:
  std::vector<std::unique_ptr<BAMHandle>> clones_;  // input order
  ReadCache* cache_ = nullptr;  // owned; reads the clones
};
