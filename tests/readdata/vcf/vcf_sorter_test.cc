/*
 * Checks an external sort of VCF lines by contig rank, position and line text, together with the
 * index of the output. Added lines are spread over contig groups and spill to chunk files in
 * tempDir; finish(), or the destructor if it was not called, merges them into the output and
 * removes the scratch files. tempDir has to be set before lines are added, while a thread pool is
 * optional and must outlive the sorter. Most tests build input with a known answer, run the sorter
 * and then check the text, the index and the files left behind.
 */
#include "readdata/vcf/vcf_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/coop.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_read_fixture.h"
#include "test_support.h"

using namespace vcfread_test;

namespace {

// The list order differs from text order, where chr10 would follow chr1, so a sort by name alone
// would fail.
const std::vector<Contig> kContigs = {{"chr1", 0, 5000}, {"chr2", 0, 5000}, {"chr3", 0, 5000}, {"chr10", 0, 5000},
                                      {"chrX", 0, 5000}, {"chrY", 0, 5000}, {"chrM", 0, 500}};

// Shuffled lines with repeated positions, split over three inputs, and the
// plain sort by (contig rank, POS, line) they must come out in.
struct Shuffled {
  std::vector<std::string> inputs;
  std::string sorted;
  std::vector<std::string> lines;
};

// The fixed seed gives the same records on each run, so a failure can be repeated.
Shuffled shuffled(const TempDir& dir, int count) {
  std::mt19937 rng(7);
  std::vector<std::tuple<int, int, std::string>> recs;
  for (int i = 0; i < count; ++i) {
    const int c = static_cast<int>(rng() % kContigs.size());
    // 7 contigs with 400 positions make 2800 places, so 3000 records must share some of them and
    // the line text has to break ties.
    const int pos = 1 + static_cast<int>(rng() % 400);
    const char alt = "ACGT"[rng() % 4];
    std::string line = std::string(kContigs[c].name) + "\t" + std::to_string(pos) + "\t.\tN\t" + alt + "\t" +
                       std::to_string(rng() % 3) + "\t.\t.\n";
    recs.emplace_back(c, pos, line);
  }
  Shuffled s;
  for (auto& r : recs) s.lines.push_back(std::get<2>(r));
  std::vector<std::tuple<int, int, std::string>> sorted = recs;
  // Tuples compare by contig rank, then POS, then the whole line, which is the order asked of the
  // sorter.
  std::sort(sorted.begin(), sorted.end());
  for (auto& r : sorted) s.sorted += std::get<2>(r);
  std::string parts[3];
  // Dealt out in turn, so each input holds lines of the whole range and no input is sorted by
  // itself.
  for (size_t i = 0; i < recs.size(); ++i) parts[i % 3] += std::get<2>(recs[i]);
  // Lines the sorter must pass over or drop.
  parts[0] = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + parts[0];
  // A contig outside the list and a line without a tab: these are the two lines that
  // droppedLines() counts. The header lines put before the first part are skipped without being
  // counted.
  parts[1] += "chrUn\t5\t.\tA\tG\t.\t.\t.\nno-tab-here\n";
  for (int i = 0; i < 3; ++i) s.inputs.push_back(dir.write("in" + std::to_string(i) + ".txt", parts[i]));
  return s;
}

// Drops header lines and keeps the rest with their newlines; the text must end with a newline.
std::string dataLines(const std::string& file) {
  std::string out;
  for (size_t p = 0; p < file.size();) {
    const size_t nl = file.find('\n', p);
    if (file[p] != '#') out += file.substr(p, nl + 1 - p);
    p = nl + 1;
  }
  return out;
}

// Gets the directory back as the parent of a name inside it.
std::string dirOf(const TempDir& d) { return std::filesystem::path(d.path("x")).parent_path().string(); }

// Counts directory entries, so leftover scratch files and missing outputs both change the number.
size_t filesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// A pool with two serving threads for the length of a test.
struct Pool {
  thread_coop pool;
  Pool() {
    // Set before the threads start, as they serve only while the flag is up.
    coop_run_flag = 1;
    for (int i = 0; i < 2; ++i) pool.add_thread([this] { serve_while_running(pool); });
  }
  ~Pool() {
    // Lowered before join(), which would otherwise wait for threads that are still serving.
    coop_run_flag = 0;
    pool.join();
  }
};

// The end of the output name selects the format: ".gz" gives block-gzip with a .tbi index, other
// names plain text with an .idx.
struct SortCase {
  const char* output;
  bool withPool;
};

void PrintTo(const SortCase& c, std::ostream* os) {
  *os << c.output << (c.withPool ? " with a pool" : " serial");
}

// Adds nothing to the fixture; it only carries the SortCase, so each TEST_P below runs once per
// case.
class VcfSorterRun : public testing::TestWithParam<SortCase> {};

TEST_P(VcfSorterRun, EqualsPlainSortAndIsIndexed) {
  KORV_SKIP_WITHOUT_TOOLS("tabix", "bgzip");
  // Scratch files get their own directory, so they can be counted apart from inputs and outputs.
  TempDir dir, temp;
  const Shuffled in = shuffled(dir, 3000);
  const std::string out = dir.path(GetParam().output);
  // Declared before the sorter, so it is destroyed after it. In the serial cases it runs but is
  // not handed over.
  Pool pool;
  {
    VcfSorter sorter(kContigs, out, 200, 3);  // several chunks per group
    sorter.tempDir = dirOf(temp);
    if (GetParam().withPool) sorter.pool = &pool.pool;
    for (const std::string& p : in.inputs) sorter.addFile(p.c_str());
    // With 3 groups, more than 3 files mean that at least one group has spilled more than one
    // chunk, so finish() really has to merge.
    EXPECT_GT(filesIn(sorter.tempDir), 3u);
    stderrOf([&] { sorter.finish(); });
    EXPECT_EQ(sorter.droppedLines(), 2);
  }
  const bool gz = out.back() == 'z';
  const std::string text = gz ? shellOut("bgzip -dc '" + out + "'") : readFile(out);
  EXPECT_EQ(dataLines(text), in.sorted);
  // No header was set, so the contig lines are made from the contig list, with its lengths.
  EXPECT_NE(text.find("##contig=<ID=chrM,length=500,assembly=unknown>"), std::string::npos) << text.substr(0, 400);
  EXPECT_EQ(filesIn(dirOf(temp)), 0u);
  EXPECT_EQ(filesIn(dirOf(dir)), 3u + 2u);  // inputs, output, index
  if (gz) {
    ASSERT_TRUE(std::filesystem::exists(out + ".tbi"));
    for (const char* region : {"chr2:100-120", "chr10", "chrM:399-400"}) {
      std::string want;
      const std::string contig = std::string(region).substr(0, std::string(region).find(':'));
      // Without a range in the region the bounds take in the whole contig, as the positions end at
      // 400.
      int lo = 1, hi = 1 << 30;
      if (std::strchr(region, ':')) std::sscanf(std::strchr(region, ':') + 1, "%d-%d", &lo, &hi);
      for (size_t p = 0; p < in.sorted.size();) {
        const size_t nl = in.sorted.find('\n', p);
        const std::string line = in.sorted.substr(p, nl + 1 - p);
        const int pos = std::atoi(line.c_str() + line.find('\t') + 1);
        // The tab in the comparison keeps a name from matching a longer one, as chr1 would match
        // chr10. REF is one base in these records, so POS alone decides whether a record lies in
        // the region.
        if (line.compare(0, contig.size() + 1, contig + "\t") == 0 && pos >= lo && pos <= hi) want += line;
        p = nl + 1;
      }
      EXPECT_EQ(shellOut("tabix '" + out + "' " + region), want) << region;
    }
  } else {
    EXPECT_TRUE(std::filesystem::exists(out + ".idx"));
  }
}

// The output's index lists the contigs in the order of the body, which is
// the order of the contig list, also when the groups hold one contig each
// and names sort otherwise as text ("1", "2", "10").
TEST_P(VcfSorterRun, IndexListsContigsInBodyOrder) {
  TempDir dir, temp;
  const std::vector<Contig> contigs = {{"1", 0, 1000}, {"2", 0, 1000}, {"10", 0, 1000}};
  const std::string in = dir.write("in.txt", "10\t5\t.\tA\tG\t.\t.\t.\n2\t9\t.\tA\tG\t.\t.\t.\n"
                                             "1\t3\t.\tA\tG\t.\t.\t.\n2\t1\t.\tA\tG\t.\t.\t.\n");
  const std::string out = dir.path(GetParam().output);
  Pool pool;
  // With 1 group all contigs are sorted together; with 3 each has its own group, and the groups
  // must be joined in list order. The second round writes over the first output.
  for (int groups : {1, 3}) {
    SCOPED_TRACE(groups);
    {
      VcfSorter sorter(contigs, out, 2, groups);
      sorter.tempDir = dirOf(temp);
      if (GetParam().withPool) sorter.pool = &pool.pool;
      sorter.addFile(in.c_str());
      sorter.finish();
    }
    const bool gz = out.back() == 'z';
    const std::string text = gz ? shellOut("bgzip -dc '" + out + "'") : readFile(out);
    EXPECT_EQ(dataLines(text), "1\t3\t.\tA\tG\t.\t.\t.\n2\t1\t.\tA\tG\t.\t.\t.\n2\t9\t.\tA\tG\t.\t.\t.\n"
                               "10\t5\t.\tA\tG\t.\t.\t.\n");
    if (gz) {
      EXPECT_EQ(shellOut("tabix -l '" + out + "'"), "1\n2\n10\n");
    }
    // tabix -l needs the compressed form, while the cache checks the contig order for both kinds
    // of output.
    VCFCache cache(out.c_str());
    std::string names;
    for (const Contig& c : cache.getContigs()) names += std::string(c.name) + " ";
    EXPECT_EQ(names, "1 2 10 ");
  }
}

// POS from 2^31 on sorts by its value; from 2^32 on it is refused.
TEST(VcfSorter, PositionsBeyond31And32Bits) {
  TempDir dir, temp;
  // The length of 0 does not limit positions: POS up to 4294967295 is accepted on this contig.
  const std::vector<Contig> contigs = {{"c", 0, 0}};
  const std::string out = dir.path("out.txt");
  const std::string in = dir.write("in.txt", "c\t4294967295\t.\tA\tG\nc\t3000000000\t.\tA\tG\nc\t5\t.\tA\tG\n");
  {
    VcfSorter sorter(contigs, out, 10, 1);
    sorter.tempDir = dirOf(temp);
    sorter.addFile(in.c_str());
    sorter.finish();
  }
  EXPECT_EQ(dataLines(readFile(out)), "c\t5\t.\tA\tG\nc\t3000000000\t.\tA\tG\nc\t4294967295\t.\tA\tG\n");

  const std::string high = dir.write("high.txt", "c\t5\t.\tA\tG\nc\t4294967296\t.\tA\tG\n");
  VcfSorter sorter(contigs, out, 10, 1);
  sorter.tempDir = dirOf(temp);
  // Outside the try block on purpose of the check: adding the line must succeed, and the refusal
  // comes from finish().
  sorter.addFile(high.c_str());
  std::string err;
  try {
    sorter.finish();
  } catch (const std::runtime_error& e) {
    err = e.what();
  }
  // The file name in the message is not compared; only the text before and after it is.
  EXPECT_EQ(err.rfind("VcfSorter: Cannot sort record at c:4294967296 of file ", 0), 0u) << err;
  EXPECT_NE(err.find(": positions must lie below 4294967296"), std::string::npos) << err;
}

// The longest names whose index still fits a 255-byte name: the chunk
// and group files named after them are shortened to fit, also through
// three-byte characters.
const std::string kLongestGz = std::string(244, 'n') + ".vcf.gz";
// 4 + 81 * 3 + 4 = 251 bytes, and ".idx" makes 255. The name above is 244 + 7 = 251 bytes, and
// ".tbi" makes 255 as well. Shortening by bytes can fall inside a character here.
const std::string kLongestText = "nnnn" + [] {
  std::string s;
  for (int i = 0; i < 81; ++i) s += "\xe5\x90\x8d";  // U+540D
  return s;
}() + ".txt";

// The cases keep c_str() pointers into the two strings above, which therefore have to be constants
// that live as long as the tests.
INSTANTIATE_TEST_SUITE_P(Outputs, VcfSorterRun,
                         testing::Values(SortCase{"out.vcf.gz", true}, SortCase{"out.txt", true},
                                         SortCase{"out.vcf.gz", false}, SortCase{kLongestGz.c_str(), true},
                                         SortCase{kLongestText.c_str(), false}),
                         // Named by content: the default name prints the
                         // case's pointer, which differs from run to run.
                         [](const testing::TestParamInfo<SortCase>& info) {
                           std::string name = info.param.output;
                           // Test names must be short, unique and free of dots: the two long
                           // outputs become "longest_gz_pool" and "longest_txt_serial".
                           if (name.size() > 40) name = "longest" + name.substr(name.rfind('.'));
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name + (info.param.withPool ? "_pool" : "_serial");
                         });

TEST(VcfSorter, StreamsWithoutFinalNewlineAndDestructorOnly) {
  TempDir dir, temp;
  const std::string out = dir.path("o.vcf");
  VCFHeader h;
  h.addLine("source", "test");
  {
    // Only 7 contigs for 256 groups, so most groups stay empty and must not disturb the output.
    VcfSorter sorter(kContigs, out, 1000000, 256);  // more groups than contigs
    sorter.tempDir = dirOf(temp);
    sorter.setHeader(h);
    // Neither text ends with a newline. The sorter has to supply it, or the last line of a stream
    // would run into the line written after it.
    for (const char* text : {"chr2\t9\t.\tA\tC\t.\t.\t.", "chr2\t3\t.\tA\tC\t.\t.\t.\nchr1\t4\t.\tA\tC\t.\t.\t."}) {
      FILE* f = tmpfile();
      std::fputs(text, f);
      // Back to the start, as addStream reads from the current position.
      std::rewind(f);
      sorter.addStream(f);
      // The stream stays the caller's to close, and the lines must have been taken over by then,
      // since sorting happens only in the destructor at the end of this block.
      std::fclose(f);
    }
  }
  const std::string text = readFile(out);
  EXPECT_NE(text.find("##source=test\n"), std::string::npos);
  // A header that was set is used as it is, without contig lines from the list.
  EXPECT_EQ(text.find("##contig"), std::string::npos);
  EXPECT_EQ(dataLines(text), "chr1\t4\t.\tA\tC\t.\t.\t.\nchr2\t3\t.\tA\tC\t.\t.\t.\nchr2\t9\t.\tA\tC\t.\t.\t.\n");
}

TEST(VcfSorter, GroupFailureReachesTheCallerAndCleansUp) {
  TempDir dir, temp;
  Shuffled in = shuffled(dir, 500);
  // Three columns pass the distribution but stop the group's merge.
  const std::string bad = dir.write("bad.txt", "chrX\t5\tx\n");
  const std::string out = dir.path("out.vcf.gz");
  const std::string tempDir = dirOf(temp);
  Pool pool;
  VcfSorter sorter(kContigs, out, 50, 4);
  sorter.pool = &pool.pool;
  sorter.tempDir = tempDir;
  for (const std::string& p : in.inputs) sorter.addFile(p.c_str());
  // Accepted here because contig and position are enough to place a line; the missing columns are
  // noticed only when the group is merged on a pool thread.
  sorter.addFile(bad.c_str());
  std::string err;
  try {
    sorter.finish();
  } catch (const std::runtime_error& e) {
    err = e.what();
  }
  EXPECT_NE(err.find(" is in incorrect format or corrupted"), std::string::npos) << err;
  // Checked while the sorter still exists, so the cleanup is the work of the failed finish() and
  // not of the destructor.
  EXPECT_EQ(filesIn(tempDir), 0u);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
  // Nothing is left to sort; finishing again does nothing.
  EXPECT_NO_THROW(sorter.finish());
}

TEST(VcfSorter, FullDiskReachesTheCaller) {
  for (const char* name : {"full.vcf", "full.vcf.gz"}) {
    TempDir dir, temp;
    const Shuffled in = shuffled(dir, 3000);
    const std::string out = dir.path(name);
    // Writes to /dev/full fail with "No space left on device" on Linux, so the link makes writing
    // the output fail while the scratch directory still works.
    std::filesystem::create_symlink("/dev/full", out);
    Pool pool;
    VcfSorter sorter(kContigs, out, 400, 3);
    sorter.pool = &pool.pool;
    sorter.tempDir = dirOf(temp);
    for (const std::string& p : in.inputs) sorter.addFile(p.c_str());
    std::string err;
    stderrOf([&] {
      try {
        sorter.finish();
      } catch (const std::exception& e) {
        err = e.what();
      }
    });
    EXPECT_EQ(err.rfind("VcfSorter: ", 0), 0u) << name << ": " << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << name << ": " << err;
    EXPECT_EQ(filesIn(dirOf(temp)), 0u) << name;
    // An index must not remain beside an output that could not be written.
    EXPECT_FALSE(std::filesystem::exists(out + ".idx") || std::filesystem::exists(out + ".tbi")) << name;
  }
}

TEST(VcfSorter, OpenErrors) {
  TempDir dir;
  VcfSorter sorter(kContigs, dir.path("o.vcf"), 10, 2);
  try {
    // tempDir is not set yet, but the missing input is reported first; the same call with an
    // existing file throws logic_error below.
    sorter.addFile(dir.path("none").c_str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "VcfSorter: Cannot open file " + dir.path("none") + ", No such file or directory");
  }
  const std::string in = dir.write("in", "chr1\t1\t.\tA\tC\t.\t.\t.\n");
  // Where its scratch goes is its caller's to say.
  EXPECT_THROW(sorter.addFile(in.c_str()), std::logic_error);
  sorter.tempDir = dir.path("missing-dir");
  try {
    sorter.addFile(in.c_str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // Shows how scratch names are built: the output's file name, "_tmp_", the group, the chunk and
    // a random ending. chr1 falls into group 0, and this is its first chunk.
    EXPECT_EQ(std::string(e.what()), "VcfSorter: Cannot open file " + dir.path("missing-dir/o.vcf_tmp_0_0_XXXXXX") +
                                         ", No such file or directory");
  }

  // Once the output is written, further lines are refused, not stored out
  // of bounds.
  sorter.tempDir.clear();
  // Succeeds without a tempDir, because the failed calls above left no lines to sort.
  sorter.finish();
  EXPECT_THROW(sorter.addFile(in.c_str()), std::logic_error);
  // A sorter needs at least one group, and the constructor already refuses 0.
  EXPECT_THROW(VcfSorter(kContigs, dir.path("z.vcf"), 10, 0), std::invalid_argument);
}

TEST(SortVcfFiles, TakesTheFirstInputsHeader) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip");
  TempDir dir;
  // This header declares only chr2, yet the chr1 line of the other file is kept and comes first:
  // the contig list passed in decides, not the header.
  const std::string a = dir.write("a.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr2,length=5000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
                                           "chr2\t9\t.\tA\tC\t.\t.\t.\t.\n");
  const std::string b = dir.write("b.vcf", "chr1\t9\t.\tA\tC\t.\t.\t.\t.\n");
  const std::string out = dir.path("o.vcf.gz");
  TempDir temp;
  sortVcfFiles(kContigs, {a, b}, out, dirOf(temp), nullptr, nullptr);
  const std::string text = shellOut("bgzip -dc '" + out + "'");
  EXPECT_NE(text.find("##contig=<ID=chr2,length=5000>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tS1\n"), std::string::npos) << text;
  EXPECT_EQ(dataLines(text), "chr1\t9\t.\tA\tC\t.\t.\t.\t.\nchr2\t9\t.\tA\tC\t.\t.\t.\t.\n");
  // Two inputs, the output and its index; scratch files went to the other directory.
  EXPECT_EQ(filesIn(dirOf(dir)), 4u);
}

}  // namespace

namespace {

TEST(VcfSorter, GroupsTakeConsecutiveContigs) {
  TempDir dir, temp;
  // 600 contigs over 256 groups: groups 0-87 hold three, the rest two.
  std::vector<std::string> names;
  // Filled completely before the pointers below are taken, since a growing vector moves its
  // strings and c_str() would no longer be valid.
  for (int i = 0; i < 600; ++i) names.push_back("c" + std::to_string(i));
  std::vector<Contig> contigs;
  for (auto& n : names) contigs.push_back(Contig{n.c_str(), 0, 100});
  VcfSorter sorter(contigs, dir.path("o.vcf"), 10, 256);
  sorter.tempDir = dirOf(temp);
  // 600 = 256 * 2 + 88, so the first 88 groups take 3 contigs each, c0 to c263. c263 is thus the
  // last of group 87, c264 the first of group 88 and c599 the last of group 255.
  const std::string in = dir.write("in", "c263\t1\t.\tA\tC\t.\t.\t.\nc264\t1\t.\tA\tC\t.\t.\t.\nc599\t1\t.\tA\tC\t.\t.\t.\n"
                                         "c0\t1\t.\tA\tC\t.\t.\t.\nc2\t1\t.\tA\tC\t.\t.\t.\n");
  sorter.addFile(in.c_str());
  std::vector<std::string> groups;
  // Chunk files exist as soon as addFile() returns, so the grouping can be read from their names
  // before finish() removes them.
  for (auto& e : std::filesystem::directory_iterator(dirOf(temp))) {
    const std::string name = e.path().filename().string();
    // Cuts out the part between "_tmp_", 5 characters long, and the last underscore:
    // "o.vcf_tmp_87_0_" plus the random ending gives "87_0".
    groups.push_back(name.substr(name.find("_tmp_") + 5, name.rfind('_') - name.find("_tmp_") - 5));
  }
  // Directory order is unspecified, so the names are sorted, as text: "255_0" comes before "87_0".
  // Five lines give four files because c0 and c2 share group 0.
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"0_0", "255_0", "87_0", "88_0"}));
  sorter.finish();
  EXPECT_EQ(dataLines(readFile(dir.path("o.vcf"))).substr(0, 4), "c0\t1");
}

}  // namespace
