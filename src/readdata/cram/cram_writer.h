#pragma once
// CRAM output through the format-neutral writers: CramWriter encodes the
// records of one whole file, a container per reference run (or per
// reads_per_slice x slices_per_container records, or per
// bases_per_container bases). For a sharded output a CramWriter only
// hands its shard's records on: in memory to the output's
// ParallelCramWriter where it can (handOff), else, and for what memory
// cannot hold, in a part file. ParallelCramWriter takes the records in
// shard order and cuts the containers over the whole record stream, so
// where they end (and so every byte) does not depend on how the run was
// sharded. Containers are encoded as tasks of the run's pool and written
// in order. Every failed write throws "Failed to write to <path>".

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/align/read_writer.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_index.h"

struct cram_fd;
struct CramPartFile;
struct CramStream;
class thread_coop;
class ParallelCramWriter;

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

// A part: its stream of records handed on in memory (null without one),
// where its file holds the records that did not go that way, and the pool
// its engine was given (the merge encodes on it). Records of the stream
// come before those of the file. The file holds the records' data as they
// came, and after every few thousand records their fixed fields, so the
// merge reads only those fields and each encoding task reads the data of
// its own container.
class CramData : public WriterDataImpl {
 public:
  struct Chunk {
    int64_t data = 0;   // offset of the first record's data
    int64_t heads = 0;  // offset of the fixed fields, right after the data
    int32_t records = 0;
  };
  std::vector<Chunk> chunks;
  int64_t records = 0;  // in the file
  std::shared_ptr<CramStream> stream;
  thread_coop* pool = nullptr;
};

// Records of a part in memory, in order: their fixed fields (data not
// set) and their data, one record's after the other's.
struct CramRecordBatch {
  std::vector<BamRecord> heads;
  std::string data;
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
  // `output` must be a ParallelCramWriter (anything else is ignored).
  void handOff(ParallelReadWriter* output, int64_t order, bool first) override;

 private:
  void flush();
  void put(const std::string& bytes);
  // Appends a record to the part file.
  void store(const BamRecord& record, const uint8_t* data);
  // Ends a chunk of the part file with the fixed fields of its records.
  void endChunk();
  // Hands the batch on; what the output cannot take now goes to the part
  // file, and so does every later record of the part.
  void pushBatch();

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
  // The part's in-memory road: the output and the part's stream (null
  // without one), whether records still take it (false once the part
  // keeps to its file), and the records not yet handed on.
  ParallelCramWriter* output_ = nullptr;
  std::shared_ptr<CramStream> stream_;
  bool inMemory_ = false;
  CramRecordBatch batch_;
};

class ParallelCramWriter : public ParallelReadWriter {
 public:
  ParallelCramWriter(const std::string& path, FASTAHandle* reference, const WriterOptions& options);
  ~ParallelCramWriter() override;

  void open(BamHeader* header) override;
  void merge(Result* result) override;
  void release() override;

  // The in-memory road of the parts (thread-safe). A part writer opens a
  // stream for the part with merge place `order` (ReadWriter::handOff;
  // `first`: the first part merged), pushes batches of its records, and
  // closes it when the part is done; the part's merge takes what is left.
  // A stream next in line is taken on the pushing thread as it comes.
  // Others are held in a bounded budget: a pusher over it waits, running
  // encoding tasks meanwhile, while an earlier part makes progress that
  // will make room, and otherwise push() returns false: the batch and the
  // rest of the part go to the part file.
  std::shared_ptr<CramStream> openStream(int64_t order, bool first, thread_coop* pool);
  bool push(CramStream& stream, CramRecordBatch& batch);
  void closeStream(CramStream& stream);
  // An empty batch with room for the records a part writer gathers before
  // it pushes them. Batches circulate: once encoded, their records come
  // back here, so the memory is taken once and by one thread.
  CramRecordBatch takeBatch();
  // The budget: bytes of batches held for parts not next in line (one
  // batch always fits). Set before the first stream opens.
  void holdAtMost(int64_t bytes) { heldLimit_ = bytes; }
  static constexpr int64_t kDefaultHeldBytes = int64_t{6} << 20;

 private:
  // The records of a container: their fixed fields, and where their data
  // lie: in memory (data set, in one of `batches`) or in the part files
  // (data null; segments in record order, consecutive records,
  // consecutive bytes).
  struct Segment {
    std::shared_ptr<CramPartFile> part;
    int64_t offset = 0, length = 0;
  };
  struct Records {
    std::vector<BamRecord> heads;
    std::vector<Segment> segments;
    int64_t bytes = 0;  // in the part files
    std::vector<std::shared_ptr<const CramRecordBatch>> batches;
  };
  // A container being encoded: its records and, once its task has run,
  // its bytes. The first thread to claim it encodes it: a pool thread, or
  // one that waits (for it or for room for its records).
  struct Job {
    Records records;
    cram_enc_container container;
    std::string why;
    int status = 0;
    std::exception_ptr error;  // what the encoding threw
    cram_fd* fd = nullptr;
    cram_method_stats* stats = nullptr;
    std::atomic<int> state{0};  // 0 queued, 1 claimed, 2 done (under mu_)
    bool claim() {
      int queued = 0;
      return state.compare_exchange_strong(queued, 1);
    }
  };
  void put(const std::string& bytes);
  void writeContainer(cram_enc_container& c);
  // Adds one record to the pending container; its data lie at `offset` of
  // `part`, or in `batch` at `data` when part is null. consume_ held.
  void feed(const BamRecord& head, const std::shared_ptr<CramPartFile>& part, int64_t offset,
            const std::shared_ptr<const CramRecordBatch>& batch, const uint8_t* data);
  // Feeds the records of the stream's held batches. consume_ held.
  void drain(CramStream& stream);
  // Hands the pending records to an encoding task (inline without a pool).
  // consume_ held.
  void cut();
  // Encodes a claimed job and marks it done.
  void runJob(Job& job);
  // Runs the oldest queued job not yet claimed; false when there is none.
  // mu_ held through `lock`, released while the job runs.
  bool runQueuedJob(std::unique_lock<std::mutex>& lock);
  // Waits for the oldest job (running queued jobs meanwhile) and writes it.
  // consume_ held.
  void finishOldest();
  // Waits for every job without writing (failure road).
  void abandon() noexcept;
  // Whether a pusher of `stream`, over the budget, may wait: an earlier
  // part is next in line (its records are taken or its merge comes without
  // the waiting writers), or still makes progress (its writer is not
  // waiting). mu_ held.
  bool mayWait(const CramStream& stream) const;
  // Marks the road failed and wakes every waiter (their parts then keep to
  // their files).
  void failRoad();
  // Takes a batch whose records are done with back into circulation.
  void giveBack(CramRecordBatch* batch);

  FASTAHandle* reference_;
  CramWriteOptions opts_;
  std::unique_ptr<CramContainerCut> cut_;
  Records pending_;
  thread_coop* pool_ = nullptr;
  std::deque<std::shared_ptr<Job>> jobs_;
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

  // Held by whoever feeds records to the containers (the merge, or the
  // writer of the part next in line): guards the fields above.
  std::mutex consume_;
  // Guards the streams, the budget and the job states.
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, std::shared_ptr<CramStream>> streams_;  // opened, not yet merged
  int64_t next_ = -1;  // merge place of the part merged next; -1 until known
  int64_t held_ = 0;   // bytes of the batches held
  int64_t heldLimit_ = kDefaultHeldBytes;
  bool failed_ = false;
  std::deque<std::shared_ptr<Job>> queued_;  // submitted jobs, some perhaps claimed
  std::vector<CramRecordBatch> spare_;       // batches back from the jobs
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
