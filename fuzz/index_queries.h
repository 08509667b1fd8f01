#pragma once
// Queries a loaded variant-file index as the readers do: every contig it
// lists, over whole-contig, boundary and input-drawn ranges; every chunk
// list is then merged as the cache merges it.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readdata/featidx/genome_index.h"
#include "readdata/reference/region.h"

namespace fuzz {

inline void queryIndex(const GenomeIndex& index, ParamReader& params) {
  std::vector<std::string> names;
  for (const Contig& c : index.getContigs()) {
    if (names.size() >= 32) break;
    names.emplace_back(c.name);
  }
  names.emplace_back("no such contig");
  std::vector<std::pair<uint32_t, uint32_t>> ranges = {
      {0, kOpenEnd}, {0, 1}, {16383, 16385}, {(1u << 29) - 1, 1u << 29}, {1u << 29, kOpenEnd}, {100, 50}};
  for (int i = 0; i < 8 && !params.empty(); ++i) ranges.emplace_back(params.u32(), params.u32());
  std::vector<Chunk> chunks;
  for (const std::string& name : names) {
    const GenomeIndex::ContigIndex* ci = index.find(name);
    if (!ci) continue;
    for (auto [start, end] : ranges) {
      chunks.clear();
      sink = sink + ci->query(start, end, chunks);
      for (const Chunk& c : chunks)
        sink = sink + (static_cast<uint64_t>(c.second) - static_cast<uint64_t>(c.first));
      mergeChunks(chunks, 16);
      mergeChunks(chunks, 0);
    }
  }
}

}  // namespace fuzz
