#pragma once
// The score-information file: what the first duplicate-marking pass
// (LocusCollector) records about every paired read whose mate starts far
// away, filed under the mate's position so that the second pass (Dedup)
// finds it when its window reaches the mate.
//
// The file is VCF-shaped text, sorted and indexed like a VCF output. One
// data line per recorded read R:
//
//   <R's mate contig> TAB <R's mate start + 1> TAB * TAB * TAB * TAB * TAB *
//   TAB <fivePrime>;<end>;<score>;<flag>;<ordinal>;<name>
//
// fivePrime: R's unclipped 5' position (soft clips counted); end: R's
// alignment end (0-based, exclusive); score: qualityScore(R); flag: R's
// extended flag word; ordinal: R's 1-based place among the reads that
// start where R starts, in record order (a place in the whole window would
// change with the shard layout); name: R's name. Reader and writer share
// this file's definitions.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class InputHeader;
class Read;
struct VCFLine;

// The sum of the read's base qualities that are 15 or more.
int32_t qualityScore(Read* read);

// The read's 5' position: its start (forward strand) or its end - 1
// (reverse strand), moved outwards over the soft clips at that end when
// `clip` is non-zero (hard clips never count). Compared unsigned by callers.
uint32_t getFivePrimePos(const Read& read, int32_t clip);

// The merged-header index of the read's contig (tid) or its mate's contig
// (mateTid), as InputHeader::getContigIndex of the name would give it: -1
// for a read without a read group (it has no names) or without a contig.
int32_t readContigIndex(const Read& read, int32_t tid);

// h = h * 131 + c over the name's bytes (signed chars), wrapping at 32 bits.
int32_t readHash(const char* name);

// What a score line tells about one read, as its mate looks it up.
struct MateInfo {
  int32_t end;
  int32_t fivePrime;
  int32_t flag;
  int32_t score;
  int32_t ordinal;
};

// Key of a mate table: the position the line sits at (0-based), the name
// hash times 2 plus the first-of-pair side of the read that will look the
// line up (0 first, 1 otherwise), and the name (owned by the table).
struct MateKey {
  uint32_t position;
  int32_t nameKey;
  const char* name;
  bool operator<(const MateKey& o) const;
};

// nameKey of a read name and the first-of-pair side of the looking read.
int32_t mateNameKey(const char* name, bool firstOfPair);

// Mate entries with their names packed into 1 MiB blocks, dropped whole.
class MateTable {
 public:
  MateTable();
  ~MateTable();
  MateTable(const MateTable&) = delete;
  MateTable& operator=(const MateTable&) = delete;

  void clear();
  // Adds the entry unless its key is present (the first one stays).
  // `name` must be shorter than a block.
  void insert(uint32_t position, const char* name, bool firstOfPair, const MateInfo& info);
  // The entry, or null; valid until the next clear().
  const MateInfo* find(uint32_t position, const char* name, bool firstOfPair) const;
  size_t size() const { return entries_.size(); }

  static constexpr size_t kBlockSize = 1048576;

 private:
  const char* keep(const char* name);

  std::map<MateKey, MateInfo> entries_;
  std::deque<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlockSize;  // bytes used in the last block
};

// 1-based places of reads among the reads of `reads` with the same start,
// in list order (the list is in record order, so equal starts are adjacent).
std::vector<int32_t> sameStartRanks(const std::list<Read*>& reads);

// Adds to `table` the score lines fetched from the file `path`, in the
// order given. Throws std::runtime_error "Dedup: score_info format
// changed. Please rerun algo LocusCollector." for an INFO of five fields,
// and "Dedup: score info file <path> is in incorrect format or corrupted"
// for any other count but six, a numeric field that is not a whole number,
// or an INFO of 4096 bytes or more.
void parseScoreInfo(const std::vector<const VCFLine*>& lines, const std::string& path,
                    MateTable& table);

struct ScoreInfoSettings {
  int32_t pairStartDistThr = 600;
  int32_t scoreInfoReduce = 1;
};

// Writes the score lines of one group of reads (window order, margins
// included) to `out`: reads starting in [begin, end) that are paired, not
// excluded by the flag mask (0x900 with fixmate, 0x90C without), whose mate
// is on another contig or at least pairStartDistThr away, and (without
// fixmate, with the reduction on) whose 5' key (position, strands, mate
// contig) or start key (start, strands, mate contig) another read of the
// group shares: the first for the marking, the second for Dedup's check of
// missing lines. A read whose mate has no contig is skipped. Returns false
// when a write failed (errno tells why).
bool writeScoreInfo(const InputHeader& header, int32_t begin, int32_t end,
                    const std::list<Read*>& reads, const ScoreInfoSettings& settings, FILE* out,
                    int32_t fixmate);
