#include "algo/parts/held_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "base/error.h"

namespace {

// The buffer of a writer that spilled: one write per this many bytes.
constexpr size_t kOwnBuffer = size_t{1} << 16;
// How long a taker waits for a chunk: the merge gives a shard's chunks
// back about every millisecond while it has shards to merge.
constexpr std::chrono::milliseconds kPatience{100};

}  // namespace

// ------------------------------------------------------------ the pool

TextChunkPool::TextChunkPool(size_t chunkBytes, int32_t chunks)
    : chunkBytes_(chunkBytes),
      chunks_(chunks > 0 ? chunks : 0),
      // Not value-initialised: untouched pages cost no memory.
      block_(new char[chunkBytes * static_cast<size_t>(chunks_)]) {
  free_.reserve(static_cast<size_t>(chunks_));
}

int32_t TextChunkPool::take(int64_t shard) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (!free_.empty()) {
      const int32_t c = free_.back();
      free_.pop_back();
      return c;
    }
    if (fresh_ < chunks_) return fresh_++;
    // Waiting helps only while the merge has the next shard in hand and
    // gives chunks back as it goes; while that shard is still being
    // walked, or for that shard itself, the text spills.
    if (shard <= nextMerge_ || !patient_ || !finished_.contains(nextMerge_)) return -1;
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout) {
      patient_ = false;
      return -1;
    }
  }
}

void TextChunkPool::give(int32_t chunk) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(chunk);
  }
  returned_.notify_one();
}

void TextChunkPool::finished(int64_t shard) {
  if (shard < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (shard >= nextMerge_) finished_.insert(shard);
}

void TextChunkPool::merged(int64_t shard) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nextMerge_ = std::max(nextMerge_, shard + 1);
    finished_.erase(finished_.begin(), finished_.lower_bound(nextMerge_));
  }
  // Waiters look again: chunks came back, or the next shard is not done.
  returned_.notify_all();
}

// ------------------------------------------------------------ held text

HeldText::HeldText(HeldText&& other) noexcept
    : pool_(std::move(other.pool_)), pieces_(std::move(other.pieces_)) {
  other.pieces_.clear();
}

HeldText& HeldText::operator=(HeldText&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    pieces_ = std::move(other.pieces_);
    other.pieces_.clear();
  }
  return *this;
}

size_t HeldText::bytes() const {
  size_t n = 0;
  for (const Piece& p : pieces_) n += p.used;
  return n;
}

void HeldText::add(std::shared_ptr<TextChunkPool> pool, Piece piece) {
  if (!pool_) pool_ = std::move(pool);
  pieces_.push_back(piece);
}

void HeldText::release() {
  for (const Piece& p : pieces_) pool_->give(p.chunk);
  pieces_.clear();
}

// ------------------------------------------------------------ the writer

ShardTextWriter::~ShardTextWriter() {
  dropChunk();
  if (part_ >= 0) ::close(part_);
}

void ShardTextWriter::begin(std::shared_ptr<TextChunkPool> pool, int32_t maxChunks,
                            std::string algo, std::function<std::string()> makePart,
                            int64_t shard) {
  if (part_ >= 0) ::close(part_);
  dropChunk();
  held_.release();
  part_ = -1;
  partPath_.clear();
  partFailed_ = false;
  partError_ = 0;
  pool_ = std::move(pool);
  maxChunks_ = maxChunks;
  shard_ = shard;
  algo_ = std::move(algo);
  makePart_ = std::move(makePart);
  used_ = 0;
  // The first room() takes a chunk.
  buf_ = nullptr;
  cap_ = 0;
  if (!pool_) spill();
}

void ShardTextWriter::dropChunk() {
  if (chunk_ >= 0) pool_->give(chunk_);
  chunk_ = -1;
}

void ShardTextWriter::reserveBuffer(size_t bytes) {
  if (!buf_owner_ || bufBytes_ < bytes) {
    buf_owner_.reset(new char[bytes]);
    bufBytes_ = bytes;
  }
  buf_ = buf_owner_.get();
}

void ShardTextWriter::makeRoom(size_t n) {
  if (part_ < 0) {
    keepChunk();
    const size_t chunkBytes = pool_->chunkBytes();
    const int32_t held = static_cast<int32_t>(held_.pieces().size());
    const int32_t chunk = n <= chunkBytes && held < maxChunks_ ? pool_->take(shard_) : -1;
    if (chunk >= 0) {
      chunk_ = chunk;
      buf_ = pool_->data(chunk);
      cap_ = chunkBytes;
      return;
    }
    spill();
  } else {
    writeOut(buf_, used_);
    used_ = 0;
  }
  if (cap_ < n) {
    reserveBuffer(n + kOwnBuffer);
    cap_ = n + kOwnBuffer;
  }
}

void ShardTextWriter::keepChunk() {
  if (chunk_ < 0) return;
  if (used_) {
    held_.add(pool_, {chunk_, used_});
  } else {
    pool_->give(chunk_);
  }
  chunk_ = -1;
  buf_ = nullptr;
  cap_ = used_ = 0;
}

// From here on the shard's text goes to its part file, the held text first
// (the chunk being filled is held by now).
void ShardTextWriter::spill() {
  partPath_ = makePart_();
  // The file was just made empty: truncating it again would only make the
  // file system flush it at close.
  part_ = ::open(partPath_.c_str(), O_WRONLY | O_CLOEXEC);
  if (part_ < 0)
    throw std::runtime_error(algo_ + ": Cannot open file " + partPath_ + ", " + std::strerror(errno));
  for (const HeldText::Piece& p : held_.pieces()) writeOut(held_.data(p), p.used);
  held_.release();
  // Writes of a whole buffer at a time.
  reserveBuffer(std::max(bufBytes_, kOwnBuffer));
  cap_ = bufBytes_;
  used_ = 0;
}

void ShardTextWriter::writeOut(const char* data, size_t n) {
  while (n && !partFailed_) {
    const ssize_t w = ::write(part_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The first failure is the one to report; what follows is lost.
      partFailed_ = true;
      partError_ = w < 0 ? errno : ENOSPC;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void ShardTextWriter::closePart() {
  writeOut(buf_, used_);
  used_ = 0;
  const int fd = part_;
  part_ = -1;
  if (::close(fd) != 0 && !partFailed_ && errno != EINTR) {
    partFailed_ = true;
    partError_ = errno;
  }
  if (partFailed_)
    throw ComponentError(ErrorKind::output, algo_,
                         algo_ + ": Failed to write to file " + partPath_ + ", " + errno_text(partError_));
}

void ShardTextWriter::finish(HeldText& held, std::string& partPath) {
  partPath.clear();
  if (part_ < 0) keepChunk();
  // Its result goes to the merge next; done with this pool's chunks.
  if (pool_) pool_->finished(shard_);
  if (part_ >= 0) {
    partPath = partPath_;
    closePart();
    return;
  }
  held = std::move(held_);
}
