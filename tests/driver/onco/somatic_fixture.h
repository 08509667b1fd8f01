#pragma once
// A small tumour/normal genome for end-to-end runs of VUvizedaduve: a
// random reference of two contigs; germline SNPs and indels shared by both
// samples on haplotype A; somatic SNPs and indels on a third, tumour-only
// haplotype (haplotype A plus the somatic variants) that makes up 40% of
// the tumour's reads. Two BAMs, SM TUMOR (about 40x) and SM NORMAL (about
// 30x), of 100-base pairs.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace somatictest {

using callertest::shell;

struct Site {
  std::string contig;
  int pos;  // 1-based
  std::string ref, alt;
  bool somatic;
};

struct SomaticGenome {
  TempDir dir;
  std::vector<std::pair<std::string, int>> contigs = {{"c1", 16000}, {"c2", 6000}};
  std::map<std::string, std::string> seq;
  std::vector<Site> sites;
  std::string ref, tumorBam, normalBam;
  std::mt19937 rng{41};
  static constexpr const char* kAcgt = "ACGT";

  SomaticGenome() {
    std::string fasta;
    for (auto& [name, len] : contigs) {
      std::string s(size_t(len), 'A');
      for (char& c : s) c = kAcgt[rng() % 4];
      seq[name] = s;
      fasta += ">" + name + "\n";
      for (int i = 0; i < len; i += 60) fasta += s.substr(size_t(i), 60) + "\n";
    }
    ref = dir.write("ref.fa", fasta);
    shell("samtools faidx '" + ref + "'");
    // Somatic sites every 1000 bases, germline ones in between.
    int k = 0;
    for (auto& [name, len] : contigs)
      for (int p = 700; p + 400 < len; p += 1000, ++k) {
        const int kind = k % 4;
        if (kind == 2)
          del(name, p, 1 + k % 3, true);
        else if (kind == 3)
          ins(name, p, 1 + k % 4, true);
        else
          snp(name, p, true);
        if (k % 3 == 0) snp(name, p + 450, false);
        if (k % 7 == 1) del(name, p + 470, 2, false);
      }
    std::sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) {
      return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
    });
    tumorBam = makeBam("TUMOR", 40, 0.4);
    normalBam = makeBam("NORMAL", 30, 0);
  }

  void snp(const std::string& c, int pos, bool somatic) {
    const char r = seq[c][size_t(pos - 1)];
    const char a = kAcgt[(std::string(kAcgt).find(r) + 1 + rng() % 3) % 4];
    sites.push_back({c, pos, std::string(1, r), std::string(1, a), somatic});
  }
  void del(const std::string& c, int pos, int n, bool somatic) {
    sites.push_back({c, pos, seq[c].substr(size_t(pos - 1), size_t(n + 1)), seq[c].substr(size_t(pos - 1), 1), somatic});
  }
  void ins(const std::string& c, int pos, int n, bool somatic) {
    const char anchor = seq[c][size_t(pos - 1)], next = seq[c][size_t(pos)];
    std::string bases;
    for (int i = 0; i < n; ++i) {
      char b;
      do b = kAcgt[rng() % 4];
      while (b == anchor || b == next);
      bases += b;
    }
    sites.push_back({c, pos, std::string(1, anchor), std::string(1, anchor) + bases, somatic});
  }

  // Haplotype 0: the reference; 1: germline variants; 2: germline and
  // somatic variants. Bases with, per base, the reference position (-1
  // for an inserted base).
  void haplotype(const std::string& contig, int hap, std::string& bases, std::vector<int>& refPos) const {
    std::vector<callertest::HaplotypeEdit> edits;
    for (const auto& v : sites)
      if (v.contig == contig && hap != 0 && (!v.somatic || hap == 2)) edits.push_back({v.pos, &v.ref, &v.alt});
    callertest::applyHaplotypeEdits(seq.at(contig), edits, bases, refPos);
  }

  static std::string cigarOf(const std::vector<int>& refPos, size_t from, size_t n) {
    return callertest::cigarOfRefPositions(refPos, from, n);
  }

  // Pairs at `depth` over the sample: half from the reference haplotype,
  // half germline, with `somaticShare` of all of them from the somatic one.
  std::string makeBam(const std::string& sample, int depth, double somaticShare) {
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n";
    for (auto& [name, len] : contigs) sam += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
    sam += "@RG\tID:" + sample + "\tSM:" + sample + "\n";
    int id = 0;
    std::uniform_real_distribution<double> unit(0, 1);
    for (auto& [name, len] : contigs) {
      std::string hb[3];
      std::vector<int> hp[3];
      for (int h = 0; h < 3; ++h) haplotype(name, h, hb[h], hp[h]);
      const int pairs = len * depth / 200;
      for (int k = 0; k < pairs; ++k) {
        const int hap = unit(rng) < somaticShare ? 2 : int(rng() % 2);
        const std::string& bases = hb[hap];
        const std::vector<int>& refPos = hp[hap];
        const size_t frag = 250 + rng() % 100;
        size_t a = rng() % (bases.size() - frag);
        size_t b = a + frag - 100;
        while (refPos[a] < 0) ++a;
        while (b < refPos.size() && refPos[b] < 0) ++b;
        if (b + 100 > bases.size() || refPos[a + 99] < 0 || refPos[b + 99] < 0) continue;
        const std::string qn = sample + "p" + std::to_string(id++);
        const int pa = refPos[a] + 1, pb = refPos[b] + 1;
        const int tlen = refPos[b + 99] + 1 - pa + 1;
        std::string qa(100, 'I'), qb(100, 'I');
        for (char& q : qa) q = char(33 + 25 + rng() % 15);
        for (char& q : qb) q = char(33 + 25 + rng() % 15);
        sam += qn + "\t99\t" + name + "\t" + std::to_string(pa) + "\t60\t" + cigarOf(refPos, a, 100) + "\t=\t" +
               std::to_string(pb) + "\t" + std::to_string(tlen) + "\t" + bases.substr(a, 100) + "\t" + qa +
               "\tRG:Z:" + sample + "\n";
        sam += qn + "\t147\t" + name + "\t" + std::to_string(pb) + "\t60\t" + cigarOf(refPos, b, 100) + "\t=\t" +
               std::to_string(pa) + "\t" + std::to_string(-tlen) + "\t" + bases.substr(b, 100) + "\t" + qb +
               "\tRG:Z:" + sample + "\n";
      }
    }
    const std::string samPath = dir.write(sample + ".sam", sam);
    const std::string bamPath = dir.path(sample + ".bam");
    shell("samtools sort -o '" + bamPath + "' '" + samPath + "' 2>&1 && samtools index '" + bamPath + "'");
    return bamPath;
  }
};

inline SomaticGenome& genome() {
  static SomaticGenome* g = new SomaticGenome;
  return *g;
}

// driver_testalgo -r ref -i tumour -i normal `driver` words --algo
// `algoName` --tumor_sample TUMOR --normal_sample NORMAL `algo` words.
inline ProgramResult runSomatic(const std::vector<std::string>& driver, const std::vector<std::string>& algo,
                                const EnvChanges& env = {}, const char* algoName = "VUvizedaduve") {
  std::vector<std::string> args = {"-r", genome().ref, "-i", genome().tumorBam, "-i", genome().normalBam};
  args.insert(args.end(), driver.begin(), driver.end());
  args.insert(args.end(), {"--algo", algoName, "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"});
  args.insert(args.end(), algo.begin(), algo.end());
  return runProgram(callertest::kTestDriver, args, env);
}

}  // namespace somatictest
