#pragma once

#include <cstdint>
#include <memory>

#include "readdata/stream/io_handle.h"

// Plain file over a POSIX descriptor with one 16 KiB buffer. Readers can
// seek, tell and be duplicated cheaply for other threads; writers append.
// Errors are errno values kept in error(): EBADF for an operation the mode or
// a missing descriptor forbids, EINVAL for a seek outside [0, length] or a
// copy source of another kind, the system's errno for failed I/O.
class POSIXIOHandle : public IOHandle {
 public:
  static constexpr uint64_t kCapacity = 16384;

  // Takes ownership of fd (a negative fd gives a handle without file). The
  // file length is measured once here; -1 when fd cannot seek (pipe), in
  // which case seek and tell fail with EBADF but reading works.
  POSIXIOHandle(int fd, bool write);
  // A writer writes its pending bytes (a failure only sets error()); the
  // descriptor is closed unless the handle is a duplicate.
  ~POSIXIOHandle() override;
  POSIXIOHandle(const POSIXIOHandle&) = delete;
  POSIXIOHandle& operator=(const POSIXIOHandle&) = delete;

  // A reader at this reader's logical position that reads with pread at its
  // own offset; this handle is left untouched and must outlive the copy.
  IOHandle* dup() override;
  IOHandle* open(const char* path, const char* mode) override;
  int64_t read(void* buf, size_t n) override;
  int64_t write(const void* buf, size_t n) override;
  // Returns the new position. Seeks inside the buffered bytes make no system
  // call; a duplicate never moves the shared descriptor.
  int64_t seek(int64_t offset, int whence) override;
  int64_t read_until(char* buf, size_t n, int delim) override;
  int flush() override;
  // A writer writes its pending bytes, then the descriptor is closed (unless
  // the handle is a duplicate) and the buffer freed; a failure of either
  // step gives -1 with errno in error(). Afterwards the handle has no file.
  int close() override;
  // Appends src's bytes [begin, end) in 1 KiB pieces; map is left untouched
  // (the whole range moves by one constant). A source that ends before end
  // or cannot be positioned is a read failure (-2), so a short copy is never
  // reported as success.
  int copy(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) override;

  int fd() const { return fd_; }
  int64_t length() const { return length_; }

 private:
  // Refills the empty read buffer: the byte count, 0 at end of file, -1 with
  // error set.
  int64_t fill();

  int fd_;
  int64_t offset_ = 0;
  int64_t length_ = -1;
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t* cursor_ = nullptr;
  uint64_t avail_ = 0;
};
