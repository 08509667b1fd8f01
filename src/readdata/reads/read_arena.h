#pragma once
// ReadArena: storage cut from large chunks for the reads of one ReadCache.
// Pieces are handed out in the order they are asked for; a chunk is reused
// once every piece cut from it is released. Reads leave a cache roughly in
// the order they came, so chunks empty as the window moves on, and a read
// costs a pointer bump instead of heap allocations of its own.
//
// One thread at a time: the arena and the releases of its pieces belong to
// the thread that uses the cache. A piece may outlive the arena; its chunk
// is then freed by the last release.

#include <cstddef>
#include <cstdint>
#include <vector>

class ReadArena {
 public:
  struct Chunk;

  ReadArena() = default;
  ~ReadArena();
  ReadArena(const ReadArena&) = delete;
  ReadArena& operator=(const ReadArena&) = delete;

  // Pieces larger than this come from the heap instead (allocate gives null).
  static constexpr size_t kMaxPiece = size_t{64} << 10;

  // `size` bytes, 16-byte aligned, and the chunk to release them to; null
  // for a size above kMaxPiece. Throws std::bad_alloc.
  void* allocate(size_t size, Chunk** chunk);
  // Gives back one piece of `chunk`.
  static void release(Chunk* chunk);

 private:
  void recycle(Chunk* chunk);

  Chunk* current_ = nullptr;
  std::vector<Chunk*> chunks_;  // every chunk alive, owned
  std::vector<Chunk*> spare_;   // empty chunks of chunks_, ready for reuse
};
