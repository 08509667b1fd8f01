#pragma once
// The alleles of one event position of an active region and every read's
// log10 likelihood per allele, and the rule that counts the two reads of a
// fragment once. Positions are 0-based; the clip vectors, status words and
// likelihood tables are the region's, one entry or row per clip.

#include <cstdint>
#include <map>
#include <vector>

#include "algo/onco/common/contamination_downsample.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_record.h"

// One candidate allele of a region's event map.
struct SomaticEvent {
  int haplotype = -1;  // the haplotype that carries it; -1 for a given allele
  Allele ref;          // reference bases at the event's start
  Allele alt;          // refSuffix: 0x80000000 for an insertion or deletion
};
// Event start (0-based) to its alleles.
using SomaticEventMap = std::map<uint32_t, std::vector<SomaticEvent>>;

// What calcAlleleLikelihoods finds at one position.
struct SiteAlleles {
  const SomaticEvent* refEntry = nullptr;  // the first with the longest REF
  int maxRefLen = 0;
  // The distinct ALT alleles in order of first appearance; all span the
  // same maxRefLen reference bases (shorter ones padded with the reference
  // bases after them; the pad count is the ALT's refSuffix).
  std::vector<Allele> alts;
  // Per ALT the entry that first brought it.
  std::vector<const SomaticEvent*> entries;
  // Haplotypes carrying REF (list 0) and each ALT (list j).
  std::vector<std::vector<int>> hapsPerAllele;
  AlleleNames names;  // REF first, then the ALTs in byte order of their bases
  // One row of alts + 1 values per clip, REF first; NaN for a clip that
  // does not take part.
  std::vector<double> readAllele;

  int alleleCount() const { return int(alts.size()) + 1; }
};

// The REF and the one ALT of a record for event `e` at a position whose
// longest REF is `maxRefLen` bases: an ALT padded with reference bases
// (its refSuffix) is written without the pad, beside the reference at p cut
// by the same count; any other event keeps its own alleles. The views point
// into the reference and the event's arena.
void setRecordAlleles(VCFRecord& rec, const SomaticEvent& e, const char* refAtP, int maxRefLen);

// Bytes the padded ALTs of the positions [begin, end) of `events` need;
// size the arena calcAlleleLikelihoods writes them into with it.
int countAlleleSlots(uint32_t begin, uint32_t end, const SomaticEventMap& events);

// The alleles of position p from its entries (their ALTs are rewritten in
// place into the arena at `cursor`, which moves on), with `readHap` the
// read x haplotype table of H haplotypes. `refAtP` is the reference at p
// (for given alleles). Resets the per-event bits of `clipstatus` and sets
// CLIP_COVERS_EVENT on the clips that reach within two bases of the
// event; true when any does. `hapBits` (H entries, all clear) is left
// clear. With `givenMode` only given alleles bring new ALTs.
bool calcAlleleLikelihoods(uint32_t p, const std::vector<ReadClip>& clips, size_t H,
                           std::vector<SomaticEvent>& entries, const char* refAtP, char*& cursor,
                           const std::vector<double>& readHap, std::vector<int>& clipstatus,
                           std::vector<bool>& hapBits, bool givenMode, SiteAlleles& site);

// Sets CLIP_ALLELE_PASS_OVERLAP on the downsampled clips at p, except that
// of two mates both over p one is dropped: with the same best allele the
// one with the lower value for it (the earlier on a tie); disagreeing
// tumour mates both; disagreeing normal mates the one that favours REF
// (the earlier when both favour ALTs). `mates` links the clips of a pair
// and is left as found, apart from self-links of counted unpaired clips.
void removeOverlap(uint32_t p, const std::vector<ReadClip>& clips, const std::vector<double>& readAllele,
                   int nAllele, int tumorSampleId, std::vector<int>& mates, std::vector<int>& clipstatus);
