#include "algo/sv/caller/evidence_groups.h"

#include <algorithm>
#include <climits>
#include <map>
#include <optional>

#include "algo/sv/caller/junction.h"
#include "algo/sv/caller/sv_types.h"
#include "base/message.h"

namespace {

// The merged sequence cut at one record's junction, stored back into its
// ref and alt by its side.
void takeParts(PointMu& r, std::string before, std::string after) {
  if (r.side == 'L') {
    r.alt = std::move(before);
    r.ref = std::move(after);
  } else {
    r.ref = std::move(before);
    r.alt = std::move(after);
  }
}

void join(PointMu& r, const EvidenceRef& ref, int32_t g, PMUGroups& groups) {
  if (r.group == g) return;
  groups[static_cast<size_t>(g)].members.push_back(ref);
  r.group = g;
}

int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// A record's junction sequence on both strands, kept while the record does
// not change: the grouping compares every pair of records.
struct JunctionPair {
  JunctionSeq forward;
  JunctionSeq reverse;  // reverse complement, junction length - offset
};

JunctionPair junctionPair(const PointMu& r) {
  JunctionPair p;
  p.forward = junctionSequence(r.ref, r.alt, r.side);
  p.reverse.seq = reverseComplement(p.forward.seq);
  p.reverse.junction = static_cast<int32_t>(p.forward.seq.size()) - p.forward.junction;
  return p;
}

bool groupWithJunctions(PointMu& a, PointMu& b, const JunctionSeq& ja, const JunctionPair& jb, PMUGroups& groups,
                        const EvidenceRef& refA, const EvidenceRef& refB) {
  if (a.group >= 0 && b.group >= 0) return false;
  // The shift search alone first: most pairs do not overlap.
  std::optional<MergedJunctions> m;
  std::string bBefore, bAfter;
  if (findJunctionShift(ja, jb.forward)) {
    m = mergeOverlappingJunctions(ja.seq, ja.junction, jb.forward.seq, jb.forward.junction);
    bBefore = m->beforeY;
    bAfter = m->afterY;
  } else if (findJunctionShift(ja, jb.reverse)) {
    m = mergeOverlappingJunctions(ja.seq, ja.junction, jb.reverse.seq, jb.reverse.junction);
    // Back into B's own orientation.
    bBefore = reverseComplement(m->afterY);
    bAfter = reverseComplement(m->beforeY);
  } else {
    return false;
  }
  int32_t g = a.group >= 0 ? a.group : b.group;
  if (g < 0) {
    groups.push_back(PMUGroup{});
    g = static_cast<int32_t>(groups.size() - 1);
  }
  takeParts(a, std::move(m->beforeX), std::move(m->afterX));
  join(a, refA, g, groups);
  takeParts(b, std::move(bBefore), std::move(bAfter));
  join(b, refB, g, groups);
  return true;
}

// A clip placed on another contig joins two contigs: the breakpoint and
// the end of the placed bases next to the junction become a breakend pair
// (QUAL 100, PASS, like the imprecise records of the same phase). Read
// forward, the placed bases go on away from the junction: they start at the
// hit after a right clip and end at its far side after a left clip;
// reversed, the other way round.
void writeContigJoin(SvVcfSink& sink, const std::string& contig, const PointMu& e, const MappedHit& hit,
                     SvCounters& counters) {
  const bool leftClipped = e.side == 'L';
  const bool mateRightClipped = leftClipped != hit.reverse;
  const int64_t last = static_cast<int64_t>(hit.pos) + static_cast<int64_t>(e.alt.size()) - 1;
  BreakendEnd a{contig, e.pos, "", 'N', e.readCount, e.depth};
  // Only the breakpoint's reads were counted: the mate's reference reads
  // are not known.
  BreakendEnd b{hit.rname, mateRightClipped ? static_cast<int32_t>(std::min<int64_t>(last, INT32_MAX)) : hit.pos,
                "", 'N', e.readCount, -1};
  if (!fetchReferenceBase(sink.reference, a.contig, a.pos, a.base) && !e.ref.empty())
    a.base = leftClipped ? e.ref.front() : e.ref.back();
  fetchReferenceBase(sink.reference, b.contig, b.pos, b.base);
  writeBreakendLines(sink, a, b, leftClipped, mateRightClipped, 100.0, 30.0, counters);
}

}  // namespace

bool groupOverlappingEvidence(PointMu& a, PointMu& b, PMUGroups& groups, const EvidenceRef& refA,
                              const EvidenceRef& refB) {
  if (a.group >= 0 && b.group >= 0) return false;
  return groupWithJunctions(a, b, junctionSequence(a.ref, a.alt, a.side), junctionPair(b), groups, refA, refB);
}

void groupAllOverlappingEvidence(EvidenceMap& evidence, PMUGroups& groups, bool debug) {
  std::map<std::string, std::vector<JunctionPair>> junctions;
  for (const auto& [contig, records] : evidence)
    for (const PointMu& r : records) junctions[contig].push_back(junctionPair(r));
  for (auto ci = evidence.begin(); ci != evidence.end(); ++ci) {
    if (debug) print_message("\rDedup %s........              ", ci->first.c_str());
    std::vector<PointMu>& own = ci->second;
    std::vector<JunctionPair>& ownJ = junctions[ci->first];
    for (size_t i = 0; i < own.size(); ++i) {
      const EvidenceRef refA{ci->first, static_cast<int32_t>(i)};
      // Later records of the same contig, then every record of later contigs.
      for (auto cj = ci; cj != evidence.end(); ++cj) {
        std::vector<PointMu>& other = cj->second;
        std::vector<JunctionPair>& otherJ = junctions[cj->first];
        for (size_t j = cj == ci ? i + 1 : 0; j < other.size(); ++j) {
          if (!groupWithJunctions(own[i], other[j], ownJ[i].forward, otherJ[j], groups, refA,
                                  EvidenceRef{cj->first, static_cast<int32_t>(j)}))
            continue;
          ownJ[i] = junctionPair(own[i]);
          otherJ[j] = junctionPair(other[j]);
        }
      }
    }
  }
}

void writeUnresolvedHits(const UnpairedEvidenceMap& unpaired, const MappedHitMap& hits, SvVcfSink& sink,
                         SvCounters& counters, PMUGroups& groups, std::vector<JunctionSeq>& resolved,
                         bool fusionSelected, int32_t minSize, int32_t maxSize, bool inversionSelected) {
  for (const auto& [contig, records] : unpaired) {
    auto h = hits.find(contig);
    if (h == hits.end()) {
      print_message("Unable to find hit record for %s\n", contig.c_str());
      continue;
    }
    const std::vector<MappedHit>& contigHits = h->second;
    for (size_t i = 0; i < records.size() && i < contigHits.size(); ++i) {
      PointMu& e = *records[i];
      const MappedHit& hit = contigHits[i];
      if (!isActive(e, groups) || hit.pos == kNoHitPos) continue;
      const char base = e.alt.empty() ? 'N' : e.alt[0];
      const int64_t altLen = static_cast<int64_t>(e.alt.size());
      int64_t p = e.pos;
      const int64_t q = hit.pos;
      auto writeSpan = [&](int64_t lo, int64_t hi) {
        const int64_t size = absDiff(hi, lo);
        if (size < minSize || size > maxSize) return;
        writeImpreciseRecord(sink, hi - 1 > lo ? kSvTypeDEL : kSvTypeDUP, contig,
                             static_cast<int32_t>(std::min(lo, hi)), static_cast<int32_t>(std::max(lo, hi) - 1),
                             counters, base);
      };
      if (hit.rname == contig && hit.reverse) {
        // The clipped bases are the far end of the inverted segment, read
        // backwards: it ends where they start (right-clipped evidence) or
        // begins where they do (left-clipped).
        const int64_t other = e.side == 'R' ? q + altLen : q;
        const int64_t size = absDiff(other, p) + 1;
        if (inversionSelected && size >= minSize && size <= maxSize)
          writeImpreciseRecord(sink, kSvTypeINV, contig, static_cast<int32_t>(std::min(p, other)),
                               static_cast<int32_t>(std::max(p, other)), counters, base);
      } else if (hit.rname == contig) {
        // The event spans from the breakpoint to where the clipped bases landed.
        if (e.side == 'R')
          writeSpan(p, q);
        else
          writeSpan(q + altLen, p);
      } else if (fusionSelected) {
        if (hit.rname == "=") {
          if (e.side == 'R') p += altLen;
          writeSpan(p, q);
        } else if (hit.unique) {
          // Bases that fit another place as well (a repeat) do not show
          // where the junction leads.
          writeContigJoin(sink, contig, e, hit, counters);
        }
      }
      resolved.push_back(JunctionSeq{e.ref + e.alt, static_cast<int32_t>(e.ref.size())});
      deactivate(e, groups);
    }
  }
}
