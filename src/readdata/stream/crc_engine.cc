#include "readdata/stream/crc_engine.h"

#include <cstring>
#include <new>

#include "base/cpu_features.h"

namespace {

// Four 8-byte lanes side by side: a word of one lane is followed, before the
// next word of the same lane, by 24 bytes of the other lanes.
constexpr int kStrideBytes = 32;

// Entry is the narrowest unsigned type that holds the CRC: 32-bit tables
// halve the cache the four lanes need for CRCs of up to 32 bits.
template <class Entry>
class TableCrc final : public crcutil_interface::CRC {
 public:
  TableCrc(uint64_t poly, size_t degree, bool canonical)
      : canonical_(canonical ? (degree == 64 ? ~0ull : (1ull << degree) - 1) : 0) {
    // Byte table: the register effect of one byte, by eight reflected
    // multiply-by-x steps.
    for (int b = 0; b < 256; ++b) {
      uint64_t v = static_cast<uint64_t>(b);
      for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ poly : v >> 1;
      word_[7][b] = static_cast<Entry>(v);
    }
    // A byte k of a word is followed by 7 - k more bytes of the word.
    for (int k = 6; k >= 0; --k)
      for (int b = 0; b < 256; ++b) word_[k][b] = static_cast<Entry>(zeroByte(word_[k + 1][b]));
    // In the interleaved lanes another 24 zero bytes follow.
    for (int k = 0; k < 8; ++k)
      for (int b = 0; b < 256; ++b) {
        uint64_t v = word_[k][b];
        for (int z = 0; z < kStrideBytes - 8; ++z) v = zeroByte(v);
        lanes_[k][b] = static_cast<Entry>(v);
      }
  }

  void destroy() override {
    this->~TableCrc();
    ::operator delete(this, std::align_val_t(4096));
  }

  void compute(const void* data, size_t n, uint64_t* lo, uint64_t* hi) const override {
    const auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* end = p + n;
    uint64_t v = *lo ^ canonical_;
    if (n >= 48) {
      if (n > 1024)
        while (reinterpret_cast<uintptr_t>(p) & 7) v = byteStep(v, *p++);
      if (end - p >= 64) {
        // Four named lanes so they stay in registers.
        uint64_t c0 = v, c1 = 0, c2 = 0, c3 = 0;
        do {
          uint64_t w0 = load64(p) ^ c0, w1 = load64(p + 8) ^ c1, w2 = load64(p + 16) ^ c2, w3 = load64(p + 24) ^ c3;
          c0 = laneStep(w0);
          c1 = laneStep(w1);
          c2 = laneStep(w2);
          c3 = laneStep(w3);
          p += kStrideBytes;
        } while (end - p >= 64);
        v = wordStep(c0 ^ load64(p));
        v = wordStep(v ^ c1 ^ load64(p + 8));
        v = wordStep(v ^ c2 ^ load64(p + 16));
        v = wordStep(v ^ c3 ^ load64(p + 24));
        p += kStrideBytes;
      }
    }
    while (end - p >= 8) {
      v = wordStep(v ^ load64(p));
      p += 8;
    }
    while (p < end) v = byteStep(v, *p++);
    *lo = v ^ canonical_;
    if (hi) *hi = 0;
  }

 private:
  static uint64_t load64(const uint8_t* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;  // little-endian hosts only (x86-64)
  }
  uint64_t zeroByte(uint64_t v) const { return (v >> 8) ^ word_[7][v & 0xff]; }
  uint64_t byteStep(uint64_t v, uint8_t b) const { return (v >> 8) ^ word_[7][(v ^ b) & 0xff]; }
  static inline __attribute__((always_inline)) uint64_t step(const Entry (*t)[256], uint64_t x) {
    return (static_cast<uint64_t>(t[0][x & 0xff]) ^ t[1][(x >> 8) & 0xff] ^ t[2][(x >> 16) & 0xff] ^
            t[3][(x >> 24) & 0xff]) ^
           (static_cast<uint64_t>(t[4][(x >> 32) & 0xff]) ^ t[5][(x >> 40) & 0xff] ^ t[6][(x >> 48) & 0xff] ^
            t[7][x >> 56]);
  }
  uint64_t wordStep(uint64_t x) const { return step(word_, x); }
  uint64_t laneStep(uint64_t x) const { return step(lanes_, x); }

  alignas(4096) Entry lanes_[8][256];
  Entry word_[8][256];
  uint64_t canonical_;
};

}  // namespace

crcutil_interface::CRC* crcutil_create_engine(uint64_t poly_lo, uint64_t poly_hi, size_t degree, bool canonical,
                                              uint64_t roll_start_lo, uint64_t roll_start_hi, size_t roll_length,
                                              bool use_sse42, void** block) {
  // Below 8 bits the byte-wise tables do not apply; above 64 bits a wider
  // engine would be needed, which nothing here uses.
  if (degree < 8 || degree > 64) return nullptr;
  if (poly_hi != 0 || roll_start_hi != 0) return nullptr;
  if (degree < 64 && ((poly_lo >> degree) != 0 || (roll_start_lo >> degree) != 0)) return nullptr;
  crcutil_interface::CRC* engine;
  void* mem;
  if (degree <= 32) {
    mem = ::operator new(sizeof(TableCrc<uint32_t>), std::align_val_t(4096));
    engine = new (mem) TableCrc<uint32_t>(poly_lo, degree, canonical);
  } else {
    mem = ::operator new(sizeof(TableCrc<uint64_t>), std::align_val_t(4096));
    engine = new (mem) TableCrc<uint64_t>(poly_lo, degree, canonical);
  }
  if (block) *block = mem;
  return engine;
}

bool crcutil_sse42_available() { return cpu_has_sse42(); }
