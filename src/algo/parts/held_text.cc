#include "algo/parts/held_text.h"

#include <fcntl.h>
#include <unistd.h>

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
  if (part_ >= 0) ::close(part_);
}

void ShardTextWriter::begin(std::shared_ptr<TextChunkPool> pool, int32_t maxChunks,
                            std::string algo, std::function<std::string()> makePart) {
  if (part_ >= 0) ::close(part_);
  held_.release();
  part_ = -1;
  partPath_.clear();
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
  if (part_ < 0 && n > pool_->chunkBytes()) spill();
  if (cap_ < n) {
    reserveBuffer(n + kOwnBuffer);
    cap_ = n + kOwnBuffer;
  }
}

void ShardTextWriter::flushBuffer() {
  if (!used_) return;
  if (part_ < 0) {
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

// From here on the shard's text goes to its part file, the held text first.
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
  if (part_ < 0) flushBuffer();
  if (part_ >= 0) {
    partPath = partPath_;
    closePart();
    return;
  }
  held = std::move(held_);
}
