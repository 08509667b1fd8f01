#pragma once
// BAMHandle for BAM files: one BGZF stream, the header, the .bai index and
// the positioning on the unplaced reads; and its region cursor, which reads
// the chunks the index names.
//
// Every record and header field is checked on read. Failures throw a
// ComponentError (base/error.h) whose detail names the file and whose what()
// is the category: "file read error" or "file format error" for damaged
// files, "file write error" for failed writes, "bam seek error" for region
// reads without an index; opening and closing failures carry the line only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/align/bam_handle.h"

class BGZFHandle;

class BAMImpl : public BAMHandle {
 public:
  class FetchState : public BAMHandle::FetchState {
   public:
    explicit FetchState(BAMHandle* h) : BAMHandle::FetchState(h) {}
    static BAMHandle::FetchState* create(BAMHandle* h) { return new FetchState(h); }

    // A window that reaches the contig's end reads on to the contig's last
    // record, and one that starts at 0 from its first, so that records
    // placed outside the contig are met.
    void seek(int tid, int beg, int end, int minStart) override;
    bool nextInRegion() override;
    bool readNext() override;
    // Moves to the next chunk; false past the last one. A failed seek
    // throws "bam seek error".
    virtual bool seekOffset();

    int32_t chunkIndex = -1;
    int64_t lastOffset = 0;  // position just after the last record handed out
    std::vector<std::pair<uint64_t, uint64_t>> chunks;

   private:
    // Throws std::runtime_error naming the file, the read and its position
    // for a placed record outside its contig (a negative position, or one
    // at or past the contig's length), among the unplaced reads, or before
    // the previous one read since the last seek.
    void checkPlacement(const BamRecord& r);
    bool hasPrevious = false;
    int32_t prevTid = 0;
    int64_t prevPos = 0;
  };

  explicit BAMImpl(const std::string& path);
  ~BAMImpl() override;

  int open(const std::string& mode) override;
  int close() override;
  BAMHandle* clone() override;
  int flushBlocks(thread_coop* pool, BamBlockCallback cb, void* arg) override;
  int readHeader() override;
  int writeHeader() override;
  int skipHeader() override;
  int seekNoCoor() override;
  int readRecord(BamRecord** rec) override;
  // The first RG field of the record readRecord read last (its check
  // finds it).
  int32_t lastRgOffset() const { return lastRgOffset_; }
  // The same for its first PG field.
  int32_t lastPgOffset() const { return lastPgOffset_; }
  // The alignment end (bam_alignment_end; pos + 1 without a CIGAR) of the
  // record read last.
  int64_t lastEnd() const { return lastEnd_; }
  int writeRecord(const BamRecord& rec) override;
  int64_t tell() override;
  int flush() override;
  // Also checks the header's contig lengths against the index range.
  void setIndex(BamIndexBase* idx) override;
  int eofSize() override { return 28; }
  std::string indexSuffix() override { return ".bai"; }
  uint64_t getIndexedReadCount() override;
  int64_t getIndexedContigReadCount(int32_t tid) override;
  bool hasReadCount() override { return true; }
  // Writes a record whose data block is given apart (it may hold more than
  // dataLength bytes). Keeps a record inside one BGZF block when it fits.
  virtual int writeRawRecord(const BamRecord& rec, int32_t dataLength, const uint8_t* data);

  BGZFHandle* stream = nullptr;  // owned; null while closed

 private:
  [[noreturn]] void failRecord();
  [[noreturn]] void failWrite();
  bool readExact(void* buf, int64_t n);
  // Sets the record's lengths once its data block is in place, checks it
  // and notes what the check found. Returns the bytes the record took.
  int finishRecord(BamRecord& r, int32_t dataLength, int32_t blockSize);

  int32_t lastRgOffset_ = kAuxUnknown;
  int32_t lastPgOffset_ = kAuxUnknown;
  int64_t lastEnd_ = 0;
};

// The 36 bytes before a record's data block in a BAM file (block_size,
// then the fixed fields) for a data block of dataLength bytes.
void bam_record_core_bytes(const BamRecord& record, int32_t dataLength, uint8_t* core);

// The header as a BAM file begins: magic, text, then the contigs.
std::string bam_header_bytes(const BamHeader& header);

// True when the file is block-gzip and starts with the BAM magic.
bool bam_file_is_bam(const std::string& path);
