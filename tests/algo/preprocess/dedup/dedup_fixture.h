#pragma once
// Hand-made reads for the duplicate-marking tests: a merged header with the
// contigs chr1 and chr2 (1 Mb each) and read groups of chosen libraries,
// and plain Read objects built from SAM-like fields, owned by the set.

#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/align/bam_handle.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"

namespace deduptest {

// Owns the storage of one Read.
struct ReadBox {
  std::string name;
  std::vector<uint8_t> quals;
  std::vector<uint32_t> cigar;
  Read read;
};

struct ReadShape {
  std::string name;
  uint16_t flag = 0x1;
  const char* contig = "chr1";  // null: unplaced
  int32_t pos = 0;              // 0-based
  std::string cigar = "100M";
  const char* mateContig = "chr1";  // null: no mate contig
  int32_t matePos = 0;
  int rg = 0;
  uint8_t qual = 30;
  int32_t insertSize = 0;
};

class ReadSet {
 public:
  // One read group per entry of `libraries` (rg0, rg1, ...); an empty
  // library means a group without LB.
  explicit ReadSet(std::vector<std::string> libraries = {"lib1"})
      : header(std::vector<BAMHandle*>{}), libraries_(std::move(libraries)) {
    for (const char* name : {"chr1", "chr2"}) {
      names_.push_back(name);
    }
    for (size_t i = 0; i < names_.size(); ++i) {
      header.contigs.push_back(Contig{names_[i].c_str(), 0, 1000000});
      header.contigIndex[names_[i]] = static_cast<int32_t>(i);
    }
    for (size_t i = 0; i < libraries_.size(); ++i) rgIds_.push_back("rg" + std::to_string(i));
    header.readGroups.resize(libraries_.size());
    for (size_t i = 0; i < libraries_.size(); ++i) {
      ReadGroup& g = header.readGroups[i];
      g.id = rgIds_[i].c_str();
      g.library = libraries_[i].empty() ? nullptr : libraries_[i].c_str();
      g.index = static_cast<int32_t>(i);
      g.header = &header;
    }
  }

  Read* add(const ReadShape& s) {
    boxes_.emplace_back();
    ReadBox& b = boxes_.back();
    b.name = s.name;
    b.cigar = parse(s.cigar);
    int32_t qlen = 0, rlen = 0;
    for (uint32_t w : b.cigar) {
      uint32_t op = w & 0xf, n = w >> 4;
      if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) qlen += n;
      if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) rlen += n;
    }
    b.quals.assign(qlen, s.qual);
    Read& r = b.read;
    r.name = b.name.c_str();
    r.quals = b.quals.data();
    r.length = qlen;
    r.flag = s.flag;
    r.tid = s.contig ? header.getContigIndex(s.contig) : -1;
    r.pos = s.contig ? s.pos : -1;
    r.end = s.contig ? s.pos + (rlen ? rlen : 1) : 0;
    r.mateTid = s.mateContig ? header.getContigIndex(s.mateContig) : -1;
    r.matePos = s.mateContig ? s.matePos : -1;
    r.insertSize = s.insertSize;
    r.cigar = b.cigar.data();
    r.cigarCount = static_cast<int32_t>(b.cigar.size());
    r.readGroup = &header.readGroups.at(s.rg);
    return &r;
  }

  static std::vector<uint32_t> parse(const std::string& cigar) {
    std::vector<uint32_t> ops;
    uint32_t n = 0;
    for (char c : cigar) {
      if (c >= '0' && c <= '9') {
        n = n * 10 + (c - '0');
        continue;
      }
      ops.push_back(n << 4 | static_cast<uint32_t>(std::strchr("MIDNSHP=XB", c) - "MIDNSHP=XB"));
      n = 0;
    }
    return ops;
  }

  InputHeader header;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> libraries_;
  std::vector<std::string> rgIds_;
  std::deque<ReadBox> boxes_;
};

}  // namespace deduptest
