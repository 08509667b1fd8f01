#pragma once
// CRAM output through the format-neutral writers: CramWriter encodes the
// records of one whole file, a container per reference run (or per
// reads_per_slice x slices_per_container records, or per
// bases_per_container bases). For a sharded output each shard's CramWriter
// cuts and encodes the containers of its own records on its engine's
// thread and keeps them (their slice data in memory up to a small budget,
// beyond it in the part file); ParallelCramWriter writes them in shard
// order, renumbering their headers. Shards of few records hand their
// records over instead, and the merge gathers them into containers of
// several references. Shards do not depend on the thread count, so
// neither does any byte. Every failed write throws "Failed to write to
// <path>".

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/align/read_writer.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_index.h"

struct cram_fd;
struct CramPartFile;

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
  // <path>, <reason>".
  void close();

 private:
  std::string craiPath_, baiPath_;
  int references_;
  void* gz_ = nullptr;
  std::vector<CramIndex::Slice> slices_;
};

// Records waiting to be encoded: their fixed fields, and their data one
// after the other in one buffer (kept from container to container, so a
// record costs no allocation of its own).
class CramRecordBatch {
 public:
  // Room for about this many records, taken at the first add sized by that
  // record: growing by doubling would touch twice the memory, every page
  // of it new.
  void expect(int records) { expected_ = records; }
  void add(const BamRecord& record);
  int size() const { return static_cast<int>(heads_.size()); }
  bool empty() const { return heads_.empty(); }
  // The records with their data set, valid until the next add or clear.
  const std::vector<BamRecord*>& records();
  // Their alignment ends as cram_encode_records takes them, worked out as
  // each record comes in: its CIGAR is in the cache then, not when the
  // container's reference window is sized.
  const int64_t* ends() const { return ends_.data(); }
  void clear();

 private:
  std::vector<BamRecord> heads_;  // data left null until records()
  std::vector<int64_t> ends_;
  std::vector<uint8_t> bytes_;
  std::vector<BamRecord*> pointers_;
  int expected_ = 0;
};

// A part: its encoded containers, record counters counted from 0 within
// the part, each slice's data in `data` or, when `part_offset` is not
// negative, at that offset of the part file; or, for a shard of few
// records, the records themselves for the merge to gather.
class CramData : public WriterDataImpl {
 public:
  std::vector<cram_enc_container> containers;
  CramRecordBatch records;
};

// Where containers end over a stream of records in coordinate order: at a
// change of reference (until runs of few records switch to containers of
// several references), after reads_per_slice x slices_per_container
// records, or once bases_per_container bases are pending.
class CramContainerCut {
 public:
  explicit CramContainerCut(const CramWriteOptions& o) : opts_(o), multiRef_(o.multiRef == 1) {}
  // Whether the pending records end a container before `record` joins them.
  bool before(const BamRecord& record, int pending);
  // Whether the pending records (with `record` last) end a container.
  bool after(const BamRecord& record, int pending);

 private:
  const CramWriteOptions& opts_;
  int64_t bases_ = 0;
  int32_t currentRef_ = -2;
  bool multiRef_;
  int64_t runLength_ = 0, lastRunLength_ = 0;  // records of the current and the previous reference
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
  using ReadWriter::write;
  int write(const BamRecord& record) override;
  // Containers are encoded on the writing thread.
  void writeBlocks(thread_coop*) override {}

 private:
  void flush();
  void put(const std::string& bytes);
  // Keeps a part's container, its slice data in the part file once the
  // part holds more than its memory budget.
  void keep(cram_enc_container&& c);

  FASTAHandle* reference_;
  CramWriteOptions opts_;
  CramFdPtr fd_;
  // The header text fd_ was set up for: an engine's part writer opens one
  // part per shard, all with the same header, parsed once.
  std::string fdHeaderText_;
  FILE* out_ = nullptr;
  int64_t offset_ = 0;
  std::unique_ptr<CramIndexWriter> crai_;
  std::unique_ptr<CramData> part_;
  int64_t held_ = 0;  // slice data bytes of the part's containers in memory
  CramRecordBatch pending_;
  std::unique_ptr<CramContainerCut> cut_;
  // Block method choices, carried from container to container (of one
  // part only, so that they depend on the shard's records alone).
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
  // Writes a container with the running record counter; slice data kept
  // in a part file is read from `part`.
  void writeContainer(cram_enc_container& c, CramPartFile* part);
  // Adds a record of a shard of few records to the gathered ones.
  void gather(const BamRecord& record);
  // Encodes and writes the gathered records as one container.
  void flushGathered();

  FASTAHandle* reference_;
  CramWriteOptions opts_;
  CramFdPtr fd_;  // encodes the gathered records
  std::unique_ptr<cram_method_stats[]> methodStats_;
  std::unique_ptr<CramContainerCut> cut_;  // over the gathered records since the last encoded part
  CramRecordBatch gathered_;
  std::string buffer_;  // slice data read back from a part file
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
