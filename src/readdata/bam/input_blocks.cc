/*
 * Decides for each BAM input whether its compressed blocks are worth copying, then serves such
 * blocks by file offset. The constructor runs decide(), which finds the first record, inflates a
 * few blocks from there on, compresses them again and compares the sums. A descriptor stays open
 * only for an input found reusable; readBlock() reads through it until the destructor closes it.
 * Reads go through pread, so concurrent callers share no file position.
 */
#include "readdata/bam/input_blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "readdata/align/bam_handle.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/block_codec.h"

namespace {

// Blocks compared for the decision: enough that one odd block does not
// decide, few enough to cost milliseconds.
constexpr int kSampleBlocks = 4;

// An input block may be up to 1% larger than ours would be.
constexpr int64_t kSlackPercent = 1;

// End of file counts as a failure, since a block cut short is of no use; an interrupted call is
// repeated.
bool preadFully(int fd, uint8_t* buf, size_t n, int64_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

int readBlockAt(int fd, int64_t offset, uint8_t* block) {
  if (fd < 0 || offset < 0 || !preadFully(fd, block, kBgzfHeaderSize, offset)) return -1;
  if (!bgzfHeaderValid(block)) return -1;
  // The header stores the block size less one: a stored 999 means 1000 bytes, and 16 bits reach at
  // most 65536.
  int size = bgzfLoad16(block + 16) + 1;
  if (size < kBgzfMinBsize + 1) return -1;
  if (!preadFully(fd, block + kBgzfHeaderSize, static_cast<size_t>(size - kBgzfHeaderSize),
                  offset + kBgzfHeaderSize))
    return -1;
  return size;
}

}  // namespace

BamInputBlocks::BamInputBlocks(const std::vector<BAMHandle*>& inputs, int level)
    : inputs_(inputs.size()) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i] || inputs[i]->formatName != "BAM") continue;
    Input& in = inputs_[i];
    decide(in, inputs[i]->path, level);
    // Early returns in decide() leave the descriptor open; it is closed here.
    if (!in.reusable && in.fd >= 0) {
      ::close(in.fd);
      in.fd = -1;
    }
  }
}

BamInputBlocks::~BamInputBlocks() {
  for (Input& in : inputs_)
    if (in.fd >= 0) ::close(in.fd);
}

int BamInputBlocks::readBlock(int32_t input, int64_t offset, uint8_t* block) const {
  if (!reusable(input)) return -1;
  return readBlockAt(inputs_[input].fd, offset, block);
}

void BamInputBlocks::decide(Input& in, const std::string& path, int level) {
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return;
  // The first record begins where the header ends; its block is the
  // first one sampled when the header does not share it.
  int64_t first = -1;
  try {
    BAMImpl bam(path);
    bam.open("r");
    bam.readHeader();
    first = bam.tell();
    bam.close();
  } catch (const std::exception&) {
    // The run's own open reports a damaged input; here it is only not
    // reused.
    return;
  }
  std::unique_ptr<uint8_t[]> block(new uint8_t[kBgzfMaxBlockSize]);
  std::unique_ptr<uint8_t[]> payload(new uint8_t[kBgzfMaxBlockSize]);
  std::unique_ptr<uint8_t[]> own(new uint8_t[kBgzfMaxBlockSize]);
  BlockInflater inflater;
  const int ownLevel = level < 0 || level > 9 ? -1 : level;
  BlockDeflater deflater(ownLevel);
  if (!inflater.ok() || !deflater.ok()) return;

  // A virtual offset keeps the block's file offset above its low 16 bits: 0x12340056 is byte 0x56
  // of the block at 0x1234. A non-zero low part means the header ends inside that block, so it is
  // skipped.
  int64_t at = first >> 16;
  if ((first & 0xffff) != 0) {
    int size = readBlockAt(in.fd, at, block.get());
    if (size < 0) return;
    at += size;
  }
  for (int n = 0; n < kSampleBlocks; ++n) {
    int size = readBlockAt(in.fd, at, block.get());
    if (size < 0) break;
    at += size;
    int64_t len = inflater.inflate(block.get() + kBgzfHeaderSize,
                                   static_cast<size_t>(size - kBgzfHeaderSize - kBgzfTrailerSize),
                                   payload.get(), kBgzfMaxBlockSize);
    // The block's last four bytes give its uncompressed length; a mismatch returns with reusable
    // still false.
    if (len < 0 || len != bgzfLoad32(block.get() + size - 4)) return;
    if (len == 0) break;  // the end-of-file marker
    int ownSize = BGZFHandle::compressBlock(deflater, own.get(), payload.get(),
                                            static_cast<int>(len), ownLevel == 1);
    if (ownSize < 0) return;
    in.sample.inputBytes += size;
    in.sample.ownBytes += ownSize;
  }
  // With own blocks of 50000 bytes in sum, the input's may take up to 50500. If nothing was
  // sampled, ownBytes is 0 and the input is not reusable.
  in.reusable = in.sample.ownBytes > 0 &&
                in.sample.inputBytes * 100 <= in.sample.ownBytes * (100 + kSlackPercent);
}
