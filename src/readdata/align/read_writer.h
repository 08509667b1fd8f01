#pragma once
// The two faces through which algos write reads, independent of the file
// format:
//  - ReadWriter: one per engine; writes the records of one shard at a time
//    into a headerless part file (or a whole file) and collects each
//    record's index entry.
//  - ParallelReadWriter: one per output; writes the header, then appends the
//    parts in shard order and folds their index data into the output's
//    index.
// Both come from the factories each format's folder registers at start-up
// (readdata/bam for BAM); a format without one is refused.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/output_format.h"
#include "readdata/align/bam_record.h"

class BAMHandle;
class FASTAHandle;
class thread_coop;

using WriterOptions = std::map<std::string, std::string>;

// Index data a part hands to the output; each format has its own.
class WriterDataImpl {
 public:
  virtual ~WriterDataImpl();
};

// Level from the "bam_compression" option: -1 when absent or outside 0..9
// (the deflate default). Throws std::invalid_argument "Invalid
// bam_compression value <text>" for text that is not a number.
int32_t writerLevel(const WriterOptions& options);

// Where a record written was read: the run's input number and the
// format's file offset (BGZF virtual offset) at which it began there.
struct RecordOrigin {
  int32_t input = -1;
  int64_t offset = -1;  // -1: unknown
};

// The run's inputs as a writer may reuse them: compressed bytes it can
// take over where the records it writes equal an input's. Made once per
// output by its ParallelReadWriter and shared, read-only, by the part
// writers of every thread.
class InputBytes {
 public:
  virtual ~InputBytes();
};

class ReadWriter;
class ParallelReadWriter;

// The two writers of one format; the caller owns what they return.
struct ReadWriterFactory {
  ReadWriter* (*create)(const std::string& path, FASTAHandle* reference,
                        const WriterOptions& options);
  ParallelReadWriter* (*createParallel)(const std::string& path, FASTAHandle* reference,
                                        const WriterOptions& options);
  // Throws std::invalid_argument for options the writers would refuse;
  // null when the factories check nothing beyond the common level.
  void (*checkOptions)(const WriterOptions& options) = nullptr;
  // Throws std::invalid_argument for a header the writers would refuse
  // against the reference; null when they check nothing.
  void (*checkHeader)(FASTAHandle* reference, const BamHeader* header) = nullptr;
};
// Writer factories by output format, filled at start-up.
std::map<OutputFormat, ReadWriterFactory>& readWriterFactories();

class ReadWriter {
 public:
  // `format` as decideOutputFormat reads an option picks the registered
  // factory ("bam": a BamWriter; "cram": the CRAM writer). A format
  // without a registered factory throws std::invalid_argument. The
  // reference is for CRAM only.
  static ReadWriter* create(const std::string& path, FASTAHandle* reference,
                            const WriterOptions& options, const std::string& format);
  // Refuses, before anything is written, options the writers of `format`
  // would refuse when created; an unregistered format checks nothing.
  static void checkOptions(const WriterOptions& options, const std::string& format);
  // The same for the header to be written.
  static void checkHeader(FASTAHandle* reference, const BamHeader* header, const std::string& format);

  virtual ~ReadWriter();
  ReadWriter(const ReadWriter&) = delete;
  ReadWriter& operator=(const ReadWriter&) = delete;

  // Starts a new file at `path` (null: the creation path). wholeFile 1
  // writes the header and, with withIndex, the file's own index at close;
  // wholeFile 0 makes a part (records only) whose index data is left in
  // `data` at close. The header is borrowed and must outlive the file.
  virtual void open(const char* path, BamHeader* header, int32_t wholeFile, int32_t withIndex);
  // Finishes the file; throws when any write, the end-of-file marker, the
  // close or the index fails.
  virtual void close() = 0;
  // Appends one record (records of a file come in coordinate order); the
  // caller keeps the record. Returns the bytes written; throws on failure.
  virtual int write(const BamRecord& record) = 0;
  // The same, told where the record was read; a writer that reuses input
  // bytes checks them against the record, so a changed record is safe.
  virtual int write(const BamRecord& record, const RecordOrigin&) { return write(record); }
  // The inputs whose bytes later files may reuse (null: none); kept until
  // replaced.
  virtual void reuseInputs(std::shared_ptr<const InputBytes>) {}
  // From now on blocks are compressed as tasks of `pool` (borrowed, must
  // outlive the file). Called after open().
  virtual void writeBlocks(thread_coop* pool) = 0;

  // Hands the index data of the last closed part to the caller.
  WriterDataImpl* takeData() {
    WriterDataImpl* d = data;
    data = nullptr;
    return d;
  }

  std::string path;      // the file named at creation
  std::string filePath;  // the file currently (or last) written
  int32_t wholeFile = 0;
  int32_t withIndex = 1;
  int32_t level = -1;
  WriterDataImpl* data = nullptr;  // owned until taken
  WriterOptions options;

 protected:
  ReadWriter(const std::string& path, const WriterOptions& options);
};

class ParallelReadWriter {
 public:
  // A finished part: its file and its index data, both owned (the file is
  // removed by merge()).
  class Result {
   public:
    Result() = default;
    Result(std::string path, WriterDataImpl* data) : path(std::move(path)), data(data) {}
    virtual ~Result();
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    std::string path;
    WriterDataImpl* data = nullptr;
  };

  // As ReadWriter::create ("bam": a ParallelBamWriter).
  static ParallelReadWriter* create(const std::string& path, FASTAHandle* reference,
                                    const WriterOptions& options, const std::string& format);

  // Subclasses release in their own destructor, swallowing failures:
  // callers that need the outcome call release() first.
  virtual ~ParallelReadWriter();
  ParallelReadWriter(const ParallelReadWriter&) = delete;
  ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

  // Creates the output with its header (borrowed during the call).
  virtual void open(BamHeader* header) = 0;
  // Appends a part (in shard order, one call at a time), folds its index
  // data in, removes the part file and deletes the result.
  virtual void merge(Result* result) = 0;
  // Finishes the output: end-of-file marker, close, index. A second call
  // does nothing. Throws on any failed write.
  virtual void release() = 0;
  // What this output's part writers may reuse of the run's inputs (in
  // input order); null when the format or the options allow no reuse.
  // Made on the first call; called before parts are written.
  virtual std::shared_ptr<const InputBytes> inputBytes(const std::vector<BAMHandle*>&) {
    return nullptr;
  }

  std::string path;
  // The output as the user named it, for messages about writing it; `path`
  // when empty (the writer may write under another name until it is done).
  std::string shownPath;
  const std::string& messagePath() const { return shownPath.empty() ? path : shownPath; }
  int32_t level = -1;
  WriterOptions options;

 protected:
  ParallelReadWriter(const std::string& path, const WriterOptions& options);
};
