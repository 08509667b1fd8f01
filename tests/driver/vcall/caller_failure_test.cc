// A caller run that fails inside a stage, end to end through the driver on
// many threads: the shard that fails waits for the work it handed to the
// pool before its engine goes, the run prints the first failure's message
// alone and ends with status 255, and it leaves no scratch beside its
// output. Runs are repeated: the faults these tests guard against are races
// that show in some runs only.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace fs = std::filesystem;

namespace {

using callertest::kTestDriver;
using callertest::shell;

constexpr int kContigLength = 30000;

// One contig whose sample is heterozygous every 40 bases, so that nearly
// every window holds an active region and assemblies are in flight at any
// moment; 100-base read pairs at about 30x.
struct BusyGenome {
  TempDir dir;
  std::string ref, bam, given;

  BusyGenome() {
    std::mt19937 rng(41);
    const char* acgt = "ACGT";
    std::string seq(kContigLength, 'A');
    for (char& c : seq) c = acgt[rng() % 4];
    std::string fasta = ">d1\n";
    for (int i = 0; i < kContigLength; i += 60) fasta += seq.substr(size_t(i), 60) + "\n";
    ref = dir.write("ref.fa", fasta);
    shell("samtools faidx '" + ref + "'");

    std::string alt = seq;
    // The given sites are the sample's; a long INFO spreads them over
    // compressed blocks of about 1500 bases each.
    std::string vcf = "##fileformat=VCFv4.2\n##INFO=<ID=PAD,Number=1,Type=String,Description=\"x\">\n"
                      "##contig=<ID=d1,length=" +
                      std::to_string(kContigLength) + ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int p = 20; p < kContigLength; p += 40) {
      alt[size_t(p)] = acgt[(std::string(acgt).find(seq[size_t(p)]) + 1) % 4];
      vcf += "d1\t" + std::to_string(p + 1) + "\t.\t" + seq[size_t(p)] + "\t" + alt[size_t(p)] + "\t.\t.\tPAD=" +
             std::string(1700, 'x') + "\n";
    }
    const std::string plainGiven = dir.write("given.vcf", vcf);
    shell("bgzip -c '" + plainGiven + "' > '" + plainGiven + ".gz' && tabix -p vcf '" + plainGiven + ".gz'");
    given = plainGiven + ".gz";

    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:d1\tLN:" + std::to_string(kContigLength) +
                      "\n@RG\tID:g1\tSM:S1\n";
    const int pairs = kContigLength * 30 / 200;
    for (int k = 0; k < pairs; ++k) {
      const std::string& hap = k % 2 ? alt : seq;
      const int a = int(rng() % uint32_t(kContigLength - 400));
      const int b = a + 150 + int(rng() % 150);
      const std::string name = "p" + std::to_string(k);
      const std::string q(100, 'F');
      const std::string tlen = std::to_string(b + 100 - a);
      sam += name + "\t99\td1\t" + std::to_string(a + 1) + "\t60\t100M\t=\t" + std::to_string(b + 1) + "\t" +
             tlen + "\t" + hap.substr(size_t(a), 100) + "\t" + q + "\tRG:Z:g1\n";
      sam += name + "\t147\td1\t" + std::to_string(b + 1) + "\t60\t100M\t=\t" + std::to_string(a + 1) + "\t-" +
             tlen + "\t" + hap.substr(size_t(b), 100) + "\t" + q + "\tRG:Z:g1\n";
    }
    const std::string samPath = dir.write("s1.sam", sam);
    bam = dir.path("s1.bam");
    shell("samtools sort -l 1 -o '" + bam + "' '" + samPath + "' 2>&1 && samtools index '" + bam + "'");
  }
};

const BusyGenome& busy() {
  static const BusyGenome* g = new BusyGenome;
  return *g;
}

// A copy of the block-compressed file `path` (with its index) whose
// compressed block at `fraction` of its blocks is damaged; the index still
// points into it.
std::string damagedCopy(const std::string& path, const std::string& index, const std::string& to,
                        double fraction) {
  std::string bytes = test_support::readFile(path);
  std::vector<size_t> blocks;
  for (size_t at = 0; at + 18 <= bytes.size();) {
    blocks.push_back(at);
    at += size_t(uint8_t(bytes[at + 16])) + (size_t(uint8_t(bytes[at + 17])) << 8) + 1;
  }
  EXPECT_GE(blocks.size(), 4u) << path;
  const size_t k = std::min(blocks.size() - 2, size_t(double(blocks.size() - 1) * fraction));
  const size_t from = blocks[k] + 18, end = blocks[k + 1] - 8;
  for (size_t i = from + (end - from) / 3; i < from + (end - from) / 3 + 64 && i < end; ++i) bytes[i] = char(0xA5);
  test_support::writeFile(to, bytes);
  fs::copy_file(path + index, to + index);
  return to;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// How many lines of `text` hold `part`.
int linesWith(const std::string& text, const std::string& part) {
  int n = 0;
  for (const std::string& l : callertest::lines(text)) n += l.find(part) != std::string::npos;
  return n;
}

TEST(CallerStageFailure, AFailedShardEndsTheRunWithItsMessageAlone) {
  // The damage lies about 3000 bases into the contig: the shard reading it
  // has regions in assembly on the other threads when it fails.
  TempDir in;
  const std::string bam = damagedCopy(busy().bam, ".bai", in.path("damaged.bam"), 0.1);
  const std::string given = damagedCopy(busy().given, ".tbi", in.path("damaged.vcf.gz"), 0.1);
  struct Case {
    std::string name;
    std::string input;  // the BAM read
    std::vector<std::string> algo;
    std::string failText;  // named by the one failure message
  } cases[] = {
      {"damaged BAM block", bam, {}, bam},
      {"damaged --given block", busy().bam, {"--given", given}, given},
  };
  // One shard: its walker alone reads the damage while seven threads
  // assemble its regions. Shards of 4000 bases: several walkers fail or
  // run on beside the failing one.
  const std::vector<std::vector<std::string>> shardings = {{}, {"--traverse_param", "4000/1000"}};
  for (const Case& c : cases) {
    for (const auto& sharding : shardings) {
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(c.name + (sharding.empty() ? ", one shard" : ", small shards") + ", round " +
                     std::to_string(round));
        TempDir out;
        std::vector<std::string> args = {"-r", busy().ref, "-i", c.input, "-t", "8"};
        args.insert(args.end(), sharding.begin(), sharding.end());
        args.insert(args.end(), {"--algo", "Vorodazivu"});
        args.insert(args.end(), c.algo.begin(), c.algo.end());
        args.push_back(out.path("out.vcf.gz"));
        // No temp dir: parts go to a directory beside the output.
        ProgramResult r = runProgram(kTestDriver, args, {{"KORVANTA_TMPDIR", nullptr}});
        ASSERT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.exit_code, 255) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        // Each walker reads its own copy of the damaged file, so several
        // shards may fail; one message tells the user what failed.
        EXPECT_EQ(linesWith(r.err, c.failText), 1) << r.err;
        EXPECT_EQ(linesWith(r.err, "Failed to create"), 0) << r.err;
        EXPECT_EQ(listDir(out.path("")), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
