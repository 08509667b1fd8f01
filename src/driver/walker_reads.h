#pragma once
// The reads one walker hands to its engines: its own read cache over
// private clones of the run's inputs, moved along each shard window by
// window. Runs without inputs have no cache and every window carries no
// reads. All calls come from the owning walker's thread.

#include <cstdint>

class ReadCache;
struct Contig;
struct DriverSettings;

class WalkerReads {
 public:
  // Opens the walker's input clones and cache from the run's inputs.
  // Throws std::invalid_argument "Failed to get ordered contigs" when the
  // inputs' contigs do not follow the run's contig list.
  explicit WalkerReads(const DriverSettings& settings);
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
  ReadCache* cache_ = nullptr;
};
