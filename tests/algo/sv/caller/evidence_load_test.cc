/*
 * Checks the loading of evidence lines from an indexed file into records per contig, and the small
 * steps that follow: choosing the read support and listing the contigs to work on. The loading
 * tests write a file, open it through VCFCache and call loadEvidence with a mapping quality bar
 * and an optional pool. The pool may change neither the records nor the error raised for a damaged
 * line. The later tests need no file and fill an EvidenceMap by hand.
 */
#include "algo/sv/caller/evidence_load.h"

#include <gtest/gtest.h>

#include "algo/sv/caller/sv_fixture.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

using svtest::dataLine;

TEST(EvidenceLoad, WindowsAndFilter) {
  TempDir dir;
  std::string data = svtest::evidenceFile(
      dir, "data",
      dataLine("chr1", 1000, 5, 300) +                          // 0-based 999: last of window 0
      dataLine("chr1", 1001, 5, 300) +                          // first of window 1
      dataLine("chr1", 1500, 5, 300, 'R', "ACGT", "TT", 30) +
      dataLine("chr1", 2500, 0, 0) +                            // no reads, ratio NaN
      dataLine("chr1", 2600, 0, 100) +                          // no reads, ratio infinite
      dataLine("chr1", 2700, 5, 30) +                           // mean 6: not above 6
      dataLine("chr1", 2800, 5, 31) +                           // mean 6.2
      dataLine("chr2", 10, 9, 540, 'R') +
      dataLine("chr3", 10, 9, 540));                            // not a listed contig: dropped by the sort
  VCFCache cache(data.c_str());
  SVParam params;
  EvidenceLoad load = loadEvidence(cache, svtest::contigs(), 0, evidenceMapqThreshold(params), nullptr);
  // Counts lines before the quality filter: 7 on chr1 and 1 on chr2, although only 4 of the chr1
  // records are kept.
  EXPECT_EQ(load.linesRead, 8);
  ASSERT_EQ(load.evidence.size(), 2u);
  const auto& chr1 = load.evidence.at("chr1");
  ASSERT_EQ(chr1.size(), 4u);
  EXPECT_EQ(chr1[0].pos, 1000);
  EXPECT_EQ(chr1[0].end, 1001);
  EXPECT_EQ(chr1[1].pos, 1001);
  EXPECT_EQ(chr1[2].pos, 1500);
  EXPECT_EQ(chr1[2].end, 1501);
  EXPECT_EQ(chr1[2].side, 'R');
  EXPECT_EQ(chr1[2].ref, "ACGT");
  EXPECT_EQ(chr1[2].alt, "TT");
  EXPECT_EQ(chr1[3].pos, 2800);
  EXPECT_EQ(chr1[3].readCount, 5);
  EXPECT_EQ(chr1[3].totalMapq, 31);
  EXPECT_EQ(chr1[3].depth, 30);
  EXPECT_TRUE(chr1[3].active);
  EXPECT_EQ(chr1[3].group, -1);
  EXPECT_EQ(load.evidence.at("chr2")[0].side, 'R');

  // Synthetic mode keeps every record; a given min_mapQ sets the bar.
  EXPECT_EQ(loadEvidence(cache, svtest::contigs(), 1, -1.0f, nullptr).evidence.at("chr1").size(), 7u);
  // The value takes effect only together with its given flag. Once the flag is cleared below, 61
  // is still stored, yet synthetic mode yields -1.
  params.min_mapQ = 61;
  params.min_mapQ_given = 1;
  EXPECT_EQ(evidenceMapqThreshold(params), 61.0f);
  params.min_mapQ_given = 0;
  params.syn_mode = 1;
  EXPECT_EQ(evidenceMapqThreshold(params), -1.0f);
}

TEST(EvidenceLoad, SameRecordsOnAPool) {
  TempDir dir;
  std::string lines;
  // Steps of 37 and 53 bases spread the records over several 1000-base windows, so the pooled load
  // has to put the windows back in order. The lowest possible mean is above 200 / 6 = 33, so the
  // bar of 6 drops none of them.
  for (uint32_t p = 1; p < 5000; p += 37) lines += dataLine("chr1", p, 4 + p % 3, 200 + p % 50);
  for (uint32_t p = 5; p < 3000; p += 53) lines += dataLine("chr2", p, 6, 300, 'R');
  std::string data = svtest::evidenceFile(dir, "data", lines);
  VCFCache cache(data.c_str());
  EvidenceLoad inline_ = loadEvidence(cache, svtest::contigs(), 0, 6.0f, nullptr);
  svtest::Pool pool(4);
  EvidenceLoad pooled = loadEvidence(cache, svtest::contigs(), 0, 6.0f, pool.get());
  ASSERT_EQ(inline_.evidence.size(), pooled.evidence.size());
  EXPECT_EQ(inline_.linesRead, pooled.linesRead);
  for (const auto& [name, records] : inline_.evidence) {
    const auto& other = pooled.evidence.at(name);
    ASSERT_EQ(records.size(), other.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].pos, other[i].pos);
      EXPECT_EQ(records[i].readCount, other[i].readCount);
    }
  }
}

// A damaged or repeated line of the indexed file ends the load naming the
// file, inline and on a pool, where it used to drop the record.
TEST(EvidenceLoad, DamagedAndRepeatedLinesAreRefused) {
  TempDir dir;
  const std::string good = dataLine("chr1", 1000, 5, 300) + dataLine("chr2", 10, 9, 540, 'R');
  const struct {
    const char* name;
    std::string lines;
    std::string message;
  } cases[] = {
      {"rct not a number", good + "chr1\t1200\t*\t*\t*\t*\t*\tend=1201;rct=abc;type=L;ref=A;alt=T;tmapq=6;rd=3\n",
       "Malformed rct value \"abc\" in the data line at chr1:1200 in "},
      {"a line written twice", good + dataLine("chr1", 1000, 5, 300), "Repeated data line at chr1:1000 in "},
  };
  // One pool serves both cases, so it also has to stay usable after a load on it has failed.
  svtest::Pool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = svtest::evidenceFile(dir, "damaged", c.lines);
    VCFCache cache(data.c_str());
    // The cast gives both list elements the same pointer type, without which the loop's list could
    // not be deduced. A null pointer means the inline load.
    for (thread_coop* on : {static_cast<thread_coop*>(nullptr), pool.get()})
      EXPECT_EQ(test_support::errorLineOf([&] { loadEvidence(cache, svtest::contigs(), 0, 6.0f, on); }),
                c.message + data);
  }
}

TEST(EvidenceLoad, ReadSupportThresholds) {
  // Each limit belongs to the lower step: 100000 still gives 3 and 100001 gives 5.
  const std::pair<int64_t, int32_t> cases[] = {
      {0, 3},        {100000, 3},   {100001, 5},   {1000000, 5}, {1000001, 7},
      {1500000, 7},  {1500001, 10}, {1800000, 10}, {1800001, 12}};
  for (auto [n, want] : cases) EXPECT_EQ(adaptiveMinReadSupport(n), want) << n;
  // Only -1000 here stands for "not set" and falls back to the adaptive value in the first
  // argument. Other values are taken as they are, even 0 and -999.
  EXPECT_EQ(settleMinReadSupport(5, -999), -999);
  EXPECT_EQ(settleMinReadSupport(5, -1000), 5);
  EXPECT_EQ(settleMinReadSupport(5, 0), 0);

  EvidenceMap m;
  m["a"].resize(3);
  m["a"][0].readCount = 3;
  m["a"][1].readCount = 4;
  m["b"].resize(1);
  m["b"][0].readCount = 9;
  // The comparison is strict: the record with 3 reads does not count, those with 4 and 9 do.
  EXPECT_EQ(countEvidenceAbove(m, 3), 2);
}

TEST(EvidenceLoad, WorkList) {
  EvidenceMap m;
  m["chr2"].resize(1);
  m["chrX"].resize(1);  // not a reference contig
  m["chr1"].resize(2);
  std::map<std::string, int32_t> numbers;
  std::vector<Contig> list;
  indexEvidenceContigs(svtest::contigs(), m, numbers, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].name, "chr1");
  // A contig's number is its index in the list, so the two outputs must be built in the same
  // order.
  EXPECT_EQ(numbers.at("chr1"), 0);
  EXPECT_EQ(numbers.at("chr2"), 1);
  EXPECT_EQ(numbers.count("chrX"), 0u);

  // Numbers follow the names' byte order, not the reference order.
  m["chr10"].resize(1);
  const std::vector<Contig> reference = {{"chr1", 0, 5000}, {"chr2", 0, 3000}, {"chr10", 0, 1000}};
  // Both outputs are emptied so that the second result does not mix with the first.
  numbers.clear();
  list.clear();
  indexEvidenceContigs(reference, m, numbers, list);
  ASSERT_EQ(list.size(), 3u);
  // Compared as bytes, "chr10" comes before "chr2" because '1' is less than '2' at the fourth
  // character, although the reference lists chr10 last.
  EXPECT_STREQ(list[1].name, "chr10");
  EXPECT_EQ(numbers.at("chr10"), 1);
  EXPECT_EQ(numbers.at("chr2"), 2);
}

}  // namespace
