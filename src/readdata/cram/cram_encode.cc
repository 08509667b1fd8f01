#include "readdata/cram/cram_encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/sam_header.h"
#include "readdata/stream/crc32.h"

namespace {

// Series whose codec is chosen from the container's counts, with the
// content id of their external block when the choice is EXTERNAL.
enum Series : int { S_BF, S_CF, S_RI, S_RL, S_AP, S_RG, S_MF, S_NS, S_NP, S_TS, S_NF, S_TL, S_FN, S_FC,
                    S_FP, S_BA, S_BS, S_DL, S_RS, S_PD, S_HC, S_MQ, S_COUNT };
struct SeriesInfo {
  const char* key;
  int content_id;
  int kind;
};
constexpr SeriesInfo kSeries[S_COUNT] = {
    {"BF", 15, E_INT}, {"CF", 16, E_INT}, {"RI", 33, E_INT}, {"RL", 25, E_INT}, {"AP", 17, E_INT},
    {"RG", 18, E_INT}, {"MF", 21, E_INT}, {"NS", 20, E_INT}, {"NP", 23, E_INT}, {"TS", 22, E_INT},
    {"NF", 24, E_INT},
    {"TL", 32, E_INT}, {"FN", 26, E_INT}, {"FC", 27, E_BYTE}, {"FP", 28, E_INT}, {"BA", 30, E_BYTE},
    {"BS", 31, E_BYTE}, {"DL", 29, E_INT}, {"RS", 34, E_INT}, {"PD", 35, E_INT}, {"HC", 36, E_INT},
    {"MQ", 19, E_INT}};
// Order of the data-series map in the compression header.
constexpr const char* kMapOrder[] = {"BF", "CF", "RL", "AP", "RG", "MF", "NS", "NP", "TS", "NF", "TL", "FN", "FC", "FP",
                                     "BS", "IN", "DL", "BA", "BB", "MQ", "RN", "QS", "RI", "SC", "RS", "PD", "HC"};

constexpr int kAuxBlock = 1, kRefBlock = 10, kNameBlock = 11, kQualBlock = 12, kInsBlock = 13, kSoftBlock = 14;
constexpr int kStretchBlock = 37, kStretchLengthBlock = 42;
constexpr int kBlockSlots = 47;
// A block's bytes around its data when serialized: method, content type,
// three ITF8 numbers of at most five bytes each, and a CRC.
constexpr size_t kBlockHeadRoom = 2 + 3 * 5 + 4;

// CRAM flags.
constexpr int kCfQuals = 1, kCfDetached = 2, kCfMateDownstream = 4, kCfNoSeq = 8;

struct Feature {
  char code;
  int32_t pos;  // 1-based read position
  int32_t value;
  int32_t length = 0;  // bases of a 'b' stretch (value: their offset in the slice's stretch bases)
};

struct Rec {
  int32_t bf = 0, cf = 0, rl = 0, ap = 0, rg = -1, mf = 0, ns = -1, np = 0, ts = 0, tl = 0, mq = 0, ri = -1;
  int32_t nf = 0;    // records between this one and its mate further down the slice
  int32_t aend = 0;  // 1-based alignment end (the position for unmapped records)
  bool unmapped = false;
  int32_t first = 0, nfeat = 0;
  int32_t seq = 0;  // offset of the bases in the slice's base string (unmapped records)
};

struct BlkDeleter {
  void operator()(cram_blk* b) const { cram_blk_free(b); }
};
using BlkPtr = std::unique_ptr<cram_blk, BlkDeleter>;

// Read name -> index of the latest record of that name in the slice being
// converted, primary and secondary alignments apart. Open addressing over
// storage of the calling thread, kept from slice to slice so that a
// slice's thousands of names cost no allocation. A slot holds a 32-bit
// hash and the record's index only (the table stays small enough to be
// cached); the record itself tells whether a name matches. One slice at a
// time per thread.
class MateNames {
 public:
  // Starts an empty map with room for n names.
  static MateNames& start(size_t n) {
    thread_local MateNames map;
    map.reset(n);
    return map;
  }

  // Asks for the slot of a name looked up soon: a lookup costs mostly the
  // miss on its slot, which the record's other work before it can hide.
  void prefetch(std::string_view name, bool secondary) const {
    __builtin_prefetch(&slots_[static_cast<size_t>(hash(name, secondary) >> shift_)]);
  }

  // The index stored under (name, secondary), for the caller to read and
  // replace; a new entry (*added) holds `index`. same(i) tells whether the
  // record of index i has this name and kind.
  template <typename Same>
  int* findOrAdd(std::string_view name, bool secondary, int index, bool* added, Same&& same) {
    const uint64_t h = hash(name, secondary);
    const uint32_t check = static_cast<uint32_t>(h) | 1;  // 0 marks an empty slot
    for (size_t i = static_cast<size_t>(h >> shift_);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.check == 0) {
        slot = Slot{check, index};
        *added = true;
        return &slot.index;
      }
      if (slot.check == check && same(slot.index)) {
        *added = false;
        return &slot.index;
      }
    }
  }

 private:
  struct Slot {
    uint32_t check;
    int index;
  };

  void reset(size_t n) {
    size_t want = 16;
    while (want < 2 * n) want <<= 1;  // at most half full
    slots_.assign(want, Slot{0, 0});
    mask_ = want - 1;
    shift_ = 64 - std::countr_zero(want);
  }

  // Where a name lands only decides where it is looked for, not what is
  // found: any hash gives the same output.
  static uint64_t hash(std::string_view name, bool secondary) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const size_t n = name.size();
    const char* p = name.data();
    auto word = [](const char* at) {
      uint64_t w;
      std::memcpy(&w, at, 8);
      return w;
    };
    uint64_t h = n * kMul ^ (secondary ? 0x5bd1e995u : 0u);
    if (n >= 8) {
      // Whole words, then the last eight bytes, overlapping the word before:
      // a partial word put together through memory (a copy of variable
      // length read back as one word) stalled every lookup.
      for (size_t i = 0; i + 8 < n; i += 8) {
        h = (h ^ word(p + i)) * kMul;
        h ^= h >> 32;
      }
      h = (h ^ word(p + n - 8)) * kMul;
    } else {
      uint64_t w = 0;
      for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
      h = (h ^ w) * kMul;
    }
    return h ^ (h >> 29);
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
};

struct Slice {
  int begin = 0, end = 0;  // record range
  std::vector<Rec> recs;
  std::vector<Feature> feats;
  std::string bases;  // bases of unmapped records
  std::string stretches;  // bases of 'b' features
  std::vector<cram_enc_slice::Run> runs;
  BlkPtr blocks[kBlockSlots];
  cram_blk* block(int id) {
    if (!blocks[id]) blocks[id].reset(cram_blk_new(EXTERNAL, id));
    return blocks[id].get();
  }
  int32_t start = 0, end1 = 0;  // smallest position, largest alignment end
  MateNames* mates = nullptr;  // set while its records are converted
};

struct StatsPtr {
  cram_stats* p = cram_stats_new();
  ~StatsPtr() { cram_stats_free(p); }
};

struct CodecPtr {
  cram_codec* p = nullptr;
  ~CodecPtr() {
    if (p) p->free(p);
  }
};

// The side block of a Z or H tag.
int stringTagBlock(const char* t) {
  auto is = [&](const char* n) { return t[0] == n[0] && t[1] == n[1]; };
  if (is("OQ")) return 2;
  if (is("BQ")) return 3;
  if (is("BD")) return 4;
  if (is("BI")) return 5;
  if (is("Q2") || is("U2") || is("QT") || is("CQ")) return 7;
  if (is("E2") || is("R2") || is("CS") || is("BC") || is("RT")) return 8;
  return 9;
}

// The value of an integer tag of BAM type `type` at v; INT64_MIN for the
// other types.
int64_t integerTag(char type, const uint8_t* v) {
  switch (type) {
    case 'c': return static_cast<int8_t>(v[0]);
    case 'C': return v[0];
    case 's': { int16_t x; std::memcpy(&x, v, 2); return x; }
    case 'S': { uint16_t x; std::memcpy(&x, v, 2); return x; }
    case 'i': { int32_t x; std::memcpy(&x, v, 4); return x; }
    case 'I': { uint32_t x; std::memcpy(&x, v, 4); return x; }
    default: return INT64_MIN;
  }
}

int arrayElementSize(char sub) {
  switch (sub) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

// The letters of the two bases of a packed byte, the first one in the low
// byte: four of them, side by side, match eight reference bytes read as
// one little-endian word.
const std::array<uint16_t, 256> kBasePairs = [] {
  std::array<uint16_t, 256> t{};
  for (int b = 0; b < 256; ++b)
    t[static_cast<size_t>(b)] = static_cast<uint16_t>(static_cast<uint8_t>(kBamBaseLetters[b >> 4]) |
                                                      static_cast<uint8_t>(kBamBaseLetters[b & 15]) << 8);
  return t;
}();
static_assert(std::endian::native == std::endian::little);

class Encoder {
 public:
  Encoder(cram_fd* fd, const std::vector<BamRecord*>& records, int n, std::string* why, cram_method_stats* stats,
          const int64_t* ends)
      : fd_(fd), recs_(records), n_(n), ends_(ends), why_(why), v3_(cram_major(fd->version) >= 3),
        methodStats_(stats ? stats : ownMethodStats_) {}
  ~Encoder() {
    if (ref_) cram_release_ref(fd_, ref_);
  }

  int run(cram_enc_container* c);

 private:
  int fail(const std::string& what) {
    *why_ = what;
    return -1;
  }
  int loadReference(int from);
  void packReference();
  int convert(Slice& s, const BamRecord& r, int index);
  bool rebuiltMdNm(const Slice& s, const Rec& cr, std::string* md, int64_t* nm) const;
  // *group gets the header's read group that an RG tag names.
  int encodeTags(Slice& s, const BamRecord& r, Rec& cr, const sam_header_rg** group);
  bool linkMate(Slice& s, const BamRecord& r, Rec& cr, int index);
  void addFeature(Slice& s, Rec& cr, char code, int32_t pos, int32_t value, int32_t length = 0);
  int addQuality(Slice& s, Rec& cr, int32_t pos, uint8_t quality);
  int encodeSlice(Slice& s, cram_enc_slice* out);
  int compressSlice(Slice& s);
  std::string compressionHeader();
  void count(int series, int32_t v) { cram_stats_add(stats_[series].p, v); }

  cram_fd* fd_;
  const std::vector<BamRecord*>& recs_;
  int n_;
  const int64_t* ends_;  // the records' alignment ends, or null
  std::string* why_;
  bool v3_;
  bool multi_ = false;  // records of several references
  bool usesStretches_ = false;  // some record has a 'b' feature
  int32_t refId_ = -1;
  int runEnd_ = 0;             // end of the records of refId_ from where its window was loaded
  const char* ref_ = nullptr;  // bases [refStart_, refEnd_] (1-based)
  int64_t refStart_ = 0, refEnd_ = 0;
  // The window again, four bits a base as records pack their bases, so
  // that sixteen bases compare as one word: at parity p, byte j holds the
  // window's bases 2j + p and 2j + p + 1, the first in the high half.
  // Unused (packedRef_ false) when a letter of the window is none of the
  // sixteen a record's base can be.
  std::vector<uint8_t> packedRefs_[2];
  bool packedRef_ = false;
  // Whether the window holds an N: most hold none, and then no record's
  // stretch of reference needs searching for one.
  bool refHasN_ = false;
  bool sorted_ = true;
  int32_t maxPos_ = 0;
  StatsPtr stats_[S_COUNT];
  CodecPtr codecs_[S_COUNT];
  std::string tagDict_;  // NUL-terminated lists
  std::unordered_map<std::string, int> tagLists_;  // index: order of first use
  std::string list_;  // the tag list of the record being converted
  std::string rebuiltMd_;  // the MD a reader rebuilds for the record being converted
  // The read group the last RG tag named: neighbours mostly share one.
  const sam_header_rg* lastGroup_ = nullptr;
  std::string lastGroupId_;
  // The previous record's list and its index: neighbours mostly share one.
  std::string lastList_;
  int lastTl_ = -1;
  std::vector<int32_t> tagKeys_;  // in first-use order
  cram_method_stats ownMethodStats_[kCramMethodStatsIds];
  cram_method_stats* methodStats_;
};

// The reference window of the run of records of one reference id that
// starts at `from`.
int Encoder::loadReference(int from) {
  if (ref_) cram_release_ref(fd_, ref_);
  ref_ = nullptr;
  packedRef_ = false;
  refId_ = recs_[static_cast<size_t>(from)]->tid;
  runEnd_ = from;
  while (runEnd_ < n_ && recs_[static_cast<size_t>(runEnd_)]->tid == refId_) ++runEnd_;
  if (refId_ < 0 || fd_->no_ref) return 0;
  int64_t lo = INT64_MAX, hi = 0;
  for (int i = from; i < runEnd_; ++i) {
    const BamRecord& r = *recs_[static_cast<size_t>(i)];
    int64_t b = int64_t{r.pos} + 1;
    int64_t e = ends_ ? ends_[i] : r.cigarCount ? bam_alignment_end(r, bam_record_cigar(r)) : b;
    lo = std::min(lo, b);
    hi = std::max(hi, e);
  }
  if (refId_ >= static_cast<int>(fd_->refs.refs.size())) return fail("record with a reference id beyond the header");
  int64_t clen = fd_->refs.refs[static_cast<size_t>(refId_)].length;
  if (clen > 0) hi = std::min(hi, clen);
  if (hi < lo) return 0;  // nothing of the reference is covered
  int64_t avail = 0;
  ref_ = cram_fetch_ref(fd_, refId_, lo, hi, &avail);
  if (!ref_) {
    return fail("unable to fetch reference " + fd_->refs.refs[static_cast<size_t>(refId_)].name + ":" +
                std::to_string(lo) + "-" + std::to_string(hi) + (fd_->failure.empty() ? "" : ": " + fd_->failure));
  }
  refStart_ = lo;
  refEnd_ = lo + avail - 1;
  refHasN_ = std::memchr(ref_, 'N', static_cast<size_t>(avail)) != nullptr;
  packReference();
  return 0;
}

void Encoder::packReference() {
  static const std::array<int8_t, 256> kCodes = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 16; ++c) t[static_cast<uint8_t>(kBamBaseLetters[c])] = static_cast<int8_t>(c);
    return t;
  }();
  const int64_t n = refEnd_ - refStart_ + 1;
  for (int64_t i = 0; i < n; ++i)
    if (kCodes[static_cast<uint8_t>(ref_[i])] < 0) return;
  for (int p = 0; p < 2; ++p) {
    std::vector<uint8_t>& packed = packedRefs_[p];
    packed.resize(static_cast<size_t>(std::max<int64_t>(0, (n - p) / 2)));
    const char* at = ref_ + p;
    for (size_t j = 0; j < packed.size(); ++j, at += 2)
      packed[j] = static_cast<uint8_t>(kCodes[static_cast<uint8_t>(at[0])] << 4 | kCodes[static_cast<uint8_t>(at[1])]);
  }
  packedRef_ = true;
}

void Encoder::addFeature(Slice& s, Rec& cr, char code, int32_t pos, int32_t value, int32_t length) {
  if (cr.nfeat == 0) {
    cr.first = static_cast<int32_t>(s.feats.size());
    count(S_FP, pos);
  } else {
    count(S_FP, pos - s.feats.back().pos);
  }
  count(S_FC, static_cast<uint8_t>(code));
  s.feats.push_back({code, pos, value, length});
  ++cr.nfeat;
}

// A base's quality as a feature of its own, for records whose quality
// array is not stored whole.
int Encoder::addQuality(Slice& s, Rec& cr, int32_t pos, uint8_t quality) {
  addFeature(s, cr, 'Q', pos, quality);
  return cram_blk_append(s.block(kQualBlock), &quality, 1) ? fail("out of memory") : 0;
}

// The MD and NM the reader rebuilds for a record from its features and the
// reference (applyFeatures in cram_decode.cc, whose rules these mirror):
// false when it rebuilds none (an unplaced record, one without bases, no
// reference). A base a feature gives ('X' or 'B') is a mismatch against the
// reference base there, named in MD when the reference has one, and so is
// every reference N under the read.
bool Encoder::rebuiltMdNm(const Slice& s, const Rec& cr, std::string* md, int64_t* nm) const {
  if (cr.unmapped || (cr.cf & kCfNoSeq) || !ref_ || fd_->no_ref) return false;
  auto refAt = [&](int64_t q) -> char {  // q 0-based
    return q + 1 < refStart_ || q + 1 > refEnd_ ? 0 : ref_[q + 1 - refStart_];
  };
  md->clear();
  *nm = 0;
  int64_t match = 0, p = 1, r = cr.ap - 1;  // next read position (1-based), next reference position (0-based)
  auto putMatch = [&] {
    char digits[24];
    md->append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, match).ptr - digits));
  };
  auto mismatch = [&](char rb) {
    if (rb) {
      putMatch();
      *md += rb;
      match = 0;
    }
    ++*nm;
  };
  // n bases the reader copies from the reference; its N among them, when
  // the reference holds them all, are mismatches.
  auto copied = [&](int64_t n) {
    int64_t done = 0;
    if (refHasN_ && r >= 0 && r + 1 >= refStart_ && r + n <= refEnd_) {
      const char* from = ref_ + (r + 1 - refStart_);
      while (const void* hit = std::memchr(from + done, 'N', static_cast<size_t>(n - done))) {
        const int64_t k = static_cast<const char*>(hit) - from;
        match += k - done;
        mismatch('N');
        done = k + 1;
      }
    }
    match += n - done;
    r += n;
  };
  for (int32_t i = cr.first; i < cr.first + cr.nfeat; ++i) {
    const Feature& f = s.feats[static_cast<size_t>(i)];
    if (f.pos > p) {
      copied(f.pos - p);
      p = f.pos;
    }
    switch (f.code) {
      case 'B':
      case 'X':
        mismatch(refAt(r));
        ++p, ++r;
        break;
      case 'I': *nm += f.value, p += f.value; break;
      case 'i': ++*nm, ++p; break;
      case 'S': p += f.value; break;
      case 'D':
        putMatch();
        *md += '^';
        for (int64_t q = r; q < r + f.value; ++q) *md += refAt(q) ? refAt(q) : 'N';
        match = 0;
        *nm += f.value;
        r += f.value;
        break;
      case 'N': r += f.value; break;
      case 'b': p += f.length, r += f.length; break;
      default: break;
    }
  }
  if (p <= cr.rl) copied(cr.rl - p + 1);
  putMatch();
  return true;
}

int Encoder::encodeTags(Slice& s, const BamRecord& r, Rec& cr, const sam_header_rg** group) {
  std::string& rebuiltMd = rebuiltMd_;
  int64_t rebuiltNm = 0;
  const bool rebuilt = rebuiltMdNm(s, cr, &rebuiltMd, &rebuiltNm);
  const uint8_t* p = bam_record_aux(r);
  const uint8_t* end = r.data + r.dataLength;
  std::string& list = list_;
  list.clear();
  const char* name = bam_record_name(r);
  auto bad = [&](const uint8_t* t, const std::string& what) {
    return fail(std::string("read ") + name + ", tag " + std::string(reinterpret_cast<const char*>(t), 2) + ": " + what);
  };
  while (p + 3 <= end && *p) {
    const uint8_t* t = p;
    char type = static_cast<char>(t[2]);
    p += 3;
    // The value's size in the record.
    size_t vlen = 0;
    switch (type) {
      case 'A': case 'c': case 'C': vlen = 1; break;
      case 's': case 'S': vlen = 2; break;
      case 'i': case 'I': case 'f': vlen = 4; break;
      case 'Z': case 'H': {
        // Most strings are a few bytes (MD, MC, RG): a loop finds their end
        // sooner than the library call.
        const uint8_t* z = p;
        const uint8_t* shortEnd = end - p > 16 ? p + 16 : end;
        while (z < shortEnd && *z) ++z;
        if (z == shortEnd && z < end) z = static_cast<const uint8_t*>(std::memchr(z, 0, static_cast<size_t>(end - z)));
        if (!z || z == end) return bad(t, "unterminated string");
        vlen = static_cast<size_t>(z - p) + 1;
        break;
      }
      case 'B': {
        if (end - p < 5) return bad(t, "truncated array");
        int es = arrayElementSize(static_cast<char>(p[0]));
        if (!es) return bad(t, std::string("unknown array sub-type '") + static_cast<char>(p[0]) + "'");
        uint32_t cnt;
        std::memcpy(&cnt, p + 1, 4);
        vlen = 5 + size_t{cnt} * static_cast<size_t>(es);
        break;
      }
      default:
        return bad(t, std::string("type '") + type + "' cannot be stored");
    }
    if (static_cast<size_t>(end - p) < vlen) return bad(t, "truncated value");
    const uint8_t* v = p;
    p += vlen;
    if (t[0] == 'R' && t[1] == 'G' && type == 'Z') {
      // Kept as a plain tag when it names no read group, so it comes back.
      const std::string_view id(reinterpret_cast<const char*>(v), vlen - 1);
      if (!lastGroup_ || id != lastGroupId_) {
        lastGroup_ = sam_header_find_rg(fd_->header, id.data());
        lastGroupId_ = id;
      }
      if (lastGroup_) {
        *group = lastGroup_;
        continue;
      }
    }
    // MD and NM are left to the reader only where it rebuilds them as they
    // are; any other value (a reference with ambiguity codes, an aligner's
    // own view of the reference) is kept.
    if (t[0] == 'M' && t[1] == 'D' && type == 'Z' && rebuilt &&
        rebuiltMd == std::string_view(reinterpret_cast<const char*>(v), vlen - 1))
      continue;
    if (t[0] == 'N' && t[1] == 'M') {
      if (type == 'Z' || type == 'H' || type == 'B') return bad(t, std::string("NM of type '") + type + "'");
      if (rebuilt && integerTag(type, v) == rebuiltNm) continue;
    }
    list.append(reinterpret_cast<const char*>(t), 3);
    int32_t key = t[0] << 16 | t[1] << 8 | static_cast<uint8_t>(type);
    if (std::find(tagKeys_.begin(), tagKeys_.end(), key) == tagKeys_.end()) tagKeys_.push_back(key);
    if (type == 'Z' || type == 'H') {
      cram_blk* b = s.block(stringTagBlock(reinterpret_cast<const char*>(t)));
      if (cram_blk_append(b, v, vlen) || cram_blk_append(b, "\t", 1)) return fail("out of memory");
    } else if (type == 'B') {
      bool side = (t[0] == 'F' && t[1] == 'Z') || (t[0] == 'Z' && t[1] == 'M');
      cram_blk* b = s.block(side ? 6 : kAuxBlock);
      if (cram_blk_append_itf8(b, static_cast<int32_t>(vlen)) < 0 || cram_blk_append(b, v, vlen))
        return fail("out of memory");
    } else {
      if (cram_blk_append(s.block(kAuxBlock), v, vlen)) return fail("out of memory");
    }
  }
  if (lastTl_ < 0 || list != lastList_) {
    auto it = tagLists_.find(list);
    if (it == tagLists_.end()) {
      it = tagLists_.emplace(list, static_cast<int>(tagLists_.size())).first;
      tagDict_ += list;
      tagDict_ += '\0';
    }
    lastList_ = list;
    lastTl_ = it->second;
  }
  cr.tl = lastTl_;
  count(S_TL, cr.tl);
  return 0;
}

int Encoder::convert(Slice& s, const BamRecord& r, int index) {
  Rec cr;
  cr.ri = r.tid;
  count(S_RI, cr.ri);
  cr.bf = r.flag;
  if (r.cigarCount == 0) cr.bf |= 0x4;
  cr.unmapped = cr.bf & 0x4;
  count(S_BF, fd_->cram_flag_swap[cr.bf & 0xfff]);
  const bool hasSeq = r.seqLength > 0;
  // Without a reference, version 2.1 keeps qualities with the features
  // that carry the bases; absent qualities (QUAL '*') go as a whole array,
  // which readers give back as absent.
  const bool noQuals = hasSeq && bam_record_qual(r)[0] == 0xff;
  cr.cf = fd_->no_ref && !v3_ && !noQuals ? 0 : kCfQuals;
  int32_t pos = r.pos + 1;
  if (index > 0 && pos < s.recs.back().ap) sorted_ = false;
  // A slice starts at its first record's position when sorted.
  count(S_AP, index > 0 ? pos - s.recs.back().ap : 0);
  cr.ap = pos;
  maxPos_ = std::max(maxPos_, pos);

  // Name, without its NUL (the stop byte of its codec stands for it).
  cram_blk* nb = s.block(kNameBlock);
  if (cram_blk_append(nb, bam_record_name(r), r.nameLength ? r.nameLength - 1u : 0u) || cram_blk_append(nb, "", 1))
    return fail("out of memory");

  const uint8_t* seq4 = bam_record_seq(r);
  const uint8_t* qual = bam_record_qual(r);
  auto base = [&](int i) { return kBamBaseLetters[(seq4[i >> 1] >> ((~i & 1) << 2)) & 15]; };
  cram_blk* qb = s.block(kQualBlock);
  int32_t len = r.seqLength;
  int32_t aend = pos;
  if (cr.unmapped) {
    cr.seq = static_cast<int32_t>(s.bases.size());
    for (int i = 0; i < len; ++i) {
      char b = base(i);
      s.bases += b;
      count(S_BA, static_cast<uint8_t>(b));
    }
    cr.cf = hasSeq ? kCfQuals : 0;  // without bases: length 0, no qualities
  } else {
    const uint8_t* cig = bam_record_cigar(r);
    int64_t rp = pos - 1, qp = 0;  // 0-based reference and read positions
    for (int k = 0; k < r.cigarCount; ++k) {
      uint32_t w = bam_cigar_word(cig, k);
      uint32_t op = bam_cigar_op(w);
      int32_t l = static_cast<int32_t>(bam_cigar_oplen(w));
      switch (op) {
        case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF: {
          if (hasSeq && !ref_ && fd_->no_ref && v3_) {
            // One stretch of bases for the whole operation.
            int32_t k = static_cast<int32_t>(std::min<int64_t>(l, len - qp));
            if (k > 0) {
              addFeature(s, cr, 'b', static_cast<int32_t>(qp + 1), static_cast<int32_t>(s.stretches.size()), k);
              usesStretches_ = true;
              for (int32_t i = 0; i < k; ++i) s.stretches += base(static_cast<int>(qp + i));
            }
          } else if (hasSeq) {
            auto one = [&](int32_t i) {
              char rb = (ref_ && rp + i + 1 >= refStart_ && rp + i + 1 <= refEnd_) ? ref_[rp + i + 1 - refStart_] : 0;
              char qb2 = base(static_cast<int>(qp + i));
              if (rb && qb2 == rb) return 0;
              uint8_t qc = fd_->L2[static_cast<uint8_t>(qb2)];
              if (rb && (qc < 4 || (qc == 4 && fd_->L2[static_cast<uint8_t>(rb)] < 4))) {
                int code = fd_->submat[rb & 31][qb2 & 31];
                addFeature(s, cr, 'X', static_cast<int32_t>(qp + i + 1), code);
                count(S_BS, code);
              } else {
                addFeature(s, cr, 'B', static_cast<int32_t>(qp + i + 1), static_cast<uint8_t>(qb2));
                count(S_BA, static_cast<uint8_t>(qb2));
                if (cram_blk_append(qb, qual + qp + i, 1)) return fail("out of memory");
              }
              return 0;
            };
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(l, len - qp));
            // Bases inside the reference window are compared sixteen at a
            // time from an even read position against the packed window
            // (eight bytes each), else eight at a time against its letters
            // (four packed bytes); a block with a difference goes base by
            // base. Matching bases add nothing, so skipping them in blocks
            // changes no output.
            int64_t lo = n, hi = 0;
            if (ref_) lo = std::max<int64_t>(0, refStart_ - rp - 1), hi = std::min<int64_t>(n, refEnd_ - rp);
            for (int32_t i = 0; i < n;) {
              if (packedRef_ && i >= lo && i + 16 <= hi && ((qp + i) & 1) == 0) {
                const int64_t w = rp + i + 1 - refStart_;  // the first base's place in the window
                uint64_t read16, ref16;
                std::memcpy(&read16, seq4 + ((qp + i) >> 1), 8);
                std::memcpy(&ref16, packedRefs_[w & 1].data() + (w >> 1), 8);
                if (read16 == ref16) {
                  i += 16;
                  continue;
                }
              }
              if (i >= lo && i + 8 <= hi && ((qp + i) & 1) == 0) {
                const uint8_t* sp = seq4 + ((qp + i) >> 1);
                const uint64_t read8 = uint64_t{kBasePairs[sp[0]]} | uint64_t{kBasePairs[sp[1]]} << 16 |
                                       uint64_t{kBasePairs[sp[2]]} << 32 | uint64_t{kBasePairs[sp[3]]} << 48;
                uint64_t ref8;
                std::memcpy(&ref8, ref_ + (rp + i + 1 - refStart_), 8);
                if (read8 != ref8)
                  for (int32_t k = 0; k < 8; ++k)
                    if (one(i + k) != 0) return -1;
                i += 8;
                continue;
              }
              if (one(i) != 0) return -1;
              ++i;
            }
          }
          rp += l;
          qp += l;
          break;
        }
        case BAM_CINS:
        case BAM_CSOFT_CLIP: {
          if (op == BAM_CINS && l == 1) {
            char b = hasSeq && qp < len ? base(static_cast<int>(qp)) : 'N';
            addFeature(s, cr, 'i', static_cast<int32_t>(qp + 1), static_cast<uint8_t>(b));
            count(S_BA, static_cast<uint8_t>(b));
          } else {
            cram_blk* ib = s.block(op == BAM_CINS ? kInsBlock : kSoftBlock);
            for (int32_t i = 0; i < l; ++i) {
              char b = hasSeq && qp + i < len ? base(static_cast<int>(qp + i)) : 'N';
              if (cram_blk_append(ib, &b, 1)) return fail("out of memory");
            }
            if (cram_blk_append(ib, "", 1)) return fail("out of memory");
            addFeature(s, cr, op == BAM_CINS ? 'I' : 'S', static_cast<int32_t>(qp + 1), l);
          }
          if (!(cr.cf & kCfQuals)) {
            // The qualities of these bases travel with them.
            for (int32_t i = 0; i < l; ++i) {
              uint8_t q = hasSeq && qp + i < len ? qual[qp + i] : 0xff;
              if (addQuality(s, cr, static_cast<int32_t>(qp + i + 1), q) != 0) return -1;
            }
          }
          qp += l;
          break;
        }
        case BAM_CDEL:
          addFeature(s, cr, 'D', static_cast<int32_t>(qp + 1), l);
          count(S_DL, l);
          rp += l;
          break;
        case BAM_CREF_SKIP:
          addFeature(s, cr, 'N', static_cast<int32_t>(qp + 1), l);
          count(S_RS, l);
          rp += l;
          break;
        case BAM_CHARD_CLIP:
          addFeature(s, cr, 'H', static_cast<int32_t>(qp + 1), l);
          count(S_HC, l);
          break;
        case BAM_CPAD:
          addFeature(s, cr, 'P', static_cast<int32_t>(qp + 1), l);
          count(S_PD, l);
          break;
        default:
          break;
      }
    }
    count(S_FN, cr.nfeat);
    aend = static_cast<int32_t>(rp);
    if (!hasSeq) {
      // Bases unknown: the length follows the CIGAR. Version 3 says so
      // with a flag; version 2.1 has none, and readers fill in the
      // reference bases.
      len = static_cast<int32_t>(qp);
      cr.cf = v3_ ? kCfNoSeq : kCfQuals;
    }
  }
  cr.rl = len;
  count(S_RL, len);
  // Tags after the features: whether MD and NM are stored depends on what
  // the reader rebuilds from them.
  const sam_header_rg* group = nullptr;
  if (encodeTags(s, r, cr, &group) != 0) return -1;
  if (group) cr.rg = group->id;
  count(S_RG, cr.rg);
  if (cr.cf & kCfQuals) {
    if (hasSeq) {
      if (cram_blk_append(qb, qual, static_cast<size_t>(len))) return fail("out of memory");
    } else {
      std::string ff(static_cast<size_t>(len), '\xff');
      if (cram_blk_append(qb, ff.data(), ff.size())) return fail("out of memory");
    }
  }
  cr.aend = cr.unmapped ? pos : aend;
  if (!(r.flag & 0x1) || !linkMate(s, r, cr, index)) {
    cr.mf = (r.flag & 0x8 ? 2 : 0) | (r.flag & 0x20 ? 1 : 0);
    cr.np = r.matePos < 0 ? 0 : r.matePos + 1;
    cr.ts = r.insertSize;
    cr.ns = r.mateTid;
    cr.cf |= kCfDetached;
    count(S_MF, cr.mf);
    count(S_NP, cr.np);
    count(S_TS, cr.ts);
    count(S_NS, cr.ns);
  }
  count(S_CF, cr.cf);
  cr.mq = r.mapq;
  if (!cr.unmapped) count(S_MQ, cr.mq);
  if (r.tid >= 0) {
    if (s.recs.empty() || pos < s.start) s.start = pos;
    s.end1 = std::max(s.end1, std::max(aend, pos));
  }
  const int32_t runEnd = std::max(aend, pos);
  if (s.runs.empty() || s.runs.back().ref_id != r.tid) {
    s.runs.push_back({r.tid, pos, runEnd});
  } else {
    s.runs.back().start = std::min(s.runs.back().start, pos);
    s.runs.back().span = std::max(s.runs.back().span, runEnd);  // the end until the slice is done
  }
  s.recs.push_back(cr);
  return 0;
}

// Links the record to an earlier record of its name in the slice when
// the mate fields of both can be rebuilt from the pair alone: same
// reference, both placed, each one's mate position and strand that of the
// other, and sizes equal to the span from the leftmost start to the
// rightmost end, positive on the left read (on a tie, on the first of the
// pair). Every other record keeps its mate fields (detached). A record
// already linked is not linked again, so links never form chains.
bool Encoder::linkMate(Slice& s, const BamRecord& r, Rec& cr, int index) {
  std::string_view name(bam_record_name(r), r.nameLength ? r.nameLength - 1u : 0u);
  bool added = false;
  const bool secondary = (r.flag & 0x100) != 0;
  int* latest = s.mates->findOrAdd(name, secondary, index, &added, [&](int i) {
    const BamRecord& other = *recs_[static_cast<size_t>(s.begin + i)];
    return ((other.flag & 0x100) != 0) == secondary &&
           (other.nameLength ? other.nameLength - 1u : 0u) == name.size() &&
           std::memcmp(bam_record_name(other), name.data(), name.size()) == 0;
  });
  if (added) return false;
  const int pi = *latest;
  Rec& p = s.recs[static_cast<size_t>(pi)];
  if (!(p.cf & kCfDetached) || (p.cf & kCfMateDownstream)) return false;
  if (((r.flag | p.bf) & 0x800) || cr.unmapped || p.unmapped) return false;
  if (cr.ri != p.ri || r.mateTid != p.ri || p.ns != cr.ri) return false;
  const int64_t left = std::min(cr.ap, p.ap), right = std::max(cr.aend, p.aend);
  const int64_t sign = cr.ap < p.ap ? 1 : cr.ap > p.ap ? -1 : (r.flag & 0x40 ? 1 : -1);
  const int64_t size = right - left + 1;
  const int32_t np = r.matePos < 0 ? 0 : r.matePos + 1;
  if (r.insertSize != sign * size || np != p.ap || p.ts != -sign * size || p.np != cr.ap) return false;
  // Each one's mate bits are the other's own bits.
  if (((r.flag & 0x8) != 0) != ((p.bf & 0x4) != 0) || ((r.flag & 0x20) != 0) != ((p.bf & 0x10) != 0)) return false;
  if (((p.bf & 0x8) != 0) != ((cr.bf & 0x4) != 0) || ((p.bf & 0x20) != 0) != ((cr.bf & 0x10) != 0)) return false;
  if (p.mf != ((p.bf & 0x8 ? 2 : 0) | (p.bf & 0x20 ? 1 : 0))) return false;
  // P's stored mate fields go, the distance to this record takes their place.
  cram_stats_del(stats_[S_NP].p, p.np);
  cram_stats_del(stats_[S_MF].p, p.mf);
  cram_stats_del(stats_[S_TS].p, p.ts);
  cram_stats_del(stats_[S_NS].p, p.ns);
  cram_stats_del(stats_[S_CF].p, p.cf);
  p.cf = (p.cf & ~kCfDetached) | kCfMateDownstream;
  count(S_CF, p.cf);
  p.nf = index - pi - 1;
  count(S_NF, p.nf);
  *latest = index;
  return true;
}

int Encoder::encodeSlice(Slice& s, cram_enc_slice* out) {
  BlkPtr core(cram_blk_new(CORE, 0));
  if (!core) return fail("out of memory");
  int failed = -1;
  // Each series writes into its external block or the core bit stream.
  for (int k = 0; k < S_COUNT; ++k) {
    cram_codec* c = codecs_[k].p;
    if (!c) continue;
    c->out = c->codec == E_EXTERNAL ? s.block(kSeries[k].content_id) : core.get();
  }
  auto put = [&](int k, int32_t v) {
    cram_codec* c = codecs_[k].p;
    if (!c) {
      failed = k;
      return -1;
    }
    if (kSeries[k].kind == E_BYTE) {
      char b = static_cast<char>(v);
      return c->encode(nullptr, c, &b, 1);
    }
    return c->encode(nullptr, c, &v, 1);
  };
  int32_t last = s.start;
  for (Rec& cr : s.recs) {
    bool ok = put(S_BF, fd_->cram_flag_swap[cr.bf & 0xfff]) == 0 && put(S_CF, cr.cf) == 0;
    if (multi_) ok = ok && put(S_RI, cr.ri) == 0;
    ok = ok && put(S_RL, cr.rl) == 0;
    if (sorted_) {
      ok = ok && put(S_AP, cr.ap - last) == 0;
      last = cr.ap;
    } else {
      ok = ok && put(S_AP, cr.ap) == 0;
    }
    ok = ok && put(S_RG, cr.rg) == 0;
    if (cr.cf & kCfDetached)
      ok = ok && put(S_MF, cr.mf) == 0 && put(S_NS, cr.ns) == 0 && put(S_NP, cr.np) == 0 && put(S_TS, cr.ts) == 0;
    else if (cr.cf & kCfMateDownstream)
      ok = ok && put(S_NF, cr.nf) == 0;
    ok = ok && put(S_TL, cr.tl) == 0;
    if (cr.unmapped) {
      for (int i = 0; ok && i < cr.rl; ++i) ok = put(S_BA, static_cast<uint8_t>(s.bases[static_cast<size_t>(cr.seq + i)])) == 0;
    } else {
      ok = ok && put(S_FN, cr.nfeat) == 0;
      int32_t prev = 0;
      for (int f = cr.first; ok && f < cr.first + cr.nfeat; ++f) {
        const Feature& ft = s.feats[static_cast<size_t>(f)];
        ok = put(S_FC, static_cast<uint8_t>(ft.code)) == 0 && put(S_FP, ft.pos - prev) == 0;
        prev = ft.pos;
        switch (ft.code) {
          case 'B': case 'i': ok = ok && put(S_BA, ft.value) == 0; break;
          case 'X': ok = ok && put(S_BS, ft.value) == 0; break;
          case 'D': ok = ok && put(S_DL, ft.value) == 0; break;
          case 'N': ok = ok && put(S_RS, ft.value) == 0; break;
          case 'H': ok = ok && put(S_HC, ft.value) == 0; break;
          case 'P': ok = ok && put(S_PD, ft.value) == 0; break;
          case 'b':
            // Lengths and bases in their own external blocks.
            ok = ok && cram_blk_append_itf8(s.block(kStretchLengthBlock), ft.length) >= 0 &&
                 cram_blk_append(s.block(kStretchBlock), s.stretches.data() + ft.value,
                                 static_cast<size_t>(ft.length)) == 0;
            break;
          default: break;
        }
      }
      ok = ok && put(S_MQ, cr.mq) == 0;
    }
    if (!ok) return fail(std::string("failed to encode a record") + (failed >= 0 ? std::string(": no codec for ") + kSeries[failed].key : ""));
  }
  core->uncomp_size = static_cast<int32_t>(core->byte + (core->bit != 7 && core->byte < core->alloc ? 1 : 0));
  if (core->bit == 7) core->uncomp_size = static_cast<int32_t>(core->byte);
  s.blocks[0] = std::move(core);
  return 0;
}

int Encoder::compressSlice(Slice& s) {
  int level = fd_->level;
  int mask = kMaskGzip;
  if (fd_->use_igzip < 2) mask |= kMaskGzipRle;
  if (fd_->use_bzip2) mask |= kMaskBzip2;
  if (fd_->use_rans) mask |= kMaskRans0 | kMaskRans1;
  if (fd_->use_lzma) mask |= kMaskLzma;
  for (int id = 0; id < kBlockSlots; ++id) {
    cram_blk* b = s.blocks[id].get();
    if (!b) continue;
    if (id > 0) b->uncomp_size = static_cast<int32_t>(b->byte);
    b->comp_size = b->uncomp_size;
    b->method = RAW;
    if (id == 0) {
      if (level > 5 && b->uncomp_size > 500 && cram_blk_compress(fd_, b, nullptr, kMaskGzip, 1) != 0)
        return fail("failed to compress a block");
      continue;
    }
    int m = id == kNameBlock ? mask & ~(kMaskRans0 | kMaskGzipRle) : mask;
    if (cram_blk_compress(fd_, b, &methodStats_[id], m, std::min(level, 9)) != 0)
      return fail("failed to compress a block");
  }
  return 0;
}

std::string Encoder::compressionHeader() {
  BlkPtr b(cram_blk_new(COMPRESSION_HEADER, 0));
  std::string out;
  auto itf8 = [](std::string* o, int32_t v) {
    uint8_t p[5];
    o->append(reinterpret_cast<char*>(p), static_cast<size_t>(cram_itf8_encode(p, v)));
  };
  // Preservation map: TD, RR (false with an embedded reference or none
  // used: readers need no reference), SM, RN, AP.
  const bool selfContained = fd_->embed_ref || fd_->no_ref;
  std::string pm;
  pm += "TD";
  itf8(&pm, static_cast<int32_t>(tagDict_.size()));
  pm += tagDict_;
  if (selfContained) {
    pm += "RR";
    pm += '\x00';
  }
  pm += "SM";
  pm.append(5, '\x1b');
  pm += "RN";
  pm += '\x01';
  pm += "AP";
  pm += sorted_ ? '\x01' : '\x00';
  std::string countBytes;
  itf8(&countBytes, selfContained ? 5 : 4);
  itf8(&out, static_cast<int32_t>(pm.size() + countBytes.size()));
  out += countBytes;
  out += pm;

  // Data-series map.
  BlkPtr ds(cram_blk_new(COMPRESSION_HEADER, 0));
  int n = 0;
  for (const char* key : kMapOrder) {
    int before = static_cast<int>(ds->byte);
    bool stored = false;
    for (int k = 0; k < S_COUNT; ++k)
      if (std::strcmp(kSeries[k].key, key) == 0 && codecs_[k].p) {
        codecs_[k].p->store(codecs_[k].p, ds.get(), key, fd_->version);
        stored = true;
      }
    if (!stored && (std::strcmp(key, "IN") == 0 || std::strcmp(key, "SC") == 0 || std::strcmp(key, "RN") == 0)) {
      cram_byte_array_stop_params p{0, key[0] == 'I' ? kInsBlock : key[0] == 'S' ? kSoftBlock : kNameBlock};
      CodecPtr c;
      c.p = cram_codec_new_encoder(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &p, fd_->version);
      c.p->store(c.p, ds.get(), key, fd_->version);
      stored = true;
    } else if (!stored && std::strcmp(key, "BB") == 0 && usesStretches_) {
      // Lengths and bases from external blocks of their own.
      static const uint8_t kStretches[] = {'B', 'B', 4, 6, 1, 1, kStretchLengthBlock, 1, 1, kStretchBlock};
      cram_blk_append(ds.get(), kStretches, sizeof kStretches);
      stored = true;
    } else if (!stored && std::strcmp(key, "QS") == 0) {
      int id = kQualBlock;
      CodecPtr c;
      c.p = cram_codec_new_encoder(E_EXTERNAL, nullptr, E_BYTE, &id, fd_->version);
      c.p->store(c.p, ds.get(), key, fd_->version);
      stored = true;
    }
    if (static_cast<int>(ds->byte) > before) ++n;
  }
  std::string dsCount;
  itf8(&dsCount, n);
  itf8(&out, static_cast<int32_t>(ds->byte + dsCount.size()));
  out += dsCount;
  out.append(reinterpret_cast<char*>(ds->data), ds->byte);

  // Tag map with the fixed descriptors of each type.
  std::string tm;
  for (int32_t key : tagKeys_) {
    itf8(&tm, key);
    char type = static_cast<char>(key & 0xff);
    char a = static_cast<char>(key >> 16), c = static_cast<char>(key >> 8);
    static const uint8_t k1[] = {4, 9, 3, 4, 1, 1, 1, 0, 1, 1, 1};
    static const uint8_t k2[] = {4, 9, 3, 4, 1, 2, 1, 0, 1, 1, 1};
    static const uint8_t k4[] = {4, 9, 3, 4, 1, 4, 1, 0, 1, 1, 1};
    static const uint8_t kb[] = {4, 6, 1, 1, 1, 1, 1, 1};
    static const uint8_t kb6[] = {4, 6, 1, 1, 6, 1, 1, 6};
    auto add = [&](const uint8_t* d, size_t len) { tm.append(reinterpret_cast<const char*>(d), len); };
    switch (type) {
      case 'A': case 'c': case 'C': add(k1, sizeof k1); break;
      case 's': case 'S': add(k2, sizeof k2); break;
      case 'i': case 'I': case 'f': add(k4, sizeof k4); break;
      case 'B':
        if ((a == 'F' && c == 'Z') || (a == 'Z' && c == 'M')) add(kb6, sizeof kb6);
        else add(kb, sizeof kb);
        break;
      default: {  // Z and H
        const char name[3] = {a, c, 0};
        uint8_t d[4] = {5, 2, 9, static_cast<uint8_t>(stringTagBlock(name))};
        add(d, 4);
      }
    }
  }
  std::string tmCount;
  itf8(&tmCount, static_cast<int32_t>(tagKeys_.size()));
  itf8(&out, static_cast<int32_t>(tm.size() + tmCount.size()));
  out += tmCount;
  out += tm;

  cram_blk_append(b.get(), out.data(), out.size());
  b->uncomp_size = b->comp_size = static_cast<int32_t>(out.size());
  b->method = RAW;
  std::string ser;
  cram_enc_append_block(&ser, b.get(), fd_->version);
  return ser;
}

int Encoder::run(cram_enc_container* c) {
  if (n_ <= 0) return fail("empty container");
  for (int i = 1; i < n_ && !multi_; ++i) multi_ = recs_[static_cast<size_t>(i)]->tid != recs_[0]->tid;
  // Positions of several references are stored whole.
  if (multi_) sorted_ = false;
  int perSlice = std::max(1, fd_->seqs_per_slice);
  std::vector<Slice> slices;
  for (int i = 0; i < n_; i += perSlice) {
    slices.emplace_back();
    Slice& s = slices.back();
    s.begin = i;
    s.end = std::min(n_, i + perSlice);
    s.recs.reserve(static_cast<size_t>(s.end - s.begin));
    s.mates = &MateNames::start(static_cast<size_t>(s.end - s.begin));
    // The qualities and names take about this much: room at once spares
    // their blocks the copies of growing.
    size_t quals = 0, names = 0;
    for (int k = s.begin; k < s.end; ++k) {
      quals += static_cast<size_t>(std::max(0, recs_[static_cast<size_t>(k)]->seqLength));
      names += recs_[static_cast<size_t>(k)]->nameLength;
    }
    if (cram_blk_reserve(s.block(kQualBlock), quals) || cram_blk_reserve(s.block(kNameBlock), names))
      return fail("out of memory");
    for (int k = s.begin; k < s.end; ++k) {
      if (k + 1 < s.end) {
        const BamRecord& next = *recs_[static_cast<size_t>(k + 1)];
        if (next.flag & 0x1)
          s.mates->prefetch(std::string_view(bam_record_name(next), next.nameLength ? next.nameLength - 1u : 0u),
                            (next.flag & 0x100) != 0);
      }
      if ((k == 0 || k >= runEnd_) && loadReference(k) != 0) return -1;
      if (convert(s, *recs_[static_cast<size_t>(k)], k - s.begin) != 0) return -1;
    }
  }
  for (int k = 0; k < S_COUNT; ++k) {
    if (k == S_AP && !sorted_) {
      cram_stats_encoding(fd_, stats_[k].p);
      cram_beta_params bp{0, maxPos_};
      if (stats_[k].p->nvals) codecs_[k].p = cram_codec_new_encoder(E_BETA, nullptr, E_INT, &bp, fd_->version);
      continue;
    }
    int id = cram_stats_encoding(fd_, stats_[k].p);
    if (stats_[k].p->nvals == 0) continue;
    int content = kSeries[k].content_id;
    codecs_[k].p = cram_codec_new_encoder(id, stats_[k].p, kSeries[k].kind, id == E_EXTERNAL ? &content : nullptr,
                                          fd_->version);
    if (!codecs_[k].p)
      return fail(cram_codec_has_encoder(id) ? std::string("out of memory")
                                             : std::string("no encoder for codec ") + cram_encoding_name(id));
  }
  c->ref_id = multi_ ? -2 : refId_;
  c->num_records = n_;
  c->num_bases = 0;
  for (int i = 0; i < n_; ++i) c->num_bases += recs_[static_cast<size_t>(i)]->seqLength;
  c->slices.clear();
  int64_t counter = c->record_counter;
  for (Slice& s : slices) {
    cram_enc_slice out;
    if (encodeSlice(s, &out) != 0) return -1;
    out.ref_id = multi_ ? -2 : refId_;
    if (multi_) {
      // Unplaced reads too: start 0, end 0, span 1.
      for (cram_enc_slice::Run& r : s.runs) r.span = r.span - r.start + 1;
      out.runs = std::move(s.runs);
    } else if (refId_ >= 0) {
      out.start = s.start;
      out.span = s.end1 - s.start + 1;
      // Digest of the reference bases the slice covers, which an embedded
      // reference carries too.
      if (ref_ && out.start >= refStart_) {
        int64_t e = std::min<int64_t>(out.start + out.span - 1, refEnd_);
        if (e >= out.start) {
          const char* bases = ref_ + (out.start - refStart_);
          const size_t n = static_cast<size_t>(e - out.start + 1);
          cram_md5(bases, n, out.md5);
          if (fd_->embed_ref) {
            if (cram_blk_append(s.block(kRefBlock), bases, n)) return fail("out of memory");
            out.ref_base_id = kRefBlock;
          }
        }
      }
    }
    if (compressSlice(s) != 0) return -1;
    out.num_records = s.end - s.begin;
    out.record_counter = counter;
    counter += out.num_records;
    out.num_blocks = 0;
    // Room for every block at once: grown block by block, the slice's
    // data was copied at each doubling, into new pages each time.
    size_t bytes = 0;
    for (int id = 0; id < kBlockSlots; ++id) {
      const cram_blk* b = s.blocks[id].get();
      if (b) bytes += static_cast<size_t>(b->method == RAW ? b->uncomp_size : b->comp_size) + kBlockHeadRoom;
    }
    out.data.reserve(bytes);
    for (int id = 0; id < kBlockSlots; ++id) {
      cram_blk* b = s.blocks[id].get();
      if (!b || (id > 0 && b->uncomp_size == 0)) continue;
      cram_enc_append_block(&out.data, b, fd_->version);
      ++out.num_blocks;
      if (id > 0) out.content_ids.push_back(id);
    }
    out.data_size = static_cast<int64_t>(out.data.size());
    c->slices.push_back(std::move(out));
  }
  if (!multi_ && refId_ >= 0) {
    c->start = c->slices.front().start;
    int64_t e = 0;
    for (const cram_enc_slice& s : c->slices) e = std::max<int64_t>(e, int64_t{s.start} + s.span);
    c->span = static_cast<int32_t>(e - c->start);
  } else {
    c->start = c->span = 0;
  }
  c->comp_hdr = compressionHeader();
  return 0;
}

void appendItf8(std::string* o, int32_t v) {
  uint8_t p[5];
  o->append(reinterpret_cast<char*>(p), static_cast<size_t>(cram_itf8_encode(p, v)));
}
void appendLtf8(std::string* o, int64_t v) {
  uint8_t p[9];
  o->append(reinterpret_cast<char*>(p), static_cast<size_t>(cram_ltf8_encode(p, v)));
}
void appendInt32(std::string* o, uint32_t v) {
  for (int i = 0; i < 4; ++i) *o += static_cast<char>(v >> (8 * i));
}

constexpr uint8_t kEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                               0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                               0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
constexpr uint8_t kEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46, 0x00, 0x00,
                               0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

}  // namespace

int cram_encode_records(cram_fd* fd, const std::vector<BamRecord*>& records, int n, cram_enc_container* c,
                        std::string* why, cram_method_stats* methodStats, const int64_t* ends) {
  Encoder e(fd, records, n, why, methodStats, ends);
  return e.run(c);
}

void cram_enc_append_block(std::string* out, const cram_blk* b, int version) {
  size_t start = out->size();
  int method = b->method == RANS1 ? RANS0 : b->method == GZIP_RLE ? GZIP : b->method;
  *out += static_cast<char>(method);
  *out += static_cast<char>(b->content_type);
  appendItf8(out, b->content_id);
  appendItf8(out, method == RAW ? b->uncomp_size : b->comp_size);
  appendItf8(out, b->uncomp_size);
  size_t n = static_cast<size_t>(method == RAW ? b->uncomp_size : b->comp_size);
  if (n) out->append(reinterpret_cast<const char*>(b->data), n);
  if (cram_major(version) >= 3) {
    uint32_t crc = static_cast<uint32_t>(
        fast_crc32(0, reinterpret_cast<const uint8_t*>(out->data() + start), static_cast<int32_t>(out->size() - start)));
    appendInt32(out, crc);
  }
}

std::string cram_enc_slice_header(const cram_enc_slice& s, int version) {
  std::string body;
  appendItf8(&body, s.ref_id);
  appendItf8(&body, s.start);
  appendItf8(&body, s.span);
  appendItf8(&body, s.num_records);
  if (cram_major(version) >= 3) appendLtf8(&body, s.record_counter);
  else appendItf8(&body, static_cast<int32_t>(s.record_counter));
  appendItf8(&body, s.num_blocks);
  appendItf8(&body, static_cast<int32_t>(s.content_ids.size()));
  for (int32_t id : s.content_ids) appendItf8(&body, id);
  appendItf8(&body, s.ref_base_id);
  body.append(reinterpret_cast<const char*>(s.md5), 16);
  cram_blk b{};
  b.method = RAW;
  b.content_type = MAPPED_SLICE;
  b.content_id = 0;
  b.uncomp_size = b.comp_size = static_cast<int32_t>(body.size());
  b.data = reinterpret_cast<uint8_t*>(body.data());
  std::string out;
  cram_enc_append_block(&out, &b, version);
  return out;
}

std::string cram_enc_container_header(const cram_enc_container& c, const std::vector<std::string>& sliceHeaders,
                                      int version) {
  std::vector<int32_t> landmarks;
  int64_t off = static_cast<int64_t>(c.comp_hdr.size());
  int32_t blocks = c.comp_hdr.empty() ? 0 : 1;
  for (size_t i = 0; i < c.slices.size(); ++i) {
    landmarks.push_back(static_cast<int32_t>(off));
    off += static_cast<int64_t>(sliceHeaders[i].size()) + c.slices[i].data_size;
    blocks += 1 + c.slices[i].num_blocks;
  }
  std::string h;
  appendInt32(&h, static_cast<uint32_t>(off));
  appendItf8(&h, c.ref_id);
  appendItf8(&h, c.start);
  appendItf8(&h, c.span);
  appendItf8(&h, c.num_records);
  if (cram_major(version) >= 3) {
    appendLtf8(&h, c.record_counter);
  } else {
    appendItf8(&h, static_cast<int32_t>(c.record_counter));
  }
  appendLtf8(&h, c.num_bases);
  appendItf8(&h, blocks);
  appendItf8(&h, static_cast<int32_t>(landmarks.size()));
  for (int32_t l : landmarks) appendItf8(&h, l);
  if (cram_major(version) >= 3)
    appendInt32(&h, static_cast<uint32_t>(fast_crc32(0, reinterpret_cast<const uint8_t*>(h.data()),
                                                     static_cast<int32_t>(h.size()))));
  return h;
}

std::string cram_enc_file_start(int version, const std::string& samText, const std::string& fileId) {
  std::string out = "CRAM";
  out += static_cast<char>(version >> 8);
  out += static_cast<char>(version & 0xff);
  std::string id = fileId.substr(0, 20);
  id.resize(20, '\0');
  out += id;
  std::string body;
  appendInt32(&body, static_cast<uint32_t>(samText.size()));
  body += samText;
  cram_blk b{};
  b.method = RAW;
  b.content_type = FILE_HEADER;
  b.content_id = 0;
  b.uncomp_size = b.comp_size = static_cast<int32_t>(body.size());
  b.data = reinterpret_cast<uint8_t*>(body.data());
  cram_enc_container c;
  c.ref_id = 0;
  std::string block;
  cram_enc_append_block(&block, &b, version);
  // One block, one landmark at 0, no records.
  std::string h;
  appendInt32(&h, static_cast<uint32_t>(block.size()));
  appendItf8(&h, 0);
  appendItf8(&h, 0);
  appendItf8(&h, 0);
  appendItf8(&h, 0);
  if (cram_major(version) >= 3) appendLtf8(&h, 0);
  else appendItf8(&h, 0);
  appendLtf8(&h, 0);
  appendItf8(&h, 1);
  appendItf8(&h, 1);
  appendItf8(&h, 0);
  if (cram_major(version) >= 3)
    appendInt32(&h, static_cast<uint32_t>(fast_crc32(0, reinterpret_cast<const uint8_t*>(h.data()),
                                                     static_cast<int32_t>(h.size()))));
  return out + h + block;
}

std::string cram_enc_eof(int version) {
  if (cram_major(version) >= 3) return std::string(reinterpret_cast<const char*>(kEof3), sizeof kEof3);
  return std::string(reinterpret_cast<const char*>(kEof2), sizeof kEof2);
}
