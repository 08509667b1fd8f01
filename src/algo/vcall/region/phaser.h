#pragma once
// Physical phasing of the calls of one active region. Each biallelic call
// (one ALT, plus <NON_REF> in gvcf output) is described by the set of
// haplotypes that carry its ALT; two calls carried by the same haplotypes
// are in phase (0|1 and 0|1), two calls carried by complementary sets are
// in opposite phase (0|1 and 1|0). Calls linked that way form a group that
// shares one PID; groups are merged with a union-find so that a single
// link between two groups joins them instead of dropping the phasing of
// the whole region. A link that contradicts the orientation already known
// inside a group leaves that group as it was and is ignored.
//
// One phaser lives for one region's evaluation on the engine's thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/vcf/vcf_record.h"

class Phaser {
 public:
  // `haplotypeCount` haplotypes, `refIndex` the reference one (-1: none);
  // `records` is the engine's held-record buffer, read when finishing.
  // `phased` marks the haplotypes the sample is taken to carry (empty: all
  // of them); carriers outside it are ignored, so that combinations the
  // assembler offers but the reads do not support cannot break a link.
  Phaser(int haplotypeCount, int refIndex, std::vector<VCFRecord>& records, bool gvcf,
         std::vector<bool> phased = {});

  // One written call: its ALT alleles (length 0 = dropped) and, per allele
  // (REF first), the haplotypes carrying it. `record` is the call's index
  // in `records` (-1: the last one).
  void phase(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& carriers,
             long record = -1);
  // Writes PID and PGT of `sample` into the held records of every group of
  // two or more calls.
  void finish(const char* sample);

 private:
  struct Call {
    std::vector<bool> carriers;  // haplotypes with the ALT (REF's bit cleared)
    size_t record;               // index in records
  };
  int find(int x, bool& flip);

  int haplotypeCount_;
  int refIndex_;
  std::vector<VCFRecord>& records_;
  bool gvcf_;
  std::vector<bool> phased_;
  std::vector<Call> calls_;
  std::vector<int> parent_;
  std::vector<bool> flipToParent_;  // orientation relative to the parent
};

// The diploid haplotype pair (i <= j) the R reads support best, by the sum
// over reads of log10(10^L_i + 10^L_j) (the first such pair in (i, j) order
// on a tie), as marks over the H haplotypes: the `phased` argument of a
// Phaser.
// `readHap` holds H log10 scores per read; reads whose first score is NaN
// do not count. All false for H <= 0.
std::vector<bool> bestHaplotypePair(const std::vector<double>& readHap, size_t R, int H);
