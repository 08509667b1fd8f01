/*
 * Gives a realigned read its new CIGAR, start and edit distance, and writes the result into a BAM
 * record. A caller fills newCigar, lets confirmChange judge it and settle newStart, then runs
 * computeEditDistance before buildRecord, which copies editDistance into the NM tag. The built
 * record is cached in record_ until confirmChange drops it or the caller takes it over, so changes
 * made after a build do not show in it. The other functions copy a read into a record with spare
 * room and print a record as text.
 */
#include "algo/preprocess/realign/aligned_read.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "readdata/align/cigar_cursor.h"
#include "readdata/reads/read.h"

namespace {

bool isClip(const CigarCursor& c) { return c.kind() & kCigarClipKinds; }

BamRecordPtr newRecord() {
  auto* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  if (!r) throw std::bad_alloc();
  *r = BamRecord{};
  return BamRecordPtr(r);
}

void addTag(BamRecord& r, const char tag[2], char type, int length, const void* value) {
  if (bam_aux_add_tag(r, tag, type, length, value) != 0) throw std::bad_alloc();
}

void removeTag(BamRecord& r, const char tag[2]) {
  if (uint8_t* t = bam_aux_find(r, tag)) bam_aux_delete(r, t);
}

}  // namespace

// Only a BAMRead gets its block up front, sized to its current data plus the spare bytes; for
// other reads toRecord starts from an empty record.
BamRecordPtr copyReadRecord(Read& read) {
  // MQ takes 4 bytes, MC 4 and its CIGAR text; an input MC makes room too.
  constexpr int32_t kMateFieldRoom = 32;
  BamRecordPtr record = newRecord();
  if (const auto* bam = dynamic_cast<const BAMRead*>(&read)) {
    const int32_t size = bam->getRecord().dataLength + kMateFieldRoom;
    record->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (!record->data) throw std::bad_alloc();
    record->dataCapacity = size;
  }
  read.toRecord(*record);
  return record;
}

AlignedRead::AlignedRead(Read* r, uint32_t start, uint32_t end)
    : read(r), clipStart(start), clipEnd(end), mappingQuality(r->mapq) {}

AlignedRead::~AlignedRead() = default;

// Keeps the run between the clips: 5S90M5S gives 90M. A read that is all clips leaves newCigar
// empty, which confirmChange turns down.
void AlignedRead::setUnclippedCigar() {
  newCigar.clear();
  newCigar.reserve(read->cigarCount);
  CigarCursor c(read->cigar, read->cigarCount, read->pos);
  while (!c.done() && isClip(c)) c.next();
  for (; !c.done() && !isClip(c); c.next()) newCigar.push_back(static_cast<CigarElement>(c.word()));
}

// Puts the read's own clips back around an alignment of its unclipped part: for a read of 5S90M5S,
// 40M2D50M becomes 5S40M2D50M5S. With both clip lengths 0 the CIGAR is taken as it is. Do not pass
// newCigar itself when there are clips, since it is cleared before being copied.
void AlignedRead::setCigar(const Cigar& cigar) {
  if (clipStart == 0 && clipEnd == 0) {
    newCigar = cigar;
    return;
  }
  newCigar.clear();
  CigarCursor c(read->cigar, read->cigarCount, read->pos);
  for (; !c.done() && isClip(c); c.next()) newCigar.push_back(static_cast<CigarElement>(c.word()));
  newCigar.insert(newCigar.end(), cigar.begin(), cigar.end());
  while (!c.done() && !isClip(c)) c.next();
  for (; !c.done() && isClip(c); c.next()) newCigar.push_back(static_cast<CigarElement>(c.word()));
}

// An unchanged CIGAR is no change, whatever newStart says. A false result leaves newCigar filled,
// and buildRecord would still apply it.
bool AlignedRead::confirmChange(int32_t maxMove) {
  record_.reset();
  if (newCigar.empty()) return false;
  if (static_cast<int32_t>(newCigar.size()) == read->cigarCount) {
    bool same = true;
    for (int i = 0; same && i < read->cigarCount; ++i)
      same = static_cast<uint32_t>(newCigar[i]) == read->cigarOp(i);
    if (same) return false;
  }
  if (newStart == -1) {
    newStart = read->pos;
    return true;
  }
  // Both limits are inclusive: with maxMove 200 a read at 1000 may land from 800 to 1200. The sums
  // are 64-bit so that they cannot overflow.
  return int64_t{newStart} + maxMove >= read->pos && int64_t{newStart} <= int64_t{read->pos} + maxMove;
}

void AlignedRead::computeEditDistance(const char* reference, int32_t referenceStart) {
  editDistance = 0;
  if (newCigar.empty()) return;
  const char* bases = read->getBases();
  const int64_t textLength = static_cast<int64_t>(std::strlen(reference));
  // Offset of the alignment in the text: a start of 1050 against text from 1000 gives 50.
  const int64_t start = int64_t{newStart == -1 ? read->pos : newStart} - referenceStart;
  // Reading before the text would compare bases that are not there.
  if (start < 0)
    throw std::invalid_argument(std::string("AlignedRead: reference text starts at ") +
                                std::to_string(referenceStart + 1) + ", after read " +
                                read->name + " at " + std::to_string(start + referenceStart + 1));
  // Text indexes (the cursor's reference positions) against read offsets.
  int64_t count = 0;
  const int last = static_cast<int>(newCigar.size()) - 1;
  for (CigarCursor c = newCigar.cursor(start, 0); !c.done(); c.next()) {
    const int64_t r = c.ref(), q = c.read(), len = c.length();
    switch (c.kind()) {
      case kCigarMatch:
        // Positions past the end of the text or of the read are skipped, not counted as
        // mismatches.
        for (int64_t j = 0; j < len; ++j)
          if (r + j < textLength && q + j < read->length && reference[r + j] != bases[q + j]) ++count;
        break;
      case kCigarInsertion:
        count += len;
        break;
      case kCigarDeletion:
        // A deletion that is the first or last element adds nothing: 2D90M counts 0, 40M2D50M
        // counts 2.
        if (c.index() > 0 && c.index() < last) count += len;
        break;
      default:
        break;
    }
  }
  editDistance = static_cast<int32_t>(count);
}

// With release the caller owns the record and the next call builds a new one; otherwise it stays
// owned here. An empty newCigar gives a plain copy of the read.
BamRecord* AlignedRead::buildRecord(bool release) {
  if (!record_) {
    BamRecordPtr out = newRecord();
    BamRecord& rec = *out;
    read->toRecord(rec);
    if (!newCigar.empty()) {
      BamRecord old = rec;  // core fields of the read
      const int32_t oldPos = old.pos;
      std::string oldCigar;
      cigarToString(old.cigarCount, bam_record_cigar(old), oldCigar);
      // What follows the CIGAR (bases, qualities, tags) moves unchanged. With 300 data bytes, a
      // name of 8 and 3 elements, rest is 280; 5 new elements then need 308.
      const int64_t rest = old.dataLength - old.nameLength - 4 * int64_t{old.cigarCount};
      const int64_t need = old.nameLength + 4 * static_cast<int64_t>(newCigar.size()) + rest;
      uint8_t* data = static_cast<uint8_t*>(std::malloc(need ? need : 1));
      if (!data) throw std::bad_alloc();
      std::memcpy(data, old.data, old.nameLength);
      std::memcpy(data + old.nameLength, newCigar.data(), 4 * newCigar.size());
      std::memcpy(data + old.nameLength + 4 * newCigar.size(), bam_record_seq(old), rest);
      std::free(rec.data);
      rec.data = data;
      rec.dataLength = rec.dataCapacity = static_cast<int32_t>(need);
      rec.cigarCount = static_cast<uint16_t>(newCigar.size());
      if (newStart != -1) {
        rec.pos = newStart;
        // The end is worked out from the new CIGAR, so the data block and cigarCount must already
        // be replaced.
        const int32_t end = bam_alignment_end(rec, bam_record_cigar(rec));
        rec.bin = static_cast<uint16_t>(bam_reg2bin(rec.pos, end));
      }
      if (mappingQuality != -1) rec.mapq = static_cast<uint8_t>(mappingQuality & 0xff);
      removeTag(rec, "OC");
      // The length counts the terminating zero that a Z tag stores.
      addTag(rec, "OC", 'Z', static_cast<int>(oldCigar.size() + 1), oldCigar.c_str());
      if (rec.pos != oldPos) {
        removeTag(rec, "OP");
        // Tag positions are 1-based: an old pos of 999 is stored as 1000.
        const int32_t op = oldPos + 1;
        addTag(rec, "OP", 'i', 4, &op);
      }
      // MD describes the old alignment, so it is dropped and not rebuilt.
      removeTag(rec, "MD");
      // NM is refreshed only if the read had one; up to 255 fits one byte, 256 takes four.
      if (uint8_t* nm = bam_aux_find(rec, "NM")) {
        bam_aux_delete(rec, nm);
        if (editDistance <= 255) {
          const uint8_t v = static_cast<uint8_t>(editDistance);
          addTag(rec, "NM", 'C', 1, &v);
        } else {
          addTag(rec, "NM", 'i', 4, &editDistance);
        }
      }
    }
    record_ = std::move(out);
  }
  return release ? record_.release() : record_.get();
}

// References are printed as numeric ids, not names, and positions as 1-based, so a pos of -1 shows
// as 0.
void printReadLine(FILE* out, const BamRecord& r, bool withTags) {
  std::fprintf(out, "%s\t%d\t%d\t%d\t%d\t", bam_record_name(r), r.flag, r.tid, r.pos + 1, r.mapq);
  printCigar(out, r.cigarCount, bam_record_cigar(r));
  std::fputc('\t', out);
  if (r.mateTid == r.tid)
    std::fputc('=', out);
  else
    std::fprintf(out, "%d", r.mateTid);
  std::fprintf(out, "\t%d\t%d\t", r.matePos + 1, r.insertSize);
  std::string bases(static_cast<size_t>(r.seqLength), ' ');
  bam_get_bases(r, bases.data(), 0);
  std::fwrite(bases.data(), 1, bases.size(), out);
  std::fputc('\t', out);
  const uint8_t* q = bam_record_qual(r);
  // Qualities become printable by adding 33: 30 prints as '?'.
  for (int i = 0; i < r.seqLength; ++i) std::fputc(q[i] + 33, out);
  if (withTags) {
    std::vector<uint8_t*> fields;
    bam_aux_list(r, fields);
    char text[2048];
    for (uint8_t* f : fields) {
      bam_aux_format(text, sizeof text, f);
      std::fprintf(out, "\t%s", text);
    }
    std::fflush(out);
  }
}
