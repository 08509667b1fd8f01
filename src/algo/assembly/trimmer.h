#pragma once
// Trimming the haplotypes of a padded region to the part worth genotyping:
// the span of the variant events that touch the active region, padded
// (more around indels), limited to a reach beyond the active region; the
// trimmed region is that span within the active region, and the extended
// trimmed region widens it by at most `maxExtension`. Every haplotype is
// cut, bases and CIGAR, to the extended trimmed region; equal cuts are kept
// once, the first in input order.
//
// Regions are GenomeLocs (0-based start, exclusive end) on the active
// region's contig. Runs on the assembly task's thread.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembly/haplotype.h"

class Trimmer {
 public:
  int32_t paddingIfIndel = 150;
  int32_t paddingIfSnpOnly = 20;
  int32_t regionExtension = 25;

  // Appends the trimmed haplotypes (new objects, owned by the caller) to
  // `out`, ordered by length then bases, and sets both regions. Without any
  // event nothing is appended and both regions keep what they held. A
  // haplotype that cannot be cut (its CIGAR does not reach over the whole
  // extended trimmed region, or holds an operation other than M, I, D, =,
  // X) is dropped; with `debug` its reason is logged.
  void trim(const GenomeLoc& activeRegion, int32_t maxExtension, const Haplotype& ref,
            const std::vector<Haplotype*>& haplotypes, const std::vector<HaplotypeEvent>& givenEvents,
            GenomeLoc& trimmedRegion, GenomeLoc& extendedTrimmedRegion, std::vector<Haplotype*>& out,
            bool gvcf, FILE* debug) const;
  void trimRegion(const GenomeLoc& activeRegion, int32_t maxExtension, const Haplotype& ref,
                  const std::vector<Haplotype*>& haplotypes, GenomeLoc& trimmedRegion,
                  GenomeLoc& extendedTrimmedRegion, std::vector<Haplotype*>& out, bool gvcf,
                  FILE* debug) const {
    trim(activeRegion, maxExtension, ref, haplotypes, {}, trimmedRegion, extendedTrimmedRegion, out,
         gvcf, debug);
  }
};

// `h` cut to reference span [start, end) (absolute positions); throws
// std::runtime_error "aln_start < 0 || aln_end < 0" or "Unsupported cigar
// operator in trimCigar". Null when the cut CIGAR would begin or end with
// an insertion or deletion.
Haplotype* trimHaplotype(const Haplotype& h, int32_t start, int32_t end, const GenomeLoc& loc);
