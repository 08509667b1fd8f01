#pragma once
// Junction sequences of breakpoint evidence and exact overlap matching
// between them. Sequences are upper-case bases; any byte other than A, C, G,
// T and N (lower case included) is an unrecognised base, reported on
// standard error and not rejected. Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "algo/sv/caller/sv_records.h"

// A<->T, C<->G, N->N; any other byte prints "unrecognized base " and the
// byte and gives 'N'.
char complementBase(char base);

// The sequence read backwards with each base complemented; an unrecognised
// byte is reported as complementBase does and copied unchanged.
std::string reverseComplement(const std::string& seq);

// side 'L': alt + ref with the junction after alt; any other side: ref + alt
// with the junction after ref.
JunctionSeq junctionSequence(const std::string& ref, const std::string& alt, char side);

// The record's junction sequence and its reverse complement (junction
// length - offset).
std::pair<JunctionSeq, JunctionSeq> junctionSequences(const PointMu& evidence);

// Y placed with its first base at position `shift` of X (may be negative):
// the overlap is X[startX, startX + length) against Y[startY, ...).
struct ShiftMatch {
  bool match = false;  // length >= 0 and the ranges are byte-identical
  int64_t startX = 0;
  int64_t startY = 0;
  int64_t length = 0;  // negative when Y lies wholly past the end of X
};
ShiftMatch matchesAtShift(const std::string& x, const std::string& y, int64_t shift);

// The shift search between two junction sequences: from the shift that
// aligns the junctions outwards, +i before -i, over the admissible shifts
// only; the first exact overlap wins. Empty when none matches.
std::optional<int64_t> findJunctionShift(const JunctionSeq& a, const JunctionSeq& b);

bool junctionsOverlap(const JunctionSeq& a, const JunctionSeq& b);

// The merged sequence of two overlapping junction sequences, cut at X's
// junction and at Y's.
struct MergedJunctions {
  std::string beforeX;
  std::string afterX;
  std::string beforeY;
  std::string afterY;
};
std::optional<MergedJunctions> mergeOverlappingJunctions(const std::string& x, int32_t jx,
                                                         const std::string& y, int32_t jy);

// For the smallest shift s in [p - len(t) + 1, p - 1] at which t placed at
// s agrees with x: p - s (bases of t before position p of x). -1 when none
// matches or t is empty.
int64_t overlapLengthBefore(const std::string& x, const std::string& t, int64_t p);

// The two sequences of an inversion candidate and their junction offsets.
struct InversionPieces {
  std::string first;
  int64_t firstJunction = 0;
  std::string second;
  int64_t secondJunction = 0;
};
// Empty when a piece cannot be placed (an overlap search finds nothing).
// Cut positions must lie within their pieces.
std::optional<InversionPieces> joinInversionPieces(const std::string& x1, const std::string& x2,
                                                   const std::string& t1, const std::string& t2,
                                                   int64_t cut1, int64_t cut2, int64_t j1, int64_t j2,
                                                   bool reversed);
