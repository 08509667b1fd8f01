// The SAM line checks of the splitter: every field a reader checks, each
// at its limits, and the damaged lines a cut, a flipped byte or a NUL make.

#include "shuffler/sam_check.h"

#include <gtest/gtest.h>

#include <string>

namespace shuffler {
namespace {

// A record of the 11 fields with FIELD (0-based) replaced, and the optional
// fields appended.
std::string record(int field = -1, const std::string& value = "", const std::string& tags = "") {
  // The lengths agree by design: 2S4M1I1D covers 2 + 4 + 1 = 7 bases, the deletion counting none,
  // and SEQ and QUAL hold 7 characters each. A row that replaces one of the three with another
  // length therefore meets a cross-check between fields, as 6M does against 7 bases.
  std::string f[11] = {"r1", "99", "chr1", "100", "60", "2S4M1I1D", "=", "300", "-207", "ACGTACG",
                       "IIIIIII"};
  // A negative FIELD keeps the defaults, which is how the optional-field rows pass -1. A FIELD
  // above 10 would write past the array.
  if (field >= 0) f[field] = value;
  // The first field goes in ahead of the loop so that tabs stand only between fields: ten tabs for
  // 11 fields.
  std::string line = f[0];
  for (int i = 1; i < 11; ++i) line += "\t" + f[i];
  // The tags are appended as they are, so they bring their own leading tab; a lone "\t" makes one
  // empty optional field.
  return line + tags;
}

// A line and a piece of its fault (empty: the line is whole).
struct Row {
  // A std::string and not a C string, because some rows hold a NUL: std::string("r\0", 2) keeps
  // both bytes, where a plain literal would end at the NUL.
  std::string line;
  std::string fault;
};

// Uses EXPECT and not ASSERT, so one failing row does not hide the rows after it; the line is
// printed to tell which row failed.
void expect_fault(const Row& r, const std::string& got) {
  // Whole lines need their own branch: find("") succeeds at 0 in any string, so the search below
  // would pass whatever fault came back.
  if (r.fault.empty())
    EXPECT_EQ(got, "") << r.line;
  else
    EXPECT_NE(got.find(r.fault), std::string::npos) << r.line << " -> " << got;
}

// Numeric fields are tried at the last value accepted and the first one refused, such as FLAG
// 65535 and 65536. Since record() changes one field of a valid line, the fault found can be traced
// to that field or to its length against another.
TEST(SamCheck, Records) {
  const Row rows[] = {
      {record(), ""},
      {record() + "\r", ""},
      {record(0, "*"), ""},
      {record(1, "65535"), ""},
      {record(1, "65536"), "FLAG 65536 out of range 0 to 65535"},
      {record(1, "0x10"), "FLAG 0x10 is not a number"},
      {record(1, "0"), ""},
      {record(1, "09"), "FLAG 09 with a leading zero"},
      {record(2, "*"), ""},
      {record(2, ""), "RNAME is empty"},
      {record(3, "0"), ""},
      {record(3, "2147483647"), ""},
      {record(3, "2147483648"), "POS 2147483648 out of range 0 to 2147483647"},
      {record(3, "99999999999999999999"), "POS 99999999999999999999 out of range"},
      {record(3, "-5"), "POS -5 is not a number"},
      {record(3, "5x"), "POS 5x is not a number"},
      {record(3, ""), "POS  is not a number"},
      {record(4, "255"), ""},
      {record(4, "256"), "MAPQ 256 out of range"},
      {record(5, "*"), ""},
      {record(5, "7M"), ""},
      {record(5, "7M2B"), ""},
      {record(5, "7"), "is not a CIGAR string"},
      {record(5, "3M4Q"), "is not a CIGAR string"},
      {record(5, "268435456M"), "CIGAR operation length out of range"},
      {record(5, "6M"), "CIGAR covers 6 bases, SEQ holds 7"},
      {record(6, "*"), ""},
      {record(7, "2147483648"), "PNEXT 2147483648 out of range"},
      {record(8, "-2147483647"), ""},
      {record(8, "+12"), ""},
      {record(8, "-2147483648"), "TLEN -2147483648 out of range"},
      {record(9, "*") , "QUAL not as long as SEQ"},
      {record(9, "ACG-ACG"), "byte 0x2D in SEQ"},
      {record(10, "*"), ""},
      {record(10, "IIIIII"), "QUAL not as long as SEQ"},
      {record(10, "III II I"), "QUAL not as long as SEQ"},
      {record(10, std::string("III\0III", 7)), "byte 0x00 in QUAL"},
      {record(0, std::string("r\0", 2)), "byte 0x00 in QNAME"},
      {record(0, "@r1"), "a header line after the first record"},
      {record(0, std::string(255, 'q')), "QNAME of 255 bytes"},
      {"r1\t0\tchr1\t5\t60", "fewer than 11 fields"},
      {record().substr(0, record().size() - 1), "QUAL not as long as SEQ"},
      // Optional fields: TAG:TYPE:VALUE, a value of its type.
      {record(-1, "", "\tNM:i:0\tXS:i:-2147483648\tXU:i:4294967295\tAS:f:-1.5e3\tRG:Z:g 1"), ""},
      {record(-1, "", "\tXA:A:x\tXH:H:1AE3\tXB:B:c,-128,127\tXF:B:f,1.5,2\tXE:B:S\tXZ:Z:"), ""},
      {record(-1, "", "\tXS:i:0\tRG:"), "optional field RG: is not TAG:TYPE:VALUE"},
      {record(-1, "", "\tNM:i\tXS:i:0"), "optional field NM:i is not TAG:TYPE:VALUE"},
      {record(-1, "", "\tNM:i:"), "NM:i:: not an integer"},
      {record(-1, "", "\t"), "optional field  is not TAG:TYPE:VALUE"},
      {record(-1, "", "\tNM:i:1x"), "not an integer"},
      {record(-1, "", "\tNM:i:4294967296"), "out of range -2147483648 to 4294967295"},
      {record(-1, "", "\tXC:c:-128\tXD:C:255\tXI:I:4294967295"), ""},
      {record(-1, "", "\tXC:c:128"), "out of range -128 to 127"},
      {record(-1, "", "\tXS:S:12"), "a type that is not A, c, C, i, I, f, Z, H or B"},
      {record(-1, "", "\tXA:A:xy"), "not one printable character"},
      {record(-1, "", "\tAS:f:1.5.2"), "not a number"},
      {record(-1, "", std::string("\tRG:Z:g\0", 8)), "byte 0x00 in the text"},
      {record(-1, "", "\tXH:H:1AE"), "an odd number of hex digits"},
      {record(-1, "", "\tXH:H:1G"), "not hex digits"},
      {record(-1, "", "\tXB:B:c,1,300"), "an array element 300 out of range"},
      {record(-1, "", "\tXB:B:q,1"), "an array of unknown type"},
      {record(-1, "", "\tXB:B:i,1,"), "an array element  that is not a number"},
      {record(-1, "", "\tXQ:Q:1"), "a type that is not A, c, C, i, I, f, Z, H or B"},
      {record(-1, "", "\t1S:i:1"), "is not TAG:TYPE:VALUE"},
  };
  for (const Row& r : rows) {
    // A new key for each row, so nothing carries over from the line before; the loop compares only
    // the fault text.
    sam_record_key key;
    expect_fault(r, sam_record_fault(r.line, &key));
  }
  sam_record_key key;
  // The largest POS the table accepts, so the key has to carry it without narrowing or wrapping.
  const std::string last = record(3, "2147483647");
  // Stops the test if the line is refused, as the key of a refused line would tell nothing.
  ASSERT_EQ(sam_record_fault(last, &key), "");
  EXPECT_EQ(key.rname, "chr1");
  EXPECT_EQ(key.pos, 2147483647);
}

// The LN rows bracket the range at both ends: 0 and 9223372036854775808 are refused,
// 9223372036854775807 passes. An LN with an empty value is reported as a malformed field, not as a
// missing LN.
TEST(SamCheck, HeaderLines) {
  const Row rows[] = {
      {"@HD\tVN:1.6\tSO:coordinate", ""},
      {"@SQ\tSN:chr1\tLN:248956422\tM5:abc", ""},
      {"@SQ\tSN:chr1\tLN:9223372036854775807", ""},
      {"@RG\tID:g1\tSM:sample one\tDS:caf\xc3\xa9", ""},
      {"@PG\tID:bwa\tCL:bwa mem -t 4 ref.fa", ""},
      {"@CO\tfree text: with colons\tand tabs", ""},
      {"@CO", ""},
      {"@SQ\tSN:chr1\tLN:9223372036854775808", "LN 9223372036854775808 out of range"},
      {"@SQ\tSN:chr1\tLN:0", "LN 0 out of range"},
      {"@SQ\tSN:chr1\tLN:3x", "LN 3x is not a number"},
      {"@SQ\tSN:chr1", "@SQ without LN"},
      {"@SQ\tLN:5", "@SQ without SN"},
      {"@SQ\tSN:chr2\tLN:", "field LN: is not TAG:VALUE"},
      {"@SQ\tSN:chr2\tL", "field L is not TAG:VALUE"},
      {"@RG\tSM:x", "@RG without ID"},
      {"@PG\tPN:x", "@PG without ID"},
      {"@HD", "no TAG:VALUE field"},
      {"@HD VN:1.6", "fields not separated by tabs"},
      {"@HD\tVN:1.6\t", "is not TAG:VALUE"},
      {"@H", "not @HD, @SQ, @RG, @PG or @CO"},
      {"@1D\tVN:1", "not @HD, @SQ, @RG, @PG or @CO"},
      {"@XY\tVN:1", "not @HD, @SQ, @RG, @PG or @CO"},
      {std::string("@HD\tVN:1\0", 9), "byte 0x00 in a header value"},
      {std::string("@CO\tx\0", 6), "a NUL byte in the comment"},
      {"@COx", "no tab after @CO"},
  };
  for (const Row& r : rows) {
    // A view owns no bytes; r.line outlives it here.
    std::string_view sequence;
    expect_fault(r, sam_header_fault(r.line, &sequence));
  }
  std::string_view sequence;
  EXPECT_EQ(sam_header_fault("@SQ\tSN:chr7\tLN:5", &sequence), "");
  EXPECT_EQ(sequence, "chr7");
  // The view still holds chr7 from the call before, so this also shows that the call clears it. An
  // SN field on a line other than @SQ names no sequence.
  EXPECT_EQ(sam_header_fault("@RG\tID:x\tSN:y", &sequence), "");
  EXPECT_EQ(sequence, "");
}

}  // namespace
}  // namespace shuffler
