/*
 * Reads and writes BAM files through a compressed stream and walks their records window by window
 * with the help of an index. Reading starts with the header, which leaves the stream at the first
 * record; each record is then decoded and checked, and the check also leaves its end and tag
 * offsets in the handle, where the cursor picks them up before the next read. The cursor turns a
 * window into chunks of the file, seeks to them in turn and passes over records outside the
 * window. It moves the stream of its handle, so a second independent walk needs a clone().
 */
#include "readdata/bam/bam_impl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/error.h"
#include "base/error_format.h"
#include "base/input_file.h"
#include "base/message.h"
#include "readdata/bam/bam_format.h"
#include "readdata/bam/bam_index.h"
#include "readdata/stream/bgzf_handle.h"

namespace {

std::string streamError(BGZFHandle* s) { return std::string(s->error_string()); }

template <typename T>
T loadLE(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void storeLE(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Every failure of the file leaves through here: the line that says what
// went wrong, and for damaged or unwritable files the short category text
// ("file read error") as what().
[[noreturn]] void fail(ErrorKind kind, const std::string& detail, const char* summary = "") {
  throw ComponentError(kind, "BAM", detail, summary);
}

}  // namespace

BAMImpl::BAMImpl(const std::string& p) : BAMHandle(p, "BAM") {}

// close() throws when the last write fails and a destructor must not, so the failure is reported
// here and goes no further.
BAMImpl::~BAMImpl() {
  BamHeaderPtr(header).reset();
  header = nullptr;
  try {
    close();
  } catch (const std::exception& e) {
    // Callers that need the outcome call close() themselves.
    report_error(e, message_stream());
  }
}

int BAMImpl::open(const std::string& mode) {
  // Reading a directory "succeeds" until the first read; say what it is.
  if (!mode.empty() && mode[0] == 'r' && fileKindOf(path) == FileKind::directory)
    fail(ErrorKind::input, format_text("Failed to open %s: %s\n", path.c_str(), std::strerror(EISDIR)));
  delete stream;
  stream = new BGZFHandle();
  int r = stream->openFile(path.c_str(), mode.c_str());
  if (r < 0) {
    // The message is copied out first because the stream that supplies it is deleted on the next
    // line.
    std::string err = streamError(stream);
    delete stream;
    stream = nullptr;
    fail(mode.rfind('r', 0) == 0 ? ErrorKind::input : ErrorKind::output,
         format_text("Failed to open %s: %s\n", path.c_str(), err.c_str()));
  }
  return r;
}

int BAMImpl::close() {
  if (!stream) return 0;
  // The stream is deleted and cleared before the throw, so a later close(), the destructor's
  // included, finds nothing to do and does not report the same failure twice.
  int r = stream->close();
  std::string err = r < 0 ? streamError(stream) : "";
  delete stream;
  stream = nullptr;
  if (r < 0) fail(ErrorKind::output, format_text("Failed to write to %s: %s\n", path.c_str(), err.c_str()));
  return 0;
}

// The copy reads through its own duplicated stream but borrows the index, so this handle has to
// outlive the copy's use of it. The header is not handed over.
BAMHandle* BAMImpl::clone() {
  if (!stream) return nullptr;
  IOHandle* d = stream->dup();
  auto* bd = dynamic_cast<BGZFHandle*>(d);
  if (!bd || bd->error()) {
    std::string err = bd ? streamError(bd) : streamError(stream);
    delete d;
    fail(ErrorKind::input, format_text("Failed to re-open %s: %s\n", path.c_str(), err.c_str()));
  }
  auto* c = new BAMImpl(path);
  c->stream = bd;
  c->index = index;  // shared: only this handle owns it
  return c;
}

int BAMImpl::flushBlocks(thread_coop* pool, BamBlockCallback cb, void* arg) {
  if (!stream) return 0;
  return stream->flushBlocks(pool, cb, arg);
}

// A short read counts as failure just as a stream error does; zero bytes succeed without touching
// the stream.
bool BAMImpl::readExact(void* buf, int64_t n) {
  return n == 0 || stream->read(buf, n) == n;
}

// Reads `n` bytes into `out` in bounded pieces, so that a length claimed by
// a damaged header costs no more memory than the file actually holds.
static bool readInPieces(BGZFHandle* s, std::string& out, int64_t n) {
  out.clear();
  char buf[65536];
  while (n > 0) {
    // A length of 100000 is read as 65536 and then 34464 bytes; a file that ends earlier stops the
    // loop at the first short piece.
    int64_t want = std::min<int64_t>(n, sizeof buf);
    int64_t got = s->read(buf, want);
    if (got != want) return false;
    out.append(buf, got);
    n -= got;
  }
  return true;
}

// Rewinds, then parses text and contig list, leaving the stream at the first record. The member
// `header` is set as the very last step, so a throw on the way leaves it as it was.
int BAMImpl::readHeader() {
  if (!stream) fail(ErrorKind::input, format_text("Failed to read file %s: %s\n", path.c_str(), "not open"));
  if (stream->seek(0, 0) < 0)
    fail(ErrorKind::input,
         format_text("Failed to rewind file %s: %s\n", path.c_str(), streamError(stream).c_str()),
         "file seek error");
  auto readFail = [&]() {
    // A short read with no stream error behind it means that the data simply ended too early.
    std::string err = stream->error() ? streamError(stream) : "truncated file";
    fail(ErrorKind::input, format_text("Failed to read file %s: %s\n", path.c_str(), err.c_str()),
         "file read error");
  };
  auto formatFail = [&]() {
    fail(ErrorKind::input, format_text("Invalid BAM header from file %s\n", path.c_str()),
         "file format error");
  };
  uint8_t magic[4];
  int64_t n = stream->read(magic, 4);
  // A stream error is a read failure, while a file too short to hold the magic is reported as not
  // being BAM.
  if (n < 0) readFail();
  if (n < 4 || std::memcmp(magic, kBamMagic, 4) != 0) formatFail();
  auto* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  // Owned by a guard until complete, so a throw frees the partial header.
  BamHeaderPtr guard(h);
  uint8_t word[4];
  if (!readExact(word, 4)) readFail();
  int32_t lText = loadLE<int32_t>(word);
  if (lText < 0) formatFail();
  std::string text;
  if (!readInPieces(stream, text, lText)) readFail();
  h->textLength = static_cast<uint32_t>(lText);
  // The extra zeroed byte terminates the text, since the stored length need not include a NUL.
  h->text = static_cast<char*>(std::calloc(text.size() + 1, 1));
  if (!h->text) throw std::bad_alloc();
  std::memcpy(h->text, text.data(), text.size());
  if (!readExact(word, 4)) readFail();
  int32_t nRef = loadLE<int32_t>(word);
  if (nRef < 0) formatFail();
  // Arrays grow with the references actually read, never from nRef alone.
  std::vector<char*> names;
  std::vector<uint32_t> lengths;
  auto freeNames = [&]() {
    for (char* s : names) std::free(s);
  };
  try {
    std::string name;
    for (int32_t i = 0; i < nRef; ++i) {
      if (!readExact(word, 4)) readFail();
      int32_t lName = loadLE<int32_t>(word);
      // The stored length counts the terminating NUL, so "chr1" has 5 and zero is malformed.
      if (lName <= 0) formatFail();
      if (!readInPieces(stream, name, lName)) readFail();
      if (name.back() != '\0' || std::memchr(name.data(), 0, lName) != name.data() + lName - 1)
        formatFail();
      // Reading the contig length before the name is copied means that a failed read leaves no
      // copy outside `names`, the list the handler frees.
      if (!readExact(word, 4)) readFail();
      char* copy = static_cast<char*>(std::malloc(lName));
      if (!copy) throw std::bad_alloc();
      std::memcpy(copy, name.data(), lName);
      names.push_back(copy);
      lengths.push_back(loadLE<uint32_t>(word));
    }
  } catch (...) {
    freeNames();
    throw;
  }
  h->targetCount = nRef;
  // At least one element is asked for, because calloc may answer null for zero and that would pass
  // for lack of memory below.
  h->targetNames = static_cast<char**>(std::calloc(std::max<size_t>(nRef, 1), sizeof(char*)));
  h->targetLengths = static_cast<uint32_t*>(std::calloc(std::max<size_t>(nRef, 1), sizeof(uint32_t)));
  if (!h->targetNames || !h->targetLengths) {
    freeNames();
    throw std::bad_alloc();
  }
  // The header now holds the same name pointers, so freeNames() must not run from here on.
  std::copy(names.begin(), names.end(), h->targetNames);
  std::copy(lengths.begin(), lengths.end(), h->targetLengths);
  if (stream->error()) readFail();
  header = guard.release();
  return 0;
}

std::string bam_header_bytes(const BamHeader& h) {
  std::string out(kBamMagic, 4);
  auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put32(h.textLength);
  if (h.textLength) out.append(h.text, h.textLength);
  put32(static_cast<uint32_t>(h.targetCount));
  for (int32_t i = 0; i < h.targetCount; ++i) {
    // The length includes the NUL, which is written too: "chr1" takes 4 + 5 + 4 = 13 bytes with
    // its two integers.
    uint32_t l = static_cast<uint32_t>(std::strlen(h.targetNames[i]) + 1);
    put32(l);
    out.append(h.targetNames[i], l);
    put32(h.targetLengths[i]);
  }
  return out;
}

int BAMImpl::writeHeader() {
  const std::string out = bam_header_bytes(*header);
  bool ok = stream && stream->write(out.data(), static_cast<int64_t>(out.size())) ==
                          static_cast<int64_t>(out.size());
  if (!ok || stream->flush() < 0) failWrite();
  return 0;
}

// Parses the header only to get the stream past it. The result is thrown away and the earlier
// header put back, on failure as well, so pointers obtained from getHeader() stay valid.
int BAMImpl::skipHeader() {
  BamHeader* kept = header;
  header = nullptr;
  int r;
  try {
    r = readHeader();
  } catch (...) {
    header = kept;
    throw;
  }
  BamHeaderPtr(header).reset();  // the one just read
  header = kept;
  return r;
}

// Puts the stream at the first unplaced record. An exact offset from the index is used directly,
// an exact but negative one means starting right after the header, and an inexact one is only
// where the scan below begins. Returns a negative value without a BamIndex or when a seek fails.
int BAMImpl::seekNoCoor() {
  auto* idx = dynamic_cast<BamIndex*>(index);
  if (!idx) return -1;
  auto [offset, exact] = idx->getNoCoorOffset(0);
  if (exact && offset < 0) return skipHeader();
  if (exact) return static_cast<int>(stream->seek(offset, 0));
  int64_t r = stream->seek(offset, 0);
  if (r < 0) return static_cast<int>(r);
  // No statistics bin: scan forward past the last placed record.
  int64_t resume = offset;
  // `resume` moves past a record only once that record has proved to be placed, so when the loop
  // stops at an unplaced one it still names that record's start.
  BamRecord* rec = nullptr;
  try {
    while (readRecord(&rec) > 0 && rec->tid >= 0) resume = tell();
  } catch (...) {
    bam_record_destroy(rec);
    throw;
  }
  bam_record_destroy(rec);
  return static_cast<int>(stream->seek(resume, 0));
}

void BAMImpl::failRecord() {
  fail(ErrorKind::input, format_text("Failed to read from %s: corrupted or truncated\n", path.c_str()),
       "file read error");
}

void BAMImpl::failWrite() {
  fail(ErrorKind::output,
       format_text("Failed to write to %s: %s\n", path.c_str(),
                   stream ? streamError(stream).c_str() : "not open"),
       "file write error");
}

namespace {

// The fixed fields after block_size (at c) into r.
void loadCore(const uint8_t* c, BamRecord& r) {
  r.tid = loadLE<int32_t>(c);
  r.pos = loadLE<int32_t>(c + 4);
  // Three fields share one word: 0x12493C05 gives bin 0x1249 (4681), mapq 0x3C (60) and name
  // length 5. The narrowing casts drop the higher bits.
  uint32_t binMqNl = loadLE<uint32_t>(c + 8);
  r.bin = static_cast<uint16_t>(binMqNl >> 16);
  r.mapq = static_cast<uint8_t>(binMqNl >> 8);
  r.nameLength = static_cast<uint8_t>(binMqNl);
  uint32_t flagNc = loadLE<uint32_t>(c + 12);
  r.flag = static_cast<uint16_t>(flagNc >> 16);
  r.cigarCount = static_cast<uint16_t>(flagNc);
  r.seqLength = loadLE<int32_t>(c + 16);
  r.mateTid = loadLE<int32_t>(c + 20);
  r.matePos = loadLE<int32_t>(c + 24);
  r.insertSize = loadLE<int32_t>(c + 28);
}

}  // namespace

// Returns the bytes consumed, block_size included, or 0 at the end of the file; damage throws. A
// null record is allocated here and a given one has its buffer reused, so the caller must destroy
// it once at the end, also after a throw.
int BAMImpl::readRecord(BamRecord** recp) {
  if (!*recp) *recp = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  if (!*recp) throw std::bad_alloc();
  BamRecord& r = **recp;
  int32_t blockSize = 0;
  // Most records lie wholly inside the loaded block: they are taken from it
  // in place, with one copy of their data block. The others (and every
  // failure) go through the reads below, which also tell a truncated file
  // from its end.
  const char* at = nullptr;
  const int64_t avail = stream->peek(&at);
  if (avail >= 4 + kBamCoreSize) {
    const auto* b = reinterpret_cast<const uint8_t*>(at);
    blockSize = loadLE<int32_t>(b);
    // The sum is made in 64 bits because a damaged size near the 32-bit limit would overflow. The
    // maximum block size needs no test here, since the size is bounded by what is already loaded.
    if (blockSize >= kBamCoreSize && int64_t{blockSize} + 4 <= avail) {
      const int32_t dataLength = blockSize - kBamCoreSize;
      if (!bam_record_reserve(r, dataLength)) failRecord();
      loadCore(b + 4, r);
      if (dataLength) std::memcpy(r.data, b + 4 + kBamCoreSize, static_cast<size_t>(dataLength));
      // `at` points into the stream's own block, so the bytes are given up only after they have
      // been copied. Falling through without this call lets the reads below start at the same
      // record.
      stream->take(static_cast<size_t>(blockSize) + 4);
      return finishRecord(r, dataLength, blockSize);
    }
  }
  // block_size and the fixed fields in one read: a stream that ends before
  // all 36 bytes is truncated unless it ends before the first.
  uint8_t core[4 + kBamCoreSize];
  int64_t n = stream->read(core, sizeof core);
  if (n == 0) return 0;
  // With fewer than four bytes there is no block_size to decode; the 0 put in its place is below
  // the minimum and fails the test that follows.
  blockSize = n >= 4 ? loadLE<int32_t>(core) : 0;
  if (n != static_cast<int64_t>(sizeof core) || blockSize < kBamCoreSize ||
      blockSize > kBamMaxBlockSize)
    failRecord();
  loadCore(core + 4, r);
  int32_t dataLength = blockSize - kBamCoreSize;
  // The block grows with the bytes actually read (doubling from 64 KiB), so
  // a damaged block_size costs no more memory than the file holds.
  for (int32_t got = 0; got < dataLength;) {
    // A data block of 200000 bytes arrives as 65536, 65536 and 68928: each piece is at most as
    // large as what has already been read, or 64 KiB if that is more.
    int32_t piece = std::min(dataLength - got, std::max(got, int32_t{1} << 16));
    if (!bam_record_reserve(r, int64_t{got} + piece)) failRecord();
    if (!readExact(r.data + got, piece)) failRecord();
    got += piece;
  }
  return finishRecord(r, dataLength, blockSize);
}

int BAMImpl::finishRecord(BamRecord& r, int32_t dataLength, int32_t blockSize) {
  r.dataLength = dataLength;
  // What the name, CIGAR, bases and qualities leave of the block belongs to the tags. A negative
  // remainder means the fixed fields claim more than the block holds, and is marked with -1.
  int64_t aux = dataLength - bam_record_core_data_size(r);
  r.auxLength = aux >= 0 && r.seqLength >= 0 ? static_cast<int32_t>(aux) : -1;
  // Without a header the contig count is passed as -1, for unknown. The three members filled here
  // describe this record alone and are overwritten by the next read.
  if (bam_record_check(r, header ? header->targetCount : -1, &lastRgOffset_, &lastEnd_, &lastPgOffset_))
    failRecord();
  return blockSize + 4;
}

// The reverse of loadCore, with block_size in front; `core` must have room for 36 bytes. The data
// length comes from `n` and not from the record.
void bam_record_core_bytes(const BamRecord& r, int32_t n, uint8_t* core) {
  storeLE<int32_t>(core, n + kBamCoreSize);
  uint8_t* c = core + 4;
  storeLE<int32_t>(c, r.tid);
  storeLE<int32_t>(c + 4, r.pos);
  // Widening before the shift matters: a 16-bit bin would be promoted to a signed int, and one of
  // 0x8000 or more would not fit after moving up 16 bits.
  storeLE<uint32_t>(c + 8, uint32_t{r.bin} << 16 | uint32_t{r.mapq} << 8 | r.nameLength);
  storeLE<uint32_t>(c + 12, uint32_t{r.flag} << 16 | r.cigarCount);
  storeLE<int32_t>(c + 16, r.seqLength);
  storeLE<int32_t>(c + 20, r.mateTid);
  storeLE<int32_t>(c + 24, r.matePos);
  storeLE<int32_t>(c + 28, r.insertSize);
}

// Writes the record's fixed fields with the `n` bytes at `data`, which need not be its own.
// Returns -1 on failure and leaves the throwing to the caller.
int BAMImpl::writeRawRecord(const BamRecord& r, int32_t n, const uint8_t* data) {
  int32_t blockSize = n + kBamCoreSize;
  if (stream->flushTry(int64_t{n} + 4 + kBamCoreSize) < 0) return -1;
  uint8_t core[4 + kBamCoreSize];
  bam_record_core_bytes(r, n, core);
  if (stream->write(core, sizeof core) != static_cast<int64_t>(sizeof core)) return -1;
  if (n && stream->write(data, n) != n) return -1;
  if (stream->error()) return -1;
  return blockSize + 4;
}

int BAMImpl::writeRecord(const BamRecord& rec) {
  int r = stream ? writeRawRecord(rec, rec.dataLength, rec.data) : -1;
  if (r < 0) failWrite();
  return r;
}

int64_t BAMImpl::tell() { return stream ? stream->seek(0, 1) : 0; }

int BAMImpl::flush() {
  if (stream && stream->flush() < 0)
    fail(ErrorKind::output,
         format_text("Failed to flush file %s: %s\n", path.c_str(), streamError(stream).c_str()),
         "file write error");
  return 0;
}

void BAMImpl::setIndex(BamIndexBase* idx) {
  BAMHandle::setIndex(idx);
  // A contig too long for the index is refused here, before a region is looked up.
  if (!BamIndex::checkContigLengths(header))
    fail(ErrorKind::input, error_format("Failed to create bam index, contig length out of range\n"));
}

uint64_t BAMImpl::getIndexedReadCount() {
  auto* idx = dynamic_cast<BamIndex*>(index);
  return idx ? idx->getIndexedReadCount() : 0;
}

// -1 stands for no usable index, so it cannot be mistaken for a contig without reads; the total
// above answers 0 in that case.
int64_t BAMImpl::getIndexedContigReadCount(int32_t tid) {
  auto* idx = dynamic_cast<BamIndex*>(index);
  return idx ? idx->contigReadCount(tid) : -1;
}

// Other files use BGZF as well, so the container test alone is not enough and the first four
// decompressed bytes decide. A file that cannot be opened gives false and not an exception.
bool bam_file_is_bam(const std::string& path) {
  if (!BGZFHandle::isBgzf(path.c_str())) return false;
  BGZFHandle h;
  if (h.openFile(path.c_str(), "r") < 0) return false;
  uint8_t magic[4];
  bool ok = h.read(magic, 4) == 4 && std::memcmp(magic, kBamMagic, 4) == 0;
  h.close();
  return ok;
}

// ------------------------------------------------------------ the cursor

namespace {

// "contig:pos" with the 1-based position, as a user finds the read.
std::string recordPlace(const BamHeader* h, int32_t tid, int64_t pos) {
  // Position 99 on a contig the header does not know, say number 30, is shown as "#30:100".
  std::string contig = tid < 0 ? "*"
                       : h && tid < h->targetCount ? h->targetNames[tid]
                                                   : "#" + std::to_string(tid);
  return contig + ":" + std::to_string(pos + 1);
}

}  // namespace

// Throws for a record whose place cannot be right and otherwise remembers it for the next
// comparison. On a contig of length 1000, positions 0 to 999 pass; two reads at the same position
// are in order. The plain `tid` is the cursor's own, negative while it walks the unplaced reads.
void BAMImpl::FetchState::checkPlacement(const BamRecord& r) {
  const BamHeader* h = handle->header;
  std::string fault;
  if (r.tid >= 0 && r.pos < 0) {
    fault = "has a negative position";
  } else if (r.tid >= 0 && h && r.tid < h->targetCount && r.pos >= int64_t{h->targetLengths[r.tid]}) {
    fault = "lies past the end of its contig (length " + std::to_string(h->targetLengths[r.tid]) + ")";
  } else if (r.tid >= 0 && tid < 0) {
    fault = "is not sorted: it lies among the unplaced reads";
  } else if (hasPrevious && r.tid >= 0 &&
             (r.tid < prevTid || (r.tid == prevTid && r.pos < prevPos))) {
    fault = "is not sorted: it follows a read at " + recordPlace(h, prevTid, prevPos);
  }
  if (!fault.empty())
    throw std::runtime_error(handle->path + ": read " + bam_record_name(r) + " at " +
                             recordPlace(h, r.tid, r.pos) + " " + fault);
  hasPrevious = true;
  prevTid = r.tid;
  prevPos = r.pos;
}

void BAMImpl::FetchState::seek(int newTid, int newBeg, int newEnd, int newMinStart) {
  if (!handle) return;
  auto* idx = dynamic_cast<BamIndex*>(handle->index);
  if (!idx)
    fail(ErrorKind::input, format_text("Index not loaded for BAM file %s\n", handle->path.c_str()),
         "bam seek error");
  if (newTid < 0) {
    // A cursor already among the unplaced reads keeps its place and its record; only one coming
    // from a contig has to jump.
    bool onContig = tid >= 0;
    tid = newTid;
    beg = end = minStart = 0;
    chunkIndex = -1;
    if (!onContig) return;
    if (handle->seekNoCoor() < 0) {
      auto* impl = static_cast<BAMImpl*>(handle);
      std::string detail;
      if (impl->stream && impl->stream->error())
        detail = format_text("Failed to read from %s: %s\n", handle->path.c_str(),
                             streamError(impl->stream).c_str());
      fail(ErrorKind::input, detail + "Cannot skip to unmapped reads\n", "bam seek error");
    }
    hasPrevious = false;
    if (!readNext()) release();
    return;
  }
  // Holds when, say, window 0 to 1000 is followed on the same contig by 1000 to 2000 with minStart
  // 1000. Reads starting before 1000 are then unwanted, so the index need not be asked again.
  bool continues = newTid == tid && newMinStart == end && newMinStart == newBeg && lastOffset > 0;
  const BamHeader* h = handle->header;
  // A window that reaches the end of the contig is left open, and the next contig or the unplaced
  // reads end it.
  if (h && newTid < h->targetCount && int64_t{newEnd} >= int64_t{h->targetLengths[newTid]})
    newEnd = INT32_MAX;
  if (continues) {
    // The window continues the previous one: read on from the last record.
    chunks.assign(1, {static_cast<uint64_t>(lastOffset), ~uint64_t{0}});
  } else {
    chunks.clear();
    idx->query(newTid, newBeg, newEnd, chunks);
    int64_t first = newBeg <= 0 ? idx->contigFirstOffset(newTid) : -1;
    // The start is only moved back, to the contig's first record, and not forward.
    if (first >= 0 && !chunks.empty() && static_cast<uint64_t>(first) < chunks[0].first)
      chunks[0].first = static_cast<uint64_t>(first);
    // Zero rules out continuing from here until a record of this window has been accepted.
    lastOffset = 0;
  }
  tid = newTid;
  beg = newBeg;
  end = newEnd;
  minStart = newMinStart;
  // seekOffset() steps forward before it looks, so -1 makes it begin with chunk 0.
  chunkIndex = -1;
  if (!seekOffset()) release();
}

bool BAMImpl::FetchState::seekOffset() {
  ++chunkIndex;
  if (chunkIndex >= static_cast<int32_t>(chunks.size())) return false;
  auto* impl = static_cast<BAMImpl*>(handle);
  uint64_t at = chunks[chunkIndex].first;
  if (impl->stream->seek(static_cast<int64_t>(at), 0) < 0) {
    // Ending the region here would lose its remaining records unnoticed.
    fail(ErrorKind::input,
         format_text("Error to set file offset %ld\nFailed to read from %s: %s\n", static_cast<long>(at >> 16),
                     handle->path.c_str(), streamError(impl->stream).c_str()),
         "bam seek error");
  }
  // After a jump the last record read is no longer the neighbour of the next one, so the order
  // check starts afresh.
  hasPrevious = false;
  return nextInRegion();
}

bool BAMImpl::FetchState::readNext() {
  // Cleared before the read so that a failed one does not leave the former record's tag offsets
  // behind. The origin must also be taken first, while the stream still stands at the record's
  // start.
  rgOffset = pgOffset = kAuxUnknown;
  recordOrigin = handle->tell();
  if (handle->readRecord(&record) <= 0) return false;
  rgOffset = static_cast<BAMImpl*>(handle)->lastRgOffset();
  pgOffset = static_cast<BAMImpl*>(handle)->lastPgOffset();
  checkPlacement(*record);
  return true;
}

bool BAMImpl::FetchState::nextInRegion() {
  for (;;) {
    if (chunkIndex < 0 || chunkIndex >= static_cast<int32_t>(chunks.size())) return false;
    if (static_cast<uint64_t>(handle->tell()) >= chunks[chunkIndex].second) {
      // The last record read already starts at or past the window's end, so in a sorted file the
      // later chunks have nothing to add.
      if (record && record->pos >= end) return false;
      return seekOffset();
    }
    rgOffset = pgOffset = kAuxUnknown;
    recordOrigin = handle->tell();
    if (handle->readRecord(&record) <= 0) return false;
    rgOffset = static_cast<BAMImpl*>(handle)->lastRgOffset();
    pgOffset = static_cast<BAMImpl*>(handle)->lastPgOffset();
    const BamRecord& r = *record;
    checkPlacement(r);
    // Unplaced records (tid -1) follow every contig: they end the region.
    if (r.tid >= 0 && r.tid < tid) continue;
    // Lower contigs were passed over above, so this is a later contig or an unplaced read.
    if (r.tid != tid) return false;
    // Where the record's span ends (at least one base past pos), from the
    // end the record check found.
    const int64_t alignEnd = static_cast<BAMImpl*>(handle)->lastEnd();
    // A read with an empty span at 100 gets the end 101 and so still overlaps a window that begins
    // at 100.
    const int64_t e = alignEnd == r.pos ? int64_t{r.pos} + 1 : alignEnd;
    if (r.pos >= end) return false;
    // With beg 1000, a read whose exclusive end is 1000 is passed over and one ending at 1001
    // overlaps. Setting minStart to 1000 as well drops that one too if it starts earlier, so
    // adjoining windows do not both deliver it.
    if (e <= beg || r.pos < minStart) continue;
    if (r.pos >= beg) chunks.resize(chunkIndex + 1);
    // This is the position just after the accepted record, where a continuing window takes up
    // reading.
    lastOffset = handle->tell();
    return true;
  }
}
