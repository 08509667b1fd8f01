// The read cache against samtools: every 1000-base window of a deep BAM,
// read on window by window and by seeking, equals `samtools view` of that
// region; the same reads split over two inputs with different contig
// numbering come out merged in record order with translated contig ids;
// unplaced reads come in batches. Then the window edge cases, read-group
// failures and filters on small hand-made inputs.

#include "readdata/reads/read_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

#include "readdata/bam/read_cache_fixture.h"
#include "readdata/reads/flag_filter.h"
#include "readdata/reads/map_qual_filter.h"
#include "readdata/reads/read.h"
#include "test_support.h"

namespace {

using cachetest::Inputs;

// The read as one SAM line, contig ids as the cache gave them.
std::string samOf(Read* r, const InputHeader& h) {
  std::vector<std::string> names;
  for (const Contig& c : h.contigs) names.push_back(c.name);
  BamRecord rec{};
  r->toRecord(rec);
  std::string line = bamtest::samLine(rec, names);
  std::free(rec.data);
  return line;
}

std::vector<std::string> viewRegion(const std::string& bam, const std::string& contig,
                                    uint32_t begin, uint32_t end) {
  std::string out = bamtest::run("samtools view '" + bam + "' " + contig + ":" +
                                 std::to_string(begin + 1) + "-" + std::to_string(end) +
                                 " 2>/dev/null");
  std::vector<std::string> lines = bamtest::lines(out);
  return lines;
}

// What `samtools view` gives for every region of one file, from a single
// listing of the whole file: a record belongs to a region when its reference
// span (CIGAR M/D/N/=/X, at least one base) overlaps it. Asking samtools once
// per window costs a process per window; a sample of windows is still asked
// directly, which checks this rule against samtools itself.
class RegionOracle {
 public:
  explicit RegionOracle(const std::string& bam) {
    for (std::string& line : bamtest::lines(bamtest::run("samtools view '" + bam + "'"))) {
      std::vector<std::string> f;
      size_t from = 0;
      for (int k = 0; k < 6; ++k) {
        size_t tab = line.find('\t', from);
        f.push_back(line.substr(from, tab - from));
        from = tab + 1;
      }
      if (f[2] == "*") continue;
      uint64_t span = 0, n = 0;
      for (char c : f[5]) {
        if (c >= '0' && c <= '9') {
          n = n * 10 + uint64_t(c - '0');
          continue;
        }
        if (std::strchr("MDN=X", c)) span += n;
        n = 0;
      }
      const uint64_t start = std::stoull(f[3]) - 1;
      records_[f[2]].push_back({start, start + std::max<uint64_t>(span, 1), std::move(line)});
    }
  }

  std::vector<std::string> view(const std::string& contig, uint32_t begin, uint32_t end) const {
    std::vector<std::string> out;
    auto it = records_.find(contig);
    if (it == records_.end()) return out;
    for (const Rec& r : it->second)
      if (r.start < end && r.end > begin) out.push_back(r.line);
    return out;
  }

 private:
  struct Rec {
    uint64_t start, end;
    std::string line;
  };
  std::map<std::string, std::vector<Rec>> records_;
};

// Every seventh window, and the first, is also asked of samtools directly.
bool askSamtoolsToo(uint32_t w) { return w % 7000 == 0; }

std::vector<Read*> window(ReadCache& cache, uint32_t begin, uint32_t end) {
  cache.fill(begin, end);
  std::vector<Read*> out;
  cache.fetch(begin, end, 0, out);
  return out;
}

constexpr int kContigLen = 120000;

class ReadCacheOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new bamtest::TempDir;
    if (!test_support::missingTool({"samtools"}).empty()) return;  // SetUp skips
    std::string sam = cachetest::deepSam(30000, {"c1", "c2"}, kContigLen, 300, 11);
    single_ = cachetest::sortedBam(*dir_, "single", sam);

    // The same records over two inputs: the second declares an extra contig
    // c0 first (so its contig ids differ) and holds a few reads on it; one
    // record in 25 is in both inputs.
    std::string a, b;
    std::mt19937 rng(5);
    for (const std::string& line : bamtest::lines(sam)) {
      if (line.rfind("@SQ\tSN:c1", 0) == 0) {
        a += line + "\n";
        b += "@SQ\tSN:c0\tLN:5000\n" + line + "\n";
      } else if (line[0] == '@') {
        a += line + "\n";
        b += line + "\n";
      } else {
        int pick = static_cast<int>(rng() % 25);
        if (pick != 0) (pick % 2 ? a : b) += line + "\n";
        else a += line + "\n", b += line + "\n";
      }
    }
    for (int i = 0; i < 40; ++i)
      b += "z" + std::to_string(i) + "\t0\tc0\t" + std::to_string(100 * i + 1) +
           "\t60\t50M\tc2\t500\t0\t*\t*\tRG:Z:rg2\n";
    splitA_ = cachetest::sortedBam(*dir_, "a", a);
    splitB_ = cachetest::sortedBam(*dir_, "b", b);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools"); }

  static bamtest::TempDir* dir_;
  static std::string single_, splitA_, splitB_;
};
bamtest::TempDir* ReadCacheOracle::dir_ = nullptr;
std::string ReadCacheOracle::single_, ReadCacheOracle::splitA_, ReadCacheOracle::splitB_;

TEST_F(ReadCacheOracle, EveryWindowEqualsSamtoolsInFileOrder) {
  Inputs in({single_}, true);
  ReadCache cache(in.handles);
  const RegionOracle oracle(single_);
  // Moving on window by window reads on; jumping 20 kb seeks through the
  // index; a jump back restarts.
  std::vector<uint32_t> starts;
  for (uint32_t w = 0; w < kContigLen; w += 1000) starts.push_back(w);
  for (uint32_t w = 3000; w < kContigLen; w += 20000) starts.push_back(w);
  starts.push_back(500);
  for (const char* contig : {"c1", "c2"}) {
    ASSERT_NE(cache.setContig(contig), nullptr);
    for (uint32_t w : starts) {
      std::vector<std::string> got;
      for (Read* r : window(cache, w, w + 1000)) got.push_back(samOf(r, cache.header()));
      ASSERT_EQ(got, oracle.view(contig, w, w + 1000)) << contig << ":" << w;
      if (askSamtoolsToo(w)) {
        ASSERT_EQ(got, viewRegion(single_, contig, w, w + 1000)) << contig << ":" << w;
      }
    }
  }
}

TEST_F(ReadCacheOracle, TwoInputsMergeInRecordOrderWithTranslatedContigs) {
  Inputs in({splitA_, splitB_}, true);
  ReadCache cache(in.handles);
  const InputHeader& h = cache.header();
  const RegionOracle oracleA(splitA_), oracleB(splitB_);
  ASSERT_EQ(h.contigs.size(), 3u);  // c1, c2 from the first input, then c0
  EXPECT_EQ(h.tidMaps[1], (std::vector<int32_t>{1, 2, 0}));
  size_t fromB = 0;
  for (const char* contig : {"c1", "c2", "c0"}) {
    const Contig* c = cache.setContig(contig);
    ASSERT_NE(c, nullptr);
    for (uint32_t w = 0; w < c->length; w += 1000) {
      std::vector<Read*> reads = window(cache, w, w + 1000);
      // Each input's reads keep that input's order (contig ids now the
      // merged ones, which the lines name), and the merge is by position.
      std::vector<std::string> got[2];
      for (size_t k = 0; k < reads.size(); ++k) {
        got[reads[k]->inputIndex].push_back(samOf(reads[k], h));
        EXPECT_STREQ(reads[k]->getContigName(), contig);
        if (k > 0) {
          ASSERT_LE(reads[k - 1]->pos, reads[k]->pos);
        }
      }
      fromB += got[1].size();
      ASSERT_EQ(got[0], oracleA.view(contig, w, w + 1000)) << contig << ":" << w;
      ASSERT_EQ(got[1], oracleB.view(contig, w, w + 1000)) << contig << ":" << w;
      if (askSamtoolsToo(w)) {
        ASSERT_EQ(got[0], viewRegion(splitA_, contig, w, w + 1000)) << contig << ":" << w;
        ASSERT_EQ(got[1], viewRegion(splitB_, contig, w, w + 1000)) << contig << ":" << w;
      }
    }
  }
  EXPECT_GT(fromB, 10000u);
}

TEST(ReadCacheBatches, UnplacedReadsComeInBatchesWithMateContigsTranslated) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  bamtest::TempDir dir;
  std::string hdr = "@HD\tVN:1.6\tSO:coordinate\n@RG\tID:g\tSM:s\n";
  std::string a = hdr + "@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:1000\n";
  std::string b = hdr + "@SQ\tSN:c0\tLN:1000\n@SQ\tSN:c2\tLN:1000\n";
  std::string reads;
  for (int i = 0; i < 125000; ++i) reads += "u" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\tA\tI\tRG:Z:g\n";
  a += reads;
  b += reads;
  // An unplaced read whose mate lies on c0: contig id 0 in the second input
  // (c1 in the merged header), 2 once translated (c1, c2, c0).
  b += "m1\t69\t*\t0\t0\t*\tc0\t50\t0\tA\tI\tRG:Z:g\n";
  Inputs in({cachetest::sortedBam(dir, "a", a), cachetest::sortedBam(dir, "b", b)}, true);
  ReadCache cache(in.handles);
  ASSERT_EQ(cache.setContig("NO_COOR"), nullptr);
  EXPECT_EQ(cache.fillUnmapped(0), 0);
  std::vector<int64_t> batches;
  Read* mateRead = nullptr;
  int64_t n;
  do {
    n = cache.fillUnmapped(100000);
    batches.push_back(n);
    std::vector<Read*> out;
    EXPECT_EQ(cache.collect(0, out), static_cast<uint64_t>(n));
    for (Read* r : out)
      if (std::string(r->name) == "m1") {
        mateRead = r;
        EXPECT_EQ(r->mateTid, 2);
        EXPECT_EQ(r->flag & 0x8, 0);
      }
  } while (n > 0);
  EXPECT_EQ(batches, (std::vector<int64_t>{100000, 100000, 50001, 0}));
  EXPECT_NE(mateRead, nullptr);
  EXPECT_EQ(cache.processedCount(), 250001u);
}

// A small single-contig input for the edge cases.
class ReadCacheEdges : public ::testing::Test {
 protected:
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools"); }
  bamtest::TempDir dir;
  std::string bam;
  void make(const std::string& records) {
    bam = cachetest::sortedBam(dir, "e",
                               "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:10000\n"
                               "@SQ\tSN:c2\tLN:10000\n@RG\tID:g\tSM:s\n" + records);
  }
  static std::vector<std::string> names(const std::vector<Read*>& reads) {
    std::vector<std::string> out;
    for (Read* r : reads) out.push_back(r->name);
    return out;
  }
};

TEST_F(ReadCacheEdges, WindowBoundsContigChangesAndFlagMasks) {
  make("endsAt\t0\tc1\t91\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"     // [90, 100)
       "oneMore\t0\tc1\t92\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"    // [91, 101)
       "dup\t1024\tc1\t150\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"
       "noCigar\t4\tc1\t301\t0\t*\t*\t0\t0\t*\t*\tRG:Z:g\n"       // one base at 300
       "mate\t1\tc1\t401\t60\t10M\tc2\t77\t0\t*\t*\tRG:Z:g\n"
       "other\t0\tc2\t10\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n");
  Inputs in({bam}, true);
  ReadCache cache(in.handles);
  ASSERT_NE(cache.setContig("c1"), nullptr);
  cache.fill(100, 500);
  std::vector<Read*> out;
  EXPECT_EQ(cache.fetch(100, 500, 0, out), 4u);
  EXPECT_EQ(names(out), (std::vector<std::string>{"oneMore", "dup", "noCigar", "mate"}));
  EXPECT_EQ(out[3]->mateTid, 1);
  EXPECT_STREQ(out[3]->getMateContigName(), "c2");

  struct Fetch {
    uint32_t begin, end, mask;
    std::vector<std::string> names;
  } fetches[] = {
      {300, 301, 0, {"noCigar"}},
      {301, 400, 0, {}},  // the read without CIGAR counts one base only
      {100, 500, 0x400, {"oneMore", "noCigar", "mate"}},
      {100, 500, 0x4, {"oneMore", "dup", "mate"}},
      {50, 100, 0, {}},   // ends at the window start
      {500, 600, 0, {}},  // starts at the filled end
  };
  for (const Fetch& f : fetches) {
    out.clear();
    cache.fetch(f.begin, f.end, f.mask, out);
    EXPECT_EQ(names(out), f.names) << f.begin << "-" << f.end << " mask " << f.mask;
  }

  // The same contig keeps the reads; another or an unknown one empties the
  // cache.
  EXPECT_EQ(cache.setContig("c1"), &cache.header().contigs[0]);
  out.clear();
  EXPECT_EQ(cache.fetch(100, 500, 0, out), 4u);
  EXPECT_EQ(cache.setContig("nope"), nullptr);
  EXPECT_EQ(cache.setContig("c1"), &cache.header().contigs[0]);
  out.clear();
  EXPECT_EQ(cache.fetch(100, 500, 0, out), 0u);

  // A window moving back restarts from the index.
  cache.fill(200, 500);
  cache.fill(0, 120);
  out.clear();
  cache.fetch(0, 120, 0, out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"endsAt", "oneMore"}));

  // A window that moves on frees the reads it has passed.
  cache.fill(160, 500);
  out.clear();
  cache.fetch(0, 500, 0, out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"noCigar", "mate"}));
}

// The reader's check tells each read whether it holds a PG field, so a
// writer shares the read's block without looking for one: a read with a PG
// field (first, last or behind an array) must still be copied, for the
// copy drops it.
TEST_F(ReadCacheEdges, ReadsWithAPgFieldAreNotShared) {
  make("plain\t0\tc1\t11\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\tNM:i:0\n"
       "pgFirst\t0\tc1\t12\t60\t4M\t*\t0\t0\tACGT\tIIII\tPG:Z:bwa\tRG:Z:g\n"
       "pgLast\t0\tc1\t13\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\tXB:B:s,1,2\tPG:Z:bwa\n"
       "pgLower\t0\tc1\t14\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\tpg:Z:x\tXP:Z:PG\n");
  Inputs in({bam}, true);
  ReadCache cache(in.handles);
  ASSERT_NE(cache.setContig("c1"), nullptr);
  cache.fill(0, 100);
  std::vector<Read*> out;
  ASSERT_EQ(cache.fetch(0, 100, 0, out), 4u);
  const bool shared[] = {true, false, false, true};
  for (size_t i = 0; i < out.size(); ++i) {
    BamRecord view{};
    EXPECT_EQ(out[i]->recordView(view), shared[i]) << out[i]->name;
    BamRecord copy{};
    out[i]->toRecord(copy);
    EXPECT_EQ(bam_aux_find(copy, "PG"), nullptr) << out[i]->name;
    std::free(copy.data);
  }
}

// Fills alone free nothing; release frees what a fetch would (the reads
// that end at or before the window start, also one behind a read that
// stays) and leaves the others, in order, to later fetches.
TEST_F(ReadCacheEdges, ReleaseFreesThePassedReadsOnly) {
  make("long\t0\tc1\t11\t60\t400M\t*\t0\t0\t*\t*\tRG:Z:g\n"     // [10, 410)
       "short\t0\tc1\t21\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"     // [20, 30): behind "long"
       "edge\t0\tc1\t191\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"     // [190, 200)
       "noCigar\t4\tc1\t200\t0\t*\t*\t0\t0\t*\t*\tRG:Z:g\n"      // [199, 200)
       "after\t0\tc1\t201\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"    // [200, 210)
       "late\t0\tc1\t801\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n");
  Inputs in({bam}, true);
  ReadCache cache(in.handles);
  ASSERT_NE(cache.setContig("c1"), nullptr);
  cache.release();  // nothing cached yet
  EXPECT_EQ(cache.cachedCount(), 0u);
  cache.fill(0, 100);
  cache.fill(100, 300);
  cache.fill(200, 1000);
  EXPECT_EQ(cache.cachedCount(), 6u);
  cache.release();
  EXPECT_EQ(cache.cachedCount(), 3u);
  cache.release();
  EXPECT_EQ(cache.cachedCount(), 3u);
  std::vector<Read*> out;
  cache.fetch(200, 1000, 0, out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"long", "after", "late"}));
  cache.fill(900, 1000);
  cache.release();
  EXPECT_EQ(cache.cachedCount(), 0u);
}

// A caller that needs readers of its own clones the cache's inputs; each
// clone reads the file from its own position.
TEST_F(ReadCacheEdges, InputsAreTheOpenedHandlesAndCloneIntoAnotherCache) {
  make("a\t0\tc1\t11\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"
       "b\t0\tc1\t501\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n");
  Inputs in({bam}, true);
  ReadCache cache(in.handles);
  ASSERT_EQ(cache.inputs(), in.handles);
  std::vector<std::unique_ptr<BAMHandle>> clones;
  std::vector<BAMHandle*> cloned;
  for (BAMHandle* h : cache.inputs()) {
    clones.emplace_back(h->clone());
    ASSERT_NE(clones.back(), nullptr);
    clones.back()->readHeader();
    cloned.push_back(clones.back().get());
  }
  ReadCache second(cloned);
  ASSERT_NE(cache.setContig("c1"), nullptr);
  ASSERT_NE(second.setContig("c1"), nullptr);
  cache.fill(400, 600);
  second.fill(0, 600);
  std::vector<Read*> one, two;
  cache.fetch(400, 600, 0, one);
  second.fetch(0, 600, 0, two);
  EXPECT_EQ(names(one), (std::vector<std::string>{"b"}));
  EXPECT_EQ(names(two), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReadCacheEdges, StartCountsSeeEachRecordOfTheRangeOnce) {
  // Reads starting at 1000, 1500 (filtered by flag), 1999, 2000, 2500;
  // one spanning into the range from 950.
  make("span\t0\tc1\t951\t60\t100M\t*\t0\t0\t*\t*\tRG:Z:g\n"
       "a\t0\tc1\t1001\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"
       "dup\t1024\tc1\t1501\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"
       "b\t0\tc1\t2000\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"
       "c\t0\tc1\t2001\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"
       "d\t0\tc1\t2501\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n");
  Inputs in({bam}, true);
  ReadCache cache(in.handles);
  FlagFilter dropDuplicates;
  ASSERT_TRUE(dropDuplicates.parseOptions("duplicate=enable"));
  cache.setFilters({&dropDuplicates});
  cache.setContig("c1");
  // The previous shard read on past its end into [1000, 2000); counting
  // that range must still see those reads, filtered or not.
  cache.countStarts(0, 1000);
  cache.fill(0, 1000);
  cache.fill(1000, 2500);
  EXPECT_EQ(cache.startCounts(), std::vector<uint64_t>{1});
  cache.countStarts(1000, 2000);
  for (uint32_t w = 1000; w < 2000; w += 250) cache.fill(w, w + 250);
  EXPECT_EQ(cache.startCounts(), std::vector<uint64_t>{3});  // a, dup, b; not span
  std::vector<Read*> out;
  cache.fetch(1750, 2000, 0, out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"b"}));
}

TEST_F(ReadCacheEdges, EqualRecordsLeaveInInputOrder) {
  make("same\t0\tc1\t100\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n");
  std::string second = dir.file("second.bam");
  bamtest::run("cp '" + bam + "' '" + second + "' && cp '" + bam + ".bai' '" + second + ".bai'");
  for (bool swap : {false, true}) {
    Inputs in(swap ? std::vector<std::string>{second, bam} : std::vector<std::string>{bam, second},
              true);
    ReadCache cache(in.handles);
    cache.setContig("c1");
    std::vector<Read*> out = window(cache, 0, 1000);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->inputIndex, 0);
    EXPECT_EQ(out[1]->inputIndex, 1);
  }
}

TEST_F(ReadCacheEdges, ReadGroupFaultsEndTheFill) {
  struct Case {
    const char* aux;
    std::string error;
  } cases[] = {
      {"", ") has no readgroup"},
      {"\tRG:i:3", ") has no readgroup"},
      {"\tRG:Z:zz", ") has a readgroup (zz) not present in the BAM header"},
  };
  for (const Case& c : cases) {
    make(std::string("ok\t0\tc1\t10\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\nbad\t0\tc1\t20\t60\t10M\t*\t0\t0\t*\t*") +
         c.aux + "\n");
    Inputs in({bam}, true);
    ReadCache cache(in.handles);
    cache.setContig("c1");
    try {
      cache.fill(0, 1000);
      ADD_FAILURE() << "no throw for " << c.aux;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Read (bad from " + bam + c.error) << c.aux;
    }
  }
}

// Puts a copy in place of every read it is given.
class CopyFilter : public ReadFilter {
 public:
  Read* filter(Read* read) override {
    BamRecord rec{};
    read->toRecord(rec);
    auto* copy = new BAMRead(rec, read->readGroup, false, read->inputIndex);
    copy->tid = read->tid;
    std::free(rec.data);
    ++copies;
    return copy;
  }
  int copies = 0;
};

TEST_F(ReadCacheEdges, FiltersDropReplaceAndFoldFlagMasks) {
  make("low\t0\tc1\t10\t5\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"
       "dup\t1024\tc1\t20\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n"
       "good\t0\tc1\t30\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g\n");
  FlagFilter dropDups, showDups;
  ASSERT_TRUE(dropDups.parseOptions("duplicate=enable"));
  ASSERT_TRUE(showDups.parseOptions("duplicate=disable"));
  MapQualFilter mapq;
  CopyFilter copy;
  {
    Inputs in({bam}, true);
    ReadCache cache(in.handles);
    cache.setFilters({&dropDups, &mapq, &copy});
    EXPECT_EQ(cache.dropMask(), 0x400u);
    cache.setContig("c1");
    std::vector<Read*> out = window(cache, 0, 1000);
    EXPECT_EQ(names(out), std::vector<std::string>{"good"});
    EXPECT_EQ(copy.copies, 1);  // the duplicate never became a read
    EXPECT_EQ(cache.processedCount(), 3u);
  }
  {
    Inputs in({bam}, true);
    ReadCache cache(in.handles);
    cache.setFilters({&showDups});
    cache.setContig("c1");
    cache.fill(0, 1000);
    std::vector<Read*> out;
    cache.fetch(0, 1000, 0x400, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"low", "dup", "good"}));
  }
}

}  // namespace
