/*
 * Splits reads at the N operators of their CIGARs into separate records and hard-clips piece ends
 * that run into a known intron and match the reference badly there. splitStep() sends each read
 * through splitRead(), which cuts sections with makeSection() and hands them to the fixer if there
 * is one, else to a queue. The fixer tests pieces against junctions in whatever order they arrive,
 * and a cut replaces the piece's read through narrow(), finalize() and clip(). Both kinds of cut
 * build their record in makeSubRead(), and splitStep() finally keeps the pieces that overlap the
 * step.
 */
#include "algo/preprocess/rnasplit/junction_split.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "readdata/reads/read.h"

namespace {

Cigar::value_type element(uint32_t op, int64_t len) {
  return makeCigarElement(static_cast<int32_t>(len), op);
}

constexpr uint32_t kClips = kCigarSoftClip | kCigarHardClip;

CigarCursor cursorOf(const Read& read) { return CigarCursor(read.cigar, read.cigarCount, read.pos); }

// Summed lengths of the leading and trailing S/H runs (the trailing run
// never reaching into the leading one); with `hard` the H operators count
// too.
int32_t leadingClip(const Read& read, bool hard) {
  int64_t sum = 0;
  for (CigarCursor c = cursorOf(read); !c.done() && (c.kind() & kClips); c.next())
    if (hard || c.kind() == kCigarSoftClip) sum += c.length();
  return static_cast<int32_t>(sum);
}

// The leading run is passed over first, so a CIGAR made of clips alone counts as leading and gives
// 0 here. For 5H4S20M3S2H the result is 3 without hard and 5 with it.
int32_t trailingClip(const Read& read, bool hard) {
  CigarCursor c = cursorOf(read);
  while (!c.done() && (c.kind() & kClips)) c.next();
  // The run of clips that reaches the end, summed as it grows.
  int64_t sum = 0;
  // Any operator that is no clip resets the sum, so only the run touching the end survives.
  for (; !c.done(); c.next())
    if (!(c.kind() & kClips))
      sum = 0;
    else if (hard || c.kind() == kCigarSoftClip)
      sum += c.length();
  return static_cast<int32_t>(sum);
}

// Lengths of the leading run of H operators and the S operators after it.
int64_t frontClipRun(CigarCursor c) {
  // clip() compares this run before and after a cut to find how far the start moved. The cursor
  // comes by value, so the caller's stays where it is.
  int64_t sum = 0;
  for (; !c.done() && c.kind() == kCigarHardClip; c.next()) sum += c.length();
  for (; !c.done() && c.kind() == kCigarSoftClip; c.next()) sum += c.length();
  return sum;
}

// The read's length as its CIGAR counts it.
int64_t cigarQueryLength(const Read& read) {
  CigarCursor c = cursorOf(read);
  while (!c.done()) c.next();
  return c.read();
}

// A record's tags: a BAMRead's own block, else those its record form has.
struct TagBlock {
  const uint8_t* data = nullptr;
  int32_t length = 0;
  BamRecord scratch{};
  ~TagBlock() { bam_record_free_data(scratch); }
};

void tagsOf(Read& read, TagBlock& tags) {
  // A BAMRead's tags are borrowed and stay valid only as long as the read does. Other reads are
  // converted into scratch, which the TagBlock frees, so the block must outlive any use of data.
  if (auto* bam = dynamic_cast<BAMRead*>(&read)) {
    const BamRecord& r = bam->getRecord();
    tags.data = bam_record_aux(r);
    tags.length = r.auxLength;
    return;
  }
  read.toRecord(tags.scratch);
  tags.data = bam_record_aux(tags.scratch);
  tags.length = tags.scratch.auxLength;
}

}  // namespace

int32_t leadingSoftClip(const Read& read) { return leadingClip(read, false); }
int32_t trailingSoftClip(const Read& read) { return trailingClip(read, false); }

// ------------------------------------------------------------ reads

int32_t foldClipNeighbours(Cigar& cigar) {
  // Turns D and N operators that touch an end's hard clip into part of that clip, as a record
  // should not begin or end its alignment with them. 5H3D10M2N4H becomes 8H10M6H and the result is
  // 3, the reference positions by which the start moved. Folding at the back leaves the start
  // alone and is not reported.
  auto foldable = [](uint32_t w) {
    return bam_cigar_op(w) == BAM_CDEL || bam_cigar_op(w) == BAM_CREF_SKIP;
  };
  int32_t front = 0;
  if (cigar.size() >= 2 && bam_cigar_op(cigar.front()) == BAM_CHARD_CLIP) {
    size_t k = 1;
    while (k < cigar.size() && foldable(cigar[k])) front += bam_cigar_oplen(cigar[k++]);
    if (front) {
      cigar[0] = element(BAM_CHARD_CLIP, bam_cigar_oplen(cigar[0]) + front);
      cigar.erase(cigar.begin() + 1, cigar.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  // The size is tested again because the front fold may have shrunk the CIGAR to a single clip.
  if (cigar.size() >= 2 && bam_cigar_op(cigar.back()) == BAM_CHARD_CLIP) {
    size_t k = cigar.size() - 1;
    int64_t back = 0;
    while (k > 0 && foldable(cigar[k - 1])) back += bam_cigar_oplen(cigar[--k]);
    if (back) {
      cigar.back() = element(BAM_CHARD_CLIP, bam_cigar_oplen(cigar.back()) + back);
      cigar.erase(cigar.begin() + static_cast<std::ptrdiff_t>(k), cigar.end() - 1);
    }
  }
  return front;
}

std::unique_ptr<BAMRead> makeSubRead(Read& read, int32_t pos, const Cigar& cigar,
                                     int32_t queryOffset, int32_t queryLength) {
  // A read without bases ("*") gives pieces without bases; a CIGAR that
  // claims more bases than the read holds gives what there is.
  int32_t length = 0;
  // A read of 50 bases asked for 20 from offset 40 gives 10, and an offset at or past its end
  // gives none.
  if (read.length > 0 && queryOffset >= 0 && queryOffset < read.length)
    length = std::max(0, std::min(queryLength, read.length - queryOffset));
  // The cursor is walked to the end only to sum the reference length, which sets the new record's
  // end.
  CigarCursor end = cigar.cursor();
  while (!end.done()) end.next();
  const int64_t refLength = end.ref();
  TagBlock tags;
  tagsOf(read, tags);
  BamRecord rec{};
  const char* bases = length ? read.basesAt(queryOffset, queryOffset + length).data() : "";
  const uint8_t* quals = length ? read.qualsAt(queryOffset, queryOffset + length).data() : nullptr;
  // Name, flag, mate fields, insert size and tags are taken over from the source read unchanged,
  // so several pieces of one read share them.
  int rc = bam_record_set(rec, read.name, static_cast<int>(std::strlen(read.name)), read.flag,
                          read.tid, pos, static_cast<int32_t>(pos + refLength), read.mapq,
                          static_cast<int>(cigar.size()),
                          reinterpret_cast<const uint32_t*>(cigar.data()), read.mateTid,
                          read.matePos, read.insertSize, length, bases, quals, tags.length,
                          tags.data);
  if (rc != 0) {
    bam_record_free_data(rec);
    throw std::bad_alloc();
  }
  std::unique_ptr<BAMRead> piece;
  // rec's data is freed on each way out: after a failed set, after a throwing constructor and
  // after success.
  try {
    piece = std::make_unique<BAMRead>(rec, read.readGroup, false, read.inputIndex);
  } catch (...) {
    bam_record_free_data(rec);
    throw;
  }
  bam_record_free_data(rec);
  return piece;
}

// Builds the piece for the operators first to end - 1. For a read at 100 with 10M50N20M, section
// 0..1 becomes 10M70H at 100, and section 2..3 becomes 60H20M at 160 with the bases from offset
// 10. The clip lengths count reference positions, the intron included, and not bases.
std::unique_ptr<BAMRead> makeSection(Read& read, int32_t first, int32_t end) {
  Cigar cigar;
  cigar.reserve(static_cast<size_t>(end - first) + 2);
  CigarCursor c = cursorOf(read);
  while (!c.done() && c.index() < first) c.next();
  // Both offsets are measured where the section starts, the reference one for the position and the
  // clip, the query one for the bases.
  const int64_t refBefore = c.ref() - read.pos, queryBefore = c.read();
  for (; !c.done() && c.index() < end; c.next()) cigar.push_back(static_cast<CigarElement>(c.word()));
  const int64_t sectionEnd = c.ref(), queryUpTo = c.read();
  // Hard clips of the read count into the end clips too, so that the
  // pieces keep the read's whole unclipped extent.
  const int64_t lead = leadingClip(read, true) + refBefore;
  if (first > 0 && lead > 0) cigar.insert(cigar.begin(), element(BAM_CHARD_CLIP, lead));
  const int64_t trail = trailingClip(read, true) + (read.end - sectionEnd);
  if (end < read.cigarCount - 1 && trail > 0) cigar.push_back(element(BAM_CHARD_CLIP, trail));
  // A section that opens with a deletion starts later: at read position 100, 5M40N3D10M gives
  // 45H3D10M, folded to 48H10M, so the position is 100 + 45 + 3 = 148.
  const int32_t shift = foldClipNeighbours(cigar);
  return makeSubRead(read, static_cast<int32_t>(read.pos + refBefore + shift), cigar,
                     static_cast<int32_t>(queryBefore),
                     static_cast<int32_t>(queryUpTo - queryBefore));
}

// ------------------------------------------------------------ pieces

void SplitPiece::setBounds() {
  // Only soft clips extend the bounds, since hard-clipped bases are not in the record. The start
  // can be negative: position 3 with 5S gives -2.
  unclippedStart = read->pos - leadingSoftClip(*read);
  unclippedEnd = read->end + trailingSoftClip(*read);
}

// r is either own's object or, with own null, a borrowed read that must outlive the piece. The
// kept interval is held inside both the read's extent and lo..hi.
void SplitPiece::init(Read* r, int32_t lo, int32_t hi, std::unique_ptr<Read> own) {
  read = r;
  owned = std::move(own);
  setBounds();
  keepStart = std::max(lo, unclippedStart);
  keepEnd = std::min(unclippedEnd, hi);
}

// The interval can only shrink, so repeated calls add up. Without apply the read stays uncut until
// finalize().
void SplitPiece::narrow(int32_t lo, int32_t hi, bool apply) {
  keepStart = std::max(keepStart, lo);
  keepEnd = std::min(keepEnd, hi);
  if (apply) finalize();
}

// If clip() returns null the piece stays as it is. After a cut the kept interval is reset to the
// new read's whole extent, so another finalize() finds nothing to do.
void SplitPiece::finalize() {
  std::unique_ptr<BAMRead> cut = clip();
  if (!cut) return;
  read = cut.get();
  // This frees the read the piece owned before, which is possible only now that the cut has been
  // built from it.
  owned = std::move(cut);
  setBounds();
  keepStart = std::max(0, unclippedStart);
  keepEnd = unclippedEnd;
}

std::unique_ptr<BAMRead> SplitPiece::clip() const {
  if (!read) return nullptr;
  // Soft-clipped bases hanging over the contig start can't be in a kept interval that begins at 0.
  // A piece with start -2 and keepStart 0 therefore counts as uncut on that side.
  const bool softBeforeContig = unclippedStart < 0 && keepStart == 0;
  if (keepEnd == unclippedEnd && (keepStart == unclippedStart || softBeforeContig)) return nullptr;
  if (keepStart >= keepEnd) return nullptr;
  // S and E are the amounts to drop at the front and the back, and QE is where the kept part ends.
  // For 20M at 100 kept from 105 to 120, S = 5, E = 0 and QE = 20, which gives 5H15M at 105.
  const int64_t S = softBeforeContig ? 0 : int64_t{keepStart} - unclippedStart;
  const int64_t E = int64_t{unclippedEnd} - keepEnd;
  const int64_t QE = cigarQueryLength(*read) - E;
  // Nothing of the read's bases would be left (deletions inside the
  // overhang make the reference span exceed the bases): keep it whole.
  if (QE - S <= 0) return nullptr;

  const int32_t n = read->cigarCount;
  const uint32_t firstOp = n ? bam_cigar_op(read->cigarOp(0)) : 0;
  const uint32_t lastOp = n ? bam_cigar_op(read->cigarOp(n - 1)) : 0;
  const int64_t oldFrontH = n && firstOp == BAM_CHARD_CLIP ? bam_cigar_oplen(read->cigarOp(0)) : 0;
  // The test for two operators stops a CIGAR of one hard clip from being counted at both ends.
  const int64_t oldBackH =
      n >= 2 && lastOp == BAM_CHARD_CLIP ? bam_cigar_oplen(read->cigarOp(n - 1)) : 0;

  Cigar body;
  body.reserve(static_cast<size_t>(n) + 2);
  // p counts the positions of the bases and of the skips (what the kept
  // interval is measured in); D takes none.
  int64_t p = 0, qoff = 0, adjStart = 0, adjEnd = 0;
  for (CigarCursor c = cursorOf(*read); !c.done(); c.next()) {
    const uint32_t w = c.word();
    const uint32_t op = c.op();
    const int64_t len = c.length();
    // The old hard clips were measured above and are added to the new ones after the walk.
    if (op == BAM_CHARD_CLIP) continue;
    const bool advancing = op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP ||
                           op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF;
    if (advancing && len > 0) {
      // The part of the operator inside S..QE is kept, so one that straddles a limit is shortened
      // and one outside it disappears.
      const int64_t kept = std::min(p + len, QE) - std::max(p, S);
      if (kept > 0) body.push_back(element(op, kept));
      if (op != BAM_CREF_SKIP) {
        if (p + len <= S) {
          // qoff counts the dropped bases, while adjStart takes inserted ones off the clip because
          // they cover no reference. With 4M2I14M and S = 5, qoff is 5 and the clip 5 - 1 = 4,
          // leaving 4H1I14M, whose start moves by 4.
          qoff += len;
          if (op == BAM_CINS) adjStart -= len;
        } else if (p < S) {
          qoff += S - p;
          if (op == BAM_CINS) adjStart -= std::min(S - p, len);
        } else if (op == BAM_CINS && p + len > QE) {
          adjEnd -= std::min(p + len - QE, len);
        }
      }
      p += len;
    } else if (S <= p && p < QE) {
      body.push_back(static_cast<CigarElement>(w));
    } else if (op == BAM_CDEL) {
      (p < S ? adjStart : adjEnd) += len;
    }
  }
  Cigar cigar;
  cigar.reserve(body.size() + 2);
  // With dropped insertions taken off and dropped deletions added, the new clip measures reference
  // positions and can serve to move the start below.
  const int64_t frontH = oldFrontH + S + adjStart;
  if (frontH > 0) cigar.push_back(element(BAM_CHARD_CLIP, frontH));
  cigar.insert(cigar.end(), body.begin(), body.end());
  const int64_t backH = oldBackH + E + adjEnd;
  if (backH > 0) cigar.push_back(element(BAM_CHARD_CLIP, backH));
  // A deletion that now touches the clip is folded in. The result can be ignored, because the
  // position is worked out from the folded CIGAR.
  foldClipNeighbours(cigar);

  int64_t pos = read->pos;
  // The old clips are subtracted because they lie before pos already. For 5S15M at 100 with S = 7,
  // the run grows from 5 to 7 and the position becomes 102.
  if (qoff > 0) pos += frontClipRun(cigar.cursor()) - frontClipRun(cursorOf(*read));
  return makeSubRead(*read, static_cast<int32_t>(pos), cigar, static_cast<int32_t>(qoff),
                     static_cast<int32_t>(QE - S));
}

// ------------------------------------------------------------ overhangs

void OverhangFixer::reset(int32_t maxBases, int32_t maxMismatches, const char* ref,
                          int64_t refStart, int64_t refEnd) {
  maxBases_ = maxBases;
  maxMismatches_ = maxMismatches;
  // The reference is borrowed and covers refStart up to but excluding refEnd, so it must stay
  // valid while pieces or junctions are being added.
  ref_ = ref;
  refStart_ = refStart;
  refEnd_ = refEnd;
  byStart_.clear();
  byEnd_.clear();
  junctionCount_ = 0;
  pending_.clear();
}

void OverhangFixer::checkOverhang(const SpliceJunction& j, SplitPiece& piece) const {
  const int64_t us = piece.unclippedStart, ue = piece.unclippedEnd;
  bool left;
  int64_t len;
  // The piece starts before the intron and ends inside it. With a junction 1000..2000 and a piece
  // 960..1004, the last 4 bases are the overhang.
  if (us < j.start && j.start < ue && ue < j.end) {
    left = false;
    len = ue - j.start;
  } else if (j.start < us && us < j.end && j.end < ue) {
    left = true;
    len = j.end - us;
  } else {
    return;
  }
  const int32_t L = piece.read->length;
  // An overhang longer than the limit or than half the read is left alone.
  if (len == 0 || len > maxBases_ || len > L / 2) return;
  const int64_t refFrom = left ? us : j.start;
  if (!ref_ || refFrom < refStart_ || refFrom + len > refEnd_) return;

  const char* bases = piece.read->basesAt(left ? 0 : L - len, left ? len : L).data();
  const char* ref = ref_ + (refFrom - refStart_);
  int64_t mismatches = 0;
  bool clip = false;
  for (int64_t k = 0; k < len && !clip; ++k)
    if (bases[k] != ref[k]) clip = ++mismatches > maxMismatches_;
  // Short overhangs are also cut when at least half their bases, rounded up, mismatch: 2 of 4 or 3
  // of 5, even if that is within maxMismatches_.
  if (!clip) clip = mismatches >= (len + 1) / 2;
  if (!clip) return;
  // The cut is applied at once, so junctions checked later see the shortened bounds.
  if (left)
    piece.narrow(j.end, INT32_MAX, true);
  else
    piece.narrow(0, j.start, true);
}

void OverhangFixer::addPiece(SplitPiece piece) {
  const int64_t us = piece.unclippedStart, ue = piece.unclippedEnd;
  // A set, because a junction can be found through both its start and its end but must be checked
  // once.
  std::set<SpliceJunction> candidates;
  auto gather = [&](const std::map<int32_t, std::set<SpliceJunction>>& index) {
    // An overhang needs a junction end strictly inside the piece, so looking up starts and ends
    // near its extent finds every candidate.
    for (auto it = index.lower_bound(static_cast<int32_t>(std::max<int64_t>(us - 1, INT32_MIN)));
         it != index.end() && it->first <= ue + 1; ++it)
      for (const SpliceJunction& j : it->second)
        if (j.start < ue && j.end > us) candidates.insert(j);
  };
  gather(byStart_);
  gather(byEnd_);
  for (const SpliceJunction& j : candidates) checkOverhang(j, piece);
  pending_.push_back(std::move(piece));
}

// Checks the new junction against the pieces already waiting, while addPiece() checks a new piece
// against the junctions already known. Together they cover each pair whichever comes first, and a
// repeated junction returns early and isn't counted again.
void OverhangFixer::addJunction(const SpliceJunction& j) {
  std::set<SpliceJunction>& same = byStart_[j.start];
  if (same.count(j)) return;
  for (SplitPiece& piece : pending_) checkOverhang(j, piece);
  same.insert(j);
  byEnd_[j.end].insert(j);
  ++junctionCount_;
}

// ------------------------------------------------------------ a step

void splitRead(Read* read, std::deque<SplitPiece>& queue, int64_t lo, int64_t hi,
               OverhangFixer* fixer) {
  // With a fixer the piece goes to its pending list and the queue stays untouched; splitStep()
  // collects it from there.
  auto add = [&](Read* r, std::unique_ptr<Read> own) {
    SplitPiece piece;
    piece.init(r, 0, INT32_MAX, std::move(own));
    if (fixer)
      fixer->addPiece(std::move(piece));
    else
      queue.push_back(std::move(piece));
  };
  auto addSection = [&](int32_t first, int32_t end) {
    std::unique_ptr<BAMRead> section = makeSection(*read, first, end);
    // The pointer is read before the move, since the order in which call arguments are evaluated
    // would not guarantee it.
    Read* r = section.get();
    add(r, std::move(section));
  };
  // A section runs from the reference position b and read offset q after
  // the last N (or the read's start) to where the walk stands.
  int64_t b = read->pos, q = 0;
  int32_t lastN = -1;
  CigarCursor c = cursorOf(*read);
  for (; !c.done(); c.next()) {
    if (c.kind() != kCigarSkip) continue;
    // For 10M50N20M at 100, the N is met at e = 110 with 10 bases behind it. That gives section
    // 0..1 and junction 110..160, and the next section starts at b = 160, q = 10.
    const int64_t e = c.ref(), bases = c.read() - q;
    // A section without a base (two N in a row, or only D between them)
    // would be a mapped record with nothing in it: no piece.
    if (b < hi && e > lo && bases > 0) addSection(lastN + 1, c.index());
    // The junction is tested against the range by itself, so it can be recorded even when the
    // section before it is not.
    if (fixer && lo < c.refEnd() && e < hi)
      fixer->addJunction({static_cast<int32_t>(e), static_cast<int32_t>(c.refEnd())});
    lastN = c.index();
    b = c.refEnd();
    q = c.read();
  }
  // A read without N is passed on borrowed and uncopied, without a test against lo and hi.
  if (lastN < 0)
    add(read, nullptr);
  else if (b < hi && c.ref() > lo && c.read() - q > 0)
    addSection(lastN + 1, read->cigarCount);
}

SplitStepCounts splitStep(const std::vector<Read*>& reads, int64_t o, int64_t m, int64_t margin,
                          OverhangFixer* fixer, std::vector<SplitPiece>& out) {
  // The margin lets reads and junctions just outside the step influence overhang cuts inside it,
  // while the test at the end keeps the output to the step.
  const int64_t lo = std::max<int64_t>(0, o - margin), hi = m + margin;
  std::deque<SplitPiece> queue;
  for (Read* read : reads) splitRead(read, queue, lo, hi, fixer);
  SplitStepCounts counts;
  if (fixer) {
    // Taken before the final overlap test, so the count can exceed what reaches out. Without a
    // fixer the counts keep their initial values.
    counts.pieces = static_cast<int32_t>(fixer->pending().size());
    counts.junctions = fixer->junctionCount();
    for (SplitPiece& piece : fixer->pending()) queue.push_back(std::move(piece));
    fixer->pending().clear();
  }
  for (SplitPiece& piece : queue) {
    piece.finalize();
    const int64_t start = piece.read->pos;
    // A piece that covers no reference position is treated as one position long, so it can still
    // fall into a step. With o = 1000, a piece 990..1010 is kept and 990..1000 is dropped.
    const int64_t end = std::max<int64_t>(piece.read->end, start + 1);
    if (end > o && start < m) out.push_back(std::move(piece));
  }
  return counts;
}

// Equal records compare false both ways, as a sort's ordering requires.
bool recordLess(const BamRecord& a, const BamRecord& b) {
  return bam_record_diff(a, b, 4, nullptr, nullptr, 0, 0) < 0;
}
