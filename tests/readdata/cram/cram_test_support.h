#pragma once
// Handles over scratch files for the CRAM block and codec tests.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/cram/cram_fd.h"
#include "test_support.h"

namespace cram_test {

using Bytes = std::vector<uint8_t>;

struct FdDeleter {
  void operator()(cram_fd* fd) const { cram_fd_free(fd); }
};
using FdPtr = std::unique_ptr<cram_fd, FdDeleter>;
struct BlkDeleter {
  void operator()(cram_blk* b) const { cram_blk_free(b); }
};
using BlkPtr = std::unique_ptr<cram_blk, BlkDeleter>;

inline FdPtr openFd(const std::string& path, const char* mode, int version) {
  IOHandle* s = openIOHandle(path.c_str(), mode);
  return FdPtr(s ? cram_fd_new(s, mode, path.c_str(), version) : nullptr);
}

// A handle with no stream, for compression calls.
inline FdPtr bareFd(int version = kCramVersion30) { return FdPtr(cram_fd_new(nullptr, "w", nullptr, version)); }

// A raw block holding the bytes.
inline BlkPtr rawBlock(const Bytes& data, int type = EXTERNAL, int id = 1) {
  BlkPtr b(cram_blk_new(type, id));
  cram_blk_append(b.get(), data.data(), data.size());
  b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
  return b;
}

// The bytes the block writer puts in a file for the version.
inline std::string written(cram_blk* b, int version, const TempDir& dir) {
  std::string path = dir / "blk.bin";
  {
    FdPtr fd = openFd(path, "w", version);
    EXPECT_EQ(cram_write_block(fd.get(), b), 0);
    EXPECT_EQ(fd->stream->close(), 0);
  }
  return test_support::readFile(path);
}

// Reads one block from bytes written to a file.
// Reads one block from bytes written to a file; *failure gets the reason
// the handle recorded when the read fails.
inline BlkPtr readBack(const std::string& bytes, int version, const TempDir& dir, bool ignoreCrc = false,
                       std::string* failure = nullptr) {
  std::string path = dir.write("in.bin", bytes);
  FdPtr fd = openFd(path, "r", version);
  fd->ignore_crc32 = ignoreCrc;
  BlkPtr b(cram_blk_read(fd.get()));
  if (failure) *failure = fd->failure;
  return b;
}

}  // namespace cram_test
