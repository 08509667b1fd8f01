#pragma once
// Physical phasing of the somatic calls of one active region. Per recorded
// call the phaser keeps a pattern: bit h set when haplotype h is selected
// and differs from the anchor (the lowest selected haplotype other than
// haplotype 0) in carrying the call's ALT. Calls of one pattern are in
// phase when they agree with the anchor, in opposite phase otherwise; at
// the end each group of two or more gets FORMAT PID (the first call's
// "POS_REF_ALT") and PGT ("0|1" or "1|0").
//
// Calls at germline-risk sites form groups of their own first; each other
// group then joins the nearest germline-risk group whose pattern contains
// its pattern or is contained in it. A group joins at most one group and a
// germline-risk group takes at most one, so no record gets two PID values.
//
// One phaser lives for one region on the engine's thread; it borrows the
// record list and the selection, which must outlive it.

#include <cstdint>
#include <vector>

#include "readdata/vcf/vcf_record.h"

class TNPhaser {
 public:
  virtual ~TNPhaser() = default;
  // Records the call just appended to the record list: `alts` the event's
  // ALTs (length 0: failed), `haplotypesPerAllele` the carriers of REF
  // (list 0) and each ALT (list k + 1), `altIndex` the record's own ALT.
  virtual void phase(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& haplotypesPerAllele,
                     int altIndex, bool germlineRisk) = 0;
  // Writes PID and PGT of `sample` into the records of every group of two
  // or more calls. May run once per sample; the groups are the same each
  // time.
  virtual void writePhase(const char* sample) = 0;
};

class BuggyTNPhaser : public TNPhaser {
 public:
  BuggyTNPhaser(size_t haplotypeCount, std::vector<VCFRecord>& records, const std::vector<int>& selection);

  void phase(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& haplotypesPerAllele,
             int altIndex, bool germlineRisk) override;
  void writePhase(const char* sample) override;

 private:
  using Pattern = std::vector<bool>;  // compared lexicographically, clear before set

  size_t haplotypeCount_;
  std::vector<VCFRecord>& records_;
  const std::vector<int>& selection_;
  int skippedHaplotype_ = 0;
  std::vector<Pattern> patterns_;
  std::vector<int32_t> references_;  // +(p + 1) carried by the anchor, else -(p + 1)
  std::vector<bool> germlineRisk_;
};
