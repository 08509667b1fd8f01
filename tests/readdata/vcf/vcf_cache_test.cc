#include "readdata/vcf/vcf_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_read_fixture.h"
#include "test_support.h"

using namespace vcfread_test;

namespace {

struct Window {
  const char* contig;
  uint32_t start, end;
};

// IDs of the records a plain scan finds overlapping [start, end).
std::vector<std::string> scan(const std::vector<Rec>& recs, const Window& w) {
  std::vector<std::string> ids;
  for (const Rec& r : recs) {
    if (r.contig == w.contig && r.pos - 1 < w.end && r.end > w.start) ids.push_back(r.id);
  }
  return ids;
}

std::vector<std::string> fetchIds(VCFCache& cache, const Window& w) {
  cache.setContig(w.contig);
  cache.advance(w.start, w.end);
  std::vector<const VCFLine*> lines;
  cache.fetch(w.start, w.end, lines);
  std::vector<std::string> ids;
  for (const VCFLine* l : lines) ids.emplace_back(l->column(0));
  return ids;
}

// Forward steps, jumps just under and over the resume distance, backward
// steps, contig switches and a contig without records or index entry.
std::vector<Window> walk() {
  std::vector<Window> w;
  for (uint32_t s = 0; s < 12000; s += 1000) w.push_back({"chr1", s, s + 1000});
  w.push_back({"chr1", 12000 + 1999, 12000 + 2999});  // resumes
  w.push_back({"chr1", 17000 + 2000, 17000 + 2500});  // seeks
  w.push_back({"chr1", 15000, 15200});                // backward
  w.push_back({"chr1", 30500, 31500});                // in the gap
  w.push_back({"chr1", 31500, 46000});                // across the gap
  w.push_back({"chr1", 46000, 46001});
  w.push_back({"chr1", 46001, 59990});
  w.push_back({"chr2", 0, 500});
  w.push_back({"chrX", 0, 50000});  // not in the file
  w.push_back({"chr2", 700, 20000});
  w.push_back({"chr1", 0, 100});     // back to an earlier contig
  w.push_back({"chr4", 0, 100});     // header-only contig
  w.push_back({"chr3", 2990, 5000});
  return w;
}

class VCFCacheWalk : public testing::TestWithParam<const char*> {};

TEST_P(VCFCacheWalk, WindowsEqualPlainScan) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const auto recs = denseRecords();
  const std::string path = indexedVcf(dir, GetParam(), text(recs));
  VCFCache cache(path.c_str());
  for (const Window& w : walk()) {
    EXPECT_EQ(fetchIds(cache, w), scan(recs, w)) << w.contig << ":" << w.start << "-" << w.end;
  }
}

TEST_P(VCFCacheWalk, SubRangesAndLongDeletionsInEveryWindow) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const auto recs = denseRecords();
  const std::string path = indexedVcf(dir, GetParam(), text(recs));
  VCFCache cache(path.c_str());
  cache.setContig("chr1");
  // The 3000-base deletion at POS 97*k must show in each window it overlaps.
  for (uint32_t s = 0; s < 30000; s += 300) {
    cache.advance(s, s + 300);
    for (uint32_t a : {s, s + 100}) {
      std::vector<const VCFLine*> lines;
      cache.fetch(a, a + 100, lines);
      std::vector<std::string> ids;
      for (const VCFLine* l : lines) ids.emplace_back(l->column(0));
      ASSERT_EQ(ids, scan(recs, {"chr1", a, a + 100})) << a;
    }
  }
}

TEST_P(VCFCacheWalk, CopiesReadIndependentlyOnTheirThreads) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const auto recs = denseRecords();
  const std::string path = indexedVcf(dir, GetParam(), text(recs));
  VCFCache parent(path.c_str());
  const auto windows = walk();
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      VCFCache copy(parent);
      for (int round = 0; round < 3; ++round) {
        for (size_t i = t; i < windows.size(); i += 1 + t % 2) {
          if (fetchIds(copy, windows[i]) != scan(recs, windows[i])) ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

INSTANTIATE_TEST_SUITE_P(Kinds, VCFCacheWalk, testing::Values("dense.vcf", "dense.vcf.gz"));

TEST(VCFCache, SequentialWindowsSeekOnceAndFarJumpsSeekAgain) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const auto recs = denseRecords();
  const std::string path = indexedVcf(dir, "dense.vcf", text(recs));
  VCFCache cache(path.c_str());
  cache.setContig("chr1");
  for (uint32_t s = 0; s < 20000; s += 1000) cache.advance(s, s + 1000);
  EXPECT_EQ(cache.stats().seeks, 1);
  cache.advance(26000, 27000);  // far beyond what is loaded
  EXPECT_EQ(cache.stats().seeks, 2);
  cache.advance(100, 200);  // backwards
  EXPECT_EQ(cache.stats().seeks, 3);
}

// A GVCF's index folds its bins into one chunk per contig on load; a seek
// must still start near the window (at the linear index's offset) instead
// of reading the contig from its first line, and find the same lines.
TEST(VCFCache, SeekIntoFoldedGvcfIndexStartsNearTheWindow) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const auto recs = denseRecords();
  const std::string path = indexedVcf(dir, "dense.g.vcf.gz", text(recs));
  int64_t chr1 = 0, fromGap = 0;
  for (const Rec& r : recs) {
    if (r.contig != "chr1") continue;
    ++chr1;
    if (r.pos > 44000) ++fromGap;  // nothing from 30000 to 45000 reaches 49152
  }
  for (const Window& w : {Window{"chr1", 50000, 51000}, Window{"chr1", 58000, 58100}}) {
    VCFCache cache(path.c_str());
    EXPECT_EQ(fetchIds(cache, w), scan(recs, w)) << w.start;
    EXPECT_EQ(cache.stats().seeks, 1);
    EXPECT_LE(cache.stats().records, fromGap) << "of " << chr1 << " lines on chr1";
  }
}

TEST(VCFCache, ResumeDistanceDecidesBetweenReadingOnAndSeeking) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const auto recs = denseRecords();
  const std::string path = indexedVcf(dir, "dense.vcf", text(recs));
  // The loaded end after the first window: its end, or the last line read
  // ahead when that lies further.
  uint32_t loaded;
  {
    VCFCache cache(path.c_str());
    cache.setContig("chr1");
    cache.advance(0, 1000);
    std::vector<const VCFLine*> lines;
    cache.fetch(0, UINT32_MAX, lines);
    loaded = std::max<uint32_t>(1000, lines.back()->pos);
  }
  const struct {
    uint32_t jump;
    int64_t seeks;
  } cases[] = {{1999, 1}, {2000, 2}};
  for (auto& c : cases) {
    VCFCache cache(path.c_str());
    const Window w{"chr1", loaded + c.jump, loaded + c.jump + 500};
    cache.setContig("chr1");
    cache.advance(0, 1000);
    EXPECT_EQ(fetchIds(cache, w), scan(recs, w)) << c.jump;
    EXPECT_EQ(cache.stats().seeks, c.seeks) << c.jump;
  }
}

TEST(VCFCache, EmptyWindowDropsTheLineItStopsAt) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const std::string path =
      indexedVcf(dir, "two.vcf", header({{"c", 100000}}) + makeRec("c", 10, "a", 1).line + "\n" +
                                     makeRec("c", 90000, "b", 1).line + "\n");
  VCFCache cache(path.c_str());
  std::vector<const VCFLine*> lines;
  cache.setContig("c");
  cache.advance(50000, 50100);
  cache.fetch(50000, 50100, lines);
  EXPECT_TRUE(lines.empty());
  cache.advance(89999, 90001);
  cache.fetch(89999, 90001, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_STREQ(lines[0]->column(0), "b");
}

TEST(VCFCache, FirstRecordAndHeader) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const auto recs = denseRecords();
  const std::string path = indexedVcf(dir, "dense.vcf.gz", text(recs));
  VCFCache cache(path.c_str());
  VCFHeader h;
  std::vector<char> buf;
  const VCFLine* first = cache.getFirstRecord(h, buf);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->column(0), "r0");
  EXPECT_EQ(h.getContigs().begin()->second.size(), 4u);
  // The reader still works from where it was.
  EXPECT_EQ(fetchIds(cache, {"chr2", 0, 100}), scan(recs, {"chr2", 0, 100}));

  const std::string empty = indexedVcf(dir, "nodata.vcf", header({{"c", 10}}));
  VCFCache none(empty.c_str());
  EXPECT_EQ(none.getFirstRecord(h, buf), nullptr);
}

TEST(VCFCache, RecordSizeLimitValues) {
  const std::pair<const char*, size_t> cases[] = {
      {nullptr, 16777216}, {"0", 16777216},   {"16K", 16384},     {"2m", 2097152},
      {"16MB", 16777216},  {"16X", 16777216}, {"1g", 1073741824}, {"5000", 5000},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(parseVcfRecordSizeLimit(text), want) << (text ? text : "null");
}

// Sets MAX_VCF_RECORD_SIZE for one test and restores the default after it.
class RecordLimit {
 public:
  explicit RecordLimit(const char* value) {
    setenv("MAX_VCF_RECORD_SIZE", value, 1);
    VCFCache::reloadSettings();
  }
  ~RecordLimit() {
    unsetenv("MAX_VCF_RECORD_SIZE");
    VCFCache::reloadSettings();
  }
};

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

std::string readAll(const std::string& path, const char* contig = "c") {
  return errorOf([&] {
    VCFCache cache(path.c_str());
    cache.setContig(contig);
    cache.advance(0, 1000000);
    std::vector<const VCFLine*> lines;
    cache.fetch(0, 1000000, lines);
  });
}

TEST(VCFCache, LongLinesGrowTheBlockUpToTheLimit) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  // 16359 bytes with the newline fit a pool block; 16360 need a larger one.
  auto lineOf = [](uint32_t pos, size_t bytes) {
    std::string l = makeRec("c", pos, "x", 1).line + ";P=";
    l.append(bytes - 1 - l.size(), 'p');
    return l + "\n";
  };
  const std::string body = header({{"c", 1000}}) + lineOf(10, 16359) + lineOf(20, 16360) + lineOf(30, 100);
  const std::string path = indexedVcf(dir, "long.vcf", body);
  {
    VCFCache cache(path.c_str());
    cache.setContig("c");
    cache.advance(0, 1000);
    std::vector<const VCFLine*> lines;
    cache.fetch(0, 1000, lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]->pos, 19u);
    EXPECT_EQ(std::string(lines[1]->column(5)).size(), 16360u - 1 - (lines[1]->column(5) - lines[1]->text));
  }
  {
    RecordLimit limit("16K");
    EXPECT_EQ(readAll(path), "Cannot handle vcf lines longer than 16359 in file " + path);
  }
}

TEST(VCFCache, SmallRecordLimitStillReadsShortLines) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const std::string path = indexedVcf(dir, "short.vcf",
                                      header({{"c", 1000}}) + makeRec("c", 10, "a", 1).line + "\n" +
                                          makeRec("c", 20, "b", 1).line + ";" + std::string(300, 'z') + "\n");
  RecordLimit limit("200");
  VCFCache cache(path.c_str());
  VCFHeader h;
  std::vector<char> buf;
  const VCFLine* first = cache.getFirstRecord(h, buf);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->column(0), "a");
  EXPECT_EQ(readAll(path), "Cannot handle vcf lines longer than 200 in file " + path);
}

// A block-gzip VCF read without its .tbi: refused at the open, and before
// the run by an algo's check of its options, naming a .csi that is there
// (bcftools index writes one by default; it is not read) and the command
// that makes the .tbi (removing a link there first). A plain VCF, an
// indexed one and a FIFO are left to their readers.
TEST(VCFCache, AVcfWithoutItsTbiIsRefusedNamingACsiBesideIt) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix", "bcftools");
  TempDir dir;
  std::string text = header({{"c", 100000}});
  for (uint32_t pos = 1000; pos < 1100; pos += 10) text += makeRec("c", pos, "r", 1).line + "\n";
  const std::string indexed = indexedVcf(dir, "x.vcf.gz", text);
  const std::string bare = dir.path("bare.vcf.gz"), csi = dir.path("csi.vcf.gz"), linked = dir.path("linked.vcf.gz");
  for (const std::string& path : {bare, csi, linked}) std::filesystem::copy_file(indexed, path);
  shellOut("bcftools index '" + csi + "'");
  std::filesystem::create_symlink("gone/x.tbi", linked + ".tbi");
  const std::string plain = indexedVcf(dir, "plain.vcf", text);
  const std::string fifo = dir.path("fifo.vcf.gz");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, said;
  } cases[] = {
      {bare, "Failed to load index for vcf file " + bare + ": " + bare + ".tbi is missing (make it with: tabix -p vcf " +
                 bare + ")"},
      {csi, "Failed to load index for vcf file " + csi + ": " + csi + ".tbi is missing (" + csi +
                ".csi is there, a CSI index, which is not read (a .tbi is); make it with: tabix -p vcf " + csi + ")"},
      {linked, "Failed to load index for vcf file " + linked + ": " + linked + ".tbi is missing (" + linked +
                   ".tbi is a dangling link to gone/x.tbi; make it with: rm -- " + linked + ".tbi && tabix -p vcf " +
                   linked + ")"},
      {indexed, ""},
      {plain, ""},
      {fifo, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vcf_missing_index(c.path), c.said) << c.path;
    if (!c.said.empty()) {
      EXPECT_EQ(readAll(c.path), c.said);
      try {
        refuse_vcfs_without_index({indexed, c.path});
        ADD_FAILURE() << "no refusal of " << c.path;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.said);
      }
    }
  }
}

TEST(VCFCache, CutFilesAndStaleIndexesAreRefusedAtOpen) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  std::string text = header({{"c", 100000}});
  for (uint32_t pos = 1000; pos < 1100; pos += 10) text += makeRec("c", pos, "r", 1).line + "\n";
  auto older = [](const std::string& path, const std::string& than) {
    std::filesystem::last_write_time(path,
                                     std::filesystem::last_write_time(than) - std::chrono::seconds(5));
  };

  // A plain text file changed after its .idx was made, its length kept.
  const std::string plain = indexedVcf(dir, "plain.vcf", text);
  std::string edited = text;
  edited.replace(edited.find("\t1050\t"), 6, "\t1051\t");
  test_support::writeFile(plain, edited);
  older(plain + ".idx", plain);

  // Block-gzip without its end-of-file marker, the index of the whole file
  // beside it.
  const std::string whole = test_support::readFile(indexedVcf(dir, "whole.vcf.gz", text));
  const std::string noMarker = dir.write("nomarker.vcf.gz", whole.substr(0, whole.size() - 28));
  std::filesystem::copy_file(dir.path("whole.vcf.gz.tbi"), noMarker + ".tbi");

  // A plain file with an older .tbi beside it: tabix takes block-gzip only,
  // so its fix is the compressed copy as well.
  const std::string plainTbi = dir.write("plaintbi.vcf", edited);
  std::filesystem::copy_file(dir.path("whole.vcf.gz.tbi"), plainTbi + ".tbi");
  older(plainTbi + ".tbi", plainTbi);

  // Plain gzip is no block-gzip: its read error stays its own.
  const std::string gzip = dir.path("gzip.vcf.gz");
  shellOut("gzip -c '" + plain + "' > '" + gzip + "'");
  std::filesystem::copy_file(dir.path("whole.vcf.gz.tbi"), gzip + ".tbi");

  // Its size kept, the edit cannot be told by a cheap look: the older
  // index is used, with the one warning that says what to do.
  const std::string copyOf = "{ bgzip -c " + plain + " > " + plain + ".gz && tabix -p vcf " + plain + ".gz; } || { rm -f -- " +
                             plain + ".gz " + plain + ".gz.tbi; false; }";
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(readAll(plain), "no error"); }),
            "Warning: index " + plain + ".idx is older than " + plain + " but fits it, so it is used; if " + plain +
                " changed after the index was made, give it compressed instead: " + copyOf + "\n");
  EXPECT_EQ(readAll(plainTbi), "Stale index for vcf file " + plainTbi + ": " + plainTbi +
                                   ".tbi is older than the file and does not fit it (a .tbi indexes block-gzip files "
                                   "only); give it compressed instead: { bgzip -c " + plainTbi + " > " + plainTbi +
                                   ".gz && tabix -p vcf " + plainTbi + ".gz; } || { rm -f -- " + plainTbi + ".gz " +
                                   plainTbi + ".gz.tbi; false; }");
  EXPECT_EQ(readAll(noMarker), "Truncated vcf file " + noMarker);
  EXPECT_EQ(readAll(gzip), "Failed to read vcf file " + gzip + ": corrupted or invalid header");
}

// A .tbi is read when it fits the file, whatever its date: nothing follows
// its last record and its contigs are the header's. An older one that fits
// (cp of the index, then of the file, crossing a second) draws a warning; a
// newer one, nothing. One that does not fit is refused as stale, also when
// it is newer: records appended in a new block in the second the index was
// made, or the index copied after its file, would be left out unread, and
// another file's index leads past the end of a shorter file.
TEST(VCFCache, AnIndexIsReadOnlyWhenItFitsTheFileWhateverItsDate) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  auto body = [](const std::string& contig, uint32_t from, uint32_t to) {
    std::string t;
    for (uint32_t pos = from; pos < to; pos += 10) t += makeRec(contig, pos, "r", 1).line + "\n";
    return t;
  };
  const std::string base = header({{"c", 100000}, {"d", 100000}}) + body("c", 1000, 3000);
  // Enough lines for several blocks, so that the last chunk ends in a later one.
  std::string big = header({{"c", 100000}});
  for (uint32_t pos = 1; pos < 90000; pos += 3) big += makeRec("c", pos, "r" + std::to_string(pos), 1).line + "\n";
  struct Row {
    const char* what;
    std::string data;   // the file read
    std::string index;  // the file whose .tbi lies beside it; empty: its own
    size_t records;     // read from contig c when the index fits
    std::string misfit; // empty: read with a warning
  } rows[] = {
      {"identical copy", base, "", 200, ""},
      {"identical copy over many blocks", big, "", 30000, ""},
      {"identical copy without contig lines", header({}) + body("c", 1000, 3000), "", 200, ""},
      // Records on a contig the header does not declare are valid VCF.
      {"identical copy, its header declaring some of its contigs",
       header({{"c", 100000}}) + body("c", 1000, 3000) + body("e", 10, 500), "", 200, ""},
      {"records appended on its last contig", base + body("c", 3000, 3100), base, 0,
       "its records do not end where the file's records end"},
      {"records appended on another contig", base + body("d", 10, 100), base, 0,
       "its records do not end where the file's records end"},
      {"a later version of many blocks, records appended", big + body("c", 90000, 90100), big, 0,
       "its records do not end where the file's records end"},
      {"records removed", header({{"c", 100000}, {"d", 100000}}) + body("c", 1000, 2000), base, 0,
       "its records end past the end of the file"},
      // Its last chunk ends in a block the file no longer has.
      {"a later version of many blocks, records removed", big.substr(0, big.rfind('\n', big.size() / 3) + 1), big, 0,
       "its records end past the end of the file"},
      {"another contig set", header({{"e", 100000}, {"d", 100000}}) + body("e", 1000, 3000), base, 0,
       "its records do not end where the file's records end"},
  };
  int n = 0;
  for (bool older : {true, false})
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + (older ? ", index older" : ", index newer"));
    const std::string name = "row" + std::to_string(n++);
    const std::string path = indexedVcf(dir, name + ".vcf.gz", row.data);
    if (!row.index.empty()) {
      const std::string other = indexedVcf(dir, name + "-index.vcf.gz", row.index);
      std::filesystem::copy_file(other + ".tbi", path + ".tbi", std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::last_write_time(path + ".tbi", std::filesystem::last_write_time(path) +
                                                        std::chrono::seconds(older ? -5 : 5));
    std::string error;
    size_t records = 0;
    const std::string warning = stderrOf([&] {
      error = errorOf([&] {
        VCFCache cache(path.c_str());
        cache.setContig("c");
        cache.advance(0, 1000000);
        std::vector<const VCFLine*> lines;
        cache.fetch(0, 1000000, lines);
        records = lines.size();
      });
    });
    if (row.misfit.empty()) {
      EXPECT_EQ(error, "no error");
      EXPECT_EQ(records, row.records);
      EXPECT_EQ(warning, older ? "Warning: index " + path + ".tbi is older than " + path +
                                     " but fits it, so it is used; if " + path +
                                     " changed after the index was made, remake it with: tabix -f -p vcf " + path + "\n"
                               : "");
    } else {
      EXPECT_EQ(error, "Stale index for vcf file " + path + ": " + path +
                           (older ? ".tbi is older than the file and does not fit it (" : ".tbi does not fit the file (") +
                           row.misfit + "); remake it with: tabix -f -p vcf " + path);
      EXPECT_EQ(warning, "");  // the refusal alone
    }
  }
}

// A plain VCF's .idx records the size of its file: records appended after
// it was made are refused however new the index is, while a newer index
// of the file as it is reads without a word.
TEST(VCFCache, APlainFilesIndexFitsByTheSizeItRecordsWhateverItsDate) {
  TempDir dir;
  std::string text = header({{"c", 100000}});
  for (uint32_t pos = 1000; pos < 1100; pos += 10) text += makeRec("c", pos, "r", 1).line + "\n";
  const std::string fits = indexedVcf(dir, "fits.vcf", text);
  const std::string appended = indexedVcf(dir, "appended.vcf", text);
  test_support::writeFile(appended, text + makeRec("c", 1200, "late", 1).line + "\n");
  for (const std::string& path : {fits, appended})
    std::filesystem::last_write_time(path + ".idx",
                                     std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(readAll(fits), "no error"); }), "");
  std::string error;
  const std::string said = stderrOf([&] { error = readAll(appended); });
  EXPECT_EQ(error, "Stale index for vcf file " + appended + ": " + appended + ".idx does not fit the file (it was made "
                   "for a file of 350 bytes, the file has 379); give it compressed instead: { bgzip -c " + appended +
                   " > " + appended + ".gz && tabix -p vcf " + appended + ".gz; } || { rm -f -- " + appended +
                   ".gz " + appended + ".gz.tbi; false; }");
  EXPECT_EQ(said, "");
  // The compressed copy's name is taken (its index, by a dangling link):
  // the fix names a free one, and replaces nothing.
  std::filesystem::create_symlink("elsewhere/none", appended + ".gz.tbi");
  const std::string free = dir.path("appended-2.vcf.gz");
  EXPECT_NE(readAll(appended).find("give it compressed instead: { bgzip -c " + appended + " > " + free +
                                   " && tabix -p vcf " + free + "; }"),
            std::string::npos);
}

TEST(VCFCache, AnIndexOfOtherBlocksIsACorruptedIndex) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  std::string text = header({{"c", 100000}, {"d", 100000}});
  for (const char* contig : {"c", "d"})
    for (uint32_t pos = 1; pos < 6000; pos += 2) text += makeRec(contig, pos, "r", 1).line + "\n";
  // The same lines compressed at another level: the same positions inside
  // the blocks, other block addresses. The index of the first is newer.
  const std::string indexed = indexedVcf(dir, "indexed.vcf.gz", text);
  const std::string other = dir.path("other.vcf.gz");
  shellOut("bgzip -l 1 -c '" + dir.path("indexed.vcf") + "' > '" + other + "'");
  std::filesystem::copy_file(indexed + ".tbi", other + ".tbi");
  // Its records do not end where the index says: refused at the open.
  EXPECT_EQ(readAll(other, "d").rfind("Stale index for vcf file " + other + ": " + other +
                                          ".tbi does not fit the file (its records ",
                                      0),
            0u);
}

TEST(VCFCache, DamagedFilesFailWithTheirMessages) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  std::string sorted = header({{"c", 100000}});
  for (uint32_t pos = 1000; pos < 1100; pos += 10) sorted += makeRec("c", pos, "r", 1).line + "\n";
  const std::string good = indexedVcf(dir, "good.vcf", sorted);

  // Same bytes per line, two lines swapped after indexing: the index still
  // leads to the right offsets but the order is broken mid-file.
  std::string swapped = sorted;
  swapped.replace(swapped.find("\t1050\t"), 6, "\t1060\t");
  swapped.replace(swapped.rfind("\t1060\t"), 6, "\t1050\t");
  const std::string unsorted = dir.write("unsorted.vcf", swapped);
  std::rename((good + ".idx").c_str(), (unsorted + ".idx").c_str());
  // The moved index keeps its time; on a busy machine the clock may have
  // ticked since, and an index older than its file is refused as stale.
  std::filesystem::last_write_time(unsorted + ".idx", std::filesystem::file_time_type::clock::now());

  // One tab too few in a line, and a first line that names another contig
  // than the index leads to, both after indexing.
  std::string oneTab = sorted;
  const size_t from = oneTab.find("\t1050\t") + 1, to = oneTab.find('\n', from);
  std::replace(oneTab.begin() + long(from), oneTab.begin() + long(to), '\t', ' ');
  const std::string corrupted = dir.write("corrupted.vcf", oneTab);
  std::filesystem::copy_file(unsorted + ".idx", corrupted + ".idx");
  std::string otherContig = sorted;
  otherContig.replace(otherContig.find("\nc\t1000\t") + 1, 1, "d");
  const std::string wrongIndex = dir.write("wrongindex.vcf", otherContig);
  std::filesystem::copy_file(unsorted + ".idx", wrongIndex + ".idx");

  // tabix indexes a last line without its newline; the reader must not.
  const std::string truncated = indexedVcf(dir, "trunc.vcf.gz", sorted.substr(0, sorted.size() - 1));
  const std::string v3 = dir.write("v3.vcf", "##fileformat=VCFv3.3\n");
  const std::string other = dir.write("other.vcf", "#CHROM\tPOS\n");
  const std::string empty = dir.write("empty.vcf", "");
  const std::string noIndex = dir.write("noindex.vcf", sorted);

  EXPECT_EQ(readAll(unsorted), "Unsorted vcf file " + unsorted);
  EXPECT_EQ(readAll(corrupted), "Corrupted vcf file " + corrupted);
  EXPECT_EQ(readAll(wrongIndex), "Corrupted index for " + wrongIndex);
  EXPECT_EQ(readAll(truncated), "Truncated vcf file " + truncated);
  EXPECT_EQ(readAll(v3), "Unsupported format v3.3 for vcf file " + v3);
  EXPECT_EQ(readAll(other), "Unrecognized format for vcf file " + other);
  EXPECT_EQ(readAll(empty), "Empty vcf file " + empty);
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(readAll(noIndex), "Failed to load index for " + noIndex); }).empty(), false);
  EXPECT_EQ(stderrOf([&] {
              EXPECT_EQ(readAll(dir.path("missing.vcf")), "Failed to open vcf file " + dir.path("missing.vcf"));
            }).empty(),
            false);
}

// Coordinates are 32-bit: POS 4294967295 (0-based 4294967294) is the last
// that reads; a POS or END of 2^32 is refused instead of wrapping.
TEST(VCFCache, PositionsFrom2To32AreRefused) {
  TempDir dir;
  const std::string body = header({{"c", 0}}) + "c\t4294967290\t.\tA\tG\t.\t.\tEND=4294967291\n" +
                           "c\t4294967295\t.\tA\tG\t.\t.\t.\n";
  const std::string good = indexedVcf(dir, "good.vcf", body);
  {
    VCFCache cache(good.c_str());
    cache.setContig("c");
    cache.advance(4294967280u, 4294967295u);
    std::vector<const VCFLine*> lines;
    cache.fetch(4294967280u, 4294967295u, lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]->pos, 4294967289u);
    EXPECT_EQ(lines[0]->end, 4294967291u);
    EXPECT_EQ(lines[1]->pos, 4294967294u);
    EXPECT_EQ(lines[1]->end, 4294967295u);
  }
  // The same bytes with one digit raised, read through the good index.
  struct Case {
    const char* from;
    const char* to;
    const char* pos;
  } cases[] = {{"\t4294967295\t", "\t4294967296\t", "4294967296"},
               {"END=4294967291", "END=4294967296", "4294967290"},
               {"\t4294967295\t", "\t9294967295\t", "9294967295"}};
  for (const Case& c : cases) {
    std::string text = body;
    text.replace(text.find(c.from), std::strlen(c.from), c.to);
    const std::string damaged = dir.write("damaged.vcf", text);
    std::filesystem::copy_file(good + ".idx", damaged + ".idx", std::filesystem::copy_options::overwrite_existing);
    std::string what;
    stderrOf([&] {  // the index may be reported as older than the file
      what = errorOf([&] {
        VCFCache cache(damaged.c_str());
        cache.setContig("c");
        cache.advance(4294967280u, 4294967295u);
      });
    });
    EXPECT_EQ(what, std::string("Cannot read record at c:") + c.pos +
                        " (positions must lie below 4294967296) in vcf file " + damaged);
  }
}

// A block whose END lies before its POS covers nothing and would be
// skipped unseen; END = POS is a one-base block.
TEST(VCFCache, RecordEndingBeforeItsPosIsRefused) {
  TempDir dir;
  const std::string lines = header({{"c", 10000}}) + "c\t1000\t.\tA\t<NON_REF>\t.\t.\tEND=1000\n";
  const std::string good = indexedVcf(dir, "good.vcf", lines);
  EXPECT_EQ(readAll(good), "no error");
  const std::string bad =
      indexedVcf(dir, "bad.vcf", lines + "c\t2000\t.\tA\t<NON_REF>\t.\t.\tEND=1999\n");
  EXPECT_EQ(readAll(bad), "Cannot read record at c:2000 (it ends before its POS) in vcf file " + bad);
}

TEST(VCFCache, StatisticsOfCopiesReachTheParentLine) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  const auto recs = denseRecords();
  const std::string path = indexedVcf(dir, "dense.vcf", text(recs));
  setenv("VCFCACHE_DUMPSTAT", "1", 1);
  VCFCache::reloadSettings();
  const std::string err = stderrOf([&] {
    VCFCache parent(path.c_str());
    {
      VCFCache copy(parent);
      fetchIds(copy, {"chr2", 0, 100});
    }
    fetchIds(parent, {"chr2", 0, 100});
  });
  unsetenv("VCFCACHE_DUMPSTAT");
  VCFCache::reloadSettings();
  const size_t n = scan(recs, {"chr2", 0, 100}).size();
  EXPECT_NE(err.find("stat: total 2/2 fills/seeks"), std::string::npos) << err;
  EXPECT_NE(err.find("/" + std::to_string(2 * n) + " records/skipped/dropped/fetched " + path), std::string::npos)
      << err;
}

}  // namespace
