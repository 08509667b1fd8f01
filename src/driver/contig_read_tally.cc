/*
 * Sums the reads met per contig and input under a mutex, then compares the sums with the counts in
 * each input's index. Only contigs whose ranges leave no gap are compared, since a partly
 * traversed contig gives fewer reads than its index records even when the file is complete. The
 * comparison stops at the first shortfall, going by contig name and then by input order.
 */
#include "driver/contig_read_tally.h"

#include <algorithm>
#include <utility>

#include "driver/shard_scheduler.h"
#include "driver/traversal_list.h"
#include "readdata/align/bam_handle.h"
#include "readdata/align/bam_index_base.h"
#include "readdata/align/input_header.h"

void ContigReadTally::add(const char* contig, const std::vector<uint64_t>& counts) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t>& sums = counts_[contig];
  // Grows only: a contig's first call starts from an empty vector, and a shorter `counts` leaves
  // the later sums as they are.
  if (sums.size() < counts.size()) sums.resize(counts.size(), 0);
  for (size_t i = 0; i < counts.size(); ++i) sums[i] += counts[i];
}

namespace {

// Contig name -> whether the ranges cover [0, length) without a gap.
std::map<std::string, bool> wholeContigs(const std::vector<Contig>& contigs,
                                         const TraversalList& list) {
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> spans;
  for (const TraversalRange& r : list.ranges)
    if (r.contig && !isNoCoorContig(r.contig)) spans[r.contig].emplace_back(r.begin, r.end);
  std::map<std::string, bool> whole;
  for (const Contig& c : contigs) {
    auto it = spans.find(c.name);
    // A contig without ranges gets no entry, so `shortfall` never looks at it.
    if (it == spans.end()) continue;
    std::sort(it->second.begin(), it->second.end());
    uint64_t reached = 0;
    // For length 100, [0,40) and [30,100) reach 100, so the contig is whole; [0,40) and [50,100)
    // stop at 40, as 50 > 40. The max keeps a nested range from pulling `reached` back.
    for (const auto& [begin, end] : it->second) {
      if (begin > reached) break;
      reached = std::max<uint64_t>(reached, end);
    }
    whole[c.name] = reached >= c.length;
  }
  return whole;
}

}  // namespace

std::string ContigReadTally::shortfall(const std::vector<Contig>& contigs,
                                       const TraversalList& list,
                                       const InputHeader& header) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, whole] : wholeContigs(contigs, list)) {
    if (!whole) continue;
    auto merged = header.contigIndex.find(name);
    if (merged == header.contigIndex.end()) continue;
    auto counted = counts_.find(name);
    for (size_t i = 0; i < header.inputs.size(); ++i) {
      int32_t tid = header.tidMaps[i][merged->second];
      if (tid < 0) continue;
      int64_t expected = header.inputs[i]->getIndexedContigReadCount(tid);
      // A contig that was never added counts as 0 reads, so one that lost all its reads is still
      // reported.
      uint64_t got = counted != counts_.end() && i < counted->second.size() ? counted->second[i] : 0;
      // The sign test comes first: a negative count cast to unsigned would be huge and look like a
      // shortfall.
      if (expected >= 0 && got < static_cast<uint64_t>(expected)) {
        // Either file may be the damaged one: a cut alignment file or an
        // index whose count is wrong.
        std::string indexFile = header.inputs[i]->index ? header.inputs[i]->index->indexFile() : "";
        return header.inputs[i]->path + ": truncated file: contig " + name + " has " +
               std::to_string(got) + " reads but its index records " + std::to_string(expected) +
               (indexFile.empty() ? "" : " (or the index " + indexFile + " is damaged)");
      }
    }
  }
  return {};
}
