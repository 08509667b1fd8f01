#pragma once
// A small diploid genome for end-to-end runs of Vorodazivu: a random
// reference of two contigs and one sample whose two haplotypes carry
// planted SNPs, insertions and deletions (most on haplotype A, a few on
// haplotype B next to an A variant, so that phasing has a known answer).
// Reads are 100-base pairs sampled evenly from both haplotypes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace vztest {

using callertest::shell;

struct Planted {
  std::string contig;
  int pos;  // 1-based
  std::string ref, alt;
  int hap;  // 0: haplotype A, 1: haplotype B
};

struct VzGenome {
  TempDir dir;
  std::vector<std::pair<std::string, int>> contigs = {{"c1", 12000}, {"c2", 5000}};
  std::map<std::string, std::string> seq;
  std::vector<Planted> planted;
  std::string ref, bam;

  // The default genome: two contigs with the planted set below.
  VzGenome() : VzGenome({{"c1", 12000}, {"c2", 5000}}, plantDefault) {}

  // A genome of `contigs` whose variants `plant` adds (through snp, del,
  // ins or planted directly) after the reference is drawn from the same
  // random stream.
  VzGenome(std::vector<std::pair<std::string, int>> contigList, void (*plant)(VzGenome&)) : contigs(std::move(contigList)) {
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
    plant(*this);
    std::sort(planted.begin(), planted.end(), [](const Planted& a, const Planted& b) {
      return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
    });
    bam = makeBam();
  }

  static constexpr const char* kAcgt = "ACGT";
  std::mt19937 rng{23};

  void snp(const std::string& c, int pos, int hap) {
    const char r = seq[c][size_t(pos - 1)];
    const char a = kAcgt[(std::string(kAcgt).find(r) + 1 + rng() % 3) % 4];
    planted.push_back({c, pos, std::string(1, r), std::string(1, a), hap});
  }
  void del(const std::string& c, int pos, int n, int hap = 0) {
    planted.push_back({c, pos, seq[c].substr(size_t(pos - 1), size_t(n + 1)), seq[c].substr(size_t(pos - 1), 1), hap});
  }
  // Inserted bases that differ from the anchor and from the next
  // reference base, so the insertion has a single left-aligned place.
  void ins(const std::string& c, int pos, int n, int hap = 0) {
    const char anchor = seq[c][size_t(pos - 1)], next = seq[c][size_t(pos)];
    std::string bases;
    for (int i = 0; i < n; ++i) {
      char b;
      do b = kAcgt[rng() % 4];
      while (b == anchor || b == next);
      bases += b;
    }
    planted.push_back({c, pos, std::string(1, anchor), std::string(1, anchor) + bases, hap});
  }

  static void plantDefault(VzGenome& g) {
    g.snp("c1", 800, 0);
    g.snp("c1", 1600, 0);
    g.del("c1", 2400, 2);
    g.ins("c1", 3200, 2);
    g.snp("c1", 4000, 0);
    g.snp("c1", 4030, 0);   // in phase with 4000
    g.snp("c1", 4060, 1);   // on the other haplotype
    g.del("c1", 5000, 1);
    g.snp("c1", 6000, 0);
    g.ins("c1", 7000, 1);
    g.snp("c1", 8000, 0);
    g.del("c1", 9000, 4);
    g.snp("c1", 10000, 0);
    g.snp("c2", 1000, 0);
    g.ins("c2", 2000, 3);
    g.snp("c2", 3000, 0);
    // Two different ALTs at one position, one per haplotype: genotype 1/2.
    g.snp("c2", 4000, 0);
    Planted other = g.planted.back();
    other.hap = 1;
    other.alt = std::string(1, kAcgt[(std::string(kAcgt).find(other.alt[0]) + 1) % 4]);
    if (other.alt == other.ref) other.alt = std::string(1, kAcgt[(std::string(kAcgt).find(other.ref[0]) + 1) % 4]);
    g.planted.push_back(other);
  }

  // The haplotype's bases with, per base, its reference position (-1 for
  // an inserted base).
  void haplotype(const std::string& contig, int hap, std::string& bases, std::vector<int>& refPos) const {
    std::vector<callertest::HaplotypeEdit> edits;
    for (const auto& v : planted)
      if (v.contig == contig && v.hap == hap) edits.push_back({v.pos, &v.ref, &v.alt});
    callertest::applyHaplotypeEdits(seq.at(contig), edits, bases, refPos);
  }

  static std::string cigarOf(const std::vector<int>& refPos, size_t from, size_t n) {
    return callertest::cigarOfRefPositions(refPos, from, n);
  }

  std::string makeBam() {
    std::mt19937 rng(5);
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n";
    for (auto& [name, len] : contigs) sam += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
    sam += "@RG\tID:g1\tSM:S1\n";
    int id = 0;
    auto revcomp = [](std::string s) { return s; };
    (void)revcomp;
    for (auto& [name, len] : contigs) {
      for (int hap = 0; hap < 2; ++hap) {
        std::string bases;
        std::vector<int> refPos;
        haplotype(name, hap, bases, refPos);
        const int pairs = len * 20 / 300;  // about 20x per haplotype
        for (int k = 0; k < pairs; ++k) {
          const size_t frag = 250 + rng() % 100;
          size_t a = rng() % (bases.size() - frag);
          size_t b = a + frag - 100;
          while (refPos[a] < 0) ++a;
          while (refPos[b] < 0) ++b;
          if (b + 100 > bases.size()) continue;
          auto fixEnd = [&](size_t s) { return refPos[s + 99] >= 0; };
          if (!fixEnd(a) || !fixEnd(b)) continue;
          const std::string qn = "p" + std::to_string(id++);
          const int pa = refPos[a] + 1, pb = refPos[b] + 1;
          const int tlen = refPos[b + 99] + 1 - pa + 1;
          std::string qa(100, 'I'), qb(100, 'I');
          for (char& q : qa) q = char(33 + 25 + rng() % 15);
          for (char& q : qb) q = char(33 + 25 + rng() % 15);
          sam += qn + "\t99\t" + name + "\t" + std::to_string(pa) + "\t60\t" + cigarOf(refPos, a, 100) + "\t=\t" +
                 std::to_string(pb) + "\t" + std::to_string(tlen) + "\t" + bases.substr(a, 100) + "\t" + qa +
                 "\tRG:Z:g1\n";
          sam += qn + "\t147\t" + name + "\t" + std::to_string(pb) + "\t60\t" + cigarOf(refPos, b, 100) + "\t=\t" +
                 std::to_string(pa) + "\t" + std::to_string(-tlen) + "\t" + bases.substr(b, 100) + "\t" + qb +
                 "\tRG:Z:g1\n";
        }
      }
    }
    const std::string samPath = dir.write("s1.sam", sam);
    const std::string bamPath = dir.path("s1.bam");
    shell("samtools sort -o '" + bamPath + "' '" + samPath + "' 2>&1 && samtools index '" + bamPath + "'");
    return bamPath;
  }
};

inline VzGenome& genome() {
  static VzGenome* g = new VzGenome;
  return *g;
}

// driver_testalgo -r ref -i bam `driver` words --algo Vorodazivu `algo` words.
inline ProgramResult runVz(const std::vector<std::string>& driver, const std::vector<std::string>& algo) {
  std::vector<std::string> args = {"-r", genome().ref, "-i", genome().bam};
  args.insert(args.end(), driver.begin(), driver.end());
  args.push_back("--algo");
  args.push_back("Vorodazivu");
  args.insert(args.end(), algo.begin(), algo.end());
  return runProgram(callertest::kTestDriver, args);
}

}  // namespace vztest
