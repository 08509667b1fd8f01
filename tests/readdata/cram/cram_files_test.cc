// Every block of the CRAM files of the htslib and samtools test packages,
// and of files samtools writes from their SAM files and from a simulation
// (scripts/make-cram-fixtures), is read with its CRC checked and
// decompressed to its raw size. The census script is the oracle for what
// each file holds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_test_support.h"

namespace {

using namespace cram_test;

struct Walk {
  int version = 0;
  int containers = 0;
  int blocks = 0;
  std::map<int, int> decompressed;  // stored method -> blocks
  int64_t largestBlockEnd = 0, largestSize = 0;  // bytes of the largest block
  std::string failure;              // why the walk stopped early, if it did
};

// Reads every container header and every block of a file; the container
// header is read field by field (its CRC is not this test's concern).
Walk walk(const std::string& path) {
  Walk w;
  IOHandle* s = openIOHandle(path.c_str(), "r");
  FdPtr fd(s ? cram_fd_new(s, "r", path.c_str(), kCramVersion30) : nullptr);
  uint8_t def[26];
  if (!fd || s->read(def, 26) != 26) {
    w.failure = "no file definition";
    return w;
  }
  w.version = def[4] * 256 + def[5];
  cram_fd_set_version(fd.get(), w.version);
  int major = def[4];
  int32_t v32;
  int64_t v64;
  if (major == 1) {
    if (cram_int32_read(s, &v32) < 0 || s->seek(v32, 1) < 0) w.failure = "bare header";
  }
  while (w.failure.empty()) {
    int32_t length;
    int r = major == 1 ? cram_itf8_read(s, &length) : cram_int32_read(s, &length);
    if (r < 0) break;  // end of file
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) ok = cram_itf8_read(s, &v32) > 0;
    if (major == 2) ok = ok && cram_itf8_read(s, &v32) > 0 && cram_ltf8_read(s, &v64) > 0;
    if (major >= 3) ok = ok && cram_ltf8_read(s, &v64) > 0 && cram_ltf8_read(s, &v64) > 0;
    int32_t landmarks = 0;
    ok = ok && cram_itf8_read(s, &v32) > 0 && cram_itf8_read(s, &landmarks) > 0;
    for (int i = 0; ok && i < landmarks; ++i) ok = cram_itf8_read(s, &v32) > 0;
    if (ok && major >= 3) ok = cram_int32_read(s, &v32) > 0;
    if (!ok) {
      w.failure = "container header";
      break;
    }
    ++w.containers;
    int64_t end = s->seek(0, 1) + length;
    while (s->seek(0, 1) < end) {
      int64_t at = s->seek(0, 1);
      BlkPtr b(cram_blk_read(fd.get()));
      if (b && s->seek(0, 1) - at > w.largestSize) {
        w.largestSize = s->seek(0, 1) - at;
        w.largestBlockEnd = s->seek(0, 1);
      }
      if (!b) {
        w.failure = "block " + std::to_string(w.blocks) + " unreadable: " + fd->failure;
        break;
      }
      ++w.blocks;
      int stored = b->stored_method;
      if (cram_uncompress_block(b.get()) != 0 || b->method != RAW ||
          (b->uncomp_size && b->alloc != static_cast<size_t>(b->uncomp_size))) {
        w.failure = "block " + std::to_string(w.blocks) + " (" + cram_method_name(stored) + ") not decompressed";
        break;
      }
      ++w.decompressed[stored];
    }
  }
  return w;
}

struct Census {
  std::string version;
  int containers = 0, blocks = 0;
  std::string ending;
};

std::map<std::string, Census> census(const std::vector<std::string>& files) {
  std::string cmd = "python3 " KORV_SOURCE_DIR "/scripts/tools/cram_census.py --summary";
  for (const std::string& f : files) cmd += " '" + f + "'";
  std::istringstream in(test_support::runCommand(cmd));
  std::map<std::string, Census> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string path;
    Census c;
    std::getline(f, path, '\t');
    f >> c.version >> c.containers >> c.blocks >> c.ending;
    out[path] = c;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(l);
  return v;
}

// Checks each file against the census; returns the walks.
std::vector<Walk> walkAll(const std::vector<std::string>& files) {
  std::map<std::string, Census> expected = census(files);
  std::vector<Walk> walks;
  for (const std::string& f : files) {
    Walk w = walk(f);
    const Census& c = expected[f];
    // A file cut inside a block stops the walk at that block, as the census
    // stops there; every block before it must read.
    EXPECT_EQ(w.blocks, c.blocks) << f << ": " << w.failure;
    if (c.ending != "truncated") {
      EXPECT_EQ(w.failure, "") << f;
    }
    EXPECT_EQ(std::to_string(w.version >> 8) + "." + std::to_string(w.version & 255), c.version) << f;
    walks.push_back(w);
  }
  return walks;
}

TEST(CramPeerFiles, EveryBlockReadsAndDecompresses) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "python3");
  std::vector<std::string> files =
      lines(test_support::runCommand("dpkg -L htslib-test samtools-test 2>/dev/null | grep '\\.cram$' | sort"));
  if (files.empty()) GTEST_SKIP() << "htslib-test and samtools-test are not installed (scripts/setup-env)";
  std::set<int> versions;
  for (const Walk& w : walkAll(files)) versions.insert(w.version);
  EXPECT_EQ(versions, (std::set<int>{2 * 256, 2 * 256 + 1, 3 * 256}));
}

class CramFixtureFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* build = std::getenv("KORV_BUILD_DIR");
    dir_ = std::string(build ? build : "/tmp") + "/cram-fixtures";
    int rc = 0;
    // ctest runs each test of the suite as its own process, in parallel:
    // one makes the files while the others wait for its lock.
    test_support::runCommand(std::string("flock '") + dir_ + ".lock' " KORV_SOURCE_DIR "/scripts/make-cram-fixtures '" +
                                 dir_ + "' >/dev/null",
                             &rc);
    ok_ = rc == 0;
  }
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools", "wgsim", "bwa", "python3");
    ASSERT_TRUE(ok_) << "scripts/make-cram-fixtures failed";
  }
  static std::vector<std::string> files() { return lines(test_support::runCommand("ls " + dir_ + "/*.cram")); }
  static inline std::string dir_;
  static inline bool ok_ = false;
};

TEST_F(CramFixtureFiles, EveryMethodAppearsAndDecompresses) {
  std::vector<std::string> f = files();
  ASSERT_GT(f.size(), 100u);
  std::map<int, int> decompressed;
  for (const Walk& w : walkAll(f))
    for (auto [m, n] : w.decompressed) decompressed[m] += n;
  for (int m : {GZIP, BZIP2, LZMA, RANS0}) EXPECT_GT(decompressed[m], 0) << cram_method_name(m);
  std::string methods = test_support::runCommand("python3 " KORV_SOURCE_DIR "/scripts/tools/cram_census.py --methods " +
                                                 dir_ + "/sim-*.cram");
  EXPECT_EQ(methods, "BZIP2\nGZIP\nLZMA\nRANS0\nRANS1\nRAW\n");
}

TEST_F(CramFixtureFiles, DamagedBlockOfRealFileFailsItsCrc) {
  std::string path = dir_ + "/sim-3.0.cram";
  Walk clean = walk(path);
  ASSERT_GT(clean.largestSize, 1000);
  std::string bytes = test_support::readFile(path);
  bytes[static_cast<size_t>(clean.largestBlockEnd - clean.largestSize / 2)] ^= 0x10;  // a data byte
  TempDir tmp;
  std::string damaged = tmp.write("damaged.cram", bytes);
  Walk w;
  w = walk(damaged);
  EXPECT_NE(w.failure.find("unreadable: Block CRC32 failure"), std::string::npos) << w.failure;
}

}  // namespace
