#pragma once
// Keeps, drops or marks reads by name. Options: groups separated by ';',
// each "key=value" items separated by ',':
//   read_name=n1|n2|...       names inline
//   read_name_file=f1|f2|...  name files; "*.db" is an LMDB set, others text
//   include=true|false, exclude=true|false   the group's kind (include by
//                             default; "include" decides when both appear)
//   mark_dup=<any>            excluded reads come back marked duplicate
//                             instead of being dropped
// A name in any exclude set wins over the include sets. Made by code (not
// through the registry); filter() only reads the sets and may run on
// several threads.

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/reads/name_set.h"
#include "readdata/reads/read_filter.h"

class ReadNameFilter : public ReadFilter {
 public:
  ReadNameFilter();
  ~ReadNameFilter() override;

  // Each refused item prints one line starting with the filter's name;
  // sets made so far stay in the filter. Null options succeed.
  bool parseOptions(const char* options) override;
  // The read, null, or (with mark_dup) a new BAMRead with flag 0x400 that
  // keeps the read's group and input index; the caller then owns both.
  Read* filter(Read* read) override;

 private:
  std::vector<StringSetBase*> includeSets;
  std::vector<StringSetBase*> excludeSets;
  uint32_t markFlags = 0;
};
