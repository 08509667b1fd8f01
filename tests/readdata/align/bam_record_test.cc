/*
 * Builds small BAM records in memory and checks the functions that order, validate, edit, swap,
 * copy and compare them, down to exact byte counts and offsets. Most tests construct a Rec from
 * name, contig, position, CIGAR text, bases and packed aux fields, then work on its BamRecord
 * member r. Aux lookups return a pointer to a field's type byte, so the tag lies two bytes before
 * it and a scalar value one byte after. Edits can shift or move the data block, so fields are
 * looked up again after each change. Damaged layouts are made by writing into a valid block or by
 * packing wrong field bytes.
 */
#include "readdata/align/bam_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "readdata/align/record_fixture.h"

using testfx::Rec;
using testfx::aux;
using testfx::auxI;
using testfx::auxZ;

// The fourth argument of bam_record_compare is a mask of flag bits to ignore, and the third drops
// the contig from the key. Each pair isolates one level of the order: later has the smaller
// position and name but still sorts after a, because its contig is higher.
TEST(BamRecordOrder, ContigPositionStrandNameAndSkipTid) {
  Rec a("r1", 0, 100, "10M", "ACGTACGTAC");
  Rec unplaced("r1", -1, 50, "", "A");
  Rec rev("r1", 0, 100, "10M", "ACGTACGTAC", 0x10);
  Rec b("r2", 0, 100, "10M", "ACGTACGTAC");
  Rec later("r0", 1, 10, "10M", "ACGTACGTAC");
  EXPECT_LT(bam_record_compare(a.r, later.r, 0, 0), 0);
  EXPECT_GT(bam_record_compare(unplaced.r, later.r, 0, 0), 0);  // -1 sorts last
  // With the contig left out, position 50 sorts before 100, which reverses the result the unplaced
  // record gets when its contig counts.
  EXPECT_LT(bam_record_compare(unplaced.r, a.r, 1, 0), 0);       // skipTid: position decides
  EXPECT_LT(bam_record_compare(a.r, rev.r, 0, 0), 0);            // forward first
  EXPECT_GT(bam_record_compare(rev.r, a.r, 0, 0), 0);
  EXPECT_LT(bam_record_compare(a.r, b.r, 0, 0), 0);              // then the name
  Rec dup("r1", 0, 100, "10M", "ACGTACGTAC", 0x400);
  // Flag bits other than strand still break a tie, so two records alike except for 0x400 are equal
  // only when the caller masks that bit.
  EXPECT_NE(bam_record_compare(a.r, dup.r, 0, 0), 0);
  EXPECT_EQ(bam_record_compare(a.r, dup.r, 0, 0x400), 0);        // masked flag bits
}

// The BAM bin of a record: its last position is end - 1, so a record ending
// on a 16 kb edge stays in the bin below it.
TEST(BamRecordBin, FollowsTheLastPositionAcrossBinEdges) {
  // With the last position at end - 1, the range 16383-16385 touches positions 16383 and 16384,
  // which lie in different 16 kb windows, so it rises to the 128 kb level: 585 + 0. The range
  // 131071-131073 crosses a 128 kb edge too and rises once more, to 73. Position -1 shifts down to
  // window -1, giving 4681 - 1 = 4680.
  struct Case {
    int32_t pos, end;
    int bin;
  } cases[] = {
      {0, 16384, 4681}, {16383, 16384, 4681}, {16383, 16385, 585}, {16384, 16385, 4682},
      {131071, 131073, 73}, {-1, 0, 4680},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bam_reg2bin(c.pos, c.end), c.bin) << c.pos << "-" << c.end;
    BamRecord r{};
    // An unplaced case needs contig -1 along with position -1. The bin is then read from the
    // record as well, so the setter and bam_reg2bin must agree.
    ASSERT_EQ(bam_record_set(r, "r", 1, 0, c.pos < 0 ? -1 : 0, c.pos, c.end, 60, 0, nullptr, -1,
                             -1, 0, 0, nullptr, nullptr, 0, nullptr),
              0);
    EXPECT_EQ(r.bin, c.bin) << c.pos << "-" << c.end;
    // The record itself is on the stack; only the data block obtained by bam_record_set has to be
    // released, once in each round.
    bam_record_free_data(r);
  }
}

// The record check finds the same end on its own walk (pos + 1 without a
// CIGAR), which readers take instead of walking the CIGAR again.
TEST(BamRecordCigar, AlignmentEndWithBackOperations) {
  // A back operation moves the reference position left, but the end is the furthest point reached:
  // 5M2B3M goes 1005, 1003, 1006. In 5M3B the trailing step back does not lower the end from 1005,
  // and in 3B5M the leading one does not pull the start before 1000.
  struct Case {
    const char* cigar;
    int end;
    int bases;  // what the CIGAR reads
  } cases[] = {
      {"", 1000, 20},     {"10M", 1010, 10},  {"5M2B3M", 1006, 8}, {"3B5M", 1005, 5},
      {"5M3B", 1005, 5}, {"2S5M3D1I4M", 1012, 12}, {"4M100N4M", 1108, 8}, {"3H4=2X3D1P", 1009, 6},
  };
  for (const Case& c : cases) {
    // The sequence must be as long as the CIGAR's read-consuming operations say, or
    // bam_record_check would refuse the record before its end could be compared.
    Rec r("q", 0, 1000, c.cigar, std::string(c.bases, 'A'));
    EXPECT_EQ(bam_alignment_end(r.r, bam_record_cigar(r.r)), c.end) << c.cigar;
    // Starts at a value no case expects, so the comparison fails if the check leaves the end
    // unwritten.
    int64_t checked = -1;
    ASSERT_EQ(bam_record_check(r.r, -1, nullptr, &checked), nullptr) << c.cigar;
    EXPECT_EQ(checked, *c.cigar ? c.end : c.end + 1) << c.cigar;
  }
}

// The result of bam_cigar_check is a set of bits: 1 for an unknown operation code, 2 for a
// structural fault. Structural faults here are an empty CIGAR, a deletion at the start, an
// insertion beside a deletion, a clip inside the alignment, a read with nothing but clips, and a
// length that disagrees with the bases.
TEST(BamRecordCigar, CheckFlagsCodesAndStructure) {
  struct Case {
    const char* cigar;
    int seqLen;
    int expect;
  } cases[] = {
      {"10M", 10, 0},    {"2S8M", 10, 0},  {"5H2S8M", 10, 0}, {"4M1D4M", 8, 0},
      {"", 0, 2},        {"1D9M", 9, 2},   {"4M1I1I4M", 10, 2}, {"4M2S4M", 10, 2},
      {"10M", 9, 2},     {"4S", 4, 2},     {"4M1H4M", 8, 2},
  };
  for (const Case& c : cases) {
    Rec r("q", 0, 0, c.cigar, std::string(c.seqLen, 'A'));
    EXPECT_EQ(bam_cigar_check(r.r, bam_record_cigar(r.r)), c.expect) << c.cigar;
  }
  Rec bad("q", 0, 0, "10M", std::string(10, 'A'));
  // A CIGAR word holds the length in the upper 28 bits and the operation in the lower four. Code
  // 12 lies beyond the defined operations, and only bit 1 is tested because other bits may be set
  // with it.
  uint32_t w = (10u << 4) | 12;
  // Copied bytewise because CIGAR words follow a name of any length and need not be aligned for a
  // uint32_t store.
  std::memcpy(bam_record_cigar(bad.r), &w, 4);
  EXPECT_EQ(bam_cigar_check(bad.r, bam_record_cigar(bad.r)) & 1, 1);
}

// The last argument of bam_get_bases and bam_set_bases asks for read orientation: 1
// reverse-complements when the record has flag 0x10, while 0 takes the bases as stored. ACGTN on a
// reverse record therefore reads back as NACGT with 1.
TEST(BamRecordBases, DecodeEncodeAndReverseComplement) {
  Rec r("q", 0, 0, "5M", "ACGTN", 0x10);
  char out[5];
  bam_get_bases(r.r, out, 0);
  EXPECT_EQ(std::string(out, 5), "ACGTN");
  bam_get_bases(r.r, out, 1);
  EXPECT_EQ(std::string(out, 5), "NACGT");
  Rec odd("q", 0, 0, "3M", "GAT");
  bam_get_bases(odd.r, out, 1);  // forward record: no reversal
  EXPECT_EQ(std::string(out, 3), "GAT");
  Rec lower("q", 0, 0, "4M", "ACGT");
  bam_set_bases(lower.r, "acgt", 0);
  // Bases are packed two to a byte, so these two bytes cover all four letters. Lower-case input is
  // not folded to upper case; each letter is stored as code 0.
  EXPECT_EQ(bam_record_seq(lower.r)[0], 0);
  EXPECT_EQ(bam_record_seq(lower.r)[1], 0);
  bam_set_bases(r.r, "ACGTN", 1);  // stored as the reverse complement
  bam_get_bases(r.r, out, 0);
  EXPECT_EQ(std::string(out, 5), "NACGT");
}

TEST(BamRecordAux, AddFindDeleteAndCapacityRule) {
  // An auxI field takes 7 bytes: two for the tag, one for the type and four for the value. A 'c'
  // field takes 4, which explains the length changes expected below.
  Rec r("q", 0, 0, "4M", "ACGT", 0, 60, auxI("XA", 1) + auxZ("XB", "hello") + auxI("XC", 3));
  // Force the block to exactly its length, as a record read from a file.
  r.r.dataCapacity = r.r.dataLength;
  int before = r.r.dataLength;
  int8_t v = 5;
  // Adding does not look for an existing tag, so the record then holds two XA fields. With no
  // spare capacity the block must also grow here, so pointers taken into it earlier may no longer
  // hold.
  ASSERT_EQ(bam_aux_add_tag(r.r, "XA", 'c', 1, &v), 0);
  EXPECT_EQ(r.r.dataLength, before + 4);
  EXPECT_EQ(bam_aux_to_int(bam_aux_find(r.r, "XA")), 1);  // older field wins
  std::vector<uint8_t*> fields;
  bam_aux_list(r.r, fields);
  ASSERT_EQ(fields.size(), 4u);
  // Removes the first XA only, and the fields behind it move forward by its 7 bytes. That leaves
  // the block 3 bytes shorter than at the start and makes the added XA, with value 5, the one a
  // lookup finds.
  bam_aux_delete(r.r, bam_aux_find(r.r, "XA"));
  EXPECT_EQ(r.r.dataLength, before + 4 - 7);
  EXPECT_STREQ(bam_aux_to_string(bam_aux_find(r.r, "XB")), "hello");
  EXPECT_EQ(bam_aux_to_int(bam_aux_find(r.r, "XC")), 3);
  EXPECT_EQ(bam_aux_to_int(bam_aux_find(r.r, "XA")), 5);  // the added one remains

  Rec sized("q", 0, 0, "", "");
  std::vector<uint8_t> block(100, 0);
  BamRecord hundred{};
  // The name fills the whole block and all other counts are zero, so the aux area begins at byte
  // 100 and the new field lands exactly at the old end.
  hundred.nameLength = 100;
  hundred.dataLength = hundred.dataCapacity = 100;
  hundred.data = static_cast<uint8_t*>(std::malloc(100));
  std::memset(hundred.data, 'a', 99);
  hundred.data[99] = 0;
  bam_aux_add_tag(hundred, "XY", 'c', 1, &v);
  EXPECT_EQ(hundred.dataLength, 104);
  // Growth does not stop at the 104 bytes needed but goes up to the next power of two.
  EXPECT_EQ(hundred.dataCapacity, 128);
  // Growing may have moved the block, so the pointer now in the record is freed, not one saved
  // before the call.
  std::free(hundred.data);
}

// XE sits behind the double, so it can be found only if the walk steps over eight value bytes.
// Deleting XD must likewise take out 3 + 8 = 11 bytes, leaving just the 7 of XE.
TEST(BamRecordAux, DoubleFieldsAreEightBytesWide) {
  double d = 2.5;
  Rec r("q", 0, 0, "4M", "ACGT", 0, 60,
        aux("XD", 'd', std::string(reinterpret_cast<const char*>(&d), 8)) + auxI("XE", 77));
  EXPECT_EQ(bam_aux_to_int(bam_aux_find(r.r, "XE")), 77);
  EXPECT_DOUBLE_EQ(bam_aux_to_double(bam_aux_find(r.r, "XD")), 2.5);
  bam_aux_delete(r.r, bam_aux_find(r.r, "XD"));
  EXPECT_EQ(bam_aux_to_int(bam_aux_find(r.r, "XE")), 77);
  EXPECT_EQ(r.r.auxLength, 7);
}

TEST(BamRecordByteOrder, SwapsWordsAndValuesAndRoundTrips) {
  // Yields a value's bytes in host order, which is the order an unswapped record block has. The
  // byte positions expected below hold for a little-endian host.
  auto raw = [](auto v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
  std::string arr = std::string("s") + raw(uint32_t{2}) + raw(uint16_t{0x0102}) + raw(uint16_t{0x0304});
  Rec r("q", 0, 0, "3M1S", "ACGT", 0, 60,
        aux("XS", 'S', raw(uint16_t{0x0a0b})) + aux("XD", 'd', raw(2.5)) + auxZ("XZ", "ab") +
            aux("XB", 'B', arr) + aux("XA", 'A', "x"));
  std::string before(reinterpret_cast<const char*>(r.r.data), r.r.dataLength);
  // Value positions taken before the swap: a swapped block cannot be walked.
  std::map<std::string, uint8_t*> at;
  for (const char* tag : {"XS", "XD", "XZ", "XA"}) at[tag] = bam_aux_find(r.r, tag) + 1;
  // Skips the type byte and the element type, so b[0] to b[3] hold the count, b[4] and b[5] the
  // first value, b[6] and b[7] the second.
  const uint8_t* b = bam_aux_find(r.r, "XB") + 2;
  // The last argument tells which order the block is in now: 0 for host order, 1 for already
  // swapped. The walk needs this because it must read each array count in host order, before
  // swapping it in one direction and after swapping it in the other.
  bam_swap_record_data(r.r, r.r.dataLength, r.r.data, 0);
  const uint8_t* cig = bam_record_cigar(r.r);
  EXPECT_EQ(cig[3], 3 << 4);  // 3M, length and code now in the last byte
  EXPECT_EQ(at["XS"][0], 0x0a);
  EXPECT_EQ(std::memcmp(at["XZ"], "ab", 3), 0);  // texts keep their order
  EXPECT_EQ(at["XA"][0], 'x');
  EXPECT_EQ(b[3], 2);  // count, now big-end first
  EXPECT_EQ(b[4], 0x01);
  EXPECT_EQ(b[7], 0x04);
  double d;
  uint8_t* dv = at["XD"];
  std::reverse(dv, dv + 8);
  std::memcpy(&d, dv, 8);
  EXPECT_EQ(d, 2.5);  // all eight bytes of a double were swapped
  // Puts the double back into its swapped form, which the swap back to host order expects.
  std::reverse(dv, dv + 8);
  bam_swap_record_data(r.r, r.r.dataLength, r.r.data, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.r.data), r.r.dataLength), before);
  // A damaged array count stops the walk instead of running off the block.
  Rec bad("q", 0, 0, "1M", "A", 0, 60, aux("XB", 'B', std::string("i") + raw(uint32_t{1000})));
  bam_swap_record_data(bad.r, bad.r.dataLength, bad.r.data, 0);
}

TEST(BamRecordAux, ValueGettersAndText) {
  struct Case {
    std::string field;
    int asInt;
    const char* text;
  } cases[] = {
      {aux("XA", 'C', "\xc8"), 200, "XA:i:200"},
      {aux("XA", 'c', "\xc8"), -56, "XA:i:-56"},
      {aux("XA", 'S', std::string("\xff\xff", 2)), 65535, "XA:i:65535"},
      {aux("XA", 'I', std::string("\xff\xff\xff\xff", 4)), -1, "XA:i:-1"},
      {auxZ("XA", "txt"), 0, "XA:Z:txt"},
      {aux("XA", 'A', "q"), 0, "XA:A:q"},
      {aux("XA", 'f', std::string("\x00\x00\x00\x3f", 4)), 0, "XA:f:0.500000"},
      {aux("XA", 'B', std::string("c\x02\x00\x00\x00\x01\x02", 7)), 0, "XA:B:-"},
  };
  for (const Case& c : cases) {
    Rec r("q", 0, 0, "1M", "A", 0, 60, c.field);
    uint8_t* t = bam_aux_find(r.r, "XA");
    ASSERT_NE(t, nullptr) << c.text;
    EXPECT_EQ(bam_aux_to_int(t), c.asInt) << c.text;
    char buf[64];
    // Formatting starts at the tag, whereas the lookup returned the type byte two bytes further
    // on.
    bam_aux_format(buf, sizeof buf, t - 2);
    EXPECT_STREQ(buf, c.text);
  }
  // A missing tag gives a null pointer, so a lookup's result can be passed straight to the getter
  // and reads as 0.
  EXPECT_EQ(bam_aux_to_int(nullptr), 0);
  Rec unknown("q", 0, 0, "1M", "A", 0, 60, aux("XQ", 'Q', ""));
  // Starts non-empty to show that an unknown type clears the buffer as well as returning 0.
  char buf[8] = "x";
  EXPECT_EQ(bam_aux_format(buf, sizeof buf, bam_record_aux(unknown.r)), 0);
  EXPECT_STREQ(buf, "");
}

TEST(BamRecordAux, WalkStopsAtDamagedFields) {
  // A Z string without NUL and a B array claiming 2^31 elements must not be
  // walked past the block.
  Rec z("q", 0, 0, "1M", "A", 0, 60, auxI("XA", 1) + aux("XB", 'Z', "abc"));
  // The tag matches, yet the field is not returned, since its string has no end inside the block
  // and a caller could read past it.
  EXPECT_EQ(bam_aux_find(z.r, "XB"), nullptr);
  EXPECT_EQ(bam_aux_find(z.r, "XC"), nullptr);
  EXPECT_NE(bam_record_check(z.r, -1), nullptr);
  // The count 0x80000000 times 4 bytes is 2^33, which becomes 0 in 32-bit arithmetic. A walk
  // computing the size that way would take the array as empty and go on to find XC.
  Rec b("q", 0, 0, "1M", "A", 0, 60, aux("XB", 'B', std::string("i\x00\x00\x00\x80", 5)) + auxI("XC", 1));
  EXPECT_EQ(bam_aux_find(b.r, "XC"), nullptr);
  EXPECT_NE(bam_record_check(b.r, -1), nullptr);
}

// Strings of every length around the scan's eight-byte steps, as the last
// field (its NUL the block's last byte) and followed by another field; and
// without their NUL, which no walk may pass.
TEST(BamRecordAux, StringsOfEveryLengthEndAtTheirNul) {
  // Lengths up to 25 cover three full eight-byte steps and every possible remainder, including the
  // empty string.
  for (size_t n = 0; n <= 25; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    Rec last("q", 0, 0, "1M", "A", 0, 60, auxI("XA", 1) + auxZ("XZ", text));
    const uint8_t* z = bam_aux_find(last.r, "XZ");
    ASSERT_NE(z, nullptr) << n;
    EXPECT_EQ(std::string(bam_aux_to_string(z)), text) << n;
    EXPECT_EQ(bam_record_check(last.r, -1), nullptr) << n;
    Rec then("q", 0, 0, "1M", "A", 0, 60, auxZ("XZ", text) + auxI("XB", 7));
    const uint8_t* b = bam_aux_find(then.r, "XB");
    ASSERT_NE(b, nullptr) << n;
    EXPECT_EQ(bam_aux_to_int(b), 7) << n;
    // aux adds the value as given, without the NUL that auxZ appends, so the string runs to the
    // last byte of the block.
    Rec open("q", 0, 0, "1M", "A", 0, 60, auxI("XA", 1) + aux("XZ", 'Z', text));
    EXPECT_EQ(bam_aux_find(open.r, "XZ"), nullptr) << n;
    EXPECT_NE(bam_record_check(open.r, -1), nullptr) << n;
  }
}

TEST(BamRecordCheck, RefusesMalformedLayouts) {
  Rec good("name", 1, 0, "4M", "ACGT", 0, 60, auxZ("RG", "g1"), 0, 5);
  EXPECT_EQ(bam_record_check(good.r, 2), nullptr);
  // The second argument is the number of contigs, so contig 1 needs at least 2. Elsewhere -1 is
  // passed, which leaves the upper limit unchecked.
  EXPECT_NE(bam_record_check(good.r, 1), nullptr);  // tid beyond n_ref
  struct Mutation {
    const char* what;
    void (*apply)(BamRecord&);
  } mutations[] = {
      {"empty name", [](BamRecord& r) { r.nameLength = 0; }},
      {"name without NUL", [](BamRecord& r) { r.data[r.nameLength - 1] = 'x'; }},
      {"early NUL", [](BamRecord& r) { r.data[1] = 0; }},
      {"sequence past block", [](BamRecord& r) { r.seqLength = 1000; }},
      {"negative sequence", [](BamRecord& r) { r.seqLength = -3; }},
      {"cigar past block", [](BamRecord& r) { r.cigarCount = 500; }},
      {"tid below -1", [](BamRecord& r) { r.tid = -2; }},
      {"mate tid out of range", [](BamRecord& r) { r.mateTid = 7; }},
      {"unknown aux type", [](BamRecord& r) { bam_record_aux(r)[2] = 'Q'; }},
      {"CIGAR longer than sequence",
       [](BamRecord& r) { bam_record_cigar(r)[0] = (5 << 4) | BAM_CMATCH; }},
      {"CIGAR op code 12", [](BamRecord& r) { bam_record_cigar(r)[0] = (4 << 4) | 12; }},
  };
  for (const Mutation& m : mutations) {
    // Each mutation gets a fresh valid record, so a refusal can come only from that one change.
    Rec r("name", 1, 0, "4M", "ACGT", 0, 60, auxZ("RG", "g1"), 0, 5);
    m.apply(r.r);
    EXPECT_NE(bam_record_check(r.r, 2), nullptr) << m.what;
  }
}

// Every byte as a field's type and as an array's subtype: the check takes
// the known ones at their exact size (the field after them is found, one
// value byte less is refused) and refuses the rest; bam_aux_value_size
// also reads lower-case letters as upper-case ones.
TEST(BamRecordCheck, TakesEachTypeAtItsSizeAndRefusesOthers) {
  // The check takes the type letters exactly as written, so a and D are refused by it while
  // bam_aux_value_size gives them 1 and 8.
  const std::map<char, int> checked = {{'A', 1}, {'c', 1}, {'C', 1}, {'s', 2}, {'S', 2},
                                       {'i', 4}, {'I', 4}, {'f', 4}, {'d', 8}};
  const std::map<char, int> anyCase = {{'A', 1}, {'C', 1}, {'S', 2}, {'I', 4}, {'F', 4}, {'D', 8}};
  const std::string variable("ZHBzhb");
  for (int t = 0; t < 256; ++t) {
    const char type = static_cast<char>(t);
    if (variable.find(type) != std::string::npos) continue;  // strings and arrays below
    const auto it = checked.find(type);
    const int size = it == checked.end() ? 0 : it->second;
    // An unknown type gets no value bytes. The field after a known one proves the size, because a
    // wrong step would not land on the XC tag.
    Rec r("q", 0, 0, "1M", "A", 0, 60,
          auxI("XA", 1) + aux("XT", type, std::string(size, '\x7f')) + auxI("XC", 2));
    EXPECT_EQ(bam_record_check(r.r, -1) == nullptr, size > 0) << t;
    if (size > 0) {
      EXPECT_EQ(bam_aux_to_int(bam_aux_find(r.r, "XC")), 2) << t;
      // XT is now the last field and one byte short, so taking its full size would read past the
      // block.
      Rec cut("q", 0, 0, "1M", "A", 0, 60, auxI("XA", 1) + aux("XT", type, std::string(size - 1, '\x7f')));
      EXPECT_NE(bam_record_check(cut.r, -1), nullptr) << t;
    }
    const char upper = t >= 'a' && t <= 'z' ? static_cast<char>(t - 32) : type;
    const auto folded = anyCase.find(upper);
    uint8_t value[16] = {static_cast<uint8_t>(t)};
    // The size leaves out the type byte and is 0 for an unknown type. The end pointer bounds the
    // read: value + size leaves only size - 1 bytes after the type, which gives -1.
    EXPECT_EQ(bam_aux_value_size(value, value + sizeof value), folded == anyCase.end() ? 0 : folded->second)
        << t;
    if (folded != anyCase.end()) EXPECT_EQ(bam_aux_value_size(value, value + folded->second), -1) << t;
  }
  auto raw = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
  // Unlike the single-value types, array elements may be neither A nor d.
  const std::map<char, int> elements = {{'c', 1}, {'C', 1}, {'s', 2}, {'S', 2},
                                        {'i', 4}, {'I', 4}, {'f', 4}};
  for (int s = 0; s < 256; ++s) {
    const auto it = elements.find(static_cast<char>(s));
    const int element = it == elements.end() ? 0 : it->second;
    // The count is fixed at 3, and an unknown element type still gets three filler bytes, so its
    // refusal does not come from an empty array body.
    const std::string body = std::string(1, static_cast<char>(s)) + raw(uint32_t{3}) +
                             std::string(3 * std::max(element, 1), '\x01');
    Rec r("q", 0, 0, "1M", "A", 0, 60, aux("XB", 'B', body) + auxI("XC", 2));
    EXPECT_EQ(bam_record_check(r.r, -1) == nullptr, element > 0) << s;
    if (element == 0) continue;
    EXPECT_EQ(bam_aux_to_int(bam_aux_find(r.r, "XC")), 2) << s;
    Rec cut("q", 0, 0, "1M", "A", 0, 60, aux("XB", 'B', body.substr(0, body.size() - 1)));
    EXPECT_NE(bam_record_check(cut.r, -1), nullptr) << s;
  }
}

// The check hands its reader the first RG and PG fields, so the read-group
// lookup and a writer that drops PG fields can skip their own walks: each
// must be the field bam_aux_find finds, also behind strings and arrays,
// with a second one after it and when the value is no string.
TEST(BamRecordCheck, FindsTheFirstReadGroupAndProgramFields) {
  const std::string array = aux("XB", 'B', std::string("s\x02\x00\x00\x00\x01\x00\x02\x00", 9));
  struct Tags {
    const char *tag, *lower, *other;
  };
  for (const Tags& t : {Tags{"RG", "rG", "PG"}, Tags{"PG", "pG", "RG"}}) {
    // The offset of the field asked for, the other one's given apart.
    auto check = [&](const BamRecord& r, int32_t* offset) {
      // The offsets start at 0, the start of the record's name and never a field, so a result the
      // check fails to write would not match.
      int32_t rg = 0, pg = 0;
      const char* fault = bam_record_check(r, -1, &rg, nullptr, &pg);
      *offset = std::string(t.tag) == "RG" ? rg : pg;
      return fault;
    };
    const std::string cases[] = {
        auxZ(t.tag, "g1"),
        auxZ("MD", "10A5^AC3") + auxI("NM", 3) + auxZ(t.tag, "g1"),
        array + auxZ(t.tag, "g2") + auxZ(t.tag, "g1"),
        auxI(t.tag, 4) + auxZ(t.tag, "g1"),
        auxZ(t.lower, "g1") + auxZ(t.other, "x") + auxZ(t.tag, "g2"),
    };
    for (const std::string& fields : cases) {
      Rec r("q", 0, 0, "1M", "A", 0, 60, fields);
      int32_t offset = 0;
      ASSERT_EQ(check(r.r, &offset), nullptr) << t.tag;
      // A found field has an offset of 0 or more into the data block; the absent and unknown
      // results are told apart from it by this test.
      ASSERT_GE(offset, 0) << t.tag;
      // The offset leads to the type byte, the same place bam_aux_find returns, and not to the
      // tag.
      EXPECT_EQ(r.r.data + offset, bam_aux_find(r.r, t.tag)) << t.tag;
    }
    // Near misses that must not count as a match: the tag's letters inside a string value, the
    // letters in reverse order, and the other of the two tags.
    for (const std::string& fields :
         {std::string(), auxZ("XG", t.tag) + auxI("GR", 1) + auxI("GP", 1) + auxZ(t.other, "x")}) {
      Rec none("q", 0, 0, "1M", "A", 0, 60, fields);
      int32_t offset = 0;
      ASSERT_EQ(check(none.r, &offset), nullptr) << t.tag;
      EXPECT_EQ(offset, kAuxAbsent) << t.tag;
    }
    // The wanted field comes before the damage, so the check has already passed it. It must still
    // report unknown, since a refused record's offsets are not to be used.
    Rec damaged("q", 0, 0, "1M", "A", 0, 60, auxZ(t.tag, "g1") + aux("XZ", 'Z', "abc"));
    int32_t offset = 0;
    EXPECT_NE(check(damaged.r, &offset), nullptr) << t.tag;
    EXPECT_EQ(offset, kAuxUnknown) << t.tag;
  }
}

TEST(BamRecordMates, InsertSizeAndFlagSync) {
  // The size runs between the two 5' ends: the start of a forward read, the end of a reverse one.
  // Here that is 300 - 100 = 200, and swapping the reads negates it. Different contigs or an
  // unmapped read give 0.
  EXPECT_EQ(bam_insert_size(0, 0, 100, 150, 0, 0x10, 200, 300), 200);
  EXPECT_EQ(bam_insert_size(0, 0x10, 200, 300, 0, 0, 100, 150), -200);
  EXPECT_EQ(bam_insert_size(0, 0, 100, 150, 0, 0, 100, 150), 0);
  EXPECT_EQ(bam_insert_size(0, 0, 100, 150, 1, 0x10, 200, 300), 0);
  EXPECT_EQ(bam_insert_size(0, 0x4, 100, 150, 0, 0x10, 200, 300), 0);
  // Each read's 0x4 and 0x10 are carried into the other's 0x8 and 0x20, in both directions.
  uint32_t f1 = 0x4 | 0x10, f2 = 0x20;
  bam_sync_mate_flags(&f1, &f2);
  EXPECT_EQ(f2, 0x8u | 0x20u);
  EXPECT_EQ(f1, 0x4u | 0x10u);
  // Mate bits are replaced, not only added: g2 is mapped and forward, so the stale 0x8 and 0x20 in
  // g1 are cleared.
  uint32_t g1 = 0x8 | 0x20, g2 = 0;
  bam_sync_mate_flags(&g1, &g2);
  EXPECT_EQ(g1, 0u);
  EXPECT_EQ(g2, 0u);
}

TEST(BamRecordDiff, LevelsAndTagLists) {
  Rec a("q", 0, 10, "4M", "ACGT", 0, 60, auxI("XA", 1) + auxZ("XB", "b"));
  Rec b("q", 0, 10, "4M", "ACGT", 0, 60, auxZ("XB", "b") + auxI("XA", 1));
  EXPECT_NE(bam_record_diff(a.r, b.r, 2, nullptr, nullptr, 0, 0), 0);  // byte order differs
  EXPECT_EQ(bam_record_diff(a.r, b.r, 4, nullptr, nullptr, 0, 0), 0);  // set equality
  std::vector<std::string> onlyXb{"XB"};
  // A tag list limits the comparison to the named fields, so the different order of XA and XB no
  // longer matters at level 2.
  EXPECT_EQ(bam_record_diff(a.r, b.r, 2, &onlyXb, nullptr, 0, 0), 0);
  Rec c("q", 0, 10, "4M", "ACGA", 0, 60, auxI("XA", 1));
  // Starts at a value that must be overwritten. Level 0 looks at the core fields alone, so the
  // different last base and the missing XB in c go unreported.
  int core = 9;
  EXPECT_EQ(bam_record_diff(a.r, c.r, 0, nullptr, &core, 0, 0), 0);
  EXPECT_EQ(core, 0);
  EXPECT_NE(bam_record_diff(a.r, c.r, 1, nullptr, nullptr, 0, 0), 0);
  std::vector<std::string> bi{"BI"};
  Rec shortBi("q", 0, 10, "4M", "ACGT", 0, 60, aux("BI", 'Z', std::string("NN\0", 3)));
  // The BI string has two characters beside four bases; this ends in an exception and not in an
  // ordinary difference.
  EXPECT_THROW(bam_record_diff(shortBi.r, a.r, 2, &bi, nullptr, 0, 0), std::runtime_error);
}

TEST(BamRecordBackOps, ResolvesOverlapAndRefusesLeadingBack) {
  Rec lead("q", 0, 0, "2B4M", "ACGT");
  EXPECT_EQ(bam_remove_back_ops(lead.r), -1);
  // Nothing precedes the step back for it to overlap, so the record is also marked unmapped.
  EXPECT_TRUE(lead.r.flag & 0x4);
  std::vector<uint8_t> q{10, 20, 30, 40, 50, 60, 70, 80};
  // The second 4M starts two bases back, so 4 - 2 + 4 = 6 bases remain and the CIGAR becomes a
  // single 6M. The data before the aux fields shrinks by 8 CIGAR bytes, 1 sequence byte and 2
  // quality bytes, so XA must move forward by 11 bytes and still be readable.
  Rec r("q", 0, 0, "4M2B4M", "ACGTGTAA", 0, 60, auxI("XA", 9), -1, -1, &q);
  ASSERT_EQ(bam_remove_back_ops(r.r), 0);
  char bases[16];
  bam_get_bases(r.r, bases, 0);
  // Bases 4,5 (G,T) overlap 2,3 (G,T): equal bases keep the higher quality.
  EXPECT_EQ(std::string(bases, r.r.seqLength), "ACGTAA");
  EXPECT_EQ(bam_record_qual(r.r)[2], 50);
  EXPECT_EQ(bam_record_qual(r.r)[3], 60);
  EXPECT_EQ(r.r.cigarCount, 1);
  EXPECT_EQ(bam_cigar_word(bam_record_cigar(r.r), 0), (6u << 4) | BAM_CMATCH);
  EXPECT_EQ(bam_aux_to_int(bam_aux_find(r.r, "XA")), 9);
  // No aux fields to move back (an empty copy is no source for memcpy).
  Rec bare("q", 0, 0, "4M2B4M", "ACGTGTAA");
  ASSERT_EQ(bam_remove_back_ops(bare.r), 0);
  bam_get_bases(bare.r, bases, 0);
  EXPECT_EQ(std::string(bases, bare.r.seqLength), "ACGTAA");
  EXPECT_EQ(bare.r.auxLength, 0);
}

TEST(BamRecordCopy, CopyKeepsTargetBlockAndDupIsExact) {
  Rec src("name", 0, 5, "3M", "ACG", 0, 60, auxZ("XB", "v"));
  BamRecord* d = bam_record_dup(src.r);
  // A duplicate gets no spare room, whatever capacity the source had, so adding a field to it has
  // to grow its block.
  EXPECT_EQ(d->dataCapacity, src.r.dataLength);
  EXPECT_EQ(std::memcmp(d->data, src.r.data, src.r.dataLength), 0);
  Rec dst("x", 0, 0, "", "");
  bam_record_copy(&dst.r, src.r);
  EXPECT_EQ(dst.r.dataLength, src.r.dataLength);
  EXPECT_STREQ(bam_record_name(dst.r), "name");
  EXPECT_STREQ(bam_aux_to_string(bam_aux_find(dst.r, "XB")), "v");
  bam_record_destroy(d);
}

TEST(BamHeaderOps, DupCompareFree) {
  // Allocated with the C functions because bam_header_free releases the names, lengths and text.
  // It leaves the struct itself to the caller, hence the separate free calls at the end.
  BamHeader* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  h->targetCount = 2;
  h->targetNames = static_cast<char**>(std::calloc(2, sizeof(char*)));
  h->targetLengths = static_cast<uint32_t*>(std::calloc(2, sizeof(uint32_t)));
  h->targetNames[0] = strdup("c1");
  h->targetNames[1] = strdup("c2");
  h->targetLengths[0] = 100;
  h->targetLengths[1] = 200;
  h->text = strdup("@HD\n");
  h->textLength = 4;
  BamHeader* d = bam_header_dup(h);
  EXPECT_EQ(bam_header_compare(h, d), 0);
  d->targetLengths[1] = 150;
  EXPECT_GT(bam_header_compare(h, d), 0);
  // One contig list a prefix of the other: not equal, in either order.
  d->targetLengths[1] = 200;
  d->targetCount = 1;
  EXPECT_GT(bam_header_compare(h, d), 0);
  EXPECT_LT(bam_header_compare(d, h), 0);
  // Restores the true count before freeing, so that the second name is released too. Freeing h and
  // then d also relies on the duplicate sharing no memory with its source.
  d->targetCount = 2;
  EXPECT_EQ(bam_header_dup(nullptr), nullptr);
  bam_header_free(h);
  bam_header_free(d);
  std::free(h);
  std::free(d);
  EXPECT_STREQ(bam_contig_name(nullptr, 0, -1), "*");
  const char* names[] = {"c1"};
  EXPECT_STREQ(bam_contig_name(names, 1, 0), "c1");
  // An index past the list gives a fixed text, so the array is not read out of bounds.
  EXPECT_STREQ(bam_contig_name(names, 1, 3), "INVALID_TID");
}

// The table is indexed by type letter: 1 for integers, 2 for float, 3 for double, 4 for a
// character, 5 for strings and 0 for the rest. Case matters, so D has class 0 although
// bam_aux_value_size reads it as a double.
TEST(BamAuxTypeClass, StartUpTable) {
  for (char c : std::string("cCsSiI")) EXPECT_EQ(bam_aux_type_class[int(c)], 1) << c;
  EXPECT_EQ(bam_aux_type_class[int('f')], 2);
  EXPECT_EQ(bam_aux_type_class[int('d')], 3);
  EXPECT_EQ(bam_aux_type_class[int('A')], 4);
  EXPECT_EQ(bam_aux_type_class[int('Z')], 5);
  EXPECT_EQ(bam_aux_type_class[int('H')], 5);
  EXPECT_EQ(bam_aux_type_class[int('B')], 0);
  EXPECT_EQ(bam_aux_type_class[int('D')], 0);
}
