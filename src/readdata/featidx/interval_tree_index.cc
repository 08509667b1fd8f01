/*
 * Indexes one contig's records as blocks, each pairing a genomic span with a file range, in an
 * intrusive tree whose nodes this class allocates and deletes. Records pass through add() into the
 * open block current_, which moves into the tree when full or at finish(). Queries skip subtrees
 * by their maxEnd, so a change to the tree must be followed by updateMaxEnds() before the next
 * query. setStartOffset() belongs before the first record, because a block's file range begins
 * where the one before it ended.
 */
#include "readdata/featidx/interval_tree_index.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <typeinfo>

#include "readdata/featidx/idx_format.h"

// Start has to be the leading key: walk() stops at the first block beyond the range, which is
// right only in start order. The other keys order blocks that share a start.
bool operator<(const IntervalTreeChrIndex::Interval& a, const IntervalTreeChrIndex::Interval& b) {
  return std::tie(a.start, a.end, a.startOffset, a.endOffset) <
         std::tie(b.start, b.end, b.startOffset, b.endOffset);
}

namespace {
using Interval = IntervalTreeChrIndex::Interval;
using Tree = IntervalTreeChrIndex::Tree;
using NodeTraits = Tree::node_traits;
using NodePtr = NodeTraits::const_node_ptr;

const Interval* valueOf(NodePtr n) { return Tree::value_traits::to_value_ptr(n); }

// Children are settled before their parent, so one pass from the root is enough. A missing child
// gives 0, which cannot raise an unsigned maximum.
uint32_t fixMaxEnd(NodePtr n) {
  if (!n) return 0;
  Interval* v = const_cast<Interval*>(valueOf(n));
  v->maxEnd = std::max({v->end, fixMaxEnd(NodeTraits::get_left(n)), fixMaxEnd(NodeTraits::get_right(n))});
  return v->maxEnd;
}

// Returns false once a block starting at or after `end` is met: every later
// block starts there too.
bool walk(NodePtr n, uint32_t start, uint32_t end, std::vector<Chunk>& chunks) {
  while (n) {
    const Interval* v = valueOf(n);
    // No block of this subtree reaches past start, yet blocks after it may, so the caller is told
    // to go on. Ends are exclusive: start 500 does not overlap maxEnd 500.
    if (start >= v->maxEnd) return true;
    if (!walk(NodeTraits::get_left(n), start, end, chunks)) return false;
    if (end <= v->start) return false;
    if (start < v->end) chunks.emplace_back(v->startOffset, v->endOffset);
    n = NodeTraits::get_right(n);
  }
  return true;
}
}  // namespace

IntervalTreeChrIndex::~IntervalTreeChrIndex() {
  tree_.clear_and_dispose([](Interval* v) { delete v; });
}

void IntervalTreeChrIndex::insert(const Interval& block) {
  Interval* node = new Interval();
  node->start = block.start;
  node->end = block.end;
  node->maxEnd = block.maxEnd;
  node->count = block.count;
  node->startOffset = block.startOffset;
  node->endOffset = block.endOffset;
  tree_.insert(*node);
}

void IntervalTreeChrIndex::updateMaxEnds() {
  if (!tree_.empty()) fixMaxEnd(tree_.root().pointed_node());
}

void IntervalTreeChrIndex::setStartOffset(off_t offset) {
  startOffset = endOffset = offset;
  current_.startOffset = current_.endOffset = offset;
  current_.count = 0;
}

void IntervalTreeChrIndex::add(uint32_t start, uint32_t end, off_t offset) {
  // The block must reach as far as its longest record, or queries past the
  // last record's end would miss a long record before it.
  if (current_.count == 0) {
    current_.start = start;
    current_.end = end;
  } else {
    current_.end = std::max(current_.end, end);
  }
  current_.endOffset = endOffset = offset;
  pos = start;
  ++count;
  if (++current_.count == kBlockRecords) closeBlock();
}

void IntervalTreeChrIndex::closeBlock() {
  insert(current_);
  // The next block's bytes begin where this one's end. Its start and end stay stale until add()
  // finds count 0 and sets them.
  current_.startOffset = current_.endOffset;
  current_.count = 0;
}

void IntervalTreeChrIndex::finish() {
  closeBlock();
  updateMaxEnds();
}

bool IntervalTreeChrIndex::query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const {
  if (tree_.empty()) return false;
  size_t before = chunks.size();
  walk(tree_.root().pointed_node(), start, end, chunks);
  if (chunks.size() == before) return false;
  mergeChunks(chunks, 0);
  return true;
}

void IntervalTreeChrIndex::adjust(int n, off_t newStart) {
  count -= n;
  // With blocks at offsets 0-100 and 100-200 and newStart 150, the first is deleted and the second
  // becomes 150-200. Stopping early relies on file order following start order.
  for (auto it = tree_.begin(); it != tree_.end() && it->startOffset < newStart;) {
    if (it->endOffset <= newStart) {
      it = tree_.erase_and_dispose(it, [](Interval* v) { delete v; });
    } else {
      // Only the offset changes, which is not the tree's leading key.
      const_cast<Interval&>(*it).startOffset = newStart;
      ++it;
    }
  }
  startOffset = newStart;
  updateMaxEnds();
}

void IntervalTreeChrIndex::add(const ContigIndex& otherBase, const BlockMap& map) {
  const IntervalTreeChrIndex& other = dynamic_cast<const IntervalTreeChrIndex&>(otherBase);
  if (other.count <= 0) return;
  // The shift must be taken before endOffset moves below. The other index must be finished, since
  // its open block is not copied.
  OffsetMover move(map, endOffset - other.startOffset);
  count += other.count;
  endOffset = move(other.endOffset);
  for (const Interval& b : other.tree_) {
    Interval copy;
    copy.start = b.start;
    copy.end = b.end;
    copy.maxEnd = b.maxEnd;
    copy.count = b.count;
    copy.startOffset = move(b.startOffset);
    copy.endOffset = move(b.endOffset);
    insert(copy);
  }
  updateMaxEnds();
}

bool IntervalTreeChrIndex::write(FILE* f) const {
  IdxWriter w(f);
  if (!w.text(name) || !w.i32(static_cast<int32_t>(tree_.size()))) return false;
  for (const Interval& b : tree_) {
    // Start goes out 1-based and end unchanged: a span of 99 to 200 is stored as 100 and 200.
    if (!w.i32(static_cast<int32_t>(b.start + 1)) || !w.i32(static_cast<int32_t>(b.end)) ||
        !w.i64(b.startOffset) || !w.i32(static_cast<int32_t>(b.endOffset - b.startOffset))) {
      return false;
    }
  }
  return true;
}

bool IntervalTreeChrIndex::read(FILE* f) {
  IdxReader r(f);
  int32_t n;
  if (!r.text(name) || !r.i32(n)) return false;
  // Negative counts and counts beyond the file's bytes are damage.
  if (n < 0 || static_cast<int64_t>(n) * idx_format::kIntervalBytes > r.remaining()) return false;
  // Opposite extremes let the first block set both bounds; with no blocks they stay as they are.
  startOffset = std::numeric_limits<int64_t>::max();
  endOffset = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t start1, end, size;
    int64_t offset;
    if (!r.i32(start1) || !r.i32(end) || !r.i64(offset) || !r.i32(size)) return false;
    Interval b;
    b.start = static_cast<uint32_t>(start1) - 1;
    b.end = static_cast<uint32_t>(end);
    b.startOffset = offset;
    // Wrapping arithmetic: a damaged offset near the top must not overflow.
    b.endOffset = static_cast<int64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(static_cast<int64_t>(size)));
    insert(b);
    startOffset = std::min(startOffset, b.startOffset);
    endOffset = std::max(endOffset, b.endOffset);
  }
  updateMaxEnds();
  // The file holds no record counts per block, so after loading count is the number of blocks.
  count = n;
  return true;
}
