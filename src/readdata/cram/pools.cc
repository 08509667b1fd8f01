/*
 * Serves small allocations by advancing a `used` offset through malloc'ed blocks, so that a whole
 * pool is freed in one pass over its block list. Both pools carve from their last block only and
 * add a block when a request does not fit. The item pool first hands out released items, while the
 * string pool takes nothing back before it is freed.
 */
#include "readdata/cram/pools.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr size_t kItemBlockBytes = 1 << 20;

struct PoolBlock {
  char* memory;
  size_t used;
};

}  // namespace

struct item_pool {
  size_t item_size;
  std::vector<PoolBlock> blocks;
  // Head of a list threaded through the released items themselves: the first bytes of each hold
  // the pointer to the next.
  void* free_list = nullptr;
};

item_pool* item_pool_new(size_t item_size) {
  auto* p = new (std::nothrow) item_pool;
  if (!p) return nullptr;
  // Rounding up, 20 to 24 for example, leaves every item room for the free list's pointer.
  p->item_size = item_size == 0 ? 8 : (item_size + 7) & ~size_t{7};
  return p;
}

void* item_pool_alloc(item_pool* p) {
  if (p->free_list) {
    void* item = p->free_list;
    std::memcpy(&p->free_list, item, sizeof(void*));
    return item;
  }
  // The used bytes plus one more item must stay below 1 MiB, so a block of
  // 32-byte items serves 32767 of them, not 32768.
  if (!p->blocks.empty() && p->blocks.back().used + p->item_size < kItemBlockBytes) {
    PoolBlock& b = p->blocks.back();
    void* item = b.memory + b.used;
    b.used += p->item_size;
    return item;
  }
  size_t bytes = kItemBlockBytes / p->item_size * p->item_size;
  char* mem = static_cast<char*>(std::malloc(bytes));
  if (!mem) return nullptr;
  try {
    // The block starts with one item used, the one returned below. Until push_back succeeds
    // nothing else owns the memory, hence the free in the handler.
    p->blocks.push_back({mem, p->item_size});
  } catch (const std::bad_alloc&) {
    std::free(mem);
    return nullptr;
  }
  return mem;
}

void item_pool_release(item_pool* p, void* item) {
  // Overwrites the start of the item, so its contents are gone once released; the last item
  // released is the first reused.
  std::memcpy(item, &p->free_list, sizeof(void*));
  p->free_list = item;
}

void item_pool_free(item_pool* p) {
  if (!p) return;
  for (PoolBlock& b : p->blocks) std::free(b.memory);
  delete p;
}

size_t item_pool_block_items(const item_pool* p) { return kItemBlockBytes / p->item_size; }
size_t item_pool_block_count(const item_pool* p) { return p->blocks.size(); }

struct string_pool {
  size_t block_size;
  std::vector<PoolBlock> blocks;
};

string_pool* string_pool_new(size_t block_size) {
  auto* p = new (std::nothrow) string_pool;
  if (!p) return nullptr;
  p->block_size = block_size < 1024 ? 1024 : block_size;
  return p;
}

// Room for `needed` bytes: at the end of the last block when it fits, else
// at the start of a new block.
static char* string_pool_room(string_pool* p, size_t needed) {
  // The comparison is strict: with 1000 of 1024 bytes used, 23 more fit but 24 open a new block,
  // and the old block's rest stays unused.
  if (!p->blocks.empty() && p->blocks.back().used + needed < p->block_size) {
    PoolBlock& b = p->blocks.back();
    char* at = b.memory + b.used;
    b.used += needed;
    return at;
  }
  if (needed > p->block_size) p->block_size = needed;
  char* mem = static_cast<char*>(std::malloc(p->block_size));
  if (!mem) return nullptr;
  try {
    p->blocks.push_back({mem, needed});
  } catch (const std::bad_alloc&) {
    std::free(mem);
    return nullptr;
  }
  return mem;
}

char* string_pool_copy_n(string_pool* p, const char* bytes, size_t n) {
  // n + 1 would wrap to 0.
  if (n == SIZE_MAX) return nullptr;
  char* at = string_pool_room(p, n + 1);
  if (!at) return nullptr;
  std::strncpy(at, bytes, n);
  // strncpy adds no NUL when the first n bytes hold none.
  at[n] = 0;
  return at;
}

char* string_pool_copy(string_pool* p, const char* text) {
  return string_pool_copy_n(p, text, std::strlen(text));
}

void* string_pool_alloc(string_pool* p, size_t n) {
  if (n == 0) return nullptr;
  // No padding for alignment: the bytes start right where the previous request ended.
  return string_pool_room(p, n);
}

void string_pool_free(string_pool* p) {
  if (!p) return;
  for (PoolBlock& b : p->blocks) std::free(b.memory);
  delete p;
}

size_t string_pool_block_size(const string_pool* p) { return p->block_size; }
size_t string_pool_block_count(const string_pool* p) { return p->blocks.size(); }
