#pragma once
// An owner for target records that no IntervalList holds: those read from a
// coverage file (and later a panel-of-normals file). An IntervalListEntry
// borrows its contig text, so this list keeps one copy of each contig name
// and hands out entries that point to it.

#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "readdata/reference/interval_list.h"

class TargetList {
 public:
  TargetList() = default;
  TargetList(const TargetList&) = delete;
  TargetList& operator=(const TargetList&) = delete;

  // A new entry (0-based start, exclusive end) owned by the list; the
  // pointer stays valid for the list's life.
  IntervalListEntry* add(const std::string& contig, uint32_t start, uint32_t end,
                         std::string name);
  size_t size() const { return entries_.size(); }

 private:
  std::set<std::string> contigs_;  // node-based: the texts never move
  std::deque<IntervalListEntry> entries_;
};
