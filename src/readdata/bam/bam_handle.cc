/*
 * Opens BAM inputs for reading and holds what a handle and its cursor do whatever the format.
 * openBamInput gives the caller a handle to own, after refusing CRAM, a missing end-of-file marker
 * and, when the index is asked for, an index that points past the end of the data. The header is
 * read on the first getHeader() call and kept. A cursor owns a single record that each advance
 * refills; a null record is how the end shows.
 */
#include "readdata/bam/bam_handle.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"
#include "readdata/stream/bgzf_handle.h"

BAMHandle::BAMHandle(const std::string& p, const std::string& format)
    : path(p), formatName(format) {}

BAMHandle::~BAMHandle() = default;

BamHeader* BAMHandle::getHeader() {
  if (!header) readHeader();
  return header;
}

// ------------------------------------------------------------ FetchState

bool BAMHandle::FetchState::readNext() { return handle->readRecord(&record) > 0; }

// A negative tid reads straight on through the file, a contig goes through the region filter, and
// either way a false answer frees the record.
void BAMHandle::FetchState::advance() {
  if (!handle) return;
  bool more = tid < 0 ? readNext() : nextInRegion();
  if (!more) release();
}

void BAMHandle::FetchState::release() {
  bam_record_destroy(record);
  record = nullptr;
}

BAMHandle::FetchState::~FetchState() { bam_record_destroy(record); }

// --------------------------------------------------------------- helpers

int bam_record_validate(const BAMHandle* h, const BamRecord* r) {
  if (r->tid < -1 || r->mateTid < -1) return 0;
  if (h && h->header && (r->tid >= h->header->targetCount || r->mateTid >= h->header->targetCount))
    return 0;
  if (r->nameLength == 0 || r->nameLength > r->dataLength) return 0;
  // The first NUL must be the last byte of the name: with nameLength 4, "r1" followed by two NULs
  // fails, as the first is at index 2 and not 3.
  const void* nul = std::memchr(r->data, 0, r->nameLength);
  return nul == r->data + r->nameLength - 1 ? 1 : 0;
}

std::map<std::string, FetchStateFactory>& fetchStateFactories() {
  // A local static is built on first use, so registration works in whatever order the source files
  // are initialised.
  static std::map<std::string, FetchStateFactory> factories;
  return factories;
}

namespace {
const bool kBamFactoryRegistered =
    (fetchStateFactories()["BAM"] = &BAMImpl::FetchState::create, true);
}  // namespace

bool cram_file_is_cram(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[26];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return n == sizeof buf && std::memcmp(buf, "CRAM", 4) == 0;
}

BAMHandle* openBamInput(const std::string& path, FASTAHandle* ref, bool loadIndex) {
  if (cram_file_is_cram(path))
    throw std::runtime_error("CRAM input is not supported yet: " + path);
  auto h = std::make_unique<BAMImpl>(path);
  h->open("r");
  // A file cut at a block boundary reads as a complete one up to the cut:
  // only its missing end-of-file marker tells.
  if (!h->stream->checkEof())
    throw std::runtime_error(path + ": truncated file: missing end-of-file marker");
  if (loadIndex) {
    auto idx = std::make_unique<BamIndex>(path, "0");
    idx->load(path);
    idx->print(stderr);
    // A file cut after its index was made, its marker put back, still has
    // the index naming data past its end.
    struct stat st;
    // The upper 48 bits of a virtual offset are a block's position in the file, so the shift
    // compares bytes with bytes.
    if (::stat(path.c_str(), &st) == 0 &&
        (idx->lastOffset() >> 16) > static_cast<uint64_t>(st.st_size - h->eofSize()))
      throw std::runtime_error(path + ": truncated file: its index refers past the end of the file");
    h->setIndex(idx.release());
  }
  return h.release();
}

void releaseCramReference(FASTAHandle*) {
  // No CRAM reference caches exist without the CRAM reader.
}
