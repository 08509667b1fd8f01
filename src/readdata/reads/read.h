#pragma once
// The aligned read every algo works on, and BAMRead, the read made from one
// BAM record. A Read is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "readdata/align/bam_record.h"
#include "readdata/align/cigar_cursor.h"  // cigarToString, the text of getCigarString

struct ReadGroup;  // the merged header's read group; defined with the header merge
struct ReadClip;   // read_clip.h
class ReadArena;   // read_arena.h

// Extended flag bits, stored in Read::extFlags and seen as bits 16..20 of the
// flag word.
enum : uint32_t {
  READ_FLAG_BAD_MATE = 0x10000,
  READ_FLAG_MALFORMED = 0x20000,
  READ_FLAG_NO_MAPQ = 0x40000,
  READ_FLAG_ZERO_MAPQ = 0x80000,
  READ_FLAG_BAD_CIGAR = 0x100000,
};

// State of a walk over a read's CIGAR blocks inside a reference window.
// Block kinds are bits: 1 M/=/X, 2 I, 4 D, 16 S; N, H, P, B are never
// returned. Reference and read ends are exclusive.
struct ReadBlockIter {
  int32_t refBegin;
  int32_t refEnd;  // the reference cursor; the block's end once returned
  int32_t winBegin;
  int32_t winEnd;
  int32_t readBegin;
  int32_t readEnd;  // the read cursor; the block's end once returned
  int32_t nextOp;
  int32_t mask;
  int32_t kind;
  int32_t kindBefore;
  uint32_t kindAfter;  // 0x80000000 when the next operation is N, H, P or B
};

class Read {
 public:
  const char* name = nullptr;
  char* bases = nullptr;      // one letter per base, no NUL; may be filled lazily
  uint8_t* quals = nullptr;   // raw Phred values, writable
  int32_t length = 0;
  uint8_t mapq = 0;
  uint8_t extFlags = 0;       // flag word bits 16..20, shifted down
  uint16_t flag = 0;
  int32_t tid = -1;
  int32_t pos = -1;
  int32_t end = -1;           // exclusive; pos + 1 without CIGAR operations
  int32_t mateTid = -1;
  int32_t matePos = -1;
  int32_t insertSize = 0;
  // BAM-encoded operations (length << 4 | code). Inside a BAMRead these
  // words may be unaligned: read them with cigarOp().
  const uint32_t* cigar = nullptr;
  int32_t cigarCount = 0;
  int32_t inputIndex = 0;
  // Where the record was read: the virtual offset at which it began in
  // input `inputIndex`, -1 when unknown. Writers may reuse the input's
  // compressed bytes where the records they write equal the input's.
  int64_t origin = -1;
  ReadGroup* readGroup = nullptr;

  virtual ~Read() = default;
  virtual const char* getBases() { return bases; }
  virtual uint8_t* getQuals() { return quals; }
  // Insertion/deletion qualities as `length` characters; the shared default
  // ('N' = 45) for reads without their own.
  virtual char* getInsQuals();
  virtual char* getDelQuals();
  // Gives the read BI/BD tags of its own so the qualities may be rewritten.
  virtual void addIndelQualTags() {}
  virtual void toRecord(BamRecord& target);
  // Points `view` at the record toRecord would write, without copying when
  // the read can share its own block: the view is then valid while the
  // read lives unchanged and must not be freed. False when only toRecord
  // gives the record.
  virtual bool recordView(BamRecord&) { return false; }
  // Points the fields into `src` (kept by the caller); decoded bases drop.
  virtual void fromRecord(const BamRecord& src);

  // Bases and qualities by read offset: 0-based, soft-clipped bases
  // counted, as every CIGAR walk counts them. A read stored without bases
  // (SEQ "*") keeps its CIGAR, so the walks still give offsets, while its
  // length is 0 and no offset holds a base or a quality. These accessors
  // are the only road to a read's bases and qualities, and each checks the
  // offsets against the stored length.
  bool hasBases() const { return length > 0; }
  // The stored bases and qualities at offsets [begin, end); an empty span
  // unless 0 <= begin < end <= length. Bases may be decoded on first use,
  // which changes nothing a caller sees. The writable qualities are for
  // the steps that rewrite them.
  std::span<const char> basesAt(int64_t begin, int64_t end) const;
  std::span<const uint8_t> qualsAt(int64_t begin, int64_t end) const;
  std::span<uint8_t> writableQualsAt(int64_t begin, int64_t end);
  std::span<const char> allBases() const { return basesAt(0, length); }
  std::span<const uint8_t> allQuals() const { return qualsAt(0, length); }
  // The base at `offset`, or kNoBase past the stored bases; the quality,
  // or kNoQuality (what QUAL "*" stores) past them.
  static constexpr char kNoBase = '\0';
  static constexpr uint8_t kNoQuality = 0xff;
  char baseAt(int64_t offset) const;
  uint8_t qualAt(int64_t offset) const;

  int32_t getLength() const { return length; }
  uint32_t flagWord() const { return (uint32_t{extFlags} << 16) | flag; }
  uint32_t cigarOp(int i) const { return bam_cigar_word(cigar, i); }

  // Read offsets [soff, eoff) of the bases aligned to the window
  // [winStart, winEnd); false when the read does not overlap it.
  bool getAlignment(int32_t winStart, int32_t winEnd, int& soff, int& eoff) const;
  void initBlocks(ReadBlockIter& it, uint32_t winStart, uint32_t winEnd, int mask) const;
  bool nextBlock(ReadBlockIter& it) const;

  // Contig names through the merged header; null without a read group.
  const char* getContigName() const;
  const char* getMateContigName() const;
  void getCigarString(std::string& out) const;
  // High-quality (>= minQual) bases in the leading and trailing soft clips.
  void countClippedQuals(int& front, int& back, uint8_t minQual) const;

  // Clipping to a reference window [winStart, winEnd); defined in
  // read_clip.cc, where the rules are described.
  bool makeClip(uint32_t winStart, uint32_t winEnd, int minQual, ReadClip& clip,
                bool keepSoftClipsOut);
  bool getClippedRange(uint32_t winStart, uint32_t winEnd, uint32_t eventPos, int32_t eventLen,
                       int minQual, ReadClip& clip);
};

class BAMRead : public Read {
 public:
  // Copies `rec`; with wantIndelQuals the copy carries BI and BD tags (valid
  // existing ones are kept, others replaced by 'N' strings).
  BAMRead(const BamRecord& rec, ReadGroup* rg, bool wantIndelQuals, int inputIndex);
  // The same read with the object and its data block in one piece of
  // `arena`; deleted like any other read.
  static BAMRead* make(ReadArena& arena, const BamRecord& rec, ReadGroup* rg, bool wantIndelQuals,
                       int inputIndex);
  ~BAMRead() override;
  // A word before every BAMRead names where its storage came from (the
  // heap or an arena chunk), so deleting it through a Read* returns it to
  // the right place.
  static void* operator new(size_t size);
  static void operator delete(void* p);
  BAMRead(const BAMRead&) = delete;
  BAMRead& operator=(const BAMRead&) = delete;

  const char* getBases() override;
  char* getInsQuals() override;
  char* getDelQuals() override;
  void addIndelQualTags() override;
  void toRecord(BamRecord& target) override;
  bool recordView(BamRecord& view) override;

  const BamRecord& getRecord() const { return record; }
  // Told by the record's reader, whose check walks every field: the record
  // holds no PG field, so recordView need not look for one. Nothing done
  // to a read adds one.
  void markWithoutPgTag() { withoutPgTag_ = true; }

 private:
  BAMRead(const BamRecord& rec, ReadGroup* rg, bool wantIndelQuals, int inputIndex, uint8_t* data,
          int64_t capacity);
  // Data block bytes the copy of `rec` needs.
  static int64_t dataCapacity(const BamRecord& rec, bool wantIndelQuals);
  void copyRecord(const BamRecord& rec, bool wantIndelQuals);
  void copyCore(BamRecord& t) const;
  char* indelQuals(const char tag[2], int32_t offset);
  void adoptIndelTags();
  void appendIndelTag(const char tag[2], int32_t& offset);

  BamRecord record;
  bool ownsData_ = true;  // false while the block lies in the read's arena piece
  bool withoutPgTag_ = false;
  int32_t insQualOffset = 0;
  int32_t delQualOffset = 0;
};

// A buffer of at least `length` 'N' characters, shared and never written.
// Grows for longer reads; earlier buffers stay valid.
char* defaultIndelQuals(int32_t length);

// Flag letters of bits 20..0 (21 for extended words) or 11..0.
std::string readFlagText(uint32_t flagWord);
void printReadFlagLegend();
