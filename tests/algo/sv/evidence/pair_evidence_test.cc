/*
 * Checks which kind of pair evidence, if any, a single read gives, from its flags, mate position
 * and mapping quality. Each row of a table builds one read with the fixture and compares the kind,
 * where -1 stands for no evidence.
 */
#include <gtest/gtest.h>

#include <string>

#include "algo/sv/evidence_files.h"
#include "algo/sv/evidence/sv_read_fixture.h"
#include "algo/sv/evidence/tnsv_engine.h"

namespace {

using svtest::Reads;
using svtest::Spec;

// Both gap limits count as evidence themselves: a mate at 6000 is 1000 away and is taken, one at
// 5999 is not. For a reverse read the distance is mirrored, so a mate 1000 upstream is taken and
// one 999 upstream is not.
TEST(PairEvidence, KindTable) {
  // Defaults: min_mapQ 6, MinGap -500, MaxGap 1000. A forward read at 5000
  // (flag 0x21: paired, mate reverse) unless a row says otherwise.
  struct Row {
    const char* what;
    uint16_t flag;
    int32_t matePos, mateTid;
    uint8_t mapq;
    int32_t kind;
  } rows[] = {
      {"mate at MaxGap downstream", 0x21, 6000, 0, 60, kPairDistance},
      {"mate one below MaxGap", 0x21, 5999, 0, 60, -1},
      {"mate at MinGap upstream", 0x21, 4500, 0, 60, kPairDistance},
      {"mate one above MinGap", 0x21, 4501, 0, 60, -1},
      {"reverse mate 100 downstream", 0x21, 5100, 0, 60, -1},
      {"forward mate anywhere", 0x01, 5100, 0, 60, kPairSameStrand},
      {"reverse read, reverse mate", 0x31, 4000, 0, 60, kPairSameStrand},
      {"reverse read, mate 1000 upstream", 0x11, 4000, 0, 60, kPairDistance},
      {"reverse read, mate 999 upstream", 0x11, 4001, 0, 60, -1},
      {"mate unmapped", 0x09, 5000, 0, 60, kPairMateUnmapped},
      {"mate on another contig, near by number", 0x21, 5100, 1, 60, kPairDistance},
      {"mapping quality below min_mapQ", 0x09, 5000, 0, 5, -1},
      {"mapping quality at min_mapQ", 0x09, 5000, 0, 6, kPairMateUnmapped},
      {"not paired", 0x00, 9000, 0, 60, -1},
      {"unmapped", 0x05, 9000, 0, 60, -1},
  };
  const SVParam p;
  for (const Row& row : rows) {
    Reads reads;
    Spec s;
    s.flag = row.flag;
    s.pos = 5000;
    s.cigar = "100M";
    s.seq = std::string(100, 'A');
    s.matePos = row.matePos;
    // The read itself stays on contig 0. With a mate on contig 1 the difference of 100 between the
    // positions means nothing, and the pair counts as distant.
    s.mateTid = row.mateTid;
    s.mapq = row.mapq;
    EXPECT_EQ(pairEvidenceKind(*reads.add(s), p), row.kind) << row.what;
  }
  SVParam q;
  q.min_mapQ = 0;
  Reads reads;
  Spec zero;
  zero.flag = 0x09;
  zero.pos = 10;
  zero.cigar = "10M";
  zero.seq = std::string(10, 'C');
  zero.mapq = 0;
  EXPECT_EQ(pairEvidenceKind(*reads.add(zero), q), kPairMateUnmapped) << "min_mapQ 0 takes mapping quality 0";
}

}  // namespace
