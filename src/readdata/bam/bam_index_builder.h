#pragma once
// Builds a .bai index record by record (while a BAM file is written, or from
// an existing file), checking that records arrive sorted, and merges the
// partial indexes of per-shard parts into an output's index. One thread at
// a time.

#include <cstdint>
#include <vector>

#include "readdata/bam/bam_index.h"

// When set (the environment variable disable_bam_max_bin, read at start-up)
// no per-contig statistics bin is written.
extern bool bam_index_disable_max_bin;

class BamIndexBaseHelper {
 public:
  virtual ~BamIndexBaseHelper() = default;
  // Merges the first contig of a one-contig builder into contig tid (or,
  // tid < 0, its unplaced-read data); offsets move by `shift`. flag 1 skips
  // the other builder's unset (-1) linear entries, flag 0 its zero entries.
  virtual int merge_one(BamIndexBaseHelper& other, int tid, int64_t shift, int flag) = 0;
  // Merges every contig of another builder, then its unplaced-read data.
  virtual void merge(BamIndexBaseHelper& other, int64_t shift) = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
 public:
  // Fills the bins and linear indexes of `index` (sized by the caller),
  // contigs [tidBase, tidBase + index.contigCount). startOffset: where the
  // first record may begin (after the header).
  BamIndexHelper(BamIndex& index, int64_t startOffset, int32_t tidBase = 0);
  // A builder with arrays of its own for `contigs` contigs.
  BamIndexHelper(int32_t contigs, int64_t startOffset, int32_t tidBase = 0);
  ~BamIndexHelper() override;
  BamIndexHelper(const BamIndexHelper&) = delete;
  BamIndexHelper& operator=(const BamIndexHelper&) = delete;

  // Adds one record spanning [beg, end) that starts at virtual offset
  // `offset`. 0 normally; -1 at the first unplaced record (placed records
  // end there); -2 for a record outside the index range (also printed).
  // Throws std::runtime_error "Read %s is not sorted: ..." on unsorted
  // input, a placed record after unplaced ones included.
  int bi_add(int32_t tid, int32_t beg, int32_t end, uint32_t flag, int64_t offset,
             const char* name);
  // Closes the open chunk and the contig statistics at `endOffset`; unless
  // noTidy, joins chunks within one BGZF block and fills the linear index.
  void finish(int64_t endOffset, int noTidy);

  int merge_one(BamIndexBaseHelper& other, int tid, int64_t shift, int flag) override;
  void merge(BamIndexBaseHelper& other, int64_t shift) override;

  int32_t tidBase = 0;
  int32_t contigCount = 0;
  int32_t lastBin = -1;
  int32_t saveBin = -1;
  int32_t firstBin = -1;
  int32_t lastPos = -1;
  int32_t lastTid = -1;
  int32_t saveTid = -1;
  int64_t saveOffset = 0;
  uint64_t mappedCount = 0;
  uint64_t unmappedCount = 0;
  int64_t contigBegin = 0;
  int64_t contigEnd = 0;
  uint64_t noCoorCount = 0;
  int64_t firstNoCoorOffset = -1;
  int32_t posBase = 0;
  uint64_t* noCoorTarget = nullptr;  // receives noCoorCount on destruction

  BamBinMap& bins(int32_t tid) { return (*binMaps)[tid - tidBase]; }
  std::vector<uint64_t>& lin(int32_t tid) { return (*linear)[tid - tidBase]; }

 private:
  void appendChunk(int32_t tid, int32_t bin, int64_t beg, int64_t end);
  void writeStats(int32_t tid, int64_t endOffset);

  std::vector<BamBinMap>* binMaps;
  std::vector<std::vector<uint64_t>>* linear;
  std::vector<BamBinMap> ownBins;
  std::vector<std::vector<uint64_t>> ownLinear;
};
