// BAM's entries in the format-neutral alignment layer (readdata/align): its
// input opener, its region cursor and its two writers. The layer reaches
// BAM only through these.

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/error.h"
#include "base/fresh_name.h"
#include "base/message.h"
#include "base/shell_quote.h"
#include "base/stale_index.h"
#include "readdata/align/bam_handle.h"
#include "readdata/align/read_writer.h"
#include "readdata/bam/bam_format.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/bam/parallel_bam_writer.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_handle.h"

namespace {

// False when the file's first bytes (as many of the first four as it has)
// are neither a BGZF block's nor CRAM's magic: a text, FASTA or plain gzip
// file given as reads. A file cut inside them is left to the checks of
// its format.
bool startsLikeBamOrCram(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return true;  // the open below names the error
  uint8_t head[4];
  size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return std::memcmp(head, kBgzfHeader, got) == 0 || std::memcmp(head, "CRAM", got) == 0;
}

// False when the decompressed file begins with four bytes other than the
// BAM magic. A first block that does not decompress, or a file shorter than
// the magic, is left to the header reader, which names that fault.
bool beginsBamHeader(BAMImpl& h) {
  uint8_t magic[4];
  const int64_t n = h.stream->read(magic, sizeof magic);
  const bool other = n == static_cast<int64_t>(sizeof magic) && std::memcmp(magic, kBamMagic, sizeof magic) != 0;
  if (h.stream->seek(0, 0) < 0) return true;  // the header reader rewinds and says why it cannot
  return !other;
}

// Why the .bai `idx` does not fit the BAM at `path`: another number of
// contigs than the header's, records that end past the file's data (the
// file rewritten with fewer records), or a placed record after the last
// one it indexes (reads appended, or the file rewritten); empty when it
// fits. Only unplaced reads may follow the indexed ones.
std::string baiMisfit(const std::string& path, const BamIndex& idx) {
  BAMImpl probe(path);
  probe.open("r");
  probe.readHeader();
  if (probe.header->targetCount != idx.indexedContigCount())
    return "it indexes " + std::to_string(idx.indexedContigCount()) + " contigs, the file's header has " +
           std::to_string(probe.header->targetCount);
  const uint64_t last = idx.lastOffset();
  // Read there, the end of the file would pass for the end of the records.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::string("the file cannot be looked at: ") + std::strerror(errno);
  if (static_cast<int64_t>(last >> 16) > static_cast<int64_t>(st.st_size) - probe.eofSize())
    return "its records end past the end of the file";
  const char* misfit = "its records do not end where the file's placed records end";
  if (last != 0 && probe.stream->seek(static_cast<int64_t>(last), 0) < 0) return misfit;
  BamRecord* rec = nullptr;
  int r;
  try {
    r = probe.readRecord(&rec);
  } catch (const std::exception&) {
    r = -1;  // the offset lands inside a record
  }
  const bool placedFollows = r != 0 && !(r > 0 && rec->tid < 0);
  bam_record_destroy(rec);
  return placedFollows ? misfit : "";
}

// Why the BAM at `path` is not sorted by coordinate: its header says so
// ("its header says SO:queryname"), or a record among the first ones
// looked at comes before the one read before it (recordsOutOfOrder). Empty
// when it is sorted as far as looked.
std::string bamUnsorted(const std::string& path) {
  BAMImpl probe(path);
  probe.open("r");
  probe.readHeader();
  if (!probe.header) return "";
  std::string said = sam_text_unsorted(probe.header->text, probe.header->textLength);
  if (!said.empty()) return said;
  return recordsOutOfOrder(probe, probe.header);
}

// The fix for a BAM not sorted by coordinate: sort it into a new file
// (a name free with its index names) and index that.
IndexCommand bamSortFix(const std::string& path) {
  const bool bam = path.size() > 4 && path.compare(path.size() - 4, 4, ".bam") == 0;
  const std::string sorted = fresh_file_name(bam ? path.substr(0, path.size() - 4) + ".sorted.bam" : path + ".sorted");
  const std::string command =
      "samtools sort -o " + shell_quote(sorted) + " " + shell_quote(path) + " && samtools index " + shell_quote(sorted);
  return {undone_on_failure(command, {sorted, sorted + ".bai"}), fix_obstacles(command, sorted)};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

BAMHandle* openBamFile(const std::string& path, FASTAHandle*, bool loadIndex) {
  if (!startsLikeBamOrCram(path))
    throw ComponentError(ErrorKind::input, "BAM", path + ": not a BAM or CRAM file");
  auto h = std::make_unique<BAMImpl>(path);
  h->open("r");
  // A file cut at a block boundary reads as a complete one up to the cut:
  // only its missing end-of-file marker tells.
  if (!h->stream->checkEof())
    throw std::runtime_error(path + ": truncated file: missing end-of-file marker");
  // Block-gzip holds VCF and BED as well: a file whose first block reads
  // whole but does not begin a BAM header is another kind of file, and its
  // index (missing, or a .bai of another file) is beside the point.
  if (!beginsBamHeader(*h))
    throw ComponentError(ErrorKind::input, "BAM", path + ": not a BAM or CRAM file");
  if (loadIndex) {
    // No index can be made for a file not sorted by coordinate: the fix
    // for a missing one is then a sort.
    const bool bamName = path.size() > 4 && strncasecmp(path.c_str() + path.size() - 4, ".bam", 4) == 0;
    const std::string shortName = bamName ? path.substr(0, path.size() - 4) + ".bai" : "";
    if (!exists(path + ".bai") && (shortName.empty() || !exists(shortName))) {
      const std::string unsorted = bamUnsorted(path);
      const IndexCommand sort = unsorted.empty() ? IndexCommand() : bamSortFix(path);
      if (!unsorted.empty())
        throw ComponentError(ErrorKind::input, "BAI",
                             "Input file " + path + " is not sorted by coordinate (" + unsorted +
                                 "), so no index can be made for it (looked for " + path + ".bai" +
                                 (shortName.empty() ? "" : " or " + shortName) + "); " + sort.note +
                                 "sort it by coordinate into a new file and index that: " + sort.command);
    }
    auto idx = std::make_unique<BamIndex>(path, "0");
    idx->load(path);
    idx->print(message_stream());
    // A file cut after its index was made, its marker put back, still has
    // the index naming data past its end; so has a file beside another
    // file's index, whatever their dates. Judged as stale first, naming
    // the index and its fix.
    auto refuseCut = [&] {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 &&
          (idx->lastOffset() >> 16) > static_cast<uint64_t>(st.st_size - h->eofSize()))
        throw std::runtime_error(path + ": truncated file: its index refers past the end of the file (or the index " +
                                 idx->indexFile() + " is damaged)");
    };
    IndexJudgement judge{"bam", "samtools index " + shell_quote(path), [&] { return baiMisfit(path, *idx); },
                         [&] { return bamUnsorted(path); }, [&] { return bamSortFix(path); },
                         path + ".bai"};
    const std::string refusal = judge_index(idx->indexFile(), path, judge);
    if (!refusal.empty()) throw ComponentError(ErrorKind::input, "BAI", refusal);
    refuseCut();
    h->setIndex(idx.release());
  }
  return h.release();
}

ReadWriter* newBamWriter(const std::string& path, FASTAHandle*, const WriterOptions& options) {
  return new BamWriter(path, options);
}

ParallelReadWriter* newParallelBamWriter(const std::string& path, FASTAHandle*,
                                         const WriterOptions& options) {
  return new ParallelBamWriter(path, options);
}

const bool kBamRegistered = [] {
  inputOpeners()["BAM"] = &openBamFile;
  fetchStateFactories()["BAM"] = &BAMImpl::FetchState::create;
  readWriterFactories()[OutputFormat::Bam] = {&newBamWriter, &newParallelBamWriter, nullptr};
  return true;
}();

}  // namespace
