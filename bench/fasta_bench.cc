// 100,000 random region fetches from a generated 12-megabase reference:
// FASTAHandle in process, and the same regions through `samtools faidx -r`
// as an independent reference point (one process reading the region file).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "readdata/reference/fasta_handle.h"

namespace {

constexpr int kRegions = 100000;

struct Region {
  std::string contig;
  uint32_t start, end;  // 0-based, end exclusive
};

// The reference, its .fai and the region file, made once per run.
struct Fixture {
  std::string dir, fasta, regionFile;
  std::vector<Region> regions;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korv_fabench_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's own buffer
    // and why dir is copied from it afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    fasta = dir + "/ref.fa";
    regionFile = dir + "/regions.txt";
    // The fixed seed gives the same bases and regions in each run, so timings of separate runs
    // compare.
    std::mt19937 rng(42);
    const uint32_t lengths[] = {4000000, 3000000, 2500000, 1500000, 1000000};
    std::ofstream fa(fasta), fai(fasta + ".fai");
    // Counts the bytes written so far, newlines included, because the .fai needs the file position
    // of each contig's first base. For chr1 that is 6, the length of its header. Its 4,000,000
    // bases and 66,667 newlines follow, then another 6-byte header, so chr2 starts at 4,066,679.
    uint64_t offset = 0;
    for (size_t c = 0; c < 5; ++c) {
      std::string name = "chr" + std::to_string(c + 1);
      std::string header = ">" + name + "\n";
      fa << header;
      offset += header.size();
      fai << name << '\t' << lengths[c] << '\t' << offset << "\t60\t61\n";
      // Room for 60 bases and a newline. The last line of a contig may be shorter: chr1 ends with
      // 40 bases, so the newline moves to index 40 and 41 bytes are written.
      std::string line(61, '\n');
      for (uint32_t done = 0; done < lengths[c]; done += 60) {
        uint32_t n = std::min<uint32_t>(60, lengths[c] - done);
        for (uint32_t i = 0; i < n; ++i) line[i] = "ACGTacgtN"[rng() % 9];
        line[n] = '\n';
        fa.write(line.data(), n + 1);
        offset += n + 1;
      }
    }
    std::ofstream rf(regionFile);
    for (int i = 0; i < kRegions; ++i) {
      size_t c = rng() % 5;
      uint32_t len = 50 + rng() % 951;  // 50..1000 bases
      // The shortest contig has 1,000,000 bases and len is at most 1000, so the subtraction cannot
      // wrap and the region ends inside the contig.
      uint32_t start = rng() % (lengths[c] - len);
      regions.push_back({"chr" + std::to_string(c + 1), start, start + len});
      // The region file is 1-based with an inclusive end, so only the start shifts: start 99 and
      // end 150 become 100-150, the same 51 bases.
      rf << regions.back().contig << ':' << start + 1 << '-' << start + len << '\n';
    }
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call, by whichever benchmark runs first, and removed at normal program exit.
// Callers ask for it before their timing loop, so generating the files is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// state.range(0) == 1: through a walker's copy (positioned reads).
void BM_FetchRandomRegions(benchmark::State& state) {
  Fixture& f = fixture();
  FASTAHandle source(f.fasta.c_str());
  FASTAHandle copy(source);
  FASTAHandle& ref = state.range(0) ? copy : source;
  // Large enough for the longest region, 1000 bases. Raising the region length in Fixture means
  // raising this too, also in the printing benchmark.
  std::vector<char> buf(1024);
  int64_t bases = 0;
  for (auto _ : state) {
    for (const Region& r : f.regions) {
      int n = ref.fetch(r.contig.c_str(), r.start, r.end, buf.data());
      // No region crosses a contig end, so anything but the full length is an error and not a
      // clipped result.
      if (n != static_cast<int>(r.end - r.start)) state.SkipWithError("short fetch");
      bases += n;
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRegions);
  state.counters["bases"] = static_cast<double>(bases) / state.iterations();
}
BENCHMARK(BM_FetchRandomRegions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same fetches in a fresh process's shape: open the reference, fetch
// each region and print it as FASTA with 60-base lines, as samtools does.
void BM_FetchAndPrintRandomRegions(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<char> buf(1024);
  for (auto _ : state) {
    // Opened inside the loop so that each iteration also pays for opening the reference, as a new
    // process would.
    FASTAHandle ref(f.fasta.c_str());
    FILE* out = std::fopen("/dev/null", "w");
    for (const Region& r : f.regions) {
      int n = ref.fetch(r.contig.c_str(), r.start, r.end, buf.data());
      std::fprintf(out, ">%s:%u-%u\n", r.contig.c_str(), r.start + 1, r.end);
      // A region of 130 bases prints as lines of 60, 60 and 10.
      for (int i = 0; i < n; i += 60) {
        std::fwrite(buf.data() + i, 1, static_cast<size_t>(std::min(60, n - i)), out);
        std::fputc('\n', out);
      }
    }
    std::fclose(out);
  }
  state.SetItemsProcessed(state.iterations() * kRegions);
}
BENCHMARK(BM_FetchAndPrintRandomRegions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SamtoolsFaidxSameRegions(benchmark::State& state) {
  Fixture& f = fixture();
  // Probed once before the loop, so a machine without samtools skips this benchmark and still runs
  // the others.
  if (std::system("samtools --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("samtools not installed");
    return;
  }
  std::string cmd = "samtools faidx " + f.fasta + " -r " + f.regionFile + " > /dev/null";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    if (rc != 0) state.SkipWithError("samtools failed");
  }
  state.SetItemsProcessed(state.iterations() * kRegions);
}
// The work happens in a child process, which this process's CPU time would miss, so wall time is
// the measure. It includes starting the shell and samtools.
BENCHMARK(BM_SamtoolsFaidxSameRegions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
