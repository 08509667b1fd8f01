#include "readdata/reads/read_clip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "readdata/align/cigar_cursor.h"
#include "readdata/align/input_header.h"
#include "readdata/bam/read_name_hash.h"
#include "readdata/bam/bam_format.h"
#include "readdata/reads/read_pairs.h"

namespace {

// Where a CIGAR walk stands, resumable across the window-bound walks.
struct Walk {
  CigarCursor at;
  bool walked = false;
  // Set by the window-bound walks: the operation they stopped in (-1 when
  // they ran out) and the distance left there.
  int stopOp = -1;
  int64_t rem = 0;
  // A walk from the read's first operation, at reference position `ref`.
  Walk(const Read& r, int64_t ref) : at(r.cigar, r.cigarCount, ref) {}
};

struct Geometry {
  int64_t start;        // unclipped start, not below 0
  int64_t startOffset;  // offset of position 0 when the soft clip reaches below it
  int64_t end;          // unclipped end
};

Geometry geometry(const Read& r) {
  CigarSoftClips clips = cigarSoftClips(r.cigar, r.cigarCount);
  Geometry g;
  g.start = static_cast<int64_t>(r.pos) - clips.lead;
  g.startOffset = 0;
  if (g.start < 0) {
    g.startOffset = -g.start;
    g.start = 0;
  }
  g.end = static_cast<int64_t>(r.end) + clips.trail;
  return g;
}

// Ends a window-bound walk inside the cursor's operation, `rem` into it.
int64_t stopIn(Walk& w, int64_t rem, int64_t offset) {
  w.stopOp = static_cast<int>(w.at.op());
  w.rem = rem;
  return offset;
}

// Read offset of a window start `rem` positions after the walk's position:
// an insertion met with nothing left belongs to the window; a D or N that
// holds the position ends the walk at its first offset.
int64_t startOffsetWalk(Walk& w, int64_t rem) {
  w.walked = true;
  for (CigarCursor& c = w.at; !c.done(); c.next()) {
    const int64_t len = c.length();
    switch (c.kind()) {
      case kCigarMatch:
        if (len > rem) return stopIn(w, rem, c.read() + rem);
        rem -= len;
        break;
      case kCigarInsertion:
        if (rem == 0) return stopIn(w, 0, c.read());
        break;
      case kCigarDeletion:
      case kCigarSkip:
        if (len > rem) return stopIn(w, rem, c.read());
        rem -= len;
        break;
      default:
        break;
    }
  }
  w.stopOp = -1, w.rem = rem;
  return w.at.read() + rem;
}

// Read offset of a window end at reference position `target`, walking on
// from w: insertions and soft clips on the way belong to the window.
int64_t endOffsetWalk(Walk& w, int64_t target) {
  w.walked = true;
  for (CigarCursor& c = w.at; !c.done(); c.next()) {
    const int64_t rem = target - c.ref();
    if (c.kind() == kCigarMatch && c.length() > rem) return stopIn(w, rem, c.read() + rem);
    if ((c.kind() & (kCigarDeletion | kCigarSkip)) && c.length() > rem)
      return stopIn(w, rem, c.read());
  }
  w.stopOp = -1, w.rem = target - w.at.ref();
  return w.at.read() + w.rem;
}

// A window end never lies inside or just after a deletion: it moves back
// to the deletion's start.
int64_t endBeforeDeletion(const Read& r, const Walk& w, int64_t end) {
  if (w.stopOp == static_cast<int>(BAM_CDEL)) return w.at.ref();
  const int i = w.at.index();
  if (w.rem == 0 && i > 0 && bam_cigar_op(r.cigarOp(i - 1)) == BAM_CDEL)
    return w.at.ref() - bam_cigar_oplen(r.cigarOp(i - 1));
  return end;
}

// Reference position of read offset t, walking on from w: inside an M, =
// or X the position within; inside an I or S the position it sits at.
// With stopAtDel a deletion met exactly at t ends the walk before it.
int64_t positionWalk(Walk& w, int64_t t, bool stopAtDel) {
  w.walked = true;
  for (CigarCursor& c = w.at; !c.done(); c.next()) {
    const int64_t into = t - c.read();
    switch (c.kind()) {
      case kCigarMatch:
        if (into < c.length()) return c.ref() + into;
        break;
      case kCigarInsertion:
      case kCigarSoftClip:
        if (into < c.length()) return c.ref();
        break;
      case kCigarDeletion:
        if (stopAtDel && into == 0) return c.ref();
        break;
      default:
        break;
    }
  }
  return w.at.ref() + (t - w.at.read());
}

// The offset that Read::getAlignment gives a position: the reference walk
// from `start` in which insertions and soft clips are always passed.
int64_t alignedOffset(const Read& r, int64_t start, int64_t position) {
  CigarCursor c(r.cigar, r.cigarCount, start);
  for (; !c.done(); c.next()) {
    const int64_t d = position - c.ref();
    if (c.kind() == kCigarMatch && c.length() > d) return c.read() + d;
    if ((c.kind() & (kCigarDeletion | kCigarSkip)) && c.length() > d) return c.read();
  }
  return c.read() + (position - c.ref());
}

// Mates are two reads of one name from one read-group sample of one input
// file: a tumour and a normal read that happen to share a name are
// different fragments, also when one merged file holds both samples.
int32_t mateSample(const Read* r) { return r->readGroup ? r->readGroup->sampleIndex : -1; }

struct MateKeyHash {
  size_t operator()(const Read* r) const {
    const uint64_t where = (uint64_t(uint32_t(r->inputIndex)) << 32) | uint32_t(mateSample(r));
    return readNameHash(r->name) ^ static_cast<size_t>(where * 0x9e3779b97f4a7c15ull);
  }
};
struct MateKeyEqual {
  bool operator()(const Read* a, const Read* b) const {
    return a->inputIndex == b->inputIndex && mateSample(a) == mateSample(b) && std::strcmp(a->name, b->name) == 0;
  }
};

template <class V>
std::unordered_map<const Read*, V, MateKeyHash, MateKeyEqual> nameMap() {
  std::unordered_map<const Read*, V, MateKeyHash, MateKeyEqual> m(11);
  m.max_load_factor(1.0f);
  return m;
}

}  // namespace

bool isFRPair(const Read& r) {
  return (r.flag & kBamFlagPaired) && !(r.flag & (kBamFlagUnmapped | kBamFlagMateUnmapped)) &&
         r.insertSize != 0 &&
         ((r.flag & kBamFlagReverse) != 0) != ((r.flag & kBamFlagMateReverse) != 0);
}

bool Read::makeClip(uint32_t winStart, uint32_t winEnd, int minQual, ReadClip& clip,
                    bool keepSoftClipsOut) {
  const uint8_t* q = getQuals();
  int64_t j = -1, k = -1;
  for (int64_t i = 0; i < length; ++i) {
    if (q[i] < minQual) continue;
    if (j < 0) j = i;
    k = i + 1;
  }
  if (j < 0 || k <= j) return false;

  Geometry geo = geometry(*this);
  int64_t G = geo.start, U = geo.end;
  j = std::max(j, geo.startOffset);
  int64_t S = pos - G;
  int64_t T = pos, O = end;
  if (k < S) {
    // Every good base lies in the leading soft clip.
    int64_t shift = S - k;
    G += shift, U += shift, T += shift, O += shift;
  }

  int64_t C = T, D = O;
  if (isFRPair(*this)) {
    bool reverse = flag & kBamFlagReverse;
    int64_t isize = std::abs(static_cast<int64_t>(insertSize));
    bool reverseAdapter = reverse && end > static_cast<int64_t>(matePos) + 1;
    bool forwardAdapter = !reverse && pos <= static_cast<int64_t>(insertSize) + matePos;
    if (keepSoftClipsOut) {
      if (reverseAdapter)
        C = std::max<int64_t>(C, matePos);
      else if (forwardAdapter)
        D = std::min(D, C + isize);
    } else if (reverseAdapter) {
      C = std::max<int64_t>(G, matePos);
      D = U;
    } else if (forwardAdapter) {
      C = G;
      D = std::min(U, G + isize);
    }
  }
  C = std::max<int64_t>(C, winStart);
  D = std::min<int64_t>(D, winEnd);
  if (C >= D) return false;

  Walk w(*this, T);
  int64_t X;
  if (C <= T) {
    X = C - G;
  } else if (C < O) {
    X = startOffsetWalk(w, C - T);
    if (w.stopOp == static_cast<int>(BAM_CDEL)) C = w.at.refEnd();
  } else {
    X = length - U + C;
  }

  int64_t start = X;
  if (X < j) {
    start = j;
    if (j <= T - G)
      C = G + j;
    else if (j < O + length - U)
      C = positionWalk(w, j, false);
    else
      C = j - length + U;
    if (C >= D) return false;
  }

  int64_t Y;
  if (D <= T) {
    Y = D - G;
  } else if (D < O) {
    Y = endOffsetWalk(w, D);
    D = endBeforeDeletion(*this, w, D);
  } else {
    Y = length - U + D;
  }

  int64_t stop = Y;
  if (Y > k) {
    stop = k;
    if (k <= T - G) {
      D = G + k;
    } else if (k < O + length - U) {
      if (!w.walked || w.at.read() > k) w = Walk(*this, T);
      D = positionWalk(w, k, true);
    } else {
      D = k - length + U;
    }
  }
  if (start >= stop) return false;
  clip.read = this;
  clip.readStart = static_cast<int32_t>(start);
  clip.readEnd = static_cast<int32_t>(stop);
  clip.refStart = static_cast<uint32_t>(C);
  clip.refEnd = static_cast<uint32_t>(D);
  clip.mate = nullptr;
  clip.alignStart = static_cast<uint32_t>(T);
  clip.alignEnd = static_cast<uint32_t>(O);
  return true;
}

bool Read::getClippedRange(uint32_t winStart, uint32_t winEnd, uint32_t eventPos, int32_t eventLen,
                           int minQual, ReadClip& clip) {
  Geometry geo = geometry(*this);
  int64_t g = geo.start, l = geo.startOffset, h = geo.end;
  int64_t len = length, f = pos, m = end;
  const int64_t a = winStart, b = winEnd;

  if (isFRPair(*this)) {
    if (flag & kBamFlagReverse) {
      if (end > static_cast<int64_t>(matePos) + 1) {
        f = std::max<int64_t>(pos, matePos);
        if (pos < f) l = l + f - g, g = f;
      }
    } else if (pos <= static_cast<int64_t>(insertSize) + matePos) {
      m = std::min<int64_t>(end, pos + std::abs(static_cast<int64_t>(insertSize)));
      if (m < end) len = len - (h - m), h = m;
    }
  }

  if (g + 1 < b && b < len - l + g) {
    int64_t e = l + b - g;
    if (e <= f - a + l) {
      h = m = b;
      len = e;
    } else if (e <= len - h + m) {
      Walk w(*this, pos);
      h = m = positionWalk(w, e, true);
      len = e;
    } else {
      h = h - (len - e);
      len = e;
    }
  }

  if (g + 1 < a && a < h) {
    if (a < f) {
      l = l + a - g;
      g = a;
    } else {
      if (a >= m) return false;
      l = alignedOffset(*this, pos, a);
      g = f = a;
    }
  }

  if (len <= l) return false;
  const uint8_t* q = getQuals();
  int64_t j = -1, k = -1;
  for (int64_t i = std::max<int64_t>(l, 0); i < len && i < length; ++i) {
    if (q[i] <= minQual) continue;
    if (j < 0) j = i;
    k = i + 1;
  }
  if (j < 0) return false;

  Walk w(*this, pos);
  int64_t r;
  if (j < l - g + f) {
    r = g + j - l;
  } else if (j < len - h + m) {
    r = positionWalk(w, j, false);
    f = r;
  } else {
    r = h - (len - j);
    f = r;
  }

  int64_t s;
  if (k <= f - r + j) {
    s = r + k - j;
    m = s;
  } else if (k <= len - h + m) {
    if (!w.walked) w = Walk(*this, pos);
    s = positionWalk(w, k, true);
    m = s;
  } else {
    s = h + k - len;
  }
  if (m <= f) f = m = s;

  // The event rule compares as unsigned 32-bit positions.
  uint32_t c = eventPos, d = static_cast<uint32_t>(eventLen);
  uint32_t fu = static_cast<uint32_t>(f), mu = static_cast<uint32_t>(m);
  if ((c - d <= fu && fu <= c + 1) || (c < mu && mu <= c + 1 + d)) {
    f = r;
    m = s;
  } else {
    j = j + f - r;
    k = k + m - s;
  }
  if (k <= j) return false;

  int64_t pad = std::abs(static_cast<int64_t>(eventLen));
  int64_t refStart = f < pad ? 0 : f - pad;
  int64_t refEnd = m + pad;
  if (cigarCount > 0) {
    uint32_t first = cigarOp(0), last = cigarOp(cigarCount - 1);
    if (r == pos && bam_cigar_op(first) == BAM_CINS)
      refStart = std::max<int64_t>(0, refStart - bam_cigar_oplen(first));
    if (s == end && bam_cigar_op(last) == BAM_CINS) refEnd += bam_cigar_oplen(last);
  }
  clip.read = this;
  clip.readStart = static_cast<int32_t>(j);
  clip.readEnd = static_cast<int32_t>(k);
  clip.refStart = static_cast<uint32_t>(refStart);
  clip.refEnd = static_cast<uint32_t>(refEnd);
  clip.mate = nullptr;
  return true;
}

uint8_t* ReadClip::getQuals(uint8_t* buffer) const {
  uint8_t* q = read->getQuals();
  if (!mate) return q + readStart;
  int32_t n = readEnd - readStart;
  std::memcpy(buffer, q + readStart, n);
  const char* mine = read->getBases();
  const char* theirs = mate->read->getBases();
  int32_t mateLen = mate->readEnd - mate->readStart;
  for (int32_t i = 0; i < overlapLength; ++i) {
    int32_t at = mateOffset + i, other = mate->mateOffset + i;
    // Links made from odd alignments must not reach outside either clip.
    if (at < 0 || at >= n || other < 0 || other >= mateLen) continue;
    if (mine[readStart + at] == theirs[mate->readStart + other])
      buffer[at] = std::min<uint8_t>(buffer[at], 20);
    else
      buffer[at] = 0;
  }
  return buffer;
}

bool ReadClip::setMateOverlap(ReadClip& other) {
  ReadClip* p = this;
  ReadClip* o = &other;
  for (int round = 0; round < 2; ++round, std::swap(p, o)) {
    if (!(o->refStart < p->refEnd && p->refStart < o->refEnd && o->refStart >= p->refStart))
      continue;
    int64_t n = p->readEnd - p->readStart;
    int64_t x;
    if (o->refStart == p->refStart)
      x = 0;
    else if (p->alignStart >= o->refStart)
      x = static_cast<int64_t>(o->refStart) - p->refStart;
    else if (o->refStart < p->alignEnd)
      x = alignedOffset(*p->read, p->alignStart, o->refStart) - p->readStart;
    else
      x = n - (static_cast<int64_t>(p->refEnd) - o->refStart);
    p->mate = o;
    p->mateOffset = static_cast<int32_t>(x);
    o->mate = p;
    o->mateOffset = 0;
    int32_t overlap = static_cast<int32_t>(std::min<int64_t>(o->readEnd - o->readStart, n - x));
    p->overlapLength = o->overlapLength = overlap;
    return true;
  }
  return false;
}

bool ReadClip::operator<(const ReadClip& other) const {
  const Read& a = *read;
  const Read& b = *other.read;
  if (refStart != other.refStart) return refStart < other.refStart;
  bool ra = a.flag & kBamFlagReverse, rb = b.flag & kBamFlagReverse;
  if (ra != rb) return !ra;
  if (int c = std::strcmp(a.name, b.name)) return c < 0;
  if (a.flag != b.flag) return a.flag < b.flag;
  if (a.mapq != b.mapq) return a.mapq < b.mapq;
  // Plain comparisons rather than signs of wrapped differences keep the
  // order consistent, which the sort needs, for any values.
  if (a.mateTid != b.mateTid) return a.mateTid < b.mateTid;
  if (a.matePos != b.matePos) return a.matePos < b.matePos;
  return a.insertSize < b.insertSize;
}

void makeReadClips(uint32_t winStart, uint32_t winEnd, int minQual, const std::vector<Read*>& reads,
                   std::vector<ReadClip>& clips, bool keepSoftClipsOut) {
  clips.clear();
  clips.reserve(reads.size());
  for (Read* r : reads) {
    ReadClip c;
    if (r->makeClip(winStart, winEnd, minQual, c, keepSoftClipsOut)) clips.push_back(c);
  }
  std::sort(clips.begin(), clips.end());
}

void makeRegionReadClips(uint32_t winStart, uint32_t winEnd, const std::vector<Read*>& reads,
                         std::vector<ReadClip>& clips, std::vector<int32_t>& mates) {
  clips.clear();
  mates.clear();
  clips.reserve(reads.size());
  for (Read* r : reads) {
    int64_t C = std::max<int64_t>(r->pos, winStart);
    int64_t D = std::min<int64_t>(r->end, winEnd);
    if (C >= D) continue;
    Walk w(*r, r->pos);
    int64_t startOff = 0;
    if (r->pos < static_cast<int64_t>(winStart)) {
      startOff = startOffsetWalk(w, C - r->pos);
      if (w.stopOp == static_cast<int>(BAM_CDEL)) {
        C = w.at.refEnd();
        if (C >= D) continue;
      }
    }
    int64_t endOff = endOffsetWalk(w, D);
    D = endBeforeDeletion(*r, w, D);
    ReadClip c;
    c.read = r;
    c.readStart = static_cast<int32_t>(startOff);
    c.readEnd = static_cast<int32_t>(endOff);
    c.refStart = static_cast<uint32_t>(C);
    c.refEnd = static_cast<uint32_t>(D);
    c.alignStart = c.refStart;
    c.alignEnd = c.refEnd;
    clips.push_back(c);
  }
  std::sort(clips.begin(), clips.end());
  linkClipMates(clips, mates);
}

void linkClipMates(const std::vector<ReadClip>& clips, std::vector<int32_t>& mates) {
  mates.assign(clips.size(), -1);
  auto names = nameMap<int32_t>();
  for (int32_t i = 0; i < static_cast<int32_t>(clips.size()); ++i) {
    auto [it, fresh] = names.emplace(clips[i].read, i);
    if (fresh) continue;
    mates[i] = it->second;
    mates[it->second] = i;
  }
}

void linkMateClips(std::vector<ReadClip>& clips) {
  auto waiting = nameMap<ReadClip*>();
  for (ReadClip& c : clips) {
    int32_t matePos = c.read->matePos;
    if (matePos == -1 || static_cast<int64_t>(matePos) >= static_cast<int64_t>(c.refEnd)) continue;
    auto [it, fresh] = waiting.emplace(c.read, &c);
    if (fresh) continue;
    ReadClip* first = it->second;
    waiting.erase(it);
    first->setMateOverlap(c);
  }
}

namespace {

// Walks `source` once; `candidate` picks reads, `replaces` says whether a
// second read of a name takes the first's place instead of pairing with it.
template <class Candidate, class Replaces>
void extractPairs(std::list<Read*>& source, std::list<Read*>& target, Candidate candidate,
                  Replaces replaces) {
  auto firsts = nameMap<std::list<Read*>::iterator>();
  for (auto it = source.begin(); it != source.end();) {
    auto cur = it++;
    Read* r = *cur;
    if (!candidate(*r)) continue;
    auto [slot, fresh] = firsts.emplace(r, cur);
    if (fresh) continue;
    auto first = slot->second;
    if (replaces(**first, *r)) {
      firsts.erase(slot);  // the key points at the old read
      firsts.emplace(r, cur);
      continue;
    }
    firsts.erase(slot);
    target.splice(target.end(), source, first);
    target.splice(target.end(), source, cur);
  }
}

}  // namespace

void extractOverlappingPairs(std::list<Read*>& source, std::list<Read*>& target) {
  extractPairs(
      source, target, [](const Read& r) { return r.matePos != -1 && r.matePos < r.end; },
      [](const Read&, const Read&) { return false; });
}

void splitOverlappingPairs(const std::vector<Read*>& reads, std::vector<Read*>& singles,
                           std::vector<Read*>& pairs, MatePairTable& table) {
  singles.clear();
  pairs.clear();
  const size_t n = reads.size();
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  table.slots.assign(capacity, -1);
  table.paired.assign(n, 0);
  const size_t mask = capacity - 1;
  const MateKeyHash hash;
  const MateKeyEqual same;
  for (size_t i = 0; i < n; ++i) {
    const Read* r = reads[i];
    if (r->matePos == -1 || r->matePos >= r->end) continue;
    // Open addressing: a removed slot (-2) is passed over, so a name
    // paired before is never found again, and a third read of it waits
    // for a partner of its own in the next empty slot.
    size_t at = hash(r) & mask;
    for (;; at = (at + 1) & mask) {
      const int32_t k = table.slots[at];
      if (k == -1) {
        table.slots[at] = static_cast<int32_t>(i);
        break;
      }
      if (k >= 0 && same(reads[size_t(k)], r)) {
        table.slots[at] = -2;
        table.paired[size_t(k)] = table.paired[i] = 1;
        pairs.push_back(reads[size_t(k)]);
        pairs.push_back(reads[i]);
        break;
      }
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (!table.paired[i]) singles.push_back(reads[i]);
}

void extractPairedReads(std::list<Read*>& source, std::list<Read*>& target) {
  extractPairs(
      source, target, [](const Read& r) { return (r.flag & kBamFlagPaired) != 0; },
      [](const Read& first, const Read& second) { return second.pos >= first.end; });
}

void extractMatePairs(std::list<Read*>& source, std::list<Read*>& target, uint32_t mask) {
  extractPairs(
      source, target, [mask](const Read& r) {
        return (r.flag & kBamFlagPaired) && !(r.flagWord() & mask);
      },
      [](const Read&, const Read&) { return false; });
}
