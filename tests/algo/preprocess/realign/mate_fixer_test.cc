// The realigner's way out: output order, mate fixing of moved reads,
// reads held until their order is settled, shard ownership and the refusal
// of a read that arrives too late.

#include "algo/preprocess/realign/mate_fixer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/realign/realign_fixture.h"

using namespace realigntest;

namespace {

struct Written {
  std::string name;
  int32_t pos, matePos, insertSize;
  uint16_t bin;
  std::string mc;  // "" none
  int mq;          // -1 none
  bool pg;
};

class FixerTest : public ::testing::Test {
 protected:
  FixerTest()
      : fixer([this](const BamRecord& r, const RecordOrigin&) {
          const uint8_t* mc = bam_aux_find(r, "MC");
          const uint8_t* mq = bam_aux_find(r, "MQ");
          out.push_back({bam_record_name(r), r.pos, r.matePos, r.insertSize, r.bin,
                         mc ? bam_aux_to_string(mc) : "", mq ? bam_aux_to_int(mq) : -1,
                         bam_aux_find(r, "PG") != nullptr});
        }, 3000, 200, 150000) {
    fixer.reset("chr1", 0, 100000, 0);
  }

  static std::unique_ptr<BufferedRead> entry(const ReadSpec& s, bool pg = false) {
    auto read = makeRead(s);
    BamRecordPtr rec(bam_record_dup(read->getRecord()));
    if (pg) bam_aux_add_tag(*rec, "PG", 'Z', 2, "x");
    return std::make_unique<BufferedRead>(std::move(rec), false);
  }
  void add(const ReadSpec& s, bool canFlush = true, bool pg = false) { fixer.addRead(entry(s, pg), canFlush); }
  const Written& find(const std::string& name, uint16_t /*unused*/ = 0) {
    for (const Written& w : out)
      if (w.name == name) return w;
    throw std::runtime_error("not written: " + name);
  }

  std::vector<Written> out;
  RealignMateFixer fixer;
};

TEST_F(FixerTest, InsertSizesFromFivePrimeEnds) {
  // First to arrive has its 5' end at 100, the second at 250 (reverse,
  // 50M at 201).
  add({.name = "a", .cigar = "50M", .pos = 100, .flag = 0x1 | 0x20, .mateTid = 0, .matePos = 900, .insertSize = 5});
  add({.name = "a", .cigar = "50M", .pos = 201, .flag = 0x1 | 0x10, .mateTid = 0, .matePos = 900, .insertSize = -5});
  // Exchanged: the first to arrive has its 5' end at 1250, the second at
  // 1100.
  add({.name = "b", .cigar = "50M", .pos = 1201, .flag = 0x1 | 0x10, .mateTid = 0, .matePos = 1, .insertSize = 5});
  add({.name = "b", .cigar = "50M", .pos = 1100, .flag = 0x1 | 0x20, .mateTid = 0, .matePos = 1, .insertSize = -5});
  fixer.flushAtShardEnd();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].insertSize, 151);
  EXPECT_EQ(out[1].insertSize, -151);
  EXPECT_EQ(out[0].matePos, 201);
  EXPECT_EQ(out[1].matePos, 100);
  EXPECT_EQ(out[0].mc, "50M");
  EXPECT_EQ(out[0].mq, 60);
  EXPECT_EQ(out[2].pos, 1100);
  EXPECT_EQ(out[2].insertSize, 151);   // arrived second
  EXPECT_EQ(out[3].insertSize, -151);  // arrived first
}

TEST_F(FixerTest, UnmappedMateMovesToItsMappedMate) {
  // The unmapped read is placed at 500; its mapped mate comes at 520.
  add({.name = "u", .cigar = "", .seq = "ACGTACGTAC", .pos = 500, .flag = 0x1 | 0x4 | 0x80,
       .mateTid = 0, .matePos = 500});
  add({.name = "z", .cigar = "10M", .pos = 510});
  add({.name = "u", .cigar = "30M", .pos = 520, .flag = 0x1 | 0x8 | 0x40, .mapq = 50,
       .mateTid = 0, .matePos = 500});
  fixer.flushAtShardEnd();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "z");  // the unmapped read now sorts after it
  const Written& unmappedRead = out[1].mc.empty() ? out[2] : out[1];
  const Written& mappedRead = out[1].mc.empty() ? out[1] : out[2];
  EXPECT_EQ(unmappedRead.pos, 520);
  EXPECT_EQ(unmappedRead.matePos, 520);
  EXPECT_EQ(unmappedRead.mc, "30M");
  EXPECT_EQ(unmappedRead.mq, 50);
  EXPECT_EQ(unmappedRead.bin, bam_reg2bin(520, 521));
  EXPECT_EQ(mappedRead.matePos, 520);
  EXPECT_EQ(mappedRead.insertSize, 0);
  EXPECT_EQ(mappedRead.mq, -1);
  EXPECT_EQ(mappedRead.mc, "");
}

TEST_F(FixerTest, PairsLeftUnmatched) {
  struct Case {
    const char* what;
    ReadSpec first, second;
  };
  const Case cases[] = {
      {"insert size 3001", {.name = "i", .pos = 100, .flag = 0x1, .mateTid = 0, .matePos = 3091, .insertSize = 3001},
       {.name = "i", .pos = 150, .flag = 0x1 | 0x10, .mateTid = 0, .matePos = 100, .insertSize = -3001}},
      {"mates on other contigs", {.name = "c", .pos = 200, .flag = 0x1, .mateTid = 1, .matePos = 150},
       {.name = "c", .pos = 250, .flag = 0x1, .mateTid = 1, .matePos = 200}},
      {"secondary", {.name = "s", .pos = 300, .flag = 0x1 | 0x100, .mateTid = 0, .matePos = 350},
       {.name = "s", .pos = 350, .flag = 0x1 | 0x100, .mateTid = 0, .matePos = 300}},
  };
  for (const Case& c : cases) {
    add(c.first);
    add(c.second);
  }
  fixer.flushAtShardEnd();
  ASSERT_EQ(out.size(), 6u);
  for (const Written& w : out) {
    EXPECT_EQ(w.mc, "") << w.name;  // nothing was fixed
    EXPECT_EQ(w.mq, -1) << w.name;
  }
  EXPECT_EQ(out[0].insertSize, 3001);
}

TEST_F(FixerTest, ShardOwnershipPgAndLateReads) {
  fixer.reset("chr1", 1000, 2000, 0);
  add({.name = "before", .pos = 999}, true, true);
  add({.name = "inside", .pos = 1000}, true, true);
  add({.name = "after", .pos = 2000});
  fixer.flushAtShardEnd();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "inside");
  EXPECT_FALSE(out[0].pg);

  // A read below the watermark cannot be written in order: an error that
  // names it, never a silent drop.
  fixer.reset("chr1", 0, 100000, 5000);
  try {
    add({.name = "late", .pos = 4999});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("late at chr1:5000"), std::string::npos) << e.what();
  }
}

TEST_F(FixerTest, EmissionHoldsReadsWithinReach) {
  // Every 1000th read checks the front: reads more than 400 before the
  // newest leave; a pair member whose mate may still come waits.
  add({.name = "waits", .pos = 0, .flag = 0x1, .mateTid = 0, .matePos = 1500, .insertSize = 1600});
  for (int i = 0; i < 998; ++i) add({.name = "f" + std::to_string(i), .pos = 1 + i});
  add({.name = "newest", .pos = 1200});  // the 1000th read
  EXPECT_TRUE(out.empty());  // the front waits for its mate at 1500
  EXPECT_EQ(fixer.watermark, 0u);
  fixer.reset("chr1", 0, 100000, 0);
  out.clear();
  for (int i = 0; i < 999; ++i) add({.name = "g" + std::to_string(i), .pos = i});
  add({.name = "newest", .pos = 1400});  // reads up to 999 leave, the rest wait
  EXPECT_EQ(out.size(), 999u);
  EXPECT_EQ(fixer.watermark, 998u);
  EXPECT_THROW(add({.name = "late", .pos = 997}), std::runtime_error);
}

TEST(FixerMateTags, OldFieldsGoAndNewOnesFollowTheRest) {
  // The first MC, MQ and PG leave, wherever they stand (a second MC stays);
  // the new MC and MQ come last, in that order.
  std::vector<std::string> fields;
  RealignMateFixer fixer(
      [&](const BamRecord& r, const RecordOrigin&) {
        std::vector<uint8_t*> list;
        bam_aux_list(r, list);
        std::string text;
        char field[256];
        for (uint8_t* f : list) {
          bam_aux_format(field, sizeof field, f);
          text += std::string(text.empty() ? "" : " ") + field;
        }
        fields.push_back(text);
      },
      3000, 200, 150000);
  fixer.reset("chr1", 0, 100000, 0);
  auto first = makeRead({.name = "p", .cigar = "10M", .pos = 100, .flag = 0x1 | 0x20, .mateTid = 0, .matePos = 200});
  BamRecordPtr rec(bam_record_dup(first->getRecord()));
  const int32_t xx = 7;
  const uint8_t oldMq = 5;
  bam_aux_add_tag(*rec, "PG", 'Z', 2, "x");
  bam_aux_add_tag(*rec, "MC", 'Z', 3, "9M");
  bam_aux_add_tag(*rec, "XX", 'i', 4, &xx);
  bam_aux_add_tag(*rec, "MQ", 'C', 1, &oldMq);
  bam_aux_add_tag(*rec, "MC", 'Z', 3, "8M");
  fixer.addRead(std::make_unique<BufferedRead>(std::move(rec), false), true);
  auto second = makeRead({.name = "p", .cigar = "20M", .pos = 200, .flag = 0x1 | 0x10, .mapq = 40, .mateTid = 0, .matePos = 100});
  fixer.addRead(std::make_unique<BufferedRead>(BamRecordPtr(bam_record_dup(second->getRecord())), false), true);
  fixer.flushAtShardEnd();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], "XX:i:7 MC:Z:8M MC:Z:20M MQ:i:40");
  EXPECT_EQ(fields[1], "MC:Z:10M MQ:i:60");
}

TEST(FixerFullWriteOut, FlushesWhenFullAndRecordsWhere) {
  std::vector<int32_t> positions;
  RealignMateFixer fixer([&](const BamRecord& r, const RecordOrigin&) { positions.push_back(r.pos); }, 3000, 200, 3);
  fixer.reset("chr1", 0, 100000, 0);
  for (int32_t p : {10, 30, 20}) {
    auto read = makeRead({.pos = p});
    fixer.addRead(std::make_unique<BufferedRead>(BamRecordPtr(bam_record_dup(read->getRecord())), false), true);
  }
  EXPECT_EQ(fixer.lastFlushPosition, -1);
  auto read = makeRead({.pos = 40});
  // Not while a target's reads are added.
  fixer.addRead(std::make_unique<BufferedRead>(BamRecordPtr(bam_record_dup(read->getRecord())), false), false);
  EXPECT_TRUE(positions.empty());
  auto next = makeRead({.pos = 50});
  fixer.addRead(std::make_unique<BufferedRead>(BamRecordPtr(bam_record_dup(next->getRecord())), true), true);
  EXPECT_EQ(positions, (std::vector<int32_t>{10, 20, 30, 40}));
  EXPECT_EQ(fixer.lastFlushPosition, 40);
}

}  // namespace
