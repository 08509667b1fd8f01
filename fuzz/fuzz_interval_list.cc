// Interval files: Picard interval lists, BED files and region-per-line
// files, told apart by their content. A loaded list is padded, merged,
// split, turned into the engine's interval map, checked against a contig
// list and snapshotted as targets.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readdata/reference/interval_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeFile("in.intervals", data, size);
  IntervalList list;
  if (!list.load(path.c_str())) return 0;
  fuzz::sink = fuzz::sink + static_cast<uint64_t>(list.count);

  std::vector<Contig> reference = {{"chr1", 0, 100000}, {"chr2", 0, 50000}, {"1", 0, 248956422}};
  for (int mode : {0, 1}) fuzz::sink = fuzz::sink + list.checkContigs(reference, mode);

  fuzz::expectReject([&] {
    auto* targets = list.getTargets(false);
    fuzz::sink = fuzz::sink + targets->size();
  });
  list.pad(static_cast<int32_t>(size % 200) - 100);
  list.merge();
  // Merged entries are sorted and apart, as capture targets are.
  list.padApart(static_cast<int32_t>(size % 300), {{"chr1", 100000}, {"chr2", 50000}});
  for (const auto& entries : list.intervals) {
    for (const IntervalListEntry& e : entries) {
      if (e.end < e.start) __builtin_trap();  // merge keeps only non-empty, ordered entries
    }
  }
  IntervalMap map;
  list.toIntervalMap(map);
  fuzz::sink = fuzz::sink + static_cast<uint64_t>(normalizeIntervalMap(map));
  fuzz::expectReject([&] { fuzz::sink = fuzz::sink + list.getTargets(true)->size(); });
  return 0;
}
