// The discordant-pair steps through the whole caller, on hand-made evidence
// files: an insertion seen only through clusters of reads with unmapped
// mates, cut into chunks of several sizes and run on pools of several
// sizes, and two calls in one process.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/caller/discordant_pairs.h"
#include "algo/sv/caller/sv_caller.h"
#include "sv_fixture.h"
#include "test_support.h"

namespace {

using svtest::dataLine;

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// SAM lines of tumour reads whose mates are unmapped: `n` reads 50M, every
// `step` bases from `first` (1-based), all on one strand (OR 1 forward, 0
// reverse).
std::string unmappedMateReads(const std::string& prefix, int first, int step, int n, int orient, int sample = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const int pos = first + i * step;
    out += prefix + std::to_string(i) + "\t" + std::to_string(1 | 8 | (orient ? 0 : 16)) + "\tchr1\t" +
           std::to_string(pos) + "\t60\t50M\t=\t" + std::to_string(pos) + "\t0\t" + std::string(50, 'A') +
           "\t*\tAR:i:2\tTN:i:" + std::to_string(sample) + "\tOR:i:" + std::to_string(orient) + "\tRG:Z:t\n";
  }
  return out;
}

std::string bamOf(const TempDir& dir, const std::string& name, const std::string& records) {
  std::string sam = dir.write(name + ".sam",
                              "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:5000\n@SQ\tSN:chr2\tLN:3000\n"
                              "@RG\tID:t\tSM:TUMOR\n" + records);
  std::string bam = dir.path(name + ".bam");
  ProgramResult r = test_support::runShell("samtools sort -o '" + bam + "' '" + sam + "' 2>&1 && samtools index '" +
                                           bam + "'");
  if (r.exit_code != 0) throw std::runtime_error("samtools failed: " + r.out + r.err);
  return bam;
}

class DiscordantRun : public testing::Test {
 protected:
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip");
    // A left-clipped record at 2001 and a right-clipped one at 2005, with a
    // weak left-clipped record between them, so that the neighbour search
    // of the split-read phase pairs nothing: only the read clusters find
    // the insertion.
    const std::string alt(25, 'G');
    std::string lines = dataLine("chr1", 2001, 12, 720, 'L', "ACGTACGTAC", alt) +
                        dataLine("chr1", 2003, 1, 60, 'L', "ACGTACGTAC", alt) +
                        dataLine("chr1", 2005, 12, 720, 'R', "ACGTACGTAC", alt) +
                        dataLine("chr2", 1500, 2, 120, 'R');
    request.dataPath = svtest::evidenceFile(dir, "ev.data", lines);
    request.matePath = svtest::evidenceFile(dir, "ev.mat", "");
    // Reverse reads from 2001 on and, ending at 2001 to 2006, forward reads:
    // the two sides of the insertion, ten reads each.
    request.bamPath = bamOf(dir, "ev", unmappedMateReads("rev", 2001, 9, 10, 0) +
                                           unmappedMateReads("fwd", 1902, 5, 10, 1) +
                                           unmappedMateReads("nrm", 3000, 5, 10, 1, 0));
    request.outputPath = dir.path("out.vcf.gz");
    request.tumorSample = "TUMOR";
    request.normalSample = "NORMAL";
    request.params = &params;
    request.contigs = svtest::contigs();
    request.tempDir = dir.path();
  }
  void TearDown() override { setClusterChunkSize(0); }

  std::string run(thread_coop* pool, uint32_t chunk) {
    setClusterChunkSize(chunk);
    request.pool = pool;
    callStructuralVariants(request);
    std::string text = test_support::runShell("bgzip -dc '" + request.outputPath + "'").out;
    return text.substr(text.find("#CHROM"));
  }

  TempDir dir;
  SVParam params;
  SvCallRequest request;
};

TEST_F(DiscordantRun, ClusteredInsertionWhateverTheChunksAndThreads) {
  const std::string whole = run(nullptr, 1000000);
  EXPECT_NE(whole.find("\nchr1\t2000\t.\tA\tG<ctg0>\t"), std::string::npos) << whole;
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 2) << whole;
  for (uint32_t chunk : {2000u, 1000u, 700u}) EXPECT_EQ(run(nullptr, chunk), whole) << "chunk " << chunk;
  for (int threads : {1, 4}) {
    svtest::Pool pool(threads);
    EXPECT_EQ(run(pool.get(), 1000), whole) << threads << " threads";
  }
  // The same reads as normal-sample reads make no cluster.
  request.bamPath = bamOf(dir, "normal", unmappedMateReads("rev", 2001, 9, 10, 0, 0) +
                                             unmappedMateReads("fwd", 1902, 5, 10, 1, 0));
  const std::string normal = run(nullptr, 1000000);
  EXPECT_EQ(std::count(normal.begin(), normal.end(), '\n'), 1) << normal;
}

// Bases without short repeats, the same on every run.
std::string bases(size_t n, uint32_t seed) {
  std::string s;
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}

// chr1 up to 2000 joined to chr2 from 1001 on, seen by clipped reads too
// weak for the split-read search (3 reads a side) and by 12 tumour pairs:
// forward reads before the join on chr1, their reverse mates after it on
// chr2. The cluster is found from chr1 (whose name sorts first) with its
// mates on another contig.
TEST_F(DiscordantRun, TranslocationFromPairsWithTheirMatesOnAnotherContig) {
  const std::string x = bases(40, 7), y = bases(40, 99);
  request.dataPath = svtest::evidenceFile(
      dir, "tra.data", dataLine("chr1", 2000, 3, 180, 'R', x, y.substr(0, 30)) +
                           dataLine("chr2", 1001, 3, 180, 'L', y, x.substr(10)));
  std::string sam, mates;
  for (int i = 0; i < 12; ++i) {
    const int pos = 1400 + i * 40;      // 0-based read start on chr1
    const int matePos = 1000 + i * 35;  // 0-based mate start on chr2
    const std::string name = "tra" + std::to_string(i);
    sam += name + "\t" + std::to_string(1 | 32) + "\tchr1\t" + std::to_string(pos + 1) + "\t60\t50M\tchr2\t" +
           std::to_string(matePos + 1) + "\t0\t" + std::string(50, 'A') + "\t*\tAR:i:0\tTN:i:1\tOR:i:1\tRG:Z:t\n";
    mates += "chr1\t" + std::to_string(pos + 1) + "\t" + name + "\t*\t*\t" + std::to_string(1 | 16) +
             "\t*\tAR=0;TN=1;OR=0;aprrname=chr2;aprpos=" + std::to_string(matePos) +
             ";aprmapq=60;aprend=" + std::to_string(matePos + 50) + "\n";
  }
  request.bamPath = bamOf(dir, "tra", sam);
  request.matePath = svtest::evidenceFile(dir, "tra.mat", mates);
  const std::string out = run(nullptr, 1000000);
  EXPECT_NE(out.find("\nchr1\t1999\tbnd0_1\t"), std::string::npos) << out;
  EXPECT_NE(out.find("\nchr2\t1001\tbnd0_2\t"), std::string::npos) << out;
  EXPECT_NE(out.find("SVTYPE=BND;MATEID=bnd0_2"), std::string::npos) << out;
  EXPECT_NE(out.find("SVTYPE=BND;MATEID=bnd0_1"), std::string::npos) << out;
  EXPECT_NE(out.find("chr2:1001["), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_EQ(run(nullptr, 700), out) << "the same across chunk edges";
}

// Every call reads its own evidence through readers it frees: a second
// call in the same process, on other files, leaves no descriptor open and
// clusters only its own reads. Between the calls other files take the
// descriptors the first call closed, so a reader kept from it would read
// them. The second call's reads (9 a side) are too few for a cluster but
// enough to confirm one, so a cluster made from the first call's reads
// would show as a call.
TEST_F(DiscordantRun, TwoCallsInOneProcess) {
  svtest::Pool pool(3);
  // The failure clean-up holds two descriptors in reserve for the life of
  // the process from its first scratch file on: a call before counting
  // takes them.
  run(pool.get(), 1000);
  const size_t before = openDescriptors();
  const std::string first = run(pool.get(), 1000);
  EXPECT_NE(first.find("<ctg0>"), std::string::npos);
  EXPECT_EQ(openDescriptors(), before) << "the first call left descriptors open";

  std::vector<FILE*> others;
  for (int i = 0; i < 16; ++i) others.push_back(std::fopen(request.dataPath.c_str(), "rb"));
  TempDir other;
  std::string fewer = unmappedMateReads("rev", 2001, 9, 9, 0) + unmappedMateReads("fwd", 1907, 5, 9, 1);
  request.bamPath = bamOf(other, "ev2", fewer);
  request.outputPath = other.path("out2.vcf.gz");
  std::string second;
  EXPECT_NO_THROW(second = run(pool.get(), 1000));
  EXPECT_EQ(second.find("<ctg"), std::string::npos) << "the second call saw the first call's reads:\n" << second;
  for (FILE* f : others)
    if (f) std::fclose(f);
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
