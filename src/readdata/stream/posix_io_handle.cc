/*
 * Buffers plain file I/O over one descriptor. In a reader, avail_ counts the unread bytes at
 * cursor_, and offset_ is the file position just after the buffered data. In a writer, avail_ is
 * the free room at cursor_, and offset_ counts the bytes already written out. The logical position
 * is derived from these two, so read, write, seek and flush must change cursor_, avail_ and
 * offset_ together. Reads pull data in through fill(), writes push it out through flush(), and
 * close() flushes a writer before it gives up the descriptor.
 */
#include "readdata/stream/posix_io_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

POSIXIOHandle::POSIXIOHandle(int fd, bool write) : fd_(fd) {
  rw_mode_ = write;
  // A handle without a file gets no buffer; the operations test fd_ before they touch one.
  if (fd_ < 0) return;
  length_ = lseek(fd_, 0, SEEK_END);
  if (length_ >= 0) lseek(fd_, 0, SEEK_SET);
  buffer_.reset(new uint8_t[kCapacity]);
  cursor_ = buffer_.get();
  // A writer starts with the whole buffer free, a reader with nothing to read, so its first read
  // calls fill().
  avail_ = write ? kCapacity : 0;
}

POSIXIOHandle::~POSIXIOHandle() { close(); }

int POSIXIOHandle::close() {
  if (fd_ < 0) return 0;
  // The flush must come before the descriptor and buffer go. If it fails, its errno is kept even
  // when closing fails too.
  int result = rw_mode_ ? flush() : 0;
  // Some file systems report a failed write only when the file is closed.
  if (!shared_ && ::close(fd_) != 0 && result == 0) {
    error_ = errno;
    result = -1;
  }
  // Marks the handle as closed, so a second close(), such as the destructor's, returns 0 at once.
  fd_ = -1;
  buffer_.reset();
  cursor_ = nullptr;
  avail_ = 0;
  return result;
}

IOHandle* POSIXIOHandle::dup() {
  if (fd_ < 0 || rw_mode_) {
    error_ = EBADF;
    return nullptr;
  }
  // Built with -1 so that the constructor does not seek the descriptor, whose position the source
  // still reads from; the fields are then set by hand.
  auto* copy = new POSIXIOHandle(-1, false);
  copy->fd_ = fd_;
  copy->shared_ = true;
  // Unread bytes are subtracted: with offset_ 16384 and 384 bytes unread, the copy starts at
  // 16000.
  copy->offset_ = offset_ - static_cast<int64_t>(avail_);
  copy->length_ = length_;
  copy->buffer_.reset(new uint8_t[kCapacity]);
  copy->cursor_ = copy->buffer_.get();
  return copy;
}

IOHandle* POSIXIOHandle::open(const char* path, const char* mode) {
  bool write = mode[0] != 'r';
  int fd = write ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666) : ::open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  return new POSIXIOHandle(fd, write);
}

int64_t POSIXIOHandle::fill() {
  assert(!rw_mode_ && "!rw_mode");
  ssize_t got;
  do {
    // A duplicate names its offset in each call, while the owner relies on the descriptor's
    // position matching offset_.
    got = shared_ ? pread(fd_, buffer_.get(), kCapacity, offset_) : ::read(fd_, buffer_.get(), kCapacity);
  } while (got < 0 && errno == EINTR);
  cursor_ = buffer_.get();
  if (got < 0) {
    error_ = errno;
    avail_ = 0;
    return -1;
  }
  offset_ += got;
  avail_ = static_cast<uint64_t>(got);
  return got;
}

int64_t POSIXIOHandle::read(void* buf, size_t n) {
  if (fd_ < 0 || rw_mode_) {
    error_ = EBADF;
    return -1;
  }
  auto* dst = static_cast<uint8_t*>(buf);
  size_t done = 0;
  // Short reads are continued, so a count below n means that the file ended.
  while (done < n) {
    if (avail_ == 0) {
      int64_t got = fill();
      if (got < 0) return -1;
      if (got == 0) break;
    }
    size_t take = std::min<uint64_t>(avail_, n - done);
    memcpy(dst + done, cursor_, take);
    cursor_ += take;
    avail_ -= take;
    done += take;
  }
  return static_cast<int64_t>(done);
}

int64_t POSIXIOHandle::read_until(char* buf, size_t n, int delim) {
  if (fd_ < 0 || rw_mode_) {
    error_ = EBADF;
    return -1;
  }
  size_t done = 0;
  while (done < n) {
    if (avail_ == 0) {
      int64_t got = fill();
      if (got < 0) return -1;
      if (got == 0) break;
    }
    size_t look = std::min<uint64_t>(avail_, n - done);
    const void* hit = memchr(cursor_, delim, look);
    // The delimiter is included: for "ab", a tab and "cd", the hit at index 2 gives 3 bytes.
    // Without a hit the search goes on in the next buffer.
    size_t take = hit ? static_cast<const uint8_t*>(hit) - cursor_ + 1 : look;
    memcpy(buf + done, cursor_, take);
    cursor_ += take;
    avail_ -= take;
    done += take;
    if (hit) break;
  }
  return static_cast<int64_t>(done);
}

int64_t POSIXIOHandle::write(const void* buf, size_t n) {
  if (fd_ < 0 || !rw_mode_) {
    error_ = EBADF;
    return -1;
  }
  auto* src = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    // Flushes only when more bytes need room, so an exactly full buffer waits for the next write,
    // flush or close.
    if (avail_ == 0 && flush() != 0) return -1;
    size_t take = std::min<uint64_t>(avail_, n - done);
    memcpy(cursor_, src + done, take);
    cursor_ += take;
    avail_ -= take;
    done += take;
  }
  return static_cast<int64_t>(n);
}

int POSIXIOHandle::flush() {
  if (fd_ < 0 || !rw_mode_) {
    error_ = EBADF;
    return -1;
  }
  uint8_t* p = buffer_.get();
  while (p < cursor_) {
    ssize_t put = shared_ ? pwrite(fd_, p, cursor_ - p, offset_) : ::write(fd_, p, cursor_ - p);
    if (put < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      // Keep what was not written at the front so a retry does not duplicate
      // the bytes that did reach the file.
      memmove(buffer_.get(), p, cursor_ - p);
      cursor_ = buffer_.get() + (cursor_ - p);
      // Room is what the kept bytes leave. If nothing was written from a full buffer this is 0,
      // and the next write tries the flush again.
      avail_ = kCapacity - (cursor_ - buffer_.get());
      return -1;
    }
    p += put;
    offset_ += put;
  }
  cursor_ = buffer_.get();
  avail_ = kCapacity;
  return 0;
}

int64_t POSIXIOHandle::seek(int64_t off, int whence) {
  if (fd_ < 0) {
    error_ = EBADF;
    return -1;
  }
  // Where the stream stands is known without seeking: also on a pipe or
  // FIFO, which cannot seek.
  if (whence == 1 && off == 0) {
    return rw_mode_ ? offset_ + static_cast<int64_t>(kCapacity - avail_) : offset_ - static_cast<int64_t>(avail_);
  }
  if (length_ < 0) {
    error_ = ESPIPE;
    return -1;
  }
  if (rw_mode_) {
    error_ = EBADF;
    return -1;
  }
  int64_t target;
  if (whence == 1)
    target = offset_ - static_cast<int64_t>(avail_) + off;
  else if (whence == 2)
    target = length_ + off;
  else
    target = off;
  // The length itself is a valid target and reads as end of data.
  if (target < 0 || target > length_) {
    error_ = EINVAL;
    return -1;
  }
  // The buffer holds file bytes [offset_ - buffered, offset_), including those already read. With
  // offset_ and buffered both 16384, a seek to 100 sets avail_ to 16284 and cursor_ to buffer
  // start + 100.
  int64_t buffered = static_cast<int64_t>(cursor_ + avail_ - buffer_.get());
  if (target >= offset_ - buffered && target < offset_) {
    avail_ = static_cast<uint64_t>(offset_ - target);
    cursor_ = buffer_.get() + buffered - avail_;
    return target;
  }
  cursor_ = buffer_.get();
  avail_ = 0;
  if (!shared_ && offset_ != target && lseek(fd_, target, SEEK_SET) < 0) {
    error_ = errno;
    return -1;
  }
  offset_ = target;
  return target;
}

int POSIXIOHandle::copy(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) {
  auto* from = dynamic_cast<POSIXIOHandle*>(src);
  if (!from) {
    error_ = EINVAL;
    return -1;
  }
  // A failed seek leaves its error in src, not in this handle, so callers must look at the return
  // value.
  if (from->seek(begin, 0) != begin) return -2;
  char piece[1024];
  for (int64_t pos = begin; pos < end;) {
    int64_t want = std::min<int64_t>(end - pos, sizeof piece);
    int64_t got = from->read(piece, want);
    if (got <= 0) {
      // A source that ends before end is a failed copy too: the range
      // asked for does not exist, and a truncated copy must not pass as one.
      return -2;
    }
    if (write(piece, got) != got) return -3;
    pos += got;
  }
  return 0;
}
