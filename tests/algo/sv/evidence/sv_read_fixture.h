#pragma once
// Hand-made reads for the evidence passes: records built from a CIGAR text
// and bases, in a tumour or normal read group.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/align/bam_record.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"

namespace svtest {

struct Spec {
  std::string name = "r";
  uint16_t flag = 0;
  int32_t pos = 0;  // 0-based
  std::string cigar;
  std::string seq;
  uint8_t mapq = 60;
  int32_t tid = 0, mateTid = 0, matePos = -1, insertSize = 0;
};

inline std::vector<uint32_t> cigarWords(const std::string& text) {
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
      continue;
    }
    out.push_back(n << 4 | uint32_t(std::strchr(kBamCigarLetters, c) - kBamCigarLetters));
    n = 0;
  }
  return out;
}

// Owns the reads it makes; reads of group `tumor` (sample 0) or `normal`
// (sample 1).
struct Reads {
  ReadGroup tumor, normal;
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<Read*> list;

  Reads() {
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
  }

  Read* add(const Spec& s, bool isTumor = true) {
    const std::vector<uint32_t> ops = cigarWords(s.cigar);
    int32_t end = s.pos;
    for (uint32_t w : ops)
      if (bam_cigar_consumes_ref(w & 0xf)) end += int32_t(w >> 4);
    const std::vector<uint8_t> q(s.seq.size(), 30);
    BamRecord rec{};
    bam_record_set(rec, s.name.c_str(), int(s.name.size()), s.flag, s.tid, s.pos, end, s.mapq,
                   int(ops.size()), ops.data(), s.mateTid, s.matePos, s.insertSize,
                   int32_t(s.seq.size()), s.seq.c_str(), q.data(), 0, nullptr);
    owned.push_back(std::make_unique<BAMRead>(rec, isTumor ? &tumor : &normal, false, 0));
    bam_record_free_data(rec);
    list.push_back(owned.back().get());
    return list.back();
  }
};

}  // namespace svtest
