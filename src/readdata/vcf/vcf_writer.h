#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "readdata/featidx/genome_index.h"

class IOHandle;
class VCFHeader;

// Writes one VCF output (block-gzip when the name ends in ".gz") and its
// feature index (".tbi" for block-gzip, ".idx" otherwise).
//
// Direct use: open, writeHeader, then per contig startContig, record lines
// on `out` each under an IndexUpdater, endContig into a local Result and
// index->addContigIndex; close saves the index.
// Sharded use: each engine takes a clone(); per shard the clone opens a temp
// file, starts the shard's contig, writes records, hands the contig index
// to the shard's Result with endContig and closes. The master then appends
// the shards in order with mergeTempFile, copying bytes and translating
// index entries without parsing records.
//
// A writer belongs to one thread at a time. Clones share only the master's
// index, on which they call newContigIndex alone. Errors are thrown as
// std::runtime_error texts that start with `name`.
class VCFWriter {
 public:
  // The writer's part of a shard result: owns the contig index of the
  // records the shard wrote to its temp file (null when none).
  struct Result {
    GenomeIndex::ContigIndex* contigIndex = nullptr;
    Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    virtual ~Result() { delete contigIndex; }
  };

  // Scope guard held while one record line is written: on leaving it adds
  // [begin, end) with the stream offset after the line to the open contig
  // index, if any. Begins must not decrease within a contig. The index may
  // refuse the record (a .tbi cannot bin positions from 2^29 on); that
  // error leaves the scope as an exception, unless one is already leaving.
  struct IndexUpdater {
    VCFWriter* writer;
    uint32_t begin;
    uint32_t end;
    int pending = std::uncaught_exceptions();  // exceptions in flight at the start
    IndexUpdater(VCFWriter* w, uint32_t b, uint32_t e) : writer(w), begin(b), end(e) {}
    IndexUpdater(const IndexUpdater&) = delete;
    IndexUpdater& operator=(const IndexUpdater&) = delete;
    ~IndexUpdater() noexcept(false);
  };

  explicit VCFWriter(const std::string& name);
  VCFWriter(const VCFWriter&) = delete;
  VCFWriter& operator=(const VCFWriter&) = delete;
  // Frees what close() did not (after a failed close): the stream, the open
  // contig index and a master's unsaved index. Owners call close() first.
  virtual ~VCFWriter();

  // Appends a temp file's range [tempIndex start, end) and takes over its
  // index entries into the open contig index.
  virtual void copy(IOHandle* temp, GenomeIndex::ContigIndex* tempIndex);
  // Appends one shard; a null result (or one without a contig index) only
  // finishes the open contig.
  virtual void merge(Result* result, IOHandle* temp);
  // A new writer of the same family sharing this writer's index; the caller
  // owns it. Clone after open, so temp files get the output's stream kind.
  virtual VCFWriter* clone();
  // Opens the output (a clone: a temp file of the master's kind).
  virtual void open(const char* path);
  // Finishes, flushes and frees the stream; a master then saves and frees
  // its index. Safe to call twice.
  virtual void close();
  virtual void startContig(const char* contig);
  // Finishes the open contig index and hands it to result.
  virtual void endContig(Result* result);
  // Appends a finished, indexed VCF file: loads its index and opens it
  // with the output's stream kind, then mergeOpened.
  virtual void merge(const char* file);
  // Appends a finished VCF file open on `in` (at its start; of the
  // output's stream kind, else ": Incompatible file format <file>: ...") by the
  // byte ranges `fileIndex` gives its contigs; `file` names it in
  // messages. Neither is taken over; `fileIndex` may be emptied.
  virtual void mergeOpened(const char* file, IOHandle* in, GenomeIndex* fileIndex);
  virtual void writeHeader(const VCFHeader& header);

  // Opens tempPath with the output's stream kind and merges it; neither
  // deletes result nor removes the file.
  void mergeTempFile(Result* result, const char* tempPath);

  std::string name;   // message prefix
  std::string path;
  // The output as messages name it: its final name while it is written
  // under a temporary one. Empty: `path`.
  std::string shownPath;
  // Written by a master's close after everything else (a part file's end
  // line, part_end.h); empty: nothing.
  std::string endLine;
  IOHandle* out = nullptr;        // owned
  IOHandle* masterOut = nullptr;  // on a clone: the master's stream, not owned
  GenomeIndex* index = nullptr;   // owned by a master, shared by its clones
  GenomeIndex::ContigIndex* contigIndex = nullptr;  // owned until registered
  std::string fileType = "vcf";
  bool sharded = false;
  bool gvcf = false;
  bool isClone = false;

 protected:
  IndexOptions indexOptions() const;
  // Copies into `cloned` the settings every clone shares.
  void initClone(VCFWriter* cloned);
  // Registers the open contig index when it has records or the run is
  // sharded; deletes it otherwise.
  void finishContig();
  // Opens a contig index for `contig` starting at the current offset.
  void openContig(const std::string& contig);
  // Copies the leading '#' lines of `in` to `to` (when not null) and leaves
  // `in` at the first other line; with stopAtBlockLines a temporary block
  // line also ends the header. Returns that offset.
  static long copyHeaderLines(IOHandle* in, IOHandle* to, bool stopAtBlockLines);
  // True while no contig has been started in the output: only then may a
  // merged file's index (its settings and contig list) replace the
  // output's. Later, a contig still open would be registered after the
  // file's contigs and the index would list contigs out of body order.
  bool holdsNoContig() const;
  // Throws unless `file` is of the output's stream kind (block-gzip for a
  // last extension "gz"): a stream of one kind reads the other's bytes as
  // garbage, so appending such a file would corrupt the output silently.
  void checkSameKind(const char* file) const;
  // Refuses part `file` (block-gzip when `gz`) of another stream kind than
  // the output, naming the output's form, which its name decides, as the
  // reason.
  [[noreturn]] void failIncompatible(const char* file, bool gz) const;
  [[noreturn]] void fail(const std::string& what) const;
  const std::string& messagePath() const { return shownPath.empty() ? path : shownPath; }
};
