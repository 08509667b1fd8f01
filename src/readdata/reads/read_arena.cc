#include "readdata/reads/read_arena.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// Large enough that a window's reads fill few chunks, small enough that a
// read held back (a long deletion or skip) pins little memory.
constexpr size_t kChunkSize = size_t{512} << 10;
// Empty chunks kept beyond the current one; more are freed.
constexpr size_t kSpareChunks = 4;

constexpr size_t alignUp(size_t n) { return (n + 15) & ~size_t{15}; }

}  // namespace

struct ReadArena::Chunk {
  ReadArena* arena;  // null once the arena is gone
  size_t used;       // bytes handed out, from the start of the chunk
  int64_t live;      // pieces not yet released
};

namespace {
constexpr size_t kChunkHeader = alignUp(sizeof(ReadArena::Chunk));
}  // namespace

ReadArena::~ReadArena() {
  for (Chunk* c : chunks_) {
    if (c->live == 0) {
      std::free(c);
    } else {
      c->arena = nullptr;  // the last release frees it
    }
  }
}

void* ReadArena::allocate(size_t size, Chunk** chunk) {
  if (size > kMaxPiece) return nullptr;
  size = alignUp(size);
  if (!current_ || current_->used + size > kChunkSize) {
    Chunk* next;
    if (!spare_.empty()) {
      next = spare_.back();
      spare_.pop_back();
    } else {
      chunks_.reserve(chunks_.size() + 1);
      next = static_cast<Chunk*>(std::malloc(kChunkSize));
      if (!next) throw std::bad_alloc();
      *next = Chunk{this, 0, 0};
      chunks_.push_back(next);
    }
    next->used = kChunkHeader;
    Chunk* left = current_;
    current_ = next;
    // The chunk left behind may already be empty.
    if (left && left->live == 0) recycle(left);
  }
  void* p = reinterpret_cast<char*>(current_) + current_->used;
  current_->used += size;
  ++current_->live;
  *chunk = current_;
  return p;
}

void ReadArena::release(Chunk* chunk) {
  if (--chunk->live > 0) return;
  if (!chunk->arena) {
    std::free(chunk);
    return;
  }
  // The current chunk starts over; another one goes back to the arena.
  if (chunk == chunk->arena->current_) {
    chunk->used = kChunkHeader;
    return;
  }
  chunk->arena->recycle(chunk);
}

void ReadArena::recycle(Chunk* chunk) {
  if (spare_.size() < kSpareChunks) {
    spare_.push_back(chunk);
    return;
  }
  chunks_.erase(std::find(chunks_.begin(), chunks_.end(), chunk));
  std::free(chunk);
}
