#pragma once
// A shard's text handed to the merger in memory instead of through a part
// file. Writing a part, copying it into the output and removing it costs
// the kernel three passes over every byte plus a file's creation and
// removal per shard; a small part held in memory is written once, by the
// merger, into the output.
//
// The memory is bounded: the chunks come from one pool per output, of a
// fixed number of fixed-size chunks; an engine that finds none free, or
// whose shard outgrows its share, spills to the part file and goes on
// there (ShardTextWriter), so a run never waits for memory.
//
//   engine begin    writer.begin(pool, maxChunks, algo, makePartPath)
//   per line        char* w = writer.room(maxLine); ...; writer.wrote(w)
//   engine finish   writer.finish(result.held, result.partPath)
//   merge           sink writes result.held, then appends result.partPath
//
// Threads: the pool is shared (take/give lock it); a writer and a
// HeldText are used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TextChunkPool {
 public:
  // `chunks` chunks of `chunkBytes` each, in one block whose pages are
  // touched only as chunks are first used.
  TextChunkPool(size_t chunkBytes, int32_t chunks);
  TextChunkPool(const TextChunkPool&) = delete;
  TextChunkPool& operator=(const TextChunkPool&) = delete;

  size_t chunkBytes() const { return chunkBytes_; }
  // A free chunk's index, or -1 when every chunk is out. The chunk given
  // back last is taken first, so its pages are warm.
  int32_t take();
  void give(int32_t chunk);
  char* data(int32_t chunk) { return block_.get() + static_cast<size_t>(chunk) * chunkBytes_; }

 private:
  size_t chunkBytes_;
  int32_t chunks_;
  std::unique_ptr<char[]> block_;
  std::mutex mutex_;
  std::vector<int32_t> free_;  // given back, last on top
  int32_t fresh_ = 0;          // chunks below this were handed out once
};

// One shard's text in the order written: its chunks, each with the bytes
// used. Gives its chunks back to the pool when destroyed, also when the
// result is dropped unmerged.
class HeldText {
 public:
  struct Piece {
    int32_t chunk;
    size_t used;
  };

  HeldText() = default;
  ~HeldText() { release(); }
  HeldText(HeldText&& other) noexcept;
  HeldText& operator=(HeldText&& other) noexcept;

  bool empty() const { return pieces_.empty(); }
  size_t bytes() const;
  const std::vector<Piece>& pieces() const { return pieces_; }
  const char* data(const Piece& p) const { return pool_->data(p.chunk); }

  void add(std::shared_ptr<TextChunkPool> pool, Piece piece);
  // Gives every chunk back; the text is then empty.
  void release();

 private:
  std::shared_ptr<TextChunkPool> pool_;
  std::vector<Piece> pieces_;
};

// The engine's side: lines are formatted into a buffer of the writer's
// own, which stays in the core's cache, and each full buffer is copied into
// a pool chunk while the pool has one free and the shard holds at most
// `maxChunks` of them; then everything goes to the shard's part file, the
// chunks held so far first, so the text stays in order and is whole in one
// of the two places.
class ShardTextWriter {
 public:
  ShardTextWriter() = default;
  ~ShardTextWriter();
  ShardTextWriter(const ShardTextWriter&) = delete;
  ShardTextWriter& operator=(const ShardTextWriter&) = delete;

  // A new shard. `makePart` creates the shard's part file (empty) and
  // returns its path; it is called only when the text spills. A null pool
  // writes straight to the part file. `algo` names the errors.
  void begin(std::shared_ptr<TextChunkPool> pool, int32_t maxChunks, std::string algo,
             std::function<std::string()> makePart);

  // Where the next at most `n` bytes go; wrote() with the end of what was
  // written. Throws like the part file's creation when the text spills and
  // the file cannot be made.
  char* room(size_t n) {
    if (cap_ - used_ < n) makeRoom(n);
    return buf_ + used_;
  }
  void wrote(const char* end) { used_ = static_cast<size_t>(end - buf_); }

  // Ends the shard: its text held in `held`, or its part file closed and
  // named in `partPath` (empty when held). Throws std::runtime_error
  // "<algo>: Failed to write to file <part>, <reason>" when a write or the
  // close of the part failed.
  void finish(HeldText& held, std::string& partPath);

 private:
  void makeRoom(size_t n);
  // Moves the buffer's text on: into a chunk, or to the part file.
  void flushBuffer();
  void spill();
  void reserveBuffer(size_t bytes);
  void writeOut(const char* data, size_t n);
  void closePart();

  std::shared_ptr<TextChunkPool> pool_;
  int32_t maxChunks_ = 0;
  std::string algo_;
  std::function<std::string()> makePart_;
  HeldText held_;
  std::unique_ptr<char[]> buf_owner_;
  size_t bufBytes_ = 0;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t used_ = 0;
  // After a spill: the part file.
  std::string partPath_;
  int part_ = -1;
  bool partFailed_ = false;
  int partError_ = 0;  // errno of the first failed write
};
