#include "readdata/bam/parallel_bam_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/coop.h"
#include "base/error.h"
#include "base/message.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/bam/input_blocks.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/block_codec.h"

namespace {

constexpr int32_t kUnboundedQueue = 2147483647;

std::string errorText(int err) { return err ? std::strerror(err) : "unexpected end of file"; }

// The output and the shard parts are all this writer's files: whatever
// fails with them is an output error.
ComponentError outputError(const std::string& detail) {
  return ComponentError(ErrorKind::output, "ParallelBamWriter", detail);
}

[[noreturn]] void throwWriteFailure(const std::string& path, int err) {
  throw outputError("Failed to write to file " + path + ", " + errorText(err));
}

// Reads exactly n bytes at the descriptor's position; false on a failure
// or when the file ends first (errno 0 then).
bool readFully(int fd, uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Closes the descriptor when it goes out of scope.
struct PartFile {
  int fd = -1;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ------------------------------------------------------------ AsyncWriteHelper

AsyncWriteHelper::AsyncWriteHelper(FILE* out, const std::string& path)
    : out_(out),
      path_(path),
      free_(kUnboundedQueue),
      full_(kUnboundedQueue),
      pool_(std::make_unique<thread_coop>()),
      buffers_(new Buffer[kBuffers]) {
  for (int i = 0; i < kBuffers; ++i) {
    buffers_[i].data.reset(new uint8_t[kBufferSize]);
    buffers_[i].capacity = kBufferSize;
    free_.push(&buffers_[i]);
  }
  pool_->add_thread([this] { writerLoop(); });
}

AsyncWriteHelper::~AsyncWriteHelper() {
  try {
    finish();
  } catch (const std::exception&) {
    // The owner reports write failures through finish(); here only the
    // thread must be stopped.
  }
}

void AsyncWriteHelper::writerLoop() {
  while (Buffer* b = full_.pop()) {
    errno = 0;
    size_t n = std::fwrite(b->data.get(), 1, static_cast<size_t>(b->filled), out_);
    b->written = static_cast<int32_t>(n);
    // The error belongs to this thread's errno; keep it with the buffer.
    b->error = n == static_cast<size_t>(b->filled) ? 0 : (errno ? errno : EIO);
    free_.push(b);
  }
}

AsyncWriteHelper::Buffer* AsyncWriteHelper::takeFree() {
  Buffer* b = free_.pop();
  if (!b) throw std::logic_error("AsyncWriteHelper used after finish");
  if (b->filled != b->written) {
    int err = b->error;
    b->filled = b->written = 0;
    free_.push(b);
    throwWriteFailure(path_, err);
  }
  return b;
}

void AsyncWriteHelper::queueFull(Buffer* b) { full_.push(b); }

void AsyncWriteHelper::giveBack(Buffer* b) {
  b->filled = b->written = 0;
  free_.push(b);
}

void AsyncWriteHelper::finish() {
  if (finished_) return;
  finished_ = true;
  full_.push(nullptr);
  pool_->join();
  free_.push(nullptr);
  int failed = -1;
  while (Buffer* b = free_.pop())
    if (b->filled != b->written && failed < 0) failed = b->error;
  buffers_.reset();
  if (failed >= 0) throwWriteFailure(path_, failed);
}

// ------------------------------------------------------------ ParallelBamWriter

ParallelBamWriter::ParallelBamWriter(const std::string& p, const WriterOptions& o)
    : ParallelReadWriter(p, o) {}

ParallelBamWriter::~ParallelBamWriter() {
  try {
    release();
  } catch (const std::exception& e) {
    report_error(e, message_stream());
  }
}

void ParallelBamWriter::open(BamHeader* header) {
  try {
    openOutput(header);
  } catch (...) {
    // Nothing half-made may be finished later by release().
    if (out_ && out_ != stdout) std::fclose(out_);
    out_ = nullptr;
    writer_.reset();
    builder_.reset();
    index_.reset();
    throw;
  }
}

void ParallelBamWriter::openOutput(BamHeader* header) {
  auto it = options.find("output_index_file");
  indexPath_ = it != options.end() ? it->second : path + ".bai";

  // The output first: a bad output path is reported under its own name.
  out_ = path == "-" ? stdout : std::fopen(path.c_str(), "w");
  if (!out_) throw outputError("cannot open file " + messagePath() + ", " + errorText(errno));

  // The header's blocks are made in memory, cut and compressed as a BAM
  // stream of this level would cut and compress them, so no file but the
  // output is ever made (an output on a device has no directory of its own).
  const std::string bytes = bam_header_bytes(*header);
  const int blockLevel = level < 0 || level > 9 ? -1 : level;
  BlockDeflater deflater(blockLevel);
  if (!deflater.ok()) throwWriteFailure(messagePath(), ENOMEM);
  std::unique_ptr<uint8_t[]> block(new uint8_t[kBgzfMaxBlockSize]);
  offset_ = 0;
  for (size_t done = 0; done < bytes.size();) {
    int n = static_cast<int>(std::min<size_t>(bytes.size() - done, kBgzfMaxPayload));
    int size = BGZFHandle::compressBlock(deflater, block.get(),
                                         reinterpret_cast<const uint8_t*>(bytes.data()) + done, n,
                                         blockLevel == 1);
    if (size < 0) throwWriteFailure(messagePath(), EIO);
    errno = 0;
    if (std::fwrite(block.get(), 1, static_cast<size_t>(size), out_) != static_cast<size_t>(size))
      throwWriteFailure(messagePath(), errno);
    offset_ += size;
    done += static_cast<size_t>(n);
  }
  createOutputIndex(header, indexPath_, offset_ << 16, index_, builder_);
  writer_ = std::make_unique<AsyncWriteHelper>(out_, messagePath());
}

void ParallelBamWriter::merge(Result* resultIn) {
  std::unique_ptr<Result> result(resultIn);
  auto* data = dynamic_cast<BamIndexData*>(result->data);
  // Every position of the part moves by the bytes already in the output.
  if (builder_) addWriterData(*builder_, data, offset_ << 16);

  const std::string& partPath = result->path;
  PartFile part;
  part.fd = ::open(partPath.c_str(), O_RDONLY);
  if (part.fd < 0)
    throw outputError("cannot open file " + partPath + ", " + errorText(errno));
  struct stat st;
  if (::fstat(part.fd, &st) != 0)
    throw outputError("cannot get stat for file " + partPath + ", " + errorText(errno));
  if (st.st_size < kBgzfEofSize) throw outputError("corrupted file " + partPath);
  // Only a complete part may lose its last 28 bytes.
  uint8_t tail[kBgzfEofSize];
  if (::pread(part.fd, tail, kBgzfEofSize, st.st_size - kBgzfEofSize) != kBgzfEofSize ||
      std::memcmp(tail, kBgzfEof, kBgzfEofSize) != 0)
    throw outputError("corrupted file " + partPath);

  int64_t left = st.st_size - kBgzfEofSize;
  offset_ += left;
  while (left > 0) {
    AsyncWriteHelper::Buffer* b = writer_->takeFree();
    size_t n = static_cast<size_t>(std::min<int64_t>(left, b->capacity));
    if (!readFully(part.fd, b->data.get(), n)) {
      int err = errno;
      writer_->giveBack(b);
      throw outputError("Failed to read file " + partPath + ", " + errorText(err));
    }
    b->filled = static_cast<int32_t>(n);
    b->written = 0;
    writer_->queueFull(b);
    left -= static_cast<int64_t>(n);
  }
  ::close(part.fd);
  part.fd = -1;
  ::unlink(partPath.c_str());
}

std::shared_ptr<const InputBytes> ParallelBamWriter::inputBytes(
    const std::vector<BAMHandle*>& inputs) {
  if (!inputsLooked_) {
    inputsLooked_ = true;
    if (options.find("bam_compression") == options.end())
      inputBytes_ = std::make_shared<BamInputBlocks>(inputs, level);
  }
  return inputBytes_;
}

void ParallelBamWriter::release() {
  try {
    if (writer_) {
      std::unique_ptr<AsyncWriteHelper> w = std::move(writer_);
      w->finish();
    }
  } catch (...) {
    // The output is broken: no end marker, no index.
    if (out_ && out_ != stdout) std::fclose(out_);
    out_ = nullptr;
    builder_.reset();
    index_.reset();
    throw;
  }
  if (out_) {
    FILE* out = out_;
    out_ = nullptr;
    if (builder_) builder_->finish(offset_ << 16, 0);
    errno = 0;
    bool ok = std::fwrite(kBgzfEof, 1, kBgzfEofSize, out) == static_cast<size_t>(kBgzfEofSize);
    ok = std::fflush(out) == 0 && ok;
    int err = errno;
    if (out != stdout && std::fclose(out) != 0) {
      if (ok) err = errno;
      ok = false;
    }
    if (!ok) {
      builder_.reset();
      index_.reset();
      throwWriteFailure(messagePath(), err);
    }
  }
  if (builder_) {
    index_->noCoorCount = builder_->noCoorCount;
    builder_.reset();
  }
  if (index_) {
    std::unique_ptr<BamIndex> index = std::move(index_);
    index->save(indexPath_);
  }
}
