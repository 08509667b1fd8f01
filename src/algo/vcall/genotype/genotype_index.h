#pragma once
// GenotypeIndex walks the genotypes of one ploidy over a list of alleles in
// the order VCF lists genotype likelihoods, and converts between a
// genotype's allele counts and its position in that order.
//
// Order: the first genotype has every copy on allele 0. The successor moves
// one copy from allele 0 to allele 1 when allele 0 has copies; otherwise it
// takes the first allele j (1 <= j < n-1) with copies, moves all but one of
// them to allele 0, clears j and adds one copy to allele j+1. With the allele
// numbers of the copies sorted, a1 <= ... <= aP, the position is the sum of
// C(a_i + i - 1, i). Diploid: b(b+1)/2 + a for a/b.
//
// A small value type; enumeration and conversion never allocate. One instance
// serves every sample of a site: reset() keeps the number of alleles.

#include <cstddef>
#include <cstdint>
#include <vector>

struct GenotypeIndex {
  // Position of the current genotype; -1 when there is none (enumeration
  // over, ploidy 0, or counts changed by set() and not yet recalculated).
  int index = -1;
  int ploidy = 0;
  // Copies per allele, entry 0 the first (reference) allele; never empty.
  std::vector<int> counts;

  GenotypeIndex(size_t altCount, int ploidy);

  // All counts 0 but entry 0 = ploidy; index 0 (-1 for ploidy 0).
  void reset(int ploidy);
  // Moves to the successor; after the last genotype index becomes -1 and the
  // last count is cleared. With a single allele there is no successor.
  void next();
  // counts[allele] = count (count >= 0, asserted); index becomes -1.
  void set(size_t allele, int count);
  // ploidy = sum of counts; index = the position of counts (-1 for ploidy 0).
  void recalc();

  // Number of genotypes of `ploidy` copies over `alleles` alleles,
  // C(ploidy + alleles - 1, ploidy): the length of a likelihood list in VCF
  // genotype order. 0 for no alleles or a negative ploidy, 1 for ploidy 0;
  // saturates at UINT64_MAX.
  static uint64_t genotypeCount(int alleles, int ploidy);
};
