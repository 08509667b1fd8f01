// Read-name sets: the LMDB file opened read-only and looked up, and the
// same bytes loaded as a plain name list.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "fuzz_support.h"
#include "readdata/reads/mdb_name_set.h"
#include "readdata/reads/name_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeFile("names.mdb", data, size);
  fuzz::expectReject([&] {
    StringMdbSet set(path, "r");
    fuzz::sink = fuzz::sink + set.size();
    for (const char* name : std::initializer_list<const char*>{"read1", "r001", "", "zzzz", nullptr})
      fuzz::sink = fuzz::sink + set.contains(name);
  });

  std::string list = fuzz::writeFile("names.txt", data, size);
  StringHashSet names;
  fuzz::sink = fuzz::sink + names.load(list.c_str());
  fuzz::sink = fuzz::sink + names.size() + names.contains("read1");
  return 0;
}
