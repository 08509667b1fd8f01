#include "readdata/stream/fast_deflate.h"

#include <emmintrin.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>


namespace {

constexpr uint32_t kWindow = 8191;        // longest match distance
constexpr uint32_t kLookahead = 272;      // bytes kept ahead of the encoder
constexpr uint32_t kCopyStep = 8192;      // most input copied per step
constexpr uint32_t kKeep = 8464;          // bytes a slide keeps
constexpr uint32_t kHistoryLimit = 16656; // input never copied beyond this
constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kHashMask = (1u << 13) - 1;
constexpr uint16_t kEmptyHead = 0xDFFF;   // yields no candidate below position 57344

// The fixed code, tuned for alignment data. Literal/length code lengths by
// bit count, as symbol ranges.
struct LengthGroup {
  int bits;
  const char* symbols;
};
constexpr LengthGroup kLitLenGroups[] = {
    {2, "257"},
    {4, "258"},
    {5, "33-34,259"},
    {6, "17-18,20,24,30-32,36,40,65,68,72,129-130,132,136,260,262"},
    {7, "0,25-29,35,37-39,66,261,265,272-273"},
    {8, "1-2,7-8,10-11,16,21-23,48-57,263-264,266,271,274,276"},
    {9, "3-5,9,12-15,19,41,43-44,60,64,67,71,84,128,267-270,275"},
    {10, "6,42,47,77,85,88,255"},
    {11, "45,58-59,79,82,90,96,99-100,143,241-242,244,248,277"},
    {12, "46,61-63,69-70,73-76,78,80-81,83,86-87,89,91-95,97-98,101-113,115-117,133,137,139,141,144-184,192,196,"
         "208,210,212,214,218-220,222-224,228,230-232,238-240,253-254,278"},
    {13, "114,118-127,131,134-135,138,140,142,185-191,193-195,197-207,209,211,213,215-217,221,225-227,229,233-237,"
         "243,245-247,249-252,256,279-285"},
};
constexpr uint8_t kDistLengths[30] = {5, 7, 7, 7, 6, 6, 6, 6, 5, 6, 6, 7, 7, 10, 8,
                                      4, 3, 6, 4, 5, 4, 4, 3, 4, 3, 4, 11, 11, 10, 10};
// Code-length code lengths for symbols 0..18.
constexpr uint8_t kCodeLenLengths[19] = {0, 0, 6, 6, 5, 5, 3, 4, 4, 4, 5, 4, 2, 3, 0, 0, 3, 0, 0};
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

uint32_t reverseBits(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
  return r;
}

// Canonical codes (RFC 1951), bit-reversed for least-significant-first output.
std::vector<uint32_t> canonicalCodes(const uint8_t* lengths, int n) {
  int count[16] = {};
  for (int i = 0; i < n; ++i) count[lengths[i]]++;
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(n);
  for (int i = 0; i < n; ++i)
    if (lengths[i]) codes[i] = reverseBits(next[lengths[i]]++, lengths[i]);
  return codes;
}

struct BitWriter {
  std::vector<uint8_t> bytes;
  uint32_t nbits = 0;
  void put(uint32_t value, int n) {
    for (int i = 0; i < n; ++i, ++nbits) {
      if ((nbits & 7) == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1u) << (nbits & 7));
    }
  }
};

struct Tables {
  uint32_t lit[256];     // code << 4 | length
  uint32_t eob;          // same form
  uint32_t len[kMaxMatch + 1] = {};  // (extra << codelen | code) << 8 | total bits; 0 below 3
  uint32_t dist[8193] = {};       // same form, distances 1..8192; 0 for 0
  std::vector<uint64_t> header_words;
  uint64_t header_rest;
  uint32_t header_rest_bits;
  uint32_t header_bits;

  Tables() {
    uint8_t ll[286] = {};
    for (const auto& g : kLitLenGroups) {
      const char* p = g.symbols;
      while (*p) {
        char* e;
        long a = strtol(p, &e, 10), b = a;
        if (*e == '-') b = strtol(e + 1, &e, 10);
        for (long s = a; s <= b; ++s) ll[s] = static_cast<uint8_t>(g.bits);
        p = *e == ',' ? e + 1 : e;
      }
    }
    for (uint8_t l : ll)
      if (l == 0) throw std::logic_error("fast deflate: a literal/length symbol has no code");
    auto llc = canonicalCodes(ll, 286);
    auto dc = canonicalCodes(kDistLengths, 30);
    auto clc = canonicalCodes(kCodeLenLengths, 19);

    for (int b = 0; b < 256; ++b) lit[b] = llc[b] << 4 | ll[b];
    eob = llc[256] << 4 | ll[256];
    for (uint32_t length = 3; length <= kMaxMatch; ++length) {
      int s = 28;
      while (kLenBase[s] > length) --s;
      uint32_t extra = length - kLenBase[s];
      int cl = ll[257 + s];
      len[length] = ((extra << cl) | llc[257 + s]) << 8 | (cl + kLenExtra[s]);
    }
    for (uint32_t d = 1; d <= 8192; ++d) {
      int s = 29;
      while (kDistBase[s] > d) --s;
      uint32_t extra = d - kDistBase[s];
      int cl = kDistLengths[s];
      dist[d] = ((extra << cl) | dc[s]) << 8 | (cl + kDistExtra[s]);
    }

    // Block header: final, dynamic, 286 literal/length and 30 distance codes,
    // all 19 code-length codes, then the 316 lengths, runs of a repeated
    // length as symbol 16 (repeat the previous 3..6 times).
    BitWriter w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(286 - 257, 5);
    w.put(30 - 1, 5);
    w.put(19 - 4, 4);
    for (uint8_t s : kCodeLenOrder) w.put(kCodeLenLengths[s], 3);
    std::vector<uint8_t> all(ll, ll + 286);
    all.insert(all.end(), kDistLengths, kDistLengths + 30);
    for (size_t i = 0; i < all.size();) {
      uint8_t v = all[i];
      w.put(clc[v], kCodeLenLengths[v]);
      size_t run = 1;
      while (i + run < all.size() && all[i + run] == v) ++run;
      size_t left = run - 1;
      while (left >= 3) {
        size_t k = left < 6 ? left : 6;
        w.put(clc[16], kCodeLenLengths[16]);
        w.put(static_cast<uint32_t>(k - 3), 2);
        left -= k;
      }
      for (; left; --left) w.put(clc[v], kCodeLenLengths[v]);
      i += run;
    }
    header_bits = w.nbits;
    w.bytes.resize(w.bytes.size() + 8, 0);
    uint32_t nwords = header_bits / 64;
    for (uint32_t i = 0; i < nwords; ++i) {
      uint64_t word;
      memcpy(&word, &w.bytes[8 * i], 8);
      header_words.push_back(word);
    }
    header_rest_bits = header_bits % 64;
    memcpy(&header_rest, &w.bytes[8 * nwords], 8);
    if (header_rest_bits < 64) header_rest &= (1ull << header_rest_bits) - 1;
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}
[[maybe_unused]] const bool kTablesReady = tables().header_bits > 0;

// CRC-32C of the bytes b0, b1, b2, 0 (register from 0, no final
// complement): the hash of a position. The generic path computes it with a
// table, the SSE4.2 path with the crc32 instruction; both give the same value,
// hence the same output.
struct GenericHash {
  static const uint32_t* table() {
    static const auto* t = [] {
      static uint32_t tab[256];
      for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = b;
        for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x82F63B78u : v >> 1;
        tab[b] = v;
      }
      return tab;
    }();
    return t;
  }
  static inline uint32_t hash(const uint8_t* p) {
    const uint32_t* t = table();
    uint32_t c = t[p[0]];
    c = (c >> 8) ^ t[(c ^ p[1]) & 0xff];
    c = (c >> 8) ^ t[(c ^ p[2]) & 0xff];
    c = (c >> 8) ^ t[c & 0xff];
    return c & kHashMask;
  }
};

struct Sse42Hash {
  static inline uint32_t hash(const uint8_t* p) {
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
    uint32_t c = 0;
    // The instruction is written out so that this inlines into the generic
    // encoder template; only the SSE4.2 entry point below reaches it.
    __asm__("crc32l %1, %0" : "+r"(c) : "rm"(v));
    return c & kHashMask;
  }
};

struct Out {
  uint8_t* p;
  uint8_t* end;  // last position where an 8-byte store may begin
  uint64_t acc;
  uint32_t len;
};

inline __attribute__((always_inline)) void put(Out& o, uint64_t bits, uint32_t n) {
  o.acc |= bits << o.len;
  o.len += n;
  memcpy(o.p, &o.acc, 8);
  uint32_t bytes = o.len >> 3;
  o.p += bytes;
  o.acc = bytes ? o.acc >> (8 * bytes) : o.acc;
  o.len &= 7;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Equal leading bytes of a and b, at most 258; needs 258 readable bytes.
// Compares 32 bytes per step with SSE2, which every x86-64 processor has.
inline __attribute__((always_inline)) uint32_t matchLength(const uint8_t* a, const uint8_t* b) {
  for (uint32_t i = 0; i < 256; i += 32) {
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16));
    uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0))) |
                     static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))) << 16;
    if (equal != 0xffffffffu) return i + static_cast<uint32_t>(__builtin_ctz(~equal));
  }
  uint32_t n = 256;
  if (a[n] == b[n]) {
    ++n;
    if (a[n] == b[n]) ++n;
  }
  return n;
}

inline __attribute__((always_inline)) uint32_t matchLengthLimited(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t x = load64(a + i) ^ load64(b + i);
    if (x) return i + (__builtin_ctzll(x) >> 3);
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// Encodes history positions [buf_processed, limit) while output room lasts.
// In the finish the last bytes have no lookahead: matches stop at the data's
// end and positions with fewer than 3 bytes left are not hashed. Everything
// the loop touches is held in locals with restrict pointers: output stores go
// through a byte pointer, which would otherwise force reloads of all state
// after every code emitted.
template <class Hash, bool kFinish>
inline __attribute__((always_inline)) void encodeRange(LZ_Stream2& s, uint32_t limit, Out& o) {
  const Tables& t = tables();
  const uint32_t* __restrict lit = t.lit;
  const uint32_t* __restrict len_table = t.len;
  const uint32_t* __restrict dist_table = t.dist;
  const uint8_t* __restrict hist = s.history;
  uint16_t* __restrict heads = s.hash_heads;
  uint8_t* __restrict out = o.p;
  uint8_t* const out_end = o.end;
  uint64_t acc = o.acc;
  uint32_t acc_len = o.len;
  const uint32_t valid = s.buf_valid;
  const uint32_t base = static_cast<uint32_t>(s.pos_base);
  uint32_t i = s.buf_processed;

  auto emit = [&](uint64_t bits, uint32_t n) __attribute__((always_inline)) {
    acc |= bits << acc_len;
    acc_len += n;
    memcpy(out, &acc, 8);
    uint32_t bytes = acc_len >> 3;
    out += bytes;
    acc >>= 8 * bytes;  // at most 6 bytes leave per code
    acc_len &= 7;
  };

  while (i < limit && out <= out_end) {
    uint32_t length = 0, d = 0;
    uint32_t p = base + i;
    if (!kFinish || i + 3 <= valid) {
      uint32_t h = Hash::hash(hist + i);
      d = (p - heads[h]) & 0xffff;
      heads[h] = static_cast<uint16_t>(p);
      if (d - 1 < kWindow) {
        if (kFinish) {
          uint32_t left = valid - i;
          length = matchLengthLimited(hist + i, hist + i - d, left < kMaxMatch ? left : kMaxMatch);
        } else {
          length = matchLength(hist + i, hist + i - d);
        }
      }
    }
    if (length >= 3) {
      uint32_t le = len_table[length], de = dist_table[d];
      uint32_t lbits = le & 0xff;
      emit((le >> 8) | (static_cast<uint64_t>(de >> 8) << lbits), lbits + (de & 0xff));
      for (uint32_t k = 1; k <= 2; ++k)
        if (!kFinish || i + k + 3 <= valid) heads[Hash::hash(hist + i + k)] = static_cast<uint16_t>(p + k);
      i += length;
    } else {
      uint32_t le = lit[hist[i]];
      emit(le >> 4, le & 15);
      ++i;
    }
  }
  s.buf_processed = i;
  o.p = out;
  o.acc = acc;
  o.len = acc_len;
}

inline void slide(LZ_Stream2& s) {
  uint32_t shift = s.buf_valid - kKeep;
  memmove(s.history, s.history + shift, kKeep);
  s.pos_base += shift;
  s.buf_processed -= shift;
  s.buf_valid = kKeep;
}

template <class Hash>
inline __attribute__((always_inline)) void body(LZ_Stream2& s, Out& o) {
  while (s.avail_in > 0) {
    int64_t amount = s.avail_in < kCopyStep ? s.avail_in
                                            : static_cast<int64_t>(s.buf_processed) + kKeep - s.buf_valid;
    if (amount > kCopyStep) amount = kCopyStep;
    if (amount > 0 && s.buf_valid + amount > kHistoryLimit) {
      if (s.buf_processed + kLookahead < s.buf_valid)
        amount = 0;  // encode what is buffered first
      else
        slide(s);
    }
    if (amount > 0) {
      memcpy(s.history + s.buf_valid, s.next_in, amount);
      s.next_in += amount;
      s.avail_in -= static_cast<uint32_t>(amount);
      s.total_in += static_cast<uint32_t>(amount);
      s.buf_valid += static_cast<uint32_t>(amount);
    }
    if (s.buf_valid > kLookahead) encodeRange<Hash, false>(s, s.buf_valid - kLookahead, o);
    if (o.p > o.end) return;
  }
}

template <class Hash>
inline __attribute__((always_inline)) void runStages(LZ_Stream2& s) {
  if (s.avail_out < 8) return;
  const Tables& t = tables();
  Out o{s.next_out, s.next_out + s.avail_out - 8, s.bit_accum, s.bit_accum_len};
  while (o.p <= o.end) {
    if (s.stage == 0) {
      while (s.header_words < t.header_words.size() && o.p <= o.end) {
        memcpy(o.p, &t.header_words[s.header_words], 8);
        o.p += 8;
        ++s.header_words;
      }
      if (s.header_words < t.header_words.size() || o.p > o.end) break;
      put(o, t.header_rest, t.header_rest_bits);
      s.stage = 1;
    } else if (s.stage == 1) {
      if (s.avail_in > 0 || !s.end_of_stream) {
        body<Hash>(s, o);
        if (s.avail_in > 0 || !s.end_of_stream) break;
      } else {
        encodeRange<Hash, true>(s, s.buf_valid, o);
        if (s.buf_processed < s.buf_valid || o.p > o.end) break;
        put(o, t.eob >> 4, t.eob & 15);
        s.stage = 2;
      }
    } else if (s.stage == 2) {
      memcpy(o.p, &o.acc, 8);
      o.p += (o.len + 7) >> 3;
      o.acc = 0;
      o.len = 0;
      s.stage = 3;
    } else {
      break;
    }
  }
  uint32_t produced = static_cast<uint32_t>(o.p - s.next_out);
  s.next_out = o.p;
  s.avail_out -= produced;
  s.total_out += produced;
  s.bit_accum = o.acc;
  s.bit_accum_len = o.len;
}

void runStagesGeneric(LZ_Stream2& s) { runStages<GenericHash>(s); }

__attribute__((target("sse4.2"))) void runStagesSse42(LZ_Stream2& s) { runStages<Sse42Hash>(s); }

// The crc32 instruction is SSE4.2; the engine's gate (fast_deflate) is the
// one the block compressors check before they use it.
const SimdVariant<LzStagesKernel> kStageKernels[] = {
    {"sse4.2", [](const CpuFeatures& f) { return f.fast_deflate; }, runStagesSse42},
    {"generic", nullptr, runStagesGeneric},
};

// Chosen before main, so pool threads never race on the first use.
[[maybe_unused]] const bool kStageKernelChosen = (lzStageKernels(), true);

}  // namespace

SimdChoice<LzStagesKernel>& lzStageKernels() {
  static SimdChoice<LzStagesKernel> choice(kStageKernels);
  return choice;
}

void lz_stream_reset(LZ_Stream2* s) {
  s->total_in = s->total_out = 0;
  s->buf_valid = s->buf_processed = 0;
  s->stage = 0;
  s->header_words = 0;
  s->tmp_out_start = s->tmp_out_end = 0;
  s->bit_accum = 0;
  s->bit_accum_len = 0;
  s->pos_base = 0;
  for (auto& h : s->hash_heads) h = kEmptyHead;
}

void fast_lz(LZ_Stream2* s) {
  if (s->tmp_out_start != s->tmp_out_end) {
    uint32_t n = s->tmp_out_end - s->tmp_out_start;
    if (n > s->avail_out) n = s->avail_out;
    memcpy(s->next_out, s->tmp_out + s->tmp_out_start, n);
    s->tmp_out_start += n;
    s->next_out += n;
    s->avail_out -= n;
    s->total_out += n;
    if (s->avail_out == 0) return;
  }
  assert(s->tmp_out_start == s->tmp_out_end && "state->tmp_out_start == state->tmp_out_end");
  s->tmp_out_start = s->tmp_out_end = 0;
  lzStageKernels().kernel()(*s);
  if (s->avail_out == 0 || s->avail_out >= 8 || s->stage == 3) return;

  // Fewer than 8 bytes of room: encode into the side buffer and hand over
  // what fits; the rest goes out first on the next call.
  uint8_t* real_out = s->next_out;
  uint32_t real_avail = s->avail_out, real_total = s->total_out;
  s->next_out = s->tmp_out;
  s->avail_out = sizeof s->tmp_out;
  s->total_out = 0;
  lzStageKernels().kernel()(*s);
  uint32_t produced = s->total_out;
  s->next_out = real_out;
  s->avail_out = real_avail;
  s->total_out = real_total;
  uint32_t n = produced < real_avail ? produced : real_avail;
  memcpy(s->next_out, s->tmp_out, n);
  s->next_out += n;
  s->avail_out -= n;
  s->total_out += n;
  s->tmp_out_start = n;
  s->tmp_out_end = produced;
}

uint32_t fastLzHeaderBits() { return tables().header_bits; }

uint32_t fastLzBound(uint32_t n) {
  return static_cast<uint32_t>((static_cast<uint64_t>(fastLzHeaderBits()) + 13 + 13ull * n + 7) / 8);
}
