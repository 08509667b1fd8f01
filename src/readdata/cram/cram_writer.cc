#include "readdata/cram/cram_writer.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <sstream>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/message.h"
#include "base/parse.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/sam_header.h"

namespace {

[[noreturn]] void writeFailure(const std::string& path) {
  throw std::runtime_error("Failed to write to " + path + (errno ? std::string(", ") + std::strerror(errno) : ""));
}

[[noreturn]] void indexWriteFailure(const std::string& path, const char* reason) {
  throw std::runtime_error("Failed to write file " + path + ", " + (reason && *reason ? reason : "write error"));
}

int parseCount(const std::string& key, const std::string& value) {
  int v = 0;
  if (parse_whole_int(value.c_str(), &v) != 0 || v < 1)
    throw std::invalid_argument("cram_write_options: Invalid " + key + " value " + value);
  return v;
}

// `shown`: the output as its messages name it.
FILE* openOutput(const std::string& path, const std::string& shown) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("CramWriter: cannot open file " + shown + ", " + std::strerror(errno));
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  return f;
}

void putBytes(FILE* f, const std::string& path, const std::string& bytes, int64_t* offset) {
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) writeFailure(path);
  *offset += static_cast<int64_t>(bytes.size());
}

void closeOutput(FILE*& f, const std::string& path) {
  if (!f) return;
  FILE* g = f;
  f = nullptr;
  errno = 0;
  bool ok = std::fflush(g) == 0;
  ok = std::fclose(g) == 0 && ok;
  if (!ok) writeFailure(path);
}

// Index lines of a container about to be written at `offset`.
void indexContainer(CramIndexWriter* crai, const cram_enc_container& c, const std::vector<std::string>& sliceHeaders,
                    int64_t offset, int64_t headerSize) {
  if (!crai) return;
  int64_t at = static_cast<int64_t>(c.comp_hdr.size());
  for (size_t i = 0; i < c.slices.size(); ++i) {
    const cram_enc_slice& s = c.slices[i];
    int64_t size = static_cast<int64_t>(sliceHeaders[i].size()) + s.data_size;
    if (s.ref_id == -2) {
      for (const cram_enc_slice::Run& r : s.runs)
        crai->add({r.ref_id, r.start, r.span, offset, static_cast<int32_t>(at), static_cast<int32_t>(size)});
    } else {
      crai->add({s.ref_id, s.ref_id >= 0 ? s.start : 0, s.ref_id >= 0 ? s.span : 0, offset,
                 static_cast<int32_t>(at), static_cast<int32_t>(size)});
    }
    at += size;
  }
  (void)headerSize;
}

std::vector<std::string> sliceHeaders(const cram_enc_container& c, int version) {
  std::vector<std::string> h;
  for (const cram_enc_slice& s : c.slices) h.push_back(cram_enc_slice_header(s, version));
  return h;
}

// The index files a writer makes (.crai, .bai; empty for none): both beside
// the output without output_index_file, else the one kind its name ends in.
std::unique_ptr<CramIndexWriter> indexWriter(const std::string& path, const CramWriteOptions& o, int references) {
  auto endsWith = [](const std::string& n, const char* suffix) {
    const size_t k = std::strlen(suffix);
    return n.size() >= k && n.compare(n.size() - k, k, suffix) == 0;
  };
  const std::string& n = o.indexName;
  if (!o.indexNameSet) return std::make_unique<CramIndexWriter>(path + ".crai", path + ".bai", references);
  if (n.empty()) return nullptr;
  if (endsWith(n, ".crai")) return std::make_unique<CramIndexWriter>(n, "", references);
  if (endsWith(n, ".bai")) return std::make_unique<CramIndexWriter>("", n, references);
  throw std::invalid_argument("Invalid cram index file name " + n);
}

}  // namespace

// ------------------------------------------------------------ options

void printCramWriteOptionHelp(FILE* out) {
  // Keys in one column, their descriptions from column 35; a longer
  // description goes on under that column.
  std::fputs(
      "cram_write_options (key=value pairs separated by ','):\n"
      "  version=2.1|3.0                  CRAM version (default: 2.1)\n"
      "  compressor=gzip+bzip2+lzma+rans  block compression methods to try, any of them joined\n"
      "                                   by '+' (default: gzip; with version 3.0 gzip+rans)\n"
      "  compression_level=0..9           compression effort (default: bam_compression, else 5)\n"
      "  reads_per_slice=N                records per slice (default: 10000)\n"
      "  slices_per_container=N           slices per container (default: 1)\n"
      "  bases_per_container=N            bases per container (default: 10485760)\n"
      "  embed_ref=0|1                    store the reference bases of each slice in it (default: 0)\n"
      "  no_ref=0|1                       store every base, without reference differences\n"
      "                                   (default: 0)\n"
      "  multi_ref_per_slice=-1|0|1       slices of several references: when their runs are short\n"
      "                                   (-1, default), never (0), always (1)\n"
      "  output_index_file=NAME           index name ending in .crai or .bai (that kind only),\n"
      "                                   empty for none (default: both beside the output)\n",
      out);
}

namespace {

bool knownWriteKey(const std::string& key) {
  static const char* const kKeys[] = {"bam_compression",   "compression_level",   "version",
                                      "compressor",        "reads_per_slice",     "slices_per_container",
                                      "bases_per_container", "output_index_file", "embed_ref",
                                      "no_ref",            "multi_ref_per_slice"};
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

}  // namespace

CramWriteOptions parseCramWriteOptions(const WriterOptions& options) {
  // Unknown keys are reported before any bad value, all of them at once
  // (in the map's sorted order).
  std::string unknown;
  for (const auto& entry : options)
    if (!knownWriteKey(entry.first)) unknown += (unknown.empty() ? "" : ", ") + entry.first;
  if (!unknown.empty()) {
    printCramWriteOptionHelp(message_stream());
    throw std::invalid_argument("cram_write_options: Unknown option keys: " + unknown);
  }
  CramWriteOptions o;
  bool levelSet = false;
  for (const auto& [key, value] : options) {
    if (key == "bam_compression") {
      int v = 0;
      if (!levelSet && parse_whole_int(value.c_str(), &v) == 0 && v >= 0 && v <= 9) o.level = v;
    } else if (key == "compression_level") {
      int v = 0;
      if (parse_whole_int(value.c_str(), &v) != 0 || v < 0 || v > 9)
        throw std::invalid_argument("cram_write_options: Invalid compression_level value " + value);
      o.level = v;
      levelSet = true;
    } else if (key == "version") {
      if (value == "2.1") o.version = 2 * 256 + 1;
      else if (value == "3.0") o.version = 3 * 256;
      else  // 1.0 and 2.0 are read, not written
        throw std::invalid_argument("cram_write_options: Invalid version value " + value +
                                    " (versions written: 2.1, 3.0)");
    } else if (key == "compressor") {
      o.gzip = o.bzip2 = o.lzma = o.rans = false;
      o.ransSet = true;
      std::stringstream ss(value);
      std::string m;
      while (std::getline(ss, m, '+')) {
        if (m == "gzip") o.gzip = true;
        else if (m == "bzip2") o.bzip2 = true;
        else if (m == "lzma") o.lzma = true;
        else if (m == "rans") o.rans = true;
        else throw std::invalid_argument("cram_write_options: Invalid compressor value " + m);
      }
    } else if (key == "reads_per_slice") {
      o.readsPerSlice = parseCount(key, value);
    } else if (key == "slices_per_container") {
      o.slicesPerContainer = parseCount(key, value);
    } else if (key == "bases_per_container") {
      int64_t v = 0;
      if (parse_whole_long(value.c_str(), &v) != 0 || v < 1)
        throw std::invalid_argument("cram_write_options: Invalid bases_per_container value " + value);
      o.basesPerContainer = v;
    } else if (key == "embed_ref" || key == "no_ref" || key == "multi_ref_per_slice") {
      int v = 0;
      const int low = key == "multi_ref_per_slice" ? -1 : 0;
      if (parse_whole_int(value.c_str(), &v) != 0 || v < low || v > 1)
        throw std::invalid_argument("cram_write_options: Invalid " + key + " value " + value);
      if (key == "embed_ref") o.embedRef = v;
      else if (key == "no_ref") o.noRef = v;
      else o.multiRef = v;
    } else if (key == "output_index_file") {
      // A structured binding cannot be captured by every compiler in use.
      const std::string& name = value;
      auto endsWith = [&name](const char* suffix) {
        const size_t k = std::strlen(suffix);
        return name.size() >= k && name.compare(name.size() - k, k, suffix) == 0;
      };
      if (!value.empty() && !endsWith(".crai") && !endsWith(".bai"))
        throw std::invalid_argument("Invalid cram index file name " + value);
      o.indexName = value;
      o.indexNameSet = true;
    }
  }
  if (options.count("compression_level") == 0 && options.count("bam_compression")) {
    int v = 0;
    if (parse_whole_int(options.at("bam_compression").c_str(), &v) == 0 && v >= 0 && v <= 9) o.level = v;
  }
  if (!o.ransSet) o.rans = o.version >= 3 * 256;
  return o;
}

// ------------------------------------------------------------ .crai

CramIndexWriter::CramIndexWriter(const std::string& craiPath, const std::string& baiPath, int references)
    : craiPath_(craiPath), baiPath_(baiPath), references_(references) {
  if (craiPath_.empty()) return;
  gz_ = gzopen(craiPath_.c_str(), "wb");
  if (!gz_)
    throw std::runtime_error("Failed to open file " + craiPath_ + " , " + std::strerror(errno ? errno : ENOMEM));
}

CramIndexWriter::~CramIndexWriter() {
  if (gz_) gzclose(static_cast<gzFile>(gz_));
}

void CramIndexWriter::add(const CramIndexLine& l) {
  if (!baiPath_.empty())
    slices_.push_back({l.ref_id, l.start - 1, l.start - 1 + l.span, l.container_offset, l.slice_offset});
  if (!gz_) return;
  char line[128];
  int n = std::snprintf(line, sizeof line, "%d\t%d\t%d\t%ld\t%d\t%d\n", l.ref_id, l.start, l.span,
                        static_cast<long>(l.container_offset), l.slice_offset, l.slice_size);
  if (gzwrite(static_cast<gzFile>(gz_), line, static_cast<unsigned>(n)) != n) {
    int code = Z_OK;
    const char* text = gzerror(static_cast<gzFile>(gz_), &code);
    indexWriteFailure(craiPath_, code == Z_ERRNO ? std::strerror(errno) : text);
  }
}

void CramIndexWriter::close() {
  if (gz_) {
    gzFile g = static_cast<gzFile>(gz_);
    gz_ = nullptr;
    const int closed = gzclose(g);
    if (closed == Z_ERRNO) indexWriteFailure(craiPath_, std::strerror(errno));
    if (closed != Z_OK) indexWriteFailure(craiPath_, zError(closed));
  }
  if (!baiPath_.empty()) {
    std::string path;
    path.swap(baiPath_);
    CramIndex::writeBai(slices_, path, references_);
  }
}

// ------------------------------------------------------------ handle set-up

void CramFdDeleter::operator()(cram_fd* fd) const { cram_fd_free(fd); }

CramFdPtr cram_writer_fd(const std::string& path, FASTAHandle* reference, const CramWriteOptions& o,
                         const BamHeader* header) {
  if (!reference) throw std::invalid_argument("CramWriter: cram output requires reference");
  CramFdPtr fd(cram_fd_new(nullptr, "w", path.c_str(), o.version));
  if (!fd) throw std::runtime_error("CramWriter: out of memory");
  fd->level = o.level;
  fd->use_bzip2 = o.bzip2;
  fd->use_lzma = o.lzma;
  fd->use_rans = o.rans;
  fd->seqs_per_slice = o.readsPerSlice;
  fd->embed_ref = o.embedRef && !o.noRef;
  fd->no_ref = o.noRef;
  fd->slices_per_container = o.slicesPerContainer;
  fd->header = sam_header_parse(header->text, header->textLength);
  if (!fd->header) throw std::runtime_error("CramWriter: cannot parse the header of " + path);
  CramRef* ref = CramRef::instance(reference);
  cram_fd_set_ref_provider(fd.get(), ref);
  for (int i = 0; i < header->targetCount; ++i) {
    const char* name = header->targetNames[i];
    fd->refs.refs.push_back({name, header->targetLengths[i]});
    if (ref->contigLength(name) < 0)
      throw std::runtime_error("CramWriter: reference " + ref->referencePath() + " lacks contig " + name);
  }
  return fd;
}

std::string cram_writer_header_text(FASTAHandle* reference, const BamHeader* header) {
  CramRef* ref = CramRef::instance(reference);
  std::istringstream lines(std::string(header->text, header->textLength));
  std::string text, line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 4, "@SQ\t") == 0) {
      std::string sn, m5;
      std::istringstream fields(line);
      std::string f;
      while (std::getline(fields, f, '\t')) {
        if (f.compare(0, 3, "SN:") == 0) sn = f.substr(3);
        if (f.compare(0, 3, "M5:") == 0) m5 = f.substr(3);
      }
      if (!sn.empty()) {
        const std::string have = ref->digest(sn.c_str());
        if (m5.empty()) {
          line += "\tM5:" + have;
        } else {
          // A digest that does not match means records would be encoded
          // against other bases than the ones readers will fetch.
          std::string want = m5;
          for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (want != have)
            throw std::invalid_argument("CramWriter: M5 of @SQ " + sn + " (" + m5 + ") does not match the reference (" +
                                     have + ")");
        }
      }
    }
    text += line;
    text += '\n';
  }
  return text;
}

// ------------------------------------------------------------ container cuts

bool CramContainerCut::before(const BamRecord& record, int pending) {
  bool cut = false;
  if (record.tid != currentRef_) {
    if (currentRef_ != -2 && !multiRef_) {
      // Short runs after short runs (many small contigs) go into containers
      // of several references from the next container on.
      const int64_t small = opts_.readsPerSlice / 4 + 9;
      const bool toMulti = opts_.multiRef == -1 && !opts_.embedRef && runLength_ <= small && lastRunLength_ >= 1 &&
                           lastRunLength_ <= small;
      cut = pending > 0;
      multiRef_ = toMulti;
    }
    lastRunLength_ = runLength_;
    runLength_ = 0;
    currentRef_ = record.tid;
  }
  ++runLength_;
  if (cut) bases_ = 0;
  return cut;
}

bool CramContainerCut::after(const BamRecord& record, int pending) {
  bases_ += record.seqLength;
  if (bases_ < opts_.basesPerContainer &&
      pending < static_cast<int64_t>(opts_.readsPerSlice) * opts_.slicesPerContainer)
    return false;
  bases_ = 0;
  return true;
}

// ------------------------------------------------------------ part files

// A part file being merged, removed once its containers are written.
struct CramPartFile {
  explicit CramPartFile(std::string p) : path(std::move(p)) {}
  ~CramPartFile() {
    if (fd >= 0) ::close(fd);
    std::remove(path.c_str());
  }
  CramPartFile(const CramPartFile&) = delete;
  CramPartFile& operator=(const CramPartFile&) = delete;

  // Reads n bytes at offset into `to`; throws on a failure or a short file.
  void read(std::string* to, int64_t n, int64_t offset) {
    errno = 0;
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::invalid_argument("CramWriter: cannot open file " + path + ", " + std::strerror(errno));
    to->resize(static_cast<size_t>(n));
    char* p = to->data();
    while (n > 0) {
      const ssize_t got = ::pread(fd, p, static_cast<size_t>(n), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        throw std::runtime_error("CramWriter: failed to merge tmp file " + path + ", " +
                                 (got < 0 && errno ? std::strerror(errno) : "unexpected end of file"));
      p += got;
      n -= got;
      offset += got;
    }
  }

  std::string path;
  int fd = -1;
};

void CramRecordBatch::add(const BamRecord& record) {
  if (heads_.capacity() == 0 && expected_ > 0) {
    // Bounded: the options allow containers of any size.
    const size_t records = std::min(expected_, 1 << 16);
    heads_.reserve(records);
    ends_.reserve(records);
    const size_t perRecord = static_cast<size_t>(std::max(0, record.dataLength));
    bytes_.reserve(std::min(records * (perRecord + perRecord / 4), size_t{64} << 20));
  }
  BamRecord h = record;
  h.data = nullptr;
  h.dataCapacity = 0;
  heads_.push_back(h);
  ends_.push_back(record.cigarCount ? bam_alignment_end(record, bam_record_cigar(record)) : int64_t{record.pos} + 1);
  if (record.dataLength > 0) bytes_.insert(bytes_.end(), record.data, record.data + record.dataLength);
}

const std::vector<BamRecord*>& CramRecordBatch::records() {
  pointers_.resize(heads_.size());
  uint8_t* at = bytes_.data();
  for (size_t i = 0; i < heads_.size(); ++i) {
    heads_[i].data = at;
    at += heads_[i].dataLength;
    pointers_[i] = &heads_[i];
  }
  return pointers_;
}

void CramRecordBatch::clear() {
  heads_.clear();
  ends_.clear();
  bytes_.clear();
  pointers_.clear();
}

namespace {

// Slice data a part keeps in memory; beyond it, in its part file. Parts
// wait for the merge in shard order, so this bounds what the shards
// running ahead of it hold; compressed slices are few bytes to write and
// read back.
constexpr int64_t kPartMemory = int64_t{256} << 10;
// Bytes of a large block that a part's method trials compress.
constexpr int kTrialSample = 128 << 10;

// Records of a shard that the merge gathers instead of the shard encoding
// them: as few as the short reference runs that make containers of
// several references.
int64_t gatherLimit(const CramWriteOptions& o) { return o.readsPerSlice / 4 + 9; }

// A container's buffers of a few MB (a slice's blocks as they grow, the
// compressors' tables and outputs, zlib's state) come and go on every
// engine thread. By default the allocator maps each one afresh and gives
// freed memory back to the kernel (unmapped, or trimmed off an arena's
// top), so every container faults its pages in again (over 10 us a page
// on a VM). It raises both limits by itself, but only to the size of the
// first mapped block freed, which depends on the data. Fixed at the top
// of that range, for the whole process, once a CRAM writer exists: other
// runs keep the default (reading CRAM with these limits took a quarter
// more peak memory).
void keepFreedBuffers() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
#endif
}

}  // namespace

// ------------------------------------------------------------ CramWriter

CramWriter::CramWriter(const std::string& path, FASTAHandle* reference, const WriterOptions& options)
    : ReadWriter(path, options), reference_(reference), opts_(parseCramWriteOptions(options)) {
  if (!reference_) throw std::invalid_argument("CramWriter: cram output requires reference");
  keepFreedBuffers();
}

CramWriter::~CramWriter() {
  if (out_) std::fclose(out_);
}

void CramWriter::put(const std::string& bytes) { putBytes(out_, filePath, bytes, &offset_); }

void CramWriter::open(const char* p, BamHeader* header, int32_t whole, int32_t index) {
  ReadWriter::open(p, header, whole, index);
  wholeFile = whole;
  filePath = p ? p : path;
  const std::string_view headerText(header->text, header->textLength);
  if (!fd_ || whole || fdHeaderText_ != headerText) {
    fd_ = cram_writer_fd(filePath, reference_, opts_, header);
    fdHeaderText_ = headerText;
  }
  fd_->record_counter = 0;
  // Checked (and completed) before the output exists; a part's header
  // is the merge's business.
  const std::string text = whole ? cram_writer_header_text(reference_, header) : std::string();
  out_ = openOutput(filePath, filePath);
  offset_ = 0;
  part_ = std::make_unique<CramData>();
  held_ = 0;
  if (whole) {
    put(cram_enc_file_start(opts_.version, text, ""));
    if (withIndex) crai_ = indexWriter(filePath, opts_, header->targetCount);
  }
  methodStats_ = std::make_unique<cram_method_stats[]>(kCramMethodStatsIds);
  // Each part starts its choices afresh (they must depend on its records
  // only): its first container tries every method, on a sample of each
  // large block, and the rest of the shard follows that choice.
  if (!whole)
    for (int i = 0; i < kCramMethodStatsIds; ++i) {
      methodStats_[i].trials = 1;
      methodStats_[i].sample = kTrialSample;
    }
  cut_ = std::make_unique<CramContainerCut>(opts_);
  pending_.clear();
  pending_.expect(static_cast<int>(std::min<int64_t>(int64_t{opts_.readsPerSlice} * opts_.slicesPerContainer, INT_MAX)));
}

int CramWriter::write(const BamRecord& record) {
  if (cut_->before(record, pending_.size())) flush();
  pending_.add(record);
  if (cut_->after(record, pending_.size())) flush();
  return 0;
}

void CramWriter::flush() {
  if (pending_.empty()) return;
  cram_enc_container c;
  c.record_counter = fd_->record_counter;
  std::string why;
  const int n = pending_.size();
  if (cram_encode_records(fd_.get(), pending_.records(), n, &c, &why, methodStats_.get(), pending_.ends()) != 0)
    throw std::runtime_error("CramWriter: failed to encode container of " + filePath + ": " + why);
  fd_->record_counter += n;
  pending_.clear();
  if (!wholeFile) {
    keep(std::move(c));
    return;
  }
  std::vector<std::string> sh = sliceHeaders(c, opts_.version);
  std::string head = cram_enc_container_header(c, sh, opts_.version);
  indexContainer(crai_.get(), c, sh, offset_, 0);
  put(head);
  put(c.comp_hdr);
  for (size_t i = 0; i < c.slices.size(); ++i) {
    put(sh[i]);
    put(c.slices[i].data);
  }
}

void CramWriter::keep(cram_enc_container&& c) {
  int64_t bytes = 0;
  for (const cram_enc_slice& s : c.slices) bytes += s.data_size;
  if (held_ + bytes > kPartMemory) {
    for (cram_enc_slice& s : c.slices) {
      s.part_offset = offset_;
      put(s.data);
      std::string().swap(s.data);
    }
  } else {
    held_ += bytes;
  }
  part_->containers.push_back(std::move(c));
}

void CramWriter::close() {
  if (!out_) return;
  if (wholeFile) {
    flush();
    put(cram_enc_eof(opts_.version));
  } else if (part_->containers.empty() && pending_.size() <= gatherLimit(opts_)) {
    // Left to the merge, which gathers the records of such shards into
    // containers of several references.
    std::swap(part_->records, pending_);
    pending_.clear();
  } else {
    flush();
  }
  closeOutput(out_, filePath);
  if (crai_) {
    crai_->close();
    crai_.reset();
  }
  if (!wholeFile) {
    delete data;
    data = part_.release();
  } else {
    fd_.reset();
  }
}

// ------------------------------------------------------------ ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const std::string& p, FASTAHandle* reference, const WriterOptions& options)
    : ParallelReadWriter(p, options), reference_(reference), opts_(parseCramWriteOptions(options)) {
  if (!reference_) throw std::invalid_argument("CramWriter: cram output requires reference");
  keepFreedBuffers();
}

ParallelCramWriter::~ParallelCramWriter() {
  try {
    release();
  } catch (const std::exception&) {
  }
  if (out_) std::fclose(out_);
}

void ParallelCramWriter::put(const std::string& bytes) { putBytes(out_, messagePath(), bytes, &offset_); }

void ParallelCramWriter::open(BamHeader* header) {
  // Checks the header against the reference before anything is written.
  fd_ = cram_writer_fd(path, reference_, opts_, header);
  methodStats_ = std::make_unique<cram_method_stats[]>(kCramMethodStatsIds);
  const std::string text = cram_writer_header_text(reference_, header);
  out_ = openOutput(path, messagePath());
  offset_ = 0;
  // No file id: runs must give identical bytes.
  put(cram_enc_file_start(opts_.version, text, ""));
  crai_ = indexWriter(path, opts_, header->targetCount);
  cut_ = std::make_unique<CramContainerCut>(opts_);
}

void ParallelCramWriter::writeContainer(cram_enc_container& c, CramPartFile* part) {
  c.record_counter = counter_;
  for (cram_enc_slice& s : c.slices) {
    s.record_counter = counter_;
    counter_ += s.num_records;
  }
  std::vector<std::string> sh = sliceHeaders(c, opts_.version);
  indexContainer(crai_.get(), c, sh, offset_, 0);
  put(cram_enc_container_header(c, sh, opts_.version));
  put(c.comp_hdr);
  for (size_t i = 0; i < c.slices.size(); ++i) {
    put(sh[i]);
    const cram_enc_slice& s = c.slices[i];
    if (s.part_offset < 0) {
      put(s.data);
    } else {
      part->read(&buffer_, s.data_size, s.part_offset);
      put(buffer_);
    }
  }
}

void ParallelCramWriter::gather(const BamRecord& record) {
  if (cut_->before(record, gathered_.size())) flushGathered();
  gathered_.add(record);
  if (cut_->after(record, gathered_.size())) flushGathered();
}

void ParallelCramWriter::flushGathered() {
  if (gathered_.empty()) return;
  cram_enc_container c;
  std::string why;
  const int n = gathered_.size();
  if (cram_encode_records(fd_.get(), gathered_.records(), n, &c, &why, methodStats_.get(), gathered_.ends()) != 0)
    throw std::runtime_error("CramWriter: failed to encode container of " + messagePath() + ": " + why);
  gathered_.clear();
  writeContainer(c, nullptr);
}

void ParallelCramWriter::merge(Result* result) {
  std::unique_ptr<Result> hold(result);
  CramPartFile part(result->path);
  auto* data = dynamic_cast<CramData*>(result->data);
  if (!data) return;
  if (!data->records.empty())
    for (const BamRecord* r : data->records.records()) gather(*r);
  if (data->containers.empty()) return;
  // The gathered records come before this part's containers; a new run of
  // them starts after.
  flushGathered();
  cut_ = std::make_unique<CramContainerCut>(opts_);
  for (cram_enc_container& c : data->containers) writeContainer(c, &part);
}

void ParallelCramWriter::release() {
  if (released_ || !out_) return;
  released_ = true;
  flushGathered();
  put(cram_enc_eof(opts_.version));
  closeOutput(out_, messagePath());
  if (crai_) crai_->close();
}
