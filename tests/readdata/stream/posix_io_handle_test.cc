// The plain-file stream and opening files by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/posix_io_handle.h"
#include "readdata/stream/stream_test_util.h"

using namespace stream_test;

namespace {

// The prototype holds no descriptor (-1) and serves only to call open(). It is destroyed on
// return, so the handle it hands back must stand on its own; the caller owns that handle.
std::unique_ptr<IOHandle> openPlain(const std::string& path, const char* mode) {
  POSIXIOHandle proto(-1, false);
  return std::unique_ptr<IOHandle>(proto.open(path.c_str(), mode));
}

// Each test gets its own scratch directory and a freshly written file, so a test may overwrite the
// file without touching another. data_ keeps the same bytes in memory as the reference for what
// reads return.
class PlainFile : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = textLines(50000, 1);
    writeFile(path(), data_);
  }
  std::string path() const { return dir_.file("data.txt"); }
  ScratchDir dir_;
  std::string data_;
};

TEST_F(PlainFile, ReadTellAndSeek) {
  auto h = openPlain(path(), "r");
  ASSERT_NE(h, nullptr);
  char buf[300];
  EXPECT_EQ(h->read(buf, 0), 0);
  // An offset of 0 from the current position (whence 1) moves nothing and only asks where the
  // stream stands.
  EXPECT_EQ(h->seek(0, 1), 0);
  ASSERT_EQ(h->read(buf, 10), 10);
  EXPECT_EQ(h->seek(0, 1), 10);  // although a whole buffer was read
  ASSERT_EQ(h->read(buf, 190), 190);
  // Back 100 bytes inside the buffer: the same bytes again.
  EXPECT_EQ(h->seek(-100, 1), 100);
  // The stream stood at 200, so going back 100 makes this read return bytes 100 to 199.
  ASSERT_EQ(h->read(buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), data_.substr(100, 100));
  // Far away and back.
  EXPECT_EQ(h->seek(40000, 0), 40000);
  ASSERT_EQ(h->read(buf, 50), 50);
  EXPECT_EQ(std::string(buf, 50), data_.substr(40000, 50));
  EXPECT_EQ(h->seek(-20, 2), static_cast<int64_t>(data_.size()) - 20);
  // The buffer has room for 300 bytes but only 20 are left: a short count at the end of the file,
  // not an error.
  EXPECT_EQ(h->read(buf, sizeof buf), 20);
  // Exactly the end is allowed; one past it is not.
  EXPECT_EQ(h->seek(data_.size(), 0), static_cast<int64_t>(data_.size()));
  EXPECT_EQ(h->read(buf, 10), 0);
  EXPECT_EQ(h->seek(data_.size() + 1, 0), -1);
  EXPECT_EQ(h->error(), EINVAL);
}

TEST_F(PlainFile, ReadUntilStopsAfterTheDelimiter) {
  writeFile(path(), "ab\ncd");
  auto h = openPlain(path(), "r");
  char buf[16];
  // The delimiter is stored and counted, giving 3. The last piece has none and ends with the file,
  // giving 2, and after that 0 marks the end.
  EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 3);
  EXPECT_EQ(std::string(buf, 3), "ab\n");
  EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 2);
  EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 0);
}

TEST_F(PlainFile, DuplicatesReadIndependentlyFromTheSourcePosition) {
  auto h = openPlain(path(), "r");
  char buf[100];
  std::vector<char> head(5000);
  ASSERT_EQ(h->read(head.data(), head.size()), 5000);
  std::unique_ptr<IOHandle> d(h->dup());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isShared());
  ASSERT_EQ(d->read(buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), data_.substr(5000, 100));
  ASSERT_EQ(d->seek(30000, 0), 30000);
  // The duplicate has moved on to 30100, yet the source still continues at 5000: each handle keeps
  // its own position although they share a descriptor.
  ASSERT_EQ(h->read(buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), data_.substr(5000, 100));

  auto w = openPlain(dir_.file("w.txt"), "w");
  EXPECT_EQ(w->dup(), nullptr);
  EXPECT_EQ(w->error(), EBADF);
  EXPECT_EQ(w->read(buf, 1), -1);
  EXPECT_EQ(w->seek(0, 0), -1);
}

// A pipe or FIFO tells where the stream stands (writers ask before their
// first record) but cannot seek; a writer into one closes cleanly.
TEST_F(PlainFile, PipesReadButCannotSeek) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "hello", 5), 5);
  // With the write end closed, the 10-byte read below meets the end of the pipe after 5 bytes
  // instead of waiting for more.
  close(fds[1]);
  POSIXIOHandle h(fds[0], false);
  EXPECT_EQ(h.seek(0, 1), 0);
  EXPECT_EQ(h.seek(2, 0), -1);
  EXPECT_EQ(h.error(), ESPIPE);
  char buf[10];
  EXPECT_EQ(h.read(buf, sizeof buf), 5);
  EXPECT_EQ(h.seek(0, 1), 5);

  ASSERT_EQ(pipe(fds), 0);
  {
    POSIXIOHandle w(fds[1], true);
    EXPECT_EQ(w.seek(0, 1), 0);
    ASSERT_EQ(w.write("abc", 3), 3);
    EXPECT_EQ(w.seek(0, 1), 3);
    EXPECT_EQ(w.close(), 0);
    // Asking a pipe for its position must not leave an error behind, or a clean writer would look
    // failed after closing.
    EXPECT_EQ(w.error(), 0);
  }
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 3);
  close(fds[0]);
}

TEST_F(PlainFile, WritesAreBufferedUntilFullAndMore) {
  std::string out = dir_.file("out.txt");
  {
    auto w = openPlain(out, "w");
    // A block of exactly the buffer's capacity still fits, so the file stays empty while the
    // position already counts the bytes. The next byte pushes the full block out and itself waits
    // for the flush.
    std::string block(POSIXIOHandle::kCapacity, 'x');
    ASSERT_EQ(w->write(block.data(), block.size()), static_cast<int64_t>(block.size()));
    EXPECT_EQ(readFile(out).size(), 0u);
    EXPECT_EQ(w->seek(0, 1), static_cast<int64_t>(block.size()));
    ASSERT_EQ(w->write("y", 1), 1);
    EXPECT_EQ(readFile(out).size(), block.size());
    EXPECT_EQ(w->flush(), 0);
    EXPECT_EQ(readFile(out).size(), block.size() + 1);
    // Nothing flushes these 4 bytes explicitly; the handle's destruction at the end of the scope
    // writes them, giving capacity + 1 + 4.
    ASSERT_EQ(w->puts("tail"), 4);
  }
  EXPECT_EQ(readFile(out).size(), POSIXIOHandle::kCapacity + 5);

  // /dev/full refuses every write with ENOSPC. The 3-byte write succeeds because it only reaches
  // the buffer, so the failure first shows at the flush.
  POSIXIOHandle full(::open("/dev/full", O_WRONLY), true);
  ASSERT_EQ(full.write("abc", 3), 3);
  EXPECT_EQ(full.flush(), -1);
  EXPECT_EQ(full.error(), ENOSPC);
}

// close() is where a writer's last bytes go out, so its failure must reach
// the caller; afterwards the handle has no file, and a duplicate's close
// leaves the shared descriptor to its source.
TEST_F(PlainFile, CloseReportsTheLastWriteAndLeavesNoFile) {
  std::string out = dir_.file("closed.txt");
  auto w = openPlain(out, "w");
  ASSERT_EQ(w->puts("pending"), 7);
  EXPECT_EQ(w->close(), 0);
  EXPECT_EQ(readFile(out), "pending");
  EXPECT_EQ(w->close(), 0);
  EXPECT_EQ(w->write("x", 1), -1);
  EXPECT_EQ(w->error(), EBADF);

  POSIXIOHandle full(::open("/dev/full", O_WRONLY), true);
  ASSERT_EQ(full.write("abc", 3), 3);
  EXPECT_EQ(full.close(), -1);
  EXPECT_EQ(full.error(), ENOSPC);
  // The failure is reported once: the first close already gave up the file, so a second one has
  // nothing left to write.
  EXPECT_EQ(full.close(), 0);

  auto r = openPlain(path(), "r");
  char buf[5];
  ASSERT_EQ(r->read(buf, sizeof buf), 5);
  std::unique_ptr<IOHandle> d(r->dup());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->close(), 0);
  EXPECT_EQ(d->read(buf, 1), -1);
  EXPECT_EQ(r->read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), data_.substr(5, 5));
}

TEST_F(PlainFile, PrintfUsesTheStackBufferOrTheHeap) {
  std::string out = dir_.file("fmt.txt");
  {
    auto w = openPlain(out, "w");
    // Counting the terminating zero, 1023 characters need exactly 1024 bytes and 1024 characters
    // need one more, so these two lengths stand on either side of that size.
    for (int len : {0, 5, 1023, 1024, 5000}) {
      std::string text(len, 'a' + len % 26);
      EXPECT_EQ(w->printf("%s", text.c_str()), len);
    }
    EXPECT_EQ(w->printf("%d-%s\n", 42, "x"), 5);
  }
  EXPECT_EQ(readFile(out).size(), 0u + 5 + 1023 + 1024 + 5000 + 5);
}

TEST_F(PlainFile, CopyAppendsExactlyTheRangeOrFails) {
  auto src = openPlain(path(), "r");
  std::string out = dir_.file("copy.txt");
  {
    auto w = openPlain(out, "w");
    BlockMap map;
    // The end is exclusive: 123 to 40123 is 40000 bytes. A plain copy leaves the block map empty.
    ASSERT_EQ(w->copy(src.get(), 123, 40123, &map), 0);
    EXPECT_TRUE(map.empty());
    // A source shorter than the range is a failure, not a short success.
    EXPECT_EQ(w->copy(src.get(), 45000, data_.size() + 10, &map), -2);
    // Here even the start lies past the end of the source, which gives the same -2 as running out
    // midway.
    EXPECT_EQ(w->copy(src.get(), data_.size() + 5, data_.size() + 10, &map), -2);
    BGZFHandle other;
    EXPECT_EQ(w->copy(&other, 0, 10, &map), -1);
    EXPECT_EQ(w->error(), EINVAL);
  }
  // Only the first 40000 bytes are compared, since a copy that failed midway may have appended
  // some bytes after them.
  EXPECT_EQ(readFile(out).substr(0, 40000), data_.substr(123, 40000));

  POSIXIOHandle full(::open("/dev/full", O_WRONLY), true);
  BlockMap map;
  // The results tell the causes apart: -1 for a source of another kind, -2 for a source too short,
  // -3 for output that cannot be written.
  EXPECT_EQ(full.copy(src.get(), 0, 40000, &map), -3);
}

TEST(OpenIOHandle, TheLastExtensionChoosesTheKind) {
  ScratchDir dir;
  // This directory lets dir.gz/calls be created below, where the dot belongs to the directory and
  // must not count as the file's extension.
  ASSERT_EQ(mkdir(dir.file("dir.gz").c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool bgzf;
  };
  for (const auto& c : std::vector<Case>{{"calls.vcf.gz", true}, {"calls.vcf", false}, {"calls.gzip", false},
                                         {"calls.GZ", false}, {"dir.gz/calls", false}, {"calls.gz.tmp", false}}) {
    std::unique_ptr<IOHandle> h(openIOHandle(dir.file(c.name).c_str(), "w"));
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(h.get()) != nullptr, c.bgzf) << c.name;
    EXPECT_TRUE(h->isWriter());
  }
  std::string missing = dir.file("missing.txt");
  testing::internal::CaptureStderr();
  // Cleared first, so that ENOENT below can only come from this call, and must survive the
  // printing of the message.
  errno = 0;
  EXPECT_EQ(openIOHandle(missing.c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open " + missing + ": No such file or directory\n");
}

}  // namespace
