#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "readdata/featidx/genome_index.h"

// Per-contig part of an .idx index: one record of the file, either a list
// of fixed-width bins or an interval tree of record blocks.
class ChrIndex : public GenomeIndex::ContigIndex {
 public:
  using ContigIndex::ContigIndex;
  // Widens bins so that the densest holds about `threshold` records' bytes.
  virtual void compact(double threshold) {}
  // One per-contig record; false on a short or malformed read or write.
  virtual bool read(FILE* f) = 0;
  virtual bool write(FILE* f) const = 0;
};

// Fixed-width bins: offsets[k] is the offset of the first record whose
// start lies in bin firstBin + k or later; finish() appends a closing entry
// (the offset after the contig's last record). Bins before firstBin share
// the first entry. A query returns one chunk that runs to the contig's end.
class LinearChrIndex : public ChrIndex {
 public:
  LinearChrIndex(std::string contig, int32_t width) : ChrIndex(std::move(contig)), binWidth(width) {}

  bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const override;
  void finish() override;
  void add(uint32_t start, uint32_t end, off_t offset) override;
  // Bins of equal width merge entry by entry; otherwise both sides are
  // re-binned to a common width first (std::runtime_error when none fits).
  void add(const ContigIndex& other, const BlockMap& map) override;
  void adjust(int n, off_t newStart) override;
  void compact(double threshold) override;
  bool read(FILE* f) override;
  bool write(FILE* f) const override;

  int32_t firstBin = 0;
  int32_t binWidth;
  int32_t longestFeature = 0;
  std::vector<int64_t> offsets;

 private:
  // Widens bins by `factor`; `closed` tells whether the last entry is the
  // closing one. firstBin becomes 0.
  void rebin(int32_t factor, bool closed);
};

// The index kind of VCF_INDEX_TYPE's text: 2 for interval trees, 1 for
// anything else (including no variable).
int32_t parseIndexType(const char* text);

// The .idx index of a plain-text variant file: "<data path>.idx".
class LinearIndex : public GenomeIndex {
 public:
  explicit LinearIndex(const IndexOptions& options);

  GenomeIndex* clone() const override;
  ContigIndex* newContigIndex(const char* contig) const override;
  bool load(const char* path) override;
  bool save(const char* path) override;

  int32_t magic;
  int32_t type;  // 1 bin lists, 2 interval trees
  int32_t version;
  std::string fileName;
  // The size of the file when it was indexed; load() does not hold the
  // file to it (its reader does).
  int64_t fileSize = 0;
  int64_t timestamp = 0;  // ms since 1970, whole seconds
  std::string md5;
  int32_t flags = 0;
  std::vector<std::pair<std::string, std::string>> properties;
  int32_t defaultBinWidth;
  double compactionThreshold;

 private:
  bool loadHeader(FILE* f, const std::string& indexPath);
  bool loadIndices(FILE* f, const std::string& indexPath);
};
