#include "algo/cnv/target_list.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

constexpr size_t kFirstBlock = 256, kLargestBlock = size_t{1} << 20;
constexpr size_t kLargePage = size_t{2} << 20;

}  // namespace

TargetList::~TargetList() {
  for (Block& block : blocks_) release(block);
}

void TargetList::release(Block& block) {
  for (size_t i = 0; i < block.used; ++i) block.entries[i].~IntervalListEntry();
  std::free(block.entries);
}

IntervalListEntry* TargetList::add(std::string_view contig, uint32_t start, uint32_t end, std::string name) {
  // Lists come sorted by contig: most entries share the last one's.
  if (!last_ || *last_ != contig) {
    auto it = contigs_.find(contig);
    if (it == contigs_.end()) it = contigs_.emplace(contig).first;
    last_ = &*it;
  }
  if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
    const size_t capacity = blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().capacity, kLargestBlock);
    const size_t bytes = capacity * sizeof(IntervalListEntry);
    // Memory only: entries are made in place as they are added.
    void* memory = bytes >= kLargePage ? std::aligned_alloc(kLargePage, (bytes + kLargePage - 1) & ~(kLargePage - 1))
                                           : std::malloc(bytes);
    if (!memory) throw std::bad_alloc();
    // Only advice: without large pages the list is the same.
    if (bytes >= kLargePage) ::madvise(memory, bytes & ~(kLargePage - 1), MADV_HUGEPAGE);
    blocks_.push_back({static_cast<IntervalListEntry*>(memory), capacity, 0});
  }
  Block& block = blocks_.back();
  IntervalListEntry* entry = new (block.entries + block.used) IntervalListEntry{last_->c_str(), start, end, 0, std::move(name)};
  ++block.used;
  ++size_;
  return entry;
}
