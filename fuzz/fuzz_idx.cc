// .idx loading and queries, for both kinds (bin lists and interval trees).
// The input is the index file, optionally followed by the separator line
// and query ranges. The loader checks the data file's size against the one
// recorded in the index, so the target makes a (sparse) data file of that
// size.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "index_queries.h"
#include "readdata/featidx/linear_index.h"

namespace {

// The recorded data size: after magic, type, version and the NUL-ended
// file name. -1 when the header is too short to hold it.
int64_t recordedSize(std::string_view idx) {
  if (idx.size() < 12) return -1;
  size_t nul = idx.find('\0', 12);
  if (nul == std::string_view::npos || idx.size() < nul + 9) return -1;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(idx[nul + 1 + i])) << (8 * i);
  return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split(data, size, fuzz::kFileSeparator, 2);
  std::string path = fuzz::writeFile("t.vcf", "", 0);
  int64_t want = recordedSize(parts[0]);
  if (want > 0 && want < (int64_t{1} << 40) && truncate(path.c_str(), want) != 0) return 0;
  fuzz::writeFile("t.vcf.idx", parts[0]);
  fuzz::ParamReader params(reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
  LinearIndex index{IndexOptions()};
  if (!index.load(path.c_str())) return 0;
  fuzz::queryIndex(index, params);
  return 0;
}
