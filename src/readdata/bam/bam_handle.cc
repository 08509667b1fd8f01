#include "readdata/bam/bam_handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"

BAMHandle::BAMHandle(const std::string& p, const std::string& format)
    : path(p), formatName(format) {}

BAMHandle::~BAMHandle() = default;

BamHeader* BAMHandle::getHeader() {
  if (!header) readHeader();
  return header;
}

// ------------------------------------------------------------ FetchState

bool BAMHandle::FetchState::readNext() { return handle->readRecord(&record) > 0; }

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
  const void* nul = std::memchr(r->data, 0, r->nameLength);
  return nul == r->data + r->nameLength - 1 ? 1 : 0;
}

std::map<std::string, FetchStateFactory>& fetchStateFactories() {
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
  if (loadIndex) {
    auto idx = std::make_unique<BamIndex>(path, "0");
    idx->load(path);
    idx->print(stderr);
    h->setIndex(idx.release());
  }
  return h.release();
}

void releaseCramReference(FASTAHandle*) {
  // No CRAM reference caches exist without the CRAM reader.
}
