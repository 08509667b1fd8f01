#pragma once
// GVCF inputs for end-to-end runs of DEREdudid: a small random reference,
// single-sample GVCF files written from data lines (bgzip + tabix), and a
// generator of whole-contig GVCFs for a cohort (reference blocks between
// SNPs, deletions and insertions, with PLs that favour each sample's
// genotype).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "test_support.h"

namespace jointtest {

const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

inline std::string shell(const std::string& cmd) {
  int code = 0;
  std::string out = test_support::runCommand(cmd, &code);
  if (code != 0) ADD_FAILURE() << "command failed (" << code << "): " << cmd;
  return out;
}

inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  if (!text.empty() && text.back() == sep) out.push_back("");
  return out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Reference {
  TempDir dir;
  std::vector<std::pair<std::string, int>> contigs = {{"c1", 60000}, {"c2", 5000}};
  std::map<std::string, std::string> seq;
  std::string path;

  Reference() {
    std::mt19937 rng(7);
    const char* acgt = "ACGT";
    std::string fasta;
    for (auto& [name, len] : contigs) {
      std::string s(size_t(len), 'A');
      for (char& c : s) c = acgt[rng() % 4];
      seq[name] = s;
    }
    // Fixed bases for the hand-made cases.
    seq["c1"].replace(99, 3, "ACG");
    for (auto& [name, len] : contigs) {
      fasta += ">" + name + "\n";
      for (int i = 0; i < len; i += 60) fasta += seq[name].substr(size_t(i), 60) + "\n";
    }
    path = dir.write("ref.fa", fasta);
    shell("samtools faidx '" + path + "'");
  }

  // Bases at 1-based `pos`.
  std::string at(const std::string& contig, int pos, int len = 1) const {
    return seq.at(contig).substr(size_t(pos - 1), size_t(len));
  }
  // A base other than the reference's at `pos`; `k` picks which.
  char other(const std::string& contig, int pos, int k = 1) const {
    const std::string acgt = "ACGT";
    return acgt[(acgt.find(seq.at(contig)[size_t(pos - 1)]) + size_t(k)) % 4];
  }
};

inline Reference& reference() {
  static Reference* r = new Reference;
  return *r;
}

inline std::string gvcfHeader(const std::vector<std::string>& samples) {
  std::string h =
      "##fileformat=VCFv4.2\n"
      "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this "
      "location\">\n"
      "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
      "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP\">\n"
      "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled likelihoods\">\n"
      "##FORMAT=<ID=XT,Number=1,Type=String,Description=\"Extra text\">\n"
      "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
      "##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End of the block\">\n"
      "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"Mapping quality\">\n";
  for (auto& [name, len] : reference().contigs)
    h += "##contig=<ID=" + name + ",length=" + std::to_string(len) + ">\n";
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (const std::string& s : samples) h += "\t" + s;
  return h + "\n";
}

// Writes `name`.g.vcf.gz with its .tbi from the header and the data lines
// (fields separated by blanks in `body` become tabs); returns its path.
inline std::string writeGvcf(const TempDir& dir, const std::string& name,
                             const std::vector<std::string>& samples, const std::string& body,
                             const std::string& header = "") {
  std::string text = header.empty() ? gvcfHeader(samples) : header;
  for (const std::string& l : lines(body)) {
    if (l.empty()) continue;
    std::string t = l;
    std::replace(t.begin(), t.end(), ' ', '\t');
    text += t + "\n";
  }
  const std::string plain = dir.write(name + ".g.vcf", text);
  shell("bgzip -f '" + plain + "' && tabix -f -p vcf '" + plain + ".gz'");
  return plain + ".gz";
}

// One cohort site: 1-based position, REF and ALT texts, per-sample
// genotype (number of ALT copies, 0..2).
struct Site {
  std::string contig;
  int pos;
  std::string ref, alt;
  std::vector<int> genotype;
};

inline std::string variantLine(const Site& s, int copies) {
  static const char* const kPL[] = {"", "300,0,400,303,403,700", "600,90,0,603,93,700"};
  static const char* const kAD[] = {"", "10,9,0", "0,19,0"};
  static const char* const kGT[] = {"", "0/1", "1/1"};
  return s.contig + "\t" + std::to_string(s.pos) + "\t.\t" + s.ref + "\t" + s.alt +
         ",<NON_REF>\t50.0\t.\tDP=19;MQ=60.00\tGT:AD:DP:GQ:PL\t" + kGT[copies] + ":" +
         kAD[copies] + ":19:90:" + kPL[copies] + "\n";
}

inline std::string blockLine(const std::string& contig, int from, int to) {
  return contig + "\t" + std::to_string(from) + "\t.\t" + reference().at(contig, from) +
         "\t<NON_REF>\t.\t.\tEND=" + std::to_string(to) +
         "\tGT:DP:GQ:MIN_DP:PL\t0/0:20:60:18:0,60,900\n";
}

// Sites for `samples` samples: random SNPs, deletions and insertions at
// least 12 bases apart, plus a deletion over the 20000 seam of c1 in
// sample 0 with a SNP right after the seam in sample 1.
inline std::vector<Site> cohortSites(int samples, uint32_t seed) {
  const Reference& ref = reference();
  std::mt19937 rng(seed);
  std::vector<Site> sites;
  for (auto& [contig, len] : ref.contigs) {
    for (int pos = 40; pos < len - 40; pos += 12 + int(rng() % 150)) {
      if (contig == "c1" && pos > 19980 && pos < 20020) continue;
      Site s{contig, pos, "", "", {}};
      const int kind = int(rng() % 5);
      if (kind == 0) {
        s.ref = ref.at(contig, pos, 4);
        s.alt = ref.at(contig, pos);
      } else if (kind == 1) {
        s.ref = ref.at(contig, pos);
        s.alt = s.ref + "TT";
      } else {
        s.ref = ref.at(contig, pos);
        s.alt = std::string(1, ref.other(contig, pos, 1 + int(rng() % 3)));
      }
      bool any = false;
      for (int k = 0; k < samples; ++k) {
        const int g = rng() % 3 == 0 ? int(rng() % 3) : 0;
        s.genotype.push_back(g);
        any = any || g > 0;
      }
      if (any) sites.push_back(s);
    }
  }
  Site del{"c1", 19998, ref.at("c1", 19998, 5), ref.at("c1", 19998), std::vector<int>(size_t(samples), 0)};
  del.genotype[0] = 1;
  Site snp{"c1", 20001, ref.at("c1", 20001), std::string(1, ref.other("c1", 20001)),
           std::vector<int>(size_t(samples), 0)};
  if (samples > 1) snp.genotype[1] = 2;
  sites.push_back(del);
  sites.push_back(snp);
  std::sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) {
    return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
  });
  return sites;
}

// The GVCF body of sample k over every contig: reference blocks of at most
// 500 bases between its variant records.
inline std::string cohortBody(const std::vector<Site>& sites, int k) {
  std::string body;
  for (auto& [contig, len] : reference().contigs) {
    int pos = 1;
    auto blocks = [&](int to) {
      while (pos <= to) {
        const int end = std::min(to, pos + 499);
        body += blockLine(contig, pos, end);
        pos = end + 1;
      }
    };
    for (const Site& s : sites) {
      if (s.contig != contig || s.genotype[size_t(k)] == 0 || s.pos < pos) continue;
      blocks(s.pos - 1);
      body += variantLine(s, s.genotype[size_t(k)]);
      pos = s.pos + int(s.ref.size());
    }
    blocks(len);
  }
  return body;
}

// Runs driver_testalgo with the reference and `driver` words, then
// --algo DEREdudid with `algo` words.
inline ProgramResult runJoint(const std::vector<std::string>& driver,
                              const std::vector<std::string>& algo,
                              const char* stdinPath = nullptr) {
  std::vector<std::string> args = {"-r", reference().path};
  args.insert(args.end(), driver.begin(), driver.end());
  args.push_back("--algo");
  args.push_back("DEREdudid");
  args.insert(args.end(), algo.begin(), algo.end());
  return runProgram(kTestDriver, args, {}, stdinPath);
}

inline std::string vcfText(const std::string& path) {
  return path.ends_with(".gz") ? shell("bgzip -dc '" + path + "'") : test_support::readFile(path);
}

inline std::vector<std::string> dataLines(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : lines(vcfText(path)))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

// The value of FORMAT `key` of sample column `sample` (0-based) in a data
// line; "(absent)" when the key is not there.
inline std::string formatValue(const std::string& line, size_t sample, const std::string& key) {
  const std::vector<std::string> cols = split(line, '\t');
  if (cols.size() <= 9 + sample) return "(absent)";
  const std::vector<std::string> keys = split(cols[8], ':');
  const std::vector<std::string> values = split(cols[9 + sample], ':');
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i < values.size() ? values[i] : "(absent)";
  return "(absent)";
}

}  // namespace jointtest
