// The realigner's working read: when a change is accepted, the output
// record and its tags, the edit distance, clip handling and the trace
// texts.

#include "algo/preprocess/realign/aligned_read.h"

#include <gtest/gtest.h>

#include <cstring>

#include "algo/preprocess/realign/realign_fixture.h"

using namespace realigntest;

namespace {

// Follows a proposed realignment from a candidate CIGAR and start to the record written for it.
// The tests build a read with the fixture, wrap its raw pointer in an AlignedRead along with the
// leading and trailing clip lengths, and set the candidate by hand. The wrapper keeps that
// pointer, so the owning read has to outlive it. In the record tests confirmChange runs before
// buildRecord, and its verdict shows in the output as either a plain copy or a rewritten alignment
// with the old one kept in tags.
TEST(AlignedReadChange, AcceptsOnlyRealChangesWithinTheMove) {
  struct Case {
    const char* what;
    std::string newCigar;
    int32_t newStart;
    bool accepted;
  };
  // The read is 10M at 1000.
  const Case cases[] = {
      {"same CIGAR, other start", "10M", 1100, false},
      {"no new CIGAR", "", 1000, false},
      {"moved right by 200", "4M1D6M", 1200, true},
      {"moved right by 201", "4M1D6M", 1201, false},
      {"moved left by 200", "4M1D6M", 800, true},
      {"moved left by 201", "4M1D6M", 799, false},
      {"start unset", "4M1D6M", -1, true},
  };
  auto read = makeRead({.pos = 1000});
  for (const Case& c : cases) {
    AlignedRead a(read.get(), 0, 0);
    a.newCigar = cigar(c.newCigar);
    a.newStart = c.newStart;
    // The limit is inclusive both ways: from 1000, starts 1200 and 800 pass while 1201 and 799
    // fail. The first case moves by only 100, so its unchanged CIGAR is what rejects it.
    EXPECT_EQ(a.confirmChange(200), c.accepted) << c.what;
    // A start of -1 counts as not set, and confirmChange replaces it with the read's own position.
    if (c.newStart == -1) {
      EXPECT_EQ(a.newStart, 1000) << c.what;
    }
  }
}

// After a rejected change the variable-length data must match toRecord byte for byte, so the old
// NM and MD stay in place.
TEST(AlignedReadRecord, NoNewCigarGivesAnExactCopy) {
  auto read = makeRead({.pos = 500, .nm = 3, .md = true});
  AlignedRead a(read.get(), 0, 0);
  EXPECT_FALSE(a.confirmChange(200));
  BamRecordPtr rec(a.buildRecord(true));
  BamRecord copy{};
  read->toRecord(copy);
  ASSERT_EQ(rec->dataLength, copy.dataLength);
  EXPECT_EQ(std::memcmp(rec->data, copy.data, copy.dataLength), 0);
  EXPECT_EQ(bam_aux_find(*rec, "OC"), nullptr);
  bam_record_free_data(copy);
}

TEST(AlignedReadRecord, TagsFollowTheChange) {
  struct Case {
    const char* what;
    int32_t newStart;
    int nm;  // the read's NM, -1 none
    int32_t editDistance;
    bool op;          // OP expected
    char nmType;      // 0: no NM expected
  };
  const Case cases[] = {
      {"same start: OC, no OP", 1000, 2, 7, false, 'C'},
      {"moved: OP holds the old 1-based start", 998, 2, 255, true, 'C'},
      {"NM 256 needs four bytes", 1000, 2, 256, false, 'i'},
      {"no NM on the read: none added", 1002, -1, 4, true, 0},
  };
  for (const Case& c : cases) {
    auto read = makeRead({.cigar = "3S10M", .pos = 1000, .mapq = 30, .nm = c.nm, .md = true});
    AlignedRead a(read.get(), 3, 0);
    // The CIGAR is given without clips; setCigar puts the 3S back in front, which the record's
    // CIGAR shows below.
    a.setCigar(cigar("4M2D6M"));
    a.newStart = c.newStart;
    ASSERT_TRUE(a.confirmChange(200)) << c.what;
    a.mappingQuality = 40;
    a.editDistance = c.editDistance;
    BamRecordPtr rec(a.buildRecord(true));
    EXPECT_EQ(recordCigar(*rec), "3S4M2D6M") << c.what;
    EXPECT_EQ(rec->pos, c.newStart) << c.what;
    EXPECT_EQ(rec->mapq, 40) << c.what;
    // 4M2D6M covers 4 + 2 + 6 = 12 reference bases and the soft clip covers none, so the bin spans
    // the half-open range from the new start to 12 past it.
    EXPECT_EQ(rec->bin, bam_reg2bin(c.newStart, c.newStart + 12)) << c.what;
    const uint8_t* oc = bam_aux_find(*rec, "OC");
    ASSERT_NE(oc, nullptr) << c.what;
    EXPECT_STREQ(bam_aux_to_string(oc), "3S10M") << c.what;
    const uint8_t* op = bam_aux_find(*rec, "OP");
    EXPECT_EQ(op != nullptr, c.op) << c.what;
    if (op) {
      EXPECT_EQ(bam_aux_to_int(op), 1001) << c.what;
    }
    // MD describes mismatches and deletions under the old alignment, so it cannot be carried over
    // to a new CIGAR.
    EXPECT_EQ(bam_aux_find(*rec, "MD"), nullptr) << c.what;
    const uint8_t* nm = bam_aux_find(*rec, "NM");
    // A BAM tag value begins with its type letter: 255 still fits the unsigned byte 'C', while 256
    // takes the 32-bit 'i'.
    EXPECT_EQ(nm ? char(*nm) : 0, c.nmType) << c.what;
    if (nm) {
      EXPECT_EQ(bam_aux_to_int(nm), c.editDistance) << c.what;
    }
    // Bases and qualities travel unchanged.
    EXPECT_EQ(rec->seqLength, 13);
    EXPECT_EQ(bam_record_qual(*rec)[0], 30);
  }
}

TEST(AlignedReadEditDistance, CountsMismatchesAndInnerIndels) {
  //                    0123456789012345
  const char* ref = "ACGTACGTACGTACGT";
  struct Case {
    const char* what;
    std::string seq, newCigar;
    int32_t newStart;
    int32_t expected;
  };
  // In the second case 4M matches, 2D skips reference indexes 4 and 5, and the remaining M bases
  // match, leaving 2 deleted + 2 inserted = 4. In the last case the read starts at index 10, so
  // its final four bases lie past the 16-base text and cost nothing.
  const Case cases[] = {
      {"two mismatches", "ACGTTCGTAA", "10M", 100, 2},
      {"inner deletion and insertion", "ACGTGTAAAC", "4M2D2M2I2M", 100, 4},
      {"leading and trailing deletions not counted, still move", "GTACGTACGT", "2D10M1D", 100, 0},
      {"beyond the text never mismatches", "GTACGTTTTT", "10M", 110, 0},
  };
  for (const Case& c : cases) {
    auto read = makeRead({.cigar = "10M", .seq = c.seq, .pos = 100});
    AlignedRead a(read.get(), 0, 0);
    a.newCigar = cigar(c.newCigar);
    a.newStart = c.newStart;
    a.computeEditDistance(ref, 100);
    EXPECT_EQ(a.editDistance, c.expected) << c.what;
  }
  auto read = makeRead({.pos = 100});
  AlignedRead a(read.get(), 0, 0);
  a.newCigar = cigar("10M");
  // One base before the text's first position, 100, there is no reference base to compare, so the
  // call must throw.
  a.newStart = 99;
  EXPECT_THROW(a.computeEditDistance(ref, 100), std::invalid_argument);
}

TEST(AlignedReadCigar, ClipsAreTakenOffAndPutBack) {
  struct Case {
    const char* readCigar;
    const char* unclipped;
    const char* withNew;  // setCigar("5M1I4M")
  };
  // The replacement CIGAR covers only unclipped bases. A fully clipped read has an empty unclipped
  // CIGAR, and its 5S is put back once, in front.
  const Case cases[] = {
      {"2H3S10M2S", "10M", "2H3S5M1I4M2S"},
      {"10M4S1H", "10M", "5M1I4M4S1H"},
      {"3H10M2H", "10M", "5M1I4M"},  // no soft clip: hard clips go
      {"5S", "", "5S5M1I4M"},
  };
  for (const Case& c : cases) {
    auto read = makeRead({.cigar = c.readCigar});
    int lead = 0, trail = 0;
    read->countClippedQuals(lead, trail, 0);
    AlignedRead a(read.get(), uint32_t(lead), uint32_t(trail));
    a.setUnclippedCigar();
    EXPECT_EQ(cigarText(a.newCigar), c.unclipped) << c.readCigar;
    a.setCigar(cigar("5M1I4M"));
    EXPECT_EQ(cigarText(a.newCigar), c.withNew) << c.readCigar;
  }
}

TEST(AlignedReadText, ReadLines) {
  auto same = makeRead({.name = "q1", .cigar = "4M", .seq = "ACGT", .pos = 9, .flag = 99,
                        .tid = 1, .mateTid = 1, .matePos = 19, .insertSize = 20, .nm = 1});
  auto other = makeRead({.name = "q2", .cigar = "4M", .seq = "ACGN", .pos = 9, .tid = 1,
                         .mateTid = 2, .matePos = 0});
  // Positions print 1-based, so 9 becomes 10, and a mate on the same reference prints as "=".
  // Quality 30 plus the offset 33 gives '?'.
  EXPECT_EQ(printed([&](FILE* f) { printReadLine(f, same->getRecord(), true); }),
            "q1\t99\t1\t10\t60\t4M\t=\t20\t20\tACGT\t????\tNM:i:1");
  EXPECT_EQ(printed([&](FILE* f) { printReadLine(f, other->getRecord(), false); }),
            "q2\t0\t1\t10\t60\t4M\t2\t1\t0\tACGN\t????");
}

}  // namespace
