#pragma once
// CRAM output through the format-neutral writers: CramWriter encodes the
// records of one file or one shard's part, a container per reference run
// (or per reads_per_slice x slices_per_container records, or per
// bases_per_container bases); ParallelCramWriter writes the header, then
// each part's containers in shard order (headers renumbered, slice data
// copied from the part file), the end-of-file container and the .crai.
// A part file holds only slice data; its containers' headers travel in its
// CramData. Every failed write throws "Failed to write to <path>".

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/align/read_writer.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_index.h"

struct cram_fd;

// The "cram_write_options" keys, checked once. Unknown keys print the help
// and throw "cram_write_options: Unknown option keys: <keys>".
struct CramWriteOptions {
  int version = 2 * 256 + 1;
  int level = 5;
  bool bzip2 = false, lzma = false, rans = false, gzip = true;
  bool ransSet = false;
  int readsPerSlice = 10000;
  int slicesPerContainer = 1;
  int64_t basesPerContainer = 10485760;
  bool embedRef = false, noRef = false;
  int multiRef = -1;  // records of several references per slice: -1 when their runs are short, 0 never, 1 always
  std::string indexName;  // output_index_file
  bool indexNameSet = false;
};
CramWriteOptions parseCramWriteOptions(const WriterOptions& options);
void printCramWriteOptionHelp(FILE* out);

// One .crai line's numbers.
struct CramIndexLine {
  int32_t ref_id, start, span;
  int64_t container_offset;
  int32_t slice_offset, slice_size;
};

// Writes a CRAM file's index: the .crai lines (gzip) as they come, and at
// close the .bai form of the same slices. An empty path writes that kind
// not at all.
class CramIndexWriter {
 public:
  // Throws std::runtime_error "Failed to open file <crai>" when the .crai
  // cannot be created.
  CramIndexWriter(const std::string& craiPath, const std::string& baiPath, int references);
  ~CramIndexWriter();
  void add(const CramIndexLine& line);
  // Closes the .crai and writes the .bai; throws "Failed to write file
  // <path>".
  void close();

 private:
  std::string craiPath_, baiPath_;
  int references_;
  void* gz_ = nullptr;
  std::vector<CramIndex::Slice> slices_;
};

// The containers of a part, headers only (their data is in the part file);
// or, for a part of few records (a small contig), the records themselves,
// which the merge gathers with their neighbours' into containers of
// several references.
class CramData : public WriterDataImpl {
 public:
  ~CramData() override;
  std::vector<cram_enc_container> containers;
  std::vector<BamRecord*> records;  // owned
};

// A cram_fd set up for writing: options, header and reference.
struct CramFdDeleter {
  void operator()(cram_fd* fd) const;
};
using CramFdPtr = std::unique_ptr<cram_fd, CramFdDeleter>;

class CramWriter : public ReadWriter {
 public:
  CramWriter(const std::string& path, FASTAHandle* reference, const WriterOptions& options);
  ~CramWriter() override;

  void open(const char* path, BamHeader* header, int32_t wholeFile, int32_t withIndex) override;
  void close() override;
  int write(const BamRecord& record) override;
  // Containers are encoded on the writing thread.
  void writeBlocks(thread_coop*) override {}

 private:
  void flush();
  void put(const std::string& bytes);
  // Whether the pending records of a part stay records for the merge.
  bool keepRecords() const;

  FASTAHandle* reference_;
  CramWriteOptions opts_;
  CramFdPtr fd_;
  FILE* out_ = nullptr;
  int64_t offset_ = 0;
  std::unique_ptr<CramIndexWriter> crai_;
  std::unique_ptr<CramData> part_;
  std::vector<BamRecord*> pending_;
  int npending_ = 0;
  int64_t pendingBases_ = 0;
  int32_t currentRef_ = -2;
  bool multiRef_ = false;  // containers now hold records of several references
  int64_t runLength_ = 0, lastRunLength_ = 0;  // records of the current and the previous reference
  bool flushed_ = false;  // a container has been encoded
  // Block method choices, carried from container to container.
  std::unique_ptr<cram_method_stats[]> methodStats_;
};

class ParallelCramWriter : public ParallelReadWriter {
 public:
  ParallelCramWriter(const std::string& path, FASTAHandle* reference, const WriterOptions& options);
  ~ParallelCramWriter() override;

  void open(BamHeader* header) override;
  void merge(Result* result) override;
  void release() override;

 private:
  void put(const std::string& bytes);
  void writeContainer(cram_enc_container& c, FILE* part, const std::string& partPath);
  // Encodes and writes the gathered records of small parts.
  void flushGathered();

  FASTAHandle* reference_;
  CramWriteOptions opts_;
  CramFdPtr fd_;                       // encodes gathered records
  std::vector<BamRecord*> gathered_;   // owned
  int64_t gatheredBases_ = 0;
  std::unique_ptr<cram_method_stats[]> methodStats_;  // of the gathered containers
  int64_t counter_ = 0;
  FILE* out_ = nullptr;
  int64_t offset_ = 0;
  std::unique_ptr<CramIndexWriter> crai_;
  bool released_ = false;
};

// Sets up a writing cram_fd for header and reference (throws
// std::invalid_argument "CramWriter: cram output requires reference"
// without one, and std::runtime_error for a contig of the header that the
// reference lacks).
CramFdPtr cram_writer_fd(const std::string& path, FASTAHandle* reference, const CramWriteOptions& opts,
                         const BamHeader* header);
// The header text to write: every @SQ line carries the M5 digest of its
// contig's bases, added when missing. A present M5 that does not match the
// reference throws std::invalid_argument naming the contig.
std::string cram_writer_header_text(FASTAHandle* reference, const BamHeader* header);
