#pragma once
// The .bai index of a coordinate-sorted BAM file: per contig a binning index
// (bin -> chunks of BGZF virtual offsets) and a linear index (first offset
// per 16 kb window), plus the count of unplaced reads.
//
// A loaded index is immutable and may be queried by any number of threads.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/align/bam_index_base.h"
#include "readdata/align/bam_record.h"

// [begin, end) in BGZF virtual offsets.
using BamChunk = std::pair<uint64_t, uint64_t>;
using BamBinMap = std::map<int32_t, std::vector<BamChunk>>;

class BamIndex : public BamIndexBase {
 public:
  struct IndexQueryResult : BamIndexBase::IndexQueryResult {
    std::vector<BamChunk> chunks;
  };

  BamIndex(const std::string& path, const std::string& mode);
  // Prints the out-of-range notice for status -2; saves when saveOnDestroy
  // (a failed save is reported on stderr: it cannot be thrown from here).
  ~BamIndex() override;

  // Loads "<bam>.bai" or, for x.bam, "x.bai"; builds instead by mode.
  // Throws a ComponentError of kind input (base/error.h): missing file in
  // mode 0, bad magic, truncated or corrupt file.
  int load(const std::string& bamPath);
  // Writes the index; throws when the file cannot be created or closed.
  int save(const std::string& indexPath) const;
  // Fills the index from a whole BAM file. 1 when the file has no header.
  int build(const std::string& bamPath);

  // Appends the normalised chunks (disjoint, in file order) for records
  // overlapping [beg, end) of contig tid. 1 for end < beg or tid < 0.
  int query(int tid, int beg, int end, std::vector<BamChunk>& out) const;
  int query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* result) override;
  int32_t indexedContigCount() const override { return contigCount; }
  std::string indexFile() const override { return loadedFrom; }

  // Where the unplaced reads start: variant 0 for the BAM reader (the exact
  // end of the placed reads when the statistics bin exists), variant 1 for
  // the CRAM index. (-1, exact) when no contig has records.
  std::pair<int64_t, bool> getNoCoorOffset(int variant) const;
  uint64_t getIndexedReadCount() const;
  // Records of contig tid (mapped and placed unmapped) as its statistics
  // bin counts them; -1 when the contig has no statistics bin.
  int64_t contigReadCount(int tid) const;
  // Virtual offset of the first record of contig tid (the smallest chunk
  // begin of its bins); -1 when the index holds no chunk for it.
  int64_t contigFirstOffset(int tid) const;
  // The largest virtual offset any chunk names: the indexed file holds
  // data up to there. 0 for an empty index.
  uint64_t lastOffset() const;
  // True when every length fits the index (<= 2^29 - 1); prints each
  // contig that does not.
  static bool checkContigLengths(const BamHeader* header);

  void print(FILE* out) const;  // only with bam_index_print set
  bool compare(const BamIndex& other, FILE* out) const;

  void resize(int32_t contigs);

  int32_t contigCount = 0;
  uint64_t noCoorCount = 0;
  std::string loadedFrom;  // the .bai file load read; empty otherwise
  std::vector<BamBinMap> binMaps;
  std::vector<std::vector<uint64_t>> linear;
};
