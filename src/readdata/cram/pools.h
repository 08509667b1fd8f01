#pragma once

#include <cstddef>
#include <cstdint>

// Pool allocators for the many small objects of the CRAM code that die
// together (SAM header lines, tags and tag texts, slice names). Neither pool
// is thread-safe; each belongs to one header or one slice.

// Fixed-size items carved from 1 MiB blocks, with reuse of released items.
struct item_pool;

// Item size rounded up to a multiple of 8 (0 gives 8). Null when memory runs
// out.
item_pool* item_pool_new(size_t item_size);
// One uninitialised item; null when memory runs out.
void* item_pool_alloc(item_pool* pool);
// Puts the item on the free list for the next alloc.
void item_pool_release(item_pool* pool, void* item);
// Frees every block and the pool; null is allowed.
void item_pool_free(item_pool* pool);
// Items one block holds (floor(1 MiB / item size)).
size_t item_pool_block_items(const item_pool* pool);
size_t item_pool_block_count(const item_pool* pool);

// NUL-terminated strings appended to blocks, freed only all at once.
struct string_pool;

// Blocks of block_size bytes (at least 1024); a single larger request raises
// the block size for good. Null when memory runs out.
string_pool* string_pool_new(size_t block_size);
// A NUL-terminated copy of n bytes (stopping early at a NUL, the rest filled
// with NULs); null for n == SIZE_MAX or when memory runs out.
char* string_pool_copy_n(string_pool* pool, const char* bytes, size_t n);
char* string_pool_copy(string_pool* pool, const char* text);
// n uninitialised bytes; null for n == 0 or when memory runs out.
void* string_pool_alloc(string_pool* pool, size_t n);
void string_pool_free(string_pool* pool);
size_t string_pool_block_size(const string_pool* pool);
size_t string_pool_block_count(const string_pool* pool);
