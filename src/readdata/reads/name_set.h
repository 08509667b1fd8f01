#pragma once
// Sets of read names. StringHashSet keeps names in memory; StringMdbSet
// (mdb_name_set.h) keeps them in an LMDB file for lists too large for
// memory. Once filled, a set is only read and may serve several threads.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>

#include "readdata/bam/read_name_hash.h"

class StringSetBase {
 public:
  virtual ~StringSetBase() = default;
  // `name` is NUL-terminated.
  virtual bool contains(const char* name) = 0;
  // Number of distinct names.
  virtual uint64_t size() = 0;
  // Adds the name (no effect when present); true.
  virtual bool insert(const char* name) = 0;
  // Inserts one name per line of a text (or ".gz" block-gzip) file: lines
  // starting with '#' are skipped, surrounding white space is cut, a line
  // of more than 65535 bytes arrives as several names. False when the file
  // cannot be opened (openIOHandle has printed why), else true.
  virtual bool load(const char* path);
};

// In-memory set. Names are packed into 1 MiB blocks owned by the set; the
// hash set holds pointers into them.
class StringHashSet : public StringSetBase {
 public:
  StringHashSet();
  bool contains(const char* name) override;
  uint64_t size() override { return names.size(); }
  bool insert(const char* name) override;

 private:
  static constexpr int32_t kBlockSize = 1048576;
  int32_t blockSize = kBlockSize;
  char* current = nullptr;
  int32_t used = 0;
  std::deque<std::unique_ptr<char[]>> blocks;
  std::unordered_set<const char*, ReadNameHash, ReadNameEqual> names;
};
