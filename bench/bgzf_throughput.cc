// Block-gzip throughput of our streams on a file, for comparison with other
// tools (bench/compare_bgzip.sh runs it beside bgzip):
//   bgzf_throughput compress <in> <out.gz> <level> [threads]
//   bgzf_throughput decompress <in.gz>
// Prints the uncompressed MB/s per thread (threads 0 = inline = one thread).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/posix_io_handle.h"

namespace {

// Both directions move data in 1 MiB pieces through one reused buffer, so memory use does not grow
// with the file.
constexpr size_t kPiece = 1 << 20;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The clock starts before the files are opened and stops after the output is closed, so the rate
// includes writing the last buffered blocks. Returns 0 on success and 1 on failure.
int compress(const char* in_path, const char* out_path, int level, int threads) {
  auto start = std::chrono::steady_clock::now();
  // This handle holds no file itself; it only serves to call open, whose result the unique_ptr
  // owns.
  POSIXIOHandle proto(-1, false);
  std::unique_ptr<IOHandle> in(proto.open(in_path, "r"));
  if (!in) {
    perror(in_path);
    return 1;
  }
  thread_coop pool;
  for (int i = 0; i < threads; ++i) pool.add_thread([] {});
  BGZFHandle out;
  std::string mode = "w" + std::to_string(level);
  // The pool is handed over only when threads were asked for, and only after the open succeeded,
  // because || stops at the first failure.
  if (out.openFile(out_path, mode.c_str()) != 0 || (threads && out.flushBlocks(&pool, nullptr, nullptr) != 0)) {
    fprintf(stderr, "%s: %s\n", out_path, out.error_string());
    return 1;
  }
  std::vector<char> buf(kPiece);
  size_t total = 0;
  int64_t got;
  while ((got = in->read(buf.data(), buf.size())) > 0) {
    if (out.write(buf.data(), got) != got) break;
    total += got;
  }
  int rc = got < 0 ? -1 : out.close();
  pool.join();
  if (rc != 0) {
    fprintf(stderr, "%s: %s\n", out_path, out.error_string());
    return 1;
  }
  double s = seconds(start);
  // MB means 10^6 bytes and the time is wall time: 2,000,000,000 bytes in 5 s on 4 threads prints
  // 100.0.
  printf("compress level %d threads %d: %zu bytes in %.3f s, %.1f MB/s per thread\n", level, threads, total, s,
         total / 1e6 / s / (threads ? threads : 1));
  return 0;
}

int decompress(const char* in_path) {
  auto start = std::chrono::steady_clock::now();
  BGZFHandle in;
  if (in.openFile(in_path, "r") != 0) {
    fprintf(stderr, "%s: %s\n", in_path, in.error_string());
    return 1;
  }
  std::vector<char> buf(kPiece);
  size_t total = 0;
  int64_t got;
  while ((got = in.read(buf.data(), buf.size())) > 0) total += got;
  // The loop ends on 0 at the end of the data and on a negative value for an error, so the sign of
  // the last result tells them apart.
  if (got < 0) {
    fprintf(stderr, "%s: %s\n", in_path, in.error_string());
    return 1;
  }
  double s = seconds(start);
  printf("decompress: %zu bytes in %.3f s, %.1f MB/s per thread\n", total, s, total / 1e6 / s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing thread count means 0. atoi also turns text that is not a number into 0. A bad
  // command line exits with 2, a failed run with 1.
  if (argc >= 5 && strcmp(argv[1], "compress") == 0)
    return compress(argv[2], argv[3], atoi(argv[4]), argc > 5 ? atoi(argv[5]) : 0);
  if (argc == 3 && strcmp(argv[1], "decompress") == 0) return decompress(argv[2]);
  fprintf(stderr, "usage: %s compress <in> <out.gz> <level> [threads] | decompress <in.gz>\n", argv[0]);
  return 2;
}
