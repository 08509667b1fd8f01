#pragma once
// BAM output: the writer of one file or part (BamWriter), the index data a
// part hands to the output (BamIndexData), and createIndexBuilder, the step
// that opens a new BAM file with its index objects.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_index_builder.h"
#include "readdata/align/read_writer.h"

class BAMImpl;
class BamInputBlocks;
class BlockInflater;

// One record's index entry. `position` is a virtual offset, or while blocks
// are compressed in parallel the stream's pending position.
struct BamIndexEntry {
  int32_t tid;
  int32_t begin;  // 0-based
  int32_t end;    // exclusive
  int32_t flag;   // SAM flag
  int64_t position;
};

// Index data of a part: its records' entries over the part's own file
// offsets, or the partial builder they were handed to. Covers one contig
// (parts never cross contigs) or only unplaced reads.
class BamIndexData : public WriterDataImpl {
 public:
  ~BamIndexData() override;
  std::deque<BamIndexEntry> entries;
  std::unique_ptr<BamIndexHelper> partial;
  int32_t partialTid = -1;  // the contig of `partial`
};

// Opens a BAM file for writing at `level` (-1: default) into `bam` (set even
// when the open throws, so the caller cleans up). With a header and
// writeHeader 1 the header is written; with withIndex 1 as well, `index`
// (one contig per header target, saved by the caller to indexPath) and
// `builder` (positioned after the header) are made. Throws
// std::runtime_error on open or write failure and for contigs longer than
// the index covers.
void createIndexBuilder(const std::string& path, BamHeader* header, int32_t writeHeader,
                        int32_t level, std::unique_ptr<BAMImpl>& bam, const std::string& indexPath,
                        std::unique_ptr<BamIndex>& index, std::unique_ptr<BamIndexHelper>& builder,
                        int32_t withIndex);

// The index of a new BAM file whose first record may begin at virtual
// offset `start`: one contig per header target, saved by the caller to
// indexPath. Throws std::runtime_error for contigs longer than the index
// covers.
void createOutputIndex(BamHeader* header, const std::string& indexPath, int64_t start,
                       std::unique_ptr<BamIndex>& index, std::unique_ptr<BamIndexHelper>& builder);

// Writes BAM records with inline or pool block compression, collecting each
// record's exact starting position for the index. One thread at a time
// (the block callback runs on the writing thread too).
//
// Given reusable inputs, records told where they were read are held back
// while they follow one input block from its start: when they cover it
// whole and its payload is exactly their bytes (checksum, then inflated and
// compared), the block before them is finished and the input's compressed
// block is appended as it is; otherwise they are written exactly as
// without reuse. Which blocks are reused depends only on the records
// written and the inputs' bytes.
class BamWriter : public ReadWriter {
 public:
  BamWriter(const std::string& path, const WriterOptions& options);
  // Does not finish an open file: callers close() first. A file still open
  // is closed quietly so its stream is not leaked.
  ~BamWriter() override;

  void open(const char* path, BamHeader* header, int32_t wholeFile, int32_t withIndex) override;
  void close() override;
  int write(const BamRecord& record) override;
  int write(const BamRecord& record, const RecordOrigin& origin) override;
  // Takes the inputs only when they are BamInputBlocks.
  void reuseInputs(std::shared_ptr<const InputBytes> inputs) override;
  void writeBlocks(thread_coop* pool) override;

  // Input blocks appended as they were, since the writer was made.
  uint64_t reusedBlocks() const { return reusedBlocks_; }

  // The stream's callback for each block written by the parallel path.
  void onBlockWritten(uint64_t block, int64_t offset);

 private:
  BamIndexEntry entryOf(const BamRecord& record) const;
  // Adds `e` at `position`: a virtual offset, or a pending position while
  // blocks are compressed on the pool.
  void addIndexEntry(BamIndexEntry e, int64_t position);
  int64_t nextPosition();
  // Writes the record at once, as every record is written without reuse.
  int writeNow(const BamRecord& record);
  // The held stretch (see the class comment).
  bool continuesRun(const RecordOrigin& origin) const;
  bool beginRun(const RecordOrigin& origin);
  int holdRecord(const BamRecord& record);
  // Appends the input block when it holds exactly the held bytes, else
  // writes them as usual.
  void finishRun();
  // Writes the held records as usual.
  void releaseRun();
  // Throws std::runtime_error "Read %s is not sorted: ..." naming a record
  // that comes before the previous one written; the index builder would
  // find it only later, when the name is gone.
  void checkOrder(const BamRecord& record);
  // Hands the pending entries to the file's builder or the part's partial
  // builder (made on first use).
  void flushIndexEntries();
  void finishIndexEntries();
  void resetPending();

  std::unique_ptr<BAMImpl> bam_;
  BamHeader* header_ = nullptr;
  std::string indexPath_;
  std::unique_ptr<BamIndex> index_;
  std::unique_ptr<BamIndexHelper> builder_;
  BamIndexData pending_;
  thread_coop* pool_ = nullptr;
  std::map<uint64_t, std::vector<BamIndexEntry>> perBlock_;
  std::shared_ptr<const BamInputBlocks> inputs_;
  struct HeldRecord {
    BamIndexEntry entry;  // position unset
    int32_t begin;        // offset in the held bytes
    int32_t size;         // bytes, block_size word included
  };
  struct InputRun {
    bool active = false;
    int32_t input = -1;
    int64_t block = 0;    // the input block's file offset
    int32_t blockSize = 0;
    int32_t payload = 0;  // its decoded size
    std::unique_ptr<uint8_t[]> compressed;
    std::unique_ptr<uint8_t[]> bytes;  // the held records, as they would be written
    int32_t held = 0;
    std::vector<HeldRecord> records;
  } run_;
  std::unique_ptr<BlockInflater> inflater_;
  std::unique_ptr<uint8_t[]> decoded_;
  uint64_t reusedBlocks_ = 0;
  bool hasLast_ = false;  // since open(): the last record's tid and pos
  int32_t lastTid_ = -1;
  int32_t lastPos_ = -1;
};

// Folds a part's index data into `builder`, moving every position by
// `shift` (a virtual offset). Null data adds nothing. Throws
// std::runtime_error "Failed to add read to bam index" for an entry out of
// the index's range.
void addWriterData(BamIndexHelper& builder, const BamIndexData* data, int64_t shift);
