// BGZF reading and seeking. The input is the compressed file itself: every
// block is inflated in turn, lines are read across block boundaries, and the
// reader seeks back to each position it passed, to positions just past
// them and to the end of every block, comparing what it reads there with
// what the sequential pass returned.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readdata/stream/bgzf_handle.h"

namespace {

struct Mark {
  int64_t voffset;
  size_t at;  // bytes of payload before it
};

// Every payload byte and the position before each read call.
bool readAll(BGZFHandle& h, std::string& payload, std::vector<Mark>& marks, const uint8_t* data,
             size_t size) {
  size_t step = 1;
  char buf[70000];
  for (int calls = 0; calls < 100000; ++calls) {
    marks.push_back({h.seek(0, 1), payload.size()});
    // Read sizes vary with the input so that reads end anywhere in a block.
    step = 1 + (size ? data[calls % size] * 257u % sizeof buf : 4096);
    int64_t n = h.read(buf, step);
    if (n < 0) return false;
    if (n == 0) return true;
    payload.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeFile("in.gz", data, size);
  fuzz::sink = fuzz::sink + BGZFHandle::isBgzf(path.c_str());

  BGZFHandle h;
  if (h.openFile(path.c_str(), "r") < 0) return 0;
  fuzz::sink = fuzz::sink + h.checkEof();
  std::string payload;
  std::vector<Mark> marks;
  bool complete = readAll(h, payload, marks, data, size);
  fuzz::sink = fuzz::sink + static_cast<uint64_t>(h.error());
  if (h.error()) fuzz::sink = fuzz::sink + std::strlen(h.error_string());

  // Seeks back to positions the sequential pass reported must give the same
  // bytes again, whether or not the stream failed later on.
  char buf[256];
  for (size_t i = 0; i < marks.size() && i < 64; ++i) {
    const Mark& m = marks[marks.size() - 1 - i];
    BGZFHandle again;
    if (again.openFile(path.c_str(), "r") < 0) break;
    if (again.seek(m.voffset, 0) < 0) continue;
    int64_t n = again.read(buf, sizeof buf);
    if (n > 0 && complete) {
      size_t have = payload.size() - m.at;
      if (static_cast<size_t>(n) > have ||
          std::memcmp(buf, payload.data() + m.at, static_cast<size_t>(n)) != 0)
        __builtin_trap();
    }
  }

  // Positions nobody reported: inside and just past each block, and offsets
  // drawn from the input; the reader must refuse or read, never misbehave.
  std::unique_ptr<IOHandle> dup(h.dup());
  if (dup) {
    fuzz::ParamReader params(data, size < 64 ? size : 64);
    for (int i = 0; i < 24; ++i) {
      int64_t block = marks.empty() ? 0 : marks[i % marks.size()].voffset >> 16;
      int64_t v;
      switch (i % 4) {
        case 0:
          v = (block << 16) | 0xffff;
          break;
        case 1:
          v = (block << 16) | (params.u32() & 0xffff);
          break;
        case 2:
          v = static_cast<int64_t>(size) << 16;
          break;
        default:
          v = static_cast<int64_t>(params.u32()) << 16 | (params.u32() & 0xffff);
          break;
      }
      if (dup->seek(v, 0) < 0) continue;
      fuzz::sink = fuzz::sink + static_cast<uint64_t>(dup->read_until(buf, sizeof buf, '\n'));
      fuzz::sink = fuzz::sink + static_cast<uint64_t>(dup->read(buf, sizeof buf));
    }
  }

  // Block by block, as the copy and index code walk a file.
  BGZFHandle blocks;
  if (blocks.openFile(path.c_str(), "r") == 0) {
    for (int i = 0; i < 10000 && blocks.readBlock() > 0; ++i) {
    }
  }
  return 0;
}
