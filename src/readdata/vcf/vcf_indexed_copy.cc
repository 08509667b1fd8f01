/*
 * Copies VCF text line by line while building a feature index of the result, or indexes an
 * existing file in place. copyAndIndexVcf opens the handles and creates the index, then run()
 * gathers each line, writes it out and asks the indexed handle for its offset after it. Data lines
 * are split into columns, checked for range and order, and added to the contig index held in
 * `open`, which closeContig() hands over when the contig changes. The output is closed before the
 * index is saved, so a failed close leaves no index.
 */
#include "readdata/vcf/vcf_indexed_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "base/message.h"
#include "base/output_format.h"
#include "readdata/featidx/genome_index.h"
#include "readdata/stream/io_handle.h"
#include "readdata/stream/posix_io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_sort_record.h"

namespace {

constexpr size_t kReadStep = 65536;

// Index file that a writer of `path` would produce.
std::string indexPathFor(const std::string& path) {
  return path + (decideOutputFormat(path) == OutputFormat::VcfGz ? ".tbi" : ".idx");
}

struct Copier {
  const char* input;
  const char* output;
  std::unique_ptr<IOHandle> src;
  std::unique_ptr<IOHandle> out;  // null when indexing in place
  std::unique_ptr<GenomeIndex> index;
  GenomeIndex::ContigIndex* open = nullptr;  // owned until registered
  std::set<std::string> finished;
  VCFHeader header;
  bool headerRead = false;
  bool warnedEnd = false;  // the END-before-POS warning is given once per file

  ~Copier() { delete open; }

  // Offsets in the index must be those of the file that gets queried: the output when copying, as
  // its compression and so its offsets can differ from the source's, else the source.
  IOHandle* indexed() const { return out ? out.get() : src.get(); }

  [[noreturn]] void readFailed() const {
    throw std::runtime_error(std::string("Failed to read from file ") + input + ", " + src->error_string());
  }

  void write(const char* data, size_t n) {
    if (!out) return;
    // A short write counts as a failure too, since later offsets would describe bytes that are not
    // there.
    if (out->write(data, n) != static_cast<int64_t>(n)) {
      throw std::runtime_error(std::string("Failed to write to file ") + output + ", " + out->error_string());
    }
  }

  // Contig list of the index: the header's first assembly group holding
  // the first record's contig.
  void setContigsFor(const std::string& contig) {
    // The source may be a pipe that cannot be rewound, so the header is read back from the output,
    // after a flush because its lines may still be buffered. In place, the header was read before
    // run() started.
    if (out) {
      if (out->flush() < 0) {
        throw std::runtime_error(std::string("Failed to write to file ") + output + ", " + out->error_string());
      }
      std::unique_ptr<IOHandle> back(out->open(output, "r"));
      if (!back) {
        throw std::runtime_error(std::string("Failed to open file ") + output + ", " + std::strerror(errno));
      }
      header.read(back.get());
    }
    // The whole group is passed on, so contigs without records are listed too. When no group holds
    // the contig, setContigs() is not called.
    for (const auto& [assembly, contigs] : header.getContigs()) {
      for (const Contig& c : contigs) {
        if (contig == c.name) {
          index->setContigs(contigs);
          return;
        }
      }
    }
  }

  void closeContig() {
    if (!open) return;
    open->finish();
    finished.insert(open->name);
    GenomeIndex::ContigIndex* ci = open;
    // Cleared before the hand-over, since the index takes ownership and the destructor would
    // otherwise delete the same object again.
    open = nullptr;
    index->addContigIndex(ci);
  }

  [[noreturn]] void unsorted(int lineNo, const std::string& contig, uint32_t begin) const {
    throw std::runtime_error(std::string("Input file ") + input + " is not sorted at line " +
                             std::to_string(lineNo) + " (" + contig + ":" + std::to_string(begin + 1u) + ")");
  }

  void run() {
    std::string line;
    char fragment[kReadStep];
    int lineNo = 0;
    // seek(0, 1) moves nothing and returns the current offset. lineStart is where the next line
    // begins in the indexed file, and a contig opened by that line starts there.
    int64_t lineStart = indexed()->seek(0, 1);
    for (;;) {
      line.clear();
      // One whole line, copied fragment by fragment.
      for (;;) {
        const int64_t n = src->read_until(fragment, sizeof fragment, '\n');
        if (n < 0) readFailed();
        if (n == 0) {
          // Input that ends after a newline leaves `line` empty and ends the loop normally; a last
          // line without its newline is refused as truncated.
          if (!line.empty()) throw std::runtime_error(std::string("Truncated file ") + input);
          break;
        }
        // A line longer than the buffer arrives in several fragments and is counted only at its
        // first.
        if (line.empty()) ++lineNo;
        write(fragment, static_cast<size_t>(n));
        line.append(fragment, static_cast<size_t>(n));
        if (fragment[n - 1] == '\n') break;
      }
      if (line.empty()) break;
      const int64_t after = indexed()->seek(0, 1);
      if (line[0] == '#') {
        // Header lines get no index entry; moving lineStart past them makes the first contig start
        // at its first record.
        lineStart = after;
        continue;
      }
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // Fields CHROM, POS, ID, REF, and INFO as the eighth.
      size_t starts[8];
      int fields = 0;
      size_t p = 0;
      // "chr1\t100\t.\tA" gives starts 0, 5, 9, 11 and fields 4. Entries from `fields` on stay
      // unset, so starts[7] may be read only when fields is 8.
      while (fields < 8) {
        starts[fields++] = p;
        const size_t tab = line.find('\t', p);
        if (tab == std::string::npos) break;
        p = tab + 1;
      }
      if (fields < 4) throw std::runtime_error("Too few fields at line " + std::to_string(lineNo));
      const std::string contig = line.substr(0, starts[1] - 1);
      // POS, END and the REF span must fit the 32-bit coordinates; beyond
      // them they would wrap into wrong index entries.
      const uint64_t position = vcfPositionAt(line.c_str() + starts[1]);
      const size_t refEnd = line.find('\t', starts[3]);
      const uint32_t refLength = static_cast<uint32_t>((refEnd == std::string::npos ? line.size() : refEnd) - starts[3]);
      uint64_t infoEnd = 0;
      const bool hasEnd = fields == 8 && parseInfoEnd(line.c_str() + starts[7], infoEnd);
      // The sum is done in 64 bits: POS 4294967290 with a REF of 10 bases gives 4294967299 and is
      // refused, where 32 bits would wrap to 3.
      if (position >= kVcfPositionLimit || (hasEnd && infoEnd >= kVcfPositionLimit) ||
          (position > 0 && position - 1 + std::max<uint64_t>(refLength, 1) >= kVcfPositionLimit)) {
        throw std::runtime_error("Cannot index record at " + contig + ":" +
                                 line.substr(starts[1], starts[2] - 1 - starts[1]) + " of file " + input +
                                 ": positions must lie below 4294967296");
      }
      const uint32_t begin = static_cast<uint32_t>(position) - 1;
      if (!open || open->name != contig) {
        // `open` is null here only at the first record, so the contig list is set once, before the
        // first contig index is created.
        if (!open) setContigsFor(contig);
        closeContig();
        // A contig whose records resume after another contig's.
        if (finished.count(contig)) unsorted(lineNo, contig, begin);
        open = index->newContigIndex(contig.c_str());
        open->setStartOffset(lineStart);
      }
      // POS 100 with REF ACG gives begin 99 and end 102. INFO END is 1-based and inclusive, which
      // equals an exclusive 0-based end, so END=150 is used as is, while END=50 falls back to 102
      // below.
      uint32_t end = hasEnd ? static_cast<uint32_t>(infoEnd) : begin + refLength;
      // An END before POS would put the record where no query finds it:
      // it is indexed by POS and its REF instead (at least one base).
      if (end <= begin) {
        if (!warnedEnd) {
          print_message("Warning: %s line %d (%s:%u): INFO END %u lies before POS; records like it are indexed by POS\n",
                       input, lineNo, contig.c_str(), begin + 1u, end);
          warnedEnd = true;
        }
        end = begin + std::max<uint32_t>(refLength, 1);
      }
      // Records with equal POS pass; the first record of a contig has nothing to be compared with.
      if (open->count > 0 && begin < open->pos) unsorted(lineNo, contig, begin);
      open->add(begin, end, after);
      lineStart = after;
    }
    closeContig();
  }
};

}  // namespace

void copyAndIndexVcf(const char* input, const char* output, FILE* stream) {
  Copier c;
  c.input = input;
  c.output = output;
  IndexOptions options;
  options.format = "vcf";
  if (output) {
    c.out.reset(openIOHandle(output, "w"));
    if (!c.out) throw std::runtime_error(std::string("Failed to create file ") + output + ", " + std::strerror(errno));
    // Removed before any copying, so that a run failing later leaves no old index beside the new
    // output.
    std::remove(indexPathFor(output).c_str());
    int fd = -1;
    // The source handle gets its own duplicate, so closing it leaves the caller's stream or
    // standard input open.
    if (stream) fd = ::dup(fileno(stream));
    else if (std::strcmp(input, "-") == 0) fd = ::dup(0);
    if (stream || std::strcmp(input, "-") == 0) {
      if (fd < 0) throw std::runtime_error(std::string("Failed to open file ") + input + ", " + std::strerror(errno));
      c.src.reset(new POSIXIOHandle(fd, false));
    } else {
      c.src.reset(openIOHandle(input, "r"));
      if (!c.src) throw std::runtime_error(std::string("Failed to open file ") + input + ", " + std::strerror(errno));
    }
  } else {
    c.src.reset(openIOHandle(input, "r"));
    if (!c.src) throw std::runtime_error(std::string("Failed to open file ") + input + ", " + std::strerror(errno));
    // Reading the header moves the handle, so it is rewound below for run() to count lines and
    // offsets from the start of the file.
    c.header.read(c.src.get());
    // A damaged start of the file must not index as an empty one.
    if (c.src->error() || c.src->seek(0, 0) < 0) c.readFailed();
  }
  c.index.reset(createGenomeIndex(output ? output : input, options));
  c.run();
  if (c.out) {
    // Closing writes a block-gzip stream's last blocks; a failure there
    // must not leave an index over an incomplete file.
    if (c.out->close() < 0) {
      throw std::runtime_error(std::string("Failed to write to file ") + output + ", " + c.out->error_string());
    }
    c.out.reset();
  }
  if (!c.index->save(output ? output : input)) throw std::runtime_error(c.index->saveFailure());
}
