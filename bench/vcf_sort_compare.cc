// Sorts and indexes one file of unsorted VCF-like lines with VcfSorter on a
// task pool and prints the wall time; run beside `sort | bgzip | tabix` by
// compare_vcf_sort.sh.
//   vcf_sort_compare <contigs.fai> <input> <output> [threads]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/reference/contig.h"
#include "readdata/vcf/vcf_sorter.h"

// Loads contig names and lengths from the first two columns of the index, then sorts on the main
// thread with the pool attached to the sorter. The clock covers sorter construction through
// finish(), but neither index loading nor pool shutdown. A thrown error still reaches the shutdown
// and the timing line, and the exit code becomes 1.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s contigs.fai input output [threads]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 4 ? std::atoi(argv[4]) : 4;
  std::ifstream fai(argv[1]);
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  for (std::string name; fai >> name;) {
    uint32_t len;
    fai >> len;
    fai.ignore(1 << 20, '\n');
    names.push_back(name);
    lengths.push_back(len);
  }
  std::vector<Contig> contigs;
  // Done only once names is complete, since growing the vector could invalidate pointers from
  // c_str().
  for (size_t i = 0; i < names.size(); ++i) contigs.push_back(Contig{names[i].c_str(), 0, lengths[i]});

  thread_coop pool;
  coop_run_flag = 1;
  // Counting from 1 leaves a place for the main thread: 4 threads means three workers, and 1 means
  // none.
  for (int i = 1; i < threads; ++i) pool.add_thread([&] { serve_while_running(pool); });
  const auto t0 = std::chrono::steady_clock::now();
  int rc = 0;
  try {
    std::string out = argv[3];
    VcfSorter sorter(contigs, out, 1000000, 256);
    sorter.pool = &pool;
    const std::filesystem::path dir = std::filesystem::path(out).parent_path();
    // A bare output name has an empty parent path, so "." stands in.
    sorter.tempDir = dir.empty() ? std::string(".") : dir.string();
    sorter.addFile(argv[2]);
    sorter.finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  coop_run_flag = 0;
  pool.join();
  std::printf("VcfSorter\t%d threads\t%.2f s\n", threads, s);
  return rc;
}
