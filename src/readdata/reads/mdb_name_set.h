#pragma once
// A read-name set kept in an LMDB environment file (one file, no lock
// file). Keys are the names' bytes without NUL, except that the empty name
// (which LMDB cannot store as a key) is kept as the single byte NUL; values
// are empty. A name ends at its first NUL in every operation, so the set
// answers as StringHashSet does.
//
// Modes: "r" read-only; "w" read-write through a writable map; any other
// text read-write without it. A writer starts with `mapSize` bytes of map
// and doubles it, reopening the environment, whenever the map is full.
// Every LMDB failure other than a full map throws a ComponentError
// (base/error.h) with the line "<file>:<line>: <call>: <LMDB error>" and
// what() "mdb failed".
//
// Lookups run in read-only transactions of their own and may run on
// several threads while no one writes the file; a writer is used by one
// thread at a time.

#include <lmdb.h>

#include <string>
#include <vector>

#include "readdata/reads/name_set.h"

class StringMdbSet : public StringSetBase {
 public:
  StringMdbSet(const std::string& fileName, const std::string& mode, uint64_t mapSize = 10485760);
  ~StringMdbSet() override;
  StringMdbSet(const StringMdbSet&) = delete;
  StringMdbSet& operator=(const StringMdbSet&) = delete;

  // A null name is looked up as the empty key.
  bool contains(const char* name) override;
  uint64_t size() override;
  bool insert(const char* name) override;
  // All names in one transaction (restarted from the first name after the
  // map grows).
  virtual bool insertAll(const std::vector<std::string>& names);

  // (Re)creates the environment from the fields.
  void open();
  uint64_t mapSize() const { return mapsize; }

 private:
  void closeEnv();
  void growMap();

  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::string filename;
  std::string rw_mode;
  uint64_t mapsize;
  MDB_val value{0, nullptr};
};
