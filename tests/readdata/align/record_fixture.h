/*
 * Turns SAM-like fields into a packed BamRecord, held by an object that frees it. The constructor
 * packs the CIGAR text first, derives the alignment end from it and then hands everything to
 * bam_record_set. The aux helpers return raw bytes, so several results can be joined with + into
 * the constructor's aux argument.
 */
#pragma once
// Builds BamRecords for tests from SAM-like fields.

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "readdata/align/bam_record.h"

namespace testfx {

// Packs each operation as length << 4 | code: "10M" gives 160, M being code 0. Empty text gives no
// words.
inline std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> ops;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t len = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
      len = len * 10 + (text[i++] - '0');
    uint32_t op = static_cast<uint32_t>(std::string(kBamCigarLetters).find(text[i++]));
    ops.push_back(len << 4 | op);
  }
  return ops;
}

// Owns its record's block.
struct Rec {
  BamRecord r;
  Rec(const std::string& name, int tid, int pos, const std::string& cigar, const std::string& seq,
      int flag = 0, int mapq = 60, const std::string& aux = "", int mateTid = -1,
      int matePos = -1, const std::vector<uint8_t>* quals = nullptr) {
    std::vector<uint32_t> ops = parseCigar(cigar);
    std::vector<uint8_t> q(seq.size(), 30);
    if (quals) q = *quals;
    // Exclusive end: pos 100 with 10M2D gives 112. With nothing that consumes the reference it is
    // pos + 1.
    int end = pos + 1;
    if (!ops.empty()) {
      int64_t e = pos;
      for (uint32_t w : ops)
        if (bam_cigar_consumes_ref(bam_cigar_op(w))) e += bam_cigar_oplen(w);
      end = static_cast<int>(e > pos ? e : pos + 1);
    }
    r = BamRecord{};
    bam_record_set(r, name.c_str(), static_cast<int>(name.size()), static_cast<uint16_t>(flag), tid,
                   pos, end, static_cast<uint8_t>(mapq), static_cast<int>(ops.size()), ops.data(),
                   mateTid, matePos, 0, static_cast<int>(seq.size()), seq.c_str(), q.data(),
                   static_cast<int>(aux.size()), reinterpret_cast<const uint8_t*>(aux.data()));
  }
  ~Rec() { std::free(r.data); }
  // A copy would free the same block twice.
  Rec(const Rec&) = delete;
  Rec& operator=(const Rec&) = delete;
};

// Aux bytes: tag, type and raw value.
inline std::string aux(const std::string& tag, char type, const std::string& value) {
  return tag + type + value;
}
inline std::string auxZ(const std::string& tag, const std::string& text) {
  return aux(tag, 'Z', text + std::string(1, '\0'));
}
// Copies host byte order, which on little-endian machines is BAM's.
inline std::string auxI(const std::string& tag, int32_t v) {
  return aux(tag, 'i', std::string(reinterpret_cast<const char*>(&v), 4));
}

}  // namespace testfx
