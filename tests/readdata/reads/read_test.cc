/*
 * Builds small BAM records with a fixture, wraps them in BAMRead and checks what the read derives
 * from them: end, extended flags, lazily decoded bases, indel qualities, window offsets and CIGAR
 * blocks. The way back is covered too, through toRecord(), which fills a record whose data the
 * caller frees, and recordView(), which borrows the read's own block. Several tests change the
 * read first, to show that its current fields, not those of the source record, reach the output.
 * Plain Read objects without a record behind them are tested for the same output and default
 * qualities.
 */
#include "readdata/reads/read.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "readdata/align/record_fixture.h"
#include "readdata/reads/read_arena.h"

using testfx::Rec;
using testfx::auxZ;

TEST(BAMReadFields, EndAndExtendedFlags) {
  struct Case {
    int flag, mapq, tid, mateTid;
    const char* cigar;
    // One past the last reference base: 3S4M2D4M at 100 ends at 100 + 4 + 2 + 4 = 110, as soft
    // clips take no reference.
    int end;
    // The rows combine three bits: 0x01 for a mapped mate on another contig, 0x04 for mapq 255 and
    // 0x08 for mapq 0, so the first row is 0x08 + 0x01 = 0x09.
    int ext;
  } cases[] = {
      {0x1, 0, 0, 1, "10M", 110, 0x09},     // mate elsewhere, mapq 0
      {0x1, 255, 0, 1, "10M", 110, 0x05},   // mapq 255
      {0x9, 30, 0, 1, "10M", 110, 0x00},    // mate unmapped: no badMate
      {0x1, 30, 0, 0, "10M", 110, 0x00},
      {0x0, 30, 0, -1, "", 101, 0x00},      // no CIGAR: end = pos + 1
      {0x1, 30, 0, 0, "3S4M2D4M", 110, 0x00},
  };
  for (const Case& c : cases) {
    Rec r("q", c.tid, 100, c.cigar, std::string(11, 'A'), c.flag, c.mapq, "", c.mateTid, 5);
    BAMRead read(r.r, nullptr, false, 3);
    EXPECT_EQ(read.end, c.end) << c.cigar;
    EXPECT_EQ(read.extFlags, c.ext) << c.flag << " " << c.mapq;
    // The extended bits sit above the 16 flag bits: 0x09 with flag 0x1 makes 0x90001.
    EXPECT_EQ(read.flagWord(), (uint32_t(c.ext) << 16) | c.flag);
    EXPECT_EQ(read.inputIndex, 3);
    EXPECT_STREQ(read.name, "q");
  }
  Rec r("q", 0, 100, "", "A");
  BAMRead read(r.r, nullptr, false, 0);
  ReadBlockIter it;
  read.initBlocks(it, 0, 1000, 0xff);
  // Without a CIGAR there is nothing to walk, even with a wide window and mask.
  EXPECT_FALSE(read.nextBlock(it));
}

// Made on the heap or in an arena (whose data block must move to grow).
TEST(BAMReadBases, LazyDecodeSurvivesTagAppend) {
  Rec r("q", 0, 0, "7M", "ACGTNAC", 0, 60, auxZ("RG", "g"));
  // Declared before the loop so that it outlives the reads made in it.
  ReadArena arena;
  for (bool inArena : {false, true}) {
    std::unique_ptr<Read> owned(inArena ? BAMRead::make(arena, r.r, nullptr, false, 0)
                                        : new BAMRead(r.r, nullptr, false, 0));
    auto& read = static_cast<BAMRead&>(*owned);
    // Stays null until the first getBases() call decodes the sequence.
    EXPECT_EQ(read.bases, nullptr);
    EXPECT_EQ(std::string(read.getBases(), 7), "ACGTNAC");
    read.tid = 4;  // renumbered by the cache
    // Adding the two tags grows the record's data. The checks below would catch a name or bases
    // pointer still aimed at the old block, or a tid taken back from the record.
    read.addIndelQualTags();
    EXPECT_EQ(read.tid, 4);
    EXPECT_EQ(std::string(read.getBases(), 7), "ACGTNAC") << inArena;
    EXPECT_EQ(std::string(read.getInsQuals(), 7), "NNNNNNN");
    EXPECT_NE(read.getInsQuals(), defaultIndelQuals(7));  // its own tag now
    EXPECT_STREQ(read.name, "q");
    // The found pointer is at the tag's type byte, so the text starts one further.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bam_aux_find(read.getRecord(), "RG") + 1)), "g");
  }
}

// Offsets are checked against the stored bases, also for a read stored
// without any (SEQ "*") whose CIGAR still counts 50, lying in an arena
// chunk just before a read that has bases.
TEST(BAMReadBases, AccessorsStopAtTheStoredLength) {
  Rec none("n", 0, 0, "50M", "");
  Rec four("f", 0, 0, "4M", "ACGT", 0, 60, "", -1, -1, nullptr);
  ReadArena arena;
  std::unique_ptr<Read> unsequenced(BAMRead::make(arena, none.r, nullptr, false, 0));
  std::unique_ptr<Read> sequenced(BAMRead::make(arena, four.r, nullptr, false, 0));
  // Ranges are half-open and refused whole, not clipped: 0 to 5 on four bases gives an empty span,
  // not "ACGT".
  struct Case {
    Read* read;
    int64_t begin, end;
    std::string bases;  // "" for an empty span
  } cases[] = {
      {sequenced.get(), 0, 4, "ACGT"},   {sequenced.get(), 1, 4, "CGT"},
      {sequenced.get(), 3, 4, "T"},      {sequenced.get(), 2, 2, ""},
      {sequenced.get(), 0, 5, ""},       {sequenced.get(), -1, 2, ""},
      {sequenced.get(), 4, 5, ""},       {sequenced.get(), 3, 2, ""},
      {unsequenced.get(), 0, 1, ""},     {unsequenced.get(), 0, 50, ""},
  };
  for (const Case& c : cases) {
    const std::span<const char> bases = c.read->basesAt(c.begin, c.end);
    const std::span<const uint8_t> quals = c.read->qualsAt(c.begin, c.end);
    EXPECT_EQ(std::string(bases.begin(), bases.end()), c.bases) << c.read->name << c.begin << c.end;
    EXPECT_EQ(quals.size(), c.bases.size());
    EXPECT_EQ(c.read->writableQualsAt(c.begin, c.end).size(), c.bases.size());
  }
  // Offset 49 lies inside the 50M of the CIGAR but still has no base, since the stored length
  // decides.
  for (int64_t at : {-1, 0, 4, 49, 50}) {
    EXPECT_EQ(unsequenced->baseAt(at), Read::kNoBase) << at;
    EXPECT_EQ(unsequenced->qualAt(at), Read::kNoQuality) << at;
  }
  EXPECT_FALSE(unsequenced->hasBases());
  EXPECT_TRUE(unsequenced->allBases().empty());
  EXPECT_EQ(sequenced->baseAt(3), 'T');
  EXPECT_EQ(sequenced->qualAt(3), 30);
  EXPECT_EQ(sequenced->baseAt(4), Read::kNoBase);
  EXPECT_EQ(sequenced->qualAt(-1), Read::kNoQuality);
}

TEST(BAMReadIndelQuals, ExistingTagsAreKeptOnlyWhenUsable) {
  struct Case {
    std::string aux;
    const char* ins;  // expected BI value; null: our 'N' string
    const char* del;
    // Both counts stay 1 throughout: a missing tag is added, and an unusable one is replaced
    // rather than joined by a second of the same name.
    int biCount, bdCount;
  } cases[] = {
      {auxZ("BI", "ABCD") + auxZ("BD", "EFGH"), "ABCD", "EFGH", 1, 1},
      {auxZ("BI", "ABCD"), "ABCD", nullptr, 1, 1},
      {auxZ("BI", "ABC") + auxZ("BD", "EFGH"), nullptr, "EFGH", 1, 1},     // wrong length
      {testfx::aux("BI", 'i', std::string(4, '\1')) + auxZ("BD", "EFGH"), nullptr, "EFGH", 1, 1},
  };
  for (const Case& c : cases) {
    Rec r("q", 0, 0, "4M", "ACGT", 0, 60, c.aux);
    BAMRead read(r.r, nullptr, true, 0);
    EXPECT_EQ(std::string(read.getInsQuals(), 4), c.ins ? c.ins : "NNNN");
    EXPECT_EQ(std::string(read.getDelQuals(), 4), c.del ? c.del : "NNNN");
    BamRecord out{};
    read.toRecord(out);
    std::vector<uint8_t*> fields;
    bam_aux_list(out, fields);
    int bi = 0, bd = 0;
    for (uint8_t* f : fields) {
      // These pointers start at the two-letter tag name, unlike the one bam_aux_find returns.
      bi += f[0] == 'B' && f[1] == 'I';
      bd += f[0] == 'B' && f[1] == 'D';
    }
    EXPECT_EQ(bi, c.biCount);
    EXPECT_EQ(bd, c.bdCount);
    EXPECT_EQ(bam_record_check(out, -1), nullptr);
    std::free(out.data);
  }
  // Without the request and without tags: the shared default.
  Rec plain("q", 0, 0, "4M", "ACGT");
  BAMRead read(plain.r, nullptr, false, 0);
  // Compares pointers, not text: no private copy of the default is made.
  EXPECT_EQ(read.getInsQuals(), defaultIndelQuals(4));
  // A wrongly typed BI is not served as qualities.
  Rec typed("q", 0, 0, "4M", "ACGT", 0, 60, testfx::aux("BI", 'i', std::string(4, '\1')));
  BAMRead typedRead(typed.r, nullptr, false, 0);
  EXPECT_EQ(typedRead.getInsQuals(), defaultIndelQuals(4));
}

TEST(BAMReadIndelQuals, DefaultBufferCoversLongReads) {
  std::string seq(10000, 'A');
  Rec r("long", 0, 0, "10000M", seq);
  BAMRead read(r.r, nullptr, false, 0);
  const char* q = read.getInsQuals();
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(q[i], 'N') << i;
  Read plain;
  // With no record behind it, the read's default qualities depend on this length alone; index 4999
  // is the last one needed.
  plain.length = 5000;
  EXPECT_EQ(plain.getDelQuals()[4999], 'N');
}

TEST(BAMReadToRecord, CarriesReadFieldsAndDropsPg) {
  Rec r("q", 1, 50, "4M", "ACGT", 0x1, 60, auxZ("PG", "tool") + auxZ("RG", "g"), 1, 70);
  BAMRead read(r.r, nullptr, true, 0);
  // The record was built with tid 1, mate tid 1 and flag 0x1, so the values expected below can
  // only come from these assignments.
  read.tid = 0;
  read.mateTid = 0;
  read.flag = 0x401;
  BamRecord out{};
  read.toRecord(out);
  EXPECT_EQ(out.tid, 0);
  EXPECT_EQ(out.mateTid, 0);
  EXPECT_EQ(out.flag, 0x401);
  EXPECT_EQ(out.pos, 50);
  EXPECT_EQ(out.matePos, 70);
  EXPECT_EQ(bam_aux_find(out, "PG"), nullptr);
  EXPECT_STREQ(bam_aux_to_string(bam_aux_find(out, "RG")), "g");
  EXPECT_NE(bam_aux_find(out, "BI"), nullptr);
  std::free(out.data);
}

// The view is the record toRecord writes, sharing the read's block; a read
// with a PG tag (which toRecord drops) has none.
TEST(BAMReadToRecord, ViewEqualsTheCopyWithoutPg) {
  for (bool withPg : {false, true}) {
    Rec r("q", 1, 50, "2S4M", "ACGTAC", 0x1, 60,
          (withPg ? auxZ("PG", "tool") : std::string()) + auxZ("RG", "g"), 1, 70);
    BAMRead read(r.r, nullptr, true, 0);
    read.tid = 0;
    read.mateTid = 0;
    read.flag = 0x401;
    read.getBases();  // decoded bases lie after the block: never part of it
    BamRecord copy{};
    read.toRecord(copy);
    BamRecord view{};
    ASSERT_EQ(read.recordView(view), !withPg);
    if (!withPg) {
      EXPECT_EQ(view.data, read.getRecord().data);
      // The view owns nothing, so only the copy's data is freed at the end of the loop.
      EXPECT_EQ(view.dataCapacity, 0);
      EXPECT_EQ(bam_record_diff(view, copy, 10, nullptr, nullptr, 0, 0), 0);
      // Built from pointer ranges because the block holds zero bytes, at which a C string
      // comparison would stop.
      EXPECT_EQ(std::string(view.data, view.data + view.dataLength),
                std::string(copy.data, copy.data + copy.dataLength));
      EXPECT_EQ(std::make_tuple(view.tid, view.mateTid, view.flag, view.pos, view.bin, view.auxLength),
                std::make_tuple(copy.tid, copy.mateTid, copy.flag, copy.pos, copy.bin, copy.auxLength));
    }
    std::free(copy.data);
  }
}

TEST(ReadToRecord, BuildsRecordFromOwnFields) {
  char bases[] = "ACGTA";
  uint8_t quals[] = {1, 2, 3, 4, 5};
  uint32_t cigar[] = {(5u << 4) | BAM_CMATCH};
  Read r;
  r.name = "own";
  r.bases = bases;
  r.quals = quals;
  r.length = 5;
  r.tid = 0;
  // Positions 16380 to 16384 straddle a 16384-base window edge, so the read does not fit one of
  // the smallest bins and a bin taken from pos alone would be wrong.
  r.pos = 16380;
  r.end = 16385;
  r.cigar = cigar;
  r.cigarCount = 1;
  BamRecord out{};
  r.toRecord(out);
  EXPECT_EQ(out.bin, bam_reg2bin(16380, 16385));
  // Name "own" with its NUL takes 4 bytes, one CIGAR word 4, five bases packed two to a byte 3,
  // and the qualities 5.
  EXPECT_EQ(out.dataLength, 4 + 4 + 3 + 5);
  char back[5];
  bam_get_bases(out, back, 0);
  EXPECT_EQ(std::string(back, 5), "ACGTA");
  EXPECT_EQ(bam_record_qual(out)[4], 5);
  EXPECT_EQ(bam_record_check(out, -1), nullptr);
  std::free(out.data);
}

TEST(ReadAlignment, WindowToReadOffsets) {
  // For 5S90M5S at 100, window 110 to 120 maps to 5 + 10 = 15 and 5 + 20 = 25. A window edge
  // inside a deletion moves to the read offset where the deletion sits, 10 for 10M5D10M.
  struct Case {
    const char* cigar;
    int pos, ws, we;
    bool hit;
    int soff, eoff;
  } cases[] = {
      {"5S90M5S", 100, 0, 1000, true, 5, 100},    // window past the end takes the trailing clip
      {"5S90M5S", 100, 110, 120, true, 15, 25},
      {"10M5D10M", 100, 112, 130, true, 10, 20},  // start inside the deletion
      {"10M5D10M", 100, 100, 112, true, 0, 10},   // end inside the deletion
      {"10M2I10M", 100, 110, 115, true, 12, 17},  // insertion at the window start excluded
      {"10M2I10M", 100, 105, 110, true, 5, 12},   // ... and included at its end
      {"10M", 100, 110, 120, false, 0, 0},
      {"10M", 100, 50, 100, false, 0, 0},
  };
  for (const Case& c : cases) {
    Rec r("q", 0, c.pos, c.cigar, std::string(100, 'A'));
    BAMRead read(r.r, nullptr, false, 0);
    int s = -1, e = -1;
    EXPECT_EQ(read.getAlignment(c.ws, c.we, s, e), c.hit) << c.cigar;
    if (c.hit) {
      EXPECT_EQ(s, c.soff) << c.cigar << " " << c.ws;
      EXPECT_EQ(e, c.eoff) << c.cigar << " " << c.we;
    }
  }
}

TEST(ReadBlocks, WalkInsideWindow) {
  // Kinds in the rows are 1 aligned, 2 insertion, 4 deletion and 16 soft clip. Neighbour kinds
  // ignore the mask: 3S5M3D5M with mask 1 skips the clip and the deletion, yet its first block
  // reports 16 before and 4 after. A block cut by the window has its own kind as neighbour:
  // 10M2I10M from 105 starts with 1 before.
  struct Block {
    int refB, refE, readB, readE, kind, before;
    uint32_t after;
  };
  struct Case {
    const char* cigar;
    uint32_t ws, we;
    int mask;
    std::vector<Block> blocks;
  } cases[] = {
      {"10M2I10M", 100, 110, 7, {{100, 110, 0, 10, 1, 0, 2}, {110, 110, 10, 12, 2, 1, 1}}},
      {"10M2I10M", 105, 115, 7, {{105, 110, 5, 10, 1, 1, 2}, {110, 110, 10, 12, 2, 1, 1},
                                 {110, 115, 12, 17, 1, 2, 1}}},
      {"3S5M3D5M", 0, 1000, 0x1f, {{100, 100, 0, 3, 16, 0, 1}, {100, 105, 3, 8, 1, 16, 4},
                                   {105, 108, 8, 8, 4, 1, 1}, {108, 113, 8, 13, 1, 4, 0}}},
      {"5M10N5M", 0, 1000, 1, {{100, 105, 0, 5, 1, 0, 0x80000000u}, {115, 120, 5, 10, 1, 0, 0}}},
      {"3S5M3D5M", 0, 1000, 1, {{100, 105, 3, 8, 1, 16, 4}, {108, 113, 8, 13, 1, 4, 0}}},
  };
  for (const Case& c : cases) {
    Rec r("q", 0, 100, c.cigar, std::string(30, 'A'));
    BAMRead read(r.r, nullptr, false, 0);
    ReadBlockIter it;
    read.initBlocks(it, c.ws, c.we, c.mask);
    size_t n = 0;
    while (read.nextBlock(it)) {
      // Stops before indexing past the expected list when the walk yields too many blocks; the
      // count after the loop catches too few.
      ASSERT_LT(n, c.blocks.size()) << c.cigar;
      const Block& b = c.blocks[n++];
      EXPECT_EQ(it.refBegin, b.refB) << c.cigar << " block " << n;
      EXPECT_EQ(it.refEnd, b.refE) << c.cigar << " block " << n;
      EXPECT_EQ(it.readBegin, b.readB) << c.cigar << " block " << n;
      EXPECT_EQ(it.readEnd, b.readE) << c.cigar << " block " << n;
      EXPECT_EQ(it.kind, b.kind) << c.cigar << " block " << n;
      EXPECT_EQ(it.kindBefore, b.before) << c.cigar << " block " << n;
      EXPECT_EQ(it.kindAfter, b.after) << c.cigar << " block " << n;
    }
    EXPECT_EQ(n, c.blocks.size()) << c.cigar;
  }
}

TEST(ReadText, CigarStringClipsAndFlagLetters) {
  // Only the soft clips count: the front three are 40, 5, 40 and the back two 2, 40, so a limit of
  // 20 finds 2 and 1. Hard-clipped bases have no stored qualities.
  std::vector<uint8_t> q{40, 5, 40, 30, 30, 30, 30, 30, 2, 40};
  Rec r("q", 0, 0, "2H3S5M2S", std::string(10, 'A'), 0, 60, "", -1, -1, &q);
  BAMRead read(r.r, nullptr, false, 0);
  std::string s;
  read.getCigarString(s);
  EXPECT_EQ(s, "2H3S5M2S");
  // The string still holds the previous text, so this also shows that it is replaced, not appended
  // to.
  cigarToString(0, nullptr, s);
  EXPECT_EQ(s, "");
  // Lengths of every width up to the largest a CIGAR word holds.
  const uint32_t words[] = {150u << 4 | 0, 1u << 4 | 1, 0xFFFFFFFu << 4 | 3, 12u << 4 | 8};
  cigarToString(4, words, s);
  EXPECT_EQ(s, "150M1I268435455N12X");
  int front = -1, back = -1;
  read.countClippedQuals(front, back, 20);
  EXPECT_EQ(front, 2);
  EXPECT_EQ(back, 1);
  // Letters run from the highest bit on the left to bit 0 on the right. 0x63 sets bits 0, 1, 5 and
  // 6, shown as p, P, R and 1; 0x80000 is bit 19, the extended 0x08 shifted by 16, and brings out
  // the longer form.
  EXPECT_EQ(readFlagText(0x63 | 0x80000), "-0------------1R---Pp");
  EXPECT_EQ(readFlagText(0x63), "-----1R---Pp");
  EXPECT_EQ(read.getContigName(), nullptr);
}
