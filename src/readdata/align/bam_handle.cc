/*
 * Opens alignment inputs by format and supplies the parts of a handle and its cursor that are the
 * same for both formats. openBamInput looks at the first bytes, settles on CRAM or BAM and calls
 * the opener registered under that name, so registration has to come first. The registries and the
 * releaser are statics inside functions, created on first use, which lets start-up code in other
 * source files register in whatever order it runs.
 */
#include "readdata/align/bam_handle.h"
#include "base/input_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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
  // Unplaced reads have no region to test against, so the cursor just takes the next record of the
  // file; a contig region needs nextInRegion to pass over records outside it.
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
  // The first NUL must be the last byte of the name: "r1" with nameLength 3 passes, while a NUL
  // earlier in the name fails.
  const void* nul = std::memchr(r->data, 0, r->nameLength);
  return nul == r->data + r->nameLength - 1 ? 1 : 0;
}

std::map<std::string, FetchStateFactory>& fetchStateFactories() {
  static std::map<std::string, FetchStateFactory> factories;
  return factories;
}

std::map<std::string, InputOpener>& inputOpeners() {
  static std::map<std::string, InputOpener> openers;
  return openers;
}

bool cram_file_is_cram(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[26];
  // A file too short to fill the buffer is not taken for CRAM even if it begins with the right
  // letters; namedCramButNotBgzf still catches it when its name ends in .cram.
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return n == sizeof buf && std::memcmp(buf, "CRAM", 4) == 0;
}

namespace {

// A file named .cram that does not start as BGZF does: a CRAM file whose
// definition is damaged or cut, which the CRAM reader names as such.
bool namedCramButNotBgzf(const std::string& path) {
  if (path.size() < 5 || path.compare(path.size() - 5, 5, ".cram") != 0) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char magic[2] = {0, 0};
  size_t n = std::fread(magic, 1, sizeof magic, f);
  const bool unreadable = std::ferror(f) != 0;  // a directory: the BAM opener names the fault
  std::fclose(f);
  return !unreadable && (n < 2 || magic[0] != 0x1f || magic[1] != 0x8b);
}

}  // namespace

BAMHandle* openBamInput(const std::string& path, FASTAHandle* ref, bool loadIndex) {
  // Its first bytes are read to tell the format, then again by the reader.
  checkInputFile("BAM", "BAM or CRAM file", path, InputRead::seeks);
  const bool cram = cram_file_is_cram(path) || namedCramButNotBgzf(path);
  auto it = inputOpeners().find(cram ? "CRAM" : "BAM");
  if (it == inputOpeners().end()) {
    if (cram) throw std::runtime_error("CRAM input is not supported yet: " + path);
    throw std::runtime_error("BAM input is not supported in this program: " + path);
  }
  return it->second(path, ref, loadIndex);
}

ReferenceReleaser& cramReferenceReleaser() {
  static ReferenceReleaser releaser = nullptr;
  return releaser;
}

void releaseCramReference(FASTAHandle* ref) {
  if (cramReferenceReleaser()) cramReferenceReleaser()(ref);
}

std::string recordsOutOfOrder(BAMHandle& reader, const BamHeader* header, long look) {
  BamRecord* rec = nullptr;
  // These starting values sort before a placed record at 0-based position 0 of the first contig,
  // so the first record cannot be reported.
  int32_t tid = 0, pos = -1;
  std::string why;
  auto at = [&](int32_t t, int32_t p) {
    return t < 0 || !header || t >= header->targetCount
               ? std::string("an unplaced read")
               : std::string(header->targetNames[t]) + ":" + std::to_string(int64_t{p} + 1);
  };
  try {
    for (long n = 0; n < look && why.empty() && reader.readRecord(&rec) > 0; ++n) {
      // Unplaced reads belong at the end, and the second test cannot see a placed read after one,
      // since no placed tid is below -1. Equal positions count as in order. With tid 1, pos 9
      // followed by tid 0, pos 99, the lower tid alone makes the record early.
      const bool placedAfterUnplaced = tid < 0 && rec->tid >= 0;
      const bool before = rec->tid >= 0 && (rec->tid < tid || (rec->tid == tid && rec->pos < pos));
      if (placedAfterUnplaced || before)
        why = "its records are not in coordinate order: " + at(rec->tid, rec->pos) + " follows " + at(tid, pos);
      tid = rec->tid;
      pos = rec->pos;
    }
  } catch (const std::exception&) {
    // A damaged record is the reader's to report, when it meets it.
  }
  bam_record_destroy(rec);
  return why;
}
