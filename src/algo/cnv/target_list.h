#pragma once
// An owner for target records that no IntervalList holds: those read from a
// coverage file (and later a panel-of-normals file). An IntervalListEntry
// borrows its contig text, so this list keeps one copy of each contig name
// and hands out entries that point to it.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/reference/interval_list.h"

class TargetList {
 public:
  TargetList() = default;
  ~TargetList();
  TargetList(const TargetList&) = delete;
  TargetList& operator=(const TargetList&) = delete;

  // A new entry (0-based start, exclusive end) owned by the list; the
  // pointer stays valid for the list's life.
  IntervalListEntry* add(std::string_view contig, uint32_t start, uint32_t end, std::string name);
  size_t size() const { return size_; }

 private:
  // Entries live in blocks that double in size, never moved: an exome's
  // 200,000 records take a few allocations, and the large blocks ask for
  // 2 MiB pages (first touching memory a page at a time is what reading
  // a list costs most).
  struct Block {
    IntervalListEntry* entries;
    size_t capacity, used;
  };
  static void release(Block& block);
  std::set<std::string, std::less<>> contigs_;  // node-based: the texts never move
  const std::string* last_ = nullptr;            // the contig of the entry added last
  std::vector<Block> blocks_;
  size_t size_ = 0;
};
