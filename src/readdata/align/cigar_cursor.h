#pragma once
// One walk over a CIGAR: a cursor that stands at one operation and knows
// the reference position and the read offset where that operation begins.
// Every walk over alignments (clips, window offsets, blocks, lengths) steps
// with it, so what each operation consumes is written down once.
//
// Reference positions are 0-based; read offsets count every base of the
// read, soft-clipped ones included. B (back) moves neither: the walks that
// honour it do so themselves (bam_alignment_end).

#include <cstdint>
#include <string>

#include "readdata/align/bam_record.h"

// What an operation is, as bits so that walks can take a set of kinds.
enum CigarKind : uint32_t {
  kCigarMatch = 1,       // M, = and X: read and reference
  kCigarInsertion = 2,   // I: read only
  kCigarDeletion = 4,    // D: reference only
  kCigarSkip = 8,        // N: reference only, a splice
  kCigarSoftClip = 16,   // S: read only
  kCigarHardClip = 32,   // H: neither
  kCigarPad = 64,        // P: neither
  kCigarBack = 128,      // B: neither (see above)
  kCigarInvalid = 256,   // an operation code above 9
};
// The clip operations, which may stand at either end of a CIGAR.
inline constexpr uint32_t kCigarClipKinds = kCigarSoftClip | kCigarHardClip | kCigarPad;

inline uint32_t cigarKind(uint32_t op) {
  static constexpr uint32_t kKinds[10] = {kCigarMatch,    kCigarInsertion, kCigarDeletion,
                                          kCigarSkip,     kCigarSoftClip,  kCigarHardClip,
                                          kCigarPad,      kCigarMatch,     kCigarMatch,
                                          kCigarBack};
  return op < 10 ? kKinds[op] : kCigarInvalid;
}

class CigarCursor {
 public:
  // `ops` holds `count` CIGAR words, possibly unaligned (a record's data
  // block); the first operation begins at reference position `ref` and
  // read offset `read`. The words must outlive the cursor.
  CigarCursor(const void* ops, int count, int64_t ref, int64_t read = 0)
      : ops_(ops), count_(count), ref_(ref), read_(read) {
    load();
  }

  // True once every operation has been passed; ref() and read() are then
  // the alignment's end and the read's length as the CIGAR counts them.
  bool done() const { return index_ >= count_; }
  int index() const { return index_; }
  uint32_t op() const { return op_; }
  uint32_t kind() const { return kind_; }
  int64_t length() const { return length_; }
  // The operation's word as stored (length << 4 | code), to copy it.
  uint32_t word() const { return static_cast<uint32_t>(length_) << 4 | op_; }
  int64_t ref() const { return ref_; }
  int64_t read() const { return read_; }
  bool consumesRef() const { return kind_ & (kCigarMatch | kCigarDeletion | kCigarSkip); }
  bool consumesRead() const { return kind_ & (kCigarMatch | kCigarInsertion | kCigarSoftClip); }
  // Where the operation ends.
  int64_t refEnd() const { return ref_ + (consumesRef() ? length_ : 0); }
  int64_t readEnd() const { return read_ + (consumesRead() ? length_ : 0); }

  // Steps past the operation.
  void next() {
    ref_ = refEnd();
    read_ = readEnd();
    ++index_;
    load();
  }

 private:
  void load() {
    if (index_ >= count_) {
      op_ = kind_ = 0;
      length_ = 0;
      return;
    }
    uint32_t w = bam_cigar_word(ops_, index_);
    op_ = bam_cigar_op(w);
    kind_ = cigarKind(op_);
    length_ = bam_cigar_oplen(w);
  }

  const void* ops_;
  int count_;
  int index_ = 0;
  uint32_t op_ = 0;
  uint32_t kind_ = 0;
  int64_t length_ = 0;
  int64_t ref_;
  int64_t read_;
};

// Bases soft-clipped at the read's start and end; hard clips outside them
// are passed over.
struct CigarSoftClips {
  int64_t lead = 0;
  int64_t trail = 0;
};
inline CigarSoftClips cigarSoftClips(const void* ops, int count) {
  CigarSoftClips clips;
  for (int i = 0; i < count; ++i) {
    uint32_t op = bam_cigar_op(bam_cigar_word(ops, i));
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    clips.lead += bam_cigar_oplen(bam_cigar_word(ops, i));
  }
  for (int i = count - 1; i >= 0; --i) {
    uint32_t op = bam_cigar_op(bam_cigar_word(ops, i));
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    clips.trail += bam_cigar_oplen(bam_cigar_word(ops, i));
  }
  return clips;
}

// The text form of CIGAR words: the length, then the letter of each
// operation ("5S10M"; '?' for an operation code above 9), "" for none.
// Every CIGAR text the system prints (record dumps, OC and MC tags, traces)
// is made here. `ops` may be unaligned.
void cigarToString(int count, const void* ops, std::string& out);
