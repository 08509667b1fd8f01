// Opening, reading, positioning and closing of block-gzip streams. The
// writing side (block compression, parallel mode, copies) is in
// bgzf_write.cc.
#include "readdata/stream/bgzf_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/pread_stream.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_pool_state.h"
#include "readdata/stream/block_codec.h"
#include "readdata/stream/crc32.h"

namespace {

// Stdio buffer of a duplicated reader. Its blocks are read with pread into
// comp_buf_, which it has anyway, so the stream is only used by whole-block
// copies and the end-of-file check.
constexpr int kDupReadBuffer = 4096;

bool isStdStream(FILE* f) { return f == stdin || f == stdout; }

// The whole block's size from a header read of `got` bytes, or 0 when the
// header is cut, not a BGZF one, or names a block too small to hold the
// trailer (refused before its body is touched).
int blockSizeFromHeader(const uint8_t* header, int64_t got) {
  if (got != kBgzfHeaderSize || !bgzfHeaderValid(header)) return 0;
  const int size = bgzfLoad16(header + 16) + 1;
  return size < kBgzfMinBsize + 1 ? 0 : size;
}

}  // namespace

BGZFHandle::BGZFHandle()
    : block_buf_(new uint8_t[kBgzfMaxBlockSize]),
      comp_buf_(new uint8_t[kBgzfMaxBlockSize]),
      cache_buf_(new uint8_t[kBgzfMaxBlockSize]) {}

BGZFHandle::~BGZFHandle() {
  // The stdio stream of a writer buffers into cache_buf_; closeImpl always
  // detaches the stream, even when a step before fails, so the buffers are
  // freed only after the file is gone.
  try {
    closeImpl();
  } catch (...) {
    // A compression task failed; the file stays without its end marker.
    pool_state_.reset();
    if (file_ && !isStdStream(file_)) fclose(file_);
    file_ = nullptr;
  }
}

int BGZFHandle::resetStream() {
  err_flags_ = 0;
  block_pos_ = block_len_ = 0;
  next_addr_ = block_addr_ = 0;
  ahead_addr_ = ahead_len_ = 0;
  cache_len_ = 0;
  cache_addr_ = cache_next_ = 0;
  if (rw_mode_) {
    if (level_ < 0 || level_ > 9) level_ = -1;
    fast_ = level_ == 1;
    blocks_queued_ = blocks_written_ = 0;
    on_block_ = nullptr;
    on_block_arg_ = nullptr;
    deflater_ = std::make_unique<BlockDeflater>(level_);
    if (!deflater_->ok()) err_flags_ |= kErrZlib;
  } else {
    inflater_ = std::make_unique<BlockInflater>();
    if (!inflater_->ok()) err_flags_ |= kErrZlib;
  }
  return err_flags_ ? -1 : 0;
}

int BGZFHandle::openFile(const char* path, const char* mode) {
  if (file_ && closeImpl() != 0) return -1;
  shared_ = false;
  bool is_stdio = strcmp(path, "-") == 0;
  if (strpbrk(mode, "rR")) {
    rw_mode_ = false;
    file_ = is_stdio ? stdin : fopen(path, "r");
  } else if (strpbrk(mode, "wW")) {
    rw_mode_ = true;
    const char* digits = strpbrk(mode, "0123456789");
    level_ = digits ? atoi(digits) : -1;
    if (strchr(mode, 'u')) level_ = 0;
    file_ = is_stdio ? stdout : fopen(path, "w");
    if (file_) setvbuf(file_, reinterpret_cast<char*>(cache_buf_.get()), _IOFBF, kBgzfMaxBlockSize);
  } else {
    err_flags_ |= kErrUsage;
    return -1;
  }
  if (!file_) {
    err_flags_ |= kErrIO;
    error_ = errno;
    return -1;
  }
  return resetStream();
}

IOHandle* BGZFHandle::open(const char* path, const char* mode) {
  FILE* f = fopen(path, mode);
  if (!f) return nullptr;
  auto* h = new BGZFHandle;
  h->file_ = f;
  h->rw_mode_ = mode[0] != 'r';
  h->level_ = level_;
  if (h->rw_mode_) setvbuf(f, reinterpret_cast<char*>(h->cache_buf_.get()), _IOFBF, kBgzfMaxBlockSize);
  h->resetStream();
  return h;
}

BGZFHandle* BGZFHandle::reader(FILE* file) {
  auto* h = new BGZFHandle;
  h->file_ = file;
  h->rw_mode_ = false;
  h->resetStream();
  return h;
}

IOHandle* BGZFHandle::dup() {
  if (rw_mode_ || !file_) {
    err_flags_ |= kErrUsage;
    return nullptr;
  }
  FILE* f = fopen_pread(file_, kDupReadBuffer);
  if (!f) {
    err_flags_ |= kErrIO;
    error_ = errno;
    return nullptr;
  }
  struct stat st;
  if (fstat(fileno(file_), &st) != 0) {
    err_flags_ |= kErrIO;
    error_ = errno;
    fclose(f);
    return nullptr;
  }
  auto* h = new BGZFHandle;
  h->file_ = f;
  h->shared_ = true;
  h->fd_ = fileno(file_);
  h->file_size_ = static_cast<int64_t>(st.st_size);
  h->level_ = level_;
  h->resetStream();
  return h;
}

void BGZFHandle::swapWithCache() {
  std::swap(block_buf_, cache_buf_);
  std::swap(block_len_, cache_len_);
  std::swap(block_addr_, cache_addr_);
  std::swap(next_addr_, cache_next_);
}

int BGZFHandle::readBlock() {
  if (rw_mode_ || !file_) {
    err_flags_ |= kErrUsage;
    return -1;
  }
  if (block_len_) block_pos_ = 0;

  if (cache_len_ > 0 && cache_addr_ == next_addr_) {
    swapWithCache();
    if (fd_ < 0 && fseeko(file_, next_addr_, SEEK_SET) < 0) {
      err_flags_ |= kErrIO;
      error_ = errno;
      return -1;
    }
    return 1;
  }
  keepCurrentInCache();
  block_len_ = 0;
  block_addr_ = next_addr_;

  const uint8_t* comp = nullptr;
  int size = 0;
  if (fd_ >= 0) {
    int64_t got = readAhead(block_addr_, kBgzfHeaderSize, &comp);
    if (got < 0) {
      err_flags_ |= kErrIO;
      error_ = errno;
      return -1;
    }
    if (got == 0) return 0;
    size = blockSizeFromHeader(comp, got);
    if (size == 0) {
      err_flags_ |= kErrHeader;
      return -1;
    }
    got = readAhead(block_addr_, static_cast<size_t>(size), &comp);
    if (got != size) {
      err_flags_ |= kErrIO;
      error_ = got < 0 ? errno : 0;
      return -1;
    }
  } else {
    uint8_t* buf = comp_buf_.get();
    comp = buf;
    size_t got = fread(buf, 1, kBgzfHeaderSize, file_);
    if (got == 0) {
      if (ferror(file_)) {
        err_flags_ |= kErrIO;
        error_ = errno;
        return -1;
      }
      return 0;
    }
    size = blockSizeFromHeader(buf, static_cast<int64_t>(got));
    if (size == 0) {
      err_flags_ |= kErrHeader;
      return -1;
    }
    size_t rest = size - kBgzfHeaderSize;
    errno = 0;
    if (fread(buf + kBgzfHeaderSize, 1, rest, file_) != rest) {
      err_flags_ |= kErrIO;
      error_ = ferror(file_) ? errno : 0;
      return -1;
    }
  }
  next_addr_ = block_addr_ + size;

  uint8_t* out = block_buf_.get();
  int64_t len = inflater_->inflate(comp + kBgzfHeaderSize, size - kBgzfHeaderSize - kBgzfTrailerSize, out,
                                   kBgzfMaxBlockSize);
  if (len < 0) {
    err_flags_ |= kErrZlib;
    return -1;
  }
  uint32_t crc = bgzfLoad32(comp + size - 8);
  uint32_t isize = bgzfLoad32(comp + size - 4);
  if (static_cast<int32_t>(isize) < 0 || isize != len) {
    err_flags_ |= kErrZlib;
    return -1;
  }
  // A block whose payload does not match its checksum is never handed on.
  if (fast_crc32(0, out, static_cast<int32_t>(len)) != crc) {
    err_flags_ |= kErrHeader;
    return -1;
  }
  block_len_ = static_cast<int>(len);
  return 1;
}

int64_t BGZFHandle::readAhead(int64_t addr, size_t n, const uint8_t** at) {
  uint8_t* buf = comp_buf_.get();
  const int64_t end = ahead_addr_ + ahead_len_;
  if (addr >= ahead_addr_ && addr + static_cast<int64_t>(n) <= end) {
    *at = buf + (addr - ahead_addr_);
    return static_cast<int64_t>(n);
  }
  // One pread fills the buffer: blocks are read in order, so the next
  // few are usually there already.
  int64_t kept = 0;
  if (addr >= ahead_addr_ && addr < end) {
    kept = end - addr;
    memmove(buf, buf + (addr - ahead_addr_), static_cast<size_t>(kept));
  }
  ahead_addr_ = addr;
  ahead_len_ = kept;
  *at = buf;
  while (ahead_len_ < static_cast<int64_t>(n)) {
    const ssize_t got = pread(fd_, buf + ahead_len_, static_cast<size_t>(kBgzfMaxBlockSize - ahead_len_),
                              static_cast<off_t>(addr + ahead_len_));
    if (got < 0) {
      if (errno == EINTR) continue;
      ahead_len_ = 0;
      return -1;
    }
    if (got == 0) break;
    ahead_len_ += got;
  }
  return std::min<int64_t>(static_cast<int64_t>(n), ahead_len_);
}

void BGZFHandle::keepCurrentInCache() {
  // Reading forward, the cache holds the block most recently left; a cache
  // that lies after the current block (after a seek back) is kept instead,
  // since reading on will reach it next.
  if (block_len_ == 0 || (cache_len_ > 0 && cache_addr_ >= block_addr_)) return;
  std::swap(block_buf_, cache_buf_);
  cache_len_ = block_len_;
  cache_addr_ = block_addr_;
  cache_next_ = next_addr_;
}

void BGZFHandle::finishBlockIfUsed() {
  if (block_len_ == 0 || block_pos_ < block_len_) return;
  keepCurrentInCache();
  block_addr_ = next_addr_;
  block_len_ = 0;
  block_pos_ = 0;
}

int BGZFHandle::nextBlock() {
  int r = readBlock();
  if (r > 0 && block_pos_ > block_len_) {
    // Only a damaged index names an offset past the block's end.
    err_flags_ |= kErrIO;
    error_ = EINVAL;
    return -1;
  }
  return r;
}

bool BGZFHandle::readFailed() const { return (err_flags_ & (kErrIO | kErrHeader | kErrZlib)) != 0; }

int64_t BGZFHandle::read(void* buf, size_t n) {
  if (rw_mode_ || !file_) {
    err_flags_ |= kErrUsage;
    return -1;
  }
  if (readFailed()) return -1;
  auto* dst = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    if (block_pos_ >= block_len_) {
      int r = nextBlock();
      if (r < 0) return -1;
      if (r == 0) break;
      continue;
    }
    size_t take = std::min<size_t>(block_len_ - block_pos_, n - done);
    memcpy(dst + done, block_buf_.get() + block_pos_, take);
    block_pos_ += static_cast<int>(take);
    done += take;
  }
  finishBlockIfUsed();
  return static_cast<int64_t>(done);
}

int64_t BGZFHandle::read_until(char* buf, size_t n, int delim) {
  if (rw_mode_ || !file_) {
    err_flags_ |= kErrUsage;
    return -1;
  }
  if (readFailed()) return -1;
  size_t done = 0;
  while (done < n) {
    if (block_pos_ >= block_len_) {
      int r = nextBlock();
      if (r < 0) return -1;
      if (r == 0) break;
      continue;
    }
    const uint8_t* from = block_buf_.get() + block_pos_;
    size_t look = std::min<size_t>(block_len_ - block_pos_, n - done);
    const void* hit = memchr(from, delim, look);
    size_t take = hit ? static_cast<const uint8_t*>(hit) - from + 1 : look;
    memcpy(buf + done, from, take);
    block_pos_ += static_cast<int>(take);
    done += take;
    if (hit) break;
  }
  finishBlockIfUsed();
  return static_cast<int64_t>(done);
}

int64_t BGZFHandle::peek(const char** data) {
  if (rw_mode_ || !file_) {
    err_flags_ |= kErrUsage;
    return -1;
  }
  if (readFailed()) return -1;
  while (block_pos_ >= block_len_) {
    const int r = nextBlock();
    if (r <= 0) return r;
  }
  *data = reinterpret_cast<const char*>(block_buf_.get()) + block_pos_;
  return block_len_ - block_pos_;
}

void BGZFHandle::take(size_t n) {
  block_pos_ += static_cast<int>(n);
  // Moving to the next block keeps this one's bytes (as the cache) until
  // the next load, so what peek gave stays readable.
  finishBlockIfUsed();
}

int64_t BGZFHandle::seek(int64_t offset, int whence) {
  if (whence == 1 && offset == 0) return (block_addr_ << 16) | block_pos_;
  if (rw_mode_ || whence != 0 || !file_ || offset < 0) {
    err_flags_ |= kErrUsage;
    return -1;
  }
  // After a failed read no position can be trusted: a failed block load
  // leaves no block behind, and the same-block shortcut would turn the
  // failure into an empty stream.
  if (readFailed()) return -1;
  int64_t addr = offset >> 16;
  int pos = static_cast<int>(offset & 0xffff);
  if (addr == block_addr_ && block_len_ > 0) {
    if (block_len_ > 0 && pos > block_len_) {
      err_flags_ |= kErrIO;
      error_ = EINVAL;
      return -1;
    }
    block_pos_ = pos;
    return 0;
  }
  if (addr == cache_addr_ && cache_len_ > 0) {
    if (pos > cache_len_) {
      err_flags_ |= kErrIO;
      error_ = EINVAL;
      return -1;
    }
    swapWithCache();
    block_pos_ = pos;
    if (fd_ < 0 && fseeko(file_, next_addr_, SEEK_SET) < 0) {
      err_flags_ |= kErrIO;
      error_ = errno;
      return -1;
    }
    return 0;
  }
  keepCurrentInCache();
  block_addr_ = next_addr_ = addr;
  block_pos_ = pos;
  block_len_ = 0;
  if (fd_ >= 0) {
    // As the positional stream did: no offset past the file's end.
    if (addr > file_size_) {
      err_flags_ |= kErrIO;
      error_ = EINVAL;
      return -1;
    }
    return 0;
  }
  if (fseeko(file_, addr, SEEK_SET) < 0) {
    err_flags_ |= kErrIO;
    error_ = errno;
    return -1;
  }
  return 0;
}

const char* BGZFHandle::error_string() {
  if (err_flags_ & kErrIO) return error_ ? strerror(error_) : "truncated file";
  if (err_flags_ & kErrHeader) return "corrupted or invalid header";
  if (err_flags_ & kErrZlib) return "zlib error";
  if (err_flags_ & kErrUsage) return "usage error";
  return strerror(0);
}

bool BGZFHandle::failedAtPosition() {
  return (err_flags_ & (kErrHeader | kErrZlib)) != 0 || ((err_flags_ & kErrIO) && error_ == EINVAL);
}

bool BGZFHandle::isBgzf(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  uint8_t head[kBgzfHeaderSize];
  size_t got = fread(head, 1, sizeof head, f);
  fclose(f);
  return got == sizeof head && memcmp(head, kBgzfHeader, sizeof kBgzfHeader) == 0;
}

bool BGZFHandle::startsBgzf(const uint8_t* head, size_t n) {
  return n >= size_t(kBgzfHeaderSize) && bgzfHeaderValid(head);
}

bool BGZFHandle::checkEof() {
  if (!file_) return false;
  off_t here = ftello(file_);
  if (here < 0) return false;
  uint8_t tail[kBgzfEofSize];
  bool ok = fseeko(file_, -kBgzfEofSize, SEEK_END) == 0 && fread(tail, 1, sizeof tail, file_) == sizeof tail;
  if (fseeko(file_, here, SEEK_SET) != 0) return false;
  return ok && memcmp(tail, kBgzfEof, sizeof tail) == 0;
}

int BGZFHandle::close() { return closeImpl(); }

int BGZFHandle::closeImpl() {
  if (!file_) return 0;
  int result = 0;
  if (rw_mode_) {
    // Each step runs only when the previous ones succeeded, so a failed
    // file never receives the end-of-file marker.
    if (flush() != 0 || flushBlocks(nullptr, nullptr, nullptr) != 0) {
      result = -1;
    } else if (fwrite(kBgzfEof, 1, kBgzfEofSize, file_) != kBgzfEofSize || fflush(file_) != 0) {
      err_flags_ |= kErrIO;
      error_ = errno;
      result = -1;
    }
    // Parallel state left by a failed drain waits for its running tasks as
    // it goes; they own nothing of the stdio stream.
    pool_state_.reset();
    deflater_.reset();
  } else {
    inflater_.reset();
  }
  block_pos_ = block_len_ = 0;
  next_addr_ = block_addr_ = 0;
  ahead_addr_ = ahead_len_ = 0;
  cache_len_ = 0;
  cache_addr_ = cache_next_ = 0;
  FILE* f = file_;
  file_ = nullptr;
  int closed = isStdStream(f) ? fflush(f) : fclose(f);
  if (closed != 0 && result == 0) {
    err_flags_ |= kErrIO;
    error_ = errno;
    result = -1;
  }
  return result;
}
