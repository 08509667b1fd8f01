#include "algo/cnv/target_list.h"

#include <utility>

IntervalListEntry* TargetList::add(const std::string& contig, uint32_t start, uint32_t end,
                                   std::string name) {
  const char* text = contigs_.insert(contig).first->c_str();
  return &entries_.emplace_back(IntervalListEntry{text, start, end, 0, std::move(name)});
}
