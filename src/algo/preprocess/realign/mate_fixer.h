#pragma once
// RealignMateFixer: the way out of the realigner. Realignment moves reads
// (by up to 200 bases) and changes their CIGARs, so reads leave read
// cleaning out of coordinate order and their mates' fields go stale. The
// fixer keeps the reads in a position-ordered buffer, holds each one until
// no read that sorts before it can still arrive, pairs the two reads of a
// pair by name, rewrites both reads' mate position, insert size and MC/MQ
// tags, and writes each read whose final position lies inside the shard.
//
// One per engine, used from the engine's thread only.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "algo/preprocess/realign/aligned_read.h"
#include "readdata/align/read_writer.h"

// One read on its way out; the fixer owns it once added.
struct BufferedRead {
  // Takes the record (the read's own copy, or a realigned one when
  // `modified`) and reads position, mate position, insert size and bin
  // from it.
  BufferedRead(BamRecordPtr record, bool modified, RecordOrigin origin = {});

  BamRecordPtr record;
  RecordOrigin origin;  // where the record was read; unknown for a realigned one
  // The record's contig (unsigned: unplaced last) and strand, kept here so
  // that ordering reads at different places touches only this object.
  uint32_t contig;
  bool reverse;
  uint32_t position;      // ordered by and written at
  uint32_t matePosition;
  int32_t insertSize;
  uint16_t bin;
  uint8_t mateMappingQuality = 0;
  bool noMateQuality = false;  // write no MQ tag
  bool fixed = false;          // mate fields were fixed: apply when writing
  std::string mateCigar;       // MC value; empty: none
  bool modified;               // rebuilt by realignment
  bool inMateTable = false;    // the fixer's mate table refers to it
  bool written = false;        // written out while still in the mate table
};

// The output order: contig (unsigned, so unplaced last), position, forward
// before reverse, name, flag, MAPQ, mate contig, mate position, insert
// size, bin, then the CIGAR, base and quality bytes.
bool bufferedReadLess(const BufferedRead& a, const BufferedRead& b);

struct BufferedReadOrder {
  using is_transparent = void;
  bool operator()(const std::unique_ptr<BufferedRead>& a, const std::unique_ptr<BufferedRead>& b) const {
    return bufferedReadLess(*a, *b);
  }
  bool operator()(const BufferedRead* a, const std::unique_ptr<BufferedRead>& b) const {
    return bufferedReadLess(*a, *b);
  }
  bool operator()(const std::unique_ptr<BufferedRead>& a, const BufferedRead* b) const {
    return bufferedReadLess(*a, *b);
  }
};

class RealignMateFixer {
 public:
  using Writer = std::function<void(const BamRecord&, const RecordOrigin&)>;

  // `write` receives every record written, in output order, with the
  // origin its entry was given.
  RealignMateFixer(Writer write, int32_t maxInsertSize, int32_t holdDistance, int32_t maxBuffered);
  virtual ~RealignMateFixer();
  RealignMateFixer(const RealignMateFixer&) = delete;
  RealignMateFixer& operator=(const RealignMateFixer&) = delete;

  // At each shard begin: drops everything held, writes only reads placed in
  // [begin, end) of `contig` from now on, and takes `start` (the widened
  // shard start) as the watermark.
  void reset(const char* contig, uint32_t begin, uint32_t end, uint32_t start);
  // Hands one read over. canFlush allows a full write-out when the buffer
  // is full (never inside a target's reads). Throws std::runtime_error for
  // a read placed below the watermark, which could no longer be written in
  // order.
  void addRead(std::unique_ptr<BufferedRead> entry, bool canFlush);
  // Writes every held read in order.
  void flushAtShardEnd();

  size_t buffered() const { return buffer_.size(); }

  // Position of the last read written by the latest full write-out; -1 for
  // none since the reset.
  int32_t lastFlushPosition = -1;
  const int32_t maxInsertSize;
  const int32_t holdDistance;
  const int32_t maxBuffered;
  FILE* trace = nullptr;  // debug trace; null for none
  uint32_t watermark = 0;

 private:
  using Buffer = std::pmr::multiset<std::unique_ptr<BufferedRead>, BufferedReadOrder>;
  // Looked up by the record's name without copying it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using MateTable = std::pmr::unordered_map<std::pmr::string, BufferedRead*, NameHash, std::equal_to<>>;

  void writeOut(std::unique_ptr<BufferedRead> entry);
  // Inserts where buffer_.insert(entry) would.
  void insertNearEnd(std::unique_ptr<BufferedRead> entry);
  MateTable::iterator eraseMateEntry(MateTable::iterator it);
  Buffer::iterator findInBuffer(const BufferedRead* entry);
  void printEntryLine(FILE* out, const BufferedRead& entry) const;

  Writer write_;
  const char* contig_ = "";
  uint32_t shardBegin_ = 0;
  uint32_t shardEnd_ = 0;
  // Every read passes through these containers: their nodes come from a
  // pool of the fixer's own rather than from the general heap.
  std::pmr::unsynchronized_pool_resource nodes_;
  Buffer buffer_{&nodes_};
  MateTable forMateMatching_{&nodes_};
  // Written entries that the mate table still refers to.
  std::pmr::unordered_map<const BufferedRead*, std::unique_ptr<BufferedRead>> written_{&nodes_};
  int32_t addCount_ = 0;
};

// Makes the mate fields of two reads of one pair agree: `stored` met first,
// `arrived` now.
void fixMates(BufferedRead& stored, BufferedRead& arrived);
