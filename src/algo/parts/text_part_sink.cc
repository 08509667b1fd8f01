#include "algo/parts/text_part_sink.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "algo/output/output_messages.h"
#include "base/error.h"
#include "base/path_names.h"
#include "readdata/reference/part_end.h"
#include "readdata/vcf/vcf_sorter.h"

namespace {

constexpr size_t kCopyChunk = 16384;

}  // namespace

TextPartSink::TextPartSink(std::string algo, std::string header)
    : algo_(std::move(algo)), header_(std::move(header)) {}

TextPartSink::~TextPartSink() {
  if (out_) std::fclose(out_);
}

void TextPartSink::open(const OutputFile& file) {
  path_ = file.path();
  // The output was just made empty (or is a device): truncating it again
  // would only make the file system flush all of it at close.
  const int fd = ::open(file.writePath().c_str(), O_WRONLY | O_CLOEXEC);
  out_ = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (!out_) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw ComponentError(ErrorKind::output, algo_,
                         algo_ + ": cannot open file " + path_ + ", " + std::strerror(err));
  }
  // First, so that a reader finds it before any line of the table's own.
  write(partStamp.data(), partStamp.size());
  write(header_.data(), header_.size());
}

void TextPartSink::appendPart(const std::string& partPath) {
  if (partPath.empty()) return;
  FILE* in = std::fopen(partPath.c_str(), "r");
  if (!in)
    throw ComponentError(ErrorKind::output, algo_,
                         algo_ + ": failed to open temp file " + partPath + ", " + std::strerror(errno));
  copyRest(in);
  const bool readFailed = std::ferror(in);
  const int err = errno;
  std::fclose(in);
  if (readFailed)
    throw ComponentError(ErrorKind::input, algo_,
                         algo_ + ": Failed to read file " + partPath + ", " + errno_text(err));
  ::unlink(partPath.c_str());
}

void TextPartSink::appendHeld(const HeldText& held) {
  if (held.empty()) return;
  errno = 0;
  if (std::fflush(out_) != 0) fail(errno);
  const int to = fileno(out_);
  // The whole part in as few calls as the kernel takes.
  std::vector<iovec> iov;
  iov.reserve(held.pieces().size());
  for (const HeldText::Piece& p : held.pieces())
    iov.push_back({const_cast<char*>(held.data(p)), p.used});
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(to, iov.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    size_t left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  for (const HeldText::Stretch& s : held.stretches()) copyStretch(*held.file(), s);
}

// A stretch of a part file, inside the kernel where the files allow it,
// as copyRest does.
void TextPartSink::copyStretch(const SpillFile& file, const HeldText::Stretch& stretch) {
  const int from = file.fd(), to = fileno(out_);
  off_t at = static_cast<off_t>(stretch.offset);
  uint64_t left = stretch.bytes;
  bool copied = false;
  while (left) {
    const ssize_t n = ::copy_file_range(from, &at, to, nullptr, left, 0);
    if (n > 0) {
      copied = true;
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !copied &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
      break;
    // The stretch was written whole: a file that ends before it is cut
    // short. Any other failure is the output's (a full disk, a size limit),
    // as in copyRest.
    if (n == 0) failRead(file.path(), 0);
    fail(errno);
  }
  char buf[kCopyChunk];
  while (left) {
    const ssize_t n = ::pread(from, buf, std::min<uint64_t>(left, sizeof buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failRead(file.path(), n < 0 ? errno : 0);
    write(buf, static_cast<size_t>(n));
    at += n;
    left -= static_cast<uint64_t>(n);
  }
}

void TextPartSink::failRead(const std::string& path, int err) const {
  throw ComponentError(ErrorKind::input, algo_,
                       algo_ + ": Failed to read file " + path + ", " +
                           (err ? errno_text(err) : std::string("it ends early")));
}

void TextPartSink::close() {
  // A part for a merge ends with the line that shows it whole.
  if (!partStamp.empty()) write(kPartEndLine, sizeof kPartEndLine - 1);
  FILE* out = out_;
  out_ = nullptr;
  errno = 0;
  const bool failed = std::fflush(out) != 0;
  int err = errno;
  if (std::fclose(out) != 0 && !failed) err = errno;
  if (failed || err) fail(err);
}

// Parts can hold a whole per-locus file, so the merger thread would
// otherwise copy every byte out and back in; files the kernel cannot copy
// between take the buffered road. Read errors are left in `in`.
void TextPartSink::copyRest(FILE* in) {
  errno = 0;
  if (std::fflush(out_) != 0) fail(errno);
  const int from = fileno(in), to = fileno(out_);
  bool copied = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (!copied && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF))
      break;
    fail(errno);
  }
  char buf[kCopyChunk];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) write(buf, n);
}

void TextPartSink::write(const char* data, size_t n) {
  errno = 0;
  if (n && std::fwrite(data, 1, n, out_) != n) fail(errno);
}

void TextPartSink::fail(int err) const {
  throw ComponentError(ErrorKind::output, algo_,
                       algo_ + ": Failed to write to file " + path_ + ", " + errno_text(err));
}

SortedPartSink::SortedPartSink(std::string algo, const std::vector<Contig>& contigs,
                               int32_t chunkRecords, thread_coop* pool, std::string tempDir,
                               bool endsParts)
    : algo_(std::move(algo)),
      contigs_(contigs),
      chunkRecords_(chunkRecords),
      pool_(pool),
      tempDir_(std::move(tempDir)),
      endsParts_(endsParts) {}

SortedPartSink::~SortedPartSink() = default;

void SortedPartSink::open(const OutputFile& file) {
  chunks_.create(algo_, scratchParentFor(tempDir_, file.writePath()), baseNameOf(file.path()));
  addOutputAlias(chunks_.path(), file.path(), true);
  sorter_ = std::make_unique<VcfSorter>(contigs_, file.writePath(), chunkRecords_, 256);
  sorter_->name = algo_;
  sorter_->pool = pool_;
  sorter_->tempDir = chunks_.path();
  sorter_->partStamp = partStamp;
  sorter_->partEnd = endsParts_ && !partStamp.empty();
}

void SortedPartSink::appendPart(const std::string& partPath) {
  if (partPath.empty()) return;
  FILE* f = std::fopen(partPath.c_str(), "r");
  if (!f)
    throw std::invalid_argument(algo_ + ": cannot open file " + partPath + ", " +
                                std::strerror(errno));
  try {
    sorter_->addStream(f);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
  ::unlink(partPath.c_str());
}

void SortedPartSink::close() {
  sorter_->finish();
  sorter_.reset();
  chunks_.remove();
}
