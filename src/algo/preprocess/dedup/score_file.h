#pragma once
// One --score_info file as Dedup reads it: the score lines of each window
// (score_info.h), by contig and region. A regular file is read through
// its index, each engine with its own copy of the reader. A stream (a
// pipe, a FIFO, standard input as "-" or by name, a name of a descriptor)
// has no index beside it and cannot be read twice: it is read whole when
// the file is opened, once from start to end, block-gzip or plain text
// alike, and its data lines are held in memory for every engine. Either
// way an engine gets the same lines in the same order.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_line.h"

class VCFCache;

// One engine's reader of a score file; used by one thread at a time.
class ScoreLines {
 public:
  virtual ~ScoreLines() = default;
  // Selects the contig of the windows that follow (a contig without lines
  // gives none).
  virtual void setContig(const char* contig) = 0;
  // Appends, in file order, the lines of the contig with pos < end and
  // end > start (0-based, exclusive ends). The pointers stay valid until
  // the next fetch or setContig.
  virtual void fetch(uint32_t start, uint32_t end, std::vector<const VCFLine*>& out) = 0;
};

// The data lines of a score file read whole from a stream, by contig, in
// file order. Read-only once built: engines on other threads share it.
class StreamedScoreLines {
 public:
  // Reads `path` to its end. Throws std::runtime_error naming the file, in
  // the indexed reader's words: a file that cannot be opened or read, one
  // cut short ("Truncated vcf file <path>"), no VCF header, a line that
  // does not parse, and lines out of order ("Unsorted vcf file <path>":
  // a position below the one before it on its contig, or a contig whose
  // lines do not follow one another).
  explicit StreamedScoreLines(const std::string& path);
  // As ScoreLines::fetch, for `contig`; the pointers live as long as this
  // object.
  void fetch(const std::string& contig, uint32_t start, uint32_t end, std::vector<const VCFLine*>& out) const;
  size_t size() const { return count_; }

 private:
  struct Contig {
    std::vector<VCFLine> lines;  // by position, ties in file order
    uint32_t widest = 0;         // the largest end - pos of its lines
  };
  // Takes one data line (without its newline) into the blocks.
  void add(const char* text, size_t length);
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  std::map<std::string, Contig> contigs_;
  Contig* current_ = nullptr;  // the contig of the last line read
  std::deque<std::unique_ptr<char[]>> blocks_;  // line texts; never moved
  size_t blockUsed_ = 0, blockSize_ = 0;
  size_t count_ = 0;
};

// A --score_info file opened for the run: through its index when it is a
// regular file named as itself, else read whole as a stream.
class ScoreFile {
 public:
  // Throws std::runtime_error from the reader, naming the file.
  explicit ScoreFile(const std::string& path);
  ~ScoreFile();
  // A reader for one engine; destroyed before this object.
  std::unique_ptr<ScoreLines> reader() const;
  bool streamed() const { return streamed_ != nullptr; }

 private:
  std::unique_ptr<VCFCache> indexed_;
  std::unique_ptr<StreamedScoreLines> streamed_;
};
