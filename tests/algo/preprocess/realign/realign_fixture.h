#pragma once
// Hand-made reads for the realigner tests: BAMReads built from SAM-like
// fields (owned by the test), CIGAR texts both ways, and the text a
// FILE*-printing function wrote.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/realign/aligned_read.h"
#include "readdata/align/bam_record.h"
#include "readdata/reads/read.h"

namespace realigntest {

inline Cigar cigar(const std::string& text) {
  Cigar out;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
      continue;
    }
    const char* at = std::strchr(kBamCigarLetters, c);
    out.push_back(makeCigarElement(n, uint32_t(at - kBamCigarLetters)));
    n = 0;
  }
  return out;
}

inline std::string cigarText(const Cigar& words) {
  std::string s;
  for (uint32_t w : words) s += std::to_string(w >> 4) + kBamCigarLetters[w & 0xf];
  return s;
}

inline std::string recordCigar(const BamRecord& r) {
  std::string s;
  for (int i = 0; i < r.cigarCount; ++i) {
    uint32_t w = bam_cigar_word(bam_record_cigar(r), i);
    s += std::to_string(w >> 4) + kBamCigarLetters[w & 0xf];
  }
  return s;
}

struct ReadSpec {
  std::string name = "r";
  std::string cigar = "10M";
  std::string seq{};  // default: all 'A' over the CIGAR's read length
  int32_t pos = 0;  // 0-based
  uint16_t flag = 0;
  uint8_t mapq = 60;
  uint8_t qual = 30;
  int32_t tid = 0;
  int32_t mateTid = -1;
  int32_t matePos = -1;
  int32_t insertSize = 0;
  int nm = -1;            // NM tag value; -1: none
  bool md = false;        // add an MD tag
  std::vector<uint8_t> quals{};  // overrides qual when not empty
};

inline std::unique_ptr<BAMRead> makeRead(const ReadSpec& s, ReadGroup* rg = nullptr) {
  const Cigar parsed = cigar(s.cigar);
  const std::vector<uint32_t> ops(parsed.begin(), parsed.end());  // the record's words
  int32_t qlen = 0;
  for (uint32_t w : ops)
    if (bam_cigar_consumes_query(w & 0xf)) qlen += int32_t(w >> 4);
  std::string seq = s.seq.empty() ? std::string(size_t(qlen), 'A') : s.seq;
  std::vector<uint8_t> q = s.quals.empty() ? std::vector<uint8_t>(seq.size(), s.qual) : s.quals;
  BamRecord rec{};
  int32_t end = s.pos;
  for (uint32_t w : ops)
    if (bam_cigar_consumes_ref(w & 0xf)) end += int32_t(w >> 4);
  bam_record_set(rec, s.name.c_str(), int(s.name.size()), s.flag, s.tid, s.pos, end, s.mapq,
                 int(ops.size()), ops.data(), s.mateTid, s.matePos, s.insertSize,
                 int32_t(seq.size()), seq.c_str(), q.data(), 0, nullptr);
  if (s.md) bam_aux_add_tag(rec, "MD", 'Z', 3, "10");
  if (s.nm >= 0) {
    int32_t v = s.nm;
    bam_aux_add_tag(rec, "NM", 'i', 4, &v);
  }
  auto read = std::make_unique<BAMRead>(rec, rg, false, 0);
  bam_record_free_data(rec);
  return read;
}

// What `fn` printed into the stream it was given.
inline std::string printed(const std::function<void(FILE*)>& fn) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  fn(f);
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

}  // namespace realigntest
