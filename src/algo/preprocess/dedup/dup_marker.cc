/*
 * Finds duplicates in one group of reads by sorting their ends so that equal ends stand together
 * and the one to keep comes last. markDup counts the reads, joins mates found within the group,
 * asks the lookup for distant mates and treats the rest as single fragments. Pairs are settled
 * before fragments, because the ends of kept pairs decide which fragments are duplicates. When a
 * fix map is given, mate fixes run before positions and scores are taken. fixMate does the fixing
 * alone, along the same pairing steps.
 */
#include "algo/preprocess/dedup/dup_marker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>

#include "algo/preprocess/dedup/optical_dups.h"
#include "algo/preprocess/dedup/score_info.h"
#include "base/profile.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

const char* recordName(const PairEnd& e) {
  return e.firstRead ? e.firstRead->name : e.secondRead ? e.secondRead->name : "";
}

// Start of the record's first end, even if only the second read is at hand: its mate position then
// stands in. This lets records with and without a local first read be ordered by the same value.
uint32_t firstStart(const PairEnd& e) {
  if (e.firstRead) return static_cast<uint32_t>(e.firstRead->pos);
  return e.secondRead ? static_cast<uint32_t>(e.secondRead->matePos) : 0;
}

// One read judged without its mate's position. The first five sort keys are library, 5' position,
// strand, mapped mate and score, which leaves the preferred read last among equal ends.
struct FragmentEnd {
  int32_t library;
  uint32_t fivePrime;
  int32_t score;
  int32_t ordinal;
  uint8_t strand;
  uint8_t duplicate;
  uint8_t hasMappedMate;
  const Read* read;
};

// Among equal ends, reads with a mapped mate sort after those without, then higher scores sort
// later. The tie-breaks are reversed so that the smallest name, or the earliest start and lowest
// ordinal, comes last and is kept.
bool compareFragmentEnds(const FragmentEnd& a, const FragmentEnd& b, bool nameOrder) {
  if (a.library != b.library) return a.library < b.library;
  if (a.fivePrime != b.fivePrime) return a.fivePrime < b.fivePrime;
  if (a.strand != b.strand) return a.strand < b.strand;
  if (a.hasMappedMate != b.hasMappedMate) return a.hasMappedMate < b.hasMappedMate;
  if (a.score != b.score) return a.score < b.score;
  if (nameOrder) return std::strcmp(a.read->name, b.read->name) > 0;
  // The read's place in record order: its start, then its place there.
  if (a.read->pos != b.read->pos) return a.read->pos > b.read->pos;
  return a.ordinal > b.ordinal;
}

// Compares the fields that comparePairEnds sorts on before the score, so members of a set are
// neighbours after sorting. A record with a missing mate lacks one position and therefore joins no
// set.
bool sameSet(const PairEnd& a, const PairEnd& b) {
  return a.library == b.library && a.mateContig == b.mateContig &&
         a.orientation == b.orientation && a.firstPosition == b.firstPosition &&
         a.secondPosition == b.secondPosition && !a.mateMissing && !b.mateMissing;
}

// Exchanges the two ends of a record (positions, reads, orientation bits).
void swapEnds(PairEnd& e) {
  std::swap(e.firstPosition, e.secondPosition);
  std::swap(e.firstRead, e.secondRead);
  // Bit 0 is the first end's strand and bit 1 the second's, so they must change places with the
  // ends: 1 (only the first reverse) becomes 2.
  e.orientation = static_cast<uint8_t>(((e.orientation & 1) << 1) | ((e.orientation >> 1) & 1));
}

uint8_t orientationOf(const Read& r) {
  return static_cast<uint8_t>(((r.flag & 0x10) ? 1 : 0) | ((r.flag & 0x20) ? 2 : 0));
}

// Owned reads whose distant mate has no score line where the line could
// change the marking: another read of the group shares the read's end
// (library, 5' position, both strands, mate contig) and its mate's start,
// so the two pairs may be duplicates, and a score file made from this input
// holds the lines of mate ends shared that way. A missing line is no sign
// of a wrong file otherwise: the reduced score file leaves out the mates
// that cannot be duplicates, also of reads whose own end is shared.
uint64_t countSuspectMissing(const std::vector<PairEnd>& pairEnds, const GroupBounds& bounds,
                             int32_t clip) {
  bool any = false;
  for (const PairEnd& e : pairEnds) any |= e.mateMissing != 0;
  if (!any) return 0;
  using Key = std::tuple<int32_t, uint32_t, uint8_t, int32_t, int32_t>;
  auto keyOf = [clip](const PairEnd& e, const Read& r) {
    return Key{e.library, getFivePrimePos(r, clip), orientationOf(r), r.mateTid, r.matePos};
  };
  std::map<Key, int> ends;
  // Reads of complete pairs count as well, because they too can show that an end is shared. A read
  // also counts itself, hence the test for more than 1 below.
  for (const PairEnd& e : pairEnds)
    for (const Read* r : {e.firstRead, e.secondRead})
      if (r) ++ends[keyOf(e, *r)];
  uint64_t suspect = 0;
  for (const PairEnd& e : pairEnds) {
    const Read* r = e.firstRead ? e.firstRead : e.secondRead;
    if (e.mateMissing && r && bounds.owns(*r) && ends[keyOf(e, *r)] > 1) ++suspect;
  }
  return suspect;
}

}  // namespace

// The order decides which pair survives: the last record of a set is kept. Scores rise, while the
// tie-breaks fall, so of two pairs with equal scores and starts 1000 and 1010, the one at 1010
// sorts first and the one at 1000 is kept. The closing name comparison settles ties that start and
// ordinal leave open.
bool comparePairEnds(const PairEnd& a, const PairEnd& b, bool nameOrder) {
  if (a.library != b.library) return a.library < b.library;
  if (a.firstPosition != b.firstPosition) return a.firstPosition < b.firstPosition;
  if (a.orientation != b.orientation) return a.orientation < b.orientation;
  if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
  if (a.secondPosition != b.secondPosition) return a.secondPosition < b.secondPosition;
  if (a.score != b.score) return a.score < b.score;
  if (nameOrder) {
    int c = std::strcmp(recordName(a), recordName(b));
    if (c != 0) return c > 0;
  }
  uint32_t sa = firstStart(a), sb = firstStart(b);
  if (sa != sb) return sa > sb;
  if (a.ordinal != b.ordinal) return a.ordinal > b.ordinal;
  return std::strcmp(recordName(a), recordName(b)) > 0;
}

// The flag separates two kinds of null: false means the mate is near and was not looked up, true
// with null means it was looked up and has no line. With a threshold of 1000, starts 5000 and 5999
// are near, while 5000 and 6000 are distant. Mates on different contigs are looked up whatever
// their positions, unless one of them has no contig.
std::pair<const MateInfo*, bool> DupMarker::lookupDistantMate(const MateInfoBase& lookup,
                                                              const Read& read) const {
  if ((read.tid == read.mateTid || read.tid < 0 || read.mateTid < 0) &&
      std::llabs(int64_t{read.pos} - read.matePos) < pairStartDistThr)
    return {nullptr, false};
  return {lookup.lookup(read), true};
}

// `counters` needs an entry for each library index in `libraryOf`, and at least one, since reads
// without a known group fall into library 0; `histograms` needs the same when pixelDistance is
// above 0. Neither is resized here.
void DupMarker::markDup(const InputHeader& header, const MateInfoBase& lookup,
                        const GroupBounds& bounds, const std::list<Read*>& reads,
                        DuplicateSet& dups, const std::vector<int32_t>& libraryOf,
                        DedupCounters& counters, int32_t pixelDistance,
                        std::vector<Histogram>& histograms, MateFixMap* fixes,
                        uint64_t* mateMissing) const {
  if (reads.empty()) return;
  static profile_counter* const markCounter = profile_get("markDup");
  static profile_counter* const pairCounter = profile_get("find_pairEnds");
  profile_timer timer(markCounter);

  // Taken from the first read for the whole group, so the reads are expected to share one contig.
  const int32_t currentContig = reads.front()->tid;
  auto libraryOfRead = [&](const Read& r) {
    const int32_t rg = r.readGroup ? r.readGroup->index : -1;
    return rg >= 0 && static_cast<size_t>(rg) < libraryOf.size() ? libraryOf[rg] : 0;
  };

  // Ordinals: a read's place among the reads that start where it starts,
  // so that ties break the same way whatever the window and shard layout.
  std::unordered_map<const Read*, int32_t> indexOf;
  indexOf.reserve(reads.size() * 2);
  {
    const std::vector<int32_t> ranks = sameStartRanks(reads);
    size_t i = 0;
    for (const Read* r : reads) indexOf.emplace(r, ranks[i++]);
  }

  // Counting, owned reads only.
  for (const Read* r : reads) {
    if (!bounds.owns(*r)) continue;
    auto& c = counters[libraryOfRead(*r)];
    ++c["reads"];
    // Counted apart from the classes below, so a read can add to this and to one of them.
    if (r->tid != r->mateTid && r->tid >= 0 && r->mateTid >= 0) ++c["chimeric_paired"];
    // The order of the tests makes the classes exclusive. Flag 0x9, a paired read with an unmapped
    // mate, fails the "paired" test and counts as unpaired.
    if (r->flag & 0x900)
      ++c["secondary_supplementary"];
    else if (r->flag & 0x4)
      ++c["unmapped"];
    else if ((r->flag & 0x9) == 0x1)
      ++c["paired"];
    else
      ++c["unpaired"];
  }

  // With fixes, unmapped reads stay in, since their mate fields need fixing too; they are dropped
  // after that. Without fixes they are left out from the start.
  const uint32_t candidateMask = fixes ? 0x900u : 0x904u;
  std::list<Read*> singles;
  for (Read* r : reads)
    if (!(r->flagWord() & candidateMask)) singles.push_back(r);
  std::list<Read*> paired;
  {
    profile_timer pairTimer(pairCounter);
    extractMatePairs(singles, paired, fixes ? 0u : 0x8u);
  }

  std::vector<PairEnd> pairEnds;
  pairEnds.reserve(paired.size() / 2 + singles.size());
  // Mates stand next to each other in `paired`, so the list is consumed two at a time and must
  // have even length.
  for (auto it = paired.begin(); it != paired.end();) {
    const Read* r1 = *it++;
    const Read* r2 = *it++;
    if (fixes) {
      fixMatePair(header, *fixes, *r1, *r2, bounds);
      // With an unmapped end there is no second position to compare. The mapped read goes on to
      // the singles loop below, which is why that loop must run after this one.
      if ((r1->flag & 0x4) || (r2->flag & 0x4)) {
        if (!(r1->flag & 0x4)) singles.push_back(const_cast<Read*>(r1));
        if (!(r2->flag & 0x4)) singles.push_back(const_cast<Read*>(r2));
        continue;
      }
    }
    const uint32_t f1 = getFivePrimePos(*r1, clip), f2 = getFivePrimePos(*r2, clip);
    // The end with the lower 5' position goes first, so pairs match whichever mate was read first;
    // equal positions keep r1 first.
    const Read* first = f1 <= f2 ? r1 : r2;
    const Read* second = first == r1 ? r2 : r1;
    PairEnd e{};
    e.library = libraryOfRead(*r1);
    e.firstRead = first;
    e.secondRead = second;
    e.firstPosition = first == r1 ? f1 : f2;
    e.secondPosition = first == r1 ? f2 : f1;
    e.mateContig = first->mateTid;
    e.score = qualityScore(const_cast<Read*>(r1)) + qualityScore(const_cast<Read*>(r2));
    e.orientation = static_cast<uint8_t>(((first->flag & 0x10) ? 1 : 0) | ((second->flag & 0x10) ? 2 : 0));
    e.ordinal = indexOf[first];
    pairEnds.push_back(e);
  }

  std::vector<const Read*> fragments;
  for (Read* r : singles) {
    // Without fixes, a set 0x8 flag is enough to treat the read as a fragment. With fixes, the
    // mate's line is consulted first.
    if (!(r->flag & 0x1) || (!fixes && (r->flag & 0x8))) {
      fragments.push_back(r);
      continue;
    }
    auto [info, asked] = lookupDistantMate(lookup, *r);
    if (!asked) {
      fragments.push_back(r);
      continue;
    }
    if (fixes) {
      // In a fixing run a distant mate without a line leaves the read a fragment, so mateMissing
      // is set only in runs without fixes.
      if (!info) {
        if (!(r->flag & 0x4)) fragments.push_back(r);
        continue;
      }
      fixFromMateInfo(header, *fixes, *r, *info, info->flag, bounds);
      if (r->flag & 0x4) continue;
      if (info->flag & 0x4) {
        fragments.push_back(r);
        continue;
      }
    }
    PairEnd e{};
    e.library = libraryOfRead(*r);
    e.firstRead = r;
    e.mateContig = r->mateTid;
    e.firstPosition = getFivePrimePos(*r, clip);
    e.orientation = orientationOf(*r);
    e.ordinal = indexOf[r];
    if (!info) {
      e.mateMissing = 1;
      e.score = qualityScore(r);
      // On the later contig the mate's end is the first one. The mate's 5' position and ordinal
      // are unknown, so they stay 0, and the read moves to the second end.
      if (currentContig > e.mateContig) {
        swapEnds(e);
        e.ordinal = 0;
      }
      pairEnds.push_back(e);
      continue;
    }
    // With clipping the stored 5' position is used. Otherwise a forward mate's 5' end is its start
    // and a reverse mate's is its last base: for start 100 and end 200 that is 199.
    e.secondPosition = clip ? static_cast<uint32_t>(info->fivePrime)
                            : static_cast<uint32_t>((r->flag & 0x20) ? info->end - 1 : r->matePos);
    if (currentContig > e.mateContig ||
        (currentContig == e.mateContig && e.firstPosition > e.secondPosition)) {
      swapEnds(e);
      // The ordinal belongs to the read at the first end, which is now the mate.
      e.ordinal = info->ordinal;
    }
    e.score = qualityScore(r) + info->score;
    pairEnds.push_back(e);
  }

  const bool byName = nameOrder != 0;
  std::sort(pairEnds.begin(), pairEnds.end(),
            [byName](const PairEnd& a, const PairEnd& b) { return comparePairEnds(a, b, byName); });
  // Each record says whether the next one is in its set. The last record keeps the 0 it was
  // created with, which stops the scan below at the end of the vector.
  for (size_t i = 0; i + 1 < pairEnds.size(); ++i)
    pairEnds[i].continued = sameSet(pairEnds[i], pairEnds[i + 1]) ? 1 : 0;

  if (mateMissing) *mateMissing += countSuspectMissing(pairEnds, bounds, clip);

  std::vector<int64_t> optical(counters.size(), 0);
  std::vector<std::set<std::pair<uint32_t, int>>> endPositions(counters.size());
  std::vector<ReadPairRef> setReads;
  for (size_t start = 0; start < pairEnds.size();) {
    size_t stop = start;
    while (pairEnds[stop].continued) ++stop;  // the last record has continued clear
    const size_t count = stop - start + 1;
    if (count >= 2 && pixelDistance > 0) {
      setReads.clear();
      for (size_t i = start; i <= stop; ++i)
        setReads.push_back({pairEnds[i].firstRead, pairEnds[i].secondRead});
      // For a distant pair one of the two read pointers is null. The result is added to the
      // library's total, while the histogram gets one entry per set with at least one optical
      // duplicate.
      const int32_t n = countOpticalDups(setReads.data(), static_cast<int32_t>(count), bounds,
                                         pixelDistance);
      const int32_t lib = pairEnds[start].library;
      optical[lib] += n;
      if (n > 0) histograms[lib].add(n);
    }
    // All records but the last are duplicates: with scores 300, 450 and 600, the reads of the
    // first two are inserted and the 600 is kept.
    for (size_t i = start; i < stop; ++i) {
      if (pairEnds[i].firstRead) dups.insert(pairEnds[i].firstRead);
      if (pairEnds[i].secondRead) dups.insert(pairEnds[i].secondRead);
    }
    // The kept record alone is enough here, because the others in its set have the same positions
    // and strands.
    const PairEnd& kept = pairEnds[stop];
    if (kept.firstRead)
      endPositions[kept.library].emplace(kept.firstPosition, kept.orientation & 1);
    if (kept.secondRead)
      endPositions[kept.library].emplace(kept.secondPosition, (kept.orientation >> 1) & 1);
    start = stop + 1;
  }
  for (size_t lib = 0; lib < counters.size(); ++lib) counters[lib]["optical_dup"] += optical[lib];

  std::vector<FragmentEnd> fragmentEnds;
  fragmentEnds.reserve(fragments.size());
  for (const Read* r : fragments) {
    const int32_t lib = libraryOfRead(*r);
    const uint32_t five = getFivePrimePos(*r, clip);
    const int strand = (r->flag & 0x10) ? 1 : 0;
    const bool mateMapped = r->getMateContigName() && !(r->flag & 0x8);
    // A fragment without a mapped mate loses to a pair at the same end whatever its score, and
    // takes no part in the comparison below.
    if (!mateMapped && endPositions[lib].count({five, strand})) {
      dups.insert(r);
      continue;
    }
    fragmentEnds.push_back(FragmentEnd{lib, five, qualityScore(const_cast<Read*>(r)), indexOf[r],
                                       static_cast<uint8_t>(strand), 0,
                                       static_cast<uint8_t>(mateMapped ? 1 : 0), r});
  }
  std::sort(fragmentEnds.begin(), fragmentEnds.end(),
            [byName](const FragmentEnd& a, const FragmentEnd& b) {
              return compareFragmentEnds(a, b, byName);
            });
  // Looking at the next entry is enough, since the one to keep sorts last. At one end, two reads
  // without a mapped mate and scores 200 and 300 are both marked if a read with a mapped mate
  // follows, even one scoring 100. Reads with a mapped mate are not marked here.
  for (size_t i = 0; i + 1 < fragmentEnds.size(); ++i) {
    const FragmentEnd& a = fragmentEnds[i];
    const FragmentEnd& b = fragmentEnds[i + 1];
    if (a.library == b.library && a.fivePrime == b.fivePrime && a.strand == b.strand &&
        !a.hasMappedMate)
      fragmentEnds[i].duplicate = 1;
  }
  for (const FragmentEnd& f : fragmentEnds)
    if (f.duplicate) dups.insert(f.read);
}

void DupMarker::fixMate(const InputHeader& header, const MateInfoBase& lookup,
                        const GroupBounds& bounds, const std::list<Read*>& reads,
                        MateFixMap& fixes) const {
  if (reads.empty()) return;
  static profile_counter* const fixCounter = profile_get("fixMate");
  static profile_counter* const pairCounter = profile_get("find_pairEnds");
  profile_timer timer(fixCounter);
  std::list<Read*> work;
  // Secondary and supplementary records are left out so that they are not taken for a read's mate;
  // unmapped reads stay.
  for (Read* r : reads)
    if (!(r->flag & 0x900)) work.push_back(r);
  std::list<Read*> pairs;
  {
    profile_timer pairTimer(pairCounter);
    extractMatePairs(work, pairs, 0);
  }
  for (auto it = pairs.begin(); it != pairs.end();) {
    const Read* r1 = *it++;
    const Read* r2 = *it++;
    fixMatePair(header, fixes, *r1, *r2, bounds);
  }
  for (const Read* r : work) {
    if (!bounds.owns(*r)) continue;
    // Null covers both a near mate and a distant one without a line; in either case the read gets
    // no fix here.
    if (const MateInfo* info = lookupDistantMate(lookup, *r).first)
      fixFromMateInfo(header, fixes, *r, *info, info->flag, bounds);
  }
}
