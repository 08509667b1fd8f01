/*
 * Lets a test compare decoded BAM records with what samtools prints for the same file. Generated
 * SAM text goes through `samToBam` to become a sorted BAM; `run` captures a tool's output, `lines`
 * splits it, and `samLine` renders a decoded record in the same text form for comparison. A
 * failing tool surfaces as an exception from `run`, so callers need not check a status. The
 * functions are inline and keep no state between calls.
 */
#pragma once
// Shared by the BAM file tests and the decode benchmark: running the
// samtools/bgzip oracles (through the shared runner), printing a record as
// SAM text the way the oracle prints it, and a deterministic generator of
// large SAM files.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/align/bam_record.h"
#include "support/files.h"
#include "support/run.h"

namespace bamtest {

using ::TempDir;
using test_support::writeFile;

// Runs a shell command that must succeed; returns its standard output.
// Throws, with the command and what it printed on stderr, when it fails.
inline std::string run(const std::string& cmd) {
  ProgramResult r = test_support::runShell(cmd);
  if (r.exit_code != 0)
    throw std::runtime_error("command failed (status " + std::to_string(r.exit_code) + "): " + cmd +
                             "\n" + r.err);
  return r.out;
}

// Newlines end a line rather than separate two: "a\n\nb\n" gives "a", "", "b" with no empty entry
// at the end, and empty text gives an empty vector.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // An unterminated last line runs to the end of the text; `at` then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// SAM -> coordinate-sorted BAM (and, with index, its .bai) via samtools.
inline void samToBam(const std::string& sam, const std::string& bam, bool index) {
  run("samtools sort -@1 -o '" + bam + "' '" + sam + "' 2>&1");
  if (index) run("samtools index '" + bam + "'");
}

// %g keeps six significant digits and drops trailing zeros, so 3.25 prints as "3.25" and 2.0 as
// "2".
inline std::string formatG(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The record as one SAM line, as the oracle prints it.
inline std::string samLine(const BamRecord& r, const std::vector<std::string>& names) {
  // `names` must be indexed by tid in header order; `at` throws for a tid beyond it, while a
  // negative tid prints as "*".
  auto contig = [&](int tid) { return tid < 0 ? std::string("*") : names.at(tid); };
  // Positions are held 0-based and SAM is 1-based, so an unplaced record's -1 prints as 0.
  std::string s = std::string(bam_record_name(r)) + '\t' + std::to_string(r.flag) + '\t' +
                  contig(r.tid) + '\t' + std::to_string(r.pos + 1) + '\t' +
                  std::to_string(r.mapq) + '\t';
  if (r.cigarCount == 0) s += '*';
  for (int k = 0; k < r.cigarCount; ++k) {
    uint32_t w = bam_cigar_word(bam_record_cigar(r), k);
    s += std::to_string(bam_cigar_oplen(w)) + bam_cigar_letter(bam_cigar_op(w));
  }
  s += '\t';
  // The sign test matters when both tids are -1: they are equal, yet SAM wants "*" there, not "=".
  s += r.mateTid >= 0 && r.mateTid == r.tid ? std::string("=") : contig(r.mateTid);
  s += '\t' + std::to_string(r.matePos + 1) + '\t' + std::to_string(r.insertSize) + '\t';
  if (r.seqLength == 0) {
    s += "*\t*";
  } else {
    std::string bases(r.seqLength, ' ');
    bam_get_bases(r, bases.data(), 0);
    s += bases + '\t';
    const uint8_t* q = bam_record_qual(r);
    // A first quality byte of 0xff marks absent qualities. Otherwise each value is shifted by 33,
    // so 40 prints as 'I'.
    if (q[0] == 0xff)
      s += '*';
    else
      for (int i = 0; i < r.seqLength; ++i) s += static_cast<char>(q[i] + 33);
  }
  std::vector<uint8_t*> fields;
  bam_aux_list(r, fields);
  for (uint8_t* f : fields) {
    // Each field starts with its two tag characters, then the type byte at `t`, then the value.
    const uint8_t* t = f + 2;
    s += '\t';
    s += static_cast<char>(f[0]);
    s += static_cast<char>(f[1]);
    switch (*t) {
      case 'A': s += ":A:"; s += static_cast<char>(t[1]); break;
      // SAM text has a single integer type, so every stored width prints as "i".
      case 'c': case 'C': case 's': case 'S': case 'i':
        s += ":i:" + std::to_string(bam_aux_to_int(t));
        break;
      case 'I': {
        uint32_t v;
        // Read as unsigned so that 4294967295 does not print as -1, and by memcpy because the
        // value may be unaligned.
        std::memcpy(&v, t + 1, 4);
        s += ":i:" + std::to_string(v);
        break;
      }
      case 'f': s += ":f:" + formatG(bam_aux_to_float(t)); break;
      case 'd': s += ":d:" + formatG(bam_aux_to_double(t)); break;
      case 'Z': case 'H':
        s += ':';
        s += static_cast<char>(*t);
        s += ':';
        s += reinterpret_cast<const char*>(t + 1);
        break;
      case 'B': {
        char sub = static_cast<char>(t[1]);
        uint32_t n;
        // The element type is at t[1], the 32-bit count at t + 2 and the elements from t + 6. A
        // count of 0 prints only the element type, with no comma.
        std::memcpy(&n, t + 2, 4);
        s += ":B:";
        s += sub;
        const uint8_t* v = t + 6;
        for (uint32_t i = 0; i < n; ++i) {
          s += ',';
          switch (sub) {
            case 'c': s += std::to_string(static_cast<int8_t>(v[i])); break;
            case 'C': s += std::to_string(v[i]); break;
            case 's': { int16_t x; std::memcpy(&x, v + 2 * i, 2); s += std::to_string(x); break; }
            case 'S': { uint16_t x; std::memcpy(&x, v + 2 * i, 2); s += std::to_string(x); break; }
            case 'i': { int32_t x; std::memcpy(&x, v + 4 * i, 4); s += std::to_string(x); break; }
            case 'I': { uint32_t x; std::memcpy(&x, v + 4 * i, 4); s += std::to_string(x); break; }
            case 'f': { float x; std::memcpy(&x, v + 4 * i, 4); s += formatG(x); break; }
          }
        }
        break;
      }
    }
  }
  return s;
}

// A deterministic SAM text of `reads` records over contigs c1..c3 (500 kb
// each): pairs, clips, indels, splices, placed unmapped mates, aux fields,
// and unplaced reads at the end. Not sorted; sort it with samtools.
inline void generateSam(const std::string& path, int reads, uint32_t seed = 7) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  const int contigs = 3, contigLen = 500000;
  std::fprintf(f, "@HD\tVN:1.6\tSO:unsorted\n");
  for (int c = 1; c <= contigs; ++c) std::fprintf(f, "@SQ\tSN:c%d\tLN:%d\n", c, contigLen);
  std::fprintf(f, "@RG\tID:rg1\tSM:s\n");
  // Every random choice draws from this one generator, so adding or removing a draw changes the
  // records after it for a given seed.
  std::mt19937 rng(seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* acgt = "ACGT";
  std::string seq, qual;
  auto makeSeq = [&](int n) {
    seq.resize(n);
    qual.resize(n);
    for (int i = 0; i < n; ++i) {
      seq[i] = uni(0, 50) == 0 ? 'N' : acgt[uni(0, 3)];
      qual[i] = static_cast<char>(33 + uni(2, 40));
    }
  };
  // One read in fifty: 30000 reads give 600 unplaced and 29400 placed, and fewer than 50 give no
  // unplaced ones.
  int unplaced = reads / 50;
  for (int i = 0; i < reads - unplaced;) {
    int len = uni(50, 150);
    int tid = uni(1, contigs);
    // The margin keeps alignments inside the contig: the longest splice spans 30150 bases, so it
    // ends before 490150.
    int pos = uni(1, contigLen - 40000);
    std::string cigar;
    // Kinds 0 to 3 are clip, insertion, deletion and splice; the other six are plain matches.
    // Operations that consume read bases must add up to `len`: for 51, the insertion case gives
    // 25M2I24M. D and N consume none.
    int kind = uni(0, 9);
    if (kind == 0)
      cigar = std::to_string(len / 4) + "S" + std::to_string(len - len / 4) + "M";
    else if (kind == 1)
      cigar = std::to_string(len / 2) + "M2I" + std::to_string(len - len / 2 - 2) + "M";
    else if (kind == 2)
      cigar = std::to_string(len / 2) + "M3D" + std::to_string(len - len / 2) + "M";
    else if (kind == 3)
      cigar = std::to_string(len / 2) + "M" + std::to_string(uni(100, 30000)) + "N" +
              std::to_string(len - len / 2) + "M";
    else
      cigar = std::to_string(len) + "M";
    int matePos = pos + uni(-500, 500);
    if (matePos < 1) matePos = 1;
    bool mateUnmapped = uni(0, 20) == 0;
    // Gives 73 when the mate is unmapped, else 99, which pairs with the 147 written for a mapped
    // mate.
    int flag1 = 0x1 | 0x40 | (mateUnmapped ? 0x8 : 0x2 | 0x20);
    makeSeq(len);
    std::fprintf(f, "r%d\t%d\tc%d\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\tNM:i:%d\tAS:i:%d\n", i,
                 flag1, tid, pos, uni(0, 60), cigar.c_str(), mateUnmapped ? pos : matePos,
                 mateUnmapped ? 0 : matePos - pos, seq.c_str(), qual.c_str(), uni(0, 5),
                 uni(0, 150));
    ++i;
    // With an odd number of placed reads, the last pair is left with only its first read.
    if (i >= reads - unplaced) break;
    // Overwrites the shared `seq` and `qual`, so the first read must already be printed. The mate
    // takes the name r(i - 1) because `i` has moved on.
    makeSeq(len);
    if (mateUnmapped)
      std::fprintf(f, "r%d\t%d\tc%d\t%d\t0\t*\t=\t%d\t0\t%s\t%s\tRG:Z:rg1\n", i - 1,
                   0x1 | 0x4 | 0x80 | 0x20, tid, pos, pos, seq.c_str(), qual.c_str());
    else
      std::fprintf(f, "r%d\t%d\tc%d\t%d\t%d\t%dM\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\tXF:f:%d.25\n", i - 1,
                   0x1 | 0x2 | 0x10 | 0x80, tid, matePos, uni(0, 60), len, pos, pos - matePos,
                   seq.c_str(), qual.c_str(), uni(0, 9));
    ++i;
  }
  for (int i = 0; i < unplaced; ++i) {
    makeSeq(uni(30, 100));
    std::fprintf(f, "u%d\t4\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\n", i, seq.c_str(), qual.c_str());
  }
  std::fclose(f);
}

}  // namespace bamtest
