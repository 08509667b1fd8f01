#pragma once
// A small genome for end-to-end runs of the test caller "ScriptCaller"
// (driver_testalgo): a random reference of two contigs, indexed BAMs of one
// or two samples whose reads carry the alternate base at the script's
// variant sites, and a script of calls. Built once per test process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "test_support.h"

namespace callertest {

const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

inline std::string shell(const std::string& cmd) {
  int code = 0;
  std::string out = test_support::runCommand(cmd, &code);
  if (code != 0) ADD_FAILURE() << "command failed (" << code << "): " << cmd;
  return out;
}

// The tab-separated fields of one line (empty ones kept).
inline std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return out;
    from = tab + 1;
  }
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One variant of a test haplotype: 1-based position, REF and ALT (sharing
// their first base).
struct HaplotypeEdit {
  int64_t pos;
  const std::string* ref;
  const std::string* alt;
};

// The reference `s` with `edits` (in position order, not overlapping)
// applied: its bases and, per base, its reference position (-1 for an
// inserted base).
inline void applyHaplotypeEdits(const std::string& s, const std::vector<HaplotypeEdit>& edits, std::string& bases,
                                std::vector<int>& refPos) {
  bases.clear();
  refPos.clear();
  size_t at = 0;
  for (const HaplotypeEdit& v : edits) {
    const size_t p = size_t(v.pos - 1);
    for (; at < p; ++at) {
      bases += s[at];
      refPos.push_back(int(at));
    }
    bases += (*v.alt)[0];
    refPos.push_back(int(p));
    for (size_t k = 1; k < v.alt->size(); ++k) {
      bases += (*v.alt)[k];
      refPos.push_back(-1);
    }
    at = p + v.ref->size();
  }
  for (; at < s.size(); ++at) {
    bases += s[at];
    refPos.push_back(int(at));
  }
}

// The CIGAR of n read bases from `from` of a haplotype whose bases map to
// the reference positions in refPos (-1: inserted).
inline std::string cigarOfRefPositions(const std::vector<int>& refPos, size_t from, size_t n) {
  std::string out;
  char op = 0;
  int len = 0;
  auto push = [&](char o, int l) {
    if (o == op) {
      len += l;
      return;
    }
    if (op) out += std::to_string(len) + op;
    op = o;
    len = l;
  };
  int last = -1;
  for (size_t i = from; i < from + n; ++i) {
    if (refPos[i] < 0) {
      push('I', 1);
      continue;
    }
    if (last >= 0 && refPos[i] > last + 1) push('D', refPos[i] - last - 1);
    push('M', 1);
    last = refPos[i];
  }
  push(0, 0);
  return out;
}

struct Variant {
  std::string contig;
  int pos;  // 1-based
  std::string ref, alt;
};

struct Genome {
  TempDir dir;
  std::vector<std::pair<std::string, int>> contigs = {{"c1", 20000}, {"c2", 8000}};
  std::map<std::string, std::string> seq;
  std::vector<Variant> variants;
  std::string ref, bam, bam2;

  Genome() {
    std::mt19937 rng(11);
    const char* acgt = "ACGT";
    std::string fasta;
    for (auto& [name, len] : contigs) {
      std::string s(size_t(len), 'A');
      for (char& c : s) c = acgt[rng() % 4];
      seq[name] = s;
      fasta += ">" + name + "\n";
      for (int i = 0; i < len; i += 60) fasta += s.substr(size_t(i), 60) + "\n";
    }
    ref = dir.write("ref.fa", fasta);
    shell("samtools faidx '" + ref + "'");
    // SNPs, one at each side of a 1000-base seam, and a deletion.
    for (auto [contig, pos] : std::vector<std::pair<std::string, int>>{
             {"c1", 501}, {"c1", 1000}, {"c1", 1001}, {"c1", 4321}, {"c1", 9999}, {"c1", 15000},
             {"c2", 100}, {"c2", 4000}}) {
      const char r = seq[contig][size_t(pos - 1)];
      const char a = acgt[(std::string(acgt).find(r) + 1) % 4];
      variants.push_back({contig, pos, std::string(1, r), std::string(1, a)});
    }
    variants.push_back({"c1", 7000, seq["c1"].substr(6999, 3), seq["c1"].substr(6999, 1)});
    bam = makeBam("S1", "s1", 1);
    bam2 = makeBam("S2", "s2", 2);
  }

  // Single-end reads of 100 bases: the alternate base at variant sites for
  // every other read; mapping qualities 0, 20, 60 and some 255.
  std::string makeBam(const std::string& sample, const std::string& stem, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n";
    for (auto& [name, len] : contigs) sam += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
    sam += "@RG\tID:" + stem + "\tSM:" + sample + "\n";
    int id = 0;
    for (auto& [name, len] : contigs) {
      const std::string& s = seq[name];
      for (int k = 0; k < len / 12; ++k) {
        const int pos = int(rng() % uint32_t(len - 100));
        std::string bases = s.substr(size_t(pos), 100);
        std::string cigar = "100M";
        for (const Variant& v : variants) {
          if (v.contig != name || v.pos - 1 < pos || v.pos - 1 >= pos + 100 || id % 2) continue;
          if (v.ref.size() == 1) {
            bases[size_t(v.pos - 1 - pos)] = v.alt[0];
          } else if (v.pos - 1 - pos + 3 < 100) {
            const int left = v.pos - pos;
            cigar = std::to_string(left) + "M2D" + std::to_string(100 - left) + "M";
            bases = s.substr(size_t(pos), size_t(left)) + s.substr(size_t(pos + left + 2), size_t(100 - left));
          }
        }
        std::string quals(100, 'I');
        for (char& q : quals) q = char(33 + 2 + rng() % 39);
        const uint32_t pick = rng() % 20;
        const int mapq = pick == 0 ? 0 : pick == 1 ? 255 : pick < 6 ? 20 : 60;
        const int flag = rng() % 2 ? 16 : 0;
        sam += "r" + std::to_string(id++) + "\t" + std::to_string(flag) + "\t" + name + "\t" +
               std::to_string(pos + 1) + "\t" + std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" +
               bases + "\t" + quals + "\tRG:Z:" + stem + "\n";
      }
    }
    const std::string samPath = dir.write(stem + ".sam", sam);
    const std::string bamPath = dir.path(stem + ".bam");
    shell("samtools sort -o '" + bamPath + "' '" + samPath + "' 2>&1 && samtools index '" +
          bamPath + "'");
    return bamPath;
  }

  // One site line per variant (heterozygous, QUAL 50) for `samples` samples.
  std::string siteLines(int samples = 1) const {
    std::string text;
    for (const Variant& v : variants) {
      text += "site " + v.contig + " " + std::to_string(v.pos) + " " + v.ref + " " + v.alt + " 50";
      for (int s = 0; s < samples; ++s) text += " -5,0,-6";
      text += " mle=1 perAlt=-5 post0=-5\n";
    }
    return text;
  }

  std::string file(const std::string& name) const { return dir.path(name); }
};

inline Genome& genome() {
  static Genome* g = new Genome;
  return *g;
}

// driver_testalgo with the reference, the first sample's BAM and `driver`
// words, then --algo ScriptCaller with `algo` words.
inline ProgramResult runCaller(const std::vector<std::string>& driver,
                               const std::vector<std::string>& algo) {
  std::vector<std::string> args = {"-r", genome().ref};
  bool hasInput = false;
  for (const std::string& w : driver) hasInput = hasInput || w == "-i";
  if (!hasInput) {
    args.push_back("-i");
    args.push_back(genome().bam);
  }
  args.insert(args.end(), driver.begin(), driver.end());
  args.push_back("--algo");
  args.push_back("ScriptCaller");
  args.insert(args.end(), algo.begin(), algo.end());
  return runProgram(kTestDriver, args);
}

// The whole text of a VCF, plain or block-gzip.
inline std::string vcfText(const std::string& path) {
  return path.ends_with(".gz") ? shell("bgzip -dc '" + path + "'") : test_support::readFile(path);
}

// The data lines of a VCF as written; fails when bcftools reads it with a
// warning or an error.
inline std::string records(const std::string& path) {
  int code = 0;
  const std::string err =
      test_support::runCommand("bcftools view '" + path + "' 2>&1 >/dev/null", &code);
  EXPECT_EQ(err, "") << path;
  EXPECT_EQ(code, 0) << path;
  std::string out;
  for (const std::string& l : lines(vcfText(path)))
    if (!l.empty() && l[0] != '#') out += l + "\n";
  return out;
}

inline std::string headerLines(const std::string& path, const std::string& prefix) {
  std::string out;
  for (const std::string& l : lines(vcfText(path)))
    if (l.rfind(prefix, 0) == 0) out += l + "\n";
  return out;
}

}  // namespace callertest
