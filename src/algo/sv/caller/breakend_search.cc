/*
 * Turns clipped-read evidence into breakend pairs and insertions, scores them and writes the
 * calls. prepareBreakends must run before either breakend search, because both read the joined
 * sequences, anchors and lowSupport flags it stores in the records. The searches only fill maps
 * whose entries refer back to the evidence records, so the evidence has to stay in place until
 * resolution. The resolve functions walk those maps in order, skip records already spent according
 * to the shared groups, and spend the evidence of each pair they call. An earlier entry can
 * therefore take a record away from a later one, which makes the map order part of the result.
 */
#include "algo/sv/caller/breakend_search.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "algo/sv/caller/breakend_pairing.h"
#include "algo/sv/caller/evidence_reads.h"
#include "algo/sv/caller/evidence_selection.h"
#include "algo/sv/caller/junction.h"
#include "algo/sv/caller/sv_vcf.h"
#include "base/coop.h"

namespace {

// Stands in for a distance that cannot be measured, such as between ends on different contigs, and
// for the tumour term when no reads are fetched.
constexpr int64_t kFarAway = 2147483647;

// A seed reads the strand opposite to its own anchor: prepareBreakends cuts an 'L' anchor from
// joined and an 'R' anchor from joinedRc, while here 'L' takes joinedRc and 'R' takes joined. The
// result refers into the record, so it lasts only as long as the record is unchanged.
const std::string& seedSequence(const PointMu& r) { return r.side == 'L' ? r.joinedRc : r.joined; }

}  // namespace

// For sides 'L' and 'R' alike, the strand chosen for the anchor starts with the clipped bases: alt
// + ref directly, or the reverse complement of ref + alt. The junction is thus at offset
// alt.size() in both cases, and one offset formula serves both.
void prepareBreakends(EvidenceMap& evidence, int32_t minReadSupport, int32_t minMatchLen, int32_t k) {
  for (auto& [contig, records] : evidence) {
    for (PointMu& r : records) {
      r.joined = r.side == 'L' ? r.alt + r.ref : r.ref + r.alt;
      r.joinedRc = reverseComplement(r.joined);
      const std::string& s = r.side == 'R' ? r.joinedRc : r.joined;
      const int64_t len = static_cast<int64_t>(s.size());
      const int64_t alt = static_cast<int64_t>(r.alt.size());
      // Requires at least 10 clipped bases and at least 10 reference bases, since len is the sum
      // of both. Setting lowSupport keeps the record from being a candidate partner; the seed
      // checks in the searches do not read that flag.
      if (len < minMatchLen || alt <= 9 || len < alt + 10) {
        r.anchorOffset = -1;
        r.lowSupport = true;
        r.anchorSeq.clear();
        continue;
      }
      // Support has to exceed the minimum: with minReadSupport 3, a record of 3 reads is low and
      // one of 4 is not.
      r.lowSupport = minReadSupport >= r.readCount;
      // Centres the anchor on the junction: with 30 clipped bases and k = 20 it starts at 20 and
      // covers 20 to 39, ten bases on each side.
      r.anchorOffset = static_cast<int32_t>(alt - k / 2);
      // A clip shorter than k / 2 gives a negative offset, for example 10 - 30 / 2 = -5, and then
      // an empty anchor, which AnchorIndex leaves out.
      r.anchorSeq = r.anchorOffset >= 0 ? s.substr(static_cast<size_t>(r.anchorOffset), static_cast<size_t>(k)) : "";
    }
  }
}

bool searchBreakend(EvidenceMap& evidence, EvidenceMap::iterator contig, size_t index, const PMUGroups& groups,
                    const BreakendSearch& search, BreakendPair& pair) {
  PointMu& s = contig->second[index];
  const std::string& seed = seedSequence(s);
  if (!isActive(s, groups) || s.readCount <= search.minReadSupport ||
      static_cast<int64_t>(seed.size()) < search.minMatchLen)
    return false;
  const KmerPositions kmers = buildKmerIndex(seed, search.k);
  // The larger of the clip length and minMatchLen: with a minimum of 20, a clip of 35 gives 35 and
  // a clip of 12 gives 20.
  const int64_t minTotal = std::max<int64_t>(static_cast<int64_t>(s.alt.size()), search.minMatchLen);
  const bool leftClipped = s.side == 'L';
  const int64_t refLength = static_cast<int64_t>(s.ref.size());
  size_t from = index + 1;
  // Only the seed's own contig starts behind the seed; the loop step resets from to 0 for later
  // contigs. Each pair of records is therefore tried from its earlier member only.
  for (auto c = contig; c != evidence.end(); ++c, from = 0) {
    std::vector<PointMu>& records = c->second;
    for (size_t j = from; j < records.size(); ++j) {
      PointMu& t = records[j];
      if (t.lowSupport) continue;
      if (pairBySeed(kmers, s, t, contig->first, c->first, leftClipped, seed, search.minSvSize,
                     search.distanceLimit, pair.first, pair.second, minTotal, search.minSide, search.k, refLength))
        return true;
    }
  }
  return false;
}

namespace {

// The candidates of the search by anchor: a candidate can pair with a seed
// only when its anchor is one of the seed's k-mers (pairBySeed looks it up
// there first), so a seed tests just the candidates its k-mers name, in
// scan order, instead of every later record; the first that pairs is the
// one the full scan would find.
class AnchorIndex {
 public:
  // Names a record by contig node and index, because searchBreakends needs both as keys when it
  // stores the pair.
  struct Seed {
    EvidenceMap::iterator contig;
    size_t index;
  };

  // Numbers all records in the order searchBreakend scans them; if the first contig has 3 records,
  // record 0 of the second gets rank 3. Records without a usable anchor still get a rank, since
  // they may be seeds.
  explicit AnchorIndex(EvidenceMap& evidence) {
    for (auto c = evidence.begin(); c != evidence.end(); ++c)
      for (size_t i = 0; i < c->second.size(); ++i) {
        const PointMu& r = c->second[i];
        // The rank is the size of seeds_ before the record is appended, so this must precede the
        // push_back below. Ranks are added in rising order, which leaves every list sorted for the
        // upper_bound in search.
        if (!r.lowSupport && !r.anchorSeq.empty()) byAnchor_[r.anchorSeq].push_back(static_cast<uint32_t>(seeds_.size()));
        seeds_.push_back({c, i});
      }
  }
  const std::vector<Seed>& seeds() const { return seeds_; }

  // searchBreakend for seed `rank`.
  bool search(uint32_t rank, const PMUGroups& groups, const BreakendSearch& search, BreakendPair& pair) const {
    const Seed& seed = seeds_[rank];
    PointMu& s = seed.contig->second[seed.index];
    const std::string& seq = seedSequence(s);
    if (!isActive(s, groups) || s.readCount <= search.minReadSupport ||
        static_cast<int64_t>(seq.size()) < search.minMatchLen)
      return false;
    const KmerPositions kmers = buildKmerIndex(seq, search.k);
    std::vector<uint32_t> candidates;
    for (const auto& [kmer, positions] : kmers) {
      auto it = byAnchor_.find(kmer);
      if (it == byAnchor_.end()) continue;
      const std::vector<uint32_t>& ranks = it->second;
      // Keeps only records after the seed: for ranks 2, 5, 9 and seed 5, just 9 is added.
      candidates.insert(candidates.end(), std::upper_bound(ranks.begin(), ranks.end(), rank), ranks.end());
    }
    // The candidates were gathered k-mer by k-mer, not in scan order. Sorting restores that order,
    // which decides the result because the first candidate that pairs wins.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const int64_t minTotal = std::max<int64_t>(static_cast<int64_t>(s.alt.size()), search.minMatchLen);
    const int64_t refLength = static_cast<int64_t>(s.ref.size());
    for (uint32_t c : candidates) {
      const Seed& t = seeds_[c];
      if (pairBySeed(kmers, s, t.contig->second[t.index], seed.contig->first, t.contig->first, s.side == 'L', seq,
                     search.minSvSize, search.distanceLimit, pair.first, pair.second, minTotal, search.minSide,
                     search.k, refLength))
        return true;
    }
    return false;
  }

 private:
  // Rank to record; a rank is an index into this vector.
  std::vector<Seed> seeds_;
  // Anchor sequence to the rising ranks of the records that share it.
  std::unordered_map<std::string, std::vector<uint32_t>> byAnchor_;
};

}  // namespace

// The index is complete before any task starts, and each task appends only to its own slot of
// found, so the tasks need no lock for their results.
void searchBreakends(EvidenceMap& evidence, const PMUGroups& groups, const BreakendSearch& search,
                     thread_coop* pool, BreakendPairMap& pairs,
                     const std::function<void(const std::string&, size_t)>& progress) {
  // Every record is one seed; runs of seeds are pool tasks, and each run
  // keeps its pairs apart until all are done, so the map is filled in seed
  // order whatever the threads do.
  if (progress)
    for (const auto& [contig, records] : evidence) progress(contig, records.size());
  const AnchorIndex index(evidence);
  const auto& seeds = index.seeds();
  constexpr size_t kRun = 64;
  // Rounds up so that a partial last run has a slot: 130 seeds give 193 / 64 = 3 runs.
  const size_t runs = (seeds.size() + kRun - 1) / kRun;
  std::vector<std::vector<std::pair<size_t, BreakendPair>>> found(runs);
  coop_task_group group(pool);
  group.parallel_chunks(seeds.size(), kRun, [&](size_t first, size_t end) {
    // Relies on chunks starting at multiples of kRun; a chunk starting at seed 128 owns slot 2.
    auto& out = found[first / kRun];
    for (size_t i = first; i < end; ++i) {
      BreakendPair pair;
      if (index.search(static_cast<uint32_t>(i), groups, search, pair)) out.emplace_back(i, std::move(pair));
    }
  });
  for (auto& run : found)
    for (auto& [i, pair] : run)
      pairs[seeds[i].contig->first][static_cast<uint32_t>(seeds[i].index)].push_back(std::move(pair));
}

bool breakendPairIsFar(const BreakendPair& pair, const SVParam& params) {
  const PointMu& ea = *pair.first.evidence;
  const PointMu& eb = *pair.second.evidence;
  // True when both ends are clipped on the same side, as well as for different contigs; past this
  // line one end is 'L' and the other is not.
  if (pair.first.contig != pair.second.contig || (ea.side == 'L') != (eb.side == 'R')) return true;
  // Widened to 64 bits before subtracting, so that d can be negative whatever the order of the
  // positions.
  const int64_t d = ea.side == 'L' ? int64_t{ea.pos} - eb.pos : int64_t{eb.pos} - ea.pos;
  // The sign of d selects the one limit that is tested. With MaxGap 500 and isize_margin 100, d =
  // 600 is near and 601 is far; a negative d is held against the lower limit alone.
  if (d >= 0) return d > int64_t{params.MaxGap} + params.isize_margin;
  return d < int64_t{params.MinGap} - params.isize_margin;
}

// Divides as doubles, keeping the fraction: a total of 150 over 4 reads gives 37.5.
double evidenceMeanMapq(const PointMu& e) {
  return static_cast<double>(static_cast<uint32_t>(e.totalMapq)) /
         static_cast<double>(static_cast<uint32_t>(e.readCount));
}

// Where both ends have a value, the smaller one is scored, so a strong end cannot make up for a
// weak one. Term 5 gets a constant here, whereas insertionScore gives it a real distance argument.
// Only term 8 is divided by 10, not the sum.
double breakendScore(const SVScoreModel& model, const BreakendPair& pair, size_t normalReads,
                     double tumourTerm) {
  const BNDIndex& A = pair.first;
  const BNDIndex& B = pair.second;
  const PointMu& ea = *A.evidence;
  const PointMu& eb = *B.evidence;
  // Positions 1000 and 1500 on one contig give 500, which term 6 receives as -500.
  const double distance = A.contig == B.contig
                              ? static_cast<double>(std::llabs(int64_t{A.pos} - int64_t{B.pos}))
                              : static_cast<double>(kFarAway);
  const double score =
      model.term(0, std::min(evidenceMeanMapq(ea), evidenceMeanMapq(eb))) +
      model.term(1, static_cast<double>(std::min(ea.ref.size(), eb.ref.size()))) +
      model.term(2, static_cast<double>(std::min(A.matchLen, B.matchLen))) +
      model.term(3, static_cast<double>(normalReads)) + model.term(4, tumourTerm) +
      model.term(5, -static_cast<double>(kFarAway)) + model.term(6, -distance) +
      model.term(7, static_cast<double>(std::min(ea.readCount, eb.readCount))) + model.term(8, A.offset) / 10.0;
  return std::max(score, 0.0);
}

void resolveBreakends(BreakendPairMap& pairs, const SVParam& params, const BreakendResolveMode& mode,
                      const PairReadsFetch& fetch, SvResolveState& state) {
  for (auto& [contig, byKey] : pairs) {
    for (auto& [key, list] : byKey) {
      for (BreakendPair& pair : list) {
        BNDIndex& A = pair.first;
        BNDIndex& B = pair.second;
        PointMu& ea = *A.evidence;
        PointMu& eb = *B.evidence;
        // Checked for each pair, because a pair resolved earlier in this same loop may have spent
        // either record.
        if (!isActive(ea, state.groups) || !isActive(eb, state.groups)) continue;
        const bool far = breakendPairIsFar(pair, params);
        EvidenceReads reads;
        // Without a fetch both name lists stay empty, so tumour is 0: near pairs go on to be
        // written, far ones are dropped below.
        if (mode.fetchReads && fetch) fetch(pair, ea.side == eb.side ? 1 : 0, reads);
        const size_t tumour = reads.names[1].size();
        if (far) {
          if (mode.storeSupport) {
            A.pairSupport = static_cast<int32_t>(tumour);
            B.pairSupport = static_cast<int32_t>(tumour);
          }
          // Leaves before the deactivation, so the evidence remains available to later pairs; the
          // support count has already been stored, even when it is 0.
          if (tumour == 0) continue;
        }
        deactivate(ea, state.groups);
        deactivate(eb, state.groups);
        markReadsUsed(reads.names[1], state.usedReads);
        const double score = breakendScore(state.model, pair, reads.names[0].size(),
                                           mode.fetchReads ? static_cast<double>(tumour) : double{kFarAway});
        // Side slot 0 collects 'L' ends and slot 1 the others, the layout
        // distancesToConfirmedBreakends reads.
        if (mode.recordConfirmed && far && svQual(score) > 29) {
          state.confirmed.sides[ea.side == 'L' ? 0 : 1][A.contig][A.pos] += 1;
          state.confirmed.sides[eb.side == 'L' ? 0 : 1][B.contig][B.pos] += 1;
        }
        BreakendEnd a{A.contig, static_cast<int32_t>(A.pos), A.insertSeq, 'N', ea.readCount, ea.depth};
        BreakendEnd b{B.contig, static_cast<int32_t>(B.pos), B.insertSeq, 'N', eb.readCount, eb.depth};
        // The fallback takes the reference base touching the junction: the first of ref for a left
        // clip, where joined is alt + ref, and the last for a right clip. An empty ref is never
        // indexed.
        if (!fetchReferenceBase(state.reference, a.contig, a.pos, a.base) && !ea.ref.empty())
          a.base = ea.side == 'L' ? ea.ref.front() : ea.ref.back();
        if (!fetchReferenceBase(state.reference, b.contig, b.pos, b.base) && !eb.ref.empty())
          b.base = eb.side == 'R' ? eb.ref.back() : eb.ref.front();
        // The two flags test for different letters, so they are equal for ends of opposite sides
        // and differ for ends of the same side.
        writeBreakendLines(state.sink, a, b, ea.side == 'L', eb.side == 'R', score, 30.0, state.counters);
      }
    }
  }
}

// Each side counts with the larger of its distance term and its read-pair term, and the sum then
// takes the smaller of the two sides. One well-supported side is thus not enough.
double insertionScore(const SVScoreModel& model, const uint64_t normal[2], const uint64_t tumour[2],
                      const uint64_t distance[2], double m, double r, double a, double c, double s) {
  auto side = [&](int i) {
    const double near = model.term(5, -static_cast<double>(static_cast<int64_t>(distance[i])));
    // Integer division, so pairs count in whole tens: 27 gives 2 and 9 gives 0.
    const double pairs = model.term(4, static_cast<double>(tumour[i] / 10));
    return std::max(near, pairs);
  };
  // Term 3 is applied to each side's normal count separately, not to their total. Clip length goes
  // to term 9.
  const double score = model.term(0, m) + model.term(1, r) + model.term(9, a) +
                       model.term(3, static_cast<double>(normal[0])) + model.term(3, static_cast<double>(normal[1])) +
                       std::min(side(1), side(0)) + model.term(7, c) + model.term(8, s) / 10.0;
  return std::max(score, 0.0);
}

// Expects l to be the left-clipped record: its first ref base then lies next to the clip and can
// replace a failed reference lookup.
void writeInsertionCall(SvResolveState& state, const std::string& contig, uint32_t pos, const PointMu& l,
                        const PointMu& r, double score) {
  char base = 'N';
  if (!fetchReferenceBase(state.reference, contig, static_cast<int32_t>(pos), base))
    base = l.ref.empty() ? 'N' : l.ref.front();
  writeInsertionRecord(state.sink, l.alt.empty() ? 'N' : l.alt.front(), contig, static_cast<int32_t>(pos), base,
                       l.readCount, score, 30.0, l.depth, r.readCount, r.depth, state.counters);
}

namespace {

// Score inputs shared by every insertion scorer: m, r, a, c, s.
struct InsertionShape {
  // From insertionShape: the lower mean mapping quality, the shorter ref, the shorter alt, the
  // lower read count and the distance between the positions. The order must match its braced
  // return list.
  double m, r, a, c, s;
};
InsertionShape insertionShape(const PointMu& l, const PointMu& r) {
  return {std::min(evidenceMeanMapq(l), evidenceMeanMapq(r)),
          static_cast<double>(std::min(l.ref.size(), r.ref.size())),
          static_cast<double>(std::min(l.alt.size(), r.alt.size())),
          static_cast<double>(std::min(l.readCount, r.readCount)),
          static_cast<double>(std::llabs(int64_t{l.pos} - int64_t{r.pos}))};
}

}  // namespace

double insertionScoreOf(const SVScoreModel& model, const PointMu& l, const PointMu& r, const uint64_t normal[2],
                        const uint64_t tumour[2], const uint64_t distance[2]) {
  const InsertionShape x = insertionShape(l, r);
  return insertionScore(model, normal, tumour, distance, x.m, x.r, x.a, x.c, x.s);
}

void findInsertions(EvidenceMap& evidence, const PMUGroups& groups, int32_t minReadSupport,
                    InsertionMap& insertions) {
  for (auto& [contig, records] : evidence) {
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty contig.
    for (size_t i = 0; i + 1 < records.size(); ++i) {
      PointMu& a = records[i];
      PointMu& b = records[i + 1];
      // Takes b.pos - a.pos without an absolute value, so it expects the records in rising
      // position. A gap of 10 passes, 11 does not.
      if (!isActive(a, groups) || !isActive(b, groups) || a.side == b.side || b.pos - a.pos > 10) continue;
      std::vector<BNDIndex> made;
      // Nothing is deactivated here, so a record can appear in two entries, with its left and its
      // right neighbour; resolveInsertions lets the first one called keep it.
      if (makeInsertionPair(a, b, contig, minReadSupport, made))
        for (BNDIndex& x : made) insertions[contig][static_cast<uint32_t>(i)].push_back(std::move(x));
    }
  }
}

void resolveInsertions(InsertionMap& insertions, int32_t minReadPairSupport, const InsertionReadsFetch& fetch,
                       SvResolveState& state) {
  for (auto& [contig, byKey] : insertions) {
    for (auto& [key, list] : byKey) {
      for (BNDIndex& p : list) {
        PointMu& l = *p.evidence;
        PointMu& r = *p.partner;
        if (!isActive(l, state.groups) || !isActive(r, state.groups)) continue;
        EvidenceReads el, er;
        if (fetch) {
          fetch(p, l, el);
          fetch(p, r, er);
        }
        // Counts normal reads over both ends together: one in total is tolerated, one at each end
        // is not. The entry's counts and deferred mark stay as they were.
        if (el.names[0].size() + er.names[0].size() > 1) continue;
        const auto pl = static_cast<int32_t>(el.names[1].size());
        const auto pr = static_cast<int32_t>(er.names[1].size());
        p.leftPairs = pl;
        p.rightPairs = pr;
        // Each side must reach the minimum by itself: with 5 required, 9 and 4 is deferred. Its
        // evidence stays active.
        if (pl < minReadPairSupport || pr < minReadPairSupport) {
          p.deferred() = 1;
          continue;
        }
        // Clears a mark that an earlier pass may have left.
        p.deferred() = 0;
        deactivate(l, state.groups);
        deactivate(r, state.groups);
        markReadsUsed(el.names[1], state.usedReads);
        markReadsUsed(er.names[1], state.usedReads);
        // Index 0 is the right record and index 1 the left one; tumour uses the same order, as
        // insertionScore combines the arrays by index.
        const uint64_t normal[2] = {er.names[0].size(), el.names[0].size()};
        const uint64_t tumour[2] = {er.names[1].size(), el.names[1].size()};
        // No confirmed breakend is looked up here, so both sides get the far-away distance.
        const uint64_t distance[2] = {kFarAway, kFarAway};
        const double score = insertionScoreOf(state.model, l, r, normal, tumour, distance);
        // Both ends are recorded at the insertion's one position, each under its own side.
        if (svQual(score) > 29) {
          state.confirmed.sides[l.side == 'L' ? 0 : 1][p.contig][p.pos] += 1;
          state.confirmed.sides[r.side == 'L' ? 0 : 1][p.contig][p.pos] += 1;
        }
        writeInsertionCall(state, p.contig, p.pos, l, r, score);
      }
    }
  }
}
