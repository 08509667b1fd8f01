/*
 * Finds the clipped records that explain a read-pair cluster and turns the first fitting pair into
 * an insertion record or a breakend pair. Each cluster has two regions; the active records of each
 * are selected by side and read count, then tried against each other in order until one pair is
 * accepted. The results point into the evidence vectors, so these must not grow or be reordered
 * while the results are in use.
 */
#include "algo/sv/caller/evidence_selection.h"

#include <algorithm>
#include <cstdlib>

#include "algo/sv/caller/breakend_pairing.h"

std::vector<PointMu*> selectWindowEvidence(std::vector<PointMu>& records, uint32_t start, uint32_t end,
                                           bool rightSide, uint32_t margin, const PMUGroups& groups,
                                           int32_t leastReadCount) {
  const char side = rightSide ? 'R' : 'L';
  // The region widens only towards its clipped side. Raising start to at least margin first stops
  // the unsigned subtraction from wrapping: start 100 with margin 300 gives 0, start 1000 gives
  // 700.
  const uint32_t first = rightSide ? start : std::max(start, margin) - margin;
  const uint32_t last = rightSide ? end + margin : end;
  std::vector<PointMu*> out;
  for (PointMu& r : records) {
    if (!isActive(r, groups) || r.side != side) continue;
    if (static_cast<uint32_t>(r.readCount) < static_cast<uint32_t>(leastReadCount)) continue;
    if (static_cast<uint32_t>(r.pos) >= first && static_cast<uint32_t>(r.end) <= last) out.push_back(&r);
  }
  return out;
}

bool makeInsertionPair(PointMu& a, PointMu& b, const std::string& contig, int32_t threshold,
                       std::vector<BNDIndex>& out) {
  // Only a's side is looked at and b is taken to be the opposite one, so callers must pass one
  // record of each side.
  PointMu& right = a.side == 'R' ? a : b;
  PointMu& left = a.side == 'R' ? b : a;
  if (!(right.readCount > threshold && left.readCount > threshold)) return false;
  if (right.alt.size() < 20 || left.alt.size() < 20) return false;
  BNDIndex rec;
  rec.contig = contig;
  rec.evidence = &left;
  rec.partner = &right;
  // For left 501 and right 503 this gives 500. A left position of 0 wraps to the largest unsigned
  // value, so the right position wins.
  rec.pos = std::min(static_cast<uint32_t>(left.pos) - 1u, static_cast<uint32_t>(right.pos));
  rec.deferred() = 0;
  out.push_back(std::move(rec));
  return true;
}

namespace {

bool pairRegions(const PairCluster& c, bool firstRight, bool secondRight, bool insertionsOnly,
                 const PMUGroups& groups, const std::string& contig, const std::string& mateContig,
                 EvidenceMap& evidence, const ClusterPairing& lim, std::vector<BNDIndex>& insertions,
                 std::vector<BreakendPair>& breakends) {
  auto own = evidence.find(contig);
  auto mate = evidence.find(mateContig);
  if (own == evidence.end() || mate == evidence.end()) return false;
  std::vector<PointMu*> list1 =
      selectWindowEvidence(own->second, static_cast<uint32_t>(c.start), static_cast<uint32_t>(c.end), firstRight,
                           lim.margin, groups, lim.leastReadCount);
  // Without records on the first side no pair is possible, so the second scan is skipped.
  if (list1.empty()) return false;
  std::vector<PointMu*> list2 =
      selectWindowEvidence(mate->second, static_cast<uint32_t>(c.mateStart), static_cast<uint32_t>(c.mateEnd),
                           secondRight, lim.margin, groups, lim.leastReadCount);
  for (PointMu* x : list1)
    for (PointMu* y : list2) {
      if (insertionsOnly) {
        // The difference is taken in 64 bits so that it cannot overflow. A pair that is close
        // enough but fails the read count or length test does not end the search.
        if (std::llabs(static_cast<long long>(y->pos) - x->pos) <= lim.insertionDistance &&
            makeInsertionPair(*x, *y, contig, lim.insertionThreshold, insertions))
          return true;
        continue;
      }
      // A fresh pair for each attempt keeps anything a refused attempt wrote out of the output.
      BreakendPair pair;
      if (pairByOverlap(*x, *y, contig, mateContig, groups, lim.leastDistance, lim.largestDistance, pair.first,
                        pair.second, lim.leastOverlap, lim.leastSideMatch, lim.largestOffset)) {
        breakends.push_back(std::move(pair));
        return true;
      }
    }
  return false;
}

}  // namespace

bool pairClusterEvidence(const PairCluster& cluster, int32_t orientation, int32_t kind, const PMUGroups& groups,
                         const std::string& contig, const std::string& mateContig, EvidenceMap& evidence,
                         const ClusterPairing& limits, std::vector<BNDIndex>& insertions,
                         std::vector<BreakendPair>& breakends) {
  const bool right = orientation != 0;
  // Kind 1 pairs have both reads on one strand, so both regions look at the same clipped side.
  // With orientation 1, kind 1 pairs 'R' with 'R' and the other kinds pair 'R' with 'L'.
  const bool mateRight = kind == 1 ? right : !right;
  return pairRegions(cluster, right, mateRight, kind == 2, groups, contig, mateContig, evidence, limits,
                     insertions, breakends);
}

bool pairClusterInsertions(const PairCluster& cluster, int32_t orientation, const PMUGroups& groups,
                           const std::string& contig, const std::string& mateContig, EvidenceMap& evidence,
                           const ClusterPairing& limits, std::vector<BNDIndex>& insertions) {
  // Required by the shared routine but left empty, since insertion-only pairing never reaches the
  // breakend branch.
  std::vector<BreakendPair> none;
  const bool right = orientation != 0;
  return pairRegions(cluster, right, !right, true, groups, contig, mateContig, evidence, limits, insertions,
                     none);
}
