/*
 * Finds the stretches of reference where reads are worth realigning, from known variants and from
 * the indels in the reads themselves. For each stretch, scan lays out one TargetLocus per
 * position, lets markKnown and then markRead flag them, and walks them from left to right, turning
 * flagged loci into TargetEvents that are appended to the pending list or merged into its last
 * entry. beginShard has to come first for each shard. wantsScan and scan share intervalIndex_,
 * which only moves forward in between, so ranges must be scanned in increasing order.
 */
#include "algo/preprocess/realign/realign_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "algo/preprocess/realign/consensus.h"
#include "base/message.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_line.h"

// The event span stays at -1 unless the locus has an indel; a point alone is only remembered in
// pointEvents, and merge may turn it into a span later.
TargetEvent::TargetEvent(const char* c, int32_t lstart, int32_t lstop, int32_t far, int32_t t)
    : contig(c), locusStart(lstart), locusStop(lstop), furthest(far), type(t) {
  const bool indel = t & kEventIndel;
  eventStart = indel ? lstart : -1;
  eventStop = indel ? lstop : -1;
  if (t & kEventPoint) pointEvents.push_back(lstart);
}

// Expects `other` to be a single-locus event further right, as scan makes them. An indel keeps the
// first start and takes over the newer stop and reach.
void TargetEvent::merge(const TargetEvent& other) {
  if (other.type & kEventIndel) {
    if (eventStart == -1) eventStart = other.eventStart;
    eventStop = other.eventStop;
    furthest = other.furthest;
  }
  if (other.type & kEventPoint) {
    const int32_t p = other.pointEvents.front();
    // Two points at most 9 bases apart form a span of their own: 100 and 107 give start 100 and
    // stop 107, while 100 and 112 are only recorded and do not extend the reach. The indel part
    // has run before this, so for a point at 100 followed by an indel and point at 105, the start
    // is first set to 105 and then lowered to 100.
    if (!pointEvents.empty() && p - pointEvents.back() <= 9) {
      const int32_t last = pointEvents.back();
      furthest = other.furthest;
      eventStop = std::max(eventStop, p);
      eventStart = eventStart == -1 ? last : std::min(eventStart, last);
    }
    pointEvents.push_back(p);
  }
}

// Returns 5 for symbolic, breakend or otherwise unusable alleles, 3 when the lengths differ, 1 for
// a single-base change and 2 for a longer change of equal length. The tests for 5 must come first,
// or "<DEL>" would pass as a length change.
int knownAlleleType(size_t refLength, std::string_view alt) {
  if (alt.size() > 2 && alt.front() == '<' && alt.back() == '>') return 5;
  if (alt.size() == 1 && static_cast<unsigned char>(alt[0]) < 32) return 5;
  if (!alt.empty() && (alt.front() == '.' || alt.back() == '.' ||
                       alt.find_first_of("[]") != std::string_view::npos))
    return 5;
  if (alt.size() != refLength) return 3;
  return refLength == 1 ? 1 : 2;
}

// Returns the type the alternates share, or 4 when they differ: reference A with T and G gives 1,
// with T and AT gives 4. A site without alternates counts as 3.
int knownSiteType(size_t refLength, const std::vector<std::string_view>& alts) {
  if (alts.empty()) return 3;
  const int first = knownAlleleType(refLength, alts.front());
  for (size_t i = 1; i < alts.size(); ++i)
    if (knownAlleleType(refLength, alts[i]) != first) return 4;
  return first;
}

// Keeps the pointer to the intervals rather than a copy, so the list must outlive the shard's
// scans. Resetting the index is what allows positions to start low again.
void TargetFinder::beginShard(const char* contig, bool restricted,
                              const std::vector<Interval>* intervals, int64_t shardBegin,
                              int64_t shardEnd) {
  contig_ = contig;
  restricted_ = restricted;
  intervals_ = intervals;
  intervalIndex_ = 0;
  shardBegin_ = shardBegin;
  shardEnd_ = shardEnd;
}

// Intervals are half-open and must be sorted. With 100-200 and 300-400, a query for 200 to 300
// skips the first, finds that the second starts too late and returns false. Restricted without a
// list means nothing is scanned.
bool TargetFinder::wantsScan(int32_t start, int32_t end) {
  if (end <= start) return false;
  if (!restricted_) return true;
  if (!intervals_) return false;
  const std::vector<Interval>& list = *intervals_;
  while (intervalIndex_ < list.size() && list[intervalIndex_].end <= static_cast<uint32_t>(start))
    ++intervalIndex_;
  return intervalIndex_ < list.size() && list[intervalIndex_].start < static_cast<uint32_t>(end);
}

// Flags the loci one known variant covers within the window. It assigns `furthest` outright
// instead of taking the maximum, which is why scan runs it before markRead.
void TargetFinder::markKnown(int32_t start, int32_t end, const VCFLine& line) {
  const int debug = realignDebugLevel();
  const char* id = line.column(0);
  const std::string_view ref = line.column(1), altText = line.column(2);
  const int32_t pos = static_cast<int32_t>(line.pos);
  const int32_t r = static_cast<int32_t>(ref.size());
  if (r == 1 && altText.size() == 1) {
    TargetLocus& l = locus(pos);
    l.flags |= kLocusPoint;
    // A point alone sets no reach; unless reads supply one, scan passes over a locus whose
    // `furthest` is still -1.
    if (l.flags & kLocusIndel) l.furthest = pos + 1;
    if ((debug & 0x10) && traced(pos)) print_message("locus:%d set point event by event %s\n", pos + 1, id);
    return;
  }
  std::vector<std::string_view> alts;
  for (size_t at = 0;;) {
    const size_t comma = altText.find(',', at);
    alts.push_back(altText.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  const int type = knownSiteType(ref.size(), alts);
  if (type == 5) return;
  // A single insertion after one reference base marks only that base, with the insertion flag that
  // makes scan stretch the locus by one. Sites with several insertions go through the loop below
  // and get no insertion flag.
  if (type == 3 && r == 1 && alts.size() == 1 && pos >= start) {
    TargetLocus& l = locus(pos);
    l.flags |= kLocusIndel | kLocusInsertion;
    l.furthest = pos + 1;
    if ((debug & 0x10) && traced(pos))
      print_message("locus:%d set insert by event %s farestPos=%d\n", pos + 1, id, l.furthest);
    return;
  }
  // Covers every base of the reference allele, anchor included, cut to the window: a deletion with
  // reference ACGT at 100 flags 100 to 103 with a reach of 104. Equal-length changes of several
  // bases (type 2) set no flag and only update the reach of loci already marked as indels.
  for (int32_t k = 0; k < r; ++k) {
    const int32_t at = pos + k;
    if (at < start) continue;
    if (at >= end) break;
    TargetLocus& l = locus(at);
    if (type == 2) {
      if (l.flags & kLocusIndel) l.furthest = pos + r;
      continue;
    }
    if (type == 1 || type == 4) {
      l.flags |= kLocusPoint;
      if (type == 1 && (l.flags & kLocusIndel)) l.furthest = at + 1;
      if ((debug & 0x10) && traced(at)) print_message("locus:%d set by event %s farestPos=%d\n", at + 1, id, l.furthest);
    }
    if (type == 3 || type == 4) {
      l.flags |= kLocusIndel;
      l.furthest = pos + r;
      if ((debug & 0x10) && traced(at))
        print_message("locus:%d set indel by event %s farestPos=%d\n", at + 1, id, l.furthest);
    }
  }
}

// Flags the loci where this read has a deletion or insertion and raises `furthest` to the read's
// end wherever it has aligned bases. It never sets the point flag, so points come from known
// variants alone.
void TargetFinder::markRead(int32_t start, int32_t end, const Read& read) {
  const int debug = realignDebugLevel();
  ReadBlockIter it;
  read.initBlocks(it, static_cast<uint32_t>(start), static_cast<uint32_t>(end), 1 | 2 | 4);
  // A short insert: the bases beyond the mate's end are adapter.
  const uint16_t f = read.flag;
  const bool opposite = ((f & kBamFlagReverse) != 0) != ((f & kBamFlagMateReverse) != 0);
  // For a forward read at 1000 with insert size 60, bases from 1060 on are cut off; a reverse read
  // loses those before its mate's start. Negative sizes pass the limit of 100 whatever their
  // length, but a mate far to the left then leaves winBegin unchanged.
  if (read.insertSize != 0 && read.insertSize <= 100 &&
      (f & (kBamFlagPaired | kBamFlagUnmapped | kBamFlagMateUnmapped)) == kBamFlagPaired && opposite) {
    if (f & kBamFlagReverse) {
      if (read.matePos + 1 < read.end) it.winBegin = std::max(it.winBegin, read.matePos);
    } else if (int64_t{read.pos} <= int64_t{read.matePos} + read.insertSize) {
      const int64_t limit = int64_t{read.pos} + std::abs(read.insertSize);
      if (limit < it.winEnd) it.winEnd = static_cast<int32_t>(limit);
    }
  }
  while (read.nextBlock(it)) {
    const int32_t bs = it.refBegin, be = it.refEnd;
    if (be <= start || bs >= end) continue;
    if (it.kind == 4) {
      for (int32_t at = bs; at < be; ++at) {
        TargetLocus& l = locus(at);
        l.flags |= kLocusIndel;
        l.furthest = std::max(l.furthest, read.end);
        if ((debug & 0x10) && traced(at))
          print_message("locus:%d set del by read %s farestPos=%d\n", at + 1, read.name, read.end);
      }
    } else if (it.kind == 1) {
      // Every aligned base of every read passes here: the traced loop is
      // kept apart from the plain one.
      if (debug & 0x10) {
        for (int32_t at = std::max(bs, start); at < be; ++at) {
          TargetLocus& l = locus(at);
          l.furthest = std::max(l.furthest, read.end);
          if (traced(at))
            print_message("locus:%d update farestPos by read %s farestPos=%d\n", at + 1, read.name, read.end);
        }
      } else {
        // Steps through the loci by pointer, which relies on neighbouring positions being adjacent
        // in loci_.
        TargetLocus* l = &locus(std::max(bs, start));
        for (int32_t n = be - std::max(bs, start); n > 0; --n, ++l) l->furthest = std::max(l->furthest, read.end);
      }
    }
    // An insertion is placed on the last aligned base before it: a block covering 100 to 149 flags
    // locus 149. The check on the end keeps that base inside the window.
    if (it.kindAfter == 2 && be <= end) {
      TargetLocus& l = locus(be - 1);
      l.flags |= kLocusIndel | kLocusInsertion;
      l.furthest = std::max(l.furthest, read.end);
      if ((debug & 0x10) && traced(be - 1))
        print_message("locus:%d set insertion by read %s farestPos=%d\n", be, read.name, read.end);
    }
  }
}

// Adds to `pending` without clearing it, so an event at the start of this range can still merge
// into the last one from an earlier scan.
void TargetFinder::scan(int32_t start, int32_t end, const std::vector<const VCFLine*>& known,
                        const std::vector<Read*>& reads, std::vector<TargetEvent>& pending) {
  if (end <= start) return;
  start_ = start;
  loci_.assign(static_cast<size_t>(end - start), TargetLocus{});
  for (const VCFLine* line : known)
    if (static_cast<int64_t>(line->end) > start && static_cast<int64_t>(line->pos) < end)
      markKnown(start, end, *line);
  // Reads come after the known variants because they only raise `furthest`; in the other order a
  // known variant could overwrite the reach set by a read.
  for (const Read* read : reads) markRead(start, end, *read);

  const int debug = realignDebugLevel();
  for (int32_t at = start; at < end; ++at) {
    if (restricted_) {
      if (!intervals_) break;
      const std::vector<Interval>& list = *intervals_;
      while (intervalIndex_ < list.size() && list[intervalIndex_].end <= static_cast<uint32_t>(at))
        ++intervalIndex_;
      if (intervalIndex_ >= list.size()) break;
      if (static_cast<uint32_t>(at) < list[intervalIndex_].start) continue;
    }
    const TargetLocus& l = locus(at);
    if (!(l.flags & (kLocusIndel | kLocusPoint)) || l.furthest == -1) continue;
    const bool indel = l.flags & kLocusIndel, point = l.flags & kLocusPoint;
    const bool insertion = l.flags & kLocusInsertion;
    TargetEvent event(contig_, at, insertion ? at + 1 : at, l.furthest,
                      indel && point ? kEventBoth : indel ? kEventIndel : kEventPoint);
    if ((debug & 0x08) && traced(at)) {
      print_message("locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", contig_,
                   event.locusStart + 1, event.locusStop + 1, indel ? 't' : 'f', point ? 't' : 'f',
                   insertion ? 't' : 'f', event.furthest);
      print_message("Event: start=%d stop=%d farestPos:%d\n",
                   event.eventStart >= 0 ? event.eventStart + 1 : -1,
                   event.eventStop >= 0 ? event.eventStop + 1 : -1, event.furthest);
    }
    // Overlap is judged by reach, which is exclusive: after an event reaching to 150, one at 149
    // is merged, since the same read may span both, and one at 150 starts a new target.
    if (pending.empty() || pending.back().furthest <= 0 || pending.back().furthest <= event.locusStart)
      pending.push_back(std::move(event));
    else
      pending.back().merge(event);
  }
}
