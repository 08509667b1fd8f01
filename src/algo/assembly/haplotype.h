#pragma once
// A candidate sequence of an active region: its bases, where it lies on the
// reference, whether it is the reference itself, the assembler's path score
// and its CIGAR against the reference haplotype; and the variant events read
// off that CIGAR.
//
// Coordinates are 0-based with exclusive ends. A Haplotype is used by one
// thread at a time.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/align/cigar.h"

struct HaplotypeEvent;

struct GenomeLoc {
  int32_t contigIndex = 0;
  int32_t start = 0;
  int32_t end = 0;
  // Not owned; "" means unmapped.
  const char* contigName = "";
};

// "chr1:100-104" (start and end as stored) or "unmapped".
std::string locationText(const GenomeLoc& loc);

class Haplotype {
 public:
  Haplotype() = default;
  // Borrows `bases`: they must outlive the haplotype.
  Haplotype(const char* bases, uint64_t len) : bases(bases), len(len) {}
  // Holds `owned` and points `bases` at it.
  Haplotype(std::unique_ptr<char[]> owned, uint64_t len) : len(len) { ownBases(std::move(owned)); }
  virtual ~Haplotype();
  // Copies are made deliberately, with their own storage (copyHaplotype).
  Haplotype(const Haplotype&) = delete;
  Haplotype& operator=(const Haplotype&) = delete;

  // Appends the SNP and indel events of this haplotype against `ref` (the
  // reference haplotype of the same region) in CIGAR order; entries already
  // in `events` stay. Positions outside either sequence never give events.
  void computeEvents(const Haplotype& ref, std::vector<HaplotypeEvent>& events) const;
  // "bases=ACGT,len=4,GenomeLoc=chr1:100-104,isRef=f,score=123*.001,cigar=4M";
  // the score field is 0 without `withScore`.
  std::string toString(bool withScore) const;
  // Holds `owned` as this haplotype's bases (`len` is left as it is).
  void ownBases(std::unique_ptr<char[]> owned) {
    ownedBases_ = std::move(owned);
    bases = ownedBases_.get();
  }

  // Not NUL-terminated: `len` gives the length. The haplotype's own (see
  // ownBases) or borrowed from storage that outlives the haplotype.
  const char* bases = nullptr;
  uint64_t len = 0;
  GenomeLoc loc;
  bool isRef = false;
  double score = 0;
  Cigar cigar;  // against the reference, from loc.start

 private:
  std::unique_ptr<char[]> ownedBases_;  // what `bases` points at when they are owned
};

struct HaplotypeEvent {
  enum : int32_t { SNP = 0, INSERTION = 1, DELETION = 2 };
  int32_t type = SNP;
  int32_t contigIndex = 0;
  // Reference position of the changed base (SNP) or of the anchor base just
  // before the inserted or deleted bases (indel).
  int32_t start = 0;
  // start + 1 for SNPs and insertions, start + 1 + deleted length for
  // deletions.
  int32_t end = 0;
  const char* contigName = "";
  const Haplotype* haplotype = nullptr;  // not owned
  // The alternative allele is haplotype->bases[offset, offset + length):
  // the changed base, the anchor plus the inserted bases, or the anchor.
  int32_t offset = 0;
  int32_t length = 0;
};

// Writes the text form of `hap` and ",events=EventMap{" with "loc/alt," per
// event and "}", without a line end.
void dumpHaplotype(FILE* out, const Haplotype& hap, const Haplotype& ref, bool withScore);
