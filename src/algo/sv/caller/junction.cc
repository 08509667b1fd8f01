/*
 * Builds sequences that run across a breakpoint, finds how two of them line up, and cuts or joins
 * them at their junctions. A junction is the index of the first base after the join. A shift is
 * the position in the first sequence where the second one starts, negative when the second starts
 * earlier. Exact comparison at a shift underlies both the junction search and the inversion
 * joining, so a single differing base in the overlap rules a shift out.
 */
#include "algo/sv/caller/junction.h"

#include <algorithm>

#include "base/message.h"

char complementBase(char base) {
  switch (base) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'N': return 'N';
    default:
      print_message("unrecognized base %c\n", base);
      std::fflush(message_stream());
      return 'N';
  }
}

std::string reverseComplement(const std::string& seq) {
  std::string out(seq.size(), 'N');
  for (size_t i = 0; i < seq.size(); ++i) {
    char b = seq[seq.size() - 1 - i];
    char c = complementBase(b);
    // A letter outside A, C, G, T and N is kept as it is instead of becoming N, though
    // complementBase still prints its message. "ACR" becomes "RGT".
    bool known = b == 'A' || b == 'C' || b == 'G' || b == 'T' || b == 'N';
    out[i] = known ? c : b;
  }
  return out;
}

// With ref "ACGT" and alt "GG", side 'L' gives "GGACGT" with junction 2, and any other side gives
// "ACGTGG" with junction 4.
JunctionSeq junctionSequence(const std::string& ref, const std::string& alt, char side) {
  if (side == 'L') return {alt + ref, static_cast<int32_t>(alt.size())};
  return {ref + alt, static_cast<int32_t>(ref.size())};
}

std::pair<JunctionSeq, JunctionSeq> junctionSequences(const PointMu& evidence) {
  JunctionSeq forward = junctionSequence(evidence.ref, evidence.alt, evidence.side);
  // Reversal counts the junction from the other end: 4 in a sequence of 6 becomes 2.
  JunctionSeq reverse{reverseComplement(forward.seq),
                      static_cast<int32_t>(forward.seq.size()) - forward.junction};
  return {forward, reverse};
}

ShiftMatch matchesAtShift(const std::string& x, const std::string& y, int64_t shift) {
  ShiftMatch m;
  m.startX = std::max<int64_t>(shift, 0);
  m.startY = std::max<int64_t>(-shift, 0);
  m.length = std::min<int64_t>(static_cast<int64_t>(x.size()) - m.startX,
                               static_cast<int64_t>(y.size()) - m.startY);
  // The length test must come first: it guarantees that both starts lie within their strings, as
  // compare throws otherwise. An overlap of length 0 counts as a match.
  m.match = m.length >= 0 &&
            x.compare(static_cast<size_t>(m.startX), static_cast<size_t>(m.length), y,
                      static_cast<size_t>(m.startY), static_cast<size_t>(m.length)) == 0;
  return m;
}

std::optional<int64_t> findJunctionShift(const JunctionSeq& a, const JunctionSeq& b) {
  const int64_t la = static_cast<int64_t>(a.seq.size());
  const int64_t lb = static_cast<int64_t>(b.seq.size());
  const int64_t ja = a.junction;
  const int64_t jb = b.junction;
  // At this shift the two junctions coincide. The search moves outwards from it, so the match with
  // the junctions closest together wins, and at equal distance the larger shift.
  const int64_t s0 = ja - jb;
  // Admits only shifts at which each junction falls inside the overlap, so that a match says
  // something about both.
  auto admissible = [&](int64_t s) {
    if (s >= 0) return s < std::min(ja, la - jb - 1);
    return -std::min(jb, lb - ja - 1) < s;
  };
  // The step count compares its terms as unsigned numbers (a negative room
  // reads as huge and leaves the other term); admissible shifts never lie
  // further than la + lb from s0, which bounds the walk.
  auto umin = [](int64_t p, int64_t q) {
    return std::min(static_cast<uint32_t>(p), static_cast<uint32_t>(q));
  };
  // For lengths 10 and 8 with junctions 4 and 3, s0 is 1 and the count is 4, so the walk covers -2
  // to 4. The admissible shifts are -2 to 3.
  uint64_t steps = std::max(umin(ja, lb - jb - 1), umin(jb, la - ja - 1));
  steps = std::min<uint64_t>(steps, static_cast<uint64_t>(la + lb + 2));
  for (uint64_t i = 0; i < steps; ++i) {
    int64_t s = s0 + static_cast<int64_t>(i);
    if (admissible(s) && matchesAtShift(a.seq, b.seq, s).match) return s;
    if (i > 0) {
      s = s0 - static_cast<int64_t>(i);
      if (admissible(s) && matchesAtShift(a.seq, b.seq, s).match) return s;
    }
  }
  return std::nullopt;
}

bool junctionsOverlap(const JunctionSeq& a, const JunctionSeq& b) {
  return findJunctionShift(a, b).has_value();
}

std::optional<MergedJunctions> mergeOverlappingJunctions(const std::string& x, int32_t jx,
                                                         const std::string& y, int32_t jy) {
  std::optional<int64_t> found = findJunctionShift({x, jx}, {y, jy});
  if (!found) return std::nullopt;
  const int64_t s = *found;
  const int64_t lx = static_cast<int64_t>(x.size());
  const int64_t ly = static_cast<int64_t>(y.size());
  // Substring with the start clamped into the string; a negative length means up to the end.
  auto piece = [](const std::string& from, int64_t at, int64_t len = -1) {
    at = std::clamp<int64_t>(at, 0, static_cast<int64_t>(from.size()));
    return len < 0 ? from.substr(static_cast<size_t>(at))
                   : from.substr(static_cast<size_t>(at), static_cast<size_t>(std::max<int64_t>(len, 0)));
  };
  MergedJunctions m;
  // The merged sequence begins with whichever one starts first, so the parts before both junctions
  // are cut from that one. At shift 3 with jy = 3, y's junction lies at 6 in x.
  if (s >= 0) {
    m.beforeX = piece(x, 0, jx);
    m.beforeY = piece(x, 0, s + jy);
  } else {
    m.beforeX = piece(y, 0, jx - s);
    m.beforeY = piece(y, 0, jy);
  }
  // Where each sequence ends in the merged one.
  const int64_t xEnd = std::max<int64_t>(0, -s) + lx;
  const int64_t yEnd = std::max<int64_t>(0, s) + ly;
  // The parts after the junctions come from the sequence that reaches further. x's junction sits
  // at jx - s in y: with lengths 10 and 8, jx = 4 and s = 3, y ends at 11 and afterX starts at y's
  // base 1.
  if (yEnd > xEnd) {
    m.afterX = piece(y, jx - s);
    m.afterY = piece(y, jy);
  } else {
    m.afterX = piece(x, jx);
    m.afterY = piece(x, s + jy);
  }
  return m;
}

// Places t so that it covers position p of x and has at least one base before it, and returns how
// many bases lie before. Shifts rise from the left, so the longest such overlap is found first.
// For x "AACGT", t "CGT" and p = 3 the result is 1.
int64_t overlapLengthBefore(const std::string& x, const std::string& t, int64_t p) {
  if (t.empty()) return -1;
  for (int64_t s = p - static_cast<int64_t>(t.size()) + 1; s <= p - 1; ++s)
    if (matchesAtShift(x, t, s).match) return p - s;
  return -1;
}

std::optional<InversionPieces> joinInversionPieces(const std::string& x1, const std::string& x2,
                                                   const std::string& t1, const std::string& t2,
                                                   int64_t cut1, int64_t cut2, int64_t j1, int64_t j2,
                                                   bool reversed) {
  auto sub = [](const std::string& s, int64_t at, int64_t len = -1) {
    at = std::clamp<int64_t>(at, 0, static_cast<int64_t>(s.size()));
    return len < 0 ? s.substr(static_cast<size_t>(at))
                   : s.substr(static_cast<size_t>(at), static_cast<size_t>(std::max<int64_t>(len, 0)));
  };
  const int64_t lx1 = static_cast<int64_t>(x1.size());
  const int64_t lx2 = static_cast<int64_t>(x2.size());
  const int64_t lt1 = static_cast<int64_t>(t1.size());
  const int64_t lt2 = static_cast<int64_t>(t2.size());
  // Position cut1 of x1 is lx1 - cut1 in its reverse complement, and s1 is where that point falls
  // in t1. If either string is empty there is nothing to align, and the value only serves to
  // refuse a cut beyond the end of x1.
  int64_t s1 = !x1.empty() && !t1.empty() ? overlapLengthBefore(reverseComplement(x1), t1, lx1 - cut1)
                                          : lx1 - cut1;
  if (s1 < 0) return std::nullopt;
  int64_t s2 = !x2.empty() && !t2.empty() ? overlapLengthBefore(reverseComplement(x2), t2, lx2 - cut2)
                                          : lx2 - cut2;
  if (s2 < 0) return std::nullopt;

  InversionPieces out;
  if (x1.empty()) {
    out.first = reversed ? reverseComplement(t1) : t1;
    out.firstJunction = reversed ? lt1 - j1 : j1;
  } else if (!t1.empty()) {
    // The piece is t1 up to the cut, continued by the reverse complement of x1. With cut1 = 30 and
    // s1 = 15 it has 45 bases and junction 15; reversed, the same piece has junction 30.
    if (!reversed) {
      out.first = sub(t1, 0, s1) + reverseComplement(sub(x1, 0, cut1));
      out.firstJunction = s1;
    } else {
      out.first = sub(x1, 0, cut1) + reverseComplement(sub(t1, 0, s1));
      out.firstJunction = cut1;
    }
  } else {
    out.first = reversed ? x1 : reverseComplement(x1);
    out.firstJunction = reversed ? cut1 : lx1 - cut1;
  }

  // Mirrors the first piece: here the part of t2 after the cut is kept, and it takes the place of
  // x2's bases before cut2.
  if (!x2.empty() && !t2.empty()) {
    if (!reversed) {
      out.second = reverseComplement(sub(t2, s2)) + sub(x2, cut2);
      out.secondJunction = lt2 - s2;
    } else {
      out.second = reverseComplement(sub(x2, cut2)) + sub(t2, s2);
      out.secondJunction = lx2 - cut2;
    }
  } else if (t2.empty()) {
    out.second = reversed ? reverseComplement(x2) : x2;
    out.secondJunction = reversed ? lx2 - cut2 : cut2;
  } else {
    // Without x2 the piece is t2 alone. It is turned in the unreversed case, the opposite of t1
    // above, because t2 runs against x2.
    out.second = reversed ? t2 : reverseComplement(t2);
    out.secondJunction = reversed ? j2 : lt2 - j2;
  }
  return out;
}
