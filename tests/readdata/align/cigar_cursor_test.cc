#include "readdata/align/cigar_cursor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// CIGAR text to words; '?' stands for the invalid operation code 11.
std::vector<uint32_t> words(const std::string& text) {
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      continue;
    }
    uint32_t op = c == '?' ? 11 : static_cast<uint32_t>(std::strchr(kBamCigarLetters, c) - kBamCigarLetters);
    out.push_back(n << 4 | op);
    n = 0;
  }
  return out;
}

struct Step {
  uint32_t kind;
  int64_t ref, read;  // where the operation begins
};

TEST(CigarCursor, EachOperationStartsWhereThePreviousLeftOff) {
  struct Case {
    std::string cigar;
    int64_t start;
    std::vector<Step> steps;
    int64_t refEnd, readEnd;
    int64_t lead, trail;
    int check;         // bam_cigar_check of a record holding the CIGAR
    int64_t seq = -1;  // the record's SEQ length; -1: readEnd
  } cases[] = {
      // An insertion next to a deletion walks like any other pair, though
      // the record check refuses it.
      {"5S10M2I3D4N6M3S1H", 100,
       {{kCigarSoftClip, 100, 0}, {kCigarMatch, 100, 5}, {kCigarInsertion, 110, 15},
        {kCigarDeletion, 110, 17}, {kCigarSkip, 113, 17}, {kCigarMatch, 117, 17},
        {kCigarSoftClip, 123, 23}, {kCigarHardClip, 123, 26}},
       123, 26, 5, 3, 2},
      // = and X are matches; B and P move neither; hard clips are passed
      // over when counting soft clips.
      {"2H3S4=1X2B1P5M", 0,
       {{kCigarHardClip, 0, 0}, {kCigarSoftClip, 0, 0}, {kCigarMatch, 0, 3},
        {kCigarMatch, 4, 7}, {kCigarBack, 5, 8}, {kCigarPad, 5, 8}, {kCigarMatch, 5, 8}},
       10, 13, 3, 0, 0},
      // A splice and a pad inside the aligned part.
      {"1H4M100N2M1P3=1S", 1000,
       {{kCigarHardClip, 1000, 0}, {kCigarMatch, 1000, 0}, {kCigarSkip, 1004, 4},
        {kCigarMatch, 1104, 4}, {kCigarPad, 1106, 6}, {kCigarMatch, 1106, 6},
        {kCigarSoftClip, 1109, 9}},
       1109, 10, 0, 1, 0},
      // A read clipped whole counts its clip at both ends.
      {"10S", 7, {{kCigarSoftClip, 7, 0}}, 7, 10, 10, 10, 2},
      {"", 42, {}, 42, 0, 0, 0, 2},
      {"3M2?4M", 0, {{kCigarMatch, 0, 0}, {kCigarInvalid, 3, 3}, {kCigarMatch, 3, 3}}, 7, 7, 0, 0, 1},
      // SEQ longer than the CIGAR says: the walk reports the CIGAR's own
      // lengths; only the record check sees the disagreement.
      {"3M2N4M", 5, {{kCigarMatch, 5, 0}, {kCigarSkip, 8, 3}, {kCigarMatch, 10, 3}}, 14, 7, 0, 0, 2, 9},
      {"3M2N4M", 5, {{kCigarMatch, 5, 0}, {kCigarSkip, 8, 3}, {kCigarMatch, 10, 3}}, 14, 7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    std::vector<uint32_t> w = words(c.cigar);
    // Record data keeps CIGAR words at any byte offset.
    std::vector<uint8_t> bytes(1 + 4 * w.size());
    if (!w.empty()) std::memcpy(bytes.data() + 1, w.data(), 4 * w.size());
    CigarCursor cursor(bytes.data() + 1, static_cast<int>(w.size()), c.start);
    for (const Step& s : c.steps) {
      ASSERT_FALSE(cursor.done());
      const int i = cursor.index();
      EXPECT_EQ(cursor.kind(), s.kind) << "op " << i;
      EXPECT_EQ(cursor.ref(), s.ref) << "op " << i;
      EXPECT_EQ(cursor.read(), s.read) << "op " << i;
      EXPECT_EQ(cursor.word(), w[i]) << "op " << i;
      EXPECT_EQ(cursor.op(), w[i] & 0xf) << "op " << i;
      EXPECT_EQ(cursor.length(), w[i] >> 4) << "op " << i;
      // Against the record layer's own table of what each code consumes.
      EXPECT_EQ(cursor.consumesRead(), bam_cigar_consumes_query(w[i] & 0xf)) << "op " << i;
      EXPECT_EQ(cursor.consumesRef(), bam_cigar_consumes_ref(w[i] & 0xf)) << "op " << i;
      cursor.next();
    }
    EXPECT_TRUE(cursor.done());
    EXPECT_EQ(cursor.ref(), c.refEnd);
    EXPECT_EQ(cursor.read(), c.readEnd);
    CigarSoftClips clips = cigarSoftClips(bytes.data() + 1, static_cast<int>(w.size()));
    EXPECT_EQ(clips.lead, c.lead);
    EXPECT_EQ(clips.trail, c.trail);

    BamRecord r{};
    r.cigarCount = static_cast<uint16_t>(w.size());
    r.seqLength = static_cast<int32_t>(c.seq < 0 ? c.readEnd : c.seq);
    EXPECT_EQ(bam_query_length(r, bytes.data() + 1), c.readEnd);
    EXPECT_EQ(bam_reference_length(r, bytes.data() + 1), c.refEnd - c.start);
    EXPECT_EQ(bam_cigar_check(r, bytes.data() + 1), c.check);

    // The one text form gives back the text the words were made from.
    std::string text = "stale";
    cigarToString(static_cast<int>(w.size()), bytes.data() + 1, text);
    EXPECT_EQ(text, c.cigar);
  }
}

}  // namespace
