// Mapped reads that store no sequence (SEQ "*") through the real driver:
// every caller leaves them out (no call, no depth, no base read past their
// records) and says so once per run with their count.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text_split.h"
#include "driver/vcall/caller_fixture.h"

namespace {

using callertest::lines;
using callertest::records;
using callertest::shell;

const std::string kDriver = KORV_DRIVER_BIN;

std::vector<std::string> fields(const std::string& text, const char* sep = "\t") {
  std::vector<std::string> out;
  split(text.c_str(), sep, out);
  return out;
}

// A 3 kb contig read at 10x by 100-base reads matching it, every other one
// carrying a SNP at g1:801. Over it lie 30 reads without sequence starting
// at g1:1901, 1904, ... 1988, so that they cross the seam at 2000 of
// 1000-base shards; half of them delete the two bases after g1:1995.
struct UnsequencedGenome {
  TempDir dir;
  std::string seq, ref, bam;
  static constexpr int kUnsequenced = 30;

  UnsequencedGenome() {
    std::mt19937 rng(31);
    seq.assign(3000, 'A');
    for (char& c : seq) c = "ACGT"[rng() % 4];
    ref = dir.write("ref.fa", ">g1\n" + seq + "\n");
    shell("samtools faidx '" + ref + "'");
    std::string sam = "@HD\tVN:1.6\n@SQ\tSN:g1\tLN:3000\n@RG\tID:r\tSM:S\n";
    auto line = [&](const std::string& name, int flag, int pos0, const std::string& cigar,
                    const std::string& bases, const std::string& quals) {
      sam += name + "\t" + std::to_string(flag) + "\tg1\t" + std::to_string(pos0 + 1) + "\t60\t" + cigar +
             "\t*\t0\t0\t" + bases + "\t" + quals + "\tRG:Z:r\n";
    };
    const char alt = altAt801();
    int id = 0;
    for (int pos = 0; pos + 100 <= 3000; pos += 10, ++id) {
      std::string bases = seq.substr(size_t(pos), 100);
      if (pos <= 800 && 800 < pos + 100 && id % 2) bases[size_t(800 - pos)] = alt;
      line("r" + std::to_string(id), id % 3 ? 0 : 16, pos, "100M", bases, std::string(100, 'I'));
    }
    for (int k = 0; k < kUnsequenced; ++k) {
      const int pos = 1900 + 3 * k, left = 1995 - pos;
      const std::string cigar =
          k % 2 ? "100M" : std::to_string(left) + "M2D" + std::to_string(100 - left) + "M";
      line("n" + std::to_string(k), k % 4 < 2 ? 0 : 16, pos, cigar, "*", "*");
    }
    const std::string samPath = dir.write("in.sam", sam);
    bam = dir.path("in.bam");
    shell("samtools sort -o '" + bam + "' '" + samPath + "' 2>&1 && samtools index '" + bam + "'");
  }
  char altAt801() const { return seq[800] == 'A' ? 'C' : 'A'; }
};

UnsequencedGenome& genome() {
  static UnsequencedGenome* g = new UnsequencedGenome;
  return *g;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct CallerRun {
  std::string records, err;
};

CallerRun run(const std::vector<std::string>& driverWords, const std::string& algo,
        const std::vector<std::string>& algoWords, const std::string& out) {
  std::vector<std::string> args = {"-r", genome().ref, "-i", genome().bam};
  args.insert(args.end(), driverWords.begin(), driverWords.end());
  args.insert(args.end(), {"--algo", algo});
  args.insert(args.end(), algoWords.begin(), algoWords.end());
  args.push_back(genome().dir.path(out));
  const ProgramResult r = runProgram(kDriver, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return {records(genome().dir.path(out)), r.err};
}

TEST(UnsequencedReads, CallersMakeNoCallFromThemAndWarnOnceWithTheirCount) {
  const std::string snp = "g1\t801\t.\t" + genome().seq.substr(800, 1) + "\t" + genome().altAt801();
  const std::string warning = ": 30 reads without a stored sequence (SEQ *) were skipped; they carry no evidence";
  struct Case {
    std::string algo;
    std::vector<std::string> driverWords, algoWords;
  } cases[] = {
      {"Genotyper", {"-t", "1"}, {"--var_type", "both"}},
      {"Genotyper", {"-t", "3", "--traverse_param", "1000/100"}, {"--var_type", "both"}},
      {"Vorodazivu", {"-t", "1"}, {}},
      {"Vorodazivu", {"-t", "3", "--traverse_param", "1000/100"}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = c.algo + " " + c.driverWords.back();
    const CallerRun r = run(c.driverWords, c.algo, c.algoWords, "calls" + std::to_string(n++) + ".vcf");
    EXPECT_EQ(count(r.err, warning), 1u) << what << "\n" << r.err;
    EXPECT_EQ(count(r.err, c.algo + warning), 1u) << what << "\n" << r.err;
    const std::vector<std::string> got = lines(r.records);
    EXPECT_EQ(got.size(), 1u) << what << "\n" << r.records;
    if (!got.empty()) {
      EXPECT_EQ(got[0].rfind(snp, 0), 0u) << what << "\n" << got[0];
    }
  }
}

// Where they lie the depth is that of the sequenced reads alone: 10.
TEST(UnsequencedReads, TheyAddNoDepth) {
  const CallerRun all = run({"--interval", "g1:1950-2050"}, "Genotyper", {"--emit_mode", "all"}, "all.vcf");
  // All 30 reach into the interval, most of them from before it.
  EXPECT_EQ(count(all.err, "Genotyper: 30 reads without a stored sequence"), 1u) << all.err;
  const std::vector<std::string> got = lines(all.records);
  ASSERT_EQ(got.size(), 101u) << all.records;
  for (const std::string& l : got) {
    const auto f = fields(l);
    ASSERT_GE(f.size(), 10u) << l;
    EXPECT_EQ(f[4], ".") << l;
    EXPECT_NE(f[7].find("DP=10;"), std::string::npos) << l;
  }

  // Reference blocks: no block over the stretch counts more than 10 reads.
  const CallerRun gvcf = run({}, "Vorodazivu", {"--emit_mode", "gvcf"}, "blocks.g.vcf");
  int blocks = 0;
  for (const std::string& l : lines(gvcf.records)) {
    const auto f = fields(l);
    const int pos = std::stoi(f[1]);
    const size_t end = f[7].find("END=");
    const int last = end == std::string::npos ? pos : std::stoi(f[7].substr(end + 4));
    if (last < 1900 || pos > 2090) continue;
    ++blocks;
    EXPECT_EQ(f[4], "<NON_REF>") << l;
    const std::vector<std::string> names = fields(f[8], ":"), values = fields(f[9], ":");
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
      if (names[i] == "DP" || names[i] == "MIN_DP") {
        EXPECT_LE(std::stoi(values[i]), 10) << l;
      }
  }
  EXPECT_GT(blocks, 0) << gvcf.records;
}

}  // namespace
