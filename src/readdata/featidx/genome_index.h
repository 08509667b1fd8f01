#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/stream/block_map.h"
#include "readdata/reference/contig.h"

// A run of records in the data file: [first, second) in file offsets
// (virtual offsets for block-gzip files).
using Chunk = std::pair<int64_t, int64_t>;

// Settings handed to createGenomeIndex and the index constructors.
struct IndexOptions {
  std::string format;    // "vcf" for writers, "" for readers
  bool sharded = false;  // output written by a sharded traversal
  bool gvcf = false;     // output is a GVCF
};

// Sorts the chunks and joins those that overlap or touch once both offsets
// are shifted right by `shift` (0..63). Shift 16 on virtual offsets also
// joins chunks that meet inside one compressed block.
void mergeChunks(std::vector<Chunk>& chunks, int shift);

// The index of one variant file: per-contig indexes keyed by contig name,
// plus the file's contig list. Built by one thread; a loaded index may be
// queried from many threads at once.
class GenomeIndex {
 public:
  // Index of one contig. Genomic coordinates are 0-based, ends exclusive.
  class ContigIndex {
   public:
    explicit ContigIndex(std::string contig) : name(std::move(contig)) {}
    virtual ~ContigIndex() = default;

    // Appends to `chunks` the runs of records that can overlap [start, end);
    // true when it appended any. Chunks may hold records outside the range.
    virtual bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const = 0;
    // Called once before the first record or merge.
    virtual void setStartOffset(off_t offset) {
      startOffset = offset;
      endOffset = offset;
    }
    // Called once after the last record; required before save.
    virtual void finish() {}
    // One record [start, end) that begins at endOffset and ends at `offset`.
    // Starts must not decrease.
    virtual void add(uint32_t start, uint32_t end, off_t offset) = 0;
    // Appends the entries of a shard's index of the same kind, moved through
    // `map` (see BlockMap). Another kind throws std::bad_cast.
    virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
    // Drops the first n records: entries below newStart are raised to it or
    // removed, and startOffset becomes newStart.
    virtual void adjust(int n, off_t newStart) = 0;

    std::string name;
    int64_t startOffset = 0;
    int64_t endOffset = 0;
    uint32_t pos = 0;  // start of the last record added
    int32_t count = 0;
  };

  explicit GenomeIndex(const IndexOptions& options);
  GenomeIndex(const GenomeIndex&) = delete;
  GenomeIndex& operator=(const GenomeIndex&) = delete;
  virtual ~GenomeIndex();

  // Empty index of the same kind with the same header data and contig list.
  virtual GenomeIndex* clone() const = 0;
  // New empty index of this kind for a contig; the caller owns it until it
  // is registered. Only reads settings, so threads may call it at once.
  virtual ContigIndex* newContigIndex(const char* contig) const = 0;
  // Reads the index of `path` into this empty index; false after printing
  // one line on standard error.
  virtual bool load(const char* path) = 0;
  // Writes the index of `path`; false when it cannot, with saveFailure()
  // saying why in one line that names the index file (printing nothing).
  virtual bool save(const char* path) = 0;
  const std::string& saveFailure() const { return saveFailure_; }

  // Replaces the contig list; each name gets an entry in `indices`.
  void setContigs(const std::vector<Contig>& list);
  // Takes ownership of ci and registers it under its name (a new name is
  // appended to the contig list with length 0). One index per contig.
  // Callers register contigs in the order of the data file; a contig the
  // list names before the one registered last is moved right behind it, so
  // the list follows the body.
  void addContigIndex(ContigIndex* ci);

  // Contig names point at the keys of `indices`, so they live as long as
  // this index.
  const std::vector<Contig>& getContigs() const { return contigs; }
  // Null when the contig has no records or is unknown.
  const ContigIndex* find(const std::string& contig) const;

  std::string format;
  bool sharded = false;
  bool gvcf = false;
  // The data file's name as an index that records it (.idx) writes it;
  // empty: the path given to save. Set when the data is written under a
  // temporary name and renamed afterwards.
  std::string indexedName;
  std::vector<Contig> contigs;
  std::map<std::string, ContigIndex*> indices;  // owned; null: no index
  uint32_t recordCount = 0;

 protected:
  std::string saveFailure_;  // why the last save() failed
  size_t lastRegistered = SIZE_MAX;  // list position of the contig registered last
  // Registers a per-contig index read from a file; false when the name has
  // an index already (a file must not name a contig twice).
  bool registerLoaded(ContigIndex* ci);
  // Appends (name, length) to the contig list, entering the name into
  // `indices` when absent.
  void appendContig(const std::string& name, uint32_t length);
};

// The index file a reader of `path` uses: "<path>.idx" when it exists, else
// "<path>.tbi" when it exists, else empty.
std::string existingIndexPath(const char* path);

// Picks the index kind for a data file. Writers (non-empty options.format)
// decide by the file name alone: a last extension "gz" gives a Tabix,
// anything else a LinearIndex. Readers take an existing "<path>.idx", then
// "<path>.tbi", before falling back to the name. Never fails.
GenomeIndex* createGenomeIndex(const char* path, const IndexOptions& options);

// The index files a reader looks for beside a data file, in the order it
// takes them: "<path>.idx", "<path>.tbi".
std::vector<std::string> genomeIndexPaths(const std::string& path);

// Moves source offsets of a shard's index to the destination file. With an
// empty map every offset moves by `shift`; else through the map's entries.
// Caches the last entry used, since offsets mostly come in order.
class OffsetMover {
 public:
  OffsetMover(const BlockMap& map, int64_t shift);
  int64_t operator()(int64_t offset);

 private:
  const BlockMap& map_;
  int64_t shift_;
  int64_t lo_ = 1, hi_ = 0;  // cached key range [lo_, hi_) of entry delta_
  int64_t delta_ = 0;
};

// The file name after the last '/' (the whole path without one); the kind
// choice and the tabix preset look only at it.
std::string baseName(const std::string& path);
