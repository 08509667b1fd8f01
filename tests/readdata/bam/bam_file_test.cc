// BAM file access checked against samtools as the oracle: every record,
// region queries through both indexes, index building, index errors, and
// damaged files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_index_builder.h"

using bamtest::lines;
using bamtest::run;
using bamtest::samLine;

namespace {

using test_support::errorOf;

// The position in the result is the tid, which is how samLine turns a record's contig number back
// into a name.
std::vector<std::string> contigNames(const BamHeader* h) {
  return std::vector<std::string>(h->targetNames, h->targetNames + h->targetCount);
}

// Every record of a file, read sequentially, as SAM lines.
std::vector<std::string> readAll(const std::string& path) {
  // The order is fixed: open, then the header, then records. The header gives the names samLine
  // needs and leaves the stream at the first record.
  BAMImpl bam(path);
  bam.open("r");
  bam.readHeader();
  std::vector<std::string> names = contigNames(bam.header);
  std::vector<std::string> out;
  // Starts null, and readRecord fills it in. The guard below therefore holds the address of r and
  // not its value, and it frees the record also when readRecord throws, as it does for the damaged
  // files further down.
  BamRecord* r = nullptr;
  std::unique_ptr<BamRecord*, void (*)(BamRecord**)> freeRecord(
      &r, [](BamRecord** p) { bam_record_destroy(*p); });
  while (bam.readRecord(&r) > 0) out.push_back(samLine(*r, names));
  return out;
}

// Records of one region through a cursor over an opened handle.
std::vector<std::string> fetch(BAMHandle& h, BAMHandle::FetchState& fs, int tid, int beg, int end,
                               int minStart = -1) {
  // With minStart at -1 a read that merely reaches into the region counts, as it does for
  // samtools. Passing beg instead drops the reads that start before the region, which is how
  // adjoining windows avoid giving one read twice.
  std::vector<std::string> names = contigNames(h.header);
  std::vector<std::string> out;
  // seek already loads the first record, so the loop tests fs.record before it advances. A null
  // record means that the region is used up, or had no reads at all.
  fs.seek(tid, beg, end, minStart);
  while (fs.record) {
    out.push_back(samLine(*fs.record, names));
    fs.advance();
  }
  return out;
}

// Shares two indexed BAM files, small and large, among the tests of the suite. They are made once,
// as generating and sorting the large one costs the most, so a test must not change them: those
// that need another index or damaged content work on a copy under a name of their own in dir.
class BamFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new bamtest::TempDir;
    // Leaves small and large empty. That does no harm, because SetUp runs the same check before
    // each test and skips it.
    if (!test_support::missingTool({"samtools", "bgzip"}).empty()) return;  // SetUp skips
    small = dir->file("small.bam");
    bamtest::samToBam(std::string(KORV_TEST_DATA) + "/reads_small.sam", small, true);
    std::string sam = dir->file("large.sam");
    // Sanitizers slow the run, so such a build gets a quarter of the records.
    bamtest::generateSam(sam, kSanitizedBuild ? 10000 : 40000);
    large = dir->file("large.bam");
    bamtest::samToBam(sam, large, true);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip"); }
  static bamtest::TempDir* dir;
  static std::string small, large;
};
bamtest::TempDir* BamFiles::dir = nullptr;
std::string BamFiles::small, BamFiles::large;

// One range in two notations. The text counts from 1 and includes both ends; beg and end count
// from 0 and exclude the end. So the start drops by one and the end stays: chr1:100-100 becomes
// 99, 100. A tid of -1 with 0, 0 asks for the unplaced reads.
struct Region {
  const char* text;  // samtools region; "*" for the unplaced reads
  int tid, beg, end;
};

}  // namespace

// Compares the count before the lines, so that got[i] and expect[i] both exist. The ASSERT in the
// loop stops at the first difference, which keeps one shifted record from reporting thousands of
// lines.
TEST_F(BamFiles, EveryRecordMatchesTheOracle) {
  for (const std::string& path : {small, large}) {
    std::vector<std::string> expect = lines(run("samtools view '" + path + "'"));
    std::vector<std::string> got = readAll(path);
    ASSERT_EQ(got.size(), expect.size()) << path;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expect[i]) << path << " record " << i;
  }
  BAMImpl bam(small);
  bam.open("r");
  bam.readHeader();
  // Without --no-PG samtools would add a @PG line for this very command, which the text stored in
  // the file does not have.
  EXPECT_EQ(std::string(bam.header->text), run("samtools view --no-PG -H '" + small + "'"));
  EXPECT_EQ(bam.header->targetCount, 2);
  EXPECT_EQ(bam.header->targetLengths[1], 50000u);
  // Header only, then the end of the stream.
  BAMImpl empty(dir->file("empty.bam"));
  // Creating the file after the object is fine: the constructor takes just the path, and the file
  // has to exist by the time of open. With -H the output has a header and no records.
  bamtest::run("samtools view -b -H -o '" + dir->file("empty.bam") + "' '" + small + "'");
  empty.open("r");
  empty.readHeader();
  BamRecord* r = nullptr;
  // 0 is the regular end of the stream. Damage is thrown instead, so the two cannot be confused.
  EXPECT_EQ(empty.readRecord(&r), 0);
  bam_record_destroy(r);
}

// Runs each region through two indexes of the same file, the .bai from samtools and one made by
// BamIndex. Both must lead to the reads that samtools lists, in the same order.
TEST_F(BamFiles, RegionQueriesMatchTheOracleThroughBothIndexes) {
  // Several ranges touch the limits of the 16384-base windows of a .bai's linear index:
  // chr1:16384-16384 is the last base of the first window, chr1:16385-16390 starts the second.
  // Others run past a contig or lie wholly beyond it, as chr2:50001-90000 does with chr2 being
  // 50000 long.
  const Region smallRegions[] = {
      {"chr1", 0, 0, 100000},        {"chr1:1-99", 0, 0, 99},       {"chr1:100-100", 0, 99, 100},
      {"chr1:110-199", 0, 109, 199}, {"chr1:301-301", 0, 300, 301}, {"chr1:300-302", 0, 299, 302},
      {"chr1:16384-16384", 0, 16383, 16384}, {"chr1:16385-16390", 0, 16384, 16390},
      {"chr1:32768-32780", 0, 32767, 32780}, {"chr1:50000-70000", 0, 49999, 70000},
      {"chr1:50001-50001", 0, 50000, 50001}, {"chr1:55000-56000", 0, 54999, 56000},
      {"chr2", 1, 0, 50000},         {"chr2:49995-60000", 1, 49994, 60000},
      {"chr2:50001-90000", 1, 50000, 90000}, {"*", -1, 0, 0},
  };
  // The same kinds of limits with many more reads: c1:16384-16385 takes one base on either side of
  // a window limit, and c2:65536-131072 begins one base before such a limit and ends on that of a
  // 128 kb bin.
  const Region largeRegions[] = {
      {"c1", 0, 0, 500000},          {"c2", 1, 0, 500000},          {"c3", 2, 0, 500000},
      {"c1:1-16384", 0, 0, 16384},   {"c1:16384-16385", 0, 16383, 16385},
      {"c1:16385-32768", 0, 16384, 32768}, {"c2:100000-100001", 1, 99999, 100001},
      {"c2:65536-131072", 1, 65535, 131072}, {"c3:250000-250100", 2, 249999, 250100},
      {"c3:460000-499999", 2, 459999, 499999}, {"c3:499990-900000", 2, 499989, 900000},
      {"c1:480000-480000", 0, 479999, 480000}, {"c2:1-1", 1, 0, 1}, {"*", -1, 0, 0},
  };
  struct File {
    std::string path;
    const Region* regions;
    size_t n;
  } files[] = {{small, smallRegions, std::size(smallRegions)},
               {large, largeRegions, std::size(largeRegions)}};
  for (const File& f : files) {
    // Our own index of the same file, next to the oracle's.
    std::string ours = f.path + ".ours.bai";
    {
      // Mode "0" does not build by itself, so build and save are called here. save takes the full
      // index path, which leaves the .bai from samtools in place for the other pass.
      BamIndex built(f.path, "0");
      built.build(f.path);
      built.save(ours);
    }
    for (int which = 0; which < 2; ++which) {
      BAMImpl bam(f.path);
      bam.open("r");
      bam.readHeader();
      auto* idx = new BamIndex(f.path, "0");
      if (which == 0) {
        idx->load(f.path);
      } else {
        // load takes the path of a BAM and derives the index name from it. To make it pick up our
        // index, the index is copied to tmp.bam.bai and tmp.bam is named, though no such BAM is
        // written here: in this mode load needs the index file alone.
        std::filesystem::copy_file(ours, dir->file("tmp.bam.bai"),
                                   std::filesystem::copy_options::overwrite_existing);
        idx->load(dir->file("tmp.bam"));
      }
      // Has to come before the first seek of a cursor, since a region seek on a handle without an
      // index ends in an error.
      bam.setIndex(idx);
      for (size_t i = 0; i < f.n; ++i) {
        const Region& rg = f.regions[i];
        // A new cursor for each region, so that no answer depends on where the region before it
        // left off. Reuse of one cursor is the subject of the next test.
        std::unique_ptr<BAMHandle::FetchState> fs(fetchStateFactories().at("BAM")(&bam));
        std::vector<std::string> expect =
            lines(run("samtools view '" + f.path + "' '" + rg.text + "'"));
        EXPECT_EQ(fetch(bam, *fs, rg.tid, rg.beg, rg.end), expect)
            << f.path << " " << rg.text << (which ? " (our index)" : " (oracle index)");
      }
    }
  }
}

// One cursor is used throughout, so each window can continue from the state the last one left, and
// the jumps at the end start from a cursor that has already read a whole contig.
TEST_F(BamFiles, ConsecutiveWindowsReadOnWithoutRepeats) {
  BAMImpl bam(large);
  bam.open("r");
  bam.readHeader();
  auto* idx = new BamIndex(large, "0");
  idx->load(large);
  bam.setIndex(idx);
  std::unique_ptr<BAMHandle::FetchState> fs(fetchStateFactories().at("BAM")(&bam));
  std::vector<std::string> got;
  // Makes 72 windows, the last from 497000 to 504000. beg is passed as minStart too: a read that
  // starts at 6990 and reaches past 7000 belongs to the first window and is left out of the
  // second, although it overlaps both.
  for (int beg = 0; beg < 500000; beg += 7000) {
    std::vector<std::string> w = fetch(bam, *fs, 1, beg, beg + 7000, beg);
    got.insert(got.end(), w.begin(), w.end());
  }
  // Equality with the whole contig covers both failures: a read lost at a window limit and a read
  // given twice would each change the list.
  EXPECT_EQ(got, lines(run("samtools view '" + large + "' c2")));
  // Then the unplaced reads, then back to a region.
  EXPECT_EQ(fetch(bam, *fs, -1, 0, 0), lines(run("samtools view '" + large + "' '*'")));
  // A seek backwards, from the unplaced reads at the end of the file to the first contig.
  EXPECT_EQ(fetch(bam, *fs, 0, 1000, 2000), lines(run("samtools view '" + large + "' c1:1001-2000")));
  // A half-open range with equal ends holds no base, so it has no reads, even where reads cover
  // position 1000.
  EXPECT_TRUE(fetch(bam, *fs, 0, 1000, 1000).empty());
  // A cursor on no handle has no record and nothing to read from; advancing it must simply return.
  BAMHandle::FetchState detached(nullptr);
  detached.advance();  // no handle: nothing happens
}

// Turns the roles round: here samtools reads the index that BamIndex wrote. The copy keeps that
// index away from the shared files, as mode 2 writes its result next to the BAM it is given.
TEST_F(BamFiles, BuiltIndexServesTheOracle) {
  for (const std::string& path : {small, large}) {
    std::string copy = path + ".copy.bam";
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    {
      BamIndex idx(copy, "2");  // mode 2: always build, then save
      idx.load(copy);
    }
    ASSERT_TRUE(std::filesystem::exists(copy + ".bai"));
    EXPECT_EQ(run("samtools idxstats '" + copy + "'"), run("samtools idxstats '" + path + "'"));
    // Each of the two files has some of these contigs and not others. For an unknown name samtools
    // fails; dropping its messages and adding || true turns that into the same output on both
    // sides, so one list serves both files.
    for (const char* rg : {"chr1:100-300", "chr2", "c1:10000-20000", "c3:400000-500000", "*"}) {
      EXPECT_EQ(run("samtools view -X '" + copy + "' '" + copy + ".bai' '" + rg + "' 2>/dev/null || true"),
                run("samtools view '" + path + "' '" + rg + "' 2>/dev/null || true"))
          << path << " " << rg;
    }
    // Without the statistics bin the queries and counts still hold.
    bool saved = bam_index_disable_max_bin;
    // The flag is global and is read while an index is built, so it is set before the load below,
    // which builds anew over the .bai of the first half.
    bam_index_disable_max_bin = true;
    {
      BamIndex idx(copy, "2");
      idx.load(copy);
      // Bin 37450 is the pseudo-bin in which a .bai keeps a contig's offset range and read counts.
      // It lies above the real bins, which run from 0 to 37448, so no read can be filed there by
      // position.
      for (const BamBinMap& m : idx.binMaps) EXPECT_EQ(m.count(37450), 0u);
      // The number of unplaced reads is stored apart from the bins, so it has to survive without
      // the statistics bin.
      EXPECT_GT(idx.noCoorCount, 0u);
    }
    // Put back at once, so that indexes built by later tests have the statistics bin again. The
    // .bai on disk stays the one without it, and the checks that follow use that file.
    bam_index_disable_max_bin = saved;
    // The oracle takes per-contig counts only from the statistics bin; the
    // unplaced count and the region answers must still agree.
    std::vector<std::string> stats = lines(run("samtools idxstats '" + copy + "'"));
    // The last row of idxstats is the one for *, which holds the unplaced reads.
    EXPECT_EQ(stats.back(), lines(run("samtools idxstats '" + path + "'")).back());
    for (const char* rg : {"chr1:100-300", "chr2", "c1:10000-20000", "c3:400000-500000"}) {
      EXPECT_EQ(run("samtools view -X '" + copy + "' '" + copy + ".bai' '" + rg + "' 2>/dev/null || true"),
                run("samtools view '" + path + "' '" + rg + "' 2>/dev/null || true"))
          << path << " " << rg;
    }
    // The reader finds the unplaced reads by scanning when there is no
    // statistics bin.
    BAMImpl bam(copy);
    bam.open("r");
    bam.readHeader();
    auto* idx = new BamIndex(copy, "0");
    idx->load(copy);
    bam.setIndex(idx);
    std::unique_ptr<BAMHandle::FetchState> fs(fetchStateFactories().at("BAM")(&bam));
    EXPECT_EQ(fetch(bam, *fs, -1, 0, 0), lines(run("samtools view '" + path + "' '*'")));
  }
}

// The steps build on each other, all with one x.bam: first no index, then a good x.bai, then a
// damaged x.bam.bai beside it. Moving a step changes which index file the later ones find.
TEST_F(BamFiles, IndexNamingAndErrors) {
  std::string x = dir->file("x.bam");
  std::filesystem::copy_file(small, x, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(errorOf([&] { delete openBamInput(x, nullptr, true); }),
            "Failed to load index file " + dir->file("x.bai") + ", No such file or directory\n(looked for " + x +
                ".bai or " + dir->file("x.bai") + "; make it with: samtools index " + x + ")");
  // Without a request for the index, its absence is no error and the handle just has none.
  std::unique_ptr<BAMHandle> noIndex(openBamInput(x, nullptr, false));
  EXPECT_EQ(noIndex->index, nullptr);

  std::filesystem::copy_file(small + ".bai", dir->file("x.bai"),
                             std::filesystem::copy_options::overwrite_existing);
  std::unique_ptr<BAMHandle> h(openBamInput(x, nullptr, true));
  ASSERT_NE(h->index, nullptr);
  EXPECT_EQ(h->getIndexedReadCount(), 22u);
  EXPECT_TRUE(h->hasReadCount());
  EXPECT_EQ(h->header, nullptr);  // read later by the header merge
  {
    // The clone shares the index by pointer and does not own it, so its end leaves the index
    // alone. It follows that the original must outlive its clones.
    std::unique_ptr<BAMHandle> c(h->clone());
    EXPECT_EQ(c->index, h->index);
    EXPECT_FALSE(c->ownsIndex());
    EXPECT_TRUE(h->ownsIndex());
  }
  // The index survives the clone.
  EXPECT_EQ(h->getIndexedReadCount(), 22u);

  // The good x.bai is still there, and yet the error is about x.bam.bai: that name is tried first,
  // and a damaged file under it is reported and not passed over for the other.
  bamtest::writeFile(dir->file("x.bam.bai"), "BAI\2garbage");
  EXPECT_EQ(errorOf([&] { delete openBamInput(x, nullptr, true); }),
            "Incorrect bam index file format for file " + dir->file("x.bam.bai"));
  // Right magic and a count of two contigs, then nothing. The reader has used 4 + 4 bytes when the
  // first contig's data is missing, hence offset 8 in the message.
  bamtest::writeFile(dir->file("x.bam.bai"), std::string("BAI\1\2\0\0\0", 8));
  EXPECT_EQ(errorOf([&] { delete openBamInput(x, nullptr, true); }),
            "Failed to read index file " + dir->file("x.bam.bai") +
                ", corrupted/truncated file at offset 8");

  EXPECT_EQ(errorOf([&] { delete openBamInput(dir->file("missing.bam"), nullptr, false); }),
            "Failed to open " + dir->file("missing.bam") + ": No such file or directory");
}

// A .bai is read when it fits the file, whatever its date: only unplaced
// reads follow its last chunk and it indexes the header's contigs. An
// older one that fits (cp of the index, then of the file, crossing a
// second) draws a warning; a newer one, nothing. One that does not fit is
// refused as stale, also when it is newer (copied after the file, or made
// in the second the reads were appended). A file sorted by name is said to
// be so first, with a sort instead of a remake of the index.
TEST_F(BamFiles, AnIndexIsReadOnlyWhenItFitsTheFileWhateverItsDate) {
  const std::string sam = test_support::readFile(std::string(KORV_TEST_DATA) + "/reads_small.sam");
  // The line must occur in the text: otherwise find returns npos and erase throws. The ASSERT on
  // c2end below covers the one line it is used for.
  auto without = [&](const std::string& line) {
    std::string t = sam;
    t.erase(t.find(line), line.size());
    return t;
  };
  // Starts at 49991 and covers 10 bases, so it ends on base 50000, the last of chr2. Being at the
  // end of the placed records, its presence decides the offset at which they stop, which is what
  // the index is checked against.
  const std::string c2end = "c2end\t0\tchr2\t49991\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
  ASSERT_NE(sam.find(c2end), std::string::npos);
  std::string placedOnly;  // the unplaced reads left out
  for (const std::string& l : lines(sam)) {
    // The third column starts after the second tab, so "\t*\t" there marks an unplaced read.
    // Header lines are taken before the comparison is tried: one with fewer than two tabs would
    // give it a start beyond the line, and compare would throw.
    const size_t flag = l.find('\t'), contig = l.find('\t', flag + 1);
    if (l[0] == '@' || l.compare(contig, 3, "\t*\t") != 0) placedOnly += l + "\n";
  }
  std::string moreContigs = sam;
  // Adds a third contig without touching a record, so that the number of contigs is the difference
  // to be found.
  moreContigs.insert(moreContigs.find("@RG"), "@SQ\tSN:chr3\tLN:1000\n");
  // The same records sorted by name, its header saying so.
  std::string byName;
  {
    std::vector<std::string> records;
    for (const std::string& l : lines(sam)) {
      // Header lines keep their order and just @HD is replaced. The records are sorted as whole
      // lines, which orders them by name because the name is the first column.
      if (l[0] == '@') byName += (l.compare(0, 3, "@HD") == 0 ? "@HD\tVN:1.6\tSO:queryname" : l) + "\n";
      else records.push_back(l);
    }
    std::sort(records.begin(), records.end());
    for (const std::string& l : records) byName += l + "\n";
  }
  // Describes one BAM and the index laid beside it. The rows without an index text use the index
  // of their own BAM and have to be accepted; each row with one has to be refused for the reason
  // in misfit.
  struct Row {
    const char* what;
    std::string data;   // SAM text of the BAM read
    std::string index;  // SAM text whose BAM's .bai lies beside it; empty: its own
    std::string misfit; // empty: read with a warning
  } rows[] = {
      {"identical copy, unplaced reads after the placed", sam, "", ""},
      {"identical copy without unplaced reads", placedOnly, "", ""},
      {"a placed read appended", sam, without(c2end), "its records do not end where the file's placed records end"},
      {"placed reads removed", without(c2end), sam, "its records do not end where the file's placed records end"},
      {"another contig set", moreContigs, sam, "it indexes 2 contigs, the file's header has 3"},
      {"sorted by name", byName, sam, "its records do not end where the file's placed records end"},
  };
  int n = 0;
  // Runs the six rows twice, with the index 5 seconds older and 5 seconds newer. Each of the
  // twelve runs has its own file name, older0 to older11, so that no index of an earlier run is
  // found.
  for (bool older : {true, false})
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + (older ? ", index older" : ", index newer"));
    const std::string name = dir->file("older" + std::to_string(n++));
    auto toBam = [&](const std::string& text, const std::string& bam, bool indexed) {
      bamtest::writeFile(bam + ".sam", text);
      run("samtools view --no-PG -b -o '" + bam + "' '" + bam + ".sam'" +
          (indexed ? " && samtools index '" + bam + "'" : std::string()));
    };
    const std::string path = name + ".bam";
    toBam(row.data, path, row.index.empty());
    if (!row.index.empty()) {
      toBam(row.index, name + "-index.bam", true);
      std::filesystem::copy_file(name + "-index.bam.bai", path + ".bai",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    // The dates are set outright and do not depend on how fast the files were made. Five seconds
    // also remain a difference where a file system stores whole seconds.
    std::filesystem::last_write_time(path + ".bai", std::filesystem::last_write_time(path) +
                                                        std::chrono::seconds(older ? -5 : 5));
    std::string error;
    std::vector<std::string> got;
    // The inner call catches what is thrown and the outer one what is printed, so a single open
    // yields both. If the open throws, got stays empty and just the error is of interest.
    const std::string warning = stderrOf([&] {
      error = errorOf([&] {
        std::unique_ptr<BAMHandle> h(openBamInput(path, nullptr, true));
        h->readHeader();
        std::unique_ptr<BAMHandle::FetchState> fs(fetchStateFactories().at("BAM")(h.get()));
        got = fetch(*h, *fs, 1, 0, 50000);
      });
    });
    if (row.misfit.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(got, lines(run("samtools view '" + path + "' chr2")));
      // An accepted index must give the right reads as well, checked above; its date affects the
      // warning and nothing else. The comparison is with the whole text, so a second message would
      // fail too.
      EXPECT_EQ(warning, older ? "Warning: index " + path + ".bai is older than " + path +
                                     " but fits it, so it is used; if " + path +
                                     " changed after the index was made, remake it with: samtools index " + path + "\n"
                               : "");
    } else if (row.data == byName) {
      // Why the index does not fit depends on where its offset lands.
      const std::string lead = "Input file " + path + " is not sorted by coordinate (its header says "
                               "SO:queryname), so its index " + path + ".bai cannot fit it (";
      // The printed command cleans up after itself: when the sort or the indexing fails, the part
      // after || removes what was written and ends in false, so the failure still shows in the
      // exit status.
      const std::string fix = "); sort it by coordinate into a new file and index that: { samtools sort -o " + name +
                              ".sorted.bam " + path + " && samtools index " + name + ".sorted.bam; } || { rm -f -- " +
                              name + ".sorted.bam " + name + ".sorted.bam.bai; false; }";
      EXPECT_EQ(error.substr(0, lead.size()), lead);
      EXPECT_TRUE(error.ends_with(fix)) << error;
    } else {
      EXPECT_EQ(error, "Stale index for bam file " + path + ": " + path +
                           (older ? ".bai is older than the file and does not fit it (" : ".bai does not fit the file (") +
                           row.misfit + "); remake it with: samtools index " + path);
      EXPECT_EQ(warning, "");  // the refusal alone
    }
  }
}

// A BAM filtered in place (samtools view -q rewritten over it) keeps its
// older index, whose records end past the shrunk file: refused as stale,
// with no word of a fit before it.
TEST_F(BamFiles, AnOlderIndexOfAShrunkFileIsRefusedAsStale) {
  // Large is used because its many records leave room for a real loss of size.
  const std::string path = dir->file("shrunk.bam");
  std::filesystem::copy_file(large, path);
  std::filesystem::copy_file(large + ".bai", path + ".bai");
  // samtools cannot write over the file it is reading, so the output goes to a second name and is
  // moved into place. The .bai is not touched by this and still describes the unfiltered file.
  run("samtools view --no-PG -b -q 30 -o '" + path + ".tmp' '" + path + "' && mv '" + path + ".tmp' '" + path +
      "'");
  // Checks the premise: the file has lost over a quarter of its bytes. With a smaller loss the old
  // offsets might still fall inside the file, and the refusal would give another reason.
  ASSERT_LT(std::filesystem::file_size(path), std::filesystem::file_size(large) * 3 / 4);
  std::filesystem::last_write_time(path + ".bai",
                                   std::filesystem::last_write_time(path) - std::chrono::seconds(5));
  std::string error;
  const std::string warning = stderrOf([&] {
    error = errorOf([&] { std::unique_ptr<BAMHandle> h(openBamInput(path, nullptr, true)); });
  });
  EXPECT_EQ(error, "Stale index for bam file " + path + ": " + path +
                       ".bai is older than the file and does not fit it (its records end past the end of the "
                       "file); remake it with: samtools index " + path);
  EXPECT_EQ(warning, "");
}

TEST_F(BamFiles, CramInputIsRecognisedAndRefused) {
  std::string cram = dir->file("in.cram");
  bamtest::writeFile(cram, "CRAM" + std::string(30, '\3'));
  // Both the magic and the length count. These 34 bytes are taken for CRAM, while the 14 below
  // have the same first four bytes and are not. A file that is absent gives false and no error.
  EXPECT_TRUE(cram_file_is_cram(cram));
  std::string msg = errorOf([&] { delete openBamInput(cram, nullptr, true); });
  EXPECT_NE(msg.find(cram), std::string::npos) << msg;
  EXPECT_NE(msg.find("CRAM input is not supported yet"), std::string::npos) << msg;
  bamtest::writeFile(cram, "CRAM" + std::string(10, '\3'));  // too short: not CRAM
  EXPECT_FALSE(cram_file_is_cram(cram));
  EXPECT_FALSE(cram_file_is_cram(dir->file("absent")));
}

TEST_F(BamFiles, UnsortedInputIsRefusedWhenIndexing) {
  // The messages count positions from 0, so SAM positions 500 and 100 appear as 499 and 99. An @
  // stands for the path of the BAM, which is known only in the loop. A placed read after an
  // unplaced one has no position to compare with and gets the message about a corrupted file.
  struct Case {
    const char* body;
    std::string message;
  } cases[] = {
      {"b\t0\tchr1\t500\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
       "a\t0\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\n",
       "Read a is not sorted: 499 > 99 on refID 0\n"},
      {"b\t0\tchr2\t500\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
       "a\t0\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\n",
       "Read a is not sorted: refID 1 > refID 0\n"},
      {"u\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
       "a\t0\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\n",
       "BAM file @ is corrupted\n"},
  };
  for (const Case& c : cases) {
    std::string sam = dir->file("unsorted.sam"), bam = dir->file("unsorted.bam");
    bamtest::writeFile(sam, "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:1000\n" + std::string(c.body));
    run("samtools view -b -o '" + bam + "' '" + sam + "'");
    std::string expect = c.message;
    if (size_t at = expect.find('@'); at != std::string::npos) expect.replace(at, 1, bam);
    // Mode 2 makes load build the index, and the order is checked as the records go by.
    EXPECT_EQ(errorOf([&] { BamIndex(bam, "2").load(bam); }), expect);
  }
}

// ------------------------------------------------------------ damaged files

namespace {

// Takes the bytes in the order of the host, which is the order BAM wants on a little-endian
// machine.
std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Writes the magic, an empty text, the number of contigs and, for each, a name length of 3 for
// "c1" and its NUL, the name and the length 1000. Two contigs make 12 + 2 * 11 = 34 bytes. The
// names have one digit, so nRef can be at most 9.
std::string rawHeader(int32_t nRef = 2) {
  std::string h = std::string("BAM\1", 4) + le32(0) + le32(nRef);
  for (int i = 0; i < nRef; ++i) h += le32(3) + std::string("c") + char('1' + i) + '\0' + le32(1000);
  return h;
}

// One record: name "r1", 2M, bases AC, qualities, aux `aux`.
std::string rawRecord(int32_t tid = 0, const std::string& aux = "", int32_t mateTid = -1,
                      int nameLength = 3, const std::string& name = std::string("r1\0", 3),
                      int32_t seqLength = 2) {
  // The single byte for the sequence holds two 4-bit codes, 1 for A and 2 for C. The qualities are
  // 30 each, which SAM prints as ?, character 33 + 30.
  std::string data = name + le32((2 << 4) | 0) + std::string("\x12", 1) + std::string("\x1e\x1e", 2) + aux;
  // The 32 fixed bytes in file order. nameLength and seqLength go in as given, without changing
  // the data above, so a caller can make them contradict the bytes that follow. Position 10 is 11
  // in SAM.
  std::string core = le32(tid) + le32(10) +
                     le32(static_cast<int32_t>((4680u << 16) | (60u << 8) | uint32_t(nameLength))) +
                     le32((0 << 16) | 1) + le32(seqLength) + le32(mateTid) + le32(-1) + le32(0);
  // The block size leaves out its own 4 bytes. The default record has 3 + 4 + 1 + 2 = 10 bytes of
  // data, so it says 42 and takes up 46.
  return le32(static_cast<int32_t>(32 + data.size())) + core + data;
}

}  // namespace

TEST_F(BamFiles, DamagedFilesEndInReadOrFormatErrors) {
  // The second record is on the other contig and has two aux fields, a string and an integer, so
  // the intact file covers those paths too.
  std::string good = rawHeader() + rawRecord() + rawRecord(1, std::string("XZZok\0", 6) + "Xii" + le32(7));
  // A damaged record ends in the read error in each case; a damaged header gives one or the other.
  // The replace calls count from the start of a record: the block size is at 0, the tid at 4, the
  // position at 8 and the mate's position at 28.
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"short record", good.substr(0, good.size() - 5), "file read error"},
      {"cut inside the block size", rawHeader() + le32(60).substr(0, 2), "file read error"},
      {"block_size below 32", rawHeader() + le32(20) + std::string(40, '\0'), "file read error"},
      {"block_size absurd", rawHeader() + le32(0x7fffffff) + std::string(64, '\0'), "file read error"},
      {"l_name 0", rawHeader() + rawRecord(0, "", -1, 0), "file read error"},
      {"name without NUL", rawHeader() + rawRecord(0, "", -1, 3, "r1x"), "file read error"},
      {"tid out of range", rawHeader() + rawRecord(2), "file read error"},
      {"tid below -1", rawHeader() + rawRecord(-3), "file read error"},
      {"mate tid out of range", rawHeader() + rawRecord(0, "", 9), "file read error"},
      {"sequence beyond block", rawHeader() + rawRecord(0, "", -1, 3, std::string("r1\0", 3), 4000), "file read error"},
      {"negative sequence", rawHeader() + rawRecord(0, "", -1, 3, std::string("r1\0", 3), -2), "file read error"},
      {"position 2^31-1", rawHeader() + rawRecord().replace(8, 4, le32(INT32_MAX)), "file read error"},
      // 2M from 2^31-2 ends one past the largest 32-bit position.
      {"alignment end past 2^31-1", rawHeader() + rawRecord().replace(8, 4, le32(INT32_MAX - 1)), "file read error"},
      {"mate position 2^31-1", rawHeader() + rawRecord().replace(28, 4, le32(INT32_MAX)), "file read error"},
      {"Z without NUL", rawHeader() + rawRecord(0, "XZZabc"), "file read error"},
      {"huge B array", rawHeader() + rawRecord(0, "XBBi" + le32(0x40000000)), "file read error"},
      {"negative B count", rawHeader() + rawRecord(0, "XBBi" + le32(-1)), "file read error"},
      {"truncated aux value", rawHeader() + rawRecord(0, "XIi\1"), "file read error"},
      {"unknown aux type", rawHeader() + rawRecord(0, "XQQ"), "file read error"},
      {"n_ref 2^31-1", std::string("BAM\1", 4) + le32(0) + le32(0x7fffffff) + le32(3) + std::string("c1\0", 3) + le32(5), "file read error"},
      {"negative n_ref", std::string("BAM\1", 4) + le32(0) + le32(-1), "file format error"},
      {"negative l_text", std::string("BAM\1", 4) + le32(-5), "file format error"},
      {"huge l_text", std::string("BAM\1", 4) + le32(0x7ffffff0) + "@HD", "file read error"},
      {"l_name 0 in header", std::string("BAM\1", 4) + le32(0) + le32(1) + le32(0) + le32(5), "file format error"},
      {"reference name without NUL", std::string("BAM\1", 4) + le32(0) + le32(1) + le32(2) + "c1" + le32(5), "file format error"},
      {"header cut short", std::string("BAM\1", 4) + le32(10) + "@HD", "file read error"},
      {"bad magic", std::string("BAI\1", 4) + le32(0) + le32(0), "file format error"},
      {"short magic", std::string("BA", 2), "file format error"},
  };
  // The intact file reads cleanly, also with a record that ends exactly at
  // the largest 32-bit position.
  {
    std::string raw = dir->file("edge.raw"), bam = dir->file("edge.bam");
    // The position is 2^31 - 3 and 2M adds two, so the exclusive end is 2^31 - 1, the largest
    // value that fits. The case one position higher is in the table and must fail.
    bamtest::writeFile(raw, rawHeader() + rawRecord().replace(8, 4, le32(INT32_MAX - 2)));
    run("bgzip -c '" + raw + "' > '" + bam + "'");
    EXPECT_EQ(readAll(bam).size(), 1u);
  }
  {
    std::string raw = dir->file("good.raw"), bam = dir->file("good.bam");
    bamtest::writeFile(raw, good);
    run("bgzip -c '" + raw + "' > '" + bam + "'");
    std::vector<std::string> recs = readAll(bam);
    ASSERT_EQ(recs.size(), 2u);
    // Shows the raw values translated: tid 1 is c2, position 10 is 11, and quality 30 is ?.
    EXPECT_EQ(recs[1], "r1\t0\tc2\t11\t60\t2M\t*\t0\t0\tAC\t??\tXZ:Z:ok\tXi:i:7");
  }
  for (const Case& c : cases) {
    std::string raw = dir->file("bad.raw"), bam = dir->file("bad.bam");
    bamtest::writeFile(raw, c.bytes);
    run("bgzip -c '" + raw + "' > '" + bam + "'");
    // The file is read twice, once for the category of the error and once for the line that
    // explains it. The capture spans both reads and is closed before the checks, so that their own
    // output is not swallowed.
    testing::internal::CaptureStderr();
    std::string err = errorOf([&] { readAll(bam); });
    std::string line = test_support::errorLineOf([&] { readAll(bam); });
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.error) << c.what;
    // The line that explains the category names the file; nothing is
    // printed on the way.
    EXPECT_NE(line.find(bam), std::string::npos) << c.what << ": " << line;
    EXPECT_EQ(printed, "") << c.what;
  }
}

// A block_size up to the 1 GiB bound is legal; on a file that holds far
// less, the record buffer must not have been grown to it before reading.
TEST_F(BamFiles, HugeBlockSizeOnShortFileAllocatesOnlyWhatWasRead) {
  std::string raw = dir->file("huge.raw"), bam = dir->file("huge.bam");
  std::string record = rawRecord();
  // The size field promises 32 fixed bytes and 2^30 bytes of data. It takes the place of the
  // record's own, which substr(4) cuts off, and about 300 kB really follow.
  bamtest::writeFile(raw, rawHeader() + le32((1 << 30) + 32) + record.substr(4) + std::string(300000, 'x'));
  run("bgzip -c '" + raw + "' > '" + bam + "'");
  BAMImpl in(bam);
  in.open("r");
  in.readHeader();
  BamRecord* rec = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { in.readRecord(&rec); }), "file read error");
  testing::internal::GetCapturedStderr();
  // The record stays with the caller after the failed read, which is what lets its capacity be
  // looked at and makes the caller free it.
  ASSERT_NE(rec, nullptr);
  EXPECT_LE(rec->dataCapacity, 1 << 20);  // about twice the 300 kB present
  bam_record_destroy(rec);
}

TEST_F(BamFiles, WrittenFileReadsBackThroughTheOracle) {
  BAMImpl in(small);
  in.open("r");
  in.readHeader();
  std::string outPath = dir->file("written.bam");
  {
    BAMImpl out(outPath);
    out.open("w");
    // The writer gets a copy because it is freed below, while in goes on using its own header to
    // read.
    BamHeader* h = bam_header_dup(in.header);
    out.setHeader(h);
    out.writeHeader();
    int64_t afterHeader = out.tell();
    // The low 16 bits of a BGZF virtual offset are the position within the uncompressed block, so
    // 0 there means the start of a block.
    EXPECT_EQ(afterHeader & 0xffff, 0);  // records start a fresh block
    BamRecord* r = nullptr;
    while (in.readRecord(&r) > 0) out.writeRecord(*r);
    bam_record_destroy(r);
    // A 64 kb data block does not fit behind what the block holds: it starts
    // a new block. A 75 kb one is larger than a block and spans two.
    for (int size : {42600, 50000}) {
      // Bases take half a byte and qualities a whole one, so 42600 bases need 63900 bytes and
      // 50000 need 75000. A BGZF block holds at most 64 KiB, so the first fits if it has a block
      // to itself and the second cannot fit.
      std::string seq(size, 'A');
      BamRecord big{};
      std::string name = "big" + std::to_string(size);
      std::vector<uint32_t> cigar{uint32_t(seq.size()) << 4};
      // Flag 4 and tid -1 make the read unplaced, so it may follow all the others in a sorted
      // file.
      bam_record_set(big, name.c_str(), static_cast<int>(name.size()), 4, -1, -1, 0, 0, 0,
                     cigar.data(), -1, -1, 0, static_cast<int32_t>(seq.size()), seq.c_str(),
                     nullptr, 0, nullptr);
      out.writeRecord(big);
      if (size == 42600) {
        // 4 bytes of block size, 32 fixed bytes and the data are all that the current block holds,
        // which proves that the record opened it. Anything written earlier in the same block would
        // add to the offset.
        EXPECT_EQ(out.tell() & 0xffff, 4 + 32 + big.dataLength);
      }
      std::free(big.data);
    }
    // close comes first, while the header still exists. bam_header_free releases what the struct
    // points to and free the struct itself; the handle is then cleared, so that its destructor
    // does not meet a dangling pointer.
    out.close();
    bam_header_free(h);
    std::free(h);
    out.setHeader(nullptr);
  }
  std::vector<std::string> expect = lines(run("samtools view '" + small + "'"));
  std::vector<std::string> got = lines(run("samtools view '" + outPath + "'"));
  // The two additional records are those made above. They come last, so the index into expect is
  // valid for got as well.
  ASSERT_EQ(got.size(), expect.size() + 2);
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(got[i], expect[i]);
  EXPECT_EQ(run("samtools view --no-PG -H '" + outPath + "'"),
            run("samtools view --no-PG -H '" + small + "'"));
  EXPECT_EQ(readAll(outPath).size(), expect.size() + 2);
}

TEST_F(BamFiles, UnplacedOnlyFileAndHeaderSkipping) {
  std::string sam = dir->file("unplaced.sam"), bam = dir->file("unplaced.bam");
  bamtest::writeFile(sam, "@SQ\tSN:chr1\tLN:1000\nu1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
                          "u2\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII\n");
  bamtest::samToBam(sam, bam, true);
  BAMImpl h(bam);
  h.open("r");
  h.readHeader();
  // The header has been read already. skipHeader has to leave that object in place, as other code
  // may hold the pointer.
  BamHeader* kept = h.header;
  h.skipHeader();
  EXPECT_EQ(h.header, kept);
  auto* idx = new BamIndex(bam, "0");
  idx->load(bam);
  // With no placed read there is no end of the placed records to start from, so the offset is -1.
  // The fetch below must find the unplaced reads all the same.
  EXPECT_EQ(idx->getNoCoorOffset(0), std::make_pair(int64_t{-1}, true));
  h.setIndex(idx);
  std::unique_ptr<BAMHandle::FetchState> fs(fetchStateFactories().at("BAM")(&h));
  std::vector<std::string> got = fetch(h, *fs, -1, 0, 0);
  EXPECT_EQ(got, lines(run("samtools view '" + bam + "'")));
  EXPECT_TRUE(fetch(h, *fs, 0, 0, 1000).empty());
  // Without an index a region cannot be fetched.
  BAMImpl bare(bam);
  bare.open("r");
  bare.readHeader();
  std::unique_ptr<BAMHandle::FetchState> fs2(fetchStateFactories().at("BAM")(&bare));
  // The thrown text is just the category; the reason, with the file's name, is in the error line
  // checked next.
  EXPECT_EQ(errorOf([&] { fs2->seek(0, 0, 10, -1); }), "bam seek error");
  EXPECT_EQ(test_support::errorLineOf([&] { fs2->seek(0, 0, 10, -1); }),
            "Index not loaded for BAM file " + bam);
  // This seek reports a missing index by returning -1, whereas the region seek above throws.
  EXPECT_EQ(bare.seekNoCoor(), -1);
}

// Mode 1 builds an index when none can be loaded. The result is saved as auto.bai, the second of
// the two names tried and the one in the message, whereas mode 2 in the earlier test saved under
// the name with .bam.bai.
TEST_F(BamFiles, MissingIndexIsBuiltInModeOne) {
  std::string x = dir->file("auto.bam");
  std::filesystem::copy_file(small, x, std::filesystem::copy_options::overwrite_existing);
  testing::internal::CaptureStderr();
  BamIndex idx(x, "1");
  idx.load(x);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Fail to load index file " + dir->file("auto.bai") + ". Build the index file automatically"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir->file("auto.bai")));
  EXPECT_EQ(idx.getIndexedReadCount(), 22u);
}

// ------------------------------------------------- truncated and out of place

TEST_F(BamFiles, TruncatedInputsAreRefusedWhenOpened) {
  const std::string whole = test_support::readFile(large);
  // A BGZF file ends in an empty block of 28 bytes, the end-of-file marker.
  const std::string marker = whole.substr(whole.size() - 28);
  std::vector<size_t> blocks = bgzfBlockOffsets(whole);
  ASSERT_GT(blocks.size(), 10u);
  // A cut here leaves nothing but whole blocks, so no block is damaged and the missing marker is
  // the one sign of the loss.
  const size_t cut = blocks[blocks.size() / 2];  // a block boundary inside the records
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"cut at a block boundary", whole.substr(0, cut), ": truncated file: missing end-of-file marker"},
      {"cut inside a block", whole.substr(0, cut + 100), ": truncated file: missing end-of-file marker"},
      // The index copied after the cut file: as another file's, its records
      // end past this one's end, whatever their dates.
      {"marker put back after the cut", whole.substr(0, cut) + marker,
       ": %I does not fit the file (its records end past the end of the file); remake it with: samtools index %P"},
  };
  std::string path = dir->file("cut.bam");
  for (const Case& c : cases) {
    bamtest::writeFile(path, c.bytes);
    // The index of the whole file lies beside each cut file. The first two cases still report the
    // missing marker, so that check comes before the index is compared.
    std::filesystem::copy_file(large + ".bai", path + ".bai",
                               std::filesystem::copy_options::overwrite_existing);
    std::string want = path + c.message;
    if (want.find("%I") != std::string::npos) {
      want = "Stale index for bam file " + want;
      want.replace(want.find("%I"), 2, path + ".bai");
      want.replace(want.find("%P"), 2, path);
    }
    EXPECT_EQ(errorOf([&] { delete openBamInput(path, nullptr, true); }), want) << c.what;
  }
  // Wherever the file is cut, in the header, between blocks or inside one,
  // the message says so.
  for (int k = 1; k < 16; ++k) {
    size_t at = whole.size() * k / 16;
    // upper_bound finds the first block that starts after the cut, so the one before it starts at
    // or before the cut. There is one, because the first block starts at 0.
    size_t boundary = *std::prev(std::upper_bound(blocks.begin(), blocks.end(), at));
    // Three lengths in each of 15 rounds: the cut itself, the block limit before it, and 7 to 105
    // bytes, which end near the very start of the file. The whole marker is left in none of them.
    for (size_t length : {at, boundary, static_cast<size_t>(k * 7)}) {
      bamtest::writeFile(path, whole.substr(0, length));
      EXPECT_EQ(errorOf([&] { delete openBamInput(path, nullptr, true); }),
                path + ": truncated file: missing end-of-file marker")
          << "cut at " << length;
    }
  }
  // The marker is required with or without an index; the whole file opens.
  bamtest::writeFile(path, whole.substr(0, cut));
  EXPECT_EQ(errorOf([&] { delete openBamInput(path, nullptr, false); }),
            path + ": truncated file: missing end-of-file marker");
  bamtest::writeFile(path, whole);
  // The .bai from the loop above belongs to the whole file, so it fits again and nothing is
  // thrown.
  EXPECT_EQ(errorOf([&] { delete openBamInput(path, nullptr, true); }), "");
  // A directory is named as one.
  EXPECT_EQ(errorOf([&] { delete openBamInput(dir->path(), nullptr, true); }),
            "BAM or CRAM file " + dir->path() + " is a directory, not a file");
}

TEST_F(BamFiles, FilesOfOtherKindsAreNotTakenForTruncatedBam) {
  const std::string whole = test_support::readFile(small);
  const std::string sam = std::string(KORV_TEST_DATA) + "/reads_small.sam";
  // Plain gzip shares its first bytes with BGZF but lacks the extra field that gives the block
  // size, so it must not pass for a BAM that was cut.
  bamtest::run("gzip -c '" + sam + "' > '" + dir->file("sam.gz") + "'");
  // The first bytes decide between the two messages. Content that could still be the beginning of
  // a BGZF block counts as truncated, which includes no content at all; a first byte that differs,
  // such as x, makes it another kind of file.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"SAM text", test_support::readFile(sam), ": not a BAM or CRAM file"},
      {"FASTA", ">chr1\nACGT\n", ": not a BAM or CRAM file"},
      {"plain gzip", test_support::readFile(dir->file("sam.gz")), ": not a BAM or CRAM file"},
      {"one byte other than BGZF's", "x", ": not a BAM or CRAM file"},
      // Cut inside the first bytes, a BAM is still a truncated BAM.
      {"empty", "", ": truncated file: missing end-of-file marker"},
      {"the first three bytes of a BAM", whole.substr(0, 3),
       ": truncated file: missing end-of-file marker"},
  };
  std::string path = dir->file("other.bam");
  for (const Case& c : cases) {
    bamtest::writeFile(path, c.bytes);
    // Opened without asking for an index, so that a missing .bai cannot be the error.
    EXPECT_EQ(errorOf([&] { delete openBamInput(path, nullptr, false); }), path + c.message)
        << c.what;
  }
}

TEST_F(BamFiles, IndexCountsAndOffsetsPerContig) {
  BamIndex idx(large, "0");
  idx.load(large);
  std::vector<std::string> stats = lines(run("samtools idxstats '" + large + "'"));
  for (int tid = 0; tid < 3; ++tid) {
    // name, length, mapped, unmapped: the index counts both.
    std::vector<std::string> f;
    // Splits the row at its tabs. When none is left, the remainder is stored and from becomes
    // npos, which ends the loop. For each contig f[2] and f[3] are then the mapped and unmapped
    // counts.
    for (size_t from = 0, tab; from != std::string::npos; from = tab == std::string::npos ? tab : tab + 1) {
      tab = stats[tid].find('\t', from);
      f.push_back(stats[tid].substr(from, tab == std::string::npos ? tab : tab - from));
    }
    EXPECT_EQ(idx.contigReadCount(tid), std::stoll(f[2]) + std::stoll(f[3])) << tid;
  }
  // The file has three contigs, so tid 3 is the first out of range and gives -1, which cannot be
  // mistaken for a contig without reads.
  EXPECT_EQ(idx.contigReadCount(3), -1);
  // The first record of c2 sits where the records of c1 end.
  EXPECT_EQ(static_cast<uint64_t>(idx.contigFirstOffset(1)), idx.binMaps[0].at(37450)[0].second);
  // Placed records end where the unplaced ones begin.
  EXPECT_EQ(static_cast<int64_t>(idx.lastOffset()), idx.getNoCoorOffset(0).first);
  // Shifting a virtual offset by 16 leaves the place of its block in the compressed file. The
  // placed records must end before the marker, the last 28 bytes.
  EXPECT_LT(idx.lastOffset() >> 16, std::filesystem::file_size(large) - 28);
  // An index that was not loaded has no contigs: the last offset is 0 and a contig's first offset
  // is -1.
  BamIndex empty(large, "0");
  EXPECT_EQ(empty.lastOffset(), 0u);
  EXPECT_EQ(empty.contigFirstOffset(0), -1);
}

namespace {

// A BAM of header with c1 and c2 (1000 bases each) and the records given
// as SAM lines; indexed with the index of `indexedAs`, a file of the same
// layout whose records samtools accepts. Blocks are stored uncompressed, so
// records of equal length keep every offset the same in both.
std::string oneBlockBam(const bamtest::TempDir& dir, const std::string& name,
                        const std::vector<std::string>& body,
                        const std::vector<std::string>& indexedAs) {
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:1000\n";
  auto write = [&](const std::string& path, const std::vector<std::string>& lines) {
    std::string sam = header;
    for (const std::string& l : lines) sam += l + "\n";
    bamtest::writeFile(path + ".sam", sam);
    // -u stores the blocks uncompressed. Compressed, the same records in another order could
    // change the size of a block and with it the offsets.
    run("samtools view --no-PG -u -o '" + path + "' '" + path + ".sam' 2>/dev/null");
  };
  // The twin holds the accepted order and is there to be indexed; its .bai is then laid beside the
  // file under test.
  std::string bam = dir.file(name + ".bam"), twin = dir.file(name + "_twin.bam");
  write(bam, body);
  write(twin, indexedAs);
  run("samtools index '" + twin + "'");
  std::filesystem::copy_file(twin + ".bai", bam + ".bai",
                             std::filesystem::copy_options::overwrite_existing);
  return bam;
}

// pos1 counts from 1. The bases are the same in each record, so names of equal length give records
// of equal size, as the swapped pair in the next test needs.
std::string samRecord(const std::string& name, const std::string& contig, int pos1) {
  return name + "\t0\t" + contig + "\t" + std::to_string(pos1) + "\t60\t4M\t*\t0\t0\tACGT\tIIII";
}

}  // namespace

TEST_F(BamFiles, RecordsOutOfPlaceAreRefusedByTheCursor) {
  // Positions in the messages count from 1. The read edge at 1001 is 1000 from 0, and with a
  // length of 1000 the last valid one is 999, so it is the first position refused.
  struct Case {
    const char* what;
    std::vector<std::string> body, indexedAs;
    int tid, beg, end;  // the region read
    std::string message;
  } cases[] = {
      {"past the contig's end",
       {samRecord("a", "c1", 100), samRecord("past", "c1", 1500), samRecord("d", "c2", 10)},
       {samRecord("a", "c1", 100), samRecord("past", "c1", 1500), samRecord("d", "c2", 10)},
       0, 0, 1000, ": read past at c1:1500 lies past the end of its contig (length 1000)"},
      {"at the contig's length, met from the last window",
       {samRecord("a", "c1", 100), samRecord("edge", "c1", 1001)},
       {samRecord("a", "c1", 100), samRecord("edge", "c1", 1001)},
       0, 900, 1000, ": read edge at c1:1001 lies past the end of its contig (length 1000)"},
      {"before the previous read",
       {samRecord("b", "c1", 500), samRecord("a", "c1", 100)},
       {samRecord("a", "c1", 100), samRecord("b", "c1", 500)},
       0, 0, 1000, ": read a at c1:100 is not sorted: it follows a read at c1:500"},
      // The unplaced read as long as the other: no index fits such a file,
      // and the open refuses it, as not sorted, before any cursor meets
      // the read.
      {"placed among the unplaced reads",
       {"u\t4\t*\t0\t0\t4M\t*\t0\t0\tACGT\tIIII", samRecord("a", "c1", 100)},
       {samRecord("a", "c1", 100), "u\t4\t*\t0\t0\t4M\t*\t0\t0\tACGT\tIIII"},
       -1, 0, 0, " is not sorted by coordinate (its records are not in coordinate order: c1:100 follows an unplaced "
       "read), so its index "},
  };
  int k = 0;
  for (const Case& c : cases) {
    std::string bam = oneBlockBam(*dir, "place" + std::to_string(k++), c.body, c.indexedAs);
    if (c.tid < 0) {
      EXPECT_NE(errorOf([&] { delete openBamInput(bam, nullptr, true); }).find(bam + c.message), std::string::npos)
          << c.what;
      continue;
    }
    // The open succeeds although a record is out of place, because the twin's index fits the
    // offsets. The fault has to be found by the cursor when it reaches the record.
    std::unique_ptr<BAMHandle> h(openBamInput(bam, nullptr, true));
    // The open leaves the header null, and the cursor needs it for the names and lengths of the
    // contigs.
    h->readHeader();
    std::unique_ptr<BAMHandle::FetchState> fs(fetchStateFactories().at("BAM")(h.get()));
    if (c.tid < 0) fs->seek(0, 0, 10, 0);  // leave a contig for the unplaced reads
    EXPECT_EQ(errorOf([&] { fetch(*h, *fs, c.tid, c.beg, c.end, c.beg); }), bam + c.message)
        << c.what;
  }
}

TEST_F(BamFiles, NegativePositionIsMetFromTheContigStart) {
  // samtools reads SAM position 0 as unmapped, so the record is laid out
  // here: c1 at -5 before a read at 100.
  std::string neg = rawRecord();
  // Position bytes 8 to 11 follow the block size and the tid; the value is -5 in little-endian
  // form. The message counts from 1 and so says -4.
  std::memcpy(&neg[8], "\xfb\xff\xff\xff", 4);  // pos -5
  std::string path = dir->file("negative.bam");
  bamtest::writeFile(path + ".raw", rawHeader() + neg + rawRecord());
  run("bgzip -c '" + path + ".raw' > '" + path + "'");
  run("samtools index '" + path + "' 2>/dev/null");
  std::unique_ptr<BAMHandle> h(openBamInput(path, nullptr, true));
  h->readHeader();
  std::unique_ptr<BAMHandle::FetchState> fs(fetchStateFactories().at("BAM")(h.get()));
  // The region starts at 0, after the bad record, but reading begins with the contig's first
  // record and so meets it.
  EXPECT_EQ(errorOf([&] { fetch(*h, *fs, 0, 0, 100, 0); }),
            path + ": read r1 at c1:-4 has a negative position");
}

// A BAM without a .bai: the fix the refusal prints must be one that works.
// No index can be made for records out of coordinate order (its header
// says so, or the records show it), so that fix is a sort into a new
// file; a sorted file gets the index command, naming a .csi beside it,
// which is not read, and removing a link at the index name first.
TEST_F(BamFiles, AMissingIndexGetsAFixThatWorks) {
  // The order in the header is given apart from the records, so the two can disagree: the first
  // two cases have sorted records under a header that denies it, the next two the reverse.
  auto bamOf = [&](const std::string& name, const std::string& order, const std::vector<std::string>& body) {
    std::string sam = "@HD\tVN:1.6\tSO:" + order + "\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:1000\n";
    for (const std::string& l : body) sam += l + "\n";
    const std::string bam = dir->file(name + ".bam");
    bamtest::writeFile(bam + ".sam", sam);
    run("samtools view --no-PG -b -o '" + bam + "' '" + bam + ".sam' 2>/dev/null");
    return bam;
  };
  const std::vector<std::string> sorted = {samRecord("a", "c1", 100), samRecord("b", "c2", 10)};
  const std::vector<std::string> back = {samRecord("b", "c2", 10), samRecord("a", "c1", 100)};
  const std::vector<std::string> unplacedFirst = {"u\t4\t*\t0\t0\t4M\t*\t0\t0\tACGT\tIIII", samRecord("a", "c1", 100)};
  struct Case {
    const char* name;
    std::string order;
    std::vector<std::string> body;
    std::string reason;  // empty: sorted
  } cases[] = {
      {"byname", "queryname", sorted, "its header says SO:queryname"},
      {"unsorted", "unsorted", sorted, "its header says SO:unsorted"},
      {"backwards", "coordinate", back, "its records are not in coordinate order: c1:100 follows c2:10"},
      {"unplacedfirst", "coordinate", unplacedFirst,
       "its records are not in coordinate order: c1:100 follows an unplaced read"},
      {"sorted", "coordinate", sorted, ""},
  };
  for (const Case& c : cases) {
    const std::string bam = bamOf(c.name, c.order, c.body);
    const std::string stem = bam.substr(0, bam.size() - 4);
    const std::string error = errorOf([&] { delete openBamInput(bam, nullptr, true); });
    if (c.reason.empty()) {
      // Looks for the end of the message alone, with both names that were tried and the command to
      // run.
      EXPECT_NE(error.find("(looked for " + bam + ".bai or " + stem + ".bai; make it with: samtools index " + bam + ")"),
                std::string::npos)
          << error;
      continue;
    }
    // The whole message is compared: the reason, the names tried, and a command that writes a new
    // file and leaves the input as it is.
    EXPECT_EQ(error, "Input file " + bam + " is not sorted by coordinate (" + c.reason +
                         "), so no index can be made for it (looked for " + bam + ".bai or " + stem +
                         ".bai); sort it by coordinate into a new file and index that: { samtools sort -o " + stem +
                         ".sorted.bam " + bam + " && samtools index " + stem + ".sorted.bam; } || { rm -f -- " + stem +
                         ".sorted.bam " + stem + ".sorted.bam.bai; false; }")
        << c.name;
  }
  // Uses the file that the last case of the loop left behind, which still has no .bai.
  const std::string bam = dir->file("sorted.bam");
  run("samtools index -c '" + bam + "'");
  // The link takes up the index name although its target does not exist. This is why the printed
  // command starts with rm: samtools would otherwise write through the link, into a directory that
  // is not there.
  ASSERT_EQ(::symlink("gone/x.bai", (bam + ".bai").c_str()), 0);
  const std::string error = errorOf([&] { delete openBamInput(bam, nullptr, true); });
  EXPECT_NE(error.find("; " + bam + ".csi is there, a CSI index, which is not read (a .bai is); " + bam +
                       ".bai is a dangling link to gone/x.bai; make it with: rm -- " + bam + ".bai && samtools index " +
                       bam + ")"),
            std::string::npos)
      << error;
}
