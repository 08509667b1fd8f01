// Vorodazivu's reference blocks must not depend on when a stretch is
// evaluated: not on the window step, nor on when the background assemblies
// finish. The fixture holds fragments of three records (a supplementary
// alignment of read 1 ahead of read 2, then read 1 itself): mates are linked
// in clip order, so whether the supplementary is still in the read cache
// decides which two records share their overlap, and read 2 disagrees with
// read 1 there. The supplementary ends in the padded cell of a stretch but
// before the stretch, where the cache window used to pass it between two
// evaluations.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace {

using callertest::records;
using callertest::shell;

struct WindowGenome {
  TempDir dir;
  std::string ref, bam;

  WindowGenome() {
    constexpr int kLength = 6000;
    std::mt19937 rng(7);
    const char* acgt = "ACGT";
    std::string seq(kLength, 'A');
    for (char& c : seq) c = acgt[rng() % 4];
    std::string fasta = ">c1\n";
    for (int i = 0; i < kLength; i += 60) fasta += seq.substr(size_t(i), 60) + "\n";
    ref = dir.write("ref.fa", fasta);
    shell("samtools faidx '" + ref + "'");

    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" + std::to_string(kLength) + "\n@RG\tID:g1\tSM:S1\n";
    auto quals = [&](int n) {
      std::string q(size_t(n), 'I');
      for (char& c : q) c = char(33 + 30 + rng() % 10);
      return q;
    };
    auto record = [&](const std::string& name, int flag, int pos, int len, int matePos, int tlen,
                      const std::string& bases) {
      sam += name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos + 1) + "\t60\t" +
             std::to_string(len) + "M\t=\t" + std::to_string(matePos + 1) + "\t" + std::to_string(tlen) + "\t" +
             bases + "\t" + quals(len) + "\tRG:Z:g1\n";
    };
    // About 30x of plain pairs: no active region anywhere.
    for (int k = 0; k < kLength * 30 / 200; ++k) {
      const int a = int(rng() % uint32_t(kLength - 350)), frag = 250 + int(rng() % 100), b = a + frag - 100;
      const std::string name = "p" + std::to_string(k);
      record(name, 99, a, 100, b, frag, seq.substr(size_t(a), 100));
      record(name, 147, b, 100, a, -frag, seq.substr(size_t(b), 100));
    }
    // Per fragment, g is the first position of a stretch when the window
    // step is 100: the supplementary ends 110 bases before it, inside the
    // stretch's padded cell; read 2 has three bases that read 1 lacks
    // 2 to 8 bases into the stretch.
    for (int g = 2000; g < kLength - 500; g += 1200) {
      const int supp = g - 210, read2 = g - 140, read1 = g - 50, tlen = read2 + 150 - read1;
      const std::string name = "t" + std::to_string(g);
      std::string bases2 = seq.substr(size_t(read2), 150);
      for (int d : {2, 5, 8}) {
        char& c = bases2[size_t(g + d - read2)];
        c = acgt[(std::string(acgt).find(c) + 1) % 4];
      }
      record(name, 2145, supp, 100, read2, 0, seq.substr(size_t(supp), 100));
      record(name, 147, read2, 150, read1, -tlen, bases2);
      record(name, 99, read1, 150, read2, tlen, seq.substr(size_t(read1), 150));
    }
    const std::string samPath = dir.write("w.sam", sam);
    bam = dir.path("w.bam");
    shell("samtools sort -o '" + bam + "' '" + samPath + "' 2>&1 && samtools index '" + bam + "'");
  }
};

WindowGenome& windowGenome() {
  static WindowGenome* g = new WindowGenome;
  return *g;
}

std::string gvcfRecords(const TempDir& dir, const std::string& ref, const std::string& bam, const std::string& name,
                        const std::vector<std::string>& driverWords) {
  const std::string out = dir.path(name + ".g.vcf.gz");
  std::vector<std::string> args = {"-r", ref, "-i", bam};
  args.insert(args.end(), driverWords.begin(), driverWords.end());
  for (const char* w : {"--algo", "Vorodazivu", "--emit_mode", "gvcf"}) args.push_back(w);
  args.push_back(out);
  const ProgramResult r = runProgram(callertest::kTestDriver, args);
  EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
  return records(out);
}

// One window over the whole contig reads every read before anything is
// evaluated: every other way of walking it must give the same records.
TEST(VorodazivuGvcfWindows, BlocksDoNotDependOnTheStepThreadsOrEvaluationTime) {
  WindowGenome& g = windowGenome();
  auto gvcf = [&](const std::string& name, const std::vector<std::string>& words) {
    return gvcfRecords(g.dir, g.ref, g.bam, name, words);
  };
  const std::string whole = gvcf("whole", {"-t", "1", "--traverse_param", "6000/6000"});
  ASSERT_NE(whole.find("<NON_REF>"), std::string::npos);
  struct Case {
    const char* name;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"step100", {"-t", "1", "--traverse_param", "6000/100"}},
      {"default", {"-t", "1"}},
      {"shards", {"-t", "1", "--traverse_param", "1500/100"}},
      // Background assemblies on a pool; the repeats give them room to
      // finish in another order.
      {"pool2", {"-t", "2", "--traverse_param", "6000/100"}},
      {"pool4a", {"-t", "4", "--traverse_param", "3000/100"}},
      {"pool4b", {"-t", "4", "--traverse_param", "3000/100"}},
  };
  for (const Case& c : cases) EXPECT_EQ(gvcf(c.name, c.words), whole) << c.name;
}

// An active stretch of about 350 bases is cut into a piece of 300 or less
// and a short piece that follows it without a gap and ends inside the grid
// cell it starts in; the stretch after them begins in that cell, whose
// padded reads reach back before the short piece's padded region. A
// supplementary alignment ends there, between the two (the mate trick of
// WindowGenome). With the default 1000-base windows both pieces are cut
// and evaluated in one window while the stretch waits for the next:
// evaluating the first piece must not let the cache pass the
// supplementary because the short piece is still pending.
struct ShortPieceGenome {
  TempDir dir;
  std::string ref, bam;

  ShortPieceGenome() {
    constexpr int kLength = 9000;
    std::mt19937 rng(11);
    const char* acgt = "ACGT";
    auto other = [&](char c) { return acgt[(std::string(acgt).find(c) + 1) % 4]; };
    std::string seq(kLength, 'A');
    for (char& c : seq) c = acgt[rng() % 4];
    std::string fasta = ">c1\n";
    for (int i = 0; i < kLength; i += 60) fasta += seq.substr(size_t(i), 60) + "\n";
    ref = dir.write("ref.fa", fasta);
    shell("samtools faidx '" + ref + "'");

    // Per layout at offset o: het SNPs every 30 bases over [o+1090, o+1300]
    // and one at o+1360, so the stretch dips lowest near o+1330: pieces of
    // about [o+1050, o+1330) and [o+1330, o+1400), then the stretch in the
    // cell [o+1200, o+1500), padded to [o+1100, o+1600). At these offsets
    // both pieces are cut in the window that ends at o+2400, which the
    // stretch's last cell reaches past.
    const std::vector<int> layouts = {600, 3600};
    std::string alt = seq;
    for (int o : layouts) {
      for (int p = o + 1090; p <= o + 1300; p += 30) alt[size_t(p)] = other(seq[size_t(p)]);
      alt[size_t(o + 1360)] = other(seq[size_t(o + 1360)]);
    }

    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" + std::to_string(kLength) + "\n@RG\tID:g1\tSM:S1\n";
    auto quals = [&](int n) {
      std::string q(size_t(n), 'I');
      for (char& c : q) c = char(33 + 30 + rng() % 10);
      return q;
    };
    auto record = [&](const std::string& name, int flag, int pos, int len, int matePos, int tlen,
                      const std::string& bases) {
      sam += name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos + 1) + "\t60\t" +
             std::to_string(len) + "M\t=\t" + std::to_string(matePos + 1) + "\t" + std::to_string(tlen) + "\t" +
             bases + "\t" + quals(len) + "\tRG:Z:g1\n";
    };
    // About 30x of pairs, each from one of the two haplotypes.
    for (int k = 0; k < kLength * 30 / 200; ++k) {
      const int a = int(rng() % uint32_t(kLength - 350)), frag = 250 + int(rng() % 100), b = a + frag - 100;
      const std::string& hap = rng() % 2 ? alt : seq;
      const std::string name = "p" + std::to_string(k);
      record(name, 99, a, 100, b, frag, hap.substr(size_t(a), 100));
      record(name, 147, b, 100, a, -frag, hap.substr(size_t(b), 100));
    }
    // The supplementary ends at o+1210, inside the padded cell but before
    // the short piece's padded region; read 2 has three bases that read 1
    // lacks at o+1420 to o+1430, in the stretch.
    for (int o : layouts) {
      const int supp = o + 1110, read2 = o + 1200, read1 = o + 1330, tlen = read2 + 250 - read1;
      const std::string name = "t" + std::to_string(o);
      std::string bases2 = seq.substr(size_t(read2), 250);
      for (int p : {o + 1420, o + 1425, o + 1430}) bases2[size_t(p - read2)] = other(bases2[size_t(p - read2)]);
      record(name, 2145, supp, 100, read2, 0, seq.substr(size_t(supp), 100));
      record(name, 147, read2, 250, read1, -tlen, bases2);
      record(name, 99, read1, 170, read2, tlen, seq.substr(size_t(read1), 170));
    }
    const std::string samPath = dir.write("s.sam", sam);
    bam = dir.path("s.bam");
    shell("samtools sort -o '" + bam + "' '" + samPath + "' 2>&1 && samtools index '" + bam + "'");
  }
};

TEST(VorodazivuGvcfWindows, AShortPieceKeepsTheReadsOfTheStretchAfterIt) {
  static ShortPieceGenome* g = new ShortPieceGenome;
  const std::string whole = gvcfRecords(g->dir, g->ref, g->bam, "whole", {"-t", "1", "--traverse_param", "9000/9000"});
  // The SNPs are called: the stretch is active there.
  ASSERT_NE(whole.find("\t1721\t"), std::string::npos);
  ASSERT_NE(whole.find("\t4721\t"), std::string::npos);
  EXPECT_EQ(gvcfRecords(g->dir, g->ref, g->bam, "default", {"-t", "1"}), whole);
  EXPECT_EQ(gvcfRecords(g->dir, g->ref, g->bam, "pool3", {"-t", "3"}), whole);
}

}  // namespace
