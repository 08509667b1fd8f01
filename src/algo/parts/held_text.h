#pragma once
// A shard's text handed to the merger in memory instead of through a part
// file. Writing a part, copying it into the output and removing it costs
// the kernel three passes over every byte plus a file's creation and
// removal per shard; a small part held in memory is written once, by the
// merger, into the output.
//
// The memory is bounded: the chunks come from one pool per output, of a
// fixed number of fixed-size chunks; an engine that finds none free, or
// whose shard outgrows its share, spills to a part file and goes on there
// (ShardTextWriter), so a run never waits for memory. The part file is the
// writer's own and serves shard after shard, in blocks: a spilled shard is
// a list of stretches of it, which the merger copies by descriptor, and a
// block is written over once every stretch in it has been merged. Creating
// and removing a file per shard cost more than writing it, and the writers
// creating files in one folder waited on its lock; blocks written over
// keep their pages instead of taking new ones, and the file grows only as
// far as the text not yet merged reaches.
//
//   engine begin    writer.begin(pool, maxChunks, algo, makePartPath)
//   per line        char* w = writer.room(maxLine); ...; writer.wrote(w)
//   engine finish   writer.finish(result.held, result.partPath)
//   merge           sink writes result.held (chunks or the part's
//                   stretches), then appends result.partPath
//
// Threads: the pool is shared (take/give lock it); a writer and a
// HeldText are used by one thread at a time; a part file is written by its
// writer's thread while the merger reads stretches written before.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// A writer's part file, made empty in a folder only this run reaches
// (makePart of ShardTextWriter::begin) and used by its descriptor; closed
// and removed when the writer and every text that refers to it are gone.
// Its blocks are the writer's to hand out (ShardTextWriter).
class SpillFile {
 public:
  SpillFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  const std::string& path() const { return path_; }
  // Open for reading and writing.
  int fd() const { return fd_; }

  // Per block, the stretches in it not yet released by their HeldText;
  // only the writer adds blocks (a deque keeps the others in place).
  std::deque<std::atomic<int32_t>> pending;

 private:
  std::string path_;
  int fd_;
};

// One shard's text in the order written: its chunks, each with the bytes
// used, or stretches of a part file. Gives its chunks back to the pool and
// its stretches back to the file's writer when destroyed, also when the
// result is dropped unmerged.
class HeldText {
 public:
  struct Piece {
    int32_t chunk;
    size_t used;
  };
  struct Stretch {
    uint64_t offset;
    uint64_t bytes;
    std::atomic<int32_t>* block;  // the pending count of its block
  };

  HeldText() = default;
  ~HeldText() { release(); }
  HeldText(HeldText&& other) noexcept;
  HeldText& operator=(HeldText&& other) noexcept;

  bool empty() const { return pieces_.empty() && stretches_.empty(); }
  size_t bytes() const;
  const std::vector<Piece>& pieces() const { return pieces_; }
  const char* data(const Piece& p) const { return pool_->data(p.chunk); }
  // The text after the chunks, in order, in `file()`; a shard that spilled
  // has no chunks and all of its text here.
  const std::vector<Stretch>& stretches() const { return stretches_; }
  const SpillFile* file() const { return file_.get(); }

  void add(std::shared_ptr<TextChunkPool> pool, Piece piece);
  // Appends `bytes` written at `offset` of `file`, in block `block`;
  // continues the last stretch when it ends there in the same block, else
  // counts a new one as pending in the block. All stretches of a text are
  // of one file.
  void addStretch(const std::shared_ptr<SpillFile>& file, uint64_t offset, uint64_t bytes,
                  std::atomic<int32_t>* block);
  // Gives every chunk and stretch back; the text is then empty.
  void release();
  // Gives the chunks back and keeps the stretches.
  void releaseChunks();

 private:
  std::shared_ptr<TextChunkPool> pool_;
  std::vector<Piece> pieces_;
  std::shared_ptr<SpillFile> file_;
  std::vector<Stretch> stretches_;
};

// The engine's side: lines are formatted into a buffer of the writer's
// own, which stays in the core's cache, and each full buffer is copied into
// a pool chunk while the pool has one free and the shard holds at most
// `maxChunks` of them; then everything goes to the writer's part file, the
// chunks held so far first, so the text stays in order and is whole in one
// of the two places.
class ShardTextWriter {
 public:
  // The part file is handed out in blocks of `partBlockBytes`.
  explicit ShardTextWriter(uint64_t partBlockBytes = kPartBlockBytes)
      : partBlockBytes_(partBlockBytes) {}
  ~ShardTextWriter();
  ShardTextWriter(const ShardTextWriter&) = delete;
  ShardTextWriter& operator=(const ShardTextWriter&) = delete;

  // Large enough for few stretches per shard, small enough that blocks
  // free up while the merge is behind.
  static constexpr uint64_t kPartBlockBytes = uint64_t{1} << 20;

  // A new shard. `makePart` creates the part file (empty) and returns its
  // path; it is called only when the text first spills. A null pool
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

  // Ends the shard: its text in `held`, in chunks or as stretches of the
  // writer's part file; `partPath` is left empty (parts of results made
  // otherwise come by path). Throws std::runtime_error
  // "<algo>: Failed to write to file <part>, <reason>" when a write to the
  // part failed.
  void finish(HeldText& held, std::string& partPath);

 private:
  void makeRoom(size_t n);
  // Moves the buffer's text on: into a chunk, or to the part file.
  void flushBuffer();
  void spill();
  void reserveBuffer(size_t bytes);
  // Writes to the part file, in blocks, adding stretches to held_.
  void writeOut(const char* data, size_t n);
  void nextBlock();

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
  // The part file, kept from shard to shard, and where its next byte goes;
  // `spilled_`: this shard's text goes there.
  uint64_t partBlockBytes_;
  std::shared_ptr<SpillFile> part_;
  int64_t block_ = -1;     // the block written, -1: none yet
  uint64_t blockUsed_ = 0;  // its bytes written
  bool spilled_ = false;
  bool partFailed_ = false;
  int partError_ = 0;  // errno of the first failed write
};
