#pragma once
// CRAM output through the format-neutral writers: CramWriter encodes the
// records of one whole file, a container per reference run (or per
// reads_per_slice x slices_per_container records, or per
// bases_per_container bases). For a sharded output a CramWriter only
// stores its shard's records in a part file; ParallelCramWriter reads the
// parts back in shard order and cuts the containers over the whole record
// stream, so where they end (and so every byte) does not depend on how the
// run was sharded. Containers are encoded as tasks of the run's pool and
// written in order. Every failed write throws "Failed to write to <path>".

#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "readdata/align/read_writer.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_index.h"

struct cram_fd;
struct CramPartFile;
class thread_coop;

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

// A part: where its file holds the records, and the pool its engine was
// given (the merge encodes on it). The file holds the records' data as
// they came, and after every few thousand records their fixed fields, so
// the merge reads only those fields and each encoding task reads the data
// of its own container.
class CramData : public WriterDataImpl {
 public:
  struct Chunk {
    int64_t data = 0;   // offset of the first record's data
    int64_t heads = 0;  // offset of the fixed fields, right after the data
    int32_t records = 0;
  };
  std::vector<Chunk> chunks;
  int64_t records = 0;
  thread_coop* pool = nullptr;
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
  // A whole file is encoded on the writing thread; a part's records are
  // encoded by the merge on this pool.
  void writeBlocks(thread_coop* pool) override { pool_ = pool; }

 private:
  void flush();
  void put(const std::string& bytes);
  // Ends a chunk of the part file with the fixed fields of its records.
  void endChunk();

  FASTAHandle* reference_;
  CramWriteOptions opts_;
  CramFdPtr fd_;
  FILE* out_ = nullptr;
  int64_t offset_ = 0;
  std::unique_ptr<CramIndexWriter> crai_;
  std::unique_ptr<CramData> part_;
  std::string heads_;  // fixed fields of the part's records since its last chunk
  int32_t chunkRecords_ = 0;
  int64_t chunkStart_ = 0;
  std::vector<BamRecord*> pending_;
  int npending_ = 0;
  std::unique_ptr<CramContainerCut> cut_;
  thread_coop* pool_ = nullptr;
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
  // The records of a container: their fixed fields, and where their data
  // lie in the part files (consecutive records, consecutive bytes).
  struct Segment {
    std::shared_ptr<CramPartFile> part;
    int64_t offset = 0, length = 0;
  };
  struct Records {
    std::vector<BamRecord> heads;  // data not set
    std::vector<Segment> segments;
    int64_t bytes = 0;
  };
  // A container being encoded: its records and, once its task has run,
  // its bytes.
  struct Job {
    Records records;
    cram_enc_container container;
    std::string why;
    int status = 0;
    std::future<void> done;
  };
  void put(const std::string& bytes);
  void writeContainer(cram_enc_container& c);
  // Hands the pending records to an encoding task (inline without a pool).
  void cut();
  // Waits for the oldest job (running pool work meanwhile) and writes it.
  void finishOldest();
  // Waits for every job without writing (failure road).
  void abandon() noexcept;

  FASTAHandle* reference_;
  CramWriteOptions opts_;
  std::unique_ptr<CramContainerCut> cut_;
  Records pending_;
  thread_coop* pool_ = nullptr;
  std::deque<std::unique_ptr<Job>> jobs_;
  // One encoding handle and one set of block method choices per job slot:
  // container k continues the choices of container k - slots (the first
  // ones those of the containers encoded first), which is written before k
  // is handed out, so they depend on the container's place in the file
  // only.
  std::vector<CramFdPtr> fds_;
  std::vector<std::unique_ptr<cram_method_stats[]>> methodStats_;
  int64_t submitted_ = 0;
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
