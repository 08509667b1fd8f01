#pragma once
// Reads and clips built from text, for the assembly tests: a Read that owns
// its name, bases, qualities and CIGAR words.

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/align/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace asmtest {

class TestRead : public Read {
 public:
  // `cigarText` like "5S10M2I3M"; qualities default to 30 for every base.
  TestRead(const std::string& readName, int32_t position, const std::string& cigarText,
           const std::string& seq, std::vector<uint8_t> q = {}, uint8_t mappingQuality = 60)
      : name_(readName), bases_(seq), quals_(std::move(q)) {
    if (quals_.empty()) quals_.assign(seq.size(), 30);
    int32_t n = 0, refLen = 0;
    for (char c : cigarText) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        n = n * 10 + (c - '0');
        continue;
      }
      uint32_t op = static_cast<uint32_t>(std::strchr(kBamCigarLetters, c) - kBamCigarLetters);
      words_.push_back(static_cast<uint32_t>(n) << 4 | op);
      if (bam_cigar_consumes_ref(op)) refLen += n;
      n = 0;
    }
    name = name_.c_str();
    bases = bases_.data();
    quals = quals_.data();
    length = static_cast<int32_t>(bases_.size());
    cigar = words_.data();
    cigarCount = static_cast<int32_t>(words_.size());
    tid = 0;
    pos = position;
    end = position + refLen;
    mapq = mappingQuality;
  }

 private:
  std::string name_;
  std::string bases_;
  std::vector<uint8_t> quals_;
  std::vector<uint32_t> words_;
};

// The clip over the whole read: soft-clipped bases counted as if aligned.
inline ReadClip wholeClip(Read& r) {
  ReadClip c;
  c.read = &r;
  c.readStart = 0;
  c.readEnd = r.length;
  uint32_t lead = 0, trail = 0;
  if (r.cigarCount && bam_cigar_op(r.cigarOp(0)) == BAM_CSOFT_CLIP) lead = bam_cigar_oplen(r.cigarOp(0));
  if (r.cigarCount > 1 && bam_cigar_op(r.cigarOp(r.cigarCount - 1)) == BAM_CSOFT_CLIP)
    trail = bam_cigar_oplen(r.cigarOp(r.cigarCount - 1));
  c.refStart = static_cast<uint32_t>(r.pos) - lead;
  c.refEnd = static_cast<uint32_t>(r.end) + trail;
  c.alignStart = c.refStart;
  c.alignEnd = c.refEnd;
  return c;
}

}  // namespace asmtest
