/*
 * Decides whether two evidence records describe one junction and, if so, fills a BNDIndex for each
 * end. On the seed route, the k-mer index of the first sequence goes to pairBySeed, and
 * seedAndExtend grows the anchor's hits in both directions. On the overlap route, pairByOverlap
 * needs no index and tests one placement per offset with overlapAcrossJunction. Both routes share
 * the distance test, the insert extraction and the shift of the first end, and write the pair only
 * once every check has passed. A positive offset yields inserted bases; a negative one moves the
 * first end instead.
 */
#include "algo/sv/caller/breakend_pairing.h"

#include <algorithm>
#include <cstdlib>

#include "algo/sv/caller/junction.h"

KmerPositions buildKmerIndex(const std::string& seq, int32_t k) {
  KmerPositions index;
  if (k <= 0 || seq.size() < static_cast<size_t>(k)) return index;
  // Walking down from the last start puts larger positions first in each list: "ACAC" with k = 2
  // gives AC -> {2, 0}. seedAndExtend takes the first hit that qualifies, so this order decides
  // ties.
  for (int64_t p = static_cast<int64_t>(seq.size()) - k; p >= 0; --p)
    index[seq.substr(static_cast<size_t>(p), static_cast<size_t>(k))].push_back(static_cast<int32_t>(p));
  return index;
}

// Returns a reference into the record, so the record must outlive its use.
const std::string& firstOrientedSequence(const PointMu& a) {
  return a.side == 'L' ? a.joinedRc : a.joined;
}

const std::string& secondOrientedSequence(const PointMu& b) {
  return b.side == 'R' ? b.joinedRc : b.joined;
}

// The anchor's k bases count as matched without being compared with sb, so p must be where the
// anchor starts in sb.
bool seedAndExtend(const std::string& sa, const std::string& sb, const std::string& anchor,
                   const KmerPositions& index, int64_t p, int32_t k, int64_t minTotal, int64_t c,
                   int64_t minSide, SeedExtension& out) {
  auto it = index.find(anchor);
  if (it == index.end() || it->second.empty()) return false;
  const int64_t h = k / 2;
  const int64_t la = static_cast<int64_t>(sa.size());
  const int64_t lb = static_cast<int64_t>(sb.size());
  if (p < 0 || p > lb) return false;
  for (int32_t g32 : it->second) {
    const int64_t g = g32;
    // The anchor is split at its middle: with k = 21, 10 bases count to the left and 11 to the
    // right.
    int64_t right = k - h;
    for (int64_t i = g + k, j = p + k; i < la && j < lb && j >= 0 && sa[i] == sb[j]; ++i, ++j) ++right;
    if (right < minSide) continue;
    // The backward walk stops at whichever sequence starts first, which keeps both indexes at 0 or
    // above.
    const int64_t m = std::min(g, p);
    int64_t back = 0;
    while (back < m && sa[g - 1 - back] == sb[p - 1 - back]) ++back;
    const int64_t left = h + back;
    if (left < minSide) continue;
    const int64_t total = left + right;
    if (total >= minTotal) {
      // The offset is the anchor's middle in sa minus the junction c: g = 95, k = 21 and c = 100
      // give 95 + 10 - 100 = 5, so five bases lie between the junctions.
      out = {g - back, p - back, left, right, total, g + h - c};
      return true;
    }
  }
  return false;
}

std::pair<std::string, std::string> extractInsert(int64_t n, const std::string& s, int64_t start,
                                                  int64_t c, int64_t total, bool reverseFirst,
                                                  bool reverseSecond) {
  if (n <= 0) return {};
  // Bases of the match that lie past c: start 60, total 80 and c 100 leave 40, so an insert never
  // runs beyond the matched stretch.
  const int64_t available = total + start - c;
  if (available <= 0 || c < 0 || c >= static_cast<int64_t>(s.size())) return {};
  std::string piece = s.substr(static_cast<size_t>(c), static_cast<size_t>(std::min(n, available)));
  return {reverseFirst ? reverseComplement(piece) : piece,
          reverseSecond ? reverseComplement(piece) : piece};
}

namespace {

// Ends on different contigs fit at any distance. On one contig the lower bound is exclusive and
// the upper inclusive.
bool distanceFits(const PointMu& a, const PointMu& b, const std::string& contigA,
                  const std::string& contigB, int64_t minDistance, int64_t maxDistance) {
  if (contigA != contigB) return true;
  const int64_t d = std::llabs(static_cast<int64_t>(a.pos) - b.pos);
  return minDistance < d && d <= maxDistance;
}

// Moves the first end by a negative offset (overlapping junctions): a
// right-clipped end moves left and must stay above position 0.
bool applyOverlapOffset(const PointMu& a, int64_t offset, int64_t& posA) {
  if (offset >= 0) return true;
  if (a.side == 'R') {
    posA += offset;
    return posA > 0;
  }
  // Subtracting a negative offset moves this end right: offset -3 takes 100 to 103, where a side
  // 'R' end would go to 97.
  posA -= offset;
  return true;
}

}  // namespace

// The index must have been built from sa with the same k, and aRefLength is the junction's place
// in sa. The pair keeps the addresses of a and b, so both records must outlive it.
bool pairBySeed(const KmerPositions& index, PointMu& a, PointMu& b,
                const std::string& contigA, const std::string& contigB, bool aLeftClipped,
                const std::string& sa, int64_t minDistance, int64_t maxDistance, BNDIndex& first,
                BNDIndex& second, int64_t minTotal, int64_t minSide, int32_t k, int64_t aRefLength) {
  if (!distanceFits(a, b, contigA, contigB, minDistance, maxDistance)) return false;
  const std::string& sb = secondOrientedSequence(b);
  // The match must be at least as long as b's clipped part, even when minTotal is smaller.
  const int64_t total = std::max<int64_t>(minTotal, static_cast<int64_t>(b.alt.size()));
  if (static_cast<int64_t>(sb.size()) < total) return false;
  SeedExtension ext;
  if (!seedAndExtend(sa, sb, b.anchorSeq, index, b.anchorOffset, k, total, aRefLength, minSide, ext))
    return false;
  int64_t posA = a.side == 'R' ? a.pos - 1 : a.pos;
  const int64_t posB = b.side == 'R' ? b.pos - 1 : b.pos;
  auto inserts = extractInsert(ext.offset, sa, ext.startA, aRefLength, ext.total, aLeftClipped, b.side == 'R');
  // This can still reject the pair, so it runs before first and second are touched.
  if (!applyOverlapOffset(a, ext.offset, posA)) return false;
  first = BNDIndex{};
  first.contig = contigA;
  first.insertSeq = inserts.first;
  first.evidence = &a;
  first.pos = static_cast<uint32_t>(posA);
  first.matchLen = static_cast<uint32_t>(ext.left);
  first.offset = static_cast<int32_t>(ext.offset);
  second = BNDIndex{};
  second.contig = contigB;
  second.insertSeq = inserts.second;
  second.evidence = &b;
  second.pos = static_cast<uint32_t>(posB);
  second.matchLen = static_cast<uint32_t>(ext.right);
  second.offset = static_cast<int32_t>(ext.offset);
  return true;
}

bool overlapAcrossJunction(const std::string& x, const std::string& y, int64_t shift,
                           int64_t minOverlap, int64_t n, int64_t minSide, JunctionOverlap& out) {
  const int64_t lx = static_cast<int64_t>(x.size());
  const int64_t ly = static_cast<int64_t>(y.size());
  // A positive shift skips bases of x, a negative one skips bases of y; one of the two starts is
  // always 0.
  const int64_t sx = std::max<int64_t>(shift, 0);
  const int64_t sy = std::max<int64_t>(-shift, 0);
  const int64_t length = std::min(lx - sx, ly - sy);
  if (length < minOverlap || sx >= lx || sy >= ly) return false;
  // These fields are set before the verdict, so out is meaningful only when the result is true.
  out.startX = sx;
  out.startY = sy;
  out.length = length;
  if (x.compare(static_cast<size_t>(sx), static_cast<size_t>(length), y, static_cast<size_t>(sy),
                static_cast<size_t>(length)) == 0) {
    // With n = 100, sx = 30 and length = 150, the overlap ends at 180: 80 bases on the right, 70
    // on the left.
    out.right = std::max(length + sx, n) - n;
    out.left = n >= sx ? n - sx : 0;
    return true;
  }
  // The overlap must reach minSide bases to both sides of n, which also keeps the walks below
  // inside both strings when they start.
  if (n < minSide + sx || length + sx < n + minSide) return false;
  int64_t right = 0;
  // Position n of x faces n - sx + sy in y: n = 100, sx = 30 and sy = 0 start at y[70].
  for (int64_t i = n, j = sy + n - sx; i < lx && j < ly && x[i] == y[j]; ++i, ++j) ++right;
  if (right < minSide) return false;
  int64_t agreeing = 0;
  for (int64_t i = n - 1; i >= sx && x[i] == y[i - sx + sy]; --i) ++agreeing;
  const int64_t left = 1 + agreeing;
  if (left < minSide) return false;
  out.left = left;
  out.right = right;
  return left + right >= minOverlap;
}

bool pairByOverlap(PointMu& a, PointMu& b, const std::string& contigA,
                   const std::string& contigB, const PMUGroups& groups, int64_t minDistance,
                   int64_t maxDistance, BNDIndex& first, BNDIndex& second, int64_t minOverlap,
                   int64_t minSide, int64_t maxOffset) {
  if (!isActive(a, groups) || !isActive(b, groups)) return false;
  if (!distanceFits(a, b, contigA, contigB, minDistance, maxDistance)) return false;
  const std::string& x = firstOrientedSequence(a);
  const std::string& y = secondOrientedSequence(b);
  const int64_t aRef = static_cast<int64_t>(a.ref.size());
  // The shift that lays b's junction exactly on a's: 100 aligned and 40 clipped bases give 60, and
  // offset 5 then tries shift 65.
  const int64_t d0 = aRef - static_cast<int64_t>(b.alt.size());
  const int64_t need = std::max({minOverlap, static_cast<int64_t>(a.alt.size()), static_cast<int64_t>(b.alt.size())});
  JunctionOverlap ov;
  int64_t offset = 0;
  bool found = false;
  // Going downwards makes the largest matching offset win, so an insert is preferred to an
  // overlap.
  for (int64_t o = maxOffset; o >= -maxOffset; --o) {
    if (overlapAcrossJunction(x, y, o + d0, need, aRef, minSide, ov)) {
      offset = o;
      found = true;
      break;
    }
  }
  if (!found) return false;
  int64_t posA = a.side == 'R' ? a.pos - 1 : a.pos;
  const int64_t posB = b.side == 'R' ? b.pos - 1 : b.pos;
  // ov.length spans the whole overlap, mismatches included, so the insert is limited by the
  // overlap's end.
  auto inserts = extractInsert(offset, x, ov.startX, aRef, ov.length, a.side == 'L', b.side == 'R');
  if (!applyOverlapOffset(a, offset, posA)) return false;
  first = BNDIndex{};
  first.contig = contigA;
  first.insertSeq = inserts.first;
  first.evidence = &a;
  first.pos = static_cast<uint32_t>(posA);
  first.matchLen = static_cast<uint32_t>(ov.right);
  first.offset = static_cast<int32_t>(offset);
  second = BNDIndex{};
  second.contig = contigB;
  second.insertSeq = inserts.second;
  second.evidence = &b;
  second.pos = static_cast<uint32_t>(posB);
  second.matchLen = static_cast<uint32_t>(ov.left);
  second.offset = static_cast<int32_t>(offset);
  return true;
}
