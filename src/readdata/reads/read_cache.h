#pragma once
// ReadCache: the reads of a moving window on one contig, merged from every
// alignment input in record order (equal records in input order), filtered,
// with read groups resolved and contig numbers translated to the merged
// header. Reads are freed once the window has passed them, so memory follows
// the window depth, not the file. Unplaced reads come in batches instead.
//
// Calling order: construct; optionally setFilters; then per shard
// setContig, followed by fill/fetch window by window, or by fillUnmapped/
// collect until a batch is empty. Reads handed out are borrowed: they stay
// valid until a later call deletes them (a backwards fill, a fetch or
// release that finds them behind the window start, setContig to another
// contig, fillUnmapped, clear or destruction).
//
// One thread at a time; the filters are shared with other caches and only
// read.

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/align/bam_handle.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read_arena.h"

class Read;
class ReadFilter;
class QualTransform;

class ReadCache {
 public:
  // Merges the inputs' headers (throws what InputHeader throws) and makes
  // one cursor per input; the handles are borrowed and must outlive the
  // cache. An input whose format has no cursor factory throws
  // std::runtime_error.
  explicit ReadCache(const std::vector<BAMHandle*>& inputs);
  virtual ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // Positions on the named contig and returns its merged record; the same
  // contig keeps the window and its reads. Null (and an empty, idle cache)
  // for a null or unknown name.
  const Contig* setContig(const char* name);
  // Makes the reads overlapping [start, end) (0-based, exclusive)
  // available; start becomes the window start. A start below the previous
  // window start empties the cache first.
  void fill(uint32_t start, uint32_t end);
  // Appends to `out` the cached reads overlapping [start, end) whose flag
  // word shares no bit with `mask` (less the keep mask); frees reads that
  // end at or before the window start. Returns out.size() afterwards, or 0
  // when the request lies outside the window.
  uint64_t fetch(uint32_t start, uint32_t end, uint32_t mask, std::vector<Read*>& out);
  // Frees the reads that end at or before the window start, as fetch does,
  // for a caller that takes no reads: fill alone frees nothing, so a window
  // moved on without fetches would keep every read it passed.
  void release();
  // Reads cached now (placed ones from fills, or the current batch).
  size_t cachedCount() const { return reads_.size() - readsHead_; }
  // Appends every cached read whose flag word shares no bit with `mask`;
  // returns out.size() afterwards.
  uint64_t collect(uint32_t mask, std::vector<Read*>& out);
  // Replaces the cached reads by the next batch of at most maxRecords
  // unplaced records of all inputs; returns the records taken (kept or
  // not), 0 at the end.
  int64_t fillUnmapped(int64_t maxRecords);
  // FlagFilters are folded into the record-level masks; the others are
  // appended, borrowed, in order.
  void setFilters(const std::vector<ReadFilter*>& filters);
  // The cache's recalibration step: every read that enters the cache
  // passes it after the filters. Its tables are set before any fill.
  QualTransform& qualTransform() { return *qualTransform_; }
  // Sum of the inputs' indexed read counts.
  uint64_t getIndexedReadCount() const;
  // From now on counts, per input, the records read that start in
  // [begin, end) of the current contig, kept or not, in startCounts()
  // (reset here). Call between uses of the reads, before the fills of the
  // range: reads already read from the range are dropped and read again, so
  // each record of the range is counted once when the range is filled from
  // its start to its end.
  void countStarts(uint32_t begin, uint32_t end);
  const std::vector<uint64_t>& startCounts() const { return startCounts_; }
  // Deletes every cached read; the window restarts at 0.
  void clear();

  // The opened inputs the cache reads, in command-line order; borrowed
  // from whoever opened them and valid while the cache lives. A caller
  // that needs readers of its own (one per pool thread) clones them.
  const std::vector<BAMHandle*>& inputs() const { return header_.inputs; }

  InputHeader& header() { return header_; }
  const InputHeader& header() const { return header_; }
  // Records offered to the cache so far, kept or not.
  uint64_t processedCount() const { return processed_; }
  uint32_t dropMask() const { return dropMask_; }
  uint32_t keepMask() const { return keepMask_; }

 private:
  struct HeapEntry {
    BAMHandle::FetchState* reader;
    int input;
  };

  void fillFromInputs(uint32_t from, uint32_t to, uint32_t previousEnd);
  // Deletes the reads behind the window among those starting before `end`,
  // appending to `out` (when given) the others that overlap [start, end)
  // and share no bit with `effectiveMask`.
  void sweep(uint32_t start, uint32_t end, uint32_t effectiveMask, std::vector<Read*>* out);
  // `seen`: what the record's reader found in it (RG and PG fields) and
  // where the record began.
  void addRecord(const BamRecord& rec, int input, const BAMHandle::FetchState& seen);
  void countStart(const BamRecord& rec, int input) {
    if (rec.pos >= int64_t{countBegin_} && rec.pos < int64_t{countEnd_}) ++startCounts_[input];
  }
  // True when the record ends at or before the window start.
  bool behindWindow(const BamRecord& rec) const;
  void pushEntry(std::vector<HeapEntry>& heap, HeapEntry e);
  HeapEntry popEntry(std::vector<HeapEntry>& heap);
  void deleteReads();

  int32_t contig_ = -1;
  uint32_t windowStart_ = 0;
  uint32_t filledEnd_ = 0;
  // Storage of the reads made here.
  ReadArena arena_;
  // Owned, record order, from index readsHead_ on; the slots before it are
  // spent and dropped in bulk.
  std::vector<Read*> reads_;
  size_t readsHead_ = 0;
  std::vector<std::shared_ptr<BAMHandle::FetchState>> readers_;
  InputHeader header_;
  std::vector<ReadFilter*> filters_;  // borrowed
  std::unique_ptr<QualTransform> qualTransform_;  // reads header_
  uint32_t dropMask_ = 0;
  uint32_t keepMask_ = 0;
  uint64_t processed_ = 0;
  uint32_t countBegin_ = 0;
  uint32_t countEnd_ = 0;  // equal to countBegin_: nothing counted
  std::vector<uint64_t> startCounts_;
};
