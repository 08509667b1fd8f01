#pragma once
// One open alignment file (BAM or CRAM) with its header and index, the
// cursor that reads the records of a region through it, the registries of
// input openers and cursor factories by format name, and openBamInput, the
// single entry through which inputs are opened. This layer knows no file
// format: each format's folder (readdata/bam) registers its opener and
// cursor at start-up.
//
// A handle and its cursors are used by one thread at a time; threads work on
// clones, which share the (read-only) index.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "readdata/align/bam_index_base.h"
#include "readdata/align/bam_record.h"

class FASTAHandle;
class thread_coop;

// Called by a parallel BGZF writer for each block written: (argument, block
// number, file offset of the block).
using BamBlockCallback = void (*)(void* arg, uint64_t block, int64_t offset);

class BAMHandle {
 public:
  // A cursor over the records of one handle, positioned on a region of one
  // contig or (tid < 0) on the unplaced reads at the end of the file.
  class FetchState {
   public:
    explicit FetchState(BAMHandle* h) : handle(h) {}
    // Positions on the records of contig tid overlapping [beg, end) that
    // start at or after minStart, or (tid < 0) on the unplaced reads, and
    // loads the first into `record` (null when there is none).
    virtual void seek(int tid, int beg, int end, int minStart) {}
    // Loads the next record of the region; false when it is exhausted.
    virtual bool nextInRegion() { return false; }
    // Reads the next record of the file; true when one was read.
    virtual bool readNext();
    // Moves to the next wanted record; frees the current one at the end.
    virtual void advance();
    virtual void release();
    virtual ~FetchState();
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

    BAMHandle* handle;
    BamRecord* record = nullptr;  // owned; null when exhausted
    int32_t tid = 0;
    int32_t beg = -1;
    int32_t end = -1;
    int32_t minStart = -1;
    // Where the reader found the first RG field of `record` (see
    // bam_record_check); kAuxUnknown when it did not look.
    int32_t rgOffset = kAuxUnknown;
    // The same for its first PG field.
    int32_t pgOffset = kAuxUnknown;
    // The format's file offset (BGZF virtual offset) at which `record`
    // began in the file; -1 when the cursor does not know it.
    int64_t recordOrigin = -1;
  };

  BAMHandle(const std::string& path, const std::string& formatName);
  virtual ~BAMHandle();
  BAMHandle(const BAMHandle&) = delete;
  BAMHandle& operator=(const BAMHandle&) = delete;

  // Opens the file ("r" to read, a write mode for outputs); throws
  // std::runtime_error on failure.
  virtual int open(const std::string& mode) = 0;
  // Flushes and closes; throws on failure.
  virtual int close() = 0;
  virtual void setReference(FASTAHandle* ref) { reference = ref; }
  virtual bool setOptions(const std::map<std::string, std::string>& options) { return true; }
  // An independent handle on the same file sharing the index (not owned)
  // and without a header; null when this handle is not open.
  virtual BAMHandle* clone() = 0;
  virtual int flushBlocks(thread_coop* pool, BamBlockCallback cb, void* arg) = 0;
  // Reads the header from the start of the file; throws on failure.
  virtual int readHeader() = 0;
  virtual int writeHeader() = 0;
  // Positions after the header, leaving `header` unchanged.
  virtual int skipHeader() = 0;
  // Positions at the first unplaced record; negative on failure.
  virtual int seekNoCoor() = 0;
  // Reads the next record into *rec (allocated when null): bytes consumed,
  // 0 at the end of the file; corrupt data throws.
  virtual int readRecord(BamRecord** rec) = 0;
  virtual int writeRecord(const BamRecord& rec) = 0;
  // The current position as the format's file offset (BGZF virtual offset).
  virtual int64_t tell() = 0;
  virtual int flush() = 0;
  // Takes ownership of the index.
  virtual void setIndex(BamIndexBase* idx) {
    ownedIndex_.reset(idx);
    index = idx;
  }
  // True when the handle owns `index`; a clone borrows its origin's.
  bool ownsIndex() const { return ownedIndex_ != nullptr; }
  // Replaces the header pointer; the previous header is not freed.
  virtual void setHeader(BamHeader* h) { header = h; }
  virtual int eofSize() = 0;
  virtual std::string indexSuffix() = 0;
  virtual uint64_t getIndexedReadCount() { return 0; }
  // Records of contig tid as the index counts them; -1 when it does not.
  virtual int64_t getIndexedContigReadCount(int32_t tid) { return -1; }
  virtual bool hasReadCount() { return false; }

  // The header, read first when not yet there.
  BamHeader* getHeader();

  std::string path;
  std::string formatName;
  BamHeader* header = nullptr;
  BamIndexBase* index = nullptr;  // see ownsIndex()
  FASTAHandle* reference = nullptr;

 protected:
  std::unique_ptr<BamIndexBase> ownedIndex_;
};

// 1 when the record's contig ids are >= -1 and below the header's count
// (when there is a header) and its name is a NUL-terminated string that
// fits the data block; else 0.
int bam_record_validate(const BAMHandle* h, const BamRecord* rec);

// Cursor factories by format name ("BAM", "CRAM"), filled at start-up.
using FetchStateFactory = BAMHandle::FetchState* (*)(BAMHandle*);
std::map<std::string, FetchStateFactory>& fetchStateFactories();

// Opens an input of one format as openBamInput describes; the caller owns
// the handle.
using InputOpener = BAMHandle* (*)(const std::string& path, FASTAHandle* ref, bool loadIndex);
// Input openers by format name ("BAM", "CRAM"), filled at start-up.
std::map<std::string, InputOpener>& inputOpeners();

// True only when the first 26 bytes of the file can be read and begin with
// "CRAM".
bool cram_file_is_cram(const std::string& path);

// Opens an input: CRAM or BAM by its first bytes (a file named .cram that
// does not begin as BGZF counts as a damaged CRAM file), through the opener
// registered for that format, with its index attached when loadIndex (a
// missing index throws). The header is not read here. A file without its
// end-of-file marker, or shorter than its index says, throws
// std::runtime_error "<path>: truncated file: ...". A format without an
// opener throws std::runtime_error.
BAMHandle* openBamInput(const std::string& path, FASTAHandle* ref, bool loadIndex);

// Drops the CRAM reference cache kept for `ref`, through the releaser the
// CRAM reader registers at start-up (nothing without it).
void releaseCramReference(FASTAHandle* ref);
using ReferenceReleaser = void (*)(FASTAHandle*);
ReferenceReleaser& cramReferenceReleaser();

// Why the records `reader` reads from where it stands are not in
// coordinate order ("its records are not in coordinate order: c1:100
// follows c2:10", an unplaced read followed by a placed one included),
// among the first `look` records (a file not sorted shows it early, and a
// whole pass over a large file would hold a refusal up for minutes). Empty
// when they are in order as far as looked; a damaged record is left to the
// reader to report when it meets it. Names contigs from `header` (may be
// null).
std::string recordsOutOfOrder(BAMHandle& reader, const BamHeader* header, long look = 1L << 20);
