// The compression a file's first bytes show, on both sides of each magic
// number's length: a block-gzip header cut short is plain gzip, a head too
// short for any magic shows none.

#include "readdata/stream/compression_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/stream/bgzf_format.h"
#include "test_support.h"

namespace {

TEST(CompressionForm, EachMagicNumberIsToldOnlyWhenWhole) {
  const std::string bgzf(reinterpret_cast<const char*>(kBgzfHeader), sizeof kBgzfHeader);
  const std::string member = bgzf + std::string("\x1b\x00", 2);  // BSIZE: a whole 18-byte header
  struct Case {
    const char* what;
    std::string head;
    CompressionForm form;
  };
  const std::vector<Case> cases = {
      {"text", "##fileformat=VCFv4.2\n", CompressionForm::none},
      {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), CompressionForm::gzip},
      {"a block-gzip header", member, CompressionForm::blockGzip},
      {"a block-gzip header cut short", member.substr(0, 17), CompressionForm::gzip},
      {"gzip's magic in fewer than 4 bytes", member.substr(0, 3), CompressionForm::none},
      {"bzip2", "BZh91AY&SY", CompressionForm::bzip2},
      {"xz", std::string("\xfd" "7zXZ\x00\x00", 7), CompressionForm::xz},
      {"xz's magic cut short", std::string("\xfd" "7zX", 4), CompressionForm::none},
      {"zstd", std::string("\x28\xb5\x2f\xfd", 4), CompressionForm::zstd},
      {"empty", "", CompressionForm::none},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compressionFormOf(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()), c.form);
    EXPECT_EQ(fileCompressionForm(dir.write("head", c.head)), c.form);
  }
  EXPECT_EQ(fileCompressionForm(dir / "missing"), CompressionForm::none);
  EXPECT_STREQ(compressionFormName(CompressionForm::zstd), "zstd");
  EXPECT_STREQ(compressionFormName(CompressionForm::none), "");
}

}  // namespace
