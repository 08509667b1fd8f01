/*
 * Pairs breakpoint records by comparing their clipped and aligned bases, then sends each match to
 * the VCF sink or to the candidate lists meant for the mapper. The two find functions walk a
 * contig's vector and offer index combinations; the make functions test one combination and change
 * nothing until its sequences agree. On success they append to out.resolved, deactivate the
 * records and write or queue the call. Since every pass checks the same activity state through
 * out.groups, a match made early withholds its records from later attempts, and the order of
 * passes affects the result. writeUnpairedSequences exports clips of records that are still
 * active.
 */
#include "algo/sv/caller/junction_candidates.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "algo/sv/caller/junction.h"

namespace {

double meanMapq(const PointMu& r) {
  return static_cast<double>(r.totalMapq) / static_cast<double>(r.readCount);
}

// A substring with its bounds clamped to the string.
std::string cut(const std::string& s, int64_t from, int64_t to = INT64_MAX) {
  from = std::clamp<int64_t>(from, 0, static_cast<int64_t>(s.size()));
  to = std::clamp<int64_t>(to, from, static_cast<int64_t>(s.size()));
  return s.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// The first min(len a, len b) bases of a and b agree.
bool agreeFromStart(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

// One slot of an inversion breakpoint: its record (or none), its junction
// sequence and the junction's offset in it.
struct Slot {
  PointMu* rec = nullptr;
  std::string seq;
  int64_t junction = 0;
  double mapq() const { return rec ? meanMapq(*rec) : 0.0; }
};

// One end of an inversion, seen from one or two records. With an empty slot gap stays -1, which
// keeps tight() false, and that slot counts as quality 0 in poor().
struct Breakpoint {
  Slot left, right;
  int64_t gap = -1;  // right.pos - left.pos when both slots are filled
  bool tight() const { return left.rec && right.rec && gap >= 0 && gap <= 10; }
  // One well-mapped record is enough: qualities 3 and 40 do not make a poor breakpoint.
  bool poor() const { return left.mapq() < kPoorMapq && right.mapq() < kPoorMapq; }
};

// Parameter a must not be null, b may be. Only a's side is read and b takes the other slot, so two
// records passed together must have opposite sides.
Breakpoint breakpointOf(PointMu* a, PointMu* b) {
  Breakpoint bp;
  if (a->side == 'L') {
    bp.left.rec = a;
    bp.right.rec = b;
  } else {
    bp.right.rec = a;
    bp.left.rec = b;
  }
  if (bp.left.rec) {
    bp.left.seq = bp.left.rec->alt + bp.left.rec->ref;
    bp.left.junction = static_cast<int64_t>(bp.left.rec->alt.size());
  }
  if (bp.right.rec) {
    bp.right.seq = bp.right.rec->ref + bp.right.rec->alt;
    bp.right.junction = static_cast<int64_t>(bp.right.rec->ref.size());
  }
  if (bp.left.rec && bp.right.rec) bp.gap = static_cast<int64_t>(bp.right.rec->pos) - bp.left.rec->pos;
  return bp;
}

// Bases on each side of a junction that must agree exactly before a
// deletion or duplication pair may carry a mismatch. The evidence collector
// checks a consensus against its other reads over this many aligned bases
// next to the breakpoint (and over the shorter clips); bases further out
// may come from a single read and carry its sequencing error.
constexpr int64_t kJunctionSeed = 25;

// Y placed at `shift` of X agrees with X over the whole overlap except for
// at most one base, and exactly over the seed: kJunctionSeed bases before
// the earlier junction (Y's, `seedBegin`) to kJunctionSeed after X's
// (`seedEnd`), which the overlap must hold whole.
bool agreesButOneOutsideSeed(const std::string& x, const std::string& y, int64_t shift, int64_t seedBegin,
                             int64_t seedEnd) {
  // Only the bounds of the overlap are used here; the match flag is false for any shift with a
  // mismatch, which is the case this function exists for.
  const ShiftMatch m = matchesAtShift(x, y, shift);
  if (m.length <= 0 || seedBegin < m.startX || seedEnd > m.startX + m.length) return false;
  int mismatches = 0;
  for (int64_t i = 0; i < m.length; ++i) {
    const int64_t at = m.startX + i;
    if (x[static_cast<size_t>(at)] == y[static_cast<size_t>(m.startY + i)]) continue;
    // A mismatch inside the seed fails at once; outside it the first one is counted and the second
    // fails.
    if ((at >= seedBegin && at < seedEnd) || ++mismatches > 1) return false;
  }
  return true;
}

// The overlap shift of a right-clipped junction X (junction `jx`) and a
// left-clipped one Y (junction `jy`), -1 when none: exact agreement over
// shifts 0..10 first; failing that, the same shifts with one mismatch
// allowed outside the seed around the junctions.
int32_t delDupShift(const std::string& x, int64_t jx, const std::string& y, int64_t jy) {
  // At shift k - s the junction of Y falls s bases before that of X. With jx = 60, jy = 30 and s =
  // 2, Y starts at 28 of X, its junction is at 58, and the seed of the second loop covers
  // positions 33 to 84.
  const int64_t k = jx - jy;
  for (int32_t s = 0; s <= 10; ++s)
    if (matchesAtShift(x, y, k - s).match) return s;
  // Starts only after all exact shifts have failed, so an exact match at s = 7 beats a
  // one-mismatch match at s = 0.
  for (int32_t s = 0; s <= 10; ++s)
    if (agreesButOneOutsideSeed(x, y, k - s, jx - s - kJunctionSeed, jx + kJunctionSeed)) return s;
  return -1;
}

}  // namespace

int64_t evidenceSupport(const PMUGroups& groups, const EvidenceMap& evidence,
                        std::initializer_list<const PointMu*> records) {
  int64_t support = 0;
  std::vector<int32_t> seen;
  for (const PointMu* r : records) {
    if (!r) continue;
    if (r->group < 0) {
      support += r->readCount;
      continue;
    }
    // Two records of one group must not add its sum twice: a group with members of 4 and 3 reads
    // counts 7 even when both are passed.
    if (std::find(seen.begin(), seen.end(), r->group) != seen.end()) continue;
    seen.push_back(r->group);
    for (const EvidenceRef& m : groups[static_cast<size_t>(r->group)].members) {
      auto it = evidence.find(m.contig);
      if (it != evidence.end() && m.index >= 0 && static_cast<size_t>(m.index) < it->second.size())
        support += it->second[static_cast<size_t>(m.index)].readCount;
    }
  }
  return support;
}

bool makeDelDupCandidate(PointMu& r, PointMu& l, const std::string& contig, CandidateOutput& out,
                         std::vector<JunctionCandidate>& delDupSingle,
                         std::vector<JunctionCandidate>& delDupDouble) {
  // Sides and activity are tested here, so callers may offer any two records in the order (R, L).
  if (!isActive(r, out.groups) || !isActive(l, out.groups) || r.side != 'R' || l.side != 'L') return false;
  const std::string x = r.ref + r.alt;
  const std::string y = l.alt + l.ref;
  const int32_t shift = delDupShift(x, static_cast<int64_t>(r.ref.size()), y, static_cast<int64_t>(l.alt.size()));
  if (shift < 0) return false;

  // Both records are consumed before the size limits are applied, so a matching pair outside them
  // is still used up and reported as a success.
  deactivate(r, out.groups);
  deactivate(l, out.groups);
  out.resolved.push_back({r.ref + l.ref, static_cast<int32_t>(r.ref.size())});
  const char refBase = l.ref.empty() ? 'N' : l.ref[0];
  const double mr = meanMapq(r);
  const double ml = meanMapq(l);
  if (mr >= kPoorMapq && ml >= kPoorMapq) {
    writeImpreciseSpan(out.sink, "DEL", "DUP", contig, r.pos, l.pos, -shift, out.counters, out.minSize,
                       out.maxSize, refBase);
    return true;
  }
  JunctionCandidate c;
  c.contig = contig;
  // Negative because the junction of L lies shift bases before that of R on the overlap.
  c.junction = -shift;
  c.refBase = refBase;
  // In a single candidate pos is the well-mapped end and pos2 the end to be realigned, whose
  // aligned bases go into seq; orientation is 1 when that end is L and -1 when it is R.
  if (mr >= kPoorMapq) {  // only L maps poorly
    c.seq = l.ref;
    c.pos = r.pos;
    c.pos2 = l.pos;
    c.orientation = 1;
    delDupSingle.push_back(std::move(c));
  } else if (ml < kPoorMapq) {  // both poor
    c.seq = r.ref;
    c.seq2 = l.ref;
    c.pos = r.pos;
    c.pos2 = l.pos;
    c.orientation = 1;
    delDupDouble.push_back(std::move(c));
  } else {  // only R maps poorly
    c.seq = r.ref;
    c.pos = l.pos;
    c.pos2 = r.pos;
    c.orientation = -1;
    delDupSingle.push_back(std::move(c));
  }
  return true;
}

bool makeInversionCandidate(std::vector<PointMu>& records, size_t i, size_t j, const std::string& contig,
                            const char* type, CandidateOutput& out, DepthFileSet& depths,
                            const std::vector<std::string>& depthPrefixes, bool firstSingle, bool secondSingle,
                            std::vector<JunctionCandidate>& invSingle, std::vector<JunctionCandidate>& invDouble,
                            int32_t maxGap) {
  // An index past the end gives null, so a pair starting at the last record becomes a breakpoint
  // with one record.
  auto at = [&](size_t k) -> PointMu* { return k < records.size() ? &records[k] : nullptr; };
  if (!at(i) || !at(j)) return false;
  Breakpoint b1 = breakpointOf(at(i), firstSingle ? nullptr : at(i + 1));
  Breakpoint b2 = breakpointOf(at(j), secondSingle ? nullptr : at(j + 1));
  // Consumed evidence never takes part in a second call.
  for (const Slot* s : {&b1.left, &b1.right, &b2.left, &b2.right})
    if (s->rec && !isActive(*s->rec, out.groups)) return false;
  const int64_t f = maxGap;
  // A breakpoint with one record has gap -1 and passes for a maxGap of 1 or more.
  if (b1.gap < -f || b1.gap > f || b2.gap < -f || b2.gap > f) return false;

  std::string s1, s2;
  int64_t o1 = 0, o2 = 0;
  if (b1.tight() && b2.tight()) {
    const PointMu& l1 = *b1.left.rec;
    const PointMu& r1 = *b1.right.rec;
    const PointMu& l2 = *b2.left.rec;
    const PointMu& r2 = *b2.right.rec;
    // A ref shorter than its gap leaves nothing to cut: the cut part is
    // empty and the offset 0.
    const std::string c1 = cut(l1.ref, b1.gap);
    const std::string c2 = cut(l2.ref, b2.gap);
    // The gap bases are dropped from both refs so that they are not held twice: with a gap of 4
    // and an r1.ref of 60 bases, o1 is 56 and c1 is l1.ref without its first 4 bases.
    o1 = std::max<int64_t>(0, static_cast<int64_t>(r1.ref.size()) - b1.gap);
    o2 = std::max<int64_t>(0, static_cast<int64_t>(r2.ref.size()) - b2.gap);
    const std::string rcR1Alt = reverseComplement(r1.alt);
    const std::string rcR2Alt = reverseComplement(r2.alt);
    // Each clip, reverse-complemented, must match the aligned bases at the other breakpoint: left
    // clips from the start of the cut ref, right clips placed to end at o2 or o1. The shift is
    // negative when a clip is longer than that offset, and only the overlap is compared.
    if (!agreeFromStart(reverseComplement(l1.alt), c2)) return false;
    if (!matchesAtShift(r2.ref, rcR1Alt, o2 - static_cast<int64_t>(r1.alt.size())).match) return false;
    if (!agreeFromStart(reverseComplement(l2.alt), c1)) return false;
    if (!matchesAtShift(r1.ref, rcR2Alt, o1 - static_cast<int64_t>(r2.alt.size())).match) return false;
    s1 = cut(r1.ref, 0, o1) + reverseComplement(cut(r2.ref, 0, o2));
    s2 = reverseComplement(c1) + c2;
    // From here o2 is the junction offset in s2; until now it was the cut position in r2.ref, so
    // s1 has to be built first.
    o2 = static_cast<int64_t>(c1.size());
  } else if (b1.tight() || b2.tight() || firstSingle || secondSingle) {
    // The tight breakpoint goes first when it is b1; otherwise b2 leads and the last argument is
    // false. An empty slot passes an empty sequence with junction 0.
    std::optional<InversionPieces> p =
        b1.tight() ? joinInversionPieces(b1.right.seq, b1.left.seq, b2.right.seq, b2.left.seq, b1.right.junction,
                                         b1.left.junction, b2.right.junction, b2.left.junction, true)
                   : joinInversionPieces(b2.right.seq, b2.left.seq, b1.right.seq, b1.left.seq, b2.right.junction,
                                         b2.left.junction, b1.right.junction, b1.left.junction, false);
    if (!p) return false;
    s1 = p->first;
    o1 = p->firstJunction;
    s2 = p->second;
    o2 = p->secondJunction;
  } else {
    return false;
  }
  out.resolved.push_back({s1, static_cast<int32_t>(o1)});
  out.resolved.push_back({s2, static_cast<int32_t>(o2)});

  // Nothing after this point can fail, so the records may be consumed.
  const int32_t pos1 = b1.left.rec ? b1.left.rec->pos : b1.right.rec->pos;
  const int32_t pos2 = (b2.left.rec ? b2.left.rec->end : b2.right.rec->end) - 1;
  const bool poor1 = b1.poor();
  const bool poor2 = b2.poor();
  for (Slot* s : {&b1.left, &b1.right, &b2.left, &b2.right})
    if (s->rec) deactivate(*s->rec, out.groups);

  std::vector<float> d1 = meanDepthsAround(depths, depthPrefixes, static_cast<uint32_t>(pos1), contig);
  std::vector<float> d2 = meanDepthsAround(depths, depthPrefixes, static_cast<uint32_t>(pos2), contig);
  const float ratio1 = depthRatio(d1);
  const float ratio2 = depthRatio(d2);
  char refBase = 'N';
  // Without a left record at breakpoint 1, the base comes from the clip of the left record at
  // breakpoint 2. Its last base touches the junction, and its complement is the first base of that
  // clip's reverse complement, which reads onwards from breakpoint 1.
  if (b1.left.rec && !b1.left.rec->ref.empty())
    refBase = b1.left.rec->ref[0];
  else if (!b1.left.rec && b2.left.rec && !b2.left.rec->alt.empty())
    refBase = complementBase(b2.left.rec->alt.back());

  // A size outside the limits writes nothing but still returns true, with the records consumed.
  // Positions 100 and 199 give size 100.
  if (!poor1 && !poor2) {
    const int64_t size = std::llabs(static_cast<long long>(pos2) - pos1 + 1);
    if (size >= out.minSize && size <= out.maxSize)
      writeImpreciseRecord(out.sink, type, contig, pos1, pos2, out.counters, refBase);
    return true;
  }
  JunctionCandidate c;
  c.contig = contig;
  c.windowDepths = d1;
  c.windowDepths2 = d2;
  c.refBase = refBase;
  const int64_t len1 = static_cast<int64_t>(s1.size());
  // Undoes the inversion: for two tight breakpoints leftSeq is the cut r1.ref followed by c1,
  // reading straight across breakpoint 1, and rightSeq does the same for breakpoint 2. If s1 has
  // 100 bases and o1 is 56, the junction of rightSeq is at 44.
  const std::string leftSeq = cut(s1, 0, o1) + reverseComplement(cut(s2, 0, o2));
  const std::string rightSeq = reverseComplement(cut(s1, o1)) + cut(s2, o2);
  // Both breakpoints mapping well was handled above, so here only breakpoint 1 is poor. Unlike in
  // the deletion and duplication singles, pos is the poor end.
  if (!poor2) {
    c.seq = leftSeq;
    c.junction = static_cast<int32_t>(o1);
    c.orientation = -1;
    c.pos = pos1;
    c.pos2 = pos2;
    c.depthRatio = ratio1;
    invSingle.push_back(std::move(c));
  } else if (poor1) {
    c.seq = leftSeq;
    c.seq2 = rightSeq;
    c.junction = static_cast<int32_t>(o1);
    c.junction2 = static_cast<int32_t>(len1 - o1);
    c.orientation = 0;
    c.pos = pos1;
    c.pos2 = pos2;
    c.depthRatio = ratio1;
    c.depthRatio2 = ratio2;
    invDouble.push_back(std::move(c));
  } else {
    c.seq = rightSeq;
    c.junction = static_cast<int32_t>(len1 - o1);
    c.orientation = 1;
    c.pos = pos2;
    c.pos2 = pos1;
    c.depthRatio = ratio2;
    invSingle.push_back(std::move(c));
  }
  return true;
}

void findInversionCandidates(EvidenceMap& evidence, CandidateOutput& out, DepthFileSet& depths,
                             const std::vector<std::string>& depthPrefixes, int32_t gaptolinit,
                             std::vector<JunctionCandidate>& invSingle, std::vector<JunctionCandidate>& invDouble) {
  for (auto& [contig, v] : evidence) {
    const size_t n = v.size();
    if (n <= 3) continue;
    auto active = [&](size_t i) { return isActive(v[i], out.groups); };
    // Requiring different sides gives breakpointOf one record for each slot.
    auto nearPair = [&](size_t i, int64_t g) {
      return i + 1 < n && active(i) && active(i + 1) && v[i].side != v[i + 1].side &&
             static_cast<int64_t>(v[i + 1].pos) - v[i].pos <= g;
    };
    auto build = [&](size_t i, size_t j, bool single1, bool single2, int32_t gap) {
      return makeInversionCandidate(v, i, j, contig, "INV", out, depths, depthPrefixes, single1, single2, invSingle,
                                    invDouble, gap);
    };
    // Starting j at i + 2 keeps the two pairs disjoint. Activity is read afresh at each step, so
    // records consumed by a success are skipped later.
    for (size_t i = 0; i + 4 <= n; ++i) {
      if (!nearPair(i, gaptolinit)) continue;
      for (size_t j = i + 2; j + 2 <= n; ++j)
        if (nearPair(j, gaptolinit) && build(i, j, false, false, gaptolinit)) break;
    }
    for (size_t i = 0; i + 3 <= n; ++i) {
      if (!active(i)) continue;
      for (size_t j = i + 1; j + 2 <= n; ++j)
        if (nearPair(j, 10) && build(i, j, true, false, 10)) break;
    }
    for (size_t i = 0; i + 3 <= n; ++i) {
      if (!nearPair(i, 10)) continue;
      // The single record j is not checked here; makeInversionCandidate rejects it if it is
      // inactive.
      for (size_t j = i + 2; j + 1 <= n; ++j)
        if (build(i, j, false, true, 10)) break;
    }
  }
}

void findDelDupCandidates(EvidenceMap& evidence, CandidateOutput& out, std::vector<JunctionCandidate>& delDupSingle,
                          std::vector<JunctionCandidate>& delDupDouble) {
  for (auto& [contig, v] : evidence) {
    const size_t n = v.size();
    if (n <= 1) continue;
    // Here v[i] is the right-clipped record and its partner comes later in the vector.
    for (size_t i = 0; i + 1 < n; ++i) {
      if (!isActive(v[i], out.groups)) continue;
      for (size_t j = i + 1; j < n; ++j)
        if (makeDelDupCandidate(v[i], v[j], contig, out, delDupSingle, delDupDouble)) break;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      const size_t m = i + 1;
      if (!isActive(v[m], out.groups)) continue;
      // Counts down without the unsigned index wrapping: for i = 2, record 3 is tried against 2, 1
      // and 0, nearest first.
      for (size_t j = i + 1; j-- > 0;)
        if (makeDelDupCandidate(v[m], v[j], contig, out, delDupSingle, delDupDouble)) break;
    }
  }
}

void writeUnpairedSequences(const std::vector<PointMu*>& unpaired, const std::string& contig,
                            const PMUGroups& groups, const EvidenceMap& evidence, std::vector<MappedHit>& hits,
                            FastqSink& sink, int32_t minMutLen, int32_t minReadSupport, int32_t initMinMutLen,
                            int32_t initMinReadSupport) {
  hits.resize(unpaired.size());
  // Entries left from an earlier use survive the resize, so every position is reset.
  for (MappedHit& h : hits) h.pos = kNoHitPos;
  for (size_t i = 0; i < unpaired.size(); ++i) {
    const PointMu* e = unpaired[i];
    if (!e || !isActive(*e, groups)) continue;
    // The negated comparison also skips a NaN mean, which 0 / 0 gives for a record without reads.
    if (!(meanMapq(*e) >= kPoorMapq)) continue;
    const int64_t support = evidenceSupport(groups, evidence, {e});
    const int64_t len = static_cast<int64_t>(e->alt.size());
    if ((len > minMutLen && support >= minReadSupport) || (len > initMinMutLen && support >= initMinReadSupport))
      writeFastqRecord(sink, mapperReadName("RS", contig, static_cast<int32_t>(i)), e->alt);
  }
}
