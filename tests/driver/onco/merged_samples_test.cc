// The somatic callers on one file that holds both samples: mates are two
// reads of one name within one read-group sample. The fixture gives every
// normal fragment the name of a tumour fragment that covers nearly the
// same bases, so a caller that pairs by name across samples drops or
// merges tumour evidence against normal reads.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace {

using callertest::shell;

constexpr int kContigLength = 2400;
constexpr int kSnv = 1200;  // 1-based position of the somatic SNV

struct SharedNames {
  TempDir dir;
  std::string ref, tumorBam, normalBam, mergedBam;

  SharedNames() {
    std::mt19937 rng(7);
    const char* acgt = "ACGT";
    std::string seq(size_t(kContigLength), 'A');
    for (char& c : seq) c = acgt[rng() % 4];
    std::string fasta = ">c1\n";
    for (size_t i = 0; i < seq.size(); i += 60) fasta += seq.substr(i, 60) + "\n";
    ref = dir.write("ref.fa", fasta);
    shell("samtools faidx '" + ref + "'");
    std::string alt = seq;
    const char r = seq[size_t(kSnv - 1)];
    alt[size_t(kSnv - 1)] = acgt[(std::string(acgt).find(r) + 2) % 4];
    tumorBam = bam("TUMOR", seq, alt, 0);
    normalBam = bam("NORMAL", seq, alt, 1);
    mergedBam = dir.path("merged.bam");
    shell("samtools merge -f -o '" + mergedBam + "' '" + tumorBam + "' '" + normalBam + "' && samtools index '" +
          mergedBam + "'");
  }

  // Pairs of 100-base reads 200 apart, one pair every 4 bases, named
  // f<k> in both samples; the normal's start `shift` bases later. In the
  // tumour two of five fragments come from the somatic haplotype.
  std::string bam(const std::string& sample, const std::string& seq, const std::string& alt, int shift) {
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" + std::to_string(kContigLength) + "\n@RG\tID:" +
                      sample + "\tSM:" + sample + "\n";
    const std::string qual(100, 'I');
    int k = 0;
    for (int a = 400 + shift; a + 300 <= kContigLength - 400; a += 4, ++k) {
      const std::string& bases = sample == "TUMOR" && k % 5 < 2 ? alt : seq;
      const std::string name = "f" + std::to_string(k);
      const std::string pa = std::to_string(a + 1), pb = std::to_string(a + 201);
      sam += name + "\t99\tc1\t" + pa + "\t60\t100M\t=\t" + pb + "\t300\t" + bases.substr(size_t(a), 100) + "\t" +
             qual + "\tRG:Z:" + sample + "\n";
      sam += name + "\t147\tc1\t" + pb + "\t60\t100M\t=\t" + pa + "\t-300\t" + bases.substr(size_t(a + 200), 100) +
             "\t" + qual + "\tRG:Z:" + sample + "\n";
    }
    const std::string path = dir.path(sample + ".bam");
    shell("samtools sort -o '" + path + "' '" + dir.write(sample + ".sam", sam) + "' 2>&1 && samtools index '" +
          path + "'");
    return path;
  }
};

SharedNames& fixture() {
  static SharedNames* f = new SharedNames;
  return *f;
}

std::string callsOf(const std::string& algo, const std::vector<std::string>& inputs, const std::string& out,
                    const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-r", fixture().ref};
  for (const std::string& i : inputs) args.insert(args.end(), {"-i", i});
  args.insert(args.end(), {"--algo", algo, "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out);
  ProgramResult r = runProgram(callertest::kTestDriver, args);
  EXPECT_EQ(r.exit_code, 0) << algo << "\n" << r.err;
  return callertest::records(out);
}

TEST(SomaticMergedSamples, SameCallsAsSeparateFiles) {
  struct Case {
    const char* algo;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"VUvizedaduve", {}},
      {"Mutaris", {"--disable_detector", "sv"}},
      {"TNsnv", {}},
  };
  SharedNames& f = fixture();
  for (const Case& c : cases) {
    const std::string name = c.algo;
    const std::string apart = callsOf(name, {f.tumorBam, f.normalBam}, f.dir.path(name + ".apart.vcf.gz"), c.extra);
    const std::string merged = callsOf(name, {f.mergedBam}, f.dir.path(name + ".merged.vcf.gz"), c.extra);
    // The planted SNV is called from the separate files...
    EXPECT_NE(apart.find("c1\t" + std::to_string(kSnv) + "\t"), std::string::npos) << c.algo << "\n" << apart;
    // ...and the merged file gives the same records.
    EXPECT_EQ(merged, apart) << c.algo;
  }
}

}  // namespace
