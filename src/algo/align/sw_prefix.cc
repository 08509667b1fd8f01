/*
 * Aligns two sequences by taking their equal ends as matches and handing only the middle to a
 * dynamic-programming aligner, then turns the outcome into a haplotype's CIGAR. computeSWCigar
 * pads both sequences, runs the prefix-anchored aligner and passes its CIGAR to
 * finishPaddedHaplotypeCigar, which works in the coordinates without pads. The aligner, its
 * helpers and the fallbacks all write through one result object into the same Cigar, so an answer
 * that is given up has to be cleared before the next alignment.
 */
#include "algo/align/sw_prefix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "algo/align/cigar_ops.h"

namespace SMITHWATERMAN {

namespace {

// Puts M(k) in front of the CIGAR. True when its first element was an
// indel whose last base repeats the base before it, so that it could move
// left into the prefix.
bool putPrefixInFront(Cigar& c, int32_t k, const char* R, int32_t nR, const char* Q, int32_t nQ) {
  bool shiftable = false;
  if (!c.empty()) {
    const uint32_t code = cigarElementCode(c[0]);
    const int64_t len = cigarElementLength(c[0]);
    if (code == BAM_CINS) {
      // The insertion covers Q[k] to Q[k - 1 + len], and its last base is compared with the last
      // prefix base. With k = 3, a 2I, R = ACG... and Q = ACGTG..., Q[4] and R[2] are both G, so
      // the insertion could start one base earlier.
      const int64_t qi = k - 1 + len;
      shiftable = qi < nQ && Q[qi] == R[k - 1];
    } else if (code == BAM_CDEL) {
      const int64_t ri = k - 1 + len;
      shiftable = ri < nR && Q[k - 1] == R[ri];
    }
  }
  // The prefix is merged into a leading match, so the CIGAR does not start with two M elements.
  // The test above has to come first because c[0] changes here.
  if (!c.empty() && cigarElementCode(c[0]) == BAM_CMATCH)
    c[0] = makeCigarElement(cigarElementLength(c[0]) + k, BAM_CMATCH);
  else
    c.insert(c.begin(), makeCigarElement(k, BAM_CMATCH));
  return shiftable;
}

// Appends M(s) (s >= 1). True when the last element was an indel that could
// move right into the suffix. Bases before the start of a sequence never
// match.
bool appendSuffix(Cigar& c, int32_t s, const char* R, int32_t nR, const char* Q, int32_t nQ) {
  bool shiftable = false;
  if (!c.empty()) {
    const uint32_t code = cigarElementCode(c.back());
    const int64_t len = cigarElementLength(c.back());
    int64_t qi = -1, ri = -1;
    if (code == BAM_CINS) {
      qi = int64_t{nQ} - s - len - 1;
      ri = int64_t{nR} - s - 1;
    } else if (code == BAM_CDEL) {
      qi = int64_t{nQ} - s - 1;
      ri = int64_t{nR} - s - len - 1;
    }
    shiftable = qi >= 0 && ri >= 0 && Q[qi] == R[ri];
  }
  c.append(s, BAM_CMATCH);
  return shiftable;
}

}  // namespace

void SWPairwiseAlignmentPrefix::align(SWAlignmentResult& r, const char* ref, int32_t refLen, const char* read,
                                      int32_t readLen, const SWScoreSet& sc, const char* alphabet,
                                      int32_t alphabetSize) {
  alignReportingShortcut(r, ref, refLen, read, readLen, sc, alphabet, alphabetSize);
}

std::pair<int32_t, int32_t> SWPairwiseAlignmentPrefix::alignReportingShortcut(
    SWAlignmentResult& r, const char* ref, int32_t refLen, const char* read, int32_t readLen,
    const SWScoreSet& sc, const char* alphabet, int32_t alphabetSize) {
  std::pair<int32_t, int32_t> used = shortcut(r, ref, refLen, read, readLen, sc, alphabet, alphabetSize);
  if (realignOnFlags && (r.secondaryMarkSeen || r.tieSeen || r.boundaryIndelShiftable)) {
    // The discarded answer is wiped, flags included, because the whole alignment reports through
    // the same object.
    r.cigar->clear();
    r.alignmentOffset = -1;
    r.score = 0;
    r.endRow = r.endColumn = -1;
    r.fillFlag = r.secondaryMarkSeen = r.tieSeen = r.boundaryIndelShiftable = false;
    SWPairwiseAlignment whole(overhangStrategy, false);
    whole.align(r, ref, refLen, read, readLen, sc, alphabet, alphabetSize);
    used = {0, 0};
  }
  return used;
}

std::pair<int32_t, int32_t> SWPairwiseAlignmentPrefix::shortcut(SWAlignmentResult& r, const char* R, int32_t nR,
                                                                const char* Q, int32_t nQ, const SWScoreSet& sc,
                                                                const char* alphabet, int32_t alphabetSize) {
  Cigar& cigar = *r.cigar;
  auto whole = [&]() -> std::pair<int32_t, int32_t> {
    SWPairwiseAlignment aligner(overhangStrategy, false);
    aligner.align(r, R, nR, Q, nQ, sc, alphabet, alphabetSize);
    return {0, 0};
  };
  // Aligns one stretch straight into r; the code after the call then adds the prefix and suffix
  // around the elements left in the CIGAR.
  auto inner = [&](const char* ref, int32_t refLen, const char* read, int32_t readLen, OverhangStrategy st) {
    std::unique_ptr<SWPairwiseAlignment> aligner;
    if (useAlterPathA || useAlterPathB || useAlterPathC)
      aligner = std::make_unique<SWPairwiseAlignmentWithAlterPath>(st, false);
    else
      aligner = std::make_unique<SWPairwiseAlignment>(st, false);
    aligner->align(r, ref, refLen, read, readLen, sc, alphabet, alphabetSize);
  };

  // Only the reference is tested for the pad. Without it the remaining strategies get no shortcut
  // at all, not even the prefix.
  bool suffixStep;
  if (overhangStrategy == ENDS_AS_GAPS)
    suffixStep = true;
  else if (overhangStrategy == LEADING_AS_GAPS)
    suffixStep = false;
  else if (nR >= kSWPadLength && std::memcmp(R, kSWPad, kSWPadLength) == 0)
    suffixStep = true;
  else
    return whole();

  const int32_t minLen = std::min(nR, nQ);
  int32_t p = 0;
  while (p < minLen && R[p] == Q[p]) ++p;

  // The read is used up by the prefix. Reference bases beyond it get no element here, and equal
  // sequences also return at this point.
  if (p == nQ) {
    if (nQ > 0) cigar.append(nQ, BAM_CMATCH);
    r.alignmentOffset = 0;
    return {p, 0};
  }
  // The read is longer here, as equal lengths returned above: nR = 4 and nQ = 6 give 4M2I. An
  // empty reference gives the insertion alone.
  if (p == nR) {
    cigar.append(nQ - nR, BAM_CINS);
    if (nR > 0) r.boundaryIndelShiftable = putPrefixInFront(cigar, nR, R, nR, Q, nQ);
    r.alignmentOffset = 0;
    return {p, 0};
  }

  int32_t off = p;
  // Hands the last d matching bases back to the middle, so that an indel can be placed among them.
  // With p = 12, nR = 30 and nQ = 27, d is 3 and nine bases stay fixed; a prefix of 3 or less
  // would align the whole instead.
  if (limitPrefixByLengthDifference) {
    const int32_t d = std::abs(nR - nQ);
    if (d >= p) return whole();
    off = p - d;
  }
  if (off == 0) return whole();

  if (!suffixStep || minLen == 0 || R[nR - 1] != Q[nQ - 1]) {
    inner(R + off, nR - off, Q + off, nQ - off, LEADING_AS_GAPS);
    r.boundaryIndelShiftable = putPrefixInFront(cigar, off, R, nR, Q, nQ);
    r.alignmentOffset = 0;
    // The aligner scored only the bases past the prefix, so the fixed matches are added here.
    r.score += off * sc.match;
    return {off, 0};
  }

  // The suffix is counted over the full sequences and may overlap the prefix, in which case the
  // prefix gives way. For R = ACGTTACG and Q = ACGTTTACG with the length limit, off is 4 and s is
  // 5; pre becomes min(4, 8 - 5) = 3, the middle is one read base and the CIGAR is 3M1I5M. Without
  // the cap refMid would be negative.
  int32_t s = 0;
  while (s < minLen && R[nR - 1 - s] == Q[nQ - 1 - s]) ++s;
  const int32_t pre = std::min(off, minLen - s);
  const int32_t refMid = nR - pre - s, readMid = nQ - pre - s;
  const bool dynamic = refMid != 0 && readMid != 0;
  if (!dynamic) {
    if (refMid == 0) {
      if (readMid > 0) cigar.append(readMid, BAM_CINS);
    } else {
      cigar.append(refMid, BAM_CDEL);
    }
  } else {
    inner(R + pre, refMid, Q + pre, readMid, ENDS_AS_GAPS);
  }
  // A suffix as long as the shorter sequence leaves pre at 0; putPrefixInFront would then read
  // R[-1] and insert an empty match.
  const bool left = pre > 0 && putPrefixInFront(cigar, pre, R, nR, Q, nQ);
  // Called on its own line because joining the two calls with || would skip the suffix whenever
  // the left one returned true.
  const bool right = appendSuffix(cigar, s, R, nR, Q, nQ);
  r.boundaryIndelShiftable = left || right;
  r.alignmentOffset = 0;
  if (dynamic) r.score += (pre + s) * sc.match;
  return {pre, s};
}

bool finishPaddedHaplotypeCigar(Cigar& cigar, const char* ref, int32_t nRef, const char* alt, int32_t nAlt) {
  // Both bounds are inclusive and count the leading pad: nAlt = 100 keeps positions 10 to 109.
  trimCigar(cigar, kSWPadLength, kSWPadLength + nAlt - 1);
  const int32_t span = cigar.getReferenceLength();
  // Alternative bases aligned over the reference's pad: no CIGAR of the
  // reference alone describes that.
  if (span > nRef) return false;
  // With nRef = 100 and a span of 97 this appends 3D, so the CIGAR covers the whole reference
  // before its indels are moved.
  if (span < nRef) cigar.append(nRef - span, BAM_CDEL);
  leftAlignCigarSequentially(cigar, ref, nRef, alt, nAlt, 0, 0, cigar);
  return true;
}

}  // namespace SMITHWATERMAN

bool computeSWCigar(const char* ref, int32_t nRef, const char* alt, int32_t nAlt, Cigar& out) {
  using namespace SMITHWATERMAN;
  out.clear();
  // Handled before padding, since the trim range would be 10 to 9. If the reference is empty too,
  // out stays empty and the call still succeeds.
  if (nAlt == 0) {
    if (nRef > 0) out.append(nRef, BAM_CDEL);
    return true;
  }
  std::string R, Q;
  R.reserve(static_cast<size_t>(nRef) + 2 * kSWPadLength);
  Q.reserve(static_cast<size_t>(nAlt) + 2 * kSWPadLength);
  R.append(kSWPad).append(ref, nRef).append(kSWPad);
  Q.append(kSWPad).append(alt, nAlt).append(kSWPad);
  const int32_t nR = static_cast<int32_t>(R.size()), nQ = static_cast<int32_t>(Q.size());

  SWPairwiseAlignmentPrefix aligner;
  aligner.overhangStrategy = SOFTCLIP;
  aligner.useAlterPathA = aligner.useAlterPathB = aligner.useAlterPathC = true;
  // The flags are not consulted here; the number of CIGAR elements decides below whether to
  // realign.
  aligner.realignOnFlags = false;
  // The pads make the shared prefix at least 10 long, but a length difference that reaches the
  // prefix length still leads to a whole alignment.
  aligner.limitPrefixByLengthDifference = true;
  SWAlignmentResult result(&out);
  aligner.align(result, R.data(), nR, Q.data(), nQ, kSWScores);
  // On this return out still holds the alignment of the padded sequences, so a caller must not use
  // it after false.
  if (result.isClipped()) return false;

  // Three elements is one event between the shared ends; more means the
  // stretch between them was not one event, so the whole is realigned.
  if (out.size() >= 4) {
    out.clear();
    SWAlignmentResult again(&out);
    SWPairwiseAlignment plain(SOFTCLIP, false);
    plain.align(again, R.data(), nR, Q.data(), nQ, kSWScores);
    if (again.isClipped()) return false;
  }
  return finishPaddedHaplotypeCigar(out, ref, nRef, alt, nAlt);
}
