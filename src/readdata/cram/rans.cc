#include "readdata/cram/rans.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kScaleBits = 12;
constexpr uint32_t kTotFreq = 1u << kScaleBits;
constexpr uint32_t kLowerBound = 1u << 23;
constexpr size_t kHeader = 9;

// 16 bytes, so that a table entry is one aligned load's worth.
struct EncSymbol {
  uint64_t rcp_freq;  // ceil(2^64 / freq); 2^64 - 1 for freq 1
  uint32_t x_max;
  uint16_t bias;
  uint16_t cmpl_freq;
};

// Division-free encoder record: x / freq as the high half of x * rcp_freq.
// For x < 2^31 and freq <= 4096 that is exactly floor(x / freq): the
// rounding adds less than 2^-33 to x / freq, whose fraction is at most
// 1 - 1/freq. Frequency 1 takes x - 1 instead, and its bias adds the
// missing 4095 back.
void encSymbolInit(EncSymbol* s, uint32_t start, uint32_t freq) {
  s->x_max = ((kLowerBound >> kScaleBits) << 8) * freq;
  s->cmpl_freq = static_cast<uint16_t>(kTotFreq - freq);
  if (freq < 2) {
    s->rcp_freq = ~uint64_t{0};
    s->bias = static_cast<uint16_t>(start + kTotFreq - 1);
  } else {
    s->rcp_freq = ~uint64_t{0} / freq + 1;  // the ceiling for every freq >= 2
    s->bias = static_cast<uint16_t>(start);
  }
}

inline void encPut(uint32_t* r, uint8_t** pptr, const EncSymbol* s) {
  uint32_t x = *r;
  if (x >= s->x_max) {
    uint8_t* ptr = *pptr;
    do {
      *--ptr = static_cast<uint8_t>(x & 0xff);
      x >>= 8;
    } while (x >= s->x_max);
    *pptr = ptr;
  }
  const auto q = static_cast<uint32_t>((static_cast<unsigned __int128>(x) * s->rcp_freq) >> 64);
  *r = x + s->bias + q * s->cmpl_freq;
}

// encPut for the state loop: the common shed of one byte without a branch
// (whether a state sheds is data, which a branch mispredicts on about every
// fourth symbol). The byte at ptr[-1] is stored whether or not it is shed:
// a byte not shed lies below the stream, where a later byte or the final
// states overwrite it. A second byte comes only from frequencies below 16
// and keeps a branch.
inline void encPutFlat(uint32_t* r, uint8_t** pptr, const EncSymbol* s) {
  uint32_t x = *r;
  uint8_t* ptr = *pptr;
  const uint32_t xMax = s->x_max;
  ptr[-1] = static_cast<uint8_t>(x);
  ptr -= x >= xMax;
  // A conditional move rather than a shift by 8 * shed: the state's chain
  // from one symbol to the next is then two steps shorter. (The compiler
  // makes a branch of a plain select.)
  const uint32_t down = x >> 8;
#if defined(__x86_64__)
  asm("cmpl %[xMax], %[x]\n\tcmovael %[down], %[x]" : [x] "+r"(x) : [xMax] "r"(xMax), [down] "r"(down) : "cc");
#else
  x = x >= xMax ? down : x;
#endif
  if (__builtin_expect(x >= xMax, 0)) {
    *--ptr = static_cast<uint8_t>(x);
    x >>= 8;
  }
  *pptr = ptr;
  const auto q = static_cast<uint32_t>((static_cast<unsigned __int128>(x) * s->rcp_freq) >> 64);
  *r = x + s->bias + q * s->cmpl_freq;
}

// The order-1 symbol table's slot of the pair at p, context p[0] and
// symbol p[1]: the table is laid out symbol-major, so that one 16-bit load
// finds it.
inline uint32_t pairAt(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}

inline void encFlush(uint32_t r, uint8_t** pptr) {
  uint8_t* ptr = *pptr - 4;
  for (int i = 0; i < 4; ++i) ptr[i] = static_cast<uint8_t>(r >> (8 * i));
  *pptr = ptr;
}

inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint8_t* writeFreq(uint8_t* cp, uint32_t f) {
  if (f < 128) {
    *cp++ = static_cast<uint8_t>(f);
  } else {
    *cp++ = static_cast<uint8_t>(0x80 | (f >> 8));
    *cp++ = static_cast<uint8_t>(f & 0xff);
  }
  return cp;
}

// One table of symbols with non-zero F: symbol bytes, a run byte after a
// symbol whose predecessor is present, frequencies; then a closing 0.
uint8_t* writeTable(uint8_t* cp, const uint32_t* F) {
  int rle = 0;
  for (int j = 0; j < 256; ++j) {
    if (!F[j]) continue;
    if (rle) {
      --rle;
    } else {
      *cp++ = static_cast<uint8_t>(j);
      if (j && F[j - 1]) {
        for (rle = j + 1; rle < 256 && F[rle]; ++rle) {
        }
        rle -= j + 1;
        *cp++ = static_cast<uint8_t>(rle);
      }
    }
    cp = writeFreq(cp, F[j]);
  }
  *cp++ = 0;
  return cp;
}

// The spare bytes take the state loops' stores below the stream.
size_t encodeBound(uint32_t n) { return static_cast<size_t>(n * 1.05) + 257 * 257 * 3 + kHeader + 16; }

// The buffer a stream is built in: the table forward from the start, the
// state loop's bytes backward from the end. Each thread keeps one and grows
// it, so that a block does not fault in a fresh buffer of its bound (most
// of which it never uses) nor move its bytes down and shrink it; finish()
// copies the stream out into a buffer of its exact size. A buffer above
// kKeptScratch is given back after the block (blocks are a few MB).
class Scratch {
 public:
  // At least `cap` bytes, or null when they cannot be had.
  static uint8_t* get(size_t cap) {
    Scratch& s = mine();
    if (cap > s.cap_) {
      s.buf_.reset();
      s.cap_ = 0;
      s.buf_.reset(new (std::nothrow) uint8_t[cap]);
      if (!s.buf_) return nullptr;
      s.cap_ = cap;
    }
    return s.buf_.get();
  }
  // Drops a buffer too large to keep.
  static void trim() {
    Scratch& s = mine();
    if (s.cap_ > kKeptScratch) {
      s.buf_.reset();
      s.cap_ = 0;
    }
  }

 private:
  static constexpr size_t kKeptScratch = size_t{16} << 20;
  static Scratch& mine() {
    thread_local Scratch s;
    return s;
  }
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
};

// The stream of a scratch buffer `out`: header, table [out + kHeader,
// tableEnd) and the bytes [ptr, end), in a new malloc'ed buffer of its
// size; null when that cannot be had.
uint8_t* finish(uint8_t* out, uint8_t* tableEnd, uint8_t* ptr, uint8_t* end, int order, uint32_t n,
                uint32_t* out_len) {
  const size_t table = static_cast<size_t>(tableEnd - out);
  const size_t tail = static_cast<size_t>(end - ptr);
  const size_t total = table + tail;
  uint8_t* stream = static_cast<uint8_t*>(std::malloc(total));
  if (stream) {
    stream[0] = static_cast<uint8_t>(order);
    put32(stream + 1, static_cast<uint32_t>(total - kHeader));
    put32(stream + 5, n);
    std::memcpy(stream + kHeader, out + kHeader, table - kHeader);
    std::memcpy(stream + table, ptr, tail);
    *out_len = static_cast<uint32_t>(total);
  }
  Scratch::trim();
  return stream;
}

// Reads bounded bytes of a stream; any read past the end marks it bad.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  bool bad = false;
  uint32_t byte() {
    if (p >= end) {
      bad = true;
      return 0;
    }
    return *p++;
  }
  uint32_t peek() const { return p < end ? *p : 0x100; }
};

struct DecSymbol {
  uint32_t start = 0, freq = 0;
};

// Reads one frequency table into D and the slot table; false when the
// table is malformed or the frequencies exceed `limit`. `free` is set when
// a symbol takes every slot (it then costs no bits).
bool readTable(Cursor& c, DecSymbol* D, uint8_t* slots, uint32_t limit, bool zeroMeans4096, bool* free) {
  uint32_t x = 0, rle = 0;
  uint32_t j = c.byte();
  do {
    uint32_t f = c.byte();
    if (f >= 128) f = ((f & 0x7f) << 8) | c.byte();
    if (zeroMeans4096 && f == 0) f = 4096;
    if (c.bad || j > 255 || f > limit - x) return false;
    D[j].start = x;
    D[j].freq = f;
    std::memset(slots + x, static_cast<int>(j), f);
    if (f == kTotFreq) *free = true;
    x += f;
    if (!rle && j + 1 == c.peek()) {
      j = c.byte();
      rle = c.byte();
    } else if (rle) {
      --rle;
      ++j;
    } else {
      j = c.byte();
    }
    if (c.bad) return false;
  } while (j);
  return true;
}

inline bool renorm(uint32_t& r, Cursor& c) {
  while (r < kLowerBound) {
    if (c.p >= c.end) return false;
    r = (r << 8) | *c.p++;
  }
  return true;
}

// renorm with at least two bytes left: the first two without branches
// (whether a state needs a byte is data, which a branch would mispredict
// about half the time), any further ones as renorm reads them.
inline bool renormTwo(uint32_t& r, Cursor& c) {
  uint32_t more = r < kLowerBound;
  r = more ? (r << 8) | *c.p : r;
  c.p += more;
  more = r < kLowerBound;
  r = more ? (r << 8) | *c.p : r;
  c.p += more;
  return r >= kLowerBound || renorm(r, c);
}

// The four states' renorm, each branch-free while two bytes are left. The
// bytes left are checked before every state: a damaged state may take more
// than two, leaving fewer for the next.
inline bool renormAll(uint32_t* R, Cursor& c) {
  for (int k = 0; k < 4; ++k)
    if (!(c.end - c.p >= 2 ? renormTwo(R[k], c) : renorm(R[k], c))) return false;
  return true;
}

inline uint8_t decodeOne(uint32_t& r, const DecSymbol* D, const uint8_t* slots) {
  uint32_t m = r & (kTotFreq - 1);
  uint8_t s = slots[m];
  r = D[s].freq * (r >> kScaleBits) + m - D[s].start;
  return s;
}

// Decoding undoes the encoder step by step, so a sound stream leaves every
// state where the encoder started it; any other final state means damaged
// data, even when every byte read looked well-formed.
inline bool atStart(const uint32_t* R) {
  return R[0] == kLowerBound && R[1] == kLowerBound && R[2] == kLowerBound && R[3] == kLowerBound;
}

// Header checks shared by both orders; the raw length on success.
bool checkHeader(const uint8_t* in, uint32_t len, int order, uint32_t* n) {
  if (len < kHeader || in[0] != order) return false;
  if (uint64_t{get32(in + 1)} + kHeader != len) return false;
  *n = get32(in + 5);
  return true;
}

// A block of one byte value has the table {value: 4095}, so every state
// walks the same path from kLowerBound whatever the value: x + x / 4095 a
// step, a byte shed about every 22,700 steps. The path is kept per thread
// (the state every 1024 steps and the steps that shed bytes), so that such
// a block costs its few sheds instead of a step per byte.
class OneValuePath {
 public:
  struct Shed {
    uint64_t step;  // 1-based
    uint8_t n;
    uint8_t bytes[7];  // as they lie in the stream
  };

  static OneValuePath& get() {
    thread_local OneValuePath path;
    return path;
  }

  // Walks the path to `steps` steps (a block's states take no more).
  void extend(uint64_t steps) {
    uint8_t buf[8];
    while (done_ < steps) {
      uint8_t* p = buf + sizeof buf;
      encPut(&x_, &p, &sym_);
      ++done_;
      if (p != buf + sizeof buf) {
        Shed s{done_, static_cast<uint8_t>(buf + sizeof buf - p), {}};
        std::memcpy(s.bytes, p, s.n);
        sheds_.push_back(s);
      }
      if (done_ % kMark == 0) marks_.push_back(x_);
    }
  }

  // The state after `steps` steps; extend() has walked at least that far.
  uint32_t stateAfter(uint64_t steps) const {
    uint32_t x = marks_[steps / kMark];
    uint8_t buf[8];
    for (uint64_t i = steps % kMark; i > 0; --i) {
      uint8_t* p = buf + sizeof buf;
      encPut(&x, &p, &sym_);
    }
    return x;
  }

  const std::vector<Shed>& sheds() const { return sheds_; }

 private:
  static constexpr uint64_t kMark = 1024;

  OneValuePath() {
    encSymbolInit(&sym_, 0, kTotFreq - 1);
    marks_.push_back(x_);
  }

  EncSymbol sym_;
  uint32_t x_ = kLowerBound;
  uint64_t done_ = 0;
  std::vector<uint32_t> marks_;  // the state after kMark * i steps
  std::vector<Shed> sheds_;      // in step order
};

// The bytes encodeOneValue writes for an n-byte block: the sheds of the
// four states and their final values. Walks the path far enough.
size_t oneValueBytes(uint32_t n) {
  OneValuePath& path = OneValuePath::get();
  const uint64_t groups = n / 4;
  const uint32_t tail = n & 3;
  path.extend(groups + 1);
  size_t bytes = 16;
  for (const OneValuePath::Shed& s : path.sheds()) {
    if (s.step > groups + 1) break;
    bytes += size_t{s.n} * (tail + (s.step <= groups ? 4 - tail : 0));
  }
  return bytes;
}

// The four states' bytes of an n-byte block of one value, as the state
// loop of rans_compress_O0 leaves them below `end`; the stream's start.
// State k < n % 4 takes n / 4 + 1 steps, the first of them before the
// groups of four; the others n / 4. In time order a shed at step j comes
// from the states below n % 4 (their step j falls in group j - 1), then
// from the others (group j), each group from state 3 down to state 0.
uint8_t* encodeOneValue(uint32_t n, uint8_t* end) {
  const OneValuePath& path = OneValuePath::get();
  const uint64_t groups = n / 4;
  const uint32_t tail = n & 3;
  uint8_t* ptr = end;
  auto put = [&ptr](const OneValuePath::Shed& s) {
    ptr -= s.n;
    std::memcpy(ptr, s.bytes, s.n);
  };
  for (const OneValuePath::Shed& s : path.sheds()) {
    if (s.step > groups + 1) break;
    for (uint32_t k = tail; k-- > 0;) put(s);
    if (s.step <= groups)
      for (uint32_t k = 4; k-- > tail;) put(s);
  }
  const uint32_t shortState = path.stateAfter(groups);
  const uint32_t longState = tail ? path.stateAfter(groups + 1) : shortState;
  for (uint32_t k = 4; k-- > 0;) encFlush(k < tail ? longState : shortState, &ptr);
  return ptr;
}

// Whether all n >= 1 bytes equal the first: each byte equals the next.
bool isOneValue(const uint8_t* in, uint32_t n) { return std::memcmp(in, in + 1, n - 1) == 0; }

// fast: blocks of one value shortcut and the state loop through encPutFlat;
// else every byte through encPut, which defines the bytes.
uint8_t* compressO0(const uint8_t* in, uint32_t n, uint32_t* out_len, bool fast) {
  if (n == 0) return nullptr;

  // A block of one value is found by a compare that stops at the first
  // other byte, which costs far less than counting it.
  const bool oneValue = fast && isOneValue(in, n);
  // Four partial counts: runs of one byte do not wait on their own
  // increments.
  uint32_t F[256] = {0};
  if (oneValue) {
    F[in[0]] = n;
  } else {
    uint32_t G[3][256] = {};
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++F[in[i]];
      ++G[0][in[i + 1]];
      ++G[1][in[i + 2]];
      ++G[2][in[i + 3]];
    }
    for (; i < n; ++i) ++F[in[i]];
    for (int j = 0; j < 256; ++j) F[j] += G[0][j] + G[1][j] + G[2][j];
  }
  uint64_t t = ((uint64_t{1} << 43) / n) + static_cast<uint32_t>((1u << 30) / n);
  uint32_t m = 0, M = 0, fsum = 0;
  for (int j = 0; j < 256; ++j) {
    if (!F[j]) continue;
    if (m < F[j]) {
      m = F[j];
      M = static_cast<uint32_t>(j);
    }
    uint64_t scaled = (uint64_t{F[j]} * t) >> 31;
    F[j] = scaled ? static_cast<uint32_t>(scaled) : 1;
    fsum += F[j];
  }
  F[M] += (kTotFreq - 1) - fsum;  // the table adds up to 4095

  // One value: its table entry (value, two frequency bytes, the closing 0),
  // the four states and the bytes they shed.
  size_t cap = oneValue ? kHeader + 4 + oneValueBytes(n) : encodeBound(n);
  uint8_t* out = Scratch::get(cap);
  if (!out) return nullptr;
  uint8_t* end = out + cap;
  uint8_t* cp = writeTable(out + kHeader, F);
  if (oneValue) return finish(out, cp, encodeOneValue(n, end), end, 0, n, out_len);

  EncSymbol syms[256];
  for (uint32_t j = 0, x = 0; j < 256; ++j) {
    if (!F[j]) continue;
    encSymbolInit(&syms[j], x, F[j]);
    x += F[j];
  }

  uint32_t R[4] = {kLowerBound, kLowerBound, kLowerBound, kLowerBound};
  uint8_t* ptr = end;
  uint32_t tail = n & 3;
  for (uint32_t k = tail; k-- > 0;) encPut(&R[k], &ptr, &syms[in[n - tail + k]]);
  if (fast) {
    for (uint32_t i = n & ~3u; i > 0; i -= 4) {
      encPutFlat(&R[3], &ptr, &syms[in[i - 1]]);
      encPutFlat(&R[2], &ptr, &syms[in[i - 2]]);
      encPutFlat(&R[1], &ptr, &syms[in[i - 3]]);
      encPutFlat(&R[0], &ptr, &syms[in[i - 4]]);
    }
  } else {
    for (uint32_t i = n & ~3u; i > 0; i -= 4) {
      encPut(&R[3], &ptr, &syms[in[i - 1]]);
      encPut(&R[2], &ptr, &syms[in[i - 2]]);
      encPut(&R[1], &ptr, &syms[in[i - 3]]);
      encPut(&R[0], &ptr, &syms[in[i - 4]]);
    }
  }
  for (int k = 3; k >= 0; --k) encFlush(R[k], &ptr);
  return finish(out, cp, ptr, end, 0, n, out_len);
}

}  // namespace

uint8_t* rans_compress_O0(const uint8_t* in, uint32_t n, uint32_t* out_len) {
  return compressO0(in, n, out_len, true);
}

uint8_t* rans_compress_O0_stepwise(const uint8_t* in, uint32_t n, uint32_t* out_len) {
  return compressO0(in, n, out_len, false);
}

namespace {

// flat: the state loop through encPutFlat, else through encPut, which
// defines the bytes.
template <bool flat>
uint8_t* compressO1(const uint8_t* in, uint32_t n, uint32_t* out_len) {
  if (n < 4) return rans_compress_O0(in, n, out_len);
  size_t cap = encodeBound(n);
  uint8_t* out = Scratch::get(cap);
  if (!out) return nullptr;
  uint8_t* end = out + cap;

  // Tables of this thread, reused: an encoder record is read only for the
  // pairs that occur, all of which are set below. The counts are zero
  // between calls: each call clears the rows it used, which for a small
  // block is far less than the 512 KiB of both tables.
  thread_local std::unique_ptr<uint32_t[]> counts;
  thread_local std::unique_ptr<EncSymbol[]> symbols;
  if (!counts) {
    counts.reset(new (std::nothrow) uint32_t[2 * 256 * 256]());
    symbols.reset(new (std::nothrow) EncSymbol[256 * 256]);
    if (!counts || !symbols) {
      counts.reset();
      return nullptr;
    }
  }
  // The pairs of each half of the input counted apart (a run of one pair
  // does not wait on its own increments), then added up.
  uint32_t* F = counts.get();
  uint32_t* F2 = F + 256 * 256;
  const uint32_t h = n / 2;
  for (uint32_t i = 0; i < h; ++i) {
    ++F[(i ? in[i - 1] : 0) * 256 + in[i]];
    ++F2[in[h + i - 1] * 256 + in[h + i]];
  }
  if (n & 1) ++F2[in[n - 2] * 256 + in[n - 1]];
  // The rows that can hold counts: context 0 and every byte but the last.
  // For a small block finding them is cheaper than adding up all 256 rows
  // of both tables; a large one uses nearly all of them anyway.
  bool used[256];
  const bool allRows = n >= (1u << 16);
  std::memset(used, allRows, sizeof used);
  if (!allRows) {
    used[0] = true;
    for (uint32_t i = 0; i + 1 < n; ++i) used[in[i]] = true;
  }
  uint32_t T[256] = {0};
  for (uint32_t c = 0; c < 256; ++c) {
    if (!used[c]) continue;
    uint32_t* Fc = F + c * 256;
    const uint32_t* F2c = F2 + c * 256;
    uint32_t t = 0;
    for (int j = 0; j < 256; ++j) t += Fc[j] += F2c[j];
    T[c] = t;
    // A row of the second half with a count has a total: rows without
    // one are still clear.
    if (t) std::memset(F2 + c * 256, 0, 256 * sizeof(uint32_t));
  }
  uint32_t q = n >> 2;
  ++F[in[q]];
  ++F[in[2 * q]];
  ++F[in[3 * q]];
  T[0] += 3;

  EncSymbol* syms = symbols.get();
  uint8_t* cp = out + kHeader;
  int rleI = 0;
  for (int i = 0; i < 256; ++i) {
    if (!T[i]) continue;
    uint32_t* Fi = &F[i * 256];
    double p = static_cast<double>(kTotFreq) / T[i];
    uint32_t m = 0, M = 0, fsum = 0;
    for (int j = 0; j < 256; ++j) {
      if (!Fi[j]) continue;
      if (m < Fi[j]) {
        m = Fi[j];
        M = static_cast<uint32_t>(j);
      }
      uint32_t scaled = static_cast<uint32_t>(Fi[j] * p);
      Fi[j] = scaled ? scaled : 1;
      fsum += Fi[j];
    }
    Fi[M] += (kTotFreq - 1) - fsum;

    if (rleI) {
      --rleI;
    } else {
      *cp++ = static_cast<uint8_t>(i);
      if (i && T[i - 1]) {
        for (rleI = i + 1; rleI < 256 && T[rleI]; ++rleI) {
        }
        rleI -= i + 1;
        *cp++ = static_cast<uint8_t>(rleI);
      }
    }
    cp = writeTable(cp, Fi);
    for (uint32_t j = 0, x = 0; j < 256; ++j) {
      if (!Fi[j]) continue;
      encSymbolInit(&syms[j * 256 + i], x, Fi[j]);
      x += Fi[j];
    }
    std::memset(Fi, 0, 256 * sizeof(uint32_t));
  }
  *cp++ = 0;

  uint32_t R[4] = {kLowerBound, kLowerBound, kLowerBound, kLowerBound};
  uint8_t* ptr = end;
  for (uint32_t i = n - 1; i >= 4 * q; --i) encPut(&R[3], &ptr, &syms[pairAt(in + i - 1)]);
  // The four states by name, so that they stay in registers.
  uint32_t r0 = R[0], r1 = R[1], r2 = R[2], r3 = R[3];
  auto put = [&ptr](uint32_t* r, const EncSymbol* s) __attribute__((always_inline)) {
    if constexpr (flat)
      encPutFlat(r, &ptr, s);
    else
      encPut(r, &ptr, s);
  };
  const uint8_t *in1 = in + q, *in2 = in + 2 * q, *in3 = in + 3 * q;
  for (uint32_t j = q - 1; j >= 1; --j) {
    put(&r3, &syms[pairAt(in3 + j - 1)]);
    put(&r2, &syms[pairAt(in2 + j - 1)]);
    put(&r1, &syms[pairAt(in1 + j - 1)]);
    put(&r0, &syms[pairAt(in + j - 1)]);
  }
  R[0] = r0, R[1] = r1, R[2] = r2, R[3] = r3;
  for (int k = 3; k >= 0; --k) encPut(&R[k], &ptr, &syms[in[k * q] * 256]);
  for (int k = 3; k >= 0; --k) encFlush(R[k], &ptr);
  return finish(out, cp, ptr, end, 1, n, out_len);
}

}  // namespace

uint8_t* rans_compress_O1(const uint8_t* in, uint32_t n, uint32_t* out_len) { return compressO1<true>(in, n, out_len); }

uint8_t* rans_compress_O1_stepwise(const uint8_t* in, uint32_t n, uint32_t* out_len) {
  return compressO1<false>(in, n, out_len);
}

uint8_t* rans_compress_order(const uint8_t* in, uint32_t len, uint32_t* out_len, int order) {
  return order ? rans_compress_O1(in, len, out_len) : rans_compress_O0(in, len, out_len);
}

uint8_t* rans_uncompress_O0(const uint8_t* in, uint32_t len, uint32_t* out_len) {
  uint32_t n;
  if (!checkHeader(in, len, 0, &n)) return nullptr;
  Cursor c{in + kHeader, in + len};
  DecSymbol D[256];
  uint8_t slots[kTotFreq] = {0};
  bool free = false;
  if (!readTable(c, D, slots, kTotFreq - 1, false, &free)) return nullptr;
  if (n > rans_raw_bound(len) || c.end - c.p < 16) return nullptr;
  uint32_t R[4];
  for (uint32_t& r : R) {
    r = get32(c.p);
    c.p += 4;
  }
  uint8_t* out = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!out) return nullptr;
  uint32_t full = n & ~3u;
  bool ok = true;
  uint32_t i = 0;
  // One packed lookup per symbol instead of the slot and symbol tables:
  // per slot the symbol (8 bits), its frequency (12) and the slot's offset
  // from the symbol's start (12). A table that does not fit (one symbol
  // taking every slot, or damaged starts) keeps the two lookups below; the
  // arithmetic, and so every result, is the same. Short blocks do not
  // repay building the table.
  uint32_t packed[kTotFreq];
  bool packable = !free && full >= 2 * kTotFreq;
  for (uint32_t m = 0; m < kTotFreq && packable; ++m) {
    const DecSymbol& d = D[slots[m]];
    packable = d.freq < kTotFreq && m >= d.start && m - d.start < kTotFreq;
    packed[m] = slots[m] | d.freq << 8 | (m - d.start) << 20;
  }
  auto decodePacked = [&packed](uint32_t& r) {
    uint32_t e = packed[r & (kTotFreq - 1)];
    r = ((e >> 8) & (kTotFreq - 1)) * (r >> kScaleBits) + (e >> 20);
    return static_cast<uint8_t>(e);
  };
  for (; packable && i < full && ok; i += 4) {
    out[i] = decodePacked(R[0]);
    out[i + 1] = decodePacked(R[1]);
    out[i + 2] = decodePacked(R[2]);
    out[i + 3] = decodePacked(R[3]);
    ok = renormAll(R, c);
  }
  for (; i < full && ok; i += 4) {
    for (int k = 0; k < 4; ++k) out[i + k] = decodeOne(R[k], D, slots);
    ok = renorm(R[0], c) && renorm(R[1], c) && renorm(R[2], c) && renorm(R[3], c);
  }
  for (uint32_t k = 0; full + k < n && ok; ++k) {
    out[full + k] = decodeOne(R[k], D, slots);
    ok = renorm(R[k], c);
  }
  if (!ok || !atStart(R)) {
    std::free(out);
    return nullptr;
  }
  *out_len = n;
  return out;
}

uint8_t* rans_uncompress_O1(const uint8_t* in, uint32_t len, uint32_t* out_len) {
  uint32_t n;
  if (!checkHeader(in, len, 1, &n)) return nullptr;
  Cursor c{in + kHeader, in + len};
  auto D = std::make_unique<DecSymbol[]>(256 * 256);
  std::unique_ptr<uint8_t[]> slots[256];
  bool free = false;
  uint32_t i = c.byte(), rleI = 0;
  do {
    if (c.bad || i > 255) return nullptr;
    // A context listed twice keeps the table it was first given slots for.
    if (!slots[i]) slots[i].reset(new (std::nothrow) uint8_t[kTotFreq]());
    if (!slots[i]) return nullptr;
    if (!readTable(c, &D[i * 256], slots[i].get(), kTotFreq, true, &free)) return nullptr;
    if (!rleI && i + 1 == c.peek()) {
      i = c.byte();
      rleI = c.byte();
    } else if (rleI) {
      --rleI;
      ++i;
    } else {
      i = c.byte();
    }
    if (c.bad) return nullptr;
  } while (i);
  if (n > rans_raw_bound(len) + (free ? kRansFreeRawAllowance : 0) || c.end - c.p < 16) return nullptr;
  uint32_t R[4];
  for (uint32_t& r : R) {
    r = get32(c.p);
    c.p += 4;
  }
  uint8_t* out = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!out) return nullptr;
  // As for order 0, one packed lookup per symbol (symbol, frequency and
  // offset from the symbol's start), a table per context built the first
  // time the context is met, in a buffer each thread keeps. A context
  // whose one symbol takes every slot does not pack and keeps the two
  // lookups; the arithmetic, and so every result, is the same either way.
  thread_local std::unique_ptr<uint32_t[]> packedBuf;
  bool usePacked = n >= 2 * kTotFreq;
  if (usePacked && !packedBuf) packedBuf.reset(new (std::nothrow) uint32_t[256 * kTotFreq]);
  usePacked = usePacked && packedBuf;
  const uint32_t* packed[256] = {};
  bool tried[256] = {};
  auto build = [&](uint32_t x) -> const uint32_t* {
    tried[x] = true;
    if (!slots[x]) return nullptr;
    const DecSymbol* Dx = &D[x * 256];
    const uint8_t* sl = slots[x].get();
    uint32_t* P = &packedBuf[x * kTotFreq];
    for (uint32_t m = 0; m < kTotFreq; ++m) {
      const DecSymbol& d = Dx[sl[m]];
      if (d.freq >= kTotFreq || m < d.start || m - d.start >= kTotFreq) return nullptr;
      P[m] = sl[m] | d.freq << 8 | (m - d.start) << 20;
    }
    return packed[x] = P;
  };
  // A symbol of a context without a packed table yet (or one that does not
  // pack); false when the context has no table.
  auto decodeSlow = [&](uint32_t& r, uint32_t x, uint8_t* sym) __attribute__((noinline)) {
    if (usePacked && !tried[x]) {
      if (const uint32_t* P = build(x)) {
        uint32_t e = P[r & (kTotFreq - 1)];
        r = ((e >> 8) & (kTotFreq - 1)) * (r >> kScaleBits) + (e >> 20);
        *sym = static_cast<uint8_t>(e);
        return true;
      }
    }
    if (!slots[x]) return false;
    *sym = decodeOne(r, &D[x * 256], slots[x].get());
    return true;
  };
  // One symbol of state r in context x; false when the context has no table.
  auto decodeSym = [&](uint32_t& r, uint32_t x, uint8_t* sym) __attribute__((always_inline)) {
    if (const uint32_t* P = packed[x]) {
      uint32_t e = P[r & (kTotFreq - 1)];
      r = ((e >> 8) & (kTotFreq - 1)) * (r >> kScaleBits) + (e >> 20);
      *sym = static_cast<uint8_t>(e);
      return true;
    }
    return decodeSlow(r, x, sym);
  };
  const uint32_t q = n >> 2;
  uint8_t* out1 = out + q;
  uint8_t* out2 = out + 2 * q;
  uint8_t* out3 = out + 3 * q;
  uint8_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  bool ok = true;
  for (uint32_t j = 0; j < q; ++j) {
    uint8_t s0, s1, s2, s3;
    if (!decodeSym(R[0], c0, &s0) || !decodeSym(R[1], c1, &s1) || !decodeSym(R[2], c2, &s2) ||
        !decodeSym(R[3], c3, &s3) || !renormAll(R, c)) {
      ok = false;
      break;
    }
    out[j] = c0 = s0;
    out1[j] = c1 = s1;
    out2[j] = c2 = s2;
    out3[j] = c3 = s3;
  }
  for (uint32_t at = 4 * q; at < n && ok; ++at) {
    uint8_t sym;
    ok = decodeSym(R[3], c3, &sym) && renorm(R[3], c);
    out[at] = c3 = sym;
  }
  if (!ok || !atStart(R)) {
    std::free(out);
    return nullptr;
  }
  *out_len = n;
  return out;
}

uint8_t* rans_uncompress_any(const uint8_t* in, uint32_t len, uint32_t* out_len) {
  if (len < 1) return nullptr;
  return in[0] ? rans_uncompress_O1(in, len, out_len) : rans_uncompress_O0(in, len, out_len);
}
