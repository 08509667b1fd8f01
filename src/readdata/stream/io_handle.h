#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "readdata/stream/block_map.h"

// Abstract byte stream over a file. A handle is a reader or a writer for its
// whole life and is used by one thread at a time; threads that read the same
// file each take their own handle from dup(). Operations never throw: they
// return -1 (or null) and keep the failure in the handle for error().
class IOHandle {
 public:
  virtual ~IOHandle() = default;

  // A second reader on the same file with its own position. The source keeps
  // ownership of the file and must outlive the copy. Null on failure.
  virtual IOHandle* dup() = 0;
  // Opens path as a new handle of the same kind ('r' first in mode reads,
  // anything else writes). The handle called on is only a prototype. Null on
  // failure with errno set; nothing is printed.
  virtual IOHandle* open(const char* path, const char* mode) = 0;
  // Copies up to n bytes: the count, 0 at end of data, -1 on failure.
  virtual int64_t read(void* buf, size_t n) = 0;
  // Appends n bytes (buffered): n, or -1 on failure.
  virtual int64_t write(const void* buf, size_t n) = 0;
  // whence 0 from the start, 1 from the current position, 2 from the end.
  // seek(0, 1) is tell, valid on writers too. Block-gzip positions are virtual
  // offsets. -1 on failure.
  virtual int64_t seek(int64_t offset, int whence) = 0;
  // Copies bytes up to and including the first delim, at most n, no NUL
  // added: the count, 0 at end of data, -1 on failure.
  virtual int64_t read_until(char* buf, size_t n, int delim) = 0;
  // Writes buffered output; 0 or -1.
  virtual int flush() = 0;
  // Appends the bytes [begin, end) of src and records in map where source
  // positions land. 0; -1 when src is of another kind (error EINVAL); -2 when
  // reading src fails (or src ends before end); -3 when writing fails.
  virtual int copy(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) = 0;
  // Finishes and closes the file: a writer writes out what it holds (a
  // block-gzip writer also its end-of-file block), then the file is closed.
  // 0, or -1 when any of that fails, with the failure kept for error(). The
  // destructor does the same but cannot report, so writers whose output
  // matters call close() and check it. Without a file (closed already): 0.
  virtual int close() = 0;
  // 0 while healthy, non-zero after a failure; never cleared.
  virtual int error() { return error_; }
  virtual const char* error_string();
  // True when the last failure came from the position asked for rather than
  // from the system: a position past the data's end or, in a block-gzip
  // stream, one where no valid block lies. A reader that took the position
  // from an index learns that the index does not match the file.
  virtual bool failedAtPosition() { return error_ == EINVAL; }

  // Writes the text without its terminator; the result of write().
  int64_t puts(const char* text);
  int64_t printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Formats into a 1024-byte stack buffer (heap only for longer texts) and
  // writes the text; the result of write().
  int vprintf(const char* fmt, va_list args);

  bool isWriter() const { return rw_mode_; }
  // Set on handles made by dup(): they read at their own offset and never
  // close the shared file.
  bool isShared() const { return shared_; }

 protected:
  bool rw_mode_ = false;
  bool shared_ = false;
  int error_ = 0;
};

// Opens path as a byte stream: a name whose last extension is exactly "gz"
// gives a block-gzip stream, anything else a plain file. Mode "r..." reads,
// anything else creates/truncates for writing. On failure prints
// "Failed to open <path>: <reason>" on stderr and returns null with errno
// kept. The caller owns the result.
IOHandle* openIOHandle(const char* path, const char* mode);

// Opens path for reading as what its bytes are, whatever its name: a
// block-gzip stream when it starts with a block-gzip header, else a plain
// file. The file is opened once (so /dev/stdin redirected from a file reads
// that file). Null on failure with errno kept; nothing is printed.
IOHandle* openIOHandleByContent(const char* path);

// Reads one whole line, of any length, into `line` (newline kept; one is
// added when the input's last line lacks it). False at the end of the input
// or on a read error (the handle's error() tells which).
bool readWholeLine(IOHandle* in, std::string& line);
