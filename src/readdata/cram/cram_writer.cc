#include "readdata/cram/cram_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>
#include <sstream>
#include <new>
#include <stdexcept>

#include "base/coop.h"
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

// A part file being merged, removed once no container needs its records.
struct CramPartFile {
  explicit CramPartFile(std::string p) : path(std::move(p)) {}
  ~CramPartFile() {
    if (fd >= 0) ::close(fd);
    std::remove(path.c_str());
  }
  CramPartFile(const CramPartFile&) = delete;
  CramPartFile& operator=(const CramPartFile&) = delete;

  // Reads n bytes at offset; false on a failure or a short file.
  bool read(void* to, int64_t n, int64_t offset) const {
    auto* p = static_cast<uint8_t*>(to);
    while (n > 0) {
      const ssize_t got = ::pread(fd, p, static_cast<size_t>(n), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= got;
      offset += got;
    }
    return true;
  }
  [[noreturn]] void fail() const {
    throw std::runtime_error("CramWriter: failed to merge tmp file " + path + ", " +
                             (errno ? std::strerror(errno) : "unexpected end of file"));
  }

  std::string path;
  int fd = -1;
};

namespace {

// A record's fixed fields as a part file holds them.
constexpr size_t kRecordHead = offsetof(BamRecord, dataCapacity);
// Records per chunk of a part file.
constexpr int32_t kChunkRecords = 4096;

}  // namespace

// ------------------------------------------------------------ CramWriter

CramWriter::CramWriter(const std::string& path, FASTAHandle* reference, const WriterOptions& options)
    : ReadWriter(path, options), reference_(reference), opts_(parseCramWriteOptions(options)) {
  if (!reference_) throw std::invalid_argument("CramWriter: cram output requires reference");
}

CramWriter::~CramWriter() {
  if (out_) std::fclose(out_);
  for (BamRecord* r : pending_) bam_record_destroy(r);
}

void CramWriter::put(const std::string& bytes) { putBytes(out_, filePath, bytes, &offset_); }

void CramWriter::open(const char* p, BamHeader* header, int32_t whole, int32_t index) {
  ReadWriter::open(p, header, whole, index);
  wholeFile = whole;
  filePath = p ? p : path;
  // A part only stores records: the merge's writer encodes them (and has
  // checked the header against the reference).
  if (whole) fd_ = cram_writer_fd(filePath, reference_, opts_, header);
  // Checked (and completed) before the output exists.
  const std::string text = whole ? cram_writer_header_text(reference_, header) : std::string();
  out_ = openOutput(filePath, filePath);
  offset_ = 0;
  part_ = std::make_unique<CramData>();
  heads_.clear();
  chunkRecords_ = 0;
  chunkStart_ = 0;
  if (whole) {
    put(cram_enc_file_start(opts_.version, text, ""));
    if (withIndex) crai_ = indexWriter(filePath, opts_, header->targetCount);
  }
  methodStats_ = std::make_unique<cram_method_stats[]>(kCramMethodStatsIds);
  cut_ = std::make_unique<CramContainerCut>(opts_);
  npending_ = 0;
}

int CramWriter::write(const BamRecord& record) {
  if (!wholeFile) {
    errno = 0;
    const size_t n = static_cast<size_t>(record.dataLength);
    if (n && std::fwrite(record.data, 1, n, out_) != n) writeFailure(filePath);
    offset_ += record.dataLength;
    heads_.append(reinterpret_cast<const char*>(&record), kRecordHead);
    ++part_->records;
    if (++chunkRecords_ == kChunkRecords) endChunk();
    return static_cast<int>(kRecordHead + n);
  }
  if (cut_->before(record, npending_)) flush();
  if (npending_ == static_cast<int>(pending_.size())) {
    BamRecord* fresh = bam_record_new();
    if (!fresh) throw std::bad_alloc();
    pending_.push_back(fresh);
  }
  bam_record_copy(pending_[static_cast<size_t>(npending_)], record);
  ++npending_;
  if (cut_->after(record, npending_)) flush();
  return 0;
}

void CramWriter::flush() {
  if (npending_ == 0) return;
  cram_enc_container c;
  c.record_counter = fd_->record_counter;
  std::string why;
  if (cram_encode_records(fd_.get(), pending_, npending_, &c, &why, methodStats_.get()) != 0)
    throw std::runtime_error("CramWriter: failed to encode container of " + filePath + ": " + why);
  fd_->record_counter += npending_;
  npending_ = 0;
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

void CramWriter::endChunk() {
  if (chunkRecords_ == 0) return;
  part_->chunks.push_back({chunkStart_, offset_, chunkRecords_});
  put(heads_);
  heads_.clear();
  chunkRecords_ = 0;
  chunkStart_ = offset_;
}

void CramWriter::close() {
  if (!out_) return;
  if (wholeFile) {
    flush();
    put(cram_enc_eof(opts_.version));
  } else {
    endChunk();
  }
  closeOutput(out_, filePath);
  if (crai_) {
    crai_->close();
    crai_.reset();
  }
  if (!wholeFile) {
    part_->pool = pool_;
    delete data;
    data = part_.release();
  }
  fd_.reset();
}

// ------------------------------------------------------------ ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const std::string& p, FASTAHandle* reference, const WriterOptions& options)
    : ParallelReadWriter(p, options), reference_(reference), opts_(parseCramWriteOptions(options)) {
  if (!reference_) throw std::invalid_argument("CramWriter: cram output requires reference");
}

ParallelCramWriter::~ParallelCramWriter() {
  try {
    release();
  } catch (const std::exception&) {
  }
  abandon();
}

void ParallelCramWriter::put(const std::string& bytes) { putBytes(out_, messagePath(), bytes, &offset_); }

namespace {
// Containers encoded or waiting to be written at a time: enough to keep
// the pool's threads busy while the merge reads the parts, few enough to
// bound the records held in memory. Also the number of lines of block
// method choices (container k follows k - kJobs), so it must not depend
// on the thread count.
constexpr size_t kJobs = 16;
// Containers encoded one after the other at the start, on the merge's
// thread: their trials of every method decide the choices every line
// starts from, instead of each line trying them all again.
constexpr int64_t kSeedContainers = 2;
}  // namespace

void ParallelCramWriter::open(BamHeader* header) {
  // Checks the header against the reference before anything is written.
  fds_.clear();
  methodStats_.clear();
  for (size_t i = 0; i < kJobs; ++i) {
    fds_.push_back(cram_writer_fd(path, reference_, opts_, header));
    methodStats_.push_back(std::make_unique<cram_method_stats[]>(kCramMethodStatsIds));
  }
  const std::string text = cram_writer_header_text(reference_, header);
  out_ = openOutput(path, messagePath());
  offset_ = 0;
  // No file id: runs must give identical bytes.
  put(cram_enc_file_start(opts_.version, text, ""));
  crai_ = indexWriter(path, opts_, header->targetCount);
  cut_ = std::make_unique<CramContainerCut>(opts_);
}

void ParallelCramWriter::writeContainer(cram_enc_container& c) {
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
    put(c.slices[i].data);
  }
}

void ParallelCramWriter::cut() {
  if (pending_.heads.empty()) return;
  if (jobs_.size() >= kJobs) finishOldest();
  auto job = std::make_unique<Job>();
  job->records = std::move(pending_);
  pending_ = Records();
  const int64_t k = submitted_++;
  if (k == kSeedContainers)
    for (size_t i = 1; i < kJobs; ++i)
      std::copy_n(methodStats_[0].get(), kCramMethodStatsIds, methodStats_[i].get());
  const size_t slot = k < kSeedContainers ? 0 : static_cast<size_t>((k - kSeedContainers) % static_cast<int64_t>(kJobs));
  cram_fd* fd = fds_[slot].get();
  cram_method_stats* stats = methodStats_[slot].get();
  Job* j = job.get();
  // The task reads its records' data itself: the bytes are then fresh in
  // the cache of the thread that encodes them, and the merge reads only
  // the fixed fields.
  auto encode = [j, fd, stats] {
    Records& rs = j->records;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[static_cast<size_t>(std::max<int64_t>(rs.bytes, 1))]);
    if (!data) {
      j->status = -1;
      j->why = "out of memory";
      return;
    }
    int64_t at = 0;
    for (const Segment& g : rs.segments) {
      errno = 0;
      if (!g.part->read(data.get() + at, g.length, g.offset)) {
        j->status = -1;
        j->why = "failed to read " + g.part->path + ", " + (errno ? std::strerror(errno) : "unexpected end of file");
        return;
      }
      at += g.length;
    }
    std::vector<BamRecord*> recs(rs.heads.size());
    at = 0;
    for (size_t i = 0; i < rs.heads.size(); ++i) {
      rs.heads[i].data = data.get() + at;
      at += rs.heads[i].dataLength;
      recs[i] = &rs.heads[i];
    }
    j->status = cram_encode_records(fd, recs, static_cast<int>(recs.size()), &j->container, &j->why, stats);
    for (BamRecord& h : rs.heads) h.data = nullptr;
  };
  if (pool_ && k >= kSeedContainers) {
    job->done = pool_->submit(encode);
  } else {
    std::promise<void> now;
    encode();
    now.set_value();
    job->done = now.get_future();
  }
  jobs_.push_back(std::move(job));
}

void ParallelCramWriter::finishOldest() {
  std::unique_ptr<Job> job = std::move(jobs_.front());
  jobs_.pop_front();
  // Waits first: a task taken from the pool here may be long work of
  // another kind, which holds up the writing of every container behind it.
  while (job->done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    thread_coop::task_type task;
    if (pool_->dequeue(task, 0)) thread_coop::run_nested(task);
  }
  job->done.get();
  if (job->status != 0)
    throw std::runtime_error("CramWriter: failed to encode container of " + messagePath() + ": " + job->why);
  writeContainer(job->container);
}

void ParallelCramWriter::abandon() noexcept {
  while (!jobs_.empty()) {
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    if (job->done.valid()) {
      while (job->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        thread_coop::task_type task;
        if (pool_ && pool_->dequeue(task, 1)) thread_coop::run_nested(task);
      }
    }
  }
}

void ParallelCramWriter::merge(Result* result) {
  std::unique_ptr<Result> hold(result);
  // Removed with the last container that reads from it.
  auto part = std::make_shared<CramPartFile>(result->path);
  auto* data = dynamic_cast<CramData*>(result->data);
  if (!data || data->records == 0) return;
  if (!pool_) pool_ = data->pool;
  part->fd = ::open(part->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (part->fd < 0)
    throw std::invalid_argument("CramWriter: cannot open file " + part->path + ", " + std::strerror(errno));
  std::string heads;
  for (const CramData::Chunk& chunk : data->chunks) {
    heads.resize(static_cast<size_t>(chunk.records) * kRecordHead);
    errno = 0;
    if (!part->read(heads.data(), static_cast<int64_t>(heads.size()), chunk.heads)) part->fail();
    int64_t at = chunk.data;
    for (int32_t i = 0; i < chunk.records; ++i) {
      BamRecord h;
      std::memcpy(static_cast<void*>(&h), heads.data() + static_cast<size_t>(i) * kRecordHead, kRecordHead);
      h.data = nullptr;
      h.dataCapacity = 0;
      errno = 0;
      if (h.dataLength < 0 || at + h.dataLength > chunk.heads) part->fail();
      if (cut_->before(h, static_cast<int>(pending_.heads.size()))) cut();
      std::vector<Segment>& g = pending_.segments;
      if (g.empty() || g.back().part != part || g.back().offset + g.back().length != at)
        g.push_back({part, at, 0});
      g.back().length += h.dataLength;
      pending_.bytes += h.dataLength;
      at += h.dataLength;
      pending_.heads.push_back(h);
      if (cut_->after(h, static_cast<int>(pending_.heads.size()))) cut();
    }
  }
}

void ParallelCramWriter::release() {
  if (released_ || !out_) return;
  released_ = true;
  cut();
  while (!jobs_.empty()) finishOldest();
  put(cram_enc_eof(opts_.version));
  closeOutput(out_, messagePath());
  if (crai_) crai_->close();
}
