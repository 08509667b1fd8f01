// Region texts as given on the command line: one region, comma-separated
// lists, shard lists and interval lists parsed from text, then normalised
// and printed back.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readdata/reference/interval_list.h"
#include "readdata/reference/region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Texts arrive NUL-terminated; an embedded NUL just ends them early.
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string one = text;
  Interval iv{};
  if (parseRegion(&iv, one.data())) {
    if (iv.end != kOpenEnd && iv.end < iv.start) __builtin_trap();
    fuzz::sink = fuzz::sink + formatRegion(iv).size();
  } else if (one != text) {
    __builtin_trap();  // a refused text must be left whole
  }

  std::string list = text;
  std::vector<Interval> got;
  parseRegionList(list.data(), [&](const Interval& i) { got.push_back(i); });
  for (const Interval& i : got) fuzz::sink = fuzz::sink + formatRegion(i).size();

  std::string shards = text;
  IntervalMap map;
  parseShardList(shards.data(), map);
  fuzz::sink = fuzz::sink + static_cast<uint64_t>(normalizeIntervalMap(map));

  IntervalList intervals;
  intervals.parse(text.c_str());
  intervals.pad(static_cast<int32_t>(size) - 8);
  intervals.merge();
  intervals.padApart(static_cast<int32_t>(size % 300), {});
  IntervalMap out;
  intervals.toIntervalMap(out);
  fuzz::sink = fuzz::sink + out.size();
  return 0;
}
