/*
 * Checks each codec by running it on small hand-built inputs. Decoders are built from the
 * parameter bytes a file would hold, encoders from value counts or a parameter struct, and both
 * work through function pointers in the codec itself. Bit codecs read and write a core block
 * through its byte and bit cursors, while byte codecs look up an external block by id in a slice
 * and move that block's read position, so the order of calls on one block matters. Round trips
 * encode, store the descriptor, then build a decoder from the stored bytes. Refused set-ups are
 * checked by their null codec and, mostly, the exact line on stderr.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cram_test_support.h"

namespace {

using namespace cram_test;

// A codec carries its own release function, so it must go through c->free and not through delete.
// A refused set-up gives a null pointer, which the check lets through.
struct CodecDeleter {
  void operator()(cram_codec* c) const {
    if (c) c->free(c);
  }
};
using CodecPtr = std::unique_ptr<cram_codec, CodecDeleter>;

// Joins the values as ITF8, the form codec parameters take. Values 0 to 127 fill one byte each and
// negative ones five, hence the buffer size.
Bytes itf8s(std::initializer_list<int32_t> values) {
  Bytes b;
  for (int32_t v : values) {
    uint8_t buf[5];
    int n = cram_itf8_encode(buf, v);
    b.insert(b.end(), buf, buf + n);
  }
  return b;
}

// Callers often pass a temporary for the parameters, gone before the codec is first used, so a
// codec must not read them through this pointer after set-up.
CodecPtr decoder(int id, const Bytes& params, int kind, int version = kCramVersion30) {
  return CodecPtr(cram_codec_new_decoder(id, params.data(), static_cast<int>(params.size()), kind, version));
}

// A core block holding the bits of a "0101..." text.
BlkPtr bits(const std::string& text) {
  // Rounds up to whole bytes, so a text whose length is not a multiple of 8 ends in zero bits that
  // a decoder can still read.
  Bytes b((text.size() + 7) / 8, 0);
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '1') b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  BlkPtr blk = rawBlock(b, CORE, 0);
  // The size is what bounds the reads: it counts whole bytes, padding bits included.
  blk->uncomp_size = static_cast<int32_t>(b.size());
  blk->byte = 0;  // the bit cursor starts at the first byte, as after reading
  return blk;
}

// The bits a core block holds up to its write cursor.
std::string bitText(const cram_blk* b) {
  // The bit cursor counts down from 7, the top bit of an untouched byte. After writing 11010 the
  // block has byte 0 and bit 2, giving 0 * 8 + (7 - 2) = 5 bits.
  std::string s;
  for (size_t i = 0; i < b->byte * 8 + (7 - b->bit); ++i) s += (b->data[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return s;
}

// Returns an empty vector when the decode fails, so comparing the result with expected values also
// catches a failure. The return code is stored only if asked for.
std::vector<int32_t> decodeInts(cram_codec* c, cram_blk* core, int n, cram_slice_rec* slice = nullptr,
                                int* rc = nullptr) {
  std::vector<int32_t> out(static_cast<size_t>(n));
  int count = n;
  int r = c->decode(slice, c, core, out.data(), &count);
  if (rc) *rc = r;
  if (r != 0) out.clear();
  return out;
}

TEST(CramHuffman, DescriptorGivesCanonicalTable) {
  // Three symbols 5, 3, 9, then three lengths 1, 2, 2. Codes are given by length and then by
  // symbol: 5 gets 0, the next code is (0 + 1) << 1 = 2 for symbol 3, and 9 gets 3. Symbol 3 would
  // still come before 9 if the descriptor listed them the other way round.
  CodecPtr c = decoder(E_HUFFMAN, itf8s({3, 5, 3, 9, 3, 1, 2, 2}), E_INT);
  ASSERT_TRUE(c);
  const cram_huffman_code* t = c->huffman.codes;
  EXPECT_EQ(t[0].symbol, 5);
  EXPECT_EQ(t[0].code, 0u);
  EXPECT_EQ(t[1].symbol, 3);
  EXPECT_EQ(t[1].code, 2u);
  EXPECT_EQ(t[2].symbol, 9);
  EXPECT_EQ(t[2].code, 3u);
  BlkPtr core = bits("11" "0" "10" "0" "10");
  EXPECT_EQ(decodeInts(c.get(), core.get(), 5), (std::vector<int32_t>{9, 5, 3, 5, 3}));
  // The byte is used up: the next value fails instead of reading on.
  int rc = 0;
  decodeInts(c.get(), core.get(), 1, nullptr, &rc);
  EXPECT_EQ(rc, -1);
  // The symbols are read from the core block, which has no external id, so -1. A code that needs
  // no bits at all gives -2 instead, as the next test shows.
  EXPECT_EQ(cram_codec_block_id(c.get(), nullptr), -1);
}

TEST(CramHuffman, SingleEmptyAndMalformedDescriptors) {
  // One symbol, 65, with code length 0. It takes no bits, so three values come out of a block that
  // holds none.
  CodecPtr one = decoder(E_HUFFMAN, itf8s({1, 65, 1, 0}), E_BYTE);
  ASSERT_TRUE(one);
  BlkPtr empty = bits("");
  char out[3];
  int n = 3;
  ASSERT_EQ(one->decode(nullptr, one.get(), empty.get(), out, &n), 0);
  EXPECT_EQ(std::string(out, 3), "AAA");
  EXPECT_EQ(cram_codec_block_id(one.get(), nullptr), -2);

  // An empty alphabet is accepted but gives a codec with no decode function, so callers have to
  // check the pointer before they call through it.
  CodecPtr none = decoder(E_HUFFMAN, itf8s({0, 0}), E_INT);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->codec, E_NULL);
  EXPECT_EQ(none->decode, nullptr);

  struct Bad {
    const char* name;
    Bytes params;
  };
  // Lengths {2,2} are refused because two 2-bit codes fill only 1/4 + 1/4 of the code space,
  // leaving bit patterns with no symbol. In the count mismatch two symbols are followed by three
  // lengths. The alphabet of 100000 has a single byte behind it, so the claimed count must be
  // checked against what is there.
  const Bad bad[] = {
      {"lengths {2,2}", itf8s({2, 1, 2, 2, 2, 2})},
      {"count mismatch", itf8s({2, 1, 2, 3, 1, 1, 1})},
      {"parameters left over", itf8s({1, 7, 1, 0, 0})},
      {"cut short", itf8s({3, 5, 3, 9, 3, 1, 2})},
      {"alphabet larger than its parameters", itf8s({100000, 1})},
      {"negative length", itf8s({2, 1, 2, 2, 1, -1})},
  };
  for (const Bad& b : bad) {
    std::string err = stderrOf([&] { EXPECT_FALSE(decoder(E_HUFFMAN, b.params, E_INT)) << b.name; });
    EXPECT_EQ(err, "Malformed huffman header stream\n") << b.name;
  }
}

TEST(CramHuffman, EncoderFromCountsRoundTripsThroughItsDescriptor) {
  cram_stats* st = cram_stats_new();
  // A=10, B=11, C=12 with counts 1, 1, 2; plus values outside 0..1023 for
  // the second round.
  for (int v : {10, 11, 12, 12}) cram_stats_add(st, v);
  // Has to run after the last value is added and before the encoder is built from the statistics.
  cram_stats_encoding(nullptr, st);
  CodecPtr enc(cram_codec_new_encoder(E_HUFFMAN, st, E_INT, nullptr, kCramVersion30));
  ASSERT_TRUE(enc);
  const cram_huffman_code* t = enc->huffman.codes;
  // 12 is seen twice and gets the 1-bit code. 10 and 11 tie with one each, so they share length 2
  // and are ordered by symbol.
  EXPECT_EQ(t[0].symbol, 12);
  EXPECT_EQ(t[0].len, 1);
  EXPECT_EQ(t[0].code, 0u);
  EXPECT_EQ(t[1].symbol, 10);
  EXPECT_EQ(t[1].code, 2u);
  EXPECT_EQ(t[2].symbol, 11);
  EXPECT_EQ(t[2].code, 3u);
  BlkPtr core(cram_blk_new(CORE, 0));
  // An encoder has no output of its own: the block must be attached before the first encode.
  enc->out = core.get();
  const int32_t values[] = {11, 12, 10};
  ASSERT_EQ(enc->encode(nullptr, enc.get(), values, 3), 0);
  // 11 is written as 11, 12 as 0 and 10 as 10.
  EXPECT_EQ(bitText(core.get()), "11010");
  // 13 was not counted, so it has no code and cannot be written.
  const int32_t missing = 13;
  EXPECT_EQ(enc->encode(nullptr, enc.get(), &missing, 1), -1);
  cram_stats_free(st);

  st = cram_stats_new();
  for (int v : {-5, -5, 5000, 70000, 70000, 70000, 3}) cram_stats_add(st, v);
  cram_stats_encoding(nullptr, st);
  enc.reset(cram_codec_new_encoder(E_HUFFMAN, st, E_INT, nullptr, kCramVersion30));
  BlkPtr core2(cram_blk_new(CORE, 0));
  enc->out = core2.get();
  const int32_t seq[] = {70000, -5, 3, 5000, 70000};
  ASSERT_EQ(enc->encode(nullptr, enc.get(), seq, 5), 0);
  BlkPtr desc(cram_blk_new(COMPRESSION_HEADER, 0));
  int stored = enc->store(enc.get(), desc.get(), "QS", kCramVersion30);
  EXPECT_EQ(static_cast<size_t>(stored), desc->byte);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(desc->data), 2), "QS");
  // Past the prefix: id, parameter length, parameters.
  EXPECT_EQ(desc->data[2], E_HUFFMAN);
  // Four bytes are skipped: two of prefix, one id, one length. The length fits in one byte because
  // the parameters take 17: a count, 1 + 5 + 2 + 3 bytes for the symbols 3, -5, 5000 and 70000, a
  // second count and four lengths.
  CodecPtr dec = decoder(E_HUFFMAN, Bytes(desc->data + 4, desc->data + desc->byte), E_INT);
  ASSERT_TRUE(dec);
  // Turns the written block into a readable one. The code lengths are 1 for 70000, 2 for -5 and 3
  // for 3 and 5000, so the five values take 10 bits and leave the cursor in the second byte. The +
  // 1 counts that partly filled byte, and the size must be taken before the cursor is set back.
  core2->uncomp_size = static_cast<int32_t>(core2->byte + 1);
  core2->byte = 0;
  core2->bit = 7;
  EXPECT_EQ(decodeInts(dec.get(), core2.get(), 5), (std::vector<int32_t>{70000, -5, 3, 5000, 70000}));
  cram_stats_free(st);
}

TEST(CramBeta, RangesBitsAndBounds) {
  // The offset is the negated minimum, so stored values start at 0. The span 4 - (-3) = 7 needs 3
  // bits.
  cram_beta_params range{-3, 4};
  CodecPtr enc(cram_codec_new_encoder(E_BETA, nullptr, E_INT, &range, kCramVersion30));
  EXPECT_EQ(enc->beta.offset, 3);
  EXPECT_EQ(enc->beta.nbits, 3);
  BlkPtr core(cram_blk_new(CORE, 0));
  enc->out = core.get();
  const int32_t v[] = {-3, 4, 0};
  ASSERT_EQ(enc->encode(nullptr, enc.get(), v, 3), 0);
  // With 3 added, -3, 4 and 0 are stored as 0, 7 and 3.
  EXPECT_EQ(bitText(core.get()), "000111011");
  BlkPtr desc(cram_blk_new(COMPRESSION_HEADER, 0));
  enc->store(enc.get(), desc.get(), nullptr, kCramVersion30);
  CodecPtr dec = decoder(E_BETA, Bytes(desc->data + 2, desc->data + desc->byte), E_INT);
  BlkPtr in = bits("000111011");
  EXPECT_EQ(decodeInts(dec.get(), in.get(), 3), (std::vector<int32_t>{-3, 4, 0}));
  int rc = 0;
  decodeInts(dec.get(), in.get(), 3, nullptr, &rc);  // 7 bits left, 9 wanted
  EXPECT_EQ(rc, -1);

  // A range of one value needs no bits: the value is the negated offset alone, so it decodes from
  // an empty block.
  cram_beta_params same{10, 10};
  enc.reset(cram_codec_new_encoder(E_BETA, nullptr, E_BYTE, &same, kCramVersion30));
  EXPECT_EQ(enc->beta.nbits, 0);
  EXPECT_EQ(enc->beta.offset, -10);
  dec = decoder(E_BETA, itf8s({-10, 0}), E_INT);
  BlkPtr none = bits("");
  EXPECT_EQ(decodeInts(dec.get(), none.get(), 2), (std::vector<int32_t>{10, 10}));
  // Range from statistics: 1 and 1030 differ by 1029, 11 bits.
  cram_stats* st = cram_stats_new();
  cram_stats_add(st, 1);
  cram_stats_add(st, 1030);
  cram_stats_encoding(nullptr, st);
  enc.reset(cram_codec_new_encoder(E_BETA, st, E_INT, nullptr, kCramVersion30));
  EXPECT_EQ(enc->beta.nbits, 11);
  cram_stats_free(st);
  // Fixed-width values cannot be decoded into a block, so this kind is refused at set-up.
  EXPECT_FALSE(decoder(E_BETA, itf8s({0, 3}), E_BYTE_ARRAY_BLOCK));
}

TEST(CramBitCodecs, SubexpAndGammaDecode) {
  CodecPtr gamma = decoder(E_GAMMA, itf8s({0}), E_INT);
  // The number of leading zeros tells how many bits follow the first 1: 00100 has two, so 100 is
  // read as 4.
  BlkPtr g = bits("1" "010" "011" "00100");
  EXPECT_EQ(decodeInts(gamma.get(), g.get(), 4), (std::vector<int32_t>{1, 2, 3, 4}));
  CodecPtr sub = decoder(E_SUBEXP, itf8s({1, 1}), E_INT);  // offset 1, k 1
  // A run of ones ended by a zero picks the range. 01 has none, so k = 1 bit gives 1. 101 has one,
  // so one bit is added to 2, giving 3. 11001 has two, so two bits are added to 4, giving 5.
  // Taking off the offset 1 leaves 0, 2 and 4.
  BlkPtr s = bits("01" "101" "11001");
  EXPECT_EQ(decodeInts(sub.get(), s.get(), 3), (std::vector<int32_t>{0, 2, 4}));
  // The run of zeros reaches the end of the block without the 1 that would end it.
  BlkPtr zeros = bits("00000000");
  int rc = 0;
  decodeInts(gamma.get(), zeros.get(), 1, nullptr, &rc);
  EXPECT_EQ(rc, -1);
  // They only produce integers: byte series are refused at set-up.
  for (int kind : {E_BYTE, E_BYTE_ARRAY, E_BYTE_ARRAY_BLOCK}) {
    std::string err = stderrOf([&] { EXPECT_FALSE(decoder(E_GAMMA, itf8s({0}), kind)); });
    EXPECT_EQ(err, "Codec GAMMA cannot decode value kind " + std::to_string(kind) + "\n");
    EXPECT_FALSE(decoder(E_SUBEXP, itf8s({0, 1}), kind));
  }
}

struct Slice {
  cram_slice_rec rec;
  explicit Slice(std::vector<std::pair<int, Bytes>> blocks, bool table = true) {
    // release() gives up the pointer, so the slice record holds the block from here on. The index
    // is built only once the whole list is in place.
    for (auto& [id, data] : blocks) rec.blocks.push_back(rawBlock(data, EXTERNAL, id).release());
    if (table) rec.indexBlocks();
  }
  cram_blk* block(int id) { return rec.externalBlock(id); }
};

// Which block an external id names: with every id in 0..1023 the last
// block of an id; with a wider id (tag blocks) the first, as without any
// index; absent ids none.
TEST(CramSliceBlocks, ExternalIdsFindTheirBlock) {
  struct Case {
    std::vector<std::pair<int, Bytes>> blocks;
    int id;
    int expectFirstByte;  // -1: no block
    bool indexed;
  };
  // Id 1 occurs twice in several rows, with first bytes 10 and 11. The first row has small ids
  // only and finds 11; the fifth also holds 5059396 and finds 10, as does the last row, which
  // builds no index.
  const Case cases[] = {
      {{{1, {10}}, {5, {50}}, {1, {11}}}, 1, 11, true},
      {{{1, {10}}, {5, {50}}, {1, {11}}}, 5, 50, true},
      {{{1, {10}}, {5, {50}}}, 6, -1, true},
      {{{1, {10}}, {5, {50}}}, 4000, -1, true},
      {{{5059396, {77}}, {1, {10}}, {-3, {30}}, {1, {11}}, {5059396, {78}}}, 1, 10, true},
      {{{5059396, {77}}, {1, {10}}, {-3, {30}}, {1, {11}}, {5059396, {78}}}, 5059396, 77, true},
      {{{5059396, {77}}, {1, {10}}, {-3, {30}}, {1, {11}}, {5059396, {78}}}, -3, 30, true},
      {{{5059396, {77}}, {1, {10}}, {-3, {30}}}, 2, -1, true},
      {{{5059396, {77}}, {1, {10}}, {-3, {30}}}, 6000000, -1, true},
      {{{5059396, {77}}, {1, {10}}, {1, {11}}}, 1, 10, false},
  };
  for (const Case& c : cases) {
    Slice slice(c.blocks, c.indexed);
    cram_blk* b = slice.block(c.id);
    if (c.expectFirstByte < 0) {
      EXPECT_EQ(b, nullptr) << c.id;
    } else {
      ASSERT_NE(b, nullptr) << c.id;
      EXPECT_EQ(b->data[0], c.expectFirstByte) << c.id;
    }
  }
}

TEST(CramByteCodecs, StopByteStrings) {
  // Two stop bytes in a row: the first ends AB, the second ends an empty string, and a third call
  // finds nothing left.
  Slice slice({{7, {'A', 'B', '\t', '\t'}}});
  CodecPtr c = decoder(E_BYTE_ARRAY_STOP, {'\t', 7}, E_BYTE_ARRAY);
  ASSERT_TRUE(c);
  char buf[16];
  // The count goes in as the room in the buffer and comes out as the string's length, so it has to
  // be set again before each call.
  int n = 16;
  ASSERT_EQ(c->decode(&slice.rec, c.get(), nullptr, buf, &n), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "AB");
  n = 16;
  ASSERT_EQ(c->decode(&slice.rec, c.get(), nullptr, buf, &n), 0);
  EXPECT_EQ(n, 0);
  n = 16;
  EXPECT_EQ(c->decode(&slice.rec, c.get(), nullptr, buf, &n), -1);

  // Into a block: the end of the block ends the last string.
  Slice tail({{7, {'x', '\t', 'y', 'z'}}}, false);
  CodecPtr b = decoder(E_BYTE_ARRAY_STOP, {'\t', 7}, E_BYTE_ARRAY_BLOCK);
  BlkPtr out(cram_blk_new(EXTERNAL, 0));
  // A block grows as needed, so the count going in is no limit here. Each string is appended to
  // the block, while the count coming out is that of the latest one, 2 for yz.
  n = 0;
  ASSERT_EQ(b->decode(&tail.rec, b.get(), nullptr, out.get(), &n), 0);
  ASSERT_EQ(b->decode(&tail.rec, b.get(), nullptr, out.get(), &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out->data), out->byte), "xyz");
  EXPECT_EQ(b->decode(&tail.rec, b.get(), nullptr, out.get(), &n), -1);

  // A buffer too small for the string, and a string without its stop byte.
  Slice longer({{7, {'a', 'b', 'c', '\t', 'd'}}});
  n = 2;
  EXPECT_EQ(c->decode(&longer.rec, c.get(), nullptr, buf, &n), -1);
  // Puts the position on the d, wherever the failed call left it. With no stop byte after it the
  // decode into a buffer fails, although the same end is accepted when decoding into a block.
  longer.block(7)->read_pos = 4;
  n = 16;
  EXPECT_EQ(c->decode(&longer.rec, c.get(), nullptr, buf, &n), -1);

  // Stored sizes: stop byte plus ITF8 id, or plus 4 bytes in 1.x.
  cram_byte_array_stop_params p{'\t', 200};
  for (int version : {kCramVersion21, kCramVersion30, 1 * 256}) {
    CodecPtr e(cram_codec_new_encoder(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &p, version));
    BlkPtr desc(cram_blk_new(COMPRESSION_HEADER, 0));
    e->store(e.get(), desc.get(), nullptr, version);
    // Id 200 is above 127 and takes two ITF8 bytes, so the parameters are 1 + 2 = 3 bytes, or 1 +
    // 4 = 5 in 1.x. The decoder below needs the same version to read the id back.
    EXPECT_EQ(desc->data[1], version == 256 ? 5 : 3) << version;
    CodecPtr d = decoder(E_BYTE_ARRAY_STOP, Bytes(desc->data + 2, desc->data + desc->byte), E_BYTE_ARRAY, version);
    ASSERT_TRUE(d);
    EXPECT_EQ(cram_codec_block_id(d.get(), nullptr), 200);
  }
  std::string err = stderrOf([&] { EXPECT_FALSE(decoder(E_BYTE_ARRAY_STOP, {'\t', 7, 0}, E_BYTE_ARRAY)); });
  EXPECT_EQ(err, "Malformed byte_array_stop header stream\n");
}

TEST(CramByteCodecs, ExternalReadsStayInsideTheBlock) {
  // In block 4, 0x05 is the value 5, and 0x80 opens a two-byte ITF8 number whose second byte is
  // not there.
  Slice slice({{3, {'a', 'b', 'c'}}, {4, {0x05, 0x80}}});
  CodecPtr bytes = decoder(E_EXTERNAL, {3}, E_BYTE);
  char buf[8];
  int n = 2;
  ASSERT_EQ(bytes->decode(&slice.rec, bytes.get(), nullptr, buf, &n), 0);
  n = 2;
  EXPECT_EQ(bytes->decode(&slice.rec, bytes.get(), nullptr, buf, &n), -1);
  // The failed read of two bytes at position 2 still advanced the position, to 4 in a block of 3,
  // so later reads must cope with a position beyond the size.
  EXPECT_EQ(slice.block(3)->read_pos, 4);  // moved past the end
  // ITF8 running past the block.
  CodecPtr ints = decoder(E_EXTERNAL, {4}, E_INT);
  int rc = 0;
  EXPECT_EQ(decodeInts(ints.get(), nullptr, 1, &slice.rec), std::vector<int32_t>{5});
  decodeInts(ints.get(), nullptr, 1, &slice.rec, &rc);
  EXPECT_EQ(rc, -1);
  // An absent block is an error only when values are wanted.
  CodecPtr absent = decoder(E_EXTERNAL, {9}, E_INT);
  decodeInts(absent.get(), nullptr, 1, &slice.rec, &rc);
  EXPECT_EQ(rc, -1);
  n = 0;
  EXPECT_EQ(absent->decode(&slice.rec, absent.get(), nullptr, buf, &n), 0);
  std::string err = stderrOf([&] { EXPECT_FALSE(decoder(E_EXTERNAL, {3, 0}, E_INT)); });
  EXPECT_EQ(err, "Malformed external header stream\n");
}

TEST(CramByteCodecs, LengthPrefixedStringsRoundTrip) {
  int lenId = 20, valId = 21;
  cram_byte_array_len_params p{E_EXTERNAL, E_EXTERNAL, &lenId, &valId};
  CodecPtr enc(cram_codec_new_encoder(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &p, kCramVersion30));
  BlkPtr lenBlock(cram_blk_new(EXTERNAL, 20)), valBlock(cram_blk_new(EXTERNAL, 21));
  // The outer codec writes nothing itself: its inner codecs do, each to its own block, so both
  // outputs must be set.
  enc->byte_array_len.len_codec->out = lenBlock.get();
  enc->byte_array_len.val_codec->out = valBlock.get();
  ASSERT_EQ(enc->encode(nullptr, enc.get(), "hello", 5), 0);
  ASSERT_EQ(enc->encode(nullptr, enc.get(), "", 0), 0);
  BlkPtr desc(cram_blk_new(COMPRESSION_HEADER, 0));
  ASSERT_GT(enc->store(enc.get(), desc.get(), nullptr, kCramVersion30), 0);
  CodecPtr dec = decoder(E_BYTE_ARRAY_LEN, Bytes(desc->data + 2, desc->data + desc->byte), E_BYTE_ARRAY);
  ASSERT_TRUE(dec);
  int id2 = 0;
  EXPECT_EQ(cram_codec_block_id(dec.get(), &id2), 20);
  EXPECT_EQ(id2, 21);
  // Copies just the bytes written so far, up to each block's cursor, into fresh blocks that are
  // read from the start.
  Slice slice({{20, Bytes(lenBlock->data, lenBlock->data + lenBlock->byte)},
               {21, Bytes(valBlock->data, valBlock->data + valBlock->byte)}});
  char buf[16];
  int n = 16;
  ASSERT_EQ(dec->decode(&slice.rec, dec.get(), nullptr, buf, &n), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "hello");
  n = 16;
  ASSERT_EQ(dec->decode(&slice.rec, dec.get(), nullptr, buf, &n), 0);
  EXPECT_EQ(n, 0);

  // An inner codec without a decoder is reported and the decode fails.
  Bytes golomb = itf8s({E_GOLOMB, 1, 0, E_EXTERNAL, 1, 21});
  CodecPtr bad;
  std::string err = stderrOf([&] { bad = decoder(E_BYTE_ARRAY_LEN, golomb, E_BYTE_ARRAY); });
  EXPECT_EQ(err, "Unimplemented codec of type GOLOMB\n");
  // The outer codec is still built, so a missing inner decoder shows up only when a value is
  // decoded.
  ASSERT_TRUE(bad);
  n = 16;
  EXPECT_EQ(bad->decode(&slice.rec, bad.get(), nullptr, buf, &n), -1);
  // Nor can it store itself, nor can one whose inner codec has no encoder
  // form (GAMMA).
  BlkPtr out(cram_blk_new(COMPRESSION_HEADER, 0));
  EXPECT_EQ(bad->store(bad.get(), out.get(), nullptr, kCramVersion30), -1);
  CodecPtr gamma = decoder(E_BYTE_ARRAY_LEN, itf8s({E_GAMMA, 1, 0, E_EXTERNAL, 1, 21}), E_BYTE_ARRAY);
  ASSERT_TRUE(gamma);
  EXPECT_EQ(gamma->store(gamma.get(), out.get(), nullptr, kCramVersion30), -1);
  // The second inner codec claims five parameter bytes where one is left.
  err = stderrOf([&] { EXPECT_FALSE(decoder(E_BYTE_ARRAY_LEN, itf8s({E_EXTERNAL, 1, 20, E_EXTERNAL, 5, 21}), E_BYTE_ARRAY)); });
  EXPECT_EQ(err, "Malformed byte_array_len header stream\n");
}

TEST(CramCodecIds, NamesAndUnknownIds) {
  for (int id : {12, -1, 2, 8, 0}) {
    std::string err = stderrOf([&] { EXPECT_FALSE(decoder(id, {}, E_INT)); });
    EXPECT_EQ(err, std::string("Unimplemented codec of type ") + cram_encoding_name(id) + "\n");
  }
  // Encoders exist for five ids only; any other is refused with the
  // decoder's line and a null codec, also inside a length-prefixed pair.
  for (int id : {int(E_NULL), int(E_GOLOMB), int(E_GOLOMB_RICE), int(E_SUBEXP), int(E_GAMMA), 12, -1}) {
    EXPECT_FALSE(cram_codec_has_encoder(id)) << id;
    // A non-null start value that is never dereferenced, so that the null seen below must have
    // come from the call.
    cram_codec* enc = reinterpret_cast<cram_codec*>(1);
    std::string msg = stderrOf([&] { enc = cram_codec_new_encoder(id, nullptr, E_INT, nullptr, kCramVersion30); });
    EXPECT_EQ(enc, nullptr) << id;
    EXPECT_EQ(msg, std::string("Unimplemented codec of type ") + cram_encoding_name(id) + "\n");
  }
  for (int id : {E_EXTERNAL, E_HUFFMAN, E_BETA, E_BYTE_ARRAY_STOP, E_BYTE_ARRAY_LEN})
    EXPECT_TRUE(cram_codec_has_encoder(id)) << id;
  int content = 21;
  cram_byte_array_len_params p{E_GAMMA, E_EXTERNAL, nullptr, &content};
  std::string msg = stderrOf([&] { EXPECT_FALSE(cram_codec_new_encoder(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &p, kCramVersion30)); });
  EXPECT_EQ(msg, "Unimplemented codec of type GAMMA\n");
  EXPECT_STREQ(cram_encoding_name(12), "(unknown)");
  EXPECT_STREQ(cram_encoding_name(9), "GAMMA");
  // Set-up refuses id 12, so a zeroed struct is filled by hand to reach the branch for unknown
  // ids.
  cram_codec fake{};
  fake.codec = 12;
  std::string err = stderrOf([&] { EXPECT_EQ(cram_codec_block_id(&fake, nullptr), -1); });
  EXPECT_EQ(err, "Unknown codec type 12\n");
}

}  // namespace
