#pragma once
// The BAM output that per-shard parts are merged into. The header is
// written once; each part (a headerless BAM stream from a BamWriter) is
// appended as raw compressed blocks without its end-of-file marker, and its
// index data, shifted by the bytes before it, is folded into the output's
// .bai. Bytes reach the file on a background writer thread, so the merge
// reads the next part while earlier bytes are still being written.
//
// open() runs once, merge() on one thread at a time in shard order,
// release() once at the end; these never overlap.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/blocking_queue.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_index_builder.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/align/read_writer.h"

class thread_coop;

// Feeds a FILE* from one writer thread through 16 buffers of 256 KiB that
// circulate between a free and a full queue, so at most 4 MiB are in
// flight. A failed write is found by whoever takes the buffer back next.
class AsyncWriteHelper {
 public:
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    int32_t capacity = 0;
    int32_t filled = 0;   // bytes put in by the producer
    int32_t written = 0;  // bytes the last fwrite of this buffer wrote
    int error = 0;        // errno of a short write
  };
  static constexpr int kBuffers = 16;
  static constexpr int32_t kBufferSize = 262144;

  // `out` is borrowed; `path` names it in messages.
  AsyncWriteHelper(FILE* out, const std::string& path);
  // Stops the thread if finish() was not called; failures are dropped.
  ~AsyncWriteHelper();

  // A free buffer (waits while all are queued). Throws std::runtime_error
  // "Failed to write to file <path>, <error>" when its last write was short.
  Buffer* takeFree();
  // Queues a filled buffer for writing.
  void queueFull(Buffer* buffer);
  // Returns an unused buffer to the free queue.
  void giveBack(Buffer* buffer);
  // Writes everything queued, stops the thread, checks every buffer's last
  // write and frees them. Throws as takeFree(). A second call does nothing.
  void finish();

 private:
  void writerLoop();

  FILE* out_;
  std::string path_;
  BlockingQueue<Buffer> free_;
  BlockingQueue<Buffer> full_;
  std::unique_ptr<thread_coop> pool_;
  std::unique_ptr<Buffer[]> buffers_;
  bool finished_ = false;
};

class ParallelBamWriter : public ParallelReadWriter {
 public:
  ParallelBamWriter(const std::string& path, const WriterOptions& options);
  // Releases, swallowing failures.
  ~ParallelBamWriter() override;

  // Creates the output ("-": standard output) and writes the header.
  // Throws ComponentError (kind output, base/error.h) "cannot open file
  // <path>, <error>" or for failed writes, std::runtime_error for contigs
  // too long to index.
  void open(BamHeader* header) override;
  // Throws ComponentError (kind output): "cannot open file <part>, <error>",
  // "cannot get stat for file ", "corrupted file <part>" (shorter than or
  // not ending in the end-of-file marker), "Failed to read file " and
  // "Failed to write to file ".
  void merge(Result* result) override;
  void release() override;
  // BamInputBlocks at this output's level, unless the options name a
  // level ("bam_compression"): a level asked for is what every block gets.
  std::shared_ptr<const InputBytes> inputBytes(const std::vector<BAMHandle*>& inputs) override;

 private:
  void openOutput(BamHeader* header);

  std::unique_ptr<AsyncWriteHelper> writer_;
  FILE* out_ = nullptr;
  int64_t offset_ = 0;  // bytes of output so far, without the end marker
  std::string indexPath_;
  std::unique_ptr<BamIndex> index_;
  std::unique_ptr<BamIndexHelper> builder_;
  std::shared_ptr<const InputBytes> inputBytes_;
  bool inputsLooked_ = false;
};
