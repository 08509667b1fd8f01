#include "readdata/reads/name_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "readdata/reads/mdb_name_set.h"
#include "readdata/stream/stream_test_util.h"
#include "test_support.h"

using stream_test::ScratchDir;
using stream_test::writeFile;

namespace {

// Names shaped like instrument read names, long enough that 300,000 of them
// overflow a 10 MiB map.
std::string readName(int i) {
  return "A00123:45:HXYZ:" + std::to_string(i % 4 + 1) + ":" + std::to_string(1101 + i % 97) + ":" +
         std::to_string(i) + ":" + std::to_string(i * 7 % 30011);
}


}  // namespace

TEST(NameSetLoad, TextLinesCommentsBlanksAndDuplicates) {
  ScratchDir dir;
  writeFile(dir.file("a.txt"), "# header r9\nr1\n  r7 \t\nr1\n\nr2");
  writeFile(dir.file("b.txt"), "r3\n#r4\n");
  StringHashSet set;
  ASSERT_TRUE(set.load(dir.file("a.txt").c_str()));
  ASSERT_TRUE(set.load(dir.file("b.txt").c_str()));
  for (const char* in : {"r1", "r7", "", "r2", "r3"}) EXPECT_TRUE(set.contains(in)) << in;
  for (const char* out : {"r9", "# header r9", "r4", " r7", "r"})
    EXPECT_FALSE(set.contains(out)) << out;
  EXPECT_EQ(set.size(), 5u);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(set.load(dir.file("missing.txt").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open " + dir.file("missing.txt") + ": No such file or directory\n");
}

TEST(NameSetLoad, OverlongLineArrivesAsSeveralNames) {
  ScratchDir dir;
  std::string longLine(65535 + 10, 'x');
  writeFile(dir.file("a.txt"), longLine + "\nr1\n");
  StringHashSet set;
  ASSERT_TRUE(set.load(dir.file("a.txt").c_str()));
  EXPECT_TRUE(set.contains(std::string(65535, 'x').c_str()));
  EXPECT_TRUE(set.contains(std::string(10, 'x').c_str()));
  EXPECT_TRUE(set.contains("r1"));
  EXPECT_EQ(set.size(), 3u);
}

TEST(NameSetHash, NamesSpanManyBlocksAndOneLargerThanABlock) {
  StringHashSet set;
  std::string big(1048576 + 100, 'b');
  for (int i = 0; i < 60000; ++i) set.insert(readName(i).c_str());  // > 2 blocks
  set.insert(big.c_str());
  set.insert(readName(5).c_str());
  EXPECT_EQ(set.size(), 60001u);
  EXPECT_TRUE(set.contains(big.c_str()));
  EXPECT_TRUE(set.contains(readName(0).c_str()));
  EXPECT_TRUE(set.contains(readName(59999).c_str()));
  EXPECT_FALSE(set.contains(readName(60000).c_str()));
}

// The on-disk set must answer exactly as the in-memory one, also after its
// map has grown, and the file must hold every entry for other tools.
TEST(NameSetMdb, ThreeHundredThousandNamesMatchTheMemorySetAndGrowTheMap) {
  KORV_SKIP_WITHOUT_TOOLS("mdb_stat");
  ScratchDir dir;
  const std::string db = dir.file("names.db");
  const int n = 300000;
  StringHashSet mem;
  {
    StringMdbSet disk(db, "w");
    for (int i = 0; i < n; ++i) {
      std::string name = readName(i);
      mem.insert(name.c_str());
      disk.insert(name.c_str());
    }
    disk.insert(readName(17).c_str());
    EXPECT_GT(disk.mapSize(), 10485760u);
    EXPECT_EQ(disk.mapSize() % 10485760u, 0u);  // doubled, not resized freely
    EXPECT_EQ(disk.size(), mem.size());
  }
  EXPECT_EQ(mem.size(), static_cast<uint64_t>(n));
  std::string stat = test_support::runCommand("mdb_stat -n '" + db + "' 2>&1");
  EXPECT_NE(stat.find("Entries: 300000"), std::string::npos) << stat;

  StringMdbSet ro(db, "r");
  EXPECT_EQ(ro.size(), static_cast<uint64_t>(n));
  for (int i = 0; i < n + 1000; i += 7) {
    std::string name = readName(i);
    ASSERT_EQ(ro.contains(name.c_str()), mem.contains(name.c_str())) << name;
  }
  EXPECT_FALSE(ro.contains("A00123"));
  EXPECT_FALSE(ro.contains(nullptr));

  // Filters look names up from several threads at once.
  std::vector<int> found(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < n + 4000; i += 40)
        found[t] += ro.contains(readName(i).c_str()) && mem.contains(readName(i).c_str());
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(found[t], n / 40) << t;
}

TEST(NameSetMdb, InsertAllRestartsAfterGrowingAndKeepsEveryName) {
  ScratchDir dir;
  const std::string db = dir.file("all.db");
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back(readName(i));
  names.push_back(names[3]);
  for (const char* mode : {"w", "rw"}) {
    std::string path = db + mode;
    StringMdbSet set(path, mode, 131072);
    ASSERT_TRUE(set.insertAll(names));
    EXPECT_GT(set.mapSize(), 131072u) << mode;
    EXPECT_EQ(set.size(), 20000u) << mode;
    EXPECT_TRUE(set.contains(names[19999].c_str()));
    set.insert("extra");
    EXPECT_EQ(set.size(), 20001u);
  }
}

// Failures other than a full map are reported with the location line and
// stop the caller instead of losing names silently.
TEST(NameSetMdb, FailuresPrintTheCallAndThrow) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* call;
  } cases[] = {
      {"missing file read-only", [&] { StringMdbSet s(dir.file("none.db"), "r"); },
       "mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): "
       "No such file or directory"},
      {"write to a read-only set",
       [&] {
         {
           StringMdbSet w(dir.file("ro.db"), "w");
           w.insert("r1");
         }
         StringMdbSet s(dir.file("ro.db"), "r");
         s.insert("r2");
       },
       "mdb_txn_begin(env, NULL, 0, &txn): Permission denied"},
      {"over-long name in a list",
       [&] {
         StringMdbSet s(dir.file("l.db"), "w");
         s.insertAll({"r1", std::string(600, 'x')});
       },
       "mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA): MDB_BAD_VALSIZE"},
  };
  for (const Case& c : cases) {
    std::string what, detail;
    try {
      c.act();
    } catch (const ComponentError& e) {
      what = e.what();
      detail = e.detail();
    }
    EXPECT_EQ(what, "mdb failed") << c.what;
    EXPECT_EQ(detail.rfind("src/readdata/ReadNameFilter:", 0), 0u) << detail;
    EXPECT_NE(detail.find(c.call), std::string::npos) << c.what << ": " << detail;
  }
  // The list that failed left nothing behind.
  StringMdbSet s(dir.file("l.db"), "r");
  EXPECT_EQ(s.size(), 0u);
}

// LMDB trusts its file; a damaged name set must be refused when opened for
// reading, never crash a lookup. The sound file has branch and leaf pages
// (a few thousand names); each case damages one thing in a copy.
TEST(NameSetMdb, DamagedFilesAreRefusedOnOpen) {
  ScratchDir dir;
  std::string sound = dir.file("sound.db");
  {
    StringMdbSet w(sound, "w");
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back(readName(i));
    w.insertAll(names);
  }
  {
    StringMdbSet r(sound, "r");
    EXPECT_EQ(r.size(), 5000u);
    EXPECT_TRUE(r.contains(readName(4321).c_str()));
    EXPECT_FALSE(r.contains("absent"));
  }
  const std::string bytes = test_support::readFile(sound);
  const size_t page = 4096;
  ASSERT_EQ(bytes.size() % page, 0u);
  // First page (after the two metas) whose flags word says `flags`.
  auto firstPage = [&](uint16_t flags) {
    for (size_t at = 2 * page; at + page <= bytes.size(); at += page)
      if (static_cast<uint8_t>(bytes[at + 10]) == flags && bytes[at + 11] == 0) return at;
    return std::string::npos;
  };
  size_t leaf = firstPage(2), branch = firstPage(1);
  ASSERT_NE(leaf, std::string::npos);
  ASSERT_NE(branch, std::string::npos);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* reason;
  } cases[] = {
      // The writer's file may run past its last used page; cut into those.
      {"cut after three pages", [&](std::string& f) { f.resize(3 * page); }, "file truncated"},
      {"leaf node offset past the page", [&](std::string& f) { f[leaf + 16] = f[leaf + 17] = '\xff'; },
       "node outside its page"},
      {"leaf key size past the page", [&](std::string& f) {
         size_t node = static_cast<uint8_t>(f[leaf + 16]) | static_cast<uint8_t>(f[leaf + 17]) << 8;
         f[leaf + node + 6] = f[leaf + node + 7] = '\x7f';
       }, "node outside its page"},
      {"branch child beyond the file", [&](std::string& f) {
         size_t node = static_cast<uint8_t>(f[branch + 16]) | static_cast<uint8_t>(f[branch + 17]) << 8;
         f[branch + node + 2] = '\x40';  // high half of the child page number
       }, "page number outside the file"},
      {"page of another kind", [&](std::string& f) { f[leaf + 10] = '\x04'; }, "page neither branch nor leaf"},
      // LMDB divides by it while opening the file.
      {"page size zero", [&](std::string& f) { f.replace(40, 4, 4, '\0'); }, "bad page size"},
  };
  for (const Case& c : cases) {
    std::string damaged = bytes;
    c.damage(damaged);
    std::string path = dir.file("damaged.db");
    writeFile(path, damaged);
    testing::internal::CaptureStderr();
    std::string what;
    try {
      StringMdbSet r(path, "r");
      r.contains(readName(1).c_str());
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(what, "mdb failed") << c.what;
    EXPECT_NE(err.find("damaged name set file: " + std::string(c.reason)), std::string::npos) << c.what << ": " << err;
  }
}

// A blank line of a name list is the empty name. LMDB cannot store an empty
// key, yet the on-disk set must hold it exactly as the in-memory set does,
// through every way of filling it and after reopening the file.
TEST(NameSetMdb, EmptyNameIsKeptLikeTheMemorySet) {
  ScratchDir dir;
  writeFile(dir.file("names.txt"), "r1\n\n   \nr2\n");
  const std::vector<std::string> list = {"r3", "", std::string("r4\0tail", 7), "", "r3"};
  struct Fill {
    const char* what;
    std::function<void(StringSetBase&)> fill;
  } fills[] = {
      {"insert", [](StringSetBase& s) { s.insert(""), s.insert("r1"), s.insert(""); }},
      {"insertAll",
       [&](StringSetBase& s) {
         if (auto* mdb = dynamic_cast<StringMdbSet*>(&s))
           mdb->insertAll(list);
         else
           for (const std::string& n : list) s.insert(n.c_str());
       }},
      {"load", [&](StringSetBase& s) { ASSERT_TRUE(s.load(dir.file("names.txt").c_str())); }},
  };
  const char* probes[] = {"", "r1", "r2", "r3", "r4", "r4\0tail", " ", "\x01"};
  for (size_t k = 0; k < std::size(fills); ++k) {
    SCOPED_TRACE(fills[k].what);
    const std::string db = dir.file("empty" + std::to_string(k) + ".db");
    StringHashSet mem;
    fills[k].fill(mem);
    {
      StringMdbSet disk(db, "w");
      fills[k].fill(disk);
      EXPECT_EQ(disk.size(), mem.size());
      EXPECT_TRUE(disk.contains(""));
    }
    StringMdbSet ro(db, "r");
    EXPECT_EQ(ro.size(), mem.size());
    for (const char* p : probes) EXPECT_EQ(ro.contains(p), mem.contains(p)) << '"' << p << '"';
    EXPECT_TRUE(ro.contains(nullptr));
  }
  // A set without the empty name does not report it.
  StringMdbSet none(dir.file("none.db"), "w");
  none.insert("r1");
  EXPECT_FALSE(none.contains(""));
  EXPECT_FALSE(none.contains(nullptr));
}
