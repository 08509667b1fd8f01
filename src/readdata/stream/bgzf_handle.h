#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "readdata/stream/io_handle.h"

class BlockInflater;
class BlockDeflater;
class thread_coop;

// Block-gzip (BGZF) byte stream (format in bgzf_format.h). A reader
// inflates one block at a time and keeps the previously left block cached,
// so a seek back into it costs no file access. Positions are virtual offsets
// ((block file offset << 16) | offset in the block's payload). A writer
// gathers 65280-byte blocks and compresses them inline or, after
// flushBlocks(pool, ...), as tasks on the pool while the file still receives
// them in order. Operations never throw (except that an exception raised in
// a pool compression task resurfaces from flush/flushBlocks); they return -1
// or null and keep the failure in error() (a bit set, see kErr*). A reader
// whose read failed (I/O, header or zlib error) stays failed: later reads
// and seeks return -1 as well.
class BGZFHandle : public IOHandle {
 public:
  // err_flags bits; error_string() tests them in the order I/O, header,
  // zlib, usage.
  static constexpr int kErrZlib = 1;    // "zlib error": inflate/deflate, size mismatch
  static constexpr int kErrHeader = 2;  // "corrupted or invalid header" (also a CRC mismatch)
  static constexpr int kErrIO = 4;      // strerror of the saved errno, "truncated file" if 0
  static constexpr int kErrUsage = 8;   // "usage error": an operation the mode forbids

  // Called on the writer's thread after the parallel path appended block
  // number `block` (counted from the file's first block) at file offset
  // `offset`. Not called for blocks compressed inline.
  using BlockCallback = void (*)(void* arg, uint64_t block, int64_t offset);

  // No file; level -1 (library default).
  BGZFHandle();
  // Closes like close() (a writer finishes its file), then frees buffers.
  ~BGZFHandle() override;
  BGZFHandle(const BGZFHandle&) = delete;
  BGZFHandle& operator=(const BGZFHandle&) = delete;

  // Opens path on this handle: a mode with 'r' reads, one with 'w' writes at
  // the level given by the first digits of mode (none: -1; any 'u': 0). "-"
  // is standard input or output. 0 or -1.
  int openFile(const char* path, const char* mode);
  // A new handle on fopen(path, mode): 'r' first reads, otherwise writes at
  // this handle's level (digits in mode are not read). Null when fopen fails.
  IOHandle* open(const char* path, const char* mode) override;
  // A new reader on the same file, at virtual offset 0, reading at its own
  // file offset. Only readers with a file can be duplicated; this handle
  // must outlive the copy.
  IOHandle* dup() override;
  // A reader on an open file, from its current position; takes ownership.
  static BGZFHandle* reader(FILE* file);

  int64_t read(void* buf, size_t n) override;
  int64_t read_until(char* buf, size_t n, int delim) override;
  // Reader: whence 0 moves to a virtual offset and returns 0 (-1 after a
  // failed read). Readers and writers: seek(0, 1) returns the current
  // virtual offset. Anything else: usage error, -1.
  int64_t seek(int64_t offset, int whence) override;
  // Loads the next block: 1 loaded, 0 end of file, -1 failure.
  int readBlock();
  // Reader: the unread bytes of the current block, the next one loaded
  // when it is used up, for a caller that reads in place. Sets *data and
  // returns their count: 0 at the end of the file, -1 on failure. The
  // bytes stay valid until the next peek, read or seek.
  int64_t peek(const char** data);
  // Passes n of the bytes peek gave (n at most their count).
  void take(size_t n);

  // Gathers bytes; a block is compressed as soon as it holds 65280 bytes.
  int64_t write(const void* buf, size_t n) override;
  // Compresses what is gathered as one block (nothing gathered: 0).
  int flush() override;
  // Flushes first when n more bytes would not fit in the current block, so a
  // record of at most 65280 bytes written next lies in one block.
  int flushTry(int n);
  // Compresses what is gathered as one block, then appends `block` (one
  // whole member of `size` bytes, checked by the caller) as it is, after
  // the blocks still being compressed. Its payload begins at the position
  // tell() or pendingTell() gave just before. 0 or -1.
  int appendBlock(const uint8_t* block, int size);
  // Writes out every block still being compressed, in order, and leaves
  // parallel mode; then, given a pool with threads, compresses later blocks
  // on it, reporting each appended block to callback. A reader does nothing.
  // 0 or -1.
  int flushBlocks(thread_coop* pool, BlockCallback callback, void* arg);
  // -((blocks_queued << 16) + block_pos): where the next byte goes, valid
  // while earlier blocks are still being compressed. The callback later
  // gives block n's file offset f; the position is then (f << 16) | low 16.
  int64_t pendingTell() const;
  // True while blocks go to a pool (flushBlocks may stay inline when the
  // pool has no threads).
  bool compressesInParallel() const { return pool_state_ != nullptr; }
  // Destination is this writer; begin/end are virtual offsets of src, a
  // BGZFHandle reader. Whole blocks are copied without recompression; map
  // receives (source -> destination) pairs for the partial head and the
  // first whole block. 0; -1 src of another kind; -2 source failure; -3
  // destination failure.
  int copy(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) override;

  // Finishes a writer (last block, pending blocks, end-of-file marker) and
  // closes the file. 0 or -1; no file: 0.
  int close() override;

  int error() override { return err_flags_; }
  const char* error_string() override;
  bool failedAtPosition() override;

  // True when path starts with the exact 16 header bytes this system writes.
  static bool isBgzf(const char* path);
  // True when `head` (n bytes) starts with a block header a reader takes
  // (any time stamp or operating system byte).
  static bool startsBgzf(const uint8_t* head, size_t n);
  // True when the file ends with the 28-byte end-of-file marker.
  bool checkEof();

  int level() const { return level_; }
  bool fast() const { return fast_ != 0; }

  // One payload into one block at out (room 65536). Takes the fast engine
  // when fast (or use_igzip) and the processor allow it, and the library
  // deflater otherwise or when the fast output would not fit one block.
  // Returns the block size, or -1.
  static int compressBlock(BlockDeflater& deflater, uint8_t* out, const uint8_t* payload, int length, int fast);

  struct Block;
  struct PoolState;

 private:
  int resetStream();
  // A read failed (not a usage error): the stream stays failed.
  bool readFailed() const;
  void swapWithCache();
  void keepCurrentInCache();
  void finishBlockIfUsed();
  // readBlock() for the read calls: also fails when the position inside
  // the loaded block lies past its end. 1 loaded, 0 end of file, -1 error.
  int nextBlock();
  int writeOut(Block& slot);
  // Writes a finished block at once (no pool); 0 or -1.
  int writeInline(const uint8_t* block, int size);
  // A slot for the next block: a free one, else the oldest pending one once
  // written out; null when that write fails.
  Block* takeSlot();
  int drainPending();
  int closeImpl();
  // Positional readers: makes the n file bytes at addr readable in
  // comp_buf_, reading ahead as far as the buffer goes, and points *at to
  // them. Returns how many are there (fewer than n only at the end of the
  // file), or -1 with errno set.
  int64_t readAhead(int64_t addr, size_t n, const uint8_t** at);
  void dropReadAhead() { ahead_len_ = 0; }

  FILE* file_ = nullptr;
  // A copy from dup() reads its blocks with pread on the source's
  // descriptor (-1: through file_), through comp_buf_, which holds the
  // ahead_len_ file bytes from ahead_addr_; seeks stop at file_size_.
  int fd_ = -1;
  int64_t file_size_ = 0;
  int64_t ahead_addr_ = 0;
  int64_t ahead_len_ = 0;
  int err_flags_ = 0;
  int level_ = -1;
  int fast_ = 0;
  std::unique_ptr<BlockInflater> inflater_;
  std::unique_ptr<BlockDeflater> deflater_;
  std::unique_ptr<uint8_t[]> block_buf_;
  std::unique_ptr<uint8_t[]> comp_buf_;
  int block_len_ = 0;
  int block_pos_ = 0;
  int64_t block_addr_ = 0;
  int64_t next_addr_ = 0;
  std::unique_ptr<uint8_t[]> cache_buf_;
  int cache_len_ = 0;
  int64_t cache_addr_ = 0;
  int64_t cache_next_ = 0;
  uint64_t blocks_queued_ = 0;
  uint64_t blocks_written_ = 0;
  BlockCallback on_block_ = nullptr;
  void* on_block_arg_ = nullptr;
  std::unique_ptr<PoolState> pool_state_;
};
