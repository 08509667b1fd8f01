/*
 * Fills a set of read names from a text file and implements the in-memory set. load() hands each
 * trimmed line to the virtual insert(), so a derived set inherits the reading. The in-memory set
 * copies names into blocks that never move, because its hash set keys on the raw pointers.
 */
#include "readdata/reads/name_set.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "readdata/stream/io_handle.h"

bool StringSetBase::load(const char* path) {
  std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
  if (!in) return false;
  std::vector<char> buf(65536);
  for (;;) {
    int64_t n = in->read_until(buf.data(), buf.size() - 1, '\n');
    if (n <= 0) break;
    if (buf[0] == '#') continue;
    buf[n] = '\0';
    char* s = buf.data();
    while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
    char* e = buf.data() + n;
    while (e > s && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
    *e = '\0';
    insert(s);
  }
  return true;
}

StringHashSet::StringHashSet() : names(11) { names.max_load_factor(1.0f); }

bool StringHashSet::contains(const char* name) { return names.count(name) != 0; }

bool StringHashSet::insert(const char* name) {
  if (names.count(name)) return true;
  int64_t need = static_cast<int64_t>(std::strlen(name)) + 1;
  if (need > blockSize) {
    // A name larger than a block gets a block of its own; the current block
    // keeps filling.
    blocks.emplace_back(new char[need]);
    std::memcpy(blocks.back().get(), name, need);
    names.insert(blocks.back().get());
    return true;
  }
  // Opens a new block when the rest is too short: with 10 bytes left, a name of 10 characters
  // needs 11 with its NUL and starts the next block.
  if (!current || need > blockSize - used) {
    blocks.emplace_back(new char[blockSize]);
    current = blocks.back().get();
    used = 0;
  }
  char* copy = current + used;
  std::memcpy(copy, name, need);
  names.insert(copy);
  used += static_cast<int32_t>(need);
  return true;
}
