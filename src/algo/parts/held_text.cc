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
  if (chunk_ >= 0) pool_->give(chunk_);
  if (part_ >= 0) ::close(part_);
}

void ShardTextWriter::begin(std::shared_ptr<TextChunkPool> pool, int32_t maxChunks,
                            std::string algo, std::function<std::string()> makePart) {
  if (chunk_ >= 0) pool_->give(chunk_);
  if (part_ >= 0) ::close(part_);
  held_.release();
  chunk_ = -1;
  part_ = -1;
  partPath_.clear();
  partFailed_ = false;
  partError_ = 0;
  pool_ = std::move(pool);
  maxChunks_ = maxChunks;
  algo_ = std::move(algo);
  makePart_ = std::move(makePart);
  buf_ = nullptr;
  cap_ = used_ = 0;
  if (!pool_) spill(0);
}

void ShardTextWriter::makeRoom(size_t n) {
  if (part_ >= 0) {
    writeOut(buf_, used_);
    used_ = 0;
    if (cap_ < n) {
      ownBytes_ = n + kOwnBuffer;
      own_.reset(new char[ownBytes_]);
      buf_ = own_.get();
      cap_ = ownBytes_;
    }
    return;
  }
  keepChunk();
  const int32_t held = static_cast<int32_t>(held_.pieces().size());
  const int32_t chunk = n <= pool_->chunkBytes() && held < maxChunks_ ? pool_->take() : -1;
  if (chunk < 0) {
    spill(n);
    return;
  }
  chunk_ = chunk;
  buf_ = pool_->data(chunk);
  cap_ = pool_->chunkBytes();
  used_ = 0;
}

// The chunk in hand joins the held text (an unused one goes back).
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

void ShardTextWriter::spill(size_t n) {
  keepChunk();
  partPath_ = makePart_();
  // The file was just made empty: truncating it again would only make the
  // file system flush it at close.
  part_ = ::open(partPath_.c_str(), O_WRONLY | O_CLOEXEC);
  if (part_ < 0)
    throw std::runtime_error(algo_ + ": Cannot open file " + partPath_ + ", " + std::strerror(errno));
  for (const HeldText::Piece& p : held_.pieces()) writeOut(held_.data(p), p.used);
  held_.release();
  if (ownBytes_ < n + kOwnBuffer || !own_) {
    ownBytes_ = n + kOwnBuffer;
    own_.reset(new char[ownBytes_]);
  }
  buf_ = own_.get();
  cap_ = ownBytes_;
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
  if (part_ >= 0) {
    partPath = partPath_;
    closePart();
    return;
  }
  keepChunk();
  held = std::move(held_);
}
