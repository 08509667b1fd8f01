#include "algo/preprocess/dedup/score_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/error.h"
#include "base/input_file.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

constexpr size_t kBlockSize = 1 << 20;

class IndexedLines : public ScoreLines {
 public:
  explicit IndexedLines(const VCFCache& parent) : cache_(parent) {}
  void setContig(const char* contig) override { cache_.setContig(contig); }
  void fetch(uint32_t start, uint32_t end, std::vector<const VCFLine*>& out) override {
    cache_.advance(start, end);
    cache_.fetch(start, end, out);
  }

 private:
  VCFCache cache_;
};

class HeldLines : public ScoreLines {
 public:
  explicit HeldLines(const StreamedScoreLines& lines) : lines_(lines) {}
  void setContig(const char* contig) override { contig_ = contig ? contig : ""; }
  void fetch(uint32_t start, uint32_t end, std::vector<const VCFLine*>& out) override {
    lines_.fetch(contig_, start, end, out);
  }

 private:
  const StreamedScoreLines& lines_;
  std::string contig_;
};

// Closes the gzip stream (and its descriptor) however the read ends.
struct GzCloser {
  void operator()(gzFile_s* f) const { gzclose(f); }
};

}  // namespace

void StreamedScoreLines::fail(const std::string& what) const { throw std::runtime_error(what + path_); }

StreamedScoreLines::StreamedScoreLines(const std::string& path) : path_(path) {
  // "-" is standard input, as for the other readers that stream.
  const int fd = path == "-" ? ::fcntl(0, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Failed to open vcf file " + path + ": " + errno_text(errno));
  // gzip members one after another (block-gzip is such a stream) or plain
  // text, read in order without a seek.
  std::unique_ptr<gzFile_s, GzCloser> in(gzdopen(fd, "rb"));
  if (!in) {
    ::close(fd);
    throw std::runtime_error("Failed to open vcf file " + path);
  }
  gzbuffer(in.get(), 1 << 17);
  const size_t limit = VCFCache::maxRecordSize();
  std::string pending;  // the line read so far
  bool header = false, any = false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const int n = gzread(in.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      int code = 0;
      const char* why = gzerror(in.get(), &code);
      // A gzip stream that ends inside a member was cut short.
      if (code == Z_BUF_ERROR) fail("Truncated vcf file ");
      throw std::runtime_error("Failed to read vcf file " + path + ": " +
                               (code == Z_ERRNO ? errno_text(errno) : std::string(why ? why : "?")));
    }
    if (n == 0) {
      // The end of the input inside a gzip member is told by gzerror alone.
      int code = Z_OK;
      gzerror(in.get(), &code);
      if (code == Z_BUF_ERROR) fail("Truncated vcf file ");
      break;
    }
    any = true;
    const char* at = buffer.data();
    const char* stop = at + n;
    while (at < stop) {
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', size_t(stop - at)));
      const char* piece = newline ? newline : stop;
      pending.append(at, size_t(piece - at));
      if (pending.size() >= limit)
        throw std::runtime_error("Cannot handle vcf lines longer than " + std::to_string(limit) + " in file " + path);
      at = piece;
      if (!newline) break;
      ++at;
      if (!header) {
        int major = 0, minor = 0;
        if (std::sscanf(pending.c_str(), "##fileformat=VCFv%d.%d", &major, &minor) != 2)
          throw std::runtime_error("Unrecognized format for vcf file " + path);
        if (major != 4)
          throw std::runtime_error("Unsupported format v" + std::to_string(major) + "." + std::to_string(minor) +
                                   " for vcf file " + path);
        header = true;
      } else if (!pending.empty() && pending[0] != '#') {
        add(pending.data(), pending.size());
      }
      pending.clear();
    }
  }
  if (!any) throw std::runtime_error("Empty vcf file " + path);
  // A last line without its newline is a file cut short, as the indexed
  // reader has it.
  if (!pending.empty()) fail("Truncated vcf file ");
  if (!header) throw std::runtime_error("Unrecognized format for vcf file " + path);
}

void StreamedScoreLines::add(const char* text, size_t length) {
  if (blocks_.empty() || blockUsed_ + length + 1 > blockSize_) {
    blockSize_ = std::max(kBlockSize, length + 1);
    blocks_.emplace_back(new char[blockSize_]);
    blockUsed_ = 0;
  }
  char* line = blocks_.back().get() + blockUsed_;
  std::memcpy(line, text, length);
  line[length] = '\0';
  blockUsed_ += length + 1;
  VCFLine parsed;
  const int rc = parsed.parse(line);
  if (rc == -2)
    fail(std::string("Cannot read record at ") + parsed.text + ":" + parsed.positionText() +
         " (positions must lie below 4294967296) in vcf file ");
  if (rc < 0) fail("Corrupted vcf file ");
  if (parsed.end <= parsed.pos)
    fail(std::string("Cannot read record at ") + parsed.text + ":" + parsed.positionText() +
         " (it ends before its POS) in vcf file ");
  // The lines of a contig follow one another, by position.
  if (auto it = contigs_.find(parsed.text); it == contigs_.end())
    current_ = &contigs_[parsed.text];
  else if (&it->second != current_)
    fail("Unsorted vcf file ");
  if (!current_->lines.empty() && parsed.pos < current_->lines.back().pos) fail("Unsorted vcf file ");
  current_->widest = std::max(current_->widest, parsed.end - parsed.pos);
  current_->lines.push_back(parsed);
  ++count_;
}

void StreamedScoreLines::fetch(const std::string& contig, uint32_t start, uint32_t end,
                               std::vector<const VCFLine*>& out) const {
  auto it = contigs_.find(contig);
  if (it == contigs_.end() || start >= end) return;
  const Contig& c = it->second;
  // No line that starts before `from` reaches `start`.
  const uint32_t from = start > c.widest ? start - c.widest : 0;
  auto line = std::lower_bound(c.lines.begin(), c.lines.end(), from,
                               [](const VCFLine& l, uint32_t pos) { return l.pos < pos; });
  for (; line != c.lines.end() && line->pos < end; ++line)
    if (line->end > start) out.push_back(&*line);
}

ScoreFile::ScoreFile(const std::string& path) {
  // A name of a descriptor has no index beside it, even where it holds a
  // regular file.
  if (path != "-" && fileKindOf(path) == FileKind::regular && descriptorNamedBy(path) < 0)
    indexed_ = std::make_unique<VCFCache>(path.c_str());
  else
    streamed_ = std::make_unique<StreamedScoreLines>(path);
}

ScoreFile::~ScoreFile() = default;

std::unique_ptr<ScoreLines> ScoreFile::reader() const {
  if (indexed_) return std::make_unique<IndexedLines>(*indexed_);
  return std::make_unique<HeldLines>(*streamed_);
}
