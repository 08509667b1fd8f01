#include "algo/parts/held_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/error.h"

namespace {

// The buffer of a writer that spilled: one write per this many bytes.
constexpr size_t kOwnBuffer = size_t{1} << 16;

}  // namespace

// ------------------------------------------------------------ the pool

TextChunkPool::TextChunkPool(size_t chunkBytes, int32_t chunks)
    : chunkBytes_(chunkBytes),
      chunks_(chunks > 0 ? chunks : 0),
      // Not value-initialised: untouched pages cost no memory.
      block_(new char[chunkBytes * static_cast<size_t>(chunks_)]) {
  free_.reserve(static_cast<size_t>(chunks_));
}

int32_t TextChunkPool::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!free_.empty()) {
    const int32_t c = free_.back();
    free_.pop_back();
    return c;
  }
  return fresh_ < chunks_ ? fresh_++ : -1;
}

void TextChunkPool::give(int32_t chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(chunk);
}

// ------------------------------------------------------------ held text

SpillFile::~SpillFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

HeldText::HeldText(HeldText&& other) noexcept
    : pool_(std::move(other.pool_)),
      pieces_(std::move(other.pieces_)),
      file_(std::move(other.file_)),
      stretches_(std::move(other.stretches_)) {
  other.pieces_.clear();
  other.stretches_.clear();
}

HeldText& HeldText::operator=(HeldText&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    pieces_ = std::move(other.pieces_);
    file_ = std::move(other.file_);
    stretches_ = std::move(other.stretches_);
    other.pieces_.clear();
    other.stretches_.clear();
  }
  return *this;
}

size_t HeldText::bytes() const {
  size_t n = 0;
  for (const Piece& p : pieces_) n += p.used;
  for (const Stretch& s : stretches_) n += static_cast<size_t>(s.bytes);
  return n;
}

void HeldText::add(std::shared_ptr<TextChunkPool> pool, Piece piece) {
  if (!pool_) pool_ = std::move(pool);
  pieces_.push_back(piece);
}

void HeldText::addStretch(const std::shared_ptr<SpillFile>& file, uint64_t offset, uint64_t bytes,
                          std::atomic<int32_t>* block) {
  if (!stretches_.empty()) {
    Stretch& last = stretches_.back();
    if (last.block == block && last.offset + last.bytes == offset) {
      last.bytes += bytes;
      return;
    }
  }
  if (!file_) file_ = file;
  block->fetch_add(1, std::memory_order_relaxed);
  stretches_.push_back({offset, bytes, block});
}

void HeldText::releaseChunks() {
  for (const Piece& p : pieces_) pool_->give(p.chunk);
  pieces_.clear();
}

void HeldText::release() {
  releaseChunks();
  // Whatever read a stretch is done with it before the writer may write
  // over it.
  for (const Stretch& s : stretches_) s.block->fetch_sub(1, std::memory_order_release);
  stretches_.clear();
  file_.reset();
}

// ------------------------------------------------------------ the writer

ShardTextWriter::~ShardTextWriter() = default;

void ShardTextWriter::begin(std::shared_ptr<TextChunkPool> pool, int32_t maxChunks,
                            std::string algo, std::function<std::string()> makePart) {
  held_.release();
  spilled_ = false;
  partFailed_ = false;
  partError_ = 0;
  pool_ = std::move(pool);
  maxChunks_ = maxChunks;
  algo_ = std::move(algo);
  makePart_ = std::move(makePart);
  used_ = 0;
  if (pool_) {
    // A full buffer fills one chunk.
    reserveBuffer(pool_->chunkBytes());
    cap_ = pool_->chunkBytes();
  } else {
    spill();
  }
}

void ShardTextWriter::reserveBuffer(size_t bytes) {
  if (!buf_owner_ || bufBytes_ < bytes) {
    buf_owner_.reset(new char[bytes]);
    bufBytes_ = bytes;
  }
  buf_ = buf_owner_.get();
}

void ShardTextWriter::makeRoom(size_t n) {
  flushBuffer();
  if (!spilled_ && n > pool_->chunkBytes()) spill();
  if (cap_ < n) {
    reserveBuffer(n + kOwnBuffer);
    cap_ = n + kOwnBuffer;
  }
}

void ShardTextWriter::flushBuffer() {
  if (!used_) return;
  if (!spilled_) {
    const int32_t held = static_cast<int32_t>(held_.pieces().size());
    const int32_t chunk = held < maxChunks_ ? pool_->take() : -1;
    if (chunk >= 0) {
      std::memcpy(pool_->data(chunk), buf_, used_);
      held_.add(pool_, {chunk, used_});
      used_ = 0;
      return;
    }
    spill();
  }
  writeOut(buf_, used_);
  used_ = 0;
}

// From here on the shard's text goes to the part file, the held text first.
void ShardTextWriter::spill() {
  if (!part_) {
    std::string path = makePart_();
    // The file was just made empty: truncating it again would only make
    // the file system flush it at close.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      ::unlink(path.c_str());
      throw std::runtime_error(algo_ + ": Cannot open file " + path + ", " + std::strerror(err));
    }
    part_ = std::make_shared<SpillFile>(std::move(path), fd);
  }
  spilled_ = true;
  for (const HeldText::Piece& p : held_.pieces()) writeOut(held_.data(p), p.used);
  held_.releaseChunks();
  // Writes of a whole buffer at a time.
  if (cap_ < kOwnBuffer) {
    if (used_) {
      // Keep what the buffer holds: it goes out after the held text.
      writeOut(buf_, used_);
      used_ = 0;
    }
    reserveBuffer(kOwnBuffer);
    cap_ = kOwnBuffer;
  }
}

void ShardTextWriter::nextBlock() {
  // The first block that no unmerged stretch is in, else a new one at the
  // file's end.
  std::deque<std::atomic<int32_t>>& pending = part_->pending;
  int64_t free = -1;
  for (size_t b = 0; b < pending.size(); ++b)
    if (pending[b].load(std::memory_order_acquire) == 0 && static_cast<int64_t>(b) != block_) {
      free = static_cast<int64_t>(b);
      break;
    }
  if (free < 0) {
    pending.emplace_back(0);
    free = static_cast<int64_t>(pending.size()) - 1;
  }
  block_ = free;
  blockUsed_ = 0;
}

void ShardTextWriter::writeOut(const char* data, size_t n) {
  while (n && !partFailed_) {
    if (block_ < 0 || blockUsed_ == partBlockBytes_) nextBlock();
    const size_t room = static_cast<size_t>(std::min<uint64_t>(n, partBlockBytes_ - blockUsed_));
    const uint64_t at = static_cast<uint64_t>(block_) * partBlockBytes_ + blockUsed_;
    const ssize_t w = ::pwrite(part_->fd(), data, room, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The first failure is the one to report; what follows is lost.
      partFailed_ = true;
      partError_ = w < 0 ? errno : ENOSPC;
      return;
    }
    held_.addStretch(part_, at, static_cast<uint64_t>(w), &part_->pending[static_cast<size_t>(block_)]);
    data += w;
    n -= static_cast<size_t>(w);
    blockUsed_ += static_cast<uint64_t>(w);
  }
}

void ShardTextWriter::finish(HeldText& held, std::string& partPath) {
  partPath.clear();
  if (!spilled_) flushBuffer();
  if (spilled_) {
    writeOut(buf_, used_);
    used_ = 0;
    spilled_ = false;
    if (partFailed_) {
      held_.release();
      throw ComponentError(ErrorKind::output, algo_,
                           algo_ + ": Failed to write to file " + part_->path() + ", " +
                               errno_text(partError_));
    }
  }
  held = std::move(held_);
}
