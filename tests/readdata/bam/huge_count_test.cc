// A BAM header or .bai whose length or count field asks for a huge
// allocation (a 2 GiB name, 10^9 contigs, bins or chunks) is refused with
// its error, and reading it never grows the process by more than a few
// megabytes: the readers size their buffers from the bytes present, not
// from the field.

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"
#include "readdata/stream/bgzf_handle.h"
#include "support/files.h"
#include "support/memory_ceiling.h"
#include "test_support.h"

namespace {

using Bytes = test_support::LeBytes;

constexpr size_t kHeadroom = 64u << 20;  // far below any of the sizes asked for
constexpr int32_t kBillion = 1000000000;

void writeBgzf(const std::string& path, const std::string& bytes) {
  BGZFHandle out;
  ASSERT_EQ(out.openFile(path.c_str(), "w1"), 0);
  ASSERT_EQ(out.write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  ASSERT_EQ(out.close(), 0);
}

// The detail line of what reading the header threw, "" when it read.
std::string headerError(const std::string& path) {
  try {
    BAMImpl bam(path);
    bam.open("r");
    bam.readHeader();
  } catch (const ComponentError& e) {
    return e.detail();
  }
  return "";
}

}  // namespace

TEST(BamHugeCounts, HeaderFieldsAreRefusedWithoutAllocating) {
  TempDir dir;
  const std::string path = dir.path("h.bam");
  // Magic and text length; the contig count and contigs follow.
  auto header = [](int32_t lText) { return Bytes().raw(std::string("BAM\1", 4)).i32(lText); };
  const std::string truncated = "Failed to read file " + path + ": truncated file";
  const std::string invalid = "Invalid BAM header from file " + path;
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"2 GiB - 1 header text", header(0x7fffffff).raw("@HD\tVN:1.6\n").s, truncated},
      {"2 GiB - 1 name length", header(0).i32(1).i32(0x7fffffff).raw("c1").s, truncated},
      {"2 GiB name length", header(0).i32(1).i32(int32_t(0x80000000u)).raw("c1").s, invalid},
      {"10^9 contigs", header(0).i32(kBillion).i32(3).text("c1").i32(100).s, truncated},
      {"10^9 contigs, all of them empty names", header(0).i32(kBillion).i32(1).text("").i32(1).s,
       truncated},
      {"negative contig count", header(0).i32(-1).s, invalid},
  };
  for (const Case& c : cases) {
    writeBgzf(path, c.bytes);
    EXPECT_EQ(test_support::withMemoryCeiling(kHeadroom, [&] { return headerError(path); }), c.error)
        << c.what;
  }
  // The same header with its real counts reads.
  writeBgzf(path, header(0).i32(1).i32(3).text("c1").i32(100).s);
  EXPECT_EQ(headerError(path), "");
}

TEST(BamHugeCounts, IndexCountsAreRefusedWithoutAllocating) {
  TempDir dir;
  const std::string bam = dir.path("x.bam");
  const std::string bai = bam + ".bai";
  auto magic = [] { return Bytes().raw(std::string("BAI\1", 4)); };
  struct Case {
    const char* what;
    std::string bytes;
    long offset;  // where the reader found the file too short for the count
  } cases[] = {
      {"10^9 contigs", magic().i32(kBillion).i32(0).i32(0).s, 8},
      {"10^9 bins", magic().i32(1).i32(kBillion).i32(4681).i32(0).s, 12},
      {"10^9 chunks", magic().i32(1).i32(1).i32(4681).i32(kBillion).i64(0).i64(1).s, 20},
      {"10^9 linear windows", magic().i32(1).i32(0).i32(kBillion).i64(0).s, 16},
  };
  for (const Case& c : cases) {
    test_support::writeFile(bai, c.bytes);
    std::string got = test_support::withMemoryCeiling(kHeadroom, [&] {
      try {
        BamIndex(bam, "0").load(bam);
      } catch (const std::exception& e) {
        return error_line(e);
      }
      return std::string();
    });
    EXPECT_EQ(got, "Failed to read index file " + bai + ", corrupted/truncated file at offset " +
                       std::to_string(c.offset))
        << c.what;
  }
}
