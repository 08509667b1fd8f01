/*
 * Checks that fopen_pread opens read streams over another stream's file, each with a position of
 * its own, a size fixed at opening and seeks confined to that size. The fixture supplies a
 * temporary file of 1000 known bytes, and the tests compare what the streams return with slices of
 * that content.
 */
#include "base/pread_stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

class PreadStream : public testing::Test {
 protected:
  void SetUp() override {
    source_ = std::tmpfile();
    ASSERT_NE(source_, nullptr);
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
    std::fwrite(content_.data(), 1, content_.size(), source_);
    // The flush moves the bytes out of stdio's buffer into the file, where reads through the
    // descriptor can see them.
    std::fflush(source_);
    std::rewind(source_);
  }
  void TearDown() override { std::fclose(source_); }

  // Shrinks the string to the count fread returned, so a short read shows as a shorter string and
  // a read at the end as "".
  static std::string read_n(FILE* f, size_t n) {
    std::string s(n, '\0');
    s.resize(std::fread(s.data(), 1, n, f));
    return s;
  }

  FILE* source_ = nullptr;
  std::string content_;
};

TEST_F(PreadStream, CopiesReadIndependentlyOfEachOtherAndTheSource) {
  FILE* a = fopen_pread(source_, 7);  // a small buffer forces many reads
  FILE* b = fopen_pread(source_, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(read_n(a, 10), content_.substr(0, 10));
  EXPECT_EQ(read_n(b, 600), content_.substr(0, 600));
  EXPECT_EQ(read_n(a, 990), content_.substr(10));
  // The 10 and 990 bytes read so far end exactly at byte 1000; asking for one more is what makes
  // the end-of-file flag certain.
  EXPECT_EQ(read_n(a, 1), "");
  EXPECT_TRUE(std::feof(a));
  EXPECT_EQ(read_n(source_, 5), content_.substr(0, 5));
  std::fclose(a);
  std::fclose(b);
  // The shared descriptor stays open for the source.
  EXPECT_EQ(read_n(source_, 5), content_.substr(5, 5));
}

TEST_F(PreadStream, SeeksWithinTheFileOnly) {
  FILE* f = fopen_pread(source_, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, 500, SEEK_SET), 0);
  EXPECT_EQ(read_n(f, 3), content_.substr(500, 3));
  ASSERT_EQ(std::fseek(f, -2, SEEK_END), 0);
  // Position 998 leaves two bytes, so asking for five returns just those.
  EXPECT_EQ(read_n(f, 5), content_.substr(998));
  ASSERT_EQ(std::fseek(f, 100, SEEK_SET), 0);
  ASSERT_EQ(std::fseek(f, 10, SEEK_CUR), 0);
  EXPECT_EQ(std::ftell(f), 110);
  EXPECT_EQ(read_n(f, 2), content_.substr(110, 2));

  errno = 0;
  EXPECT_EQ(std::fseek(f, 1001, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(std::fseek(f, -1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  // Offset 1000, the end itself, is a valid target although nothing can be read there; 1001 is the
  // first one refused.
  ASSERT_EQ(std::fseek(f, 1000, SEEK_SET), 0);
  EXPECT_EQ(read_n(f, 1), "");
  std::fclose(f);
}

TEST_F(PreadStream, SizeIsFixedAtCreation) {
  FILE* f = fopen_pread(source_, 0);
  ASSERT_NE(f, nullptr);
  std::fseek(source_, 0, SEEK_END);
  std::fputs("more", source_);
  // Without the flush the file might not have grown yet, and the size of 1000 below would prove
  // nothing.
  std::fflush(source_);
  ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
  EXPECT_EQ(std::ftell(f), 1000);
  std::fclose(f);
}

TEST(PreadStreamErrors, PipeIsRefused) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* r = fdopen(fds[0], "r");
  errno = 0;
  EXPECT_EQ(fopen_pread(r, 0), nullptr);
  EXPECT_EQ(errno, ESPIPE);
  // Closes fds[0] too, as fdopen handed that descriptor to the stream; only the write end is left
  // to close by hand.
  std::fclose(r);
  close(fds[1]);
}

}  // namespace
