#include "readdata/reads/read.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "base/env_tunables.h"
#include "base/message.h"
#include "readdata/bam/bam_format.h"
#include "readdata/align/cigar_cursor.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read_arena.h"

namespace {

constexpr char kFlagLetters[] = "pPuUrR12sqdS----MFN0C";
const char* const kFlagDescriptions[21] = {
    "paired", "Proper pair", "unmap", "mate Unmap", "reverse", "mate Reverse", "read1",
    "read2", "secondary", "QC failure", "dup", "Supplementary", nullptr, nullptr, nullptr,
    nullptr, "badMate", "malFormed", "Nomapqual", "zeromapqual", "badCigar"};

std::atomic<bool> gExtendedFlagsSeen{false};

// Default indel qualities: a grow-only chain of 'N' buffers. A buffer is
// never freed or written, so a pointer handed out stays valid for the
// process while another thread swaps in a longer buffer.
constexpr int32_t kDefaultIndelQualsSize = 4096;
std::atomic<char*> gIndelQuals{nullptr};
std::atomic<int32_t> gIndelQualsSize{0};
std::mutex gIndelQualsMutex;

// Every buffer ever handed out stays listed here (and so reachable) for the
// life of the process.
std::vector<char*>* gAllIndelQuals = new std::vector<char*>;

char* makeNBuffer(size_t n) {
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) throw std::bad_alloc();
  std::memset(p, 'N', n);
  p[n] = 0;
  gAllIndelQuals->push_back(p);
  return p;
}

struct IndelQualsInit {
  IndelQualsInit() {
    gIndelQuals.store(makeNBuffer(kDefaultIndelQualsSize));
    gIndelQualsSize.store(kDefaultIndelQualsSize);
  }
};
const IndelQualsInit kIndelQualsInit;

bool printFlaggedReads() {
  return startup_env_tunables().print_flagged_reads;
}

// The kinds a block walk returns (ReadBlockIter); N, H, P and B give 0.
int blockKind(uint32_t op) {
  return static_cast<int>(cigarKind(op) &
                          (kCigarMatch | kCigarInsertion | kCigarDeletion | kCigarSoftClip));
}

void fillReadFields(Read& r, const BamRecord& rec, bool announce) {
  r.tid = rec.tid;
  r.pos = rec.pos;
  r.mateTid = rec.mateTid;
  r.matePos = rec.matePos;
  r.insertSize = rec.insertSize;
  r.flag = rec.flag;
  r.mapq = rec.mapq;
  r.cigarCount = rec.cigarCount;
  r.length = rec.seqLength;
  r.name = bam_record_name(rec);
  r.cigar = reinterpret_cast<const uint32_t*>(bam_record_cigar(rec));
  r.quals = bam_record_qual(rec);
  r.bases = nullptr;
  r.end = rec.cigarCount ? bam_alignment_end(rec, r.cigar) : rec.pos + 1;
  uint8_t ext = 0;
  if ((rec.flag & (kBamFlagPaired | kBamFlagMateUnmapped)) == kBamFlagPaired &&
      rec.mateTid != rec.tid)
    ext |= READ_FLAG_BAD_MATE >> 16;
  if (rec.mapq == 255)
    ext |= READ_FLAG_NO_MAPQ >> 16;
  else if (rec.mapq == 0)
    ext |= READ_FLAG_ZERO_MAPQ >> 16;
  r.extFlags = ext;
  if (announce && ext && !(rec.flag & kBamFlagUnmapped) && printFlaggedReads()) {
    std::string letters = readFlagText(r.flagWord() | 0x10000000u);  // force 21 letters
    print_message("%s\t%d\t%d\t%s\n", r.name, r.tid, r.pos, letters.c_str());
  }
}

}  // namespace

char* defaultIndelQuals(int32_t length) {
  if (length <= gIndelQualsSize.load(std::memory_order_acquire))
    return gIndelQuals.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> lock(gIndelQualsMutex);
  if (length > gIndelQualsSize.load()) {
    int32_t size = std::max(length, gIndelQualsSize.load() * 2);
    // The old buffer stays alive: readers may still hold it.
    gIndelQuals.store(makeNBuffer(size), std::memory_order_release);
    gIndelQualsSize.store(size, std::memory_order_release);
  }
  return gIndelQuals.load(std::memory_order_acquire);
}

std::string readFlagText(uint32_t w) {
  int bits = 12;
  if (w >= 0x10000) {
    bits = 21;
    gExtendedFlagsSeen.store(true, std::memory_order_relaxed);
  }
  std::string s;
  for (int b = bits - 1; b >= 0; --b) s += (w >> b) & 1 ? kFlagLetters[b] : '-';
  return s;
}

void printReadFlagLegend() {
  int bits = gExtendedFlagsSeen.load() ? 21 : 12;
  print_message("-------------------------\n");
  print_message("flag desc\n");
  for (int b = 0; b < bits; ++b)
    if (kFlagDescriptions[b]) print_message("%c: %s\n", kFlagLetters[b], kFlagDescriptions[b]);
}

// ------------------------------------------------------------------ Read

char* Read::getInsQuals() { return defaultIndelQuals(length); }
char* Read::getDelQuals() { return defaultIndelQuals(length); }

void Read::fromRecord(const BamRecord& src) { fillReadFields(*this, src, true); }

void Read::toRecord(BamRecord& t) {
  t.tid = tid;
  t.pos = pos;
  t.mateTid = mateTid;
  t.matePos = matePos;
  t.mapq = mapq;
  t.flag = flag;
  t.insertSize = insertSize;
  t.bin = static_cast<uint16_t>(bam_reg2bin(pos, end));
  size_t nl = std::strlen(name);
  if (nl > 254) nl = 254;  // the name length field is one byte
  t.nameLength = static_cast<uint8_t>(nl + 1);
  t.cigarCount = static_cast<uint16_t>(cigarCount);
  t.seqLength = length;
  t.auxLength = 0;
  int64_t need = int64_t{t.nameLength} + 4 * int64_t{cigarCount} + (int64_t{length} + 1) / 2 + length;
  if (!t.data || t.dataCapacity < need) {
    std::free(t.data);
    t.data = static_cast<uint8_t*>(std::malloc(need ? need : 1));
    if (!t.data) throw std::bad_alloc();
    t.dataCapacity = static_cast<int32_t>(need);
  }
  t.dataLength = static_cast<int32_t>(need);
  std::memcpy(t.data, name, nl);
  t.data[nl] = 0;
  if (cigarCount) std::memcpy(bam_record_cigar(t), cigar, 4 * size_t(cigarCount));
  bam_set_bases(t, getBases(), 0);
  if (length) std::memcpy(bam_record_qual(t), getQuals(), length);
}

namespace {
bool storedRange(int64_t begin, int64_t end, int32_t length) {
  return 0 <= begin && begin <= end && end <= length;
}
}  // namespace

std::span<const char> Read::basesAt(int64_t begin, int64_t end) const {
  if (!storedRange(begin, end, length) || begin == end) return {};
  return {const_cast<Read*>(this)->getBases() + begin, static_cast<size_t>(end - begin)};
}

std::span<const uint8_t> Read::qualsAt(int64_t begin, int64_t end) const {
  if (!storedRange(begin, end, length) || begin == end) return {};
  return {const_cast<Read*>(this)->getQuals() + begin, static_cast<size_t>(end - begin)};
}

std::span<uint8_t> Read::writableQualsAt(int64_t begin, int64_t end) {
  if (!storedRange(begin, end, length) || begin == end) return {};
  return {getQuals() + begin, static_cast<size_t>(end - begin)};
}

char Read::baseAt(int64_t offset) const {
  return storedRange(offset, offset + 1, length) ? basesAt(offset, offset + 1)[0] : kNoBase;
}

uint8_t Read::qualAt(int64_t offset) const {
  return storedRange(offset, offset + 1, length) ? qualsAt(offset, offset + 1)[0] : kNoQuality;
}

bool Read::getAlignment(int32_t ws, int32_t we, int& soff, int& eoff) const {
  if (pos >= we || end <= ws) return false;
  const int64_t s = std::max(ws, pos), e = std::min(we, end);
  // The offset of reference position `at`, walking on from the cursor: in
  // an M, = or X the offset within, in a D or N the offset after it.
  CigarCursor c(cigar, cigarCount, pos);
  auto offsetOf = [&c](int64_t at) {
    for (; !c.done(); c.next()) {
      const int64_t d = at - c.ref();
      if (c.kind() == kCigarMatch && c.length() > d) return c.read() + d;
      if ((c.kind() & (kCigarDeletion | kCigarSkip)) && c.length() > d) return c.read();
    }
    return c.read() + (at - c.ref());
  };
  soff = static_cast<int>(offsetOf(s));
  eoff = static_cast<int>(offsetOf(e));
  return true;
}

void Read::initBlocks(ReadBlockIter& it, uint32_t ws, uint32_t we, int mask) const {
  it.winBegin = std::max(static_cast<int32_t>(ws), pos);
  it.winEnd = std::min(static_cast<int32_t>(we), end);
  it.refBegin = it.refEnd = pos;
  it.readBegin = it.readEnd = 0;
  it.nextOp = 0;
  it.kind = 0;
  it.kindBefore = 0;
  it.kindAfter = 0;
  it.mask = mask;
}

bool Read::nextBlock(ReadBlockIter& it) const {
  while (it.nextOp < cigarCount && it.refEnd <= it.winEnd) {
    it.kindBefore = it.kind;
    it.refBegin = it.refEnd;
    it.readBegin = it.readEnd;
    it.kindAfter = 0;
    uint32_t w = cigarOp(it.nextOp++), op = bam_cigar_op(w);
    int32_t L = static_cast<int32_t>(bam_cigar_oplen(w));
    it.kind = blockKind(op);
    if (bam_cigar_consumes_ref(op) && op != BAM_CBACK) it.refEnd += L;
    if (bam_cigar_consumes_query(op)) it.readEnd += L;
    bool coversRef = it.refEnd > it.refBegin;
    if (!(it.kind & it.mask)) continue;
    if (it.winBegin > it.refEnd) continue;
    if (coversRef && it.refEnd == it.winBegin) continue;
    bool readKind = bam_cigar_consumes_query(op);
    if (it.refBegin < it.winBegin) {
      int32_t cut = it.winBegin - it.refBegin;
      it.refBegin = it.winBegin;
      if (readKind) it.readBegin += cut;
      it.kindBefore = it.kind;
    }
    if (it.refEnd > it.winEnd) {
      int32_t cut = it.refEnd - it.winEnd;
      it.refEnd = it.winEnd;
      if (readKind) it.readEnd -= cut;
      it.kindAfter = it.kind;
      it.nextOp = cigarCount;  // the walk ends after this block
    } else if (it.nextOp < cigarCount) {
      int k = blockKind(bam_cigar_op(cigarOp(it.nextOp)));
      it.kindAfter = k ? static_cast<uint32_t>(k) : 0x80000000u;
    }
    return it.refEnd > it.refBegin || it.readEnd > it.readBegin;
  }
  return false;
}

namespace {
// Contig names live in the merged header, which reads reach through their
// read group; reads made without one have no names.
const char* mergedContigName(const ReadGroup* rg, int32_t tid) {
  if (!rg || !rg->header || tid < 0) return nullptr;
  const std::vector<Contig>& contigs = rg->header->contigs;
  return static_cast<size_t>(tid) < contigs.size() ? contigs[tid].name : nullptr;
}
}  // namespace

const char* Read::getContigName() const { return mergedContigName(readGroup, tid); }
const char* Read::getMateContigName() const { return mergedContigName(readGroup, mateTid); }

void Read::getCigarString(std::string& out) const { cigarToString(cigarCount, cigar, out); }

void Read::countClippedQuals(int& front, int& back, uint8_t minQual) const {
  CigarSoftClips clips = cigarSoftClips(cigar, cigarCount);
  const int lead = static_cast<int>(std::min<int64_t>(clips.lead, length));
  const int trail = static_cast<int>(std::min<int64_t>(clips.trail, length));
  const uint8_t* q = quals;
  front = back = 0;
  for (int i = 0; i < lead; ++i) front += q[i] >= minQual;
  for (int i = length - trail; i < length; ++i) back += q[i] >= minQual;
}

// --------------------------------------------------------------- BAMRead

namespace {
// The storage word before a BAMRead: its arena chunk, or null for the heap.
constexpr size_t kStorageWord = 16;
ReadArena::Chunk*& storageOf(void* object) {
  return *reinterpret_cast<ReadArena::Chunk**>(static_cast<char*>(object) - kStorageWord);
}
}  // namespace

// Kept out of line: inlined, the compiler pairs its malloc with the free in
// operator delete and warns about the offset pointer.
[[gnu::noinline]] void* BAMRead::operator new(size_t size) {
  void* p = std::malloc(kStorageWord + size);
  if (!p) throw std::bad_alloc();
  void* object = static_cast<char*>(p) + kStorageWord;
  storageOf(object) = nullptr;
  return object;
}

void BAMRead::operator delete(void* object) {
  if (!object) return;
  if (ReadArena::Chunk* chunk = storageOf(object)) {
    ReadArena::release(chunk);
  } else {
    std::free(static_cast<char*>(object) - kStorageWord);
  }
}

int64_t BAMRead::dataCapacity(const BamRecord& rec, bool wantIndelQuals) {
  int64_t len = rec.seqLength;
  int64_t extra = wantIndelQuals ? 2 * (len + 4) : 0;  // room for tags we may append
  return int64_t{rec.dataLength} + extra + len;        // and for the decoded bases
}

BAMRead::BAMRead(const BamRecord& rec, ReadGroup* rg, bool wantIndelQuals, int input) {
  readGroup = rg;
  inputIndex = input;
  int64_t cap = dataCapacity(rec, wantIndelQuals);
  record.data = static_cast<uint8_t*>(std::malloc(cap ? cap : 1));
  if (!record.data) throw std::bad_alloc();
  record.dataCapacity = static_cast<int32_t>(cap);
  copyRecord(rec, wantIndelQuals);
}

BAMRead::BAMRead(const BamRecord& rec, ReadGroup* rg, bool wantIndelQuals, int input, uint8_t* data,
                 int64_t capacity) {
  readGroup = rg;
  inputIndex = input;
  ownsData_ = false;
  record.data = data;
  record.dataCapacity = static_cast<int32_t>(capacity);
  copyRecord(rec, wantIndelQuals);
}

BAMRead* BAMRead::make(ReadArena& arena, const BamRecord& rec, ReadGroup* rg, bool wantIndelQuals,
                       int input) {
  constexpr size_t kObject = (sizeof(BAMRead) + 15) & ~size_t{15};
  const int64_t cap = dataCapacity(rec, wantIndelQuals);
  ReadArena::Chunk* chunk = nullptr;
  void* piece = cap >= 0 ? arena.allocate(kStorageWord + kObject + static_cast<size_t>(cap), &chunk)
                         : nullptr;
  if (!piece) return new BAMRead(rec, rg, wantIndelQuals, input);
  char* object = static_cast<char*>(piece) + kStorageWord;
  storageOf(object) = chunk;
  auto* data = reinterpret_cast<uint8_t*>(object + kObject);
  try {
    return ::new (object) BAMRead(rec, rg, wantIndelQuals, input, data, cap);
  } catch (...) {
    ReadArena::release(chunk);
    throw;
  }
}

void BAMRead::copyRecord(const BamRecord& rec, bool wantIndelQuals) {
  uint8_t* data = record.data;
  int32_t capacity = record.dataCapacity;
  record = rec;
  record.data = data;
  record.dataCapacity = capacity;
  if (rec.dataLength) std::memcpy(record.data, rec.data, rec.dataLength);
  if (wantIndelQuals) {
    adoptIndelTags();
    if (!insQualOffset) appendIndelTag("BI", insQualOffset);
    if (!delQualOffset) appendIndelTag("BD", delQualOffset);
  }
  fillReadFields(*this, record, true);
}

BAMRead::~BAMRead() {
  if (ownsData_) std::free(record.data);
}

namespace {
// Offset of the value of a BI/BD field when it is a Z string of exactly the
// read's length, else 0.
int32_t usableIndelTag(const BamRecord& r, const uint8_t* t) {
  if (!t || *t != 'Z') return 0;
  int64_t room = r.data + r.dataLength - (t + 1);
  const void* nul = std::memchr(t + 1, 0, room);
  if (!nul || static_cast<const uint8_t*>(nul) - (t + 1) != r.seqLength) return 0;
  return static_cast<int32_t>(t + 1 - r.data);
}
}  // namespace

// Keeps usable BI/BD tags and removes unusable ones, so that a tag we add in
// their place is the only one of its name. Offsets are taken after every
// removal, since a removal moves the bytes behind it.
void BAMRead::adoptIndelTags() {
  for (const char* tag : {"BI", "BD"}) {
    for (uint8_t* t = bam_aux_find(record, tag); t && !usableIndelTag(record, t);
         t = bam_aux_find(record, tag))
      bam_aux_delete(record, t);
  }
  insQualOffset = usableIndelTag(record, bam_aux_find(record, "BI"));
  delQualOffset = usableIndelTag(record, bam_aux_find(record, "BD"));
}

void BAMRead::appendIndelTag(const char tag[2], int32_t& offset) {
  int32_t len = record.seqLength;
  uint8_t* p = record.data + record.dataLength;
  p[0] = tag[0];
  p[1] = tag[1];
  p[2] = 'Z';
  std::memset(p + 3, 'N', len);
  p[3 + len] = 0;
  offset = record.dataLength + 3;
  record.dataLength += len + 4;
  record.auxLength += len + 4;
}

const char* BAMRead::getBases() {
  if (!bases) {
    char* area = reinterpret_cast<char*>(record.data + record.dataLength);
    bam_get_bases(record, area, 0);
    bases = area;
  }
  return bases;
}

char* BAMRead::indelQuals(const char tag[2], int32_t offset) {
  if (!offset) offset = usableIndelTag(record, bam_aux_find(record, tag));
  if (offset) return reinterpret_cast<char*>(record.data + offset);
  return defaultIndelQuals(length);
}

char* BAMRead::getInsQuals() { return indelQuals("BI", insQualOffset); }
char* BAMRead::getDelQuals() { return indelQuals("BD", delQualOffset); }

void BAMRead::addIndelQualTags() {
  if (insQualOffset && delQualOffset) return;
  // Usable tags carried by the record are adopted, so the read never ends up
  // with two tags of one name.
  adoptIndelTags();
  int64_t len = record.seqLength;
  int64_t newLength = record.dataLength + (insQualOffset ? 0 : len + 4) + (delQualOffset ? 0 : len + 4);
  if (record.dataCapacity < newLength + len) {
    // A block in the read's arena piece cannot grow there: it moves to the
    // heap.
    void* p = ownsData_ ? std::realloc(record.data, newLength + len) : std::malloc(newLength + len);
    if (!p) throw std::bad_alloc();
    if (!ownsData_) std::memcpy(p, record.data, record.dataLength);
    ownsData_ = true;
    record.data = static_cast<uint8_t*>(p);
    record.dataCapacity = static_cast<int32_t>(newLength + len);
  }
  if (!insQualOffset) appendIndelTag("BI", insQualOffset);
  if (!delQualOffset) appendIndelTag("BD", delQualOffset);
  int32_t keepTid = tid, keepMateTid = mateTid;
  uint16_t keepFlag = flag;
  fillReadFields(*this, record, false);
  // Renumbered contigs and changed flags belong to the read, not the copy.
  tid = keepTid;
  mateTid = keepMateTid;
  flag = keepFlag;
}

// The fixed fields toRecord writes: the read's own contig ids and flags
// over the copy's other fields.
void BAMRead::copyCore(BamRecord& t) const {
  t.tid = tid;
  t.pos = record.pos;
  t.bin = record.bin;
  t.mapq = record.mapq;
  t.nameLength = record.nameLength;
  t.flag = flag;
  t.cigarCount = record.cigarCount;
  t.seqLength = record.seqLength;
  t.mateTid = mateTid;
  t.matePos = record.matePos;
  t.insertSize = record.insertSize;
  t.auxLength = record.auxLength;
  t.dataLength = record.dataLength;
}

bool BAMRead::recordView(BamRecord& view) {
  // A PG tag is dropped on the way out, which takes a copy.
  if (!withoutPgTag_ && bam_aux_find(record, "PG")) return false;
  copyCore(view);
  view.data = record.data;
  view.dataCapacity = 0;  // not the view's to grow or free
  return true;
}

void BAMRead::toRecord(BamRecord& t) {
  copyCore(t);
  if (!t.data || t.dataCapacity < record.dataLength) {
    std::free(t.data);
    t.data = static_cast<uint8_t*>(std::malloc(record.dataLength ? record.dataLength : 1));
    if (!t.data) throw std::bad_alloc();
    t.dataCapacity = record.dataLength;
  }
  std::memcpy(t.data, record.data, record.dataLength);
  bam_aux_remove_pg(t);
}
