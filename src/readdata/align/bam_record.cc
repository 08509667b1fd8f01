/*
 * Builds, copies, compares, edits, checks and prints alignment records, and duplicates, frees and
 * compares file headers. A record is a fixed core plus one malloc'd block holding name, CIGAR,
 * packed bases, qualities and aux fields in that order. The core's lengths locate each part, so
 * code that builds or reshapes a record sets the lengths before it fills the parts behind them.
 * Aux fields have no directory: they are found by stepping from one to the next by value size.
 * bam_record_check tests that lengths, CIGAR and aux fields agree, which the other functions
 * largely take for granted.
 */
#include "readdata/align/bam_record.h"

#include "readdata/stream/bin_scheme.h"
#include "readdata/align/record_flags.h"
#include "readdata/align/cigar_cursor.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// Copies the highest set bit into all lower ones and adds one. The decrement first keeps an exact
// power as it is: 64 becomes 63 and returns 64, while 65 becomes 64, spreads to 127 and returns
// 128.
uint32_t roundUpPow2(uint32_t v) {
  --v;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

// The code of a base is its position in a 16-letter table. The match is exact, and a character the
// table lacks gets code 0.
int8_t baseCode(char c, const char* table) {
  const char* p = static_cast<const char*>(std::memchr(table, c, 16));
  return p ? static_cast<int8_t>(p - table) : 0;
}

// Maps each possible character to its 4-bit code, so packing a base is one lookup. rev gives the
// code whose complement is the character, which makes bam_set_bases with reversal the inverse of
// bam_get_bases with reversal.
struct BaseCodeTables {
  uint8_t fwd[256];
  uint8_t rev[256];
  BaseCodeTables() {
    for (int c = 0; c < 256; ++c) {
      fwd[c] = baseCode(static_cast<char>(c), kBamBaseLetters);
      rev[c] = baseCode(static_cast<char>(c), kBamBaseComplements);
    }
  }
};
const BaseCodeTables kBaseCodes;

template <typename T>
T loadLE(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Groups aux types that can be compared with each other: 1 for integers of each width and sign, 2
// for f, 3 for d, 4 for a character, 5 for strings and 0 for the rest. Because of class 1, a count
// stored as 'C' in one record equals the same count stored as 'i' in another.
const uint8_t bam_aux_type_class[128] = {
    // Filled by position so the table is constant from the first instruction.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
    // @ A B C D E F G H I J K L M N O
    0, 4, 0, 1, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 0, 0,
    // P Q R S T U V W X Y Z
    0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0,
    // ` a b c d e f g h i
    0, 0, 0, 1, 3, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0,
    // p q r s
    0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

int bam_reg2bin(int64_t beg, int64_t end) { return static_cast<int>(kBaiBinScheme.bin(beg, end)); }

// Grows the block to the next power of two and never shrinks it, so repeated appends seldom
// reallocate: a need of 100 bytes gives 128. The capacity is an int32, and 2^30 is the largest
// power of two that fits. On failure the old block and its contents stay valid. On success the
// block may have moved, so pointers into it must be fetched again.
bool bam_record_reserve(BamRecord& r, int64_t needed) {
  if (needed <= r.dataCapacity) return true;
  if (needed > (int64_t{1} << 30)) return false;  // block lengths are int32
  uint32_t cap = roundUpPow2(static_cast<uint32_t>(needed));
  void* p = std::realloc(r.data, cap);
  if (!p) return false;
  r.data = static_cast<uint8_t*>(p);
  r.dataCapacity = static_cast<int32_t>(cap);
  return true;
}

// Zeroing the capacity along with the pointer lets a later bam_record_reserve start afresh, since
// realloc of a null pointer allocates.
void bam_record_free_data(BamRecord& r) {
  std::free(r.data);
  r.data = nullptr;
  r.dataCapacity = 0;
  r.dataLength = 0;
  r.auxLength = 0;
}

// ---------------------------------------------------------------- ordering

int bam_record_compare(const BamRecord& a, const BamRecord& b, int skipTid, int ignoreMask) {
  // Comparing contig ids as unsigned turns -1 into the largest value, so unplaced reads sort after
  // all placed ones. The mate's contig below is treated the same way.
  if (!skipTid && a.tid != b.tid)
    return static_cast<uint32_t>(a.tid) > static_cast<uint32_t>(b.tid) ? 1 : -1;
  if (a.pos != b.pos) return a.pos > b.pos ? 1 : -1;
  bool ra = a.flag & kBamFlagReverse, rb = b.flag & kBamFlagReverse;
  if (ra != rb) return ra ? 1 : -1;
  int c = std::strcmp(bam_record_name(a), bam_record_name(b));
  if (c) return c;
  // The low 16 bits of ignoreMask name flag bits to leave out of the comparison. Bit 0x10000000
  // lies above the flag's width, so it does not disturb this mask and serves below as the switch
  // that skips the insert size.
  uint16_t keep = static_cast<uint16_t>(~ignoreMask);
  c = (a.flag & keep) - (b.flag & keep);
  if (c) return c;
  c = a.mapq - b.mapq;
  if (c) return c;
  if (a.mateTid != b.mateTid)
    return static_cast<uint32_t>(a.mateTid) > static_cast<uint32_t>(b.mateTid) ? 1 : -1;
  if (a.matePos != b.matePos) return a.matePos > b.matePos ? 1 : -1;
  if (!(ignoreMask & 0x10000000) && a.insertSize != b.insertSize)
    return a.insertSize > b.insertSize ? 1 : -1;
  return a.bin - b.bin;
}

namespace {

int auxValueCompare(const uint8_t* ta, const uint8_t* tb) {
  int ca = bam_aux_type_class[*ta & 0x7f], cb = bam_aux_type_class[*tb & 0x7f];
  if (ca != cb) return ca - cb;
  switch (ca) {
    case 4: return static_cast<int>(bam_aux_to_char(ta)) - bam_aux_to_char(tb);
    case 5: return std::strcmp(reinterpret_cast<const char*>(ta + 1),
                               reinterpret_cast<const char*>(tb + 1));
    case 1: {
      // The subtraction is done in 64 bits because two int32 values can differ by more than an
      // int32 holds, for example 2147483647 and -1.
      int64_t d = int64_t{bam_aux_to_int(ta)} - bam_aux_to_int(tb);
      return d > 0 ? 1 : d < 0 ? -1 : 0;
    }
    default: return 0;
  }
}

void checkIndelTag(const BamRecord& r, const uint8_t* type, const std::string& tag, bool second) {
  // The rest of the block, counted from the type byte, must hold that byte and one more for each
  // base. With 100 data bytes and 50 bases, a type byte at offset 49 passes, as 49 + 51 is 100,
  // and one at 50 throws.
  int64_t at = type - r.data;
  if (at + r.seqLength + 1 > r.dataLength)
    throw std::runtime_error("corrupted aux data for tag " + tag +
                             (second ? " in the second bam file, read name "
                                     : " in the first bam file, read name ") +
                             bam_record_name(r));
}

}  // namespace

// The level sets how deep the comparison goes. Level 0 stops at the core and name, and level 1
// adds CIGAR, bases and qualities. Levels 2 and 3 add only the listed tags, and level 4 compares
// the aux fields without the listed tags and regardless of field order. Other levels, and 2 or 3
// without a list, compare the aux bytes as stored. The sign gives the order; the size of the
// result means nothing.
int bam_record_diff(const BamRecord& a, const BamRecord& b, int level,
                    const std::vector<std::string>* tags, int* coreResult, int skipTid,
                    int ignoreMask) {
  int c = bam_record_compare(a, b, skipTid, ignoreMask);
  if (coreResult) *coreResult = c;
  if (c || level <= 0) return c;
  // The name was already compared as a string, so it is taken out of both sizes. Requiring equal
  // sizes first keeps the memcmp inside both blocks.
  int64_t sa = bam_record_core_data_size(a) - a.nameLength;
  int64_t sb = bam_record_core_data_size(b) - b.nameLength;
  if (sa != sb) return sa > sb ? 1 : -1;
  c = std::memcmp(a.data + a.nameLength, b.data + b.nameLength, sa);
  if (c || level == 1) return c;
  if ((level == 2 || level == 3) && tags) {
    for (const std::string& tag : *tags) {
      if (tag.size() < 2) continue;
      const uint8_t* fa = bam_aux_find(a, tag.c_str());
      const uint8_t* fb = bam_aux_find(b, tag.c_str());
      if (tag == "BI" || tag == "BD") {
        if (fa) checkIndelTag(a, fa, tag, false);
        if (fb) checkIndelTag(b, fb, tag, true);
      }
      if (!fa && !fb) continue;
      // A tag present on one side only decides the order: the record that has it is the greater.
      if (!fb) return 1;
      if (!fa) return -1;
      c = auxValueCompare(fa, fb);
      if (c) return c;
    }
    return 0;
  }
  if (level != 4) {
    if (a.auxLength != b.auxLength) return a.auxLength - b.auxLength;
    return std::memcmp(bam_record_aux(a), bam_record_aux(b), a.auxLength);
  }
  std::vector<uint8_t*> la, lb;
  bam_aux_list(a, la);
  bam_aux_list(b, lb);
  if (tags) {
    for (const std::string& tag : *tags) {
      if (tag.size() < 2) continue;
      for (auto* l : {&la, &lb}) {
        auto it = std::find_if(l->begin(), l->end(),
                               [&](uint8_t* f) { return f[0] == tag[0] && f[1] == tag[1]; });
        if (it != l->end()) l->erase(it);
      }
    }
  }
  if (la.size() != lb.size()) return static_cast<int>(la.size()) - static_cast<int>(lb.size());
  // Sorting by the two tag letters makes the stored order of different tags irrelevant. The sort
  // is stable, so fields that share a tag are still paired in the order they appear in each
  // record.
  auto byTag = [](uint8_t* x, uint8_t* y) { return std::memcmp(x, y, 2) < 0; };
  std::stable_sort(la.begin(), la.end(), byTag);
  std::stable_sort(lb.begin(), lb.end(), byTag);
  for (size_t i = 0; i < la.size(); ++i) {
    c = std::memcmp(la[i], lb[i], 2);
    if (c) return c;
    c = auxValueCompare(la[i] + 2, lb[i] + 2);
    if (c) return c;
  }
  return 0;
}

// ------------------------------------------------------------------ CIGAR

int32_t bam_alignment_end(const BamRecord& r, const void* cigar) {
  int64_t end = r.pos;
  int n = r.cigarCount;
  for (int k = 0; k < n; ++k) {
    uint32_t w = bam_cigar_word(cigar, k);
    uint32_t op = bam_cigar_op(w), len = bam_cigar_oplen(w);
    if (op != BAM_CBACK) {
      if (bam_cigar_consumes_ref(op)) end += len;
      continue;
    }
    if (k == n - 1) break;  // a trailing B changes nothing
    // Steps back over earlier operations until len read bases are covered; u counts those read
    // bases and v the reference bases passed with them. For 10M4B6M at pos 100 the end is 110
    // after 10M, the B takes 4 of those 10 bases and sets it to 106, and 6M brings it to 112.
    int64_t u = 0, v = 0;
    int j = k - 1;
    for (; j >= 0; --j) {
      uint32_t w1 = bam_cigar_word(cigar, j);
      uint32_t op1 = bam_cigar_op(w1), l1 = bam_cigar_oplen(w1);
      if (bam_cigar_consumes_query(op1)) {
        if (u + l1 >= len) {
          if (bam_cigar_consumes_ref(op1)) v += len - u;
          break;
        }
        u += l1;
      }
      if (bam_cigar_consumes_ref(op1)) v += l1;
    }
    // Fewer read bases precede the B than it asks for, so the end goes back to the start of the
    // alignment.
    if (j < 0)
      end = r.pos;
    else
      end -= v;
  }
  return static_cast<int32_t>(end);
}

int64_t bam_query_length(const BamRecord& r, const void* cigar) {
  CigarCursor c(cigar, r.cigarCount, 0);
  while (!c.done()) c.next();
  return c.read();
}

int64_t bam_reference_length(const BamRecord& r, const void* cigar) {
  CigarCursor c(cigar, r.cigarCount, 0);
  while (!c.done()) c.next();
  return c.ref();
}

// Returns a bit mask, 0 when nothing is found: bit 1 marks an operation code above 9, and bit 2 a
// bad arrangement, an all-clip CIGAR or a length that differs from the sequence. An empty CIGAR
// returns 2. The scan stops at the first bad neighbour, when bit 2 is already certain, so later
// unknown codes may go unreported.
int bam_cigar_check(const BamRecord& r, const void* cigar) {
  int n = r.cigarCount;
  if (n == 0) return 2;
  int res = 0;
  int64_t qlen = 0;
  bool allClip = true;
  // 0xff is no operation code, so it can stand for "no neighbour" at both ends of the CIGAR
  // without matching a test below.
  uint32_t prev = 0xff;
  for (int k = 0; k < n; ++k) {
    uint32_t w = bam_cigar_word(cigar, k);
    uint32_t op = bam_cigar_op(w);
    if (op > 9) res |= 1;
    uint32_t next = k + 1 < n ? bam_cigar_op(bam_cigar_word(cigar, k + 1)) : 0xff;
    if (bam_cigar_consumes_query(op)) qlen += bam_cigar_oplen(w);
    if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) allClip = false;
    bool stop = false;
    if (op == BAM_CINS && (prev == BAM_CINS || prev == BAM_CDEL)) stop = true;
    if (op == BAM_CDEL &&
        (k == 0 || k == n - 1 || prev == BAM_CSOFT_CLIP || prev == BAM_CHARD_CLIP ||
         prev == BAM_CINS || prev == BAM_CDEL || next == BAM_CSOFT_CLIP ||
         next == BAM_CHARD_CLIP))
      stop = true;
    // A soft clip away from the ends is accepted only beside a hard clip, as in 5H3S10M.
    if (op == BAM_CSOFT_CLIP && k != 0 && k != n - 1 && prev != BAM_CHARD_CLIP &&
        next != BAM_CHARD_CLIP)
      stop = true;
    if (op == BAM_CHARD_CLIP && k != n - 1 && k != 0) res |= 2;
    if (stop) {
      res |= 2;
      break;
    }
    prev = op;
  }
  if (qlen != r.seqLength || allClip) res |= 2;
  return res;
}

// -------------------------------------------------------------- building

int bam_record_set(BamRecord& r, const char* name, int nameLen, uint16_t flag, int32_t tid,
                   int32_t pos, int32_t end, uint8_t mapq, int cigarCount, const uint32_t* cigar,
                   int32_t mateTid, int32_t matePos, int32_t insertSize, int32_t seqLength,
                   const char* bases, const uint8_t* quals, int32_t auxLength,
                   const uint8_t* aux) {
  // nameLength is one byte and counts the closing NUL, so 254 characters is the limit. The CIGAR
  // count is stored in 16 bits.
  if (nameLen < 0 || nameLen > 254 || cigarCount < 0 || cigarCount > 0xffff || seqLength < 0 ||
      auxLength < 0)
    return -1;
  // The total is summed in 64 bits so that large lengths cannot wrap before bam_record_reserve
  // judges them. A 2-letter name, 1 CIGAR operation and 5 bases need 3 + 4 + 3 + 5 = 15 bytes, as
  // two bases share a byte and the odd one takes a whole byte.
  int64_t size = int64_t{nameLen} + 1 + 4 * int64_t{cigarCount} + (int64_t{seqLength} + 1) / 2 +
                 seqLength + auxLength;
  if (!bam_record_reserve(r, size)) return -1;
  r.dataLength = static_cast<int32_t>(size);
  r.auxLength = auxLength;
  r.tid = tid;
  r.pos = pos;
  r.flag = flag;
  r.cigarCount = static_cast<uint16_t>(cigarCount);
  r.mapq = mapq;
  r.bin = static_cast<uint16_t>(bam_reg2bin(pos, end));
  r.nameLength = static_cast<uint8_t>(nameLen + 1);
  r.seqLength = seqLength;
  r.mateTid = mateTid;
  r.matePos = matePos;
  r.insertSize = insertSize;
  // The name may end before nameLen; the remaining bytes are then filled with NULs, so the stored
  // length still matches the space reserved.
  size_t nl = strnlen(name, nameLen);
  std::memcpy(r.data, name, nl);
  std::memset(r.data + nl, 0, nameLen + 1 - nl);
  if (cigarCount) std::memcpy(bam_record_cigar(r), cigar, 4 * size_t(cigarCount));
  bam_set_bases(r, bases, 0);
  // Missing qualities are stored as 0xff throughout; bam_remove_back_ops recognises them by the
  // first byte.
  if (quals)
    std::memcpy(bam_record_qual(r), quals, seqLength);
  else
    std::memset(bam_record_qual(r), 0xff, seqLength);
  if (auxLength) std::memcpy(bam_record_aux(r), aux, auxLength);
  return 0;
}

BamRecord* bam_record_copy(BamRecord* dst, const BamRecord& src) {
  if (dst == &src) return dst;
  if (!bam_record_reserve(*dst, src.dataLength)) return nullptr;
  // The struct assignment below overwrites the pointer and capacity too. Without saving them, dst
  // would lose its own block and share src's, and both would later free the same memory.
  uint8_t* data = dst->data;
  int32_t cap = dst->dataCapacity;
  *dst = src;
  dst->data = data;
  dst->dataCapacity = cap;
  if (src.dataLength) std::memcpy(dst->data, src.data, src.dataLength);
  return dst;
}

BamRecord* bam_record_new() {
  // Records are taken from malloc because bam_record_destroy returns them with free; one made with
  // new must not be passed to it.
  void* p = std::malloc(sizeof(BamRecord));
  return p ? new (p) BamRecord() : nullptr;
}

BamRecord* bam_record_dup(const BamRecord& src) {
  auto* r = static_cast<BamRecord*>(std::malloc(sizeof(BamRecord)));
  if (!r) return nullptr;
  *r = src;
  // Unlike a reserved block, the copy is exactly as large as the data, so the first append to it
  // reallocates.
  r->dataCapacity = src.dataLength;
  r->data = src.dataLength ? static_cast<uint8_t*>(std::calloc(src.dataLength, 1)) : nullptr;
  if (src.dataLength) {
    if (!r->data) {
      std::free(r);
      return nullptr;
    }
    std::memcpy(r->data, src.data, src.dataLength);
  }
  return r;
}

void bam_record_destroy(BamRecord* r) {
  if (!r) return;
  std::free(r->data);
  std::free(r);
}

// ----------------------------------------------------------------- bases

void bam_get_bases(const BamRecord& r, char* out, int reverseFlag) {
  const uint8_t* s = bam_record_seq(r);
  int n = r.seqLength;
  // Writing complements from the back restores the read as it was sequenced. Even positions sit in
  // the high half of a byte and odd ones in the low half. No closing NUL is written to the output.
  if (reverseFlag && (r.flag & kBamFlagReverse)) {
    for (int i = 0; i < n; ++i) {
      int code = (i & 1) ? s[i >> 1] & 0xf : s[i >> 1] >> 4;
      out[n - 1 - i] = kBamBaseComplements[code];
    }
    return;
  }
  // Two letters per packed byte; the odd tail is done separately.
  int i = 0;
  for (; i + 1 < n; i += 2) {
    uint8_t b = s[i >> 1];
    out[i] = kBamBaseLetters[b >> 4];
    out[i + 1] = kBamBaseLetters[b & 0xf];
  }
  if (i < n) out[i] = kBamBaseLetters[s[i >> 1] >> 4];
}

void bam_set_bases(BamRecord& r, const char* bases, int reverseFlag) {
  uint8_t* s = bam_record_seq(r);
  int n = r.seqLength;
  // Codes are ORed in two to a byte, so old contents must be cleared first. This also leaves the
  // unused low half of an odd read's last byte at zero.
  std::memset(s, 0, (static_cast<size_t>(n) + 1) / 2);
  bool rev = reverseFlag && (r.flag & kBamFlagReverse);
  for (int i = 0; i < n; ++i) {
    uint8_t code = rev ? kBaseCodes.rev[static_cast<uint8_t>(bases[n - 1 - i])]
                       : kBaseCodes.fwd[static_cast<uint8_t>(bases[i])];
    s[i >> 1] |= (i & 1) ? code : code << 4;
  }
}

// -------------------------------------------------------- back operations

namespace {
void setCigarWord(uint8_t* p, int i, uint32_t w) { std::memcpy(p + 4 * size_t(i), &w, 4); }
}  // namespace

// Rewrites a record whose CIGAR steps back over bases already read, so that each position is
// covered once. Returns 0 when done or when there is nothing to do. If the CIGAR cannot be
// followed it returns -1 with the unmapped flag set and the data block untouched, because all work
// is done on copies until the end.
int bam_remove_back_ops(BamRecord& r) {
  if ((r.flag & kBamFlagUnmapped) || r.cigarCount == 0) return 0;
  int n = r.cigarCount;
  const uint8_t* cig = bam_record_cigar(r);
  bool hasBack = false;
  for (int k = 0; k < n; ++k) hasBack |= bam_cigar_op(bam_cigar_word(cig, k)) == BAM_CBACK;
  if (!hasBack) return 0;
  if (bam_cigar_op(bam_cigar_word(cig, 0)) == BAM_CBACK) {
    r.flag |= kBamFlagUnmapped;
    return -1;
  }
  // New operations are collected apart from the block; bases and qualities
  // move down in place (j never passes i).
  std::vector<uint32_t> out;
  std::vector<uint32_t> src(n);
  for (int k = 0; k < n; ++k) src[k] = bam_cigar_word(cig, k);
  uint8_t* seq = bam_record_seq(r);
  uint8_t* qual = bam_record_qual(r);
  bool noQual = r.seqLength > 0 && qual[0] == 0xff;
  std::vector<uint8_t> bases(r.seqLength), quals(qual, qual + r.seqLength);
  for (int i = 0; i < r.seqLength; ++i)
    bases[i] = (i & 1) ? seq[i >> 1] & 0xf : seq[i >> 1] >> 4;
  // i is the next base to read, j the next place to write, and endJ the end of what had been
  // written before the latest B. For 5M2B5M the B sets endJ to 5 and j to 3, so bases 5 to 9 go to
  // places 3 to 7; places 3 and 4 are merged and 8 bases remain.
  int64_t i = 0, j = 0, endJ = -1;
  for (int k = 0; k < n; ++k) {
    uint32_t op = bam_cigar_op(src[k]), len = bam_cigar_oplen(src[k]);
    if (op == BAM_CBACK) {
      if (k == n - 1) break;
      if (len > j) {
        r.flag |= kBamFlagUnmapped;
        return -1;
      }
      int64_t sum = 0;
      // Takes the overlapped read bases back off the operations kept so far, dropping those fully
      // covered and any without read bases on the way. In 5M2B5M the first 5M is cut to 3M.
      while (!out.empty()) {
        uint32_t o = bam_cigar_op(out.back()), l = bam_cigar_oplen(out.back());
        if (bam_cigar_consumes_query(o)) {
          if (sum + l >= len) {
            uint32_t keep = static_cast<uint32_t>(l - (len - sum));
            out.back() = (keep << 4) | o;
            if (keep == 0) out.pop_back();
            break;
          }
          sum += l;
        }
        out.pop_back();
      }
      endJ = j;
      j -= len;
      continue;
    }
    out.push_back(src[k]);
    if (bam_cigar_consumes_query(op)) {
      if (i + len > r.seqLength) {
        r.flag |= kBamFlagUnmapped;
        return -1;
      }
      if (i != j) {
        for (uint32_t u = 0; u < len; ++u) {
          int64_t si = i + u, dj = j + u;
          if (dj < endJ) {
            // Where the two readings agree, the higher quality is kept. Where they differ, the
            // better base wins and its quality drops by the other's: 30 against 20 leaves 10. A
            // tie keeps the earlier base at quality 0.
            if (bases[dj] == bases[si]) {
              quals[dj] = std::max(quals[dj], quals[si]);
            } else {
              uint8_t qa = quals[dj], qb = quals[si];
              if (qb > qa) {
                bases[dj] = bases[si];
                quals[dj] = qb - qa;
              } else {
                quals[dj] = qa - qb;
              }
            }
          } else {
            bases[dj] = bases[si];
            quals[dj] = quals[si];
          }
        }
      }
      i += len;
      j += len;
    }
  }
  // Merging two different bases whose qualities are both 0xff gives 0, which would hide that the
  // read has no qualities, so the marker is put back.
  if (noQual && j > 0) quals[0] = 0xff;
  std::vector<uint32_t> merged;
  for (uint32_t w : out) {
    // Cutting can leave equal operations side by side. Masking off the low four bits adds only the
    // length, so 3M and 5M become 8M.
    if (bam_cigar_oplen(w) == 0) continue;
    if (!merged.empty() && bam_cigar_op(merged.back()) == bam_cigar_op(w))
      merged.back() += w & ~0xfu;
    else
      merged.push_back(w);
  }
  // The aux fields are copied out before the lengths change, since their place depends on those
  // lengths and the new parts may be written over them. The result is never longer than the
  // original, so the block needs no growing.
  std::vector<uint8_t> aux(bam_record_aux(r), bam_record_aux(r) + r.auxLength);
  r.cigarCount = static_cast<uint16_t>(merged.size());
  r.seqLength = static_cast<int32_t>(j);
  uint8_t* p = bam_record_cigar(r);
  for (size_t k = 0; k < merged.size(); ++k) setCigarWord(p, static_cast<int>(k), merged[k]);
  uint8_t* s = bam_record_seq(r);
  std::memset(s, 0, (j + 1) / 2);
  for (int64_t u = 0; u < j; ++u) s[u >> 1] |= (u & 1) ? bases[u] : bases[u] << 4;
  // An empty vector's data() may be null, which memcpy must not get.
  if (j > 0) std::memcpy(bam_record_qual(r), quals.data(), j);
  if (!aux.empty()) std::memcpy(bam_record_aux(r), aux.data(), aux.size());
  r.dataLength = static_cast<int32_t>(bam_record_core_data_size(r) + r.auxLength);
  return 0;
}

// ------------------------------------------------------------ byte order

namespace {
void swapBytes(uint8_t* p, int n) { std::reverse(p, p + n); }
}  // namespace

// Reverses the bytes of each multi-byte value in the block, for records stored in the other byte
// order. The core must be in host order in both directions, as its lengths locate the fields.
// Name, packed bases and qualities are single bytes and are passed over. At the first aux field
// that overruns the block the walk stops, with earlier fields already swapped.
void bam_swap_record_data(const BamRecord& core, int32_t dataLength, uint8_t* data, int toHost) {
  int64_t cigarEnd = int64_t{core.nameLength} + 4 * int64_t{core.cigarCount};
  if (!data || cigarEnd > dataLength) return;
  for (int64_t k = core.nameLength; k < cigarEnd; k += 4) swapBytes(data + k, 4);
  int64_t auxStart = cigarEnd + (int64_t{core.seqLength} + 1) / 2 + core.seqLength;
  if (core.seqLength < 0 || auxStart > dataLength) return;
  uint8_t* p = data + auxStart;
  uint8_t* end = data + dataLength;
  while (end - p >= 3) {
    uint8_t* v = p + 3;
    int64_t room = end - v;
    uint8_t y = p[2];
    if (y >= 'a' && y <= 'z') y &= ~0x20;
    int64_t size;
    switch (y) {
      case 'S': size = 2; break;
      case 'I': case 'F': size = 4; break;
      case 'D': size = 8; break;
      case 'B': {
        if (room < 5) return;
        int elem = 0;
        switch (v[0]) {
          case 'c': case 'C': case 'A': elem = 1; break;
          case 's': case 'S': elem = 2; break;
          case 'i': case 'I': case 'f': elem = 4; break;
        }
        // The count is read in host order: after its swap when arriving,
        // before it when leaving.
        if (toHost) swapBytes(v + 1, 4);
        uint32_t count;
        std::memcpy(&count, v + 1, 4);
        if (!toHost) swapBytes(v + 1, 4);
        // The count comes from the data, so the array's full extent is tested before an element is
        // touched. Three 's' elements take 5 + 2 * 3 = 11 bytes: subtype, count and values.
        if (5 + int64_t{elem} * count > room) return;
        if (elem > 1)
          for (uint32_t i = 0; i < count; ++i) swapBytes(v + 5 + int64_t{i} * elem, elem);
        p = v + 5 + int64_t{elem} * count;
        continue;
      }
      default: {
        // Single bytes and texts keep their order.
        int64_t vs = bam_aux_value_size(p + 2, end);
        if (vs < 0) return;
        p = v + vs;
        continue;
      }
    }
    if (size > room) return;
    swapBytes(v, static_cast<int>(size));
    p = v + size;
  }
}

// ------------------------------------------------------------ mate fields

void bam_sync_mate_flags(uint32_t* f1, uint32_t* f2) {
  // Each read's mate bits mirror the other read's own bits.
  auto mirror = [](uint32_t* mine, uint32_t mateBit, uint32_t other, uint32_t ownBit) {
    if (((*mine & mateBit) != 0) != ((other & ownBit) != 0))
      *mine = (*mine & ~mateBit) | ((other & ownBit) ? mateBit : 0);
  };
  // The calls read only each read's own bits and write only the mate bits, so none affects another
  // and their order is free.
  mirror(f2, kBamFlagMateUnmapped, *f1, kBamFlagUnmapped);
  mirror(f1, kBamFlagMateUnmapped, *f2, kBamFlagUnmapped);
  mirror(f2, kBamFlagMateReverse, *f1, kBamFlagReverse);
  mirror(f1, kBamFlagMateReverse, *f2, kBamFlagReverse);
}

int32_t bam_insert_size(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                        uint32_t flag2, int32_t pos2, int32_t end2) {
  if ((flag1 & kBamFlagUnmapped) || (flag2 & kBamFlagUnmapped) || tid1 != tid2) return 0;
  // The size is measured between the 5' ends: the start of a forward read, the last base of a
  // reverse one, whose end is exclusive. A forward read at 100 and a reverse mate ending at 250
  // give 249 - 100 + 1 = 150, and -150 with the two swapped. Equal 5' ends give 0.
  int64_t five1 = (flag1 & kBamFlagReverse) ? int64_t{end1} - 1 : pos1;
  int64_t five2 = (flag2 & kBamFlagReverse) ? int64_t{end2} - 1 : pos2;
  int64_t d = five2 - five1;
  return static_cast<int32_t>(d > 0 ? d + 1 : d < 0 ? d - 1 : 0);
}

namespace {
int32_t spanEnd(const BamRecord& r) {
  // A record without a CIGAR is taken to cover one base, so its end still lies past its start.
  return r.cigarCount ? bam_alignment_end(r, bam_record_cigar(r)) : r.pos + 1;
}
}  // namespace

int32_t bam_record_insert_size(const BamRecord& r1, const BamRecord& r2) {
  return bam_insert_size(r1.tid, r1.flag, r1.pos, spanEnd(r1), r2.tid, r2.flag, r2.pos,
                         spanEnd(r2));
}

// ------------------------------------------------------------ text forms

const char* bam_contig_name(const char* const* names, int n, int tid) {
  if (tid < 0) return "*";
  if (tid < n) return names[tid];
  return "INVALID_TID";
}

int bam_record_format_header(char* out, int mode) {
  return std::sprintf(out, "%s",
                      mode == 0 ? "#tid pos end flag qname qual mtid mpos isize"
                                : "#qname flag tid pos qual cigar mtid mpos isize bases quals");
}

// Writes the record as one line of text. Mode 0 gives the short form, other modes the long one,
// and from mode 2 the aux fields follow. No buffer size is passed, so the caller must make `out`
// large enough for the name, CIGAR, bases, qualities and fields together.
int bam_record_format(const BamRecord& r, char* out, int mode, const char* const* names,
                      int nNames) {
  int32_t end = spanEnd(r);
  if (mode == 0)
    // 1-based forms without 32-bit signed overflow: an end at 2^31 - 1 is legal.
    return std::sprintf(out, "%s %u %u %d %s %d %s %lld %d", bam_contig_name(names, nNames, r.tid),
                        static_cast<uint32_t>(r.pos) + 1u, static_cast<uint32_t>(end) + 1u, r.flag,
                        bam_record_name(r), r.mapq, bam_contig_name(names, nNames, r.mateTid),
                        r.matePos + 1LL, r.insertSize);
  char* p = out;
  p += std::sprintf(p, "%s\t%d\t%s\t%lld\t%d\t", bam_record_name(r), r.flag,
                    bam_contig_name(names, nNames, r.tid), r.pos + 1LL, r.mapq);
  if (r.cigarCount == 0) *p++ = '*';
  std::string cigar;
  cigarToString(r.cigarCount, bam_record_cigar(r), cigar);
  p = std::copy(cigar.begin(), cigar.end(), p);
  p += std::sprintf(p, "\t%s\t%lld\t%d\t",
                    r.mateTid == r.tid ? "=" : bam_contig_name(names, nNames, r.mateTid),
                    r.matePos + 1LL, r.insertSize);
  bam_get_bases(r, p, 0);
  p += r.seqLength;
  *p++ = '\t';
  const uint8_t* q = bam_record_qual(r);
  for (int i = 0; i < r.seqLength; ++i) *p++ = static_cast<char>(q[i] + 33);
  *p = 0;
  if (mode >= 2) {
    std::vector<uint8_t*> fields;
    bam_aux_list(r, fields);
    for (uint8_t* f : fields) {
      *p++ = '\t';
      p += bam_aux_print(p, f);
    }
    // The bin is worked out again from the record's span and is printed, marked with (!), only
    // when the stored one differs.
    uint32_t expect = r.cigarCount ? bam_reg2bin(r.pos, end) : bam_reg2bin(r.pos, r.pos + 1);
    if (expect != r.bin) p += std::sprintf(p, "\tbin=%u(!)", r.bin);
  }
  *p = 0;
  return static_cast<int>(p - out);
}

// ---------------------------------------------------------------- headers

BamHeader* bam_header_dup(const BamHeader* h) {
  if (!h) return nullptr;
  auto* d = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  d->targetCount = h->targetCount;
  if (h->targetNames && h->targetCount > 0) {
    d->targetNames = static_cast<char**>(std::calloc(h->targetCount, sizeof(char*)));
    d->targetLengths = static_cast<uint32_t*>(std::calloc(h->targetCount, sizeof(uint32_t)));
    for (int i = 0; i < h->targetCount; ++i) {
      d->targetNames[i] = h->targetNames[i] ? strdup(h->targetNames[i]) : nullptr;
      d->targetLengths[i] = h->targetLengths[i];
    }
  }
  d->textLength = h->textLength;
  // The extra zeroed byte ends the copied text with a NUL whether or not textLength counts one.
  // calloc is used throughout because bam_header_free and BamHeaderDeleter release with free.
  d->text = static_cast<char*>(std::calloc(h->textLength + 1, 1));
  if (h->text) std::memcpy(d->text, h->text, h->textLength);
  return d;
}

void BamHeaderDeleter::operator()(BamHeader* h) const {
  if (!h) return;
  bam_header_free(h);
  std::free(h);
}

// Frees what the header points to but not the header itself, which BamHeaderDeleter does
// afterwards. Clearing the pointers makes a second call do nothing.
void bam_header_free(BamHeader* h) {
  if (!h) return;
  if (h->targetNames) {
    for (int i = 0; i < h->targetCount; ++i) std::free(h->targetNames[i]);
    std::free(h->targetNames);
    std::free(h->targetLengths);
  }
  std::free(h->text);
  h->targetNames = nullptr;
  h->targetLengths = nullptr;
  h->text = nullptr;
}

std::string sam_text_unsorted(const char* data, size_t length) {
  if (!data) return "";
  // The text may be padded with NULs within its stated length; only what comes before the first
  // one is used.
  const std::string text(data, strnlen(data, length));
  if (text.compare(0, 4, "@HD\t") != 0) return "";
  const std::string line = text.substr(0, text.find('\n'));
  for (size_t at = 0; (at = line.find('\t', at)) != std::string::npos;) {
    ++at;
    if (line.compare(at, 3, "SO:") != 0) continue;
    // When SO is the last field, find returns npos and the count becomes huge, which substr cuts
    // at the end of the line. A carriage return left by Windows line ends is then removed, so
    // "queryname\r" is still recognised.
    std::string order = line.substr(at + 3, line.find('\t', at) - at - 3);
    if (!order.empty() && order.back() == '\r') order.pop_back();
    return order == "queryname" || order == "unsorted" ? "its header says SO:" + order : "";
  }
  return "";
}

// Compares the contig lists in order, length before name, and ignores the header text. A header
// without a contig list sorts before one that has it, and two without are equal.
int bam_header_compare(const BamHeader* a, const BamHeader* b) {
  if (!a->targetNames || !b->targetNames) {
    if (!a->targetNames && !b->targetNames) return 0;
    return a->targetNames ? 1 : -1;
  }
  for (int i = 0; i < a->targetCount; ++i) {
    if (i >= b->targetCount) return 1;  // b has fewer references
    if (a->targetLengths[i] != b->targetLengths[i])
      return a->targetLengths[i] > b->targetLengths[i] ? 1 : -1;
    int c = std::strcmp(a->targetNames[i], b->targetNames[i]);
    if (c) return c;
  }
  // A contig list that is a prefix of the other is not the same reference.
  if (a->targetCount < b->targetCount) return -1;
  return 0;
}

// -------------------------------------------------------------------- aux

namespace {

// The first NUL in [p, end), or null. Eight bytes at a time while they lie
// inside the range: aux strings are short, and a library call per field
// cost more than the scan.
const uint8_t* findNul(const uint8_t* p, const uint8_t* end) {
  // Subtracting 1 from each byte sets the top bit of a zero byte, and the ~w term drops bytes
  // whose top bit was already set. A zero in byte 2 flags bit 23, and 23 >> 3 gives 2. The loop
  // after this takes the last bytes singly, so nothing past `end` is read.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // The lowest flagged byte is the first zero byte (little-endian load).
    if (uint64_t z = (w - kOnes) & ~w & kHighs) return p + (__builtin_ctzll(z) >> 3);
  }
  for (; p < end; ++p)
    if (!*p) return p;
  return nullptr;
}

}  // namespace

namespace {

// What follows an aux type byte: a value of fixed size (1 to 8 bytes), a
// NUL-terminated string, an array, or nothing known. One table lookup
// replaces a switch per field on the reader's hot path.
constexpr int8_t kAuxString = -1, kAuxArray = -2;

// Keeps two readings of the type letters side by side. The `any` tables are lenient and serve
// walking and swapping; the `checked` tables are strict and serve bam_record_check. For example
// 'F' has size 4 in the first and 0, meaning rejected, in the second.
struct AuxSizeTables {
  // bam_aux_value_size's reading: lower-case letters fold to upper case.
  int8_t any[256] = {};
  // The types a record check accepts; 0 for every other byte.
  int8_t checked[256] = {};
  // Element size of an array subtype as bam_aux_value_size reads it, and of
  // the subtypes a record check accepts.
  int8_t anyElement[256] = {};
  int8_t checkedElement[256] = {};
  constexpr AuxSizeTables() {
    const struct {
      char type;
      int8_t size;
    } kTypes[] = {{'A', 1}, {'C', 1}, {'S', 2}, {'I', 4}, {'F', 4}, {'D', 8},
                  {'Z', kAuxString}, {'H', kAuxString}, {'B', kAuxArray}};
    for (const auto& t : kTypes) {
      any[static_cast<uint8_t>(t.type)] = t.size;
      any[static_cast<uint8_t>(t.type | 0x20)] = t.size;
    }
    for (char c : {'A', 'c', 'C', 's', 'S', 'i', 'I', 'f', 'd', 'Z', 'H', 'B'})
      checked[static_cast<uint8_t>(c)] = any[static_cast<uint8_t>(c)];
    for (char c : {'c', 'C', 'A'}) anyElement[static_cast<uint8_t>(c)] = 1;
    for (char c : {'s', 'S'}) anyElement[static_cast<uint8_t>(c)] = 2;
    for (char c : {'i', 'I', 'f'}) anyElement[static_cast<uint8_t>(c)] = 4;
    for (char c : {'c', 'C', 's', 'S', 'i', 'I', 'f'})
      checkedElement[static_cast<uint8_t>(c)] = anyElement[static_cast<uint8_t>(c)];
  }
};
constexpr AuxSizeTables kAuxSizes;

}  // namespace

// Returns the number of bytes after the type byte, or -1 when the value runs past `end` or a
// string has no NUL before it. An unknown type counts as 0 bytes, so a walk goes on right after
// its type byte.
int64_t bam_aux_value_size(const uint8_t* type, const uint8_t* end) {
  const uint8_t* v = type + 1;
  const int64_t room = end - v;
  const int8_t k = kAuxSizes.any[*type];
  int64_t size;
  if (k >= 0) {
    size = k;  // unknown types: 0
  } else if (k == kAuxString) {
    const uint8_t* nul = room > 0 ? findNul(v, end) : nullptr;
    if (!nul) return -1;
    size = nul - v + 1;
  } else {
    if (room < 5) return -1;
    size = 5 + int64_t{kAuxSizes.anyElement[v[0]]} * loadLE<uint32_t>(v + 1);
  }
  return size <= room ? size : -1;
}

namespace {

// Calls fn(fieldStart) for each aux field that lies wholly inside the block;
// stops early when fn returns true or a field runs past the end.
template <typename Fn>
uint8_t* auxWalk(const BamRecord& r, Fn fn) {
  if (!r.data) return nullptr;
  uint8_t* p = bam_record_aux(r);
  uint8_t* end = r.data + r.dataLength;
  // A field needs at least two tag bytes and a type byte. Its size is tested before fn sees it, so
  // callbacks get only fields that end inside the block.
  while (p + 3 <= end) {
    int64_t vs = bam_aux_value_size(p + 2, end);
    if (vs < 0) return nullptr;
    if (fn(p)) return p;
    p += 3 + vs;
  }
  return nullptr;
}

}  // namespace

// The result points at the type byte, as the bam_aux_to_ functions and bam_aux_delete expect.
// bam_aux_list gives the start of each field instead, two bytes earlier. Of several fields with
// the same tag the first is returned.
uint8_t* bam_aux_find(const BamRecord& r, const char tag[2]) {
  uint8_t* f = auxWalk(r, [&](uint8_t* p) { return p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1]); });
  return f ? f + 2 : nullptr;
}

void bam_aux_list(const BamRecord& r, std::vector<uint8_t*>& out) {
  out.clear();
  auxWalk(r, [&](uint8_t* p) {
    out.push_back(p);
    return false;
  });
}

// Appends without looking for an existing field of the same tag. For a string, valueLength must
// include the NUL, or later walks cannot find its end. `value` must not point into this record,
// whose block may move when it grows.
int bam_aux_add_tag(BamRecord& r, const char tag[2], char type, int valueLength,
                    const void* value) {
  if (valueLength < 0) return -1;
  int64_t need = int64_t{r.dataLength} + valueLength + 3;
  if (!bam_record_reserve(r, need)) return -1;
  uint8_t* p = r.data + r.dataLength;
  p[0] = tag[0];
  p[1] = tag[1];
  p[2] = type;
  if (valueLength) std::memcpy(p + 3, value, valueLength);
  r.dataLength += valueLength + 3;
  r.auxLength += valueLength + 3;
  return 0;
}

int bam_aux_delete(BamRecord& r, uint8_t* type) {
  uint8_t* end = r.data + r.dataLength;
  int64_t vs = bam_aux_value_size(type, end);
  // Here size becomes exactly the distance from the field's first byte to the end of the block, so
  // nothing is left to move. An intact 'i' field removes 2 + 1 + 4 = 7 bytes.
  if (vs < 0) vs = end - type - 1;  // a damaged field takes the rest with it
  uint8_t* field = type - 2;
  int64_t size = vs + 3;
  std::memmove(field, field + size, end - (field + size));
  r.dataLength -= static_cast<int32_t>(size);
  r.auxLength -= static_cast<int32_t>(size);
  return 0;
}

uint8_t* bam_aux_remove_pg(BamRecord& r) {
  uint8_t* t = bam_aux_find(r, "PG");
  if (!t) return nullptr;
  bam_aux_delete(r, t);
  // The pointer only tells the caller that a field was removed: the bytes there now belong to what
  // followed it, or lie past the end.
  return t;
}

// Reads each integer type into an int32. A null pointer and a type that is not an integer both
// give 0, so a caller that must tell a missing tag from a stored 0 has to test the pointer and
// type itself.
int32_t bam_aux_to_int(const uint8_t* t) {
  if (!t) return 0;
  switch (*t) {
    case 'C': return t[1];
    case 'c': return static_cast<int8_t>(t[1]);
    case 'S': return loadLE<uint16_t>(t + 1);
    case 's': return loadLE<int16_t>(t + 1);
    case 'I':
    case 'i': return loadLE<int32_t>(t + 1);
    default: return 0;
  }
}

float bam_aux_to_float(const uint8_t* t) { return t && *t == 'f' ? loadLE<float>(t + 1) : 0.f; }
double bam_aux_to_double(const uint8_t* t) { return t && *t == 'd' ? loadLE<double>(t + 1) : 0.; }
char bam_aux_to_char(const uint8_t* t) { return t && *t == 'A' ? static_cast<char>(t[1]) : 0; }
const char* bam_aux_to_string(const uint8_t* t) {
  return t && (*t == 'Z' || *t == 'H') ? reinterpret_cast<const char*>(t + 1) : nullptr;
}

int bam_aux_format(char* out, size_t size, const uint8_t* f) {
  const uint8_t* t = f + 2;
  char a = static_cast<char>(f[0]), b = static_cast<char>(f[1]), y = static_cast<char>(*t);
  switch (y) {
    case 'A': return std::snprintf(out, size, "%c%c:%c:%c", a, b, y, t[1]);
    case 'B': return std::snprintf(out, size, "%c%c:%c:-", a, b, y);
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
      // All integer types print as 'i', the one integer type SAM text has for single values. As
      // with snprintf, the result is the length the full text needs, even when it was cut to fit.
      return std::snprintf(out, size, "%c%c:i:%d", a, b, bam_aux_to_int(t));
    case 'f': return std::snprintf(out, size, "%c%c:%c:%f", a, b, y, bam_aux_to_float(t));
    case 'd': return std::snprintf(out, size, "%c%c:%c:%lf", a, b, y, bam_aux_to_double(t));
    case 'Z':
    case 'H':
      return std::snprintf(out, size, "%c%c:%c:%s", a, b, y, reinterpret_cast<const char*>(t + 1));
    default:
      if (size) *out = 0;
      return 0;
  }
}

int bam_aux_print(char* out, const uint8_t* f) {
  return bam_aux_format(out, static_cast<size_t>(INT_MAX), f);
}

// ------------------------------------------------------------- validation

const char* bam_record_check(const BamRecord& r, int32_t nTargets, int32_t* rgOffset, int64_t* alignEnd,
                             int32_t* pgOffset) {
  // Set first so that a record refused below leaves "unknown" rather than a stale offset. After a
  // full walk they hold an offset from the block's start or kAuxAbsent. alignEnd is written only
  // on success.
  if (rgOffset) *rgOffset = kAuxUnknown;
  if (pgOffset) *pgOffset = kAuxUnknown;
  if (r.nameLength == 0) return "empty read name";
  if (r.seqLength < 0) return "negative sequence length";
  if (r.dataLength < 0) return "negative data length";
  if (r.nameLength > r.dataLength) return "read name beyond record";
  // Names are short: the inline scan costs less than a library call.
  if (findNul(r.data, r.data + r.nameLength) != r.data + r.nameLength - 1)
    return "read name not NUL-terminated";
  // This must precede the CIGAR and aux walks below, as it proves that those parts lie inside the
  // block.
  if (bam_record_core_data_size(r) > r.dataLength) return "fields beyond record";
  if (r.tid < -1 || r.mateTid < -1) return "contig id below -1";
  if (nTargets >= 0 && (r.tid >= nTargets || r.mateTid >= nTargets)) return "contig id out of range";
  if (r.auxLength < 0 || r.auxLength != r.dataLength - bam_record_core_data_size(r))
    return "aux length mismatch";
  // Reads walk their bases along the CIGAR: a CIGAR that covers more or
  // fewer bases than the record holds would lead them outside the read.
  // One walk gives the read and reference lengths for the checks below.
  const uint8_t* cigar = bam_record_cigar(r);
  CigarCursor walk(cigar, r.cigarCount, 0);
  bool back = false;  // a B operation: the end needs bam_alignment_end's own walk
  for (; !walk.done(); walk.next()) {
    if (walk.op() > 9) return "unknown CIGAR operation";
    back |= walk.op() == BAM_CBACK;
  }
  if (r.seqLength > 0 && r.cigarCount > 0 && walk.read() != r.seqLength)
    return "CIGAR and sequence lengths differ";
  // Positions are 32-bit everywhere downstream: the record's span [pos, end)
  // (at least one base) and the mate's 1-based position must fit.
  if (int64_t{r.pos} + std::max<int64_t>(walk.ref(), 1) > INT32_MAX || r.matePos == INT32_MAX)
    return "position out of range";
  const uint8_t* p = bam_record_aux(r);
  const uint8_t* end = r.data + r.dataLength;
  const uint8_t* rg = nullptr;
  const uint8_t* pg = nullptr;
  // One walk checks each field's type and bounds and notes the first RG and
  // PG fields.
  constexpr uint16_t kRG = 'R' | 'G' << 8, kPG = 'P' | 'G' << 8;
  while (p < end) {
    if (end - p < 3) return "aux field truncated";
    // Both letters are loaded as one little-endian number, matching constants with the first
    // letter in the low byte, so each tag costs one comparison. Only the first RG and PG are
    // noted, in line with bam_aux_find.
    const uint16_t tag = loadLE<uint16_t>(p);
    if (tag == kRG && !rg) rg = p + 2;
    if (tag == kPG && !pg) pg = p + 2;
    const int8_t k = kAuxSizes.checked[p[2]];
    const uint8_t* v = p + 3;
    const int64_t room = end - v;
    if (k > 0) {
      if (k > room) return "aux field beyond record";
      p = v + k;
    } else if (k == kAuxString) {
      const uint8_t* nul = room > 0 ? findNul(v, end) : nullptr;
      if (!nul) return "aux field beyond record";
      p = nul + 1;
    } else if (k == kAuxArray) {
      // An element size of 0 marks a subtype that is not accepted. It is tested before the room
      // for the count, so an array cut off right after its type byte is reported as an unknown
      // array type.
      const int64_t element = room > 0 ? kAuxSizes.checkedElement[v[0]] : 0;
      if (element == 0) return "unknown aux array type";
      if (room < 5) return "aux field beyond record";
      const int64_t size = 5 + element * loadLE<uint32_t>(v + 1);
      if (size > room) return "aux field beyond record";
      p = v + size;
    } else {
      return "unknown aux type";
    }
  }
  if (rgOffset) *rgOffset = rg ? static_cast<int32_t>(rg - r.data) : kAuxAbsent;
  if (pgOffset) *pgOffset = pg ? static_cast<int32_t>(pg - r.data) : kAuxAbsent;
  // The end is exclusive: pos + 1 without a CIGAR, otherwise pos plus the reference length already
  // walked. 5M2D5M at 100 gives 112. A B operation moves the end backwards, which that sum does
  // not follow, so it takes the slower walk.
  if (alignEnd) {
    *alignEnd = r.cigarCount == 0 ? int64_t{r.pos} + 1
                 : back          ? int64_t{bam_alignment_end(r, cigar)}
                                 : int64_t{r.pos} + walk.ref();
  }
  return nullptr;
}
