#pragma once
// The prefix-anchored aligner and the CIGAR of a haplotype against the
// reference haplotype of its region.
//
// Haplotypes mostly differ from the reference by one or two events, so the
// two sequences share a long prefix and suffix. The prefix-anchored aligner
// takes those as matches and runs the dynamic programming only on the
// stretch between them (or on nothing, when that stretch is a pure
// insertion or deletion).

#include <cstdint>
#include <utility>

#include "algo/align/cigar.h"
#include "algo/align/smith_waterman.h"

namespace SMITHWATERMAN {

// Put on both sides of both sequences before a haplotype is aligned, so
// that they share a prefix and a suffix of at least this many bases.
inline constexpr char kSWPad[] = "NNNNNNNNNN";
inline constexpr int32_t kSWPadLength = 10;

class SWPairwiseAlignmentPrefix : public SmithWaterman {
 public:
  // Strategy of a whole-sequence alignment; also decides whether a shared
  // suffix is peeled off (always for ENDS_AS_GAPS, never for
  // LEADING_AS_GAPS, for the others when the reference starts with kSWPad).
  OverhangStrategy overhangStrategy = SOFTCLIP;
  // Any of them: the stretch between prefix and suffix is aligned with the
  // tie-marking aligner.
  bool useAlterPathA = false;
  bool useAlterPathB = false;
  bool useAlterPathC = false;
  // Realign the whole sequences when the result reports a tie, a secondary
  // mark or an indel next to the prefix or suffix that could move into it.
  bool realignOnFlags = false;
  // Shorten the shared prefix by the length difference of the sequences.
  bool limitPrefixByLengthDifference = false;

  // Score and end cell are left unset when no dynamic programming ran.
  void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* read,
             int32_t readLen, const SWScoreSet& scores, const char* alphabet = nullptr,
             int32_t alphabetSize = 0) override;
  // The same, returning the prefix and suffix lengths the shortcut took as
  // matches ({0, 0} for a whole-sequence alignment).
  std::pair<int32_t, int32_t> alignReportingShortcut(SWAlignmentResult& result, const char* ref,
                                                     int32_t refLen, const char* read, int32_t readLen,
                                                     const SWScoreSet& scores, const char* alphabet = nullptr,
                                                     int32_t alphabetSize = 0);

 private:
  std::pair<int32_t, int32_t> shortcut(SWAlignmentResult& result, const char* ref, int32_t refLen,
                                       const char* read, int32_t readLen, const SWScoreSet& scores,
                                       const char* alphabet, int32_t alphabetSize);
};

// Turns the alignment of the padded alternative against the padded
// reference into the alternative's CIGAR against the reference: cuts the
// pads away, closes a short reference span with a deletion, left-aligns the
// indels. False when the span is longer than the reference (the alternative
// was aligned over the reference's pad).
bool finishPaddedHaplotypeCigar(Cigar& cigar, const char* ref, int32_t nRef, const char* alt, int32_t nAlt);

}  // namespace SMITHWATERMAN

// The CIGAR of alt[0, nAlt) against ref[0, nRef), the two padded with
// kSWPad and aligned with the prefix-anchored aligner (the shared scores,
// SOFTCLIP). An empty alternative is a deletion of the whole reference. True
// when `out` holds a CIGAR of the whole alternative over the whole
// reference; false for a clipped alignment or one that runs past the
// reference.
bool computeSWCigar(const char* ref, int32_t nRef, const char* alt, int32_t nAlt, Cigar& out);
