#pragma once

#include <boost/intrusive/avl_set.hpp>

#include "readdata/featidx/linear_index.h"

// Per-contig index of an .idx file of type 2: blocks of records in a
// balanced search tree ordered by start, each subtree knowing its largest
// end, so a query visits only blocks that can overlap the range.
class IntervalTreeChrIndex : public ChrIndex {
 public:
  // One block of up to 600 consecutive records of a contig: their genomic
  // span and the file range that holds them. Not the genomic Interval of
  // region handling.
  struct Interval : public boost::intrusive::avl_set_base_hook<> {
    uint32_t start = 0;   // 0-based start of the block's first record
    uint32_t end = 0;     // largest exclusive end of the block's records
    uint32_t maxEnd = 0;  // largest end in this node's subtree
    int32_t count = 0;
    int64_t startOffset = 0;
    int64_t endOffset = 0;
  };
  friend bool operator<(const Interval& a, const Interval& b);

  static constexpr int32_t kBlockRecords = 600;

  explicit IntervalTreeChrIndex(std::string contig) : ChrIndex(std::move(contig)) {}
  IntervalTreeChrIndex(const IntervalTreeChrIndex&) = delete;
  IntervalTreeChrIndex& operator=(const IntervalTreeChrIndex&) = delete;
  ~IntervalTreeChrIndex() override;

  bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const override;
  void setStartOffset(off_t offset) override;
  // Closes the open block into the tree, even when it holds no record.
  void finish() override;
  void add(uint32_t start, uint32_t end, off_t offset) override;
  void add(const ContigIndex& other, const BlockMap& map) override;
  void adjust(int n, off_t newStart) override;
  bool read(FILE* f) override;
  bool write(FILE* f) const override;

  using Tree = boost::intrusive::avl_multiset<Interval, boost::intrusive::constant_time_size<true>>;
  const Tree& blocks() const { return tree_; }

 private:
  void insert(const Interval& block);
  void closeBlock();
  // Recomputes every node's maxEnd; needed after the tree changes.
  void updateMaxEnds();

  Tree tree_;
  Interval current_;
};
