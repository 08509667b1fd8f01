#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/contig.h"
#include "readdata/featidx/genome_index.h"
#include "readdata/vcf/vcf_line.h"

class IOHandle;
class VCFHeader;

// Random access by genomic window to one indexed VCF file (plain text with
// ".idx", or block-gzip with ".tbi"). A parent is opened once per input; each
// engine thread reads through its own copy made from the parent.
//
// Per shard: setContig, then for each window advance(start, end) followed by
// fetch of a range inside [start, end). Positions are 0-based, ends
// exclusive. Lines are parsed in place (VCFLine) inside text blocks taken
// from a per-thread block pool; the pointers fetch hands out stay valid until
// the next advance or setContig on the same object.
//
// The index only supplies the starting point: once a data line has been
// read, the contig is read sequentially, and a window that starts less than
// 2000 bases beyond what is loaded continues from the file position.
//
// An object is used by one thread at a time; copies must be destroyed before
// their parent. Every failure throws std::runtime_error ending in the path.
//
// Environment, read at the first construction in the process:
//   MAX_VCF_RECORD_SIZE  longest line in bytes; a K, M or G suffix (either
//                        case) scales it; absent, 0 or another suffix gives
//                        16777216.
//   VCFCACHE_DUMPSTAT    non-zero: each parent prints its statistics line,
//                        including its copies', on standard error when
//                        destroyed.
class VCFCache {
 public:
  // Counters, also summed into a parent by its copies when statistics are on.
  struct Stats {
    int64_t fills = 0;    // fills made with a contig selected
    int64_t seeks = 0;    // seeks to index ranges
    int64_t records = 0;  // data lines read (a line read again counts again)
    int64_t skipped = 0;  // lines ending at or before the window start
    int64_t dropped = 0;  // read but discarded lines at or beyond the loaded end
    int64_t fetched = 0;  // pointers handed out by fetch
  };

  explicit VCFCache(const char* path);
  // Per-thread copy: borrows the parent's index, reads through its own
  // handle, starts with an empty cache.
  VCFCache(const VCFCache& parent);
  VCFCache& operator=(const VCFCache&) = delete;
  ~VCFCache();

  // Selects the contig (nothing is read while it is not in the index). A new
  // contig empties the cache; the same one again changes nothing.
  void setContig(const char* contig);
  // Moves the window to `start` and caches every line overlapping
  // [start, end). A window that moves backwards restarts from the index.
  void advance(uint32_t start, uint32_t end);
  // Appends, in file order, the cached lines with pos < end and end > start.
  void fetch(uint32_t start, uint32_t end, std::vector<const VCFLine*>& out);

  // Reads the file's header; the file position is kept.
  void getHeader(VCFHeader& header);
  // Reads the header and the first data line into `buffer`; null when the
  // file has no data line. The line lives in `buffer` while it is unchanged.
  const VCFLine* getFirstRecord(VCFHeader& header, std::vector<char>& buffer);
  // Block size for later allocations (the smallest power of two above n;
  // 16384 or less means pool blocks). Only while nothing is cached.
  void setCacheBlockSize(size_t n);

  // Contig checks against the reference: false when a contig does not fit,
  // each misfit appended to `faults` as a line ending in a newline, for the
  // caller's error; nothing is thrown. `referenceIds` maps names to
  // positions in `reference`. With `strict`, a contig the reference lacks
  // is a misfit. A file none of whose contigs match gets a warning on
  // standard error.
  bool checkContigs(const std::vector<Contig>& reference, const std::map<std::string, int>& referenceIds,
                    bool strict, std::string& faults);
  bool checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& reference,
                          const std::map<std::string, int>& referenceIds, bool strict, std::string& faults);
  // The contigs the file holds records on that neither `referenceIds` nor
  // any contig line of the header names, in the index's order. Records
  // there cannot be placed; callers refuse the file.
  std::vector<std::string> unknownRecordContigs(const std::map<std::string, int>& referenceIds);
  // The index's contig list; a parent first fills in lengths the index lacks
  // (".tbi") from the header's contig lines. Call it on a parent only while
  // no copy reads the index.
  const std::vector<Contig>& getContigs();

  const Stats& stats() const { return stats_; }
  const std::string& path() const { return path_; }

  // Re-reads MAX_VCF_RECORD_SIZE and VCFCACHE_DUMPSTAT; for tests that
  // change them after the first construction.
  static void reloadSettings();
  static size_t maxRecordSize();

  struct CacheBlock;

 private:
  // The assembly group of `groups` whose names best match the index; null
  // when there is none.
  const std::vector<Contig>* selectContigGroup(
      const std::map<std::string, std::vector<Contig>>& groups) const;
  void fill(uint32_t from, uint32_t end, uint32_t prevLoaded);
  void clear();
  // `viaIndex`: the offset came from the index (see readFailed).
  void seekTo(int64_t offset, bool viaIndex = false);
  // Throws the read error of the handle's last failure; reading where the
  // index led (`viaIndex`), a position with no data behind it means the
  // index does not match the file: the corrupted-index error.
  [[noreturn]] void readFailed(bool viaIndex) const;
  CacheBlock* takeBlock();
  void releaseBlock(CacheBlock* block);
  [[noreturn]] void fail(const std::string& what) const;
  // Judges the loaded index of a plain file (`indexPath`, empty: none)
  // against it (see judge_index): an .idx made for a file of another size
  // is refused, whatever its date.
  void checkPlainIndexFit(const std::string& indexPath) const;
  // Refuses a block-gzip file without a .tbi, naming a .csi beside it
  // (which is not read) and the command that makes the .tbi.
  [[noreturn]] void refuseMissingIndex() const;
  // Judges the loaded index of a block-gzip file, whatever its date (see
  // judge_index): refuses it unless it fits.
  void checkIndexFit(const std::string& indexPath) const;
  // Why the loaded index does not fit the file: data after the last record
  // it indexes, or an end past the file's data; empty when it fits.
  std::string indexMisfit() const;
  // Refuses a block-gzip file whose loaded index leads past its last block.
  void checkIndexReach() const;
  // Turns a failed VCFLine::parse (rc < 0) into its error.
  void checkParsed(const VCFLine& line, int rc) const;

  std::string path_;
  GenomeIndex* index_ = nullptr;
  IOHandle* handle_ = nullptr;
  bool sharedIndex_ = false;
  const GenomeIndex::ContigIndex* contigIndex_ = nullptr;
  uint32_t windowStart_ = 0;
  uint32_t loadedEnd_ = 0;
  std::deque<VCFLine> lines_;
  bool resumable_ = false;
  // Position of the last data line read since the last index seek; a line
  // below it means the file is not sorted.
  uint32_t lastPos_ = 0;
  Stats stats_;
  Stats* origin_ = nullptr;
  CacheBlock* cacheHead_ = nullptr;
  CacheBlock* cacheTail_ = nullptr;
  int32_t blockCount_ = 0;
  int32_t blockSize_ = 0;
};

// Parses a MAX_VCF_RECORD_SIZE value (null: absent) into bytes.
size_t parseVcfRecordSizeLimit(const char* text);

// Why the block-gzip VCF at `path` cannot be read through an index: no
// .tbi (nor .idx) beside it. The text names a .csi found there (bcftools
// index writes one by default; it is not read) and the command that makes
// the .tbi: "Failed to load index for vcf file X: X.tbi is missing (X.csi
// is there, a CSI index, which is not read (a .tbi is); make it with:
// tabix -p vcf X)". Empty for anything else (a plain file, an indexed one,
// a path that is no regular file, whose check is the reader's), so that an
// algo can refuse a file option before the run.
std::string vcf_missing_index(const std::string& path);

// Why the index beside the VCF at `path` does not fit it (the reader's
// "Stale index for vcf file ..." refusal, StaleIndexError), judged as the
// reader's open judges it, whatever the dates. Empty when it fits, and for
// a file without an index, a path that is no regular file, or a file the
// reader refuses for another fault (the run's open reports that).
std::string vcf_index_misfit(const std::string& path);

// Throws std::invalid_argument with the vcf_missing_index text, or else the
// vcf_index_misfit text, of the first of `paths` that has one: an algo's
// settle rule for its indexed VCF options, so that the fault ends the run
// before it starts.
void refuse_vcfs_without_index(const std::vector<std::string>& paths);
