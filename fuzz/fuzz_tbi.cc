// .tbi loading and queries. The input is the uncompressed index, optionally
// followed by the separator line and query ranges; the target compresses it
// as the file is stored. An odd-sized input names the data file as a GVCF,
// which folds the loaded bins.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "index_queries.h"
#include "readdata/featidx/tabix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split(data, size, fuzz::kFileSeparator, 2);
  std::string name = size & 1 ? "t.g.vcf.gz" : "t.vcf.gz";
  std::string path = fuzz::path(name);
  fuzz::writeBgzfFile(name + ".tbi", parts[0]);
  fuzz::ParamReader params(reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
  Tabix index{IndexOptions()};
  if (!index.load(path.c_str())) return 0;
  fuzz::queryIndex(index, params);
  return 0;
}
