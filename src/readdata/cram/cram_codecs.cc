/*
 * Turns integers, bytes and byte strings into the bit and byte streams of CRAM blocks and back. A
 * codec is built either from the parameter bytes of a descriptor or from statistics and caller
 * parameters. The build picks function pointers by encoding id and value kind, and callers then
 * work through decode, encode, store and free. EXTERNAL and BYTE_ARRAY_STOP use byte cursors in
 * blocks found by content id, while BETA, SUBEXP, GAMMA and HUFFMAN share the (byte, bit) cursor
 * of the block passed in, so values must be read in the order they were written. BYTE_ARRAY_LEN
 * wraps two inner codecs and calls them in turn.
 */
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/message.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_stats.h"

// The id is the index into the table, so the order of the names must follow the numeric ids.
const char* cram_encoding_name(int codec) {
  static const char* const kNames[] = {"NULL", "EXTERNAL", "GOLOMB", "HUFFMAN", "BYTE_ARRAY_LEN",
                                       "BYTE_ARRAY_STOP", "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA"};
  return codec >= 0 && codec <= 9 ? kNames[codec] : "(unknown)";
}

namespace {

// --- Bit stream of the core block ---

// Bits left at the (byte, bit) cursor before the block's raw size.
inline int64_t bitsLeft(const cram_blk* b) {
  // A cursor at or past the raw size gives 0 here, before the unsigned subtraction below could
  // wrap. With raw size 10, byte 8 and bit 3, the result is (10 - 8 - 1) * 8 + 3 + 1 = 12.
  if (!b || !b->data || b->byte >= static_cast<size_t>(b->uncomp_size)) return 0;
  return static_cast<int64_t>(static_cast<size_t>(b->uncomp_size) - b->byte - 1) * 8 + b->bit + 1;
}

// Does no bounds check of its own: the caller must have seen bitsLeft of at least 1.
inline uint32_t getBit(cram_blk* b) {
  uint32_t v = (b->data[b->byte] >> b->bit) & 1;
  if (--b->bit < 0) {
    b->bit = 7;
    ++b->byte;
  }
  return v;
}

// n <= 32 bits, most significant first; the caller has checked bitsLeft.
inline uint32_t getBits(cram_blk* b, int n) {
  // Fast path for a field that ends inside the current byte. With bit 5 and n 3 the shift is 3 and
  // the mask 7, which takes bits 5 to 3 and leaves the cursor at bit 2.
  if (n <= b->bit + 1) {
    uint32_t v = (b->data[b->byte] >> (b->bit + 1 - n)) & ((1u << n) - 1);
    b->bit -= n;
    if (b->bit < 0) {
      b->bit = 7;
      ++b->byte;
    }
    return v;
  }
  // The field crosses a byte boundary, so it is gathered one bit at a time and getBit moves the
  // cursor.
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 1 | getBit(b);
  return v;
}

// Room for one more value of up to 32 bits; the buffer stays 4 bytes longer
// than alloc. -1 when it cannot grow.
int bitWriterRoom(cram_blk* b) {
  // A 32-bit value starting at any bit reaches at most byte + 4, counting the byte that nextByte
  // clears after the last full one, so that index has to lie below alloc.
  if (b->byte + 4 < b->alloc) return 0;
  size_t a = b->byte == 0 ? 1024 : b->alloc * 2;
  auto* d = static_cast<uint8_t*>(std::realloc(b->data, a + 4));
  if (!d) return -1;
  b->data = d;
  // The writers OR bits into place, so a new buffer needs its first byte cleared and the cursor at
  // the top bit. realloc does not clear memory.
  if (b->byte == 0) {
    b->data[0] = 0;
    b->bit = 7;
  }
  b->alloc = a;
  return 0;
}

// Clears the byte it enters because putBits only ever sets bits. The room was secured by
// bitWriterRoom at the start of the same putBits call.
void nextByte(cram_blk* b) {
  ++b->byte;
  b->bit = 7;
  b->data[b->byte] = 0;
}

// Writes the low len bits of code, most significant first, the mirror of getBits. A length of 0
// writes nothing and does not even allocate the buffer.
int putBits(cram_blk* b, uint32_t code, int len) {
  if (len == 0) return 0;
  if (bitWriterRoom(b) != 0) return -1;
  // Stray high bits would be ORed into bits already written. Length 32 skips the mask, since
  // shifting a 32-bit one by 32 is undefined.
  if (len < 32) code &= (1u << len) - 1;
  if (len <= b->bit + 1) {
    // With bit 4, len 3 and code 5 the shift is 2, which sets bits 4 and 2 and leaves the cursor
    // at bit 1.
    b->data[b->byte] |= static_cast<uint8_t>(code << (b->bit + 1 - len));
    b->bit -= len;
    if (b->bit < 0) nextByte(b);
    return 0;
  }
  // The value does not fit the current byte: its top bits fill that byte and the rest follow one
  // by one. With bit 2 and len 10, take is 3, the first shift is 7 and the loop writes the
  // remaining 7 bits.
  int take = b->bit + 1;
  b->data[b->byte] |= static_cast<uint8_t>(code >> (len - take));
  nextByte(b);
  for (int i = len - take - 1; i >= 0; --i) {
    if ((code >> i) & 1) b->data[b->byte] |= static_cast<uint8_t>(1u << b->bit);
    if (--b->bit < 0) nextByte(b);
  }
  return 0;
}

// --- Descriptor parameters ---

struct ParamReader {
  const uint8_t* p;
  const uint8_t* end;
  // Stays set once a read has failed, and failed reads return 0. Callers can therefore read
  // several parameters in a row and test once at the end.
  bool bad = false;
  int32_t itf8() {
    int32_t v = 0;
    int n = cram_itf8_decode(p, end, &v);
    if (n < 0) {
      bad = true;
      return 0;
    }
    p += n;
    return v;
  }
  // Demands that the parameters end exactly at the announced length, so leftover bytes count as
  // malformed too.
  bool done() const { return !bad && p == end; }
};

// The zeroed memory leaves decode, encode and store null until the set-up fills them in; lenDecode
// and lenStore test for that. The default free releases only the struct, so a codec that owns more
// must replace it.
cram_codec* newCodec(int id, int kind) {
  auto* c = static_cast<cram_codec*>(std::calloc(1, sizeof(cram_codec)));
  if (!c) return nullptr;
  c->codec = id;
  c->kind = kind;
  c->free = [](cram_codec* x) { std::free(x); };
  return c;
}

// Writes the optional prefix as raw characters, then the encoding id, the parameter length and the
// parameters, and returns the bytes written or -1. EXTERNAL with content id 5 and no prefix gives
// the three bytes 1, 1, 5. After a failure the bytes already appended stay in b.
int storeHead(cram_blk* b, const char* prefix, int id, const uint8_t* params, int n) {
  int total = 0;
  if (prefix) {
    size_t l = std::strlen(prefix);
    if (cram_blk_append(b, prefix, l) != 0) return -1;
    total += static_cast<int>(l);
  }
  int a = cram_blk_append_itf8(b, id);
  int c = cram_blk_append_itf8(b, n);
  if (a < 0 || c < 0 || cram_blk_append(b, params, static_cast<size_t>(n)) != 0) return -1;
  return total + a + c + n;
}

// --- EXTERNAL ---

// The external block of the codec's content id: null when absent.
cram_blk* externalBlock(cram_slice_rec* s, int id) { return s ? s->externalBlock(id) : nullptr; }

// Reads from the block of the content id and ignores the core block argument. A missing block is
// an error only when values are wanted, so a count of 0 succeeds without it.
int externalDecodeInt(cram_slice_rec* s, cram_codec* c, cram_blk*, void* out, int* count) {
  cram_blk* b = externalBlock(s, c->external.content_id);
  if (!b) return *count > 0 ? -1 : 0;
  auto* o = static_cast<int32_t*>(out);
  // A failure part way leaves the earlier values in out and their bytes consumed.
  for (int i = 0; i < *count; ++i)
    if (cram_blk_get_itf8(b, &o[i]) < 0) return -1;
  return 0;
}

// Advances the read index by n; false when that passes the raw size.
bool takeBytes(cram_blk* b, int n, const uint8_t** at) {
  // The sum is made in 64 bits so that a huge count cannot wrap past the bounds test.
  int64_t start = b->read_pos;
  int64_t next = start + n;
  // The index moves even when the request is refused. With raw size 100, position 90 and n 20 it
  // becomes 110, and later calls with n of 0 or more fail as well. The clamp keeps it within its
  // 32-bit field.
  b->read_pos = static_cast<int32_t>(std::min<int64_t>(next, INT32_MAX));
  if (n < 0 || !b->data || start < 0 || next > b->uncomp_size) return false;
  *at = b->data + start;
  return true;
}

int externalDecodeChar(cram_slice_rec* s, cram_codec* c, cram_blk*, void* out, int* count) {
  cram_blk* b = externalBlock(s, c->external.content_id);
  if (!b) return *count > 0 ? -1 : 0;
  const uint8_t* at;
  if (!takeBytes(b, *count, &at)) return -1;
  // A count of 0 never hands out to memcpy, which may not be given a null pointer even for zero
  // bytes.
  if (*count) std::memcpy(out, at, static_cast<size_t>(*count));
  return 0;
}

// Here out is a cram_blk, not a buffer: the bytes are appended at its write position, so the
// caller needs no size limit of its own.
int externalDecodeBlock(cram_slice_rec* s, cram_codec* c, cram_blk*, void* out, int* count) {
  cram_blk* b = externalBlock(s, c->external.content_id);
  if (!b) return *count > 0 ? -1 : 0;
  const uint8_t* at;
  if (!takeBytes(b, *count, &at)) return -1;
  return cram_blk_append(static_cast<cram_blk*>(out), at, static_cast<size_t>(*count));
}

// Writes exactly one value per call and does not look at the count; lenEncode calls it with 1.
int externalEncodeInt(cram_slice_rec*, cram_codec* c, const void* in, int) {
  return cram_blk_append_itf8(c->out, *static_cast<const int32_t*>(in)) < 0 ? -1 : 0;
}

int externalEncodeChar(cram_slice_rec*, cram_codec* c, const void* in, int count) {
  return cram_blk_append(c->out, in, static_cast<size_t>(count));
}

int externalStore(cram_codec* c, cram_blk* b, const char* prefix, int) {
  uint8_t p[5];
  return storeHead(b, prefix, E_EXTERNAL, p, cram_itf8_encode(p, c->external.content_id));
}

// --- BETA ---

int betaDecodeInt(cram_slice_rec*, cram_codec* c, cram_blk* in, void* out, int* count) {
  auto* o = static_cast<int32_t*>(out);
  int nb = c->beta.nbits;
  // Zero bits means a constant series: the value is the negated offset and the bit stream is not
  // touched.
  if (nb == 0) {
    std::fill(o, o + *count, -c->beta.offset);
    return 0;
  }
  // One check covers the whole batch, in 64 bits so that the product cannot overflow. On failure
  // neither the cursor nor out has changed.
  if (bitsLeft(in) < int64_t{nb} * *count) return -1;
  for (int i = 0; i < *count; ++i) o[i] = static_cast<int32_t>(getBits(in, nb)) - c->beta.offset;
  return 0;
}

int betaDecodeChar(cram_slice_rec*, cram_codec* c, cram_blk* in, void* out, int* count) {
  auto* o = static_cast<uint8_t*>(out);
  int nb = c->beta.nbits;
  if (nb == 0) {
    std::memset(o, static_cast<uint8_t>(-c->beta.offset), static_cast<size_t>(*count));
    return 0;
  }
  if (bitsLeft(in) < int64_t{nb} * *count) return -1;
  // The subtraction is unsigned and may wrap; only the low 8 bits are kept.
  for (int i = 0; i < *count; ++i) o[i] = static_cast<uint8_t>(getBits(in, nb) - static_cast<uint32_t>(c->beta.offset));
  return 0;
}

// Values must lie in the range the codec was built for, because putBits drops the bits above nbits
// without reporting it.
int betaEncodeInt(cram_slice_rec*, cram_codec* c, const void* in, int count) {
  auto* v = static_cast<const int32_t*>(in);
  for (int i = 0; i < count; ++i)
    if (putBits(c->out, static_cast<uint32_t>(v[i] + c->beta.offset), c->beta.nbits) != 0) return -1;
  return 0;
}

int betaEncodeChar(cram_slice_rec*, cram_codec* c, const void* in, int count) {
  auto* v = static_cast<const uint8_t*>(in);
  for (int i = 0; i < count; ++i)
    if (putBits(c->out, static_cast<uint32_t>(v[i] + c->beta.offset), c->beta.nbits) != 0) return -1;
  return 0;
}

// Offset comes first and width second, the order in which the decoder set-up reads them. Two ITF8
// values of at most 5 bytes each fit the 10-byte buffer.
int betaStore(cram_codec* c, cram_blk* b, const char* prefix, int) {
  uint8_t p[10];
  int n = cram_itf8_encode(p, c->beta.offset);
  n += cram_itf8_encode(p + n, c->beta.nbits);
  return storeHead(b, prefix, E_BETA, p, n);
}

// --- SUBEXP and GAMMA ---

int subexpDecode(cram_slice_rec*, cram_codec* c, cram_blk* in, void* out, int* count) {
  auto* o = static_cast<int32_t*>(out);
  int k = c->subexp.k;
  for (int n = 0; n < *count; ++n) {
    // Counts the ones before the first zero, which select the bucket. With k 2, prefix 0 and two
    // bits cover 0 to 3, prefix 10 and two bits cover 4 to 7, and prefix 110 and three bits cover
    // 8 to 15.
    int i = 0;
    for (;;) {
      if (bitsLeft(in) < 1) return -1;
      if (!getBit(in)) break;
      ++i;
    }
    int64_t val;
    int bits = i == 0 ? k : k + i - 1;
    // k comes unchecked from the descriptor and the run of ones can be long, so the width is
    // tested for each value. At most 31 bits keeps the sum below 2^32, well inside 64 bits.
    if (bits < 0 || bits > 31 || bitsLeft(in) < bits) return -1;
    val = i == 0 ? getBits(in, bits) : (int64_t{1} << bits) + getBits(in, bits);
    o[n] = static_cast<int32_t>(val - c->subexp.offset);
  }
  return 0;
}

int gammaDecode(cram_slice_rec*, cram_codec* c, cram_blk* in, void* out, int* count) {
  auto* o = static_cast<int32_t*>(out);
  for (int n = 0; n < *count; ++n) {
    // z counts the bits up to and including the first one, and z - 1 more bits follow it. For
    // 00101 z is 3, and val grows from 1 to 2 to 5 before the offset is subtracted.
    int z = 0;
    for (;;) {
      if (bitsLeft(in) < 1 || z > 32) return -1;
      ++z;
      if (getBit(in)) break;
    }
    if (bitsLeft(in) < z - 1) return -1;
    uint32_t val = 1;
    for (int i = 1; i < z; ++i) val = val << 1 | getBit(in);
    o[n] = static_cast<int32_t>(val - static_cast<uint32_t>(c->gamma.offset));
  }
  return 0;
}

// --- HUFFMAN ---

void huffmanFree(cram_codec* c) {
  std::free(c->huffman.codes);
  std::free(c);
}

// Finds the symbol of the next code; -1 for an impossible code or too few
// bits.
inline int huffmanNext(cram_codec* c, cram_blk* in, int32_t* sym) {
  // Works on codes sorted by length, where p is the first code of a length minus its index, so val
  // - p is the index of a code. If that entry is longer than the bits read so far, its length says
  // how many more to read. With codes 0, 10 and 11, input 11 first gives val 1 and index 1, a
  // two-bit entry; one more bit gives val 3, and 3 - 1 is index 2, a match.
  const cram_huffman_code* codes = c->huffman.codes;
  int n = c->huffman.ncodes, idx = 0, len = 0;
  uint32_t val = 0;
  for (;;) {
    int d = codes[idx].len - len;
    // A candidate no longer than the bits already read cannot match any more. Refusing it means
    // each round consumes at least one bit, so the loop ends.
    if (d <= 0 || len + d > 32 || bitsLeft(in) < d) return -1;
    val = (d == 32 ? 0 : val << d) | getBits(in, d);
    len += d;
    int64_t pos = int64_t{val} - codes[idx].p;
    // Damaged input can point outside the table, so the index is checked before it is used.
    if (pos < 0 || pos >= n) return -1;
    if (codes[pos].code == val && codes[pos].len == len) {
      *sym = codes[pos].symbol;
      return 0;
    }
    idx = static_cast<int>(pos);
  }
}

int huffmanDecodeInt(cram_slice_rec*, cram_codec* c, cram_blk* in, void* out, int* count) {
  auto* o = static_cast<int32_t*>(out);
  for (int i = 0; i < *count; ++i)
    if (huffmanNext(c, in, &o[i]) != 0) return -1;
  return 0;
}

int huffmanDecodeChar(cram_slice_rec*, cram_codec* c, cram_blk* in, void* out, int* count) {
  auto* o = static_cast<uint8_t*>(out);
  for (int i = 0; i < *count; ++i) {
    int32_t s;
    if (huffmanNext(c, in, &s) != 0) return -1;
    o[i] = static_cast<uint8_t>(s);
  }
  return 0;
}

// Chosen when the first code has length 0: the symbol is implied and no bits are read.
int huffmanConstInt(cram_slice_rec*, cram_codec* c, cram_blk*, void* out, int* count) {
  std::fill(static_cast<int32_t*>(out), static_cast<int32_t*>(out) + *count, c->huffman.codes[0].symbol);
  return 0;
}

int huffmanConstChar(cram_slice_rec*, cram_codec* c, cram_blk*, void* out, int* count) {
  std::memset(out, static_cast<uint8_t>(c->huffman.codes[0].symbol), static_cast<size_t>(*count));
  return 0;
}

// Sorts by (length, symbol) and gives canonical codes.
void canonicalCodes(cram_huffman_code* codes, int n) {
  // The code bits are not stored, only symbols and lengths. Breaking ties by symbol makes reader
  // and writer derive the same codes from them.
  std::sort(codes, codes + n, [](const cram_huffman_code& a, const cram_huffman_code& b) {
    return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
  });
  uint32_t code = 0;
  for (int i = 0; i < n; ++i) {
    // Adds one to the previous code and appends zeros when the length grows. Lengths 1, 2, 2 give
    // 0, then (0 + 1) << 1 = 10 in binary, then 11.
    if (i > 0) code = (code + 1) << (codes[i].len - codes[i - 1].len);
    codes[i].code = code;
  }
}

int huffmanEncodeOne(cram_codec* c, int32_t sym) {
  int i = -1;
  // Symbols from -1 to 127 are looked up directly, shifted by one to make room for -1. Others need
  // a linear search of the code table.
  if (sym >= -1 && sym <= 127) {
    i = c->huffman.val2code[sym + 1];
    if (i >= 0) assert(c->huffman.codes[i].symbol == sym);
  } else {
    for (int k = 0; k < c->huffman.ncodes; ++k)
      if (c->huffman.codes[k].symbol == sym) {
        i = k;
        break;
      }
  }
  // A symbol that was not in the statistics has no code, so the encode fails.
  if (i < 0) return -1;
  return putBits(c->out, c->huffman.codes[i].code, c->huffman.codes[i].len);
}

int huffmanEncodeInt(cram_slice_rec*, cram_codec* c, const void* in, int count) {
  auto* v = static_cast<const int32_t*>(in);
  for (int i = 0; i < count; ++i)
    if (huffmanEncodeOne(c, v[i]) != 0) return -1;
  return 0;
}

int huffmanEncodeChar(cram_slice_rec*, cram_codec* c, const void* in, int count) {
  auto* v = static_cast<const uint8_t*>(in);
  for (int i = 0; i < count; ++i)
    if (huffmanEncodeOne(c, v[i]) != 0) return -1;
  return 0;
}

// Used when the only symbol has a code of length 0. The values are not compared with that symbol,
// so the caller must pass no other.
int huffmanEncodeNothing(cram_slice_rec*, cram_codec*, const void*, int) { return 0; }

int huffmanStore(cram_codec* c, cram_blk* b, const char* prefix, int) {
  int n = c->huffman.ncodes;
  std::vector<uint8_t> p;
  try {
    // Two counts plus n symbols and n lengths, each at most 5 bytes as ITF8, fit in 10 + 10 * n.
    p.resize(static_cast<size_t>(10 + 10 * n));
  } catch (...) {
    return -1;
  }
  int len = cram_itf8_encode(p.data(), n);
  for (int i = 0; i < n; ++i) len += cram_itf8_encode(p.data() + len, c->huffman.codes[i].symbol);
  len += cram_itf8_encode(p.data() + len, n);
  for (int i = 0; i < n; ++i) len += cram_itf8_encode(p.data() + len, c->huffman.codes[i].len);
  return storeHead(b, prefix, E_HUFFMAN, p.data(), len);
}

// Reads a count, the symbols, the count again and the lengths, then rebuilds the codes the writer
// used. Returns null with a message on malformed parameters.
cram_codec* huffmanDecodeInit(const uint8_t* data, int size, int kind) {
  ParamReader r{data, data + size};
  int32_t n = r.itf8();
  // Every symbol takes at least one parameter byte.
  if (r.bad || n < 0 || n > size) {
    print_message("Malformed huffman header stream\n");
    return nullptr;
  }
  cram_codec* c = newCodec(E_HUFFMAN, kind);
  if (!c) return nullptr;
  c->free = huffmanFree;
  // The extra element keeps the request above zero bytes when n is 0, where calloc may return null
  // without having failed.
  c->huffman.codes = static_cast<cram_huffman_code*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(cram_huffman_code)));
  if (!c->huffman.codes) {
    std::free(c);
    return nullptr;
  }
  c->huffman.ncodes = n;
  for (int i = 0; i < n && !r.bad; ++i) c->huffman.codes[i].symbol = r.itf8();
  int32_t n2 = r.itf8();
  bool ok = !r.bad && n2 == n;
  // An empty alphabet is valid and describes a series without values. The codec becomes E_NULL
  // with no decode or store function, so callers must test those pointers.
  if (ok && n == 0) {
    c->codec = E_NULL;
    return c;
  }
  int32_t maxLen = 0;
  for (int i = 0; ok && i < n; ++i) {
    int32_t l = r.itf8();
    if (r.bad || l < 0) ok = false;
    c->huffman.codes[i].len = l;
    maxLen = std::max(maxLen, l);
  }
  // Lengths above 31 cannot hold a code in 32 bits.
  if (!ok || !r.done() || maxLen >= n || maxLen > 31) {
    print_message("Malformed huffman header stream\n");
    huffmanFree(c);
    return nullptr;
  }
  cram_huffman_code* codes = c->huffman.codes;
  canonicalCodes(codes, n);
  int lastLen = 0;
  int32_t base = 0;
  // Gives each entry the first code of its length minus the index of that code, which huffmanNext
  // subtracts. Lengths 1, 2, 2 have codes 0, 2, 3 and get p values 0, 1, 1.
  for (int i = 0; i < n; ++i) {
    if (codes[i].len > lastLen) {
      base = static_cast<int32_t>(codes[i].code) - i;
      lastLen = codes[i].len;
    }
    codes[i].p = base;
  }
  bool bytes = kind == E_BYTE || kind == E_BYTE_ARRAY;
  if (kind == E_BYTE_ARRAY_BLOCK) {
    print_message("Codec %s cannot decode value kind %d\n", cram_encoding_name(E_HUFFMAN), kind);
    huffmanFree(c);
    return nullptr;
  }
  // After sorting the first code is the shortest, so a length of 0 there selects the functions
  // that read no bits.
  if (codes[0].len == 0) c->decode = bytes ? huffmanConstChar : huffmanConstInt;
  else c->decode = bytes ? huffmanDecodeChar : huffmanDecodeInt;
  c->store = huffmanStore;
  return c;
}

// --- BYTE_ARRAY_STOP ---

int stopDecodeChar(cram_slice_rec* s, cram_codec* c, cram_blk*, void* out, int* count) {
  // On entry *count is the room in out, on success the length of the string without its stop byte.
  // A missing stop byte or a string too long for out fails with read_pos unchanged.
  cram_blk* b = externalBlock(s, c->byte_array_stop.content_id);
  if (!b || !b->data || b->read_pos < 0 || b->read_pos >= b->uncomp_size) return -1;
  const uint8_t* p = b->data + b->read_pos;
  const uint8_t* end = b->data + b->uncomp_size;
  const auto* stop = static_cast<const uint8_t*>(std::memchr(p, c->byte_array_stop.stop, static_cast<size_t>(end - p)));
  if (!stop) return -1;
  int n = static_cast<int>(stop - p);
  if (n > *count) return -1;  // longer than the caller's buffer
  std::memcpy(out, p, static_cast<size_t>(n));
  *count = n;
  // The extra one steps over the stop byte: a string of 3 bytes at position 0 leaves read_pos at
  // 4.
  b->read_pos += n + 1;
  return 0;
}

int stopDecodeBlock(cram_slice_rec* s, cram_codec* c, cram_blk*, void* out, int* count) {
  cram_blk* b = externalBlock(s, c->byte_array_stop.content_id);
  if (!b || !b->data || b->read_pos < 0 || b->read_pos >= b->uncomp_size) return -1;
  const uint8_t* p = b->data + b->read_pos;
  const uint8_t* end = b->data + b->uncomp_size;
  const auto* stop = static_cast<const uint8_t*>(std::memchr(p, c->byte_array_stop.stop, static_cast<size_t>(end - p)));
  // Unlike stopDecodeChar, a last string without a stop byte is accepted and runs to the end of
  // the raw data. read_pos then lands one past the raw size, and the next call fails at the check
  // above.
  int n = static_cast<int>((stop ? stop : end) - p);
  if (cram_blk_append(static_cast<cram_blk*>(out), p, static_cast<size_t>(n)) != 0) return -1;
  *count = n;
  b->read_pos += n + 1;
  return 0;
}

// The string must not contain the stop byte, or the decoder would end it there and take the rest
// for the next one.
int stopEncode(cram_slice_rec*, cram_codec* c, const void* in, int count) {
  if (cram_blk_append(c->out, in, static_cast<size_t>(count)) != 0) return -1;
  return cram_blk_append(c->out, &c->byte_array_stop.stop, 1);
}

int stopStore(cram_codec* c, cram_blk* b, const char* prefix, int version) {
  uint8_t p[6];
  int n = 0;
  p[n++] = c->byte_array_stop.stop;
  // Major version 1 stores the content id as four little-endian bytes, later versions as ITF8. The
  // set-up in cram_codec_new_decoder makes the same distinction, so both must change together.
  if (cram_major(version) == 1) {
    for (int i = 0; i < 4; ++i) p[n++] = static_cast<uint8_t>(static_cast<uint32_t>(c->byte_array_stop.content_id) >> (8 * i));
  } else {
    n += cram_itf8_encode(p + n, c->byte_array_stop.content_id);
  }
  return storeHead(b, prefix, E_BYTE_ARRAY_STOP, p, n);
}

// --- BYTE_ARRAY_LEN ---

void lenFree(cram_codec* c) {
  // Either inner codec can be null when the set-up stopped half way. Each is released through its
  // own free because it may own further memory.
  if (c->byte_array_len.len_codec) c->byte_array_len.len_codec->free(c->byte_array_len.len_codec);
  if (c->byte_array_len.val_codec) c->byte_array_len.val_codec->free(c->byte_array_len.val_codec);
  std::free(c);
}

// Decodes one length with the first codec, then that many bytes with the second. Both get the same
// core block, so when both read bits the length must come first in the stream.
int lenDecode(cram_slice_rec* s, cram_codec* c, cram_blk* in, void* out, int* count) {
  cram_codec* lc = c->byte_array_len.len_codec;
  cram_codec* vc = c->byte_array_len.val_codec;
  if (!lc || !vc || !lc->decode || !vc->decode) return -1;
  int32_t len = 0;
  int one = 1;
  if (lc->decode(s, lc, in, &len, &one) != 0 || len < 0) return -1;
  // A buffer (not a block) must hold the whole string.
  if (c->kind != E_BYTE_ARRAY_BLOCK && len > *count) return -1;
  // The value codec gets a copy of the length as its in-out count and may change it; *count is
  // updated only after success.
  int n = len;
  if (vc->decode(s, vc, in, out, &n) != 0) return -1;
  *count = n;
  return 0;
}

int lenEncode(cram_slice_rec* s, cram_codec* c, const void* in, int count) {
  cram_codec* lc = c->byte_array_len.len_codec;
  cram_codec* vc = c->byte_array_len.val_codec;
  int32_t len = count;
  // Length before values is the order lenDecode reads, which matters when both codecs write to the
  // same block. The values are written even if the length failed, and either failure fails the
  // call.
  int r1 = lc->encode(s, lc, &len, 1);
  int r2 = vc->encode(s, vc, in, count);
  return r1 || r2 ? -1 : 0;
}

int lenStore(cram_codec* c, cram_blk* b, const char* prefix, int version) {
  // A decoder made from a file may lack an inner codec, or hold one that
  // cannot store itself.
  cram_codec* lc = c->byte_array_len.len_codec;
  cram_codec* vc = c->byte_array_len.val_codec;
  if (!lc || !vc || !lc->store || !vc->store) return -1;
  // The outer header states the size of both inner descriptors before them, so they are first
  // written to scratch blocks. Two EXTERNAL codecs with ids 5 and 6 give 1, 1, 5 and 1, 1, 6,
  // hence a parameter length of 6 and 8 bytes in all without a prefix.
  cram_blk* b1 = cram_blk_new(EXTERNAL, 0);
  cram_blk* b2 = cram_blk_new(EXTERNAL, 0);
  int r = -1;
  if (b1 && b2) {
    int n1 = c->byte_array_len.len_codec->store(c->byte_array_len.len_codec, b1, nullptr, version);
    int n2 = c->byte_array_len.val_codec->store(c->byte_array_len.val_codec, b2, nullptr, version);
    if (n1 >= 0 && n2 >= 0) {
      std::vector<uint8_t> p(b1->data, b1->data + b1->byte);
      p.insert(p.end(), b2->data, b2->data + b2->byte);
      r = storeHead(b, prefix, E_BYTE_ARRAY_LEN, p.data(), static_cast<int>(p.size()));
    }
  }
  cram_blk_free(b1);
  cram_blk_free(b2);
  return r;
}

// Prints, releases the codec through its own free and returns null, so that a set-up step can fail
// in one return statement.
cram_codec* malformed(cram_codec* c, const char* message) {
  print_message("%s", message);
  if (c) c->free(c);
  return nullptr;
}

// SUBEXP and GAMMA produce 32-bit integers only: a byte series described
// with them would overrun the caller's byte buffer, so the set-up refuses it.
cram_codec* intsOnly(cram_codec* c) {
  if (c->kind == E_INT || c->kind == E_LONG) return c;
  print_message("Codec %s cannot decode value kind %d\n", cram_encoding_name(c->codec), c->kind);
  c->free(c);
  return nullptr;
}

}  // namespace

// The parameters must fill size bytes exactly, except for an empty HUFFMAN alphabet. The caller
// owns the result and releases it through c->free; null means a message was printed or memory ran
// out.
cram_codec* cram_codec_new_decoder(int id, const uint8_t* data, int size, int kind, int version) {
  ParamReader r{data, data + (size > 0 ? size : 0)};
  switch (id) {
    case E_EXTERNAL: {
      cram_codec* c = newCodec(id, kind);
      if (!c) return nullptr;
      c->external.content_id = r.itf8();
      if (!r.done()) return malformed(c, "Malformed external header stream\n");
      // The kind fixes what out points to when decoding: 32-bit integers, bytes, or a block to
      // append to.
      if (kind == E_INT || kind == E_LONG) c->decode = externalDecodeInt;
      else if (kind == E_BYTE || kind == E_BYTE_ARRAY) c->decode = externalDecodeChar;
      else c->decode = externalDecodeBlock;
      c->store = externalStore;
      return c;
    }
    case E_BETA: {
      cram_codec* c = newCodec(id, kind);
      if (!c) return nullptr;
      c->beta.offset = r.itf8();
      c->beta.nbits = r.itf8();
      // getBits delivers at most 32 bits, so wider fields are refused here once rather than for
      // each value.
      if (!r.done() || c->beta.nbits < 0 || c->beta.nbits > 32) return malformed(c, "Malformed beta header stream\n");
      if (kind == E_INT || kind == E_LONG) c->decode = betaDecodeInt;
      else if (kind == E_BYTE || kind == E_BYTE_ARRAY) c->decode = betaDecodeChar;
      else return intsOnly(c);  // refuses the kind with its message
      c->store = betaStore;
      return c;
    }
    case E_SUBEXP: {
      cram_codec* c = newCodec(id, kind);
      if (!c) return nullptr;
      c->subexp.offset = r.itf8();
      c->subexp.k = r.itf8();
      if (!r.done()) return malformed(c, "Malformed subexp header stream\n");
      // No store function is set for SUBEXP or GAMMA, so lenStore returns -1 when one of them is
      // an inner codec.
      c->decode = subexpDecode;
      return intsOnly(c);
    }
    case E_GAMMA: {
      cram_codec* c = newCodec(id, kind);
      if (!c) return nullptr;
      c->gamma.offset = r.itf8();
      if (!r.done()) return malformed(c, "Malformed gamma header stream\n");
      c->decode = gammaDecode;
      return intsOnly(c);
    }
    case E_BYTE_ARRAY_STOP: {
      cram_codec* c = newCodec(id, kind);
      if (!c) return nullptr;
      bool ok = size >= 1;
      if (ok) {
        c->byte_array_stop.stop = data[0];
        if (cram_major(version) == 1) {
          ok = size == 5;
          if (ok)
            c->byte_array_stop.content_id = static_cast<int32_t>(uint32_t{data[1]} | uint32_t{data[2]} << 8 |
                                                                 uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24);
        } else {
          // The stop byte is a raw byte and not ITF8, so the reader is moved past it by hand.
          ++r.p;
          c->byte_array_stop.content_id = r.itf8();
          ok = r.done();
        }
      }
      if (!ok) return malformed(c, "Malformed byte_array_stop header stream\n");
      c->decode = kind == E_BYTE_ARRAY_BLOCK ? stopDecodeBlock : stopDecodeChar;
      c->store = stopStore;
      return c;
    }
    case E_BYTE_ARRAY_LEN: {
      cram_codec* c = newCodec(id, kind);
      if (!c) return nullptr;
      // Set before the inner codecs are built, so that an error further down also releases the
      // ones already made.
      c->free = lenFree;
      int32_t lid = r.itf8(), llen = r.itf8();
      // The announced length is checked against the bytes left before it is used to bound the
      // inner codec.
      if (r.bad || llen < 0 || llen > r.end - r.p) return malformed(c, "Malformed byte_array_len header stream\n");
      // The length codec is built for integers, the value codec below for the kind of the whole.
      // An inner codec that cannot be built leaves a null pointer, which lenDecode refuses at use.
      c->byte_array_len.len_codec = cram_codec_new_decoder(lid, r.p, llen, E_INT, version);
      r.p += llen;
      int32_t vid = r.itf8(), vlen = r.itf8();
      if (r.bad || vlen < 0 || vlen > r.end - r.p) return malformed(c, "Malformed byte_array_len header stream\n");
      c->byte_array_len.val_codec = cram_codec_new_decoder(vid, r.p, vlen, kind, version);
      r.p += vlen;
      if (!r.done()) return malformed(c, "Malformed byte_array_len header stream\n");
      c->decode = lenDecode;
      c->store = lenStore;
      return c;
    }
    case E_HUFFMAN:
      return huffmanDecodeInit(data, size < 0 ? 0 : size, kind);
    default:
      print_message("Unimplemented codec of type %s\n", cram_encoding_name(id));
      return nullptr;
  }
}

namespace {

// Builds code lengths from the frequencies, then canonical codes. Values from 0 to 1023 are
// counted in the array freqs and further ones come from h; at least one value must be present.
cram_codec* huffmanEncodeInit(cram_stats* st, int kind) {
  std::vector<int32_t> syms, freqs;
  for (int i = 0; i < 1024; ++i)
    if (st->freqs[i]) {
      assert(st->freqs[i] > 0);
      syms.push_back(i);
      freqs.push_back(st->freqs[i]);
    }
  if (st->h)
    st->h->forEach([&](int32_t v, int32_t n) {
      assert(n > 0);
      syms.push_back(v);
      freqs.push_back(n);
    });
  int n = static_cast<int>(syms.size());
  assert(n > 0);
  // Tree in one array: leaves first, parents appended; among equal counts
  // the earlier node ranks first.
  std::vector<int64_t> count(freqs.begin(), freqs.end());
  std::vector<int> parent(static_cast<size_t>(n), -1);
  std::vector<char> used(static_cast<size_t>(n), 0);
  // Each round joins the two unused nodes with the lowest counts under a new parent, until one
  // node is left. Counts 5, 2, 1 first join 1 and 2 into 3, then 3 and 5 into 8, giving lengths 1,
  // 2, 2. A single symbol is never joined and gets length 0.
  for (;;) {
    int64_t low1 = INT64_MAX, low2 = INT64_MAX;
    int i1 = -1, i2 = -1;
    for (size_t i = 0; i < count.size(); ++i) {
      if (used[i]) continue;
      if (count[i] < low1) {
        low2 = low1;
        i2 = i1;
        low1 = count[i];
        i1 = static_cast<int>(i);
      } else if (count[i] < low2) {
        low2 = count[i];
        i2 = static_cast<int>(i);
      }
    }
    if (i2 < 0) break;
    int node = static_cast<int>(count.size());
    count.push_back(low1 + low2);
    parent.push_back(-1);
    used.push_back(0);
    parent[static_cast<size_t>(i1)] = parent[static_cast<size_t>(i2)] = node;
    used[static_cast<size_t>(i1)] = used[static_cast<size_t>(i2)] = 1;
  }
  cram_codec* c = newCodec(E_HUFFMAN, kind);
  if (!c) return nullptr;
  c->free = huffmanFree;
  c->huffman.codes = static_cast<cram_huffman_code*>(std::calloc(static_cast<size_t>(n), sizeof(cram_huffman_code)));
  if (!c->huffman.codes) {
    std::free(c);
    return nullptr;
  }
  c->huffman.ncodes = n;
  for (int i = 0; i < n; ++i) {
    int len = 0;
    // The code length of a leaf is the number of parents between it and the root.
    for (int k = parent[static_cast<size_t>(i)]; k >= 0; k = parent[static_cast<size_t>(k)]) ++len;
    c->huffman.codes[i].symbol = syms[static_cast<size_t>(i)];
    c->huffman.codes[i].len = len;
  }
  canonicalCodes(c->huffman.codes, n);
  // Filled after canonicalCodes because the sort moves the entries; -1 marks symbols without a
  // code.
  std::fill(std::begin(c->huffman.val2code), std::end(c->huffman.val2code), -1);
  for (int i = 0; i < n; ++i) {
    int32_t s = c->huffman.codes[i].symbol;
    if (s >= -1 && s <= 127) c->huffman.val2code[s + 1] = i;
  }
  if (c->huffman.codes[0].len == 0) c->encode = huffmanEncodeNothing;
  else c->encode = kind == E_BYTE || kind == E_BYTE_ARRAY ? huffmanEncodeChar : huffmanEncodeInt;
  c->store = huffmanStore;
  return c;
}

// A given range replaces the scan of the statistics, and st is then not read and may be null.
cram_codec* betaEncodeInit(cram_stats* st, int kind, const cram_beta_params* range) {
  int32_t minVal = INT32_MAX, maxVal = INT32_MIN;
  if (range) {
    minVal = range->min_val;
    maxVal = range->max_val;
  } else {
    for (int i = 0; i < 1024; ++i)
      if (st->freqs[i]) {
        minVal = std::min(minVal, i);
        maxVal = std::max(maxVal, i);
      }
    if (st->h)
      st->h->forEach([&](int32_t v, int32_t) {
        minVal = std::min(minVal, v);
        maxVal = std::max(maxVal, v);
      });
  }
  assert(maxVal >= minVal);
  cram_codec* c = newCodec(E_BETA, kind);
  if (!c) return nullptr;
  c->beta.offset = -minVal;
  // Unsigned arithmetic holds the full span, which can exceed INT32_MAX. A range of 10 to 17 gives
  // 7 and so 3 bits; equal ends give 0 bits.
  uint32_t diff = static_cast<uint32_t>(maxVal) - static_cast<uint32_t>(minVal);
  int bits = 0;
  while (diff) {
    ++bits;
    diff >>= 1;
  }
  c->beta.nbits = bits;
  c->encode = kind == E_INT ? betaEncodeInt : betaEncodeChar;
  c->store = betaStore;
  return c;
}

cram_codec* noEncoder(int id) {
  print_message("Unimplemented codec of type %s\n", cram_encoding_name(id));
  return nullptr;
}

}  // namespace

// The type behind params depends on the id, and HUFFMAN uses only the statistics, so st must not
// be null for it. BETA needs either statistics or a range.
cram_codec* cram_codec_new_encoder(int id, cram_stats* st, int kind, const void* params, int version) {
  // Statistics without values yield null without a message, so callers must expect null for an
  // empty series.
  if (st && st->nvals == 0) return nullptr;
  cram_codec* c = nullptr;
  switch (id) {
    case E_EXTERNAL:
      c = newCodec(id, kind);
      if (!c) return nullptr;
      c->external.content_id = *static_cast<const int*>(params);
      if (kind == E_INT || kind == E_LONG) c->encode = externalEncodeInt;
      else if (kind == E_BYTE || kind == E_BYTE_ARRAY) c->encode = externalEncodeChar;
      else {
        print_message("Codec EXTERNAL cannot encode value kind %d\n", kind);
        std::free(c);
        return nullptr;
      }
      c->store = externalStore;
      break;
    case E_HUFFMAN:
      c = huffmanEncodeInit(st, kind);
      break;
    case E_BETA:
      c = betaEncodeInit(st, kind, static_cast<const cram_beta_params*>(params));
      break;
    case E_BYTE_ARRAY_STOP: {
      auto* p = static_cast<const cram_byte_array_stop_params*>(params);
      c = newCodec(id, kind);
      if (!c) return nullptr;
      c->byte_array_stop.stop = static_cast<uint8_t>(p->stop);
      c->byte_array_stop.content_id = p->content_id;
      c->encode = stopEncode;
      c->store = stopStore;
      break;
    }
    case E_BYTE_ARRAY_LEN: {
      auto* p = static_cast<const cram_byte_array_len_params*>(params);
      c = newCodec(id, kind);
      if (!c) return nullptr;
      c->free = lenFree;
      // Inner codecs get no statistics, so both must be of a type that can be set up from its
      // parameters alone, such as EXTERNAL.
      c->byte_array_len.len_codec = cram_codec_new_encoder(p->len_codec, nullptr, E_INT, p->len_params, version);
      c->byte_array_len.val_codec = cram_codec_new_encoder(p->val_codec, nullptr, E_BYTE_ARRAY, p->val_params, version);
      if (!c->byte_array_len.len_codec || !c->byte_array_len.val_codec) {
        lenFree(c);
        return nullptr;
      }
      c->encode = lenEncode;
      c->store = lenStore;
      break;
    }
    default:
      return noEncoder(id);
  }
  // The caller must point out at a block before encoding. For BYTE_ARRAY_LEN the two inner codecs
  // need it as well, since lenEncode writes only through them.
  if (c) c->out = nullptr;
  return c;
}

// Must list the same ids as the cases of cram_codec_new_encoder.
bool cram_codec_has_encoder(int codec) {
  switch (codec) {
    case E_EXTERNAL: case E_HUFFMAN: case E_BETA: case E_BYTE_ARRAY_STOP: case E_BYTE_ARRAY_LEN: return true;
    default: return false;
  }
}

// Returns the content id a codec reads from, -1 for codecs that read the core bit stream and -2
// when no data is read. BYTE_ARRAY_LEN returns the id of its length codec and puts that of its
// value codec in id2; for other codecs id2 gets -2.
int cram_codec_block_id(const cram_codec* c, int* id2) {
  if (id2) *id2 = -2;
  switch (c->codec) {
    case E_NULL:
      return -2;
    case E_EXTERNAL:
      return c->external.content_id;
    case E_HUFFMAN:
      // A single symbol takes no bits, so such a codec depends on no block.
      return c->huffman.ncodes == 1 ? -2 : -1;
    case E_BYTE_ARRAY_STOP:
      return c->byte_array_stop.content_id;
    case E_BYTE_ARRAY_LEN: {
      const cram_codec* lc = c->byte_array_len.len_codec;
      const cram_codec* vc = c->byte_array_len.val_codec;
      // The inner call passes no id2, so a nested BYTE_ARRAY_LEN reports only its length codec. A
      // missing inner codec counts as -1.
      if (id2) *id2 = vc ? cram_codec_block_id(vc, nullptr) : -1;
      return lc ? cram_codec_block_id(lc, nullptr) : -1;
    }
    case E_GOLOMB:
    case E_BETA:
    case E_SUBEXP:
    case E_GOLOMB_RICE:
    case E_GAMMA:
      return -1;
    default:
      print_message("Unknown codec type %d\n", c->codec);
      return -1;
  }
}
