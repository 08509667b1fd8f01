// Counting reads into recalibration cells: the counted part of a read, its
// events and their fractional errors, the skipped bases, the text table's
// quantization and the part files.

#include "algo/preprocess/qualcal/qualcal_counts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "readdata/align/input_header.h"
#include "readdata/align/record_fixture.h"
#include "readdata/reads/qualcal_table.h"
#include "readdata/reads/read.h"
#include "test_support.h"

using testfx::Rec;

using test_support::readFile;
using test_support::writeFile;

namespace {

const std::string kRef = "ACGTTGCAAGCTTAGCCATGACGTAGGCTAACGTTACGGATCCATGCAGT";

struct TestRead {
  std::string cigar;
  int pos;
  std::string bases;
  int flag = 0;
  std::vector<uint8_t> quals = {};
  int matePos = -1;
  int insertSize = 0;
};

// Counts `reads` (read group "rg", platform ILLUMINA) against kRef with the
// known sites given; returns the tables.
class Counter {
 public:
  Counter() : counts(0) {
    counts.addReadGroup("rg");
    group.id = "rg";
    group.index = 0;
  }
  void count(const std::vector<TestRead>& wanted, const QualCalCounts::SiteIntervals& sites = {}) {
    std::vector<std::unique_ptr<Rec>> recs;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<Read*> list;
    for (const TestRead& s : wanted) {
      std::vector<uint8_t> q = s.quals.empty() ? std::vector<uint8_t>(s.bases.size(), 30) : s.quals;
      recs.push_back(std::make_unique<Rec>("r", 0, s.pos, s.cigar, s.bases, s.flag, 60, "",
                                           s.matePos >= 0 ? 0 : -1, s.matePos, &q));
      reads.push_back(std::make_unique<BAMRead>(recs.back()->r, &group, false, 0));
      reads.back()->insertSize = s.insertSize;
      list.push_back(reads.back().get());
    }
    counts.countWindow(kRef.data(), 0, static_cast<uint32_t>(kRef.size()), sites, list,
                       static_cast<uint32_t>(kRef.size()), {{0, 0}});
  }
  const QualCalCounts::Cell& groupCell(int event) const {
    return counts.cellArrays[0][counts.blockStart(event)];
  }
  const QualCalCounts::Cell& qualityCell(int event, int code) const {
    return counts.cellArrays[0][counts.blockStart(event) + 1 + code];
  }
  QualCalCounts counts;
  ReadGroup group;
};

std::string ref(int from, int n) { return kRef.substr(from, n); }

std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))).string();
}

}  // namespace

TEST(QualCalCounting, CountedBasesAndSkips) {
  std::vector<uint8_t> mixed(12, 30);
  mixed[3] = 5;   // below the counting minimum
  mixed[7] = 94;  // beyond the quality cells: read-group cell only
  std::string withN = ref(10, 12);
  withN[5] = 'N';
  struct Case {
    const char* what;
    TestRead read;
    QualCalCounts::SiteIntervals sites;
    uint64_t observations;
  } cases[] = {
      {"whole read", {"12M", 10, ref(10, 12)}, {}, 12},
      {"soft clips excluded", {"2S8M2S", 10, "TT" + ref(10, 8) + "TT"}, {}, 8},
      {"low quality, N", {"12M", 10, withN, 0, mixed}, {}, 10},
      {"known site masks one base", {"12M", 10, ref(10, 12)}, {{14, 15}}, 11},
      {"site inside a deletion masks the base before it", {"6M2D6M", 10, ref(10, 6) + ref(18, 6)},
       {{16, 17}}, 11},
      {"sites beyond the read", {"12M", 10, ref(10, 12)}, {{22, 30}, {0, 10}}, 12},
      // Past the mate's end (insert 8) the bases are adaptor.
      {"adaptor cut, forward", {"12M", 10, ref(10, 12), 0x1 | 0x20, {}, 10, 8}, {}, 8},
      {"adaptor cut, reverse", {"12M", 10, ref(10, 12), 0x1 | 0x10, {}, 14, -8}, {}, 8},
      {"skipped region never counted", {"6M4N6M", 10, ref(10, 6) + ref(20, 6)}, {}, 0},
  };
  for (const Case& c : cases) {
    Counter counter;
    counter.count({c.read}, c.sites);
    uint64_t n = counter.counts.cellArrays[0] ? counter.groupCell(0).observations : 0;
    EXPECT_EQ(n, c.observations) << c.what;
  }
  Counter counter;
  counter.count({{"12M", 10, withN, 0, mixed}});
  uint64_t qualityCells = 0;
  for (int k = 0; k < 94; ++k) qualityCells += counter.qualityCell(0, k).observations;
  EXPECT_EQ(qualityCells, 9u);  // the quality-94 base counts in the group cell only
  // Without BI/BD every counted base is an insertion and deletion code 'N'.
  EXPECT_EQ(counter.qualityCell(1, 78).observations, 10u);
  EXPECT_EQ(counter.qualityCell(2, 78).observations, 10u);
}

TEST(QualCalCounting, EventsOnEitherStrand) {
  struct Case {
    const char* what;
    TestRead read;
    int event;
    bool errors;
  } cases[] = {
      // An insertion marks the base before it in sequencing order: none at
      // the start of a forward read, the next base on the reverse strand.
      {"leading insertion, forward", {"2I20M", 10, "GG" + ref(10, 20)}, 1, false},
      {"leading insertion, reverse", {"2I20M", 10, "GG" + ref(10, 20), 0x10}, 1, true},
      {"inner insertion, forward", {"10M2I10M", 10, ref(10, 10) + "GG" + ref(20, 10)}, 1, true},
      // A deletion right after the leading soft clip marks nothing.
      {"deletion after clip, forward", {"3S2D20M", 10, "TTT" + ref(12, 20)}, 2, false},
      {"deletion after clip, reverse", {"3S2D20M", 10, "TTT" + ref(12, 20), 0x10}, 2, false},
      {"inner deletion", {"10M2D10M", 10, ref(10, 10) + ref(22, 10)}, 2, true},
      {"clean read", {"20M", 10, ref(10, 20)}, 0, false},
  };
  for (const Case& c : cases) {
    Counter counter;
    counter.count({c.read});
    EXPECT_EQ(counter.groupCell(c.event).errors > 0, c.errors) << c.what;
    EXPECT_EQ(counter.groupCell(0).errors, 0) << c.what;  // no mismatch anywhere
  }
}

TEST(QualCalCounting, UncertainStretchesShareTheirEvents) {
  // Two stretches one certain base apart: that base takes the second
  // stretch's average.
  const uint8_t flags[8] = {0, 0, 1, 0, 0, 0, 0, 1};
  const int32_t uncertain[8] = {0, 1, 1, 0, 1, 1, 0, 0};
  double errors[8];
  spreadErrors(flags, uncertain, 8, errors);
  const double expected[8] = {0.25, 0.25, 0.25, 0, 0, 0, 0, 1};
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(errors[i], expected[i]) << i;
  // A stretch reaching the last base ends there.
  const uint8_t f2[4] = {0, 0, 0, 1};
  const int32_t u2[4] = {0, 0, 1, 1};
  spreadErrors(f2, u2, 4, errors);
  for (int i = 1; i < 4; ++i) EXPECT_DOUBLE_EQ(errors[i], 1.0 / 3) << i;
  EXPECT_DOUBLE_EQ(errors[0], 0);
}

TEST(QualCalCounting, MismatchErrorsAddUpToTheEvents) {
  std::string bases = ref(10, 20);
  bases[10] = bases[10] == 'A' ? 'C' : 'A';
  Counter counter;
  counter.count({{"20M", 10, bases}});
  // However BAQ spreads it, one mismatch is one error in total.
  EXPECT_NEAR(counter.groupCell(0).errorCount(), 1.0, 1e-6);
  int64_t cells = 0;
  for (int k = 0; k < 94; ++k) cells += counter.qualityCell(0, k).errors;
  EXPECT_NEAR(static_cast<double>(cells) / qualcal::kErrorScale, 1.0, 1e-5);
}

TEST(QualCalCounting, ExtremeQualitiesAndLongReads) {
  // A base quality past the alignment's emission table, at a mismatch.
  std::string bases = ref(10, 20);
  bases[5] = bases[5] == 'A' ? 'C' : 'A';
  std::vector<uint8_t> high(20, 30);
  high[5] = 120;
  high[6] = 94;
  Counter counter;
  counter.count({{"20M", 10, bases, 0, high}});
  EXPECT_EQ(counter.groupCell(0).observations, 20u);
  EXPECT_NEAR(counter.groupCell(0).errorCount(), 1.0, 1e-6);

  // A read longer than the shared 4096-letter indel-quality default.
  Counter longReads;
  longReads.counts.setMaxCycle(6000);
  std::string longRef;
  while (longRef.size() < 5000) longRef += kRef;
  longRef.resize(5000);
  Rec rec("long", 0, 0, "5000M", longRef);
  BAMRead read(rec.r, &longReads.group, false, 0);
  std::vector<Read*> list = {&read};
  longReads.counts.countWindow(longRef.data(), 0, 5000, {}, list, 5000, {{0, 0}});
  EXPECT_EQ(longReads.qualityCell(1, 78).observations, 5000u);
  EXPECT_EQ(longReads.qualityCell(2, 78).observations, 5000u);
}

// A read longer than the cycle limit stops the counting with the cycle
// message; the reads of its window before it are counted, none after it.
TEST(QualCalCounting, ReadPastTheCycleLimitStopsAfterTheReadsBeforeIt) {
  Counter counter;
  counter.counts.setMaxCycle(25);
  std::string mismatch = ref(0, 20);
  mismatch[7] = mismatch[7] == 'A' ? 'C' : 'A';
  std::string what;
  {
    std::vector<std::unique_ptr<Rec>> recs;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<Read*> list;
    auto add = [&](int pos, const std::string& cigar, const std::string& bases) {
      recs.push_back(std::make_unique<Rec>("r", 0, pos, cigar, bases));
      reads.push_back(std::make_unique<BAMRead>(recs.back()->r, &counter.group, false, 0));
      list.push_back(reads.back().get());
    };
    add(0, "20M", mismatch);
    add(2, "20M", ref(2, 20));
    add(4, "30M", ref(4, 30));  // 30 cycles
    add(6, "20M", ref(6, 20));
    what = test_support::errorOf([&] {
      counter.counts.countWindow(kRef.data(), 0, static_cast<uint32_t>(kRef.size()), {}, list,
                                 static_cast<uint32_t>(kRef.size()), {{0, 0}});
    });
  }
  EXPECT_NE(what.find("Error: cycle 30 exceeding the maximum allowed: 25"), std::string::npos) << what;
  EXPECT_EQ(counter.groupCell(0).observations, 40u);
  EXPECT_NEAR(counter.groupCell(0).errorCount(), 1.0, 1e-6);
}

TEST(QualCalCounting, CycleLimitOptions) {
  QualCalCounts counts;
  std::string limit = std::to_string(counts.maxCycleLimit());
  EXPECT_EQ(test_support::errorOf([&] { counts.setMaxCycle(0); }),
            "QualCal: cycle_val_max val 0 is out of range [1, " + limit + "]");
  EXPECT_NE(test_support::errorOf([&] { counts.setMaxCycle(counts.maxCycleLimit() + 1); }), "");
  counts.setMaxCycle(1000);
  EXPECT_EQ(counts.cycleWidth(), 2002);
  EXPECT_EQ(counts.cellsPerReadGroup, 3 * 95 + 94 * (17 + 65 + 65) + 3 * 2002 * 94);
}

TEST(QualCalTableText, EmptyTablesQuantizeAndLoad) {
  QualCalCounts counts;
  std::string text;
  counts.writeTableText(text);
  // Every merge penalty is 0: the lowest pair merges 78 times.
  for (int q = 0; q <= 93; ++q) {
    std::string row = std::to_string(q) + "\t0\t" + std::to_string(q <= 78 ? 93 : q) + "\n";
    EXPECT_NE(text.find("\n" + row), std::string::npos) << q;
  }
  EXPECT_NE(text.find("#:KORVANTA_QCAL_TABLE:6:0\n#:KORVANTA_QCAL_TABLE:RecalTable0:\n"),
            std::string::npos);
  const std::string path = tempPath("qualcal_empty");
  writeFile(path, text);
  QualCalTable table(path, false);
  EXPECT_EQ(stderrOf([&] { table.load(); }), "");
  std::filesystem::remove(path);
}

TEST(QualCalTableText, NoQualityCellMeansNoNan) {
  // Insertion codes above 93 count in the read-group cell only: the
  // group's estimated reported quality has no quality cell to come from.
  Counter counter;
  std::string bi = testfx::auxZ("BI", std::string(20, '~'));
  Rec rec("r", 0, 10, "20M", ref(10, 20), 0, 60, bi);
  BAMRead read(rec.r, &counter.group, false, 0);
  std::vector<Read*> list = {&read};
  counter.counts.countWindow(kRef.data(), 0, static_cast<uint32_t>(kRef.size()), {}, list,
                             static_cast<uint32_t>(kRef.size()), {{0, 0}});
  std::string text;
  counter.counts.writeTableText(text);
  EXPECT_EQ(text.find("nan"), std::string::npos);
  EXPECT_NE(text.find("\nrg\tI\t60.0000\t60.0000\t20\t0.00\n"), std::string::npos) << text;
}

TEST(QualCalTableText, FailedWritesAreReported) {
  Counter counter;
  counter.count({{"20M", 10, ref(10, 20)}});
  for (bool part : {false, true})
    EXPECT_EQ(test_support::errorOf([&] { counter.counts.writeTable("/dev/full", part); }),
              "QualCal: failed to write table file /dev/full, No space left on device");
}

TEST(QualCalTableText, IndelRowsShowPhredAndReload) {
  Counter counter;
  counter.count({{"20M", 10, ref(10, 20)}, {"10M2D10M", 10, ref(10, 10) + ref(22, 10)}});
  std::string text;
  counter.counts.writeTableText(text);
  EXPECT_NE(text.find("\nrg\t45\tI\t"), std::string::npos);
  EXPECT_NE(text.find("\nrg\t45\tD\t"), std::string::npos);
  std::string again;
  counter.counts.writeTableText(again);
  EXPECT_EQ(text, again);
  const std::string path = tempPath("qualcal_written");
  writeFile(path, text);
  QualCalTable table(path, false);
  EXPECT_EQ(stderrOf([&] { table.load(); }), "");
  EXPECT_EQ(table.readGroupIndex("rg"), 0);
  std::filesystem::remove(path);
}

// A written part read into fresh tables is written again byte for byte,
// as a part and as the text table.
TEST(QualCalPartFiles, ReloadedPartIsRewrittenByteIdentically) {
  const std::string part = tempPath("qualcal_first_part"), again = tempPath("qualcal_again");
  Counter counter;
  counter.counts.setMaxCycle(60);
  counter.count({{"20M", 10, ref(10, 20)}, {"10M2D10M", 10, ref(10, 10) + ref(22, 10)},
                 {"5S15M", 3, "GGGGG" + ref(3, 10) + "C" + ref(14, 4), 16}});
  counter.counts.writeTable(part, true);
  std::string text;
  counter.counts.writeTableText(text);
  QualCalCounts reloaded;
  auto arrays = reloaded.readPartFile(part);
  reloaded.addArrays(arrays);
  reloaded.writeTable(again, true);
  EXPECT_EQ(readFile(again), readFile(part));
  std::string rewritten;
  reloaded.writeTableText(rewritten);
  EXPECT_EQ(rewritten, text);
  EXPECT_NE(text.find("maximum_cycle_value\t60\n"), std::string::npos);
  std::filesystem::remove(part);
  std::filesystem::remove(again);
}

TEST(QualCalPartFiles, AddByNameAndRefuseBadParts) {
  const std::string part = tempPath("qualcal_part");
  Counter counter;
  counter.count({{"20M", 10, ref(10, 20)}, {"10M2D10M", 10, ref(10, 10) + ref(22, 10)}});
  counter.counts.writeTable(part, true);
  const QualCalCounts::Cell& d = counter.groupCell(2);

  // The merging tables know another group first: slots match by name.
  QualCalCounts merged;
  merged.addReadGroup("other");
  for (int i = 0; i < 2; ++i) {
    auto arrays = merged.readPartFile(part);
    merged.addArrays(arrays);
  }
  ASSERT_EQ(merged.readGroupNames, (std::vector<std::string>{"other", "rg"}));
  EXPECT_FALSE(merged.cellArrays[0]);
  const QualCalCounts::Cell& twice = merged.cellArrays[1][merged.blockStart(2)];
  EXPECT_EQ(twice.observations, 2 * d.observations);
  EXPECT_EQ(twice.errors, 2 * d.errors);

  // A cut part.
  std::string bytes = readFile(part);
  writeFile(part, bytes.substr(0, bytes.size() - 10));
  QualCalCounts cutInto;
  std::string what;
  std::string err = stderrOf([&] { what = test_support::errorOf([&] { cutInto.readPartFile(part); }); });
  EXPECT_EQ(err, "File " + part + " terminated unexpectedly\n");
  EXPECT_EQ(what, "QualCal: failed to read part file " + part);

  // A part of another cycle layout than the tables already hold.
  QualCalCounts wide;
  wide.setMaxCycle(600);
  wide.addReadGroup("rg");
  wide.cellArrays[0] = std::make_unique<QualCalCounts::Cell[]>(wide.cellsPerReadGroup);
  writeFile(part, bytes);
  err = stderrOf([&] { what = test_support::errorOf([&] { wide.readPartFile(part); }); });
  EXPECT_EQ(err, "Error: part file " + part + " has another layout than the tables it is added to\n");
  EXPECT_EQ(what, "QualCal: failed to read part file " + part);

  // A negative slot count is refused before anything is allocated.
  std::string negative = bytes;
  QualCalCounts probe;
  std::string head;
  probe.writeTable(part, true);  // no slots: the count precedes the 4 bytes of the checksum
  head = readFile(part);
  int32_t minusOne = -1;
  head.replace(head.size() - 8, 4, reinterpret_cast<const char*>(&minusOne), 4);
  writeFile(part, head);
  err = stderrOf([&] { what = test_support::errorOf([&] { probe.readPartFile(part); }); });
  EXPECT_EQ(err, "Error: part file " + part + " is malformed\n");
  std::filesystem::remove(part);
}

// A part compressed after its run, or cut inside its part line, is named
// for what it is before the merge takes it for a part without a stamp.
TEST(QualCalPartFiles, ACompressedPartOrACutPartLineIsNamedAsSuch) {
  const std::string part = tempPath("qualcal_stamped_part");
  Counter counter;
  counter.count({{"20M", 10, ref(10, 20)}});
  const std::string stamp = "##korvantaPart=algo=QualCal reference=0123456789abcdef regions=0/c1:1-100\n";
  counter.counts.writeTable(part, true, stamp);
  const std::string bytes = readFile(part);
  EXPECT_TRUE(readQualCalPartStamp(part).stamped);
  const std::string named = "QualCal: partial file " + part;
  // A gzip member's first bytes; with the extra field of a block-gzip block.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::string blockGzip("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00\x42\x43\x02\x00\x1b\x00", 18);
  const std::pair<std::string, std::string> cases[] = {
      {bytes.substr(0, 40), named + " is cut short inside its part line"},
      {gzip + bytes, named + " is gzip-compressed; this merge reads its parts uncompressed, as their runs wrote them: "
                             "decompress it"},
      {blockGzip + bytes, named + " is block-gzip compressed; this merge reads its parts uncompressed, as their runs "
                                  "wrote them: decompress it"},
      {std::string("\xfd" "7zXZ\0", 6) + bytes, named + " is xz-compressed; decompress it"},
  };
  for (const auto& [content, error] : cases) {
    writeFile(part, content);
    EXPECT_EQ(test_support::errorOf([&] { readQualCalPartStamp(part); }), error);
  }
  std::filesystem::remove(part);
}

// Counts have no redundancy: a changed byte among the cells, or bytes after
// the end, would be added as plausible counts. The checksum refuses them.
TEST(QualCalPartFiles, DamagedCellsAndTrailingBytesAreRefused) {
  const std::string part = tempPath("qualcal_damaged_part");
  Counter counter;
  counter.count({{"20M", 10, ref(10, 20)}, {"10M2D10M", 10, ref(10, 10) + ref(22, 10)}});
  counter.counts.writeTable(part, true);
  const std::string bytes = readFile(part);
  // The observations of the group's cell of deletions; the cells are the
  // last bytes before the 4 of the checksum.
  const size_t cells = bytes.size() - 4 - sizeof(QualCalCounts::Cell) * counter.counts.cellsPerReadGroup;
  const size_t observations = cells + sizeof(QualCalCounts::Cell) * counter.counts.blockStart(2) +
                              offsetof(QualCalCounts::Cell, observations);
  ASSERT_NE(counter.groupCell(2).observations, 0u);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = bytes, lastFlipped = bytes;
  flipped[observations] ^= 0x01;
  lastFlipped[bytes.size() - 5] ^= 0x40;
  for (const Case& c : {Case{"a count one off", flipped}, Case{"the last cell byte", lastFlipped},
                        Case{"bytes after the end", bytes + std::string(8, '\0')}}) {
    writeFile(part, c.bytes);
    QualCalCounts into;
    std::string what;
    const std::string err = stderrOf([&] { what = test_support::errorOf([&] { into.readPartFile(part); }); });
    EXPECT_EQ(err, "Error: part file " + part + " is damaged: its checksum does not match its bytes\n") << c.what;
    EXPECT_EQ(what, "QualCal: failed to read part file " + part) << c.what;
  }
  // A stamped part always carries its checksum: with two pieces of its
  // layout swapped it is named as damaged, not as a part of another layout.
  const std::string stamp = "##korvantaPart=algo=QualCal reference=0123456789abcdef regions=0/c1:1-100\n";
  counter.counts.writeTable(part, true, stamp);
  std::string moved = readFile(part);
  size_t at = stamp.size();
  while (moved.compare(at, 8, moved, at + 8, 8) == 0) at += 4;
  std::swap_ranges(moved.begin() + long(at), moved.begin() + long(at + 8), moved.begin() + long(at + 8));
  for (const bool fresh : {true, false}) {
    writeFile(part, bytes);
    QualCalCounts into;
    if (!fresh) into.readPartFile(part);
    writeFile(part, moved);
    std::string what;
    const std::string err = stderrOf([&] { what = test_support::errorOf([&] { into.readPartFile(part); }); });
    EXPECT_EQ(err, "Error: part file " + part + " is damaged: its checksum does not match its bytes\n") << fresh;
    EXPECT_EQ(what, "QualCal: failed to read part file " + part) << fresh;
  }
  // The plain layout without the checksum reads as the counts it holds;
  // a checksum cut short is a cut part.
  writeFile(part, bytes);
  QualCalCounts whole;
  const size_t slots = whole.readPartFile(part).size();
  writeFile(part, bytes.substr(0, bytes.size() - 4));
  QualCalCounts plain;
  EXPECT_EQ(plain.readPartFile(part).size(), slots);
  writeFile(part, bytes.substr(0, bytes.size() - 2));
  QualCalCounts cut;
  const std::string err = stderrOf([&] { test_support::errorOf([&] { cut.readPartFile(part); }); });
  EXPECT_EQ(err, "File " + part + " terminated unexpectedly\n");
  std::filesystem::remove(part);
}
