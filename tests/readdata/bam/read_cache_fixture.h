#pragma once
// Inputs for the header-merge and read-cache tests: BAM files made from SAM
// text with samtools (sorted and indexed, or carrying a header text that
// samtools itself would refuse), opened as the driver opens them, and a
// deterministic generator of deep, read-grouped SAM files.

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/bam_test_support.h"
#include "readdata/align/bam_handle.h"

namespace cachetest {

using bamtest::TempDir;

// `sam` sorted (samtools sets SO:coordinate) and indexed; returns the path.
inline std::string sortedBam(const TempDir& dir, const std::string& name, const std::string& sam) {
  std::string samPath = dir.file(name + ".sam"), bam = dir.file(name + ".bam");
  bamtest::writeFile(samPath, sam);
  bamtest::run("samtools sort --no-PG -o '" + bam + "' '" + samPath + "' 2>&1");
  bamtest::run("samtools index '" + bam + "'");
  return bam;
}

// A header-only BAM whose text is exactly `text` and whose binary contig
// list holds the SN/LN pairs of the @SQ lines in `sqLines`. samtools
// refuses to write many faulty headers, so the bytes are laid out here and
// block-compressed with bgzip.
inline std::string bamWithHeaderText(const TempDir& dir, const std::string& name,
                                     const std::string& sqLines, const std::string& text) {
  auto le32 = [](std::string& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
  };
  std::string raw = "BAM\1";
  le32(raw, static_cast<uint32_t>(text.size()));
  raw += text;
  std::vector<std::pair<std::string, uint32_t>> refs;
  for (const std::string& line : bamtest::lines(sqLines)) {
    size_t sn = line.find("\tSN:"), ln = line.find("\tLN:");
    if (sn == std::string::npos || ln == std::string::npos) continue;
    std::string n = line.substr(sn + 4, line.find('\t', sn + 1) - sn - 4);
    refs.emplace_back(n, static_cast<uint32_t>(std::stoul(line.substr(ln + 4))));
  }
  le32(raw, static_cast<uint32_t>(refs.size()));
  for (const auto& [n, len] : refs) {
    le32(raw, static_cast<uint32_t>(n.size() + 1));
    raw += n;
    raw += '\0';
    le32(raw, len);
  }
  std::string rawPath = dir.file(name + ".raw"), bam = dir.file(name + ".bam");
  bamtest::writeFile(rawPath, raw);
  bamtest::run("bgzip -c '" + rawPath + "' > '" + bam + "'");
  return bam;
}

// Inputs opened as the driver opens them; owns the handles.
struct Inputs {
  std::vector<std::unique_ptr<BAMHandle>> owned;
  std::vector<BAMHandle*> handles;
  Inputs(const std::vector<std::string>& paths, bool index) {
    for (const std::string& p : paths) {
      owned.emplace_back(openBamInput(p, nullptr, index));
      handles.push_back(owned.back().get());
    }
  }
};

// A sorted-or-not SAM text: `reads` records of 60-150 bases on the given
// contigs (each `contigLen` long, named in order), every record with one of
// the read groups rg1/rg2; pairs, clips, indels, splices, duplicates and
// placed unmapped mates; `unplaced` unplaced records at the end. The header
// has @HD without SO (samtools sort adds it), the @SQ lines and two @RG.
inline std::string deepSam(int reads, const std::vector<std::string>& contigs, int contigLen,
                           int unplaced, uint32_t seed) {
  std::string out = "@HD\tVN:1.6\n";
  for (const std::string& c : contigs)
    out += "@SQ\tSN:" + c + "\tLN:" + std::to_string(contigLen) + "\n";
  out += "@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n@RG\tID:rg2\tSM:s2\tLB:lib2\n";
  std::mt19937 rng(seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string seq, qual;
  auto makeSeq = [&](int n) {
    seq.resize(n);
    qual.resize(n);
    for (int i = 0; i < n; ++i) {
      seq[i] = "ACGT"[uni(0, 3)];
      qual[i] = static_cast<char>(33 + uni(2, 40));
    }
  };
  char line[1024];
  for (int i = 0; i < reads; ++i) {
    int len = uni(60, 150);
    const std::string& contig = contigs[uni(0, static_cast<int>(contigs.size()) - 1)];
    int pos = uni(1, contigLen - 2000);
    std::string cigar;
    switch (uni(0, 9)) {
      case 0: cigar = std::to_string(len / 3) + "S" + std::to_string(len - len / 3) + "M"; break;
      case 1: cigar = std::to_string(len / 2) + "M2I" + std::to_string(len - len / 2 - 2) + "M"; break;
      case 2: cigar = std::to_string(len / 2) + "M4D" + std::to_string(len - len / 2) + "M"; break;
      case 3:
        cigar = std::to_string(len / 2) + "M" + std::to_string(uni(100, 1500)) + "N" +
                std::to_string(len - len / 2) + "M";
        break;
      default: cigar = std::to_string(len) + "M";
    }
    makeSeq(len);
    const char* rg = uni(0, 1) ? "rg1" : "rg2";
    int flag = uni(0, 30) == 0 ? 0x400 : 0;
    if (uni(0, 40) == 0) {
      // Unmapped read placed at its mate: no CIGAR, counts one base.
      snprintf(line, sizeof line, "r%d\t%d\t%s\t%d\t0\t*\t=\t%d\t0\t%s\t%s\tRG:Z:%s\n", i,
               0x1 | 0x4 | 0x80, contig.c_str(), pos, pos, seq.c_str(), qual.c_str(), rg);
    } else {
      const std::string& mate = contigs[uni(0, static_cast<int>(contigs.size()) - 1)];
      snprintf(line, sizeof line, "r%d\t%d\t%s\t%d\t%d\t%s\t%s\t%d\t0\t%s\t%s\tRG:Z:%s\tNM:i:%d\n",
               i, 0x1 | 0x40 | flag | (uni(0, 1) ? 0x10 : 0), contig.c_str(), pos, uni(0, 60),
               cigar.c_str(), mate == contig ? "=" : mate.c_str(), uni(1, contigLen - 200),
               seq.c_str(), qual.c_str(), rg, uni(0, 5));
    }
    out += line;
  }
  for (int i = 0; i < unplaced; ++i) {
    snprintf(line, sizeof line, "u%d\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII\tRG:Z:rg%d\n", i, 1 + i % 2);
    out += line;
  }
  return out;
}

}  // namespace cachetest
