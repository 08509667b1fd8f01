// A .tbi or .idx whose count field asks for a huge allocation (10^9
// contigs, a 2 GiB name block, 10^9 bins, chunks, windows or intervals) is
// refused with its error, and loading it never grows the process by more
// than a few megabytes: the loaders check each count against the bytes
// left before they allocate for it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "readdata/featidx/linear_index.h"
#include "readdata/featidx/tabix.h"
#include "support/files.h"
#include "support/memory_ceiling.h"
#include "test_support.h"

namespace {

using Bytes = test_support::LeBytes;

constexpr size_t kHeadroom = 64u << 20;
constexpr int32_t kBillion = 1000000000;

// What the loader printed, or "loaded" when it accepted the file.
template <typename Fn>
std::string loadMessage(Fn&& load) {
  return test_support::withMemoryCeiling(kHeadroom, [&] {
    testing::internal::CaptureStderr();
    bool ok = load();
    std::string err = testing::internal::GetCapturedStderr();
    return ok ? std::string("loaded") : err;
  });
}

}  // namespace

TEST(IndexHugeCounts, TabixCountsAreRefusedWithoutAllocating) {
  auto head = [](int32_t nRef, int32_t lnm) {
    return Bytes().i32(0x01494254).i32(nRef).i32(2).i32(1).i32(2).i32(0).i32('#').i32(0).i32(lnm);
  };
  const std::string one("c1\0", 3);
  const std::string prefix = "Failed to load indices from tabix file d.vcf.gz.tbi: ";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // "loaded" for the sound file
  } cases[] = {
      {"sound", head(1, 3).raw(one).i32(0).i32(0).s, "loaded"},
      {"10^9 contigs, one name", head(kBillion, 3).raw(one).i32(0).i32(0).s,
       prefix + "contig count does not match the names\n"},
      {"2 contigs, one name", head(2, 3).raw(one).i32(0).i32(0).s,
       prefix + "contig count does not match the names\n"},
      {"2 GiB - 1 of names", head(1, 0x7fffffff).raw(one).i32(0).i32(0).s, prefix},
      {"10^9 bins", head(1, 3).raw(one).i32(kBillion).s, prefix},
      {"10^9 chunks", head(1, 3).raw(one).i32(1).i32(4681).i32(kBillion).s, prefix},
      {"10^9 linear windows", head(1, 3).raw(one).i32(0).i32(kBillion).s, prefix},
  };
  for (const Case& c : cases) {
    std::string got = loadMessage([&] {
      Tabix t{IndexOptions()};
      return t.decode(c.bytes, "d.vcf.gz.tbi", "d.vcf.gz", nullptr);
    });
    if (c.message == "loaded" || c.message != prefix)
      EXPECT_EQ(got, c.message) << c.what;
    else
      EXPECT_EQ(got.rfind(prefix, 0), 0u) << c.what << ": " << got;
  }
}

TEST(IndexHugeCounts, IdxCountsAreRefusedWithoutAllocating) {
  TempDir dir;
  const std::string data = dir.path("d.vcf");
  test_support::writeFile(data, std::string(10, 'x'));
  struct stat st;
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  const int64_t stamp = static_cast<int64_t>(st.st_mtime) * 1000;
  // Header of a version-3 index without properties, then the contig count.
  auto head = [&](int32_t type, int32_t contigs) {
    return Bytes().i32(0x58444954).i32(type).i32(3).text(data).i64(10).i64(stamp).text("").i32(0).i32(0).i32(
        contigs);
  };
  const int32_t kLinear = 1, kTree = 2;
  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"sound, no contigs", head(kLinear, 0).s, true},
      {"10^9 contigs, linear", head(kLinear, kBillion).text("c1").i32(8000).i32(0).i32(1).i32(0).i32(1).i64(0).s,
       false},
      {"10^9 contigs, tree", head(kTree, kBillion).text("c1").i32(0).s, false},
      {"10^9 properties", Bytes().i32(0x58444954).i32(1).i32(3).text(data).i64(10).i64(stamp).text("").i32(0).i32(
                              kBillion).s,
       false},
      {"10^9 bins", head(kLinear, 1).text("c1").i32(8000).i32(kBillion).i32(1).i32(0).i32(1).s, false},
      {"10^9 intervals", head(kTree, 1).text("c1").i32(kBillion).s, false},
  };
  for (const Case& c : cases) {
    test_support::writeFile(data + ".idx", c.bytes);
    std::string got = loadMessage([&] {
      LinearIndex index{IndexOptions()};
      return index.load(data.c_str());
    });
    if (c.loads) {
      EXPECT_EQ(got, "loaded") << c.what;
    } else {
      EXPECT_NE(got, "loaded") << c.what;
      EXPECT_NE(got.find(data + ".idx"), std::string::npos) << c.what << ": " << got;
    }
  }
}
