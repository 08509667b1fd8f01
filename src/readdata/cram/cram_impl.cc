/*
 * Serves region reads of a CRAM file by an index seek followed by a forward scan. open makes the
 * fd_ that the other calls work on, so it comes before setOptions, setReference and setIndex.
 * FetchState::seek decides whether the kept record, the current slice or a new seekRegion can
 * supply the next region, and nextInRegion then filters what readRecord delivers. The cursor
 * relies on coordinate order, with unplaced reads last, to know when a region is over. A seek that
 * finds nothing is remembered in seekStatus_ and makes readRecord report the end, while decoding
 * failures throw.
 */
#include "readdata/cram/cram_impl.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/profile.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/sam_header.h"

namespace {

// Shared by the help text, the check for unknown keys and the loop that applies values, so a key
// added here takes part in all three. Its values are limited to 0 and 1 unless setOptions exempts
// it.
const char* const kReadKeys[] = {"decode_md", "ignore_crc32", "ignore_md5", "verbose"};

}  // namespace

void CRAMImpl::FdCloser::operator()(cram_fd* fd) const { cram_fd_close(fd); }

CRAMImpl::CRAMImpl(const std::string& p) : BAMHandle(p, "CRAM") {}

CRAMImpl::~CRAMImpl() = default;

int CRAMImpl::open(const std::string& mode) {
  if (mode.empty() || mode[0] != 'r') throw std::runtime_error("cannot open cram file " + path + " for writing");
  std::string why;
  fd_.reset(cram_open_read(path, &why));
  if (!fd_) throw ComponentError(ErrorKind::input, "CRAM", path + ": " + why);
  return 0;
}

int CRAMImpl::close() {
  ref_ = nullptr;
  fd_.reset();
  if (ownedHeader_) {
    // The base class pointer is compared and cleared while the owned header still exists; a header
    // set from elsewhere is left alone.
    if (header == ownedHeader_.get()) header = nullptr;
    ownedHeader_.reset();
  }
  return 0;
}

int CRAMImpl::version() const { return fd_ ? fd_->version : 0; }

int32_t CRAMImpl::lastRgOffset() const { return fd_ ? fd_->last_rg_offset : kAuxUnknown; }

void CRAMImpl::setReference(FASTAHandle* r) {
  reference = r;
  ref_ = r ? CramRef::instance(r) : nullptr;
  if (fd_) cram_fd_set_ref_provider(fd_.get(), ref_);
}

void CRAMImpl::printOptionHelp(FILE* out) {
  std::fprintf(out, "supported cram %s options as key/value pairs, separated by \",\":\n", "read");
  for (const char* k : kReadKeys) std::fprintf(out, "\t%s\n", k);
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
  const std::string group = "cram_read_options";
  std::string unknown;
  for (const auto& [key, value] : options) {
    // All keys are checked before a value is applied, so an unknown key changes nothing and the
    // message can name every one.
    bool known = key == "bam_compression";
    for (const char* k : kReadKeys) known = known || key == k;
    if (!known) unknown += (unknown.empty() ? "" : ", ") + key;
  }
  if (!unknown.empty()) {
    printOptionHelp(message_stream());
    throw std::invalid_argument(group + ": Unknown option keys: " + unknown);
  }
  for (const char* k : kReadKeys) {
    auto it = options.find(k);
    if (it == options.end()) continue;
    int32_t v = 1;
    // The switches take 0 or 1; verbose is a level.
    const bool level = std::string(k) == "verbose";
    // decode_md=2 is refused, while verbose=2 passes. Text that is not wholly an integer is
    // refused for both.
    if (!it->second.empty() && (parse_whole_int(it->second.c_str(), &v) != 0 || (!level && (v < 0 || v > 1))))
      throw std::invalid_argument(group + ": Invalid " + k + " value " + it->second);
    if (fd_) cram_fd_set_option(fd_.get(), k, v);
  }
  return true;
}

BAMHandle* CRAMImpl::clone() {
  if (!fd_) return nullptr;
  auto c = std::make_unique<CRAMImpl>(path);
  std::string why;
  // The clone gets a reader of its own, but index, reference and ref_ are plain pointers shared
  // with this handle, so what they point to must stay alive while a clone uses it.
  c->fd_.reset(cram_fd_clone(fd_.get(), path, &why));
  if (!c->fd_) throw std::runtime_error("Failed to clone cram handle for file " + path + ": " + why);
  c->index = index;
  c->reference = reference;
  c->ref_ = ref_;
  return c.release();
}

int CRAMImpl::readHeader() {
  if (!fd_) throw std::runtime_error("Failed to read header from cram file " + path);
  ownedHeader_.reset(sam_header_to_bam_header(fd_->header));
  if (!ownedHeader_) throw std::runtime_error("Failed to read header from cram file " + path);
  header = ownedHeader_.get();
  return 0;
}

int CRAMImpl::writeHeader() { throw std::runtime_error("cannot write cram file " + path + ": it is open for reading"); }

int CRAMImpl::writeRecord(const BamRecord&) {
  throw std::runtime_error("cannot write cram file " + path + ": it is open for reading");
}

int CRAMImpl::skipHeader() { return 0; }

int64_t CRAMImpl::tell() { return fd_ ? fd_->stream->seek(0, 1) : 0; }

void CRAMImpl::setIndex(BamIndexBase* idx) {
  BAMHandle::setIndex(idx);
  // The reader receives a pointer into the index's own entries, or null when a .bai is in use, so
  // the index must outlive its use by fd_.
  if (auto* ci = dynamic_cast<CramIndex*>(idx); ci && fd_) ci->attachEntries(fd_.get());
}

int CRAMImpl::readRecord(BamRecord** rec) {
  // After a seek that found nothing the stream still stands at some earlier place; reading on
  // would return records of another region.
  if (seekStatus_ < 0 || !fd_) return 0;
  if (cram_next_record(fd_.get(), rec) < 0) {
    // The end of the data and a failure both come back negative; only fd_->err tells them apart.
    if (fd_->err)
      throw ComponentError(ErrorKind::input, "CRAM", path + ": " + fd_->failure, "Failed to read from " + path + ": corrupted or truncated");
    return 0;
  }
  return 1;
}

namespace {

// What a .crai line stands for, as the user names it.
std::string lineSubject(const cram_fd* fd, const cram_index_entry& e) {
  if (e.refid < 0) return "the unplaced reads";
  // The index may name a reference the header does not have, so the number is used for one past
  // the end of the list.
  const int n = fd->header ? sam_header_nref(fd->header) : 0;
  std::string contig = e.refid < n ? sam_header_refs(fd->header)[e.refid].name : "reference " + std::to_string(e.refid);
  return contig + ":" + std::to_string(e.start);
}

std::string refSubject(const cram_fd* fd, int refid) {
  if (refid < 0) return "unplaced reads";
  const int n = fd->header ? sam_header_nref(fd->header) : 0;
  return "reads of " + (refid < n ? std::string(sam_header_refs(fd->header)[refid].name) : "reference " + std::to_string(refid));
}

}  // namespace

std::string CRAMImpl::indexFault(const cram_index_entry& e, bool seekFailed) {
  cram_fd* fd = fd_.get();
  const std::string crai = path + ".crai";
  const std::string line = crai + ": corrupted index: its line for " + lineSubject(fd, e);
  const std::string failure = fd->failure;
  if (!seekFailed) {
    // -2 stands for a container of several references, and here also for no container; neither can
    // contradict the line. A line for reference 3 that leads to a container of reference 5 is a
    // fault.
    const int held = fd->ctr ? fd->ctr->ref_seq_id : -2;
    if (held == -2 || held == e.refid) return "";
    return line + " gives the container at offset " + std::to_string(e.offset) + " of " + path + ", which holds " +
           refSubject(fd, held);
  }
  std::unique_ptr<cram_container_rec> c;
  const int starts = cram_container_starts_at(fd, e.offset, &c);
  // The walk over the containers can record failures of its own. Putting the old text back lets
  // seekRegion report why the seek itself failed.
  fd->failure = failure;
  if (starts == 0)
    return line + " gives container offset " + std::to_string(e.offset) + ", where " + path + " has no container";
  if (starts == 1 && std::find(c->landmark.begin(), c->landmark.end(), e.slice) == c->landmark.end())
    return line + " gives slice offset " + std::to_string(e.slice) + " in the container at offset " +
           std::to_string(e.offset) + " of " + path + ", which has no slice there";
  return "";
}

int CRAMImpl::seekRegion(int tid, int beg, int end) {
  static profile_counter* const counter = profile_get("CRAMImpl::seek");
  profile_timer timer(counter);
  auto* idx = dynamic_cast<CramIndex*>(index);
  if (!idx || !fd_) throw ComponentError(ErrorKind::input, "CRAM", path + ": no index for a region read", "cram seek error");
  cram_fd* fd = fd_.get();
  // The reader counts positions from 1, so beg 99 becomes 100. The end stays open; nextInRegion is
  // what stops at the region's end.
  cram_fd_set_range(fd, tid, tid < 0 ? -1 : int64_t{beg} + 1, INT_MAX);
  CramIndex::IndexQueryResult r;
  // With a .bai the query runs to the end of the reference, so an empty answer means there is
  // nothing from beg onwards, not just nothing before end.
  idx->query(tid, beg, idx->baiMode() ? INT_MAX : end, &r);
  int status = -1;
  if (r.scan) {
    // Reading goes on from a container start; one the index gave must be
    // one, or the fault is the index's.
    cram_keep_slice_buffers(fd, fd->ctr.get());
    fd->ctr.reset();
    // scanFrom is 0 when the index lists no earlier container. No container can start at 0, since
    // the file definition comes first.
    const int64_t at = r.scanFrom ? r.scanFrom : fd->first_container;
    if (r.scanFrom && (cram_seek_file(fd, at, 0) != 0 || !cram_container_read(fd))) {
      const std::string failure = fd->failure;
      if (cram_container_starts_at(fd, at) == 0)
        throw ComponentError(ErrorKind::input, "CRAI",
                             path + ".crai: corrupted index: it gives container offset " + std::to_string(at) +
                                 ", where " + path + " has no container",
                             "cram seek error");
      fd->failure = failure;
    }
    // The trial read above has consumed the container header, so the stream goes back to its start
    // for the real reading.
    status = cram_seek_file(fd, at, 0);
    if (status < 0) cram_fail(fd, "failed to seek to the container at offset %lld", static_cast<long long>(at));
  } else if (r.entry) {
    status = cram_seek_to_slice(fd, r.entry->offset, r.entry->slice, 1);
    // Asked after a successful seek too, because a wrong line can lead to a real container that
    // holds another reference.
    std::string fault = indexFault(*r.entry, status < 0);
    if (!fault.empty()) throw ComponentError(ErrorKind::input, "CRAI", fault, "cram seek error");
  } else if (!r.chunks.empty()) {
    // The upper 48 bits are the container's offset and the lower 16 the slice's number in it:
    // 0x3E80002 is slice 2 of the container at offset 1000. A .crai entry gives the slice as a
    // byte offset instead, hence the different last argument.
    uint64_t v = r.chunks[0].first;
    status = cram_seek_to_slice(fd, static_cast<int64_t>(v >> 16), static_cast<int>(v & 0xffff), 0);
  } else {
    // Only a .bai query gets here. The region counts as empty, not as an error, and the next
    // successful seek clears the status.
    seekStatus_ = -1;
    return -1;
  }
  if (status < 0)
    throw ComponentError(ErrorKind::input, "CRAM", path + ": " + fd->failure, "cram seek error");
  seekStatus_ = status;
  return status;
}

int CRAMImpl::seekNoCoor() { return seekRegion(-1, -1, -1); }

int CRAMImpl::rangeInSlice(int tid, int pos) {
  return fd_ ? cram_range_in_current_slice(fd_.get(), tid, int64_t{pos} + 1) : 0;
}

// ------------------------------------------------------------ the cursor

namespace {

int64_t recordEnd(const BamRecord& r) {
  // The end is exclusive. A read without a CIGAR counts as one base, so one at pos 99 ends at 100
  // and still overlaps a region that starts at 99.
  return r.cigarCount ? bam_alignment_end(r, bam_record_cigar(r)) : int64_t{r.pos} + 1;
}

}  // namespace

CRAMImpl::FetchState::~FetchState() { dropKept(); }

void CRAMImpl::FetchState::dropKept() {
  bam_record_destroy(kept);
  kept = nullptr;
}

void CRAMImpl::FetchState::store(int t, int b, int e, int m) {
  tid = t;
  beg = b;
  end = e;
  minStart = m;
}

void CRAMImpl::FetchState::release() {
  // The record moves to kept and is not copied, so record must be cleared below or it would be
  // destroyed twice. In the unplaced region no later region can need it.
  if (tid >= 0 && record) {
    dropKept();
    kept = record;
  } else {
    bam_record_destroy(record);
  }
  record = nullptr;
}

void CRAMImpl::FetchState::tryKept() {
  // The record that ended the last region must have been moved to kept by release before this; one
  // still held here is lost.
  bam_record_destroy(record);
  record = nullptr;
  if (!kept) return;
  const BamRecord& k = *kept;
  bool belongs = tid < 0 ? k.tid < 0
                         : k.tid == tid && k.pos < end && recordEnd(k) > beg && k.pos >= minStart;
  rgOffset = kAuxUnknown;
  // A kept record that lies beyond the new region stays kept. With one at 350 after region
  // 100-200, region 200-300 has no record, and 300-400 then receives it.
  if (belongs) {
    record = kept;
    kept = nullptr;
  }
}

void CRAMImpl::FetchState::seek(int newTid, int newBeg, int newEnd, int newMinStart) {
  auto* h = dynamic_cast<CRAMImpl*>(handle);
  if (!h) return;
  if (newTid < 0) {
    bool wasPlaced = tid >= 0;
    if (wasPlaced) {
      dropKept();
      bam_record_destroy(record);
      record = nullptr;
      if (h->seekNoCoor() >= 0) {
        store(newTid, -1, -1, -1);
        advance();
        return;
      }
    }
    store(newTid, -1, -1, -1);
    tryKept();
    return;
  }
  if (newTid == tid && beg >= 0) {
    // With adjoining regions and only reads that start in the new one wanted, the stream already
    // stands at the right place. Reads reaching over from before newBeg would need a new seek,
    // which is why minStart has to equal newBeg.
    if (newBeg == end && newMinStart == newBeg) {
      store(newTid, newBeg, newEnd, newMinStart);
      tryKept();
      return;
    }
    // A jump ahead that stays in the current slice reads on there and saves the index query and
    // the seek. The kept record is dropped because reading resumes from the reader.
    if (newBeg >= end && h->rangeInSlice(newTid, newBeg) == 1) {
      dropKept();
      bam_record_destroy(record);
      record = nullptr;
      store(newTid, newBeg, newEnd, newMinStart);
      advance();
      return;
    }
  }
  dropKept();
  bam_record_destroy(record);
  record = nullptr;
  h->seekRegion(newTid, newBeg, newEnd);
  // Stored before advance, since nextInRegion tests records against these bounds.
  store(newTid, newBeg, newEnd, newMinStart);
  advance();
}

bool CRAMImpl::FetchState::nextInRegion() {
  for (;;) {
    rgOffset = kAuxUnknown;
    if (handle->readRecord(&record) <= 0) {
      // Nothing more: the last record must not be kept for the next region.
      bam_record_destroy(record);
      record = nullptr;
      return false;
    }
    rgOffset = static_cast<CRAMImpl*>(handle)->lastRgOffset();
    const BamRecord& r = *record;
    if (tid < 0) {
      if (r.tid < 0) return true;
      continue;
    }
    // The test for unplaced reads must come before the one for lower references, because -1 would
    // pass that one and the scan would run on to the end of the file. The record that ends the
    // region stays in record for release to keep.
    if (r.tid < 0 || r.tid > tid) return false;
    if (r.tid < tid) continue;
    if (r.pos >= end) return false;
    // A seek lands on a slice, so reads before the region come first. For region 100-200, a read
    // covering 90 to 110 is returned when minStart is 90 or less and skipped when it is 100.
    if (recordEnd(r) <= beg || r.pos < minStart) continue;
    return true;
  }
}
