/*
 * Finds breakpoints where clipped ends of tumour reads pile up, then checks them against other
 * reads. ClipPass::run() turns clipped ends into records, clusters them by position and builds at
 * most one consensus per cluster side. Reads set aside while collecting then test the consensuses:
 * a tumour read can add support, a non-tumour read can remove a consensus, and both can shift its
 * breakpoint through partialLen. The order of the steps matters, since each one changes the maps
 * the next one reads. Records only borrow read bases, so the reads must outlive the pass.
 */
#include "algo/sv/evidence/clip_breakpoints.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>

#include "algo/sv/evidence/block_walk.h"
#include "base/message.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"

namespace {

// A kMatched record already supports a candidate with a clip at least as long, so it starts none
// of its own, though it may still support others. A kDropped record takes no part in any
// consensus.
enum Status : int32_t { kOpen = 0, kMatched = 1, kDropped = 2 };
// The values index the two-element arrays of Cluster and Span, so they must stay 0 and 1.
enum Side : int32_t { kLeft = 0, kRight = 1 };
// Aligned bases a consensus candidate compares with another record, except
// in synthetic mode.
constexpr uint32_t kAlignedCompareLimit = 25;

// One accepted clipped read end, later also a consensus.
struct ClipRecord {
  uint32_t pos = 0;  // breakpoint: the read's start (left) or end (right)
  const char* clip = nullptr;
  uint32_t clipLen = 0;
  const char* aligned = nullptr;
  uint32_t alignedLen = 0;
  int32_t side = kLeft;
  int32_t support = 1;
  int32_t mapqSum = 0;
  // Longest agreement with the clip that test() accepted as partial; breakpoints() moves the
  // breakpoint this many bases into the clip.
  int32_t partialLen = 0;
  // Clip length of the record that lifted the support just above initSupport_; a non-tumour read
  // agreeing over this many bases removes the consensus.
  int32_t supportClipLen = 0;
  int32_t status = kOpen;
};

using Cluster = std::array<std::vector<ClipRecord>, 2>;
// Span start and end per side.
struct Span {
  uint32_t start[2] = {2147483647u, 2147483647u};
  uint32_t end[2] = {0, 0};
};

// The run of `n` bases at `p` next to a breakpoint that lies at its end
// (`atEnd`) or its start, cut at the nearest 'N'.
std::string_view runToBreakpoint(const char* p, uint32_t n, bool atEnd) {
  std::string_view s(p, n);
  if (atEnd) {
    size_t cut = s.rfind('N');
    return cut == std::string_view::npos ? s : s.substr(cut + 1);
  }
  size_t cut = s.find('N');
  return cut == std::string_view::npos ? s : s.substr(0, cut);
}

// Good for one run: nothing clears the maps and lists that run() fills, and p_ and depth_ are
// references to the caller's objects, which must outlive the pass.
class ClipPass {
 public:
  ClipPass(int32_t tumorSample, const SVParam& param, const EvidenceWindow& window,
           const std::vector<int64_t>& depth)
      : tumor_(tumorSample),
        p_(param),
        w_(window),
        depth_(depth),
        minMutLen_(static_cast<uint32_t>(param.min_mut_len)),
        initSupport_(static_cast<uint32_t>(param.init_min_read_support)) {}

  std::vector<ClipBreakpoint> run(const std::vector<Read*>& reads) {
    for (Read* read : reads) collect(*read);
    buildConsensus();
    if (consensus_.empty()) return {};
    for (Read* u : unclipped_) test(*u);
    return breakpoints();
  }

 private:
  // ---- Step 1: clip records of the tumour's reads
  void collect(Read& read) {
    if (!isSampleRead(read, tumor_)) {
      unclipped_.push_back(&read);
      return;
    }
    if (read.end <= static_cast<int64_t>(w_.begin) || read.pos >= static_cast<int64_t>(w_.end)) return;
    int64_t wb, we;
    // The fragment clamp hides clips that lie beyond it, so a read whose only clip is hidden ends
    // with k == 0 and becomes a test read.
    fragmentWindow(read, wb, we);
    BlockWalk walk(read, wb, we, kCigarInsertion | kCigarSoftClip);
    const char* bases = read.hasBases() ? read.allBases().data() : nullptr;
    const uint32_t L = static_cast<uint32_t>(read.length);
    std::vector<ClipRecord> records;
    int k = 0;
    CigarBlock b, previous;
    bool havePrevious = false;
    while (walk.next(b)) {
      uint32_t len = static_cast<uint32_t>(b.readEnd - b.readBegin);
      // before == 0 selects a leading end and after == 0 a trailing one; an insertion between two
      // matches fits neither and is only kept in previous.
      if (b.before == 0) {
        ++k;
        // The breakpoint would lie before the window, so no record is made. k still counts the
        // end, which outside synthetic mode keeps the read out of unclipped_.
        if (read.pos < static_cast<int64_t>(w_.begin)) {
          previous = b;
          havePrevious = true;
          continue;
        }
        if (b.after == kCigarInsertion) {
          CigarBlock ins;
          // The insertion joins the clip: 10S5I85M gives a left clip of 15 bases and 85 aligned
          // ones. This extra next() consumes the insertion, so the loop does not meet it again.
          if (walk.next(ins)) {
            len += static_cast<uint32_t>(ins.readEnd - ins.readBegin);
            b = ins;
          }
        }
        if (bases && len <= L) addCandidate(read, records, kLeft, bases, len, bases + len, L - len);
      } else if (b.after == 0) {
        ++k;
        if (read.end > static_cast<int64_t>(w_.end)) {
          previous = b;
          havePrevious = true;
          continue;
        }
        // The mirror case: in 85M5I10S the insertion came one step earlier, so its 5 bases are
        // taken from previous.
        if (b.before == kCigarInsertion && havePrevious && previous.kind == kCigarInsertion)
          len += static_cast<uint32_t>(previous.readEnd - previous.readBegin);
        if (bases && len <= L) addCandidate(read, records, kRight, bases + (L - len), len, bases, L - len);
      } else if (b.kind == kCigarSoftClip) {
        print_message("Read %s has soft clips in the middle!\n", read.name);
      }
      previous = b;
      havePrevious = true;
    }
    // In synthetic mode a read clipped at both ends gives up its records and only tests the
    // consensuses of others.
    if (p_.syn_mode != 0 && k > 1) {
      unclipped_.push_back(&read);
      return;
    }
    for (const ClipRecord& r : records) cluster(r);
    // Outside synthetic mode, a read that had a clipped end but no accepted record is neither
    // clustered nor tested; only a read with no clipped end at all becomes a test read.
    if (records.empty() && (k == 0 || p_.syn_mode != 0)) unclipped_.push_back(&read);
  }

  // N trimming and the length test of one candidate.
  void addCandidate(const Read& read, std::vector<ClipRecord>& out, int32_t side, const char* clip,
                    uint32_t clipLen, const char* aligned, uint32_t alignedLen) {
    const bool left = side == kLeft;
    // Trimming keeps the runs that touch the breakpoint, so clip and aligned stay adjacent in the
    // read, which commonBreakpoint() relies on. A left clip ACNGT becomes GT, a right clip ACNGT
    // becomes AC.
    std::string_view c = runToBreakpoint(clip, clipLen, left);
    std::string_view a = runToBreakpoint(aligned, alignedLen, !left);
    if (c.empty() || a.empty()) return;
    // The clip must be shorter than one and a half times the aligned part: with 20 aligned bases,
    // 29 clipped ones pass and 30 do not.
    if (!(static_cast<float>(c.size()) < 1.5f * static_cast<float>(a.size()))) return;
    ClipRecord r;
    r.pos = static_cast<uint32_t>(left ? read.pos : read.end);
    r.clip = c.data();
    r.clipLen = static_cast<uint32_t>(c.size());
    r.aligned = a.data();
    r.alignedLen = static_cast<uint32_t>(a.size());
    r.side = side;
    r.mapqSum = read.mapq;
    out.push_back(r);
  }

  // ---- Step 2: clustering
  void cluster(const ClipRecord& r) {
    const uint64_t gap = static_cast<uint32_t>(p_.max_locus_gap);
    uint32_t key = r.pos;
    if (uint64_t{r.pos} >= gap) {
      // Joins the lowest existing key within the gap. With a gap of 10 and a key at 100, position
      // 108 joins it and 112 opens its own key. A key never moves after it is opened, so the
      // clusters depend on the order of the reads.
      auto it = clusters_.lower_bound(static_cast<uint32_t>(r.pos - gap));
      if (it != clusters_.end() && uint64_t{it->first} <= uint64_t{r.pos} + gap) key = it->first;
    }
    clusters_[key][static_cast<size_t>(r.side)].push_back(r);
  }

  // ---- Step 3: consensus per cluster side
  void buildConsensus() {
    for (auto& [key, sides] : clusters_) {
      Span& span = spans_[key];
      for (int side = kLeft; side <= kRight; ++side) {
        std::vector<ClipRecord>& recs = sides[static_cast<size_t>(side)];
        if (recs.empty()) continue;
        uint32_t h = UINT32_MAX, o = 0, start = UINT32_MAX, end = 0;
        // On the left side h is the clips' furthest reach and o the largest breakpoint; on the
        // right side h is the smallest breakpoint and o the furthest reach. The inner std::min
        // stops the unsigned subtraction from wrapping when a run is longer than its position.
        for (const ClipRecord& r : recs) {
          if (side == kLeft) {
            h = std::min(h, r.pos - std::min(r.pos, r.clipLen));
            o = std::max(o, r.pos);
            end = static_cast<uint32_t>(std::max<uint64_t>(end, uint64_t{r.pos} + r.alignedLen));
          } else {
            start = std::min(start, r.pos - std::min(r.pos, r.alignedLen));
            h = std::min(h, r.pos);
            o = static_cast<uint32_t>(std::max<uint64_t>(o, uint64_t{r.pos} + r.clipLen));
          }
        }
        if (side == kLeft) start = h;
        else end = o;
        span.start[side] = start;
        span.end[side] = end;
        if (h >= o) continue;
        commonBreakpoint(recs, side, h, o);
        // Support has to exceed initSupport_, so a side with no more records than that cannot
        // yield a consensus.
        if (recs.size() <= initSupport_) continue;
        // Longest clips first: candidate() compares the full clip of each later record against
        // record i and would read past the end of record i's clip if a later one were longer. The
        // loop below also relies on it to stop at the first short clip.
        std::stable_sort(recs.begin(), recs.end(), [](const ClipRecord& a, const ClipRecord& b) {
          return a.clipLen > b.clipLen;
        });
        if (recs.front().clipLen < minMutLen_) continue;
        std::vector<ClipRecord>& list = consensus_[key];
        ClipRecord best;
        int32_t bestSupport = 0;
        bool found = false;
        for (size_t i = 0; i < recs.size() && recs[i].clipLen >= minMutLen_; ++i) {
          if (recs[i].status != kOpen) continue;
          ClipRecord c = candidate(recs, i, side);
          // The strict comparison leaves a tie with the earlier candidate, whose clip is at least
          // as long.
          if (static_cast<uint32_t>(c.support) > initSupport_ && c.support > bestSupport) {
            best = c;
            bestSupport = c.support;
            found = true;
          }
        }
        if (found) list.push_back(best);
      }
    }
  }

  // Every record moves its clip to the side's common breakpoint (h for a
  // right side, o for a left one); one too short for the move is dropped.
  static void commonBreakpoint(std::vector<ClipRecord>& recs, int side, uint32_t h, uint32_t o) {
    for (ClipRecord& r : recs) {
      r.status = kOpen;
      if (side == kLeft && r.pos < o) {
        const uint32_t d = o - r.pos;
        if (d > r.alignedLen) {
          r.status = kDropped;
          continue;
        }
        // The clip lies directly before the aligned bases, so the boundary slides without copying:
        // a clip of 10 and 90 aligned bases with d = 3 become 13 and 87.
        r.clipLen += d;
        r.aligned += d;
        r.alignedLen -= d;
      } else if (side == kRight && r.pos > h) {
        const uint32_t d = r.pos - h;
        if (d > r.alignedLen) {
          r.status = kDropped;
          continue;
        }
        // Here the aligned bases come first, so the clip grows backwards over the last d of them.
        r.clip -= d;
        r.clipLen += d;
        r.alignedLen -= d;
      }
    }
  }

  // The consensus that record i of the sorted side makes with the records
  // after it.
  ClipRecord candidate(std::vector<ClipRecord>& recs, size_t i, int side) {
    const ClipRecord& c = recs[i];
    ClipRecord out = c;
    out.support = 1;
    out.mapqSum = c.mapqSum;
    int32_t probe = 0;
    const uint32_t limit = p_.syn_mode != 0 ? UINT32_MAX : kAlignedCompareLimit;
    for (size_t j = i + 1; j < recs.size(); ++j) {
      ClipRecord& r = recs[j];
      // Only dropped records are passed over; one already matched by an earlier candidate may
      // count for this one too.
      if (r.status == kDropped) continue;
      const uint32_t n = std::min({c.alignedLen, r.alignedLen, limit});
      bool match;
      // Both comparisons are anchored at the breakpoint: a left side compares the ends of the
      // clips and the starts of the aligned runs, a right side the reverse. Bases far from the
      // breakpoint beyond n are ignored.
      if (side == kLeft)
        match = std::memcmp(r.clip, c.clip + (c.clipLen - r.clipLen), r.clipLen) == 0 &&
                std::memcmp(c.aligned, r.aligned, n) == 0;
      else
        match = std::memcmp(r.clip, c.clip, r.clipLen) == 0 &&
                std::memcmp(c.aligned + (c.alignedLen - n), r.aligned + (r.alignedLen - n), n) == 0;
      if (!match) continue;
      ++out.support;
      out.mapqSum += r.mapqSum;
      r.status = kMatched;
      if (r.alignedLen > c.alignedLen) {
        out.aligned = r.aligned;
        out.alignedLen = r.alignedLen;
      }
      // As clips come in descending length, this is the length that initSupport_ + 1 of the
      // agreeing records reach. With initSupport_ 2 and matching clips of 40, 30, 22 and 15, the
      // third brings support to 3 and probe becomes 22.
      if (static_cast<uint32_t>(out.support) == initSupport_ + 1) probe = static_cast<int32_t>(r.clipLen);
    }
    out.partialLen = 0;
    out.supportClipLen = probe;
    out.status = kOpen;
    return out;
  }

  // ---- Step 4: the reads without a clipped end test every consensus
  struct Triple {
    int64_t refBegin, refEnd, readBegin;
  };

  void test(Read& u) {
    int64_t wb, we;
    fragmentWindow(u, wb, we);
    triples_.clear();
    BlockWalk walk(u, wb, we, kCigarMatch | kCigarInsertion | kCigarDeletion | kCigarSoftClip);
    // Only matches are kept, since offsetOf() maps a reference position to a read offset by plain
    // addition, which holds only inside a match block.
    for (CigarBlock b; walk.next(b);)
      if (b.kind == kCigarMatch) triples_.push_back({b.refBegin, b.refEnd, b.readBegin});
    const bool tumor = isSampleRead(u, tumor_);
    const char* bases = u.hasBases() ? u.allBases().data() : nullptr;
    const int64_t L = u.length;
    if (!bases) return;
    std::string_view all(bases, static_cast<size_t>(L));
    for (auto& [key, list] : consensus_) {
      const Span& span = spans_[key];
      for (size_t i = 0; i < list.size();) {
        ClipRecord& r = list[i];
        const uint32_t s = span.start[r.side], t = span.end[r.side];
        // Skips a consensus whose span the read does not reach, before any bases are compared.
        if (s >= t || u.end <= static_cast<int64_t>(s) || u.pos > static_cast<int64_t>(t)) {
          ++i;
          continue;
        }
        int64_t g = 0;
        bool decided = false;
        if (!tumor) {
          const uint32_t pn = std::min(r.clipLen, minMutLen_);
          if (pn == 0) {
            ++i;
            continue;
          }
          const char* probe = r.side == kLeft ? r.clip + (r.clipLen - pn) : r.clip;
          // The minMutLen_ clip bases next to the breakpoint are searched for in the whole read,
          // wherever it aligned. A hit sets g to that length, so the removal test below succeeds
          // without compare().
          if (all.find(std::string_view(probe, pn)) != std::string_view::npos) {
            g = pn;
            decided = true;
          }
        }
        if (!decided && !compare(u, r, tumor, all, g)) {
          ++i;
          continue;
        }
        if (tumor) {
          // Full agreement of a tumour read adds support; partial agreement only raises
          // partialLen, which later shifts the breakpoint.
          if (g > 0) {
            ++r.support;
            r.mapqSum += u.mapq;
          } else if (g < 0) {
            r.partialLen = static_cast<int32_t>(std::max<int64_t>(r.partialLen, -g));
          }
          ++i;
          continue;
        }
        if (g == 0) {
          ++i;
          continue;
        }
        const int64_t ag = g < 0 ? -g : g;
        bool boundary = false;
        if (!triples_.empty()) {
          int64_t c, e;
          if (r.side == kLeft) {
            c = triples_.front().readBegin;
            e = triples_.front().refBegin;
          } else {
            c = L - triples_.back().readBegin;
            e = triples_.back().refEnd;
          }
          boundary = c > int64_t{minMutLen_} && e == int64_t{r.pos};
        }
        // A non-tumour read that agrees this far shows the same clipped sequence, so the consensus
        // goes for good. With minMutLen_ 20 and supportClipLen 12, agreement over 12 bases is
        // enough. i stays put, because the next record moves into its place.
        if (ag >= int64_t{minMutLen_} || ag >= r.supportClipLen || boundary) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        r.partialLen = static_cast<int32_t>(std::max<int64_t>(r.partialLen, ag));
        ++i;
      }
    }
  }

  // u's read offset of reference position p, -1 when no aligned block
  // holds it.
  int64_t offsetOf(int64_t p) const {
    for (const Triple& t : triples_)
      if (p >= t.refBegin && p < t.refEnd) return p + t.readBegin - t.refBegin;
    return -1;
  }

  // The breakpoint comparison: false when r is passed over, else g (the
  // agreeing bases; negative for a partial agreement).
  bool compare(const Read& u, const ClipRecord& r, bool tumor, std::string_view all, int64_t& g) const {
    const int64_t L = static_cast<int64_t>(all.size());
    const int64_t rp = r.pos;
    int64_t count = 0, equal = 0;
    if (r.side == kRight) {
      if (!(u.pos < rp && rp <= u.end)) return false;
      // A right breakpoint is an exclusive end, so the last aligned base is rp - 1 and the clip is
      // compared from the next read base. When no block holds rp - 1, offsetOf() gives -1, j
      // becomes 0 and the test below rejects it.
      const int64_t j = offsetOf(rp - 1) + 1;
      if (!(j > 0 && j < L)) return false;
      if (tumor) {
        const int64_t n = std::min<int64_t>(r.alignedLen, j);
        if (all.compare(static_cast<size_t>(j - n), static_cast<size_t>(n),
                        std::string_view(r.aligned + (r.alignedLen - n), static_cast<size_t>(n))) != 0)
          return false;
      }
      count = std::min<int64_t>(L - j, r.clipLen);
      while (equal < count && all[static_cast<size_t>(j + equal)] == r.clip[equal]) ++equal;
    } else {
      if (!(u.pos <= rp && rp < u.end)) return false;
      const int64_t j = offsetOf(rp);
      // Rejects both an unaligned position (-1) and offset 0, where the read has no bases before
      // the breakpoint to compare.
      if (j < 1) return false;
      if (tumor) {
        const int64_t n = std::min<int64_t>(L - j, r.alignedLen);
        if (all.compare(static_cast<size_t>(j), static_cast<size_t>(n),
                        std::string_view(r.aligned, static_cast<size_t>(n))) != 0)
          return false;
      }
      count = std::min<int64_t>(r.clipLen, j);
      while (equal < count &&
             all[static_cast<size_t>(j - 1 - equal)] == r.clip[r.clipLen - 1 - equal])
        ++equal;
    }
    if (count > 0 && equal == 0) return false;
    // The sign tells full from partial agreement. If the read has 10 bases beyond the breakpoint
    // and the clip 15, count is 10: ten equal bases give 10, while four equal ones followed by a
    // mismatch give -4.
    g = equal == count ? count : -equal;
    return true;
  }

  // ---- Step 5: the breakpoints
  std::vector<ClipBreakpoint> breakpoints() const {
    std::vector<ClipBreakpoint> out;
    for (const auto& [key, list] : consensus_) {
      if (p_.syn_mode != 0) {
        // In synthetic mode both sides of a cluster count together against min_read_support, and
        // the cluster is kept or skipped as a whole.
        uint64_t sum = 0;
        for (const ClipRecord& r : list) sum += static_cast<uint32_t>(r.support);
        if (!(sum > static_cast<uint32_t>(p_.min_read_support))) continue;
      }
      for (const ClipRecord& r : list) {
        const uint32_t m = static_cast<uint32_t>(r.partialLen);
        // The clip left after giving up m bases must still reach minMutLen_: with 20 and m = 3 it
        // needs 23 bases. The last test keeps the left side's r.pos - m from wrapping below zero.
        if (m >= minMutLen_ || uint64_t{r.clipLen} < uint64_t{minMutLen_} + m || m > r.pos) continue;
        ClipBreakpoint bp;
        std::string_view clip(r.clip, r.clipLen), aligned(r.aligned, r.alignedLen);
        // The m bases next to the breakpoint move from alt to ref. With position 1000, clip ACGTTT
        // and m = 2, a right side gives position 1002, ref ending in AC and alt GTTT; a left side
        // gives 998, ref starting with TT and alt ACGT.
        if (r.side == kRight) {
          bp.pos = r.pos + m;
          bp.ref.assign(aligned).append(clip.substr(0, m));
          bp.alt.assign(clip.substr(m));
          bp.type = 'R';
        } else {
          bp.pos = r.pos - m;
          bp.ref.assign(clip.substr(clip.size() - m)).append(aligned);
          bp.alt.assign(clip.substr(0, clip.size() - m));
          bp.type = 'L';
        }
        bp.end = bp.pos + 1;
        bp.rct = static_cast<uint32_t>(r.support);
        bp.tmapq = static_cast<uint32_t>(r.mapqSum);
        if (!depth_.empty()) {
          // A position outside the depth window takes the value at its nearest edge.
          size_t at = bp.pos < w_.fetchBegin ? 0 : bp.pos - w_.fetchBegin;
          at = std::min(at, depth_.size() - 1);
          bp.rd = static_cast<uint32_t>(depth_[at]);
        }
        out.push_back(std::move(bp));
      }
    }
    // Breaks ties by type, then by sequence, so the order of the result does not hang on the
    // cluster keys; 'L' sorts before 'R'.
    std::stable_sort(out.begin(), out.end(), [](const ClipBreakpoint& a, const ClipBreakpoint& b) {
      if (a.pos != b.pos) return a.pos < b.pos;
      if (a.type != b.type) return a.type < b.type;
      if (a.ref != b.ref) return a.ref < b.ref;
      return a.alt < b.alt;
    });
    return out;
  }

  int32_t tumor_;
  const SVParam& p_;
  EvidenceWindow w_;
  const std::vector<int64_t>& depth_;
  uint32_t minMutLen_;
  uint32_t initSupport_;
  std::map<uint32_t, Cluster> clusters_;
  std::map<uint32_t, Span> spans_;
  std::map<uint32_t, std::vector<ClipRecord>> consensus_;
  std::vector<Read*> unclipped_;
  std::vector<Triple> triples_;
};

}  // namespace

// A read without a read group belongs to no sample, so ClipPass treats it as non-tumour and it can
// remove a consensus.
bool isSampleRead(const Read& read, int32_t sample) {
  return read.readGroup && read.readGroup->sampleIndex == sample;
}

std::vector<int64_t> tumorDepth(const std::vector<Read*>& reads, int32_t tumorSample,
                                const EvidenceWindow& window) {
  const int64_t fb = window.fetchBegin, fe = window.fetchEnd;
  if (fe <= fb) return {};
  // Adds 1 where a read enters and takes 1 off where it leaves; the running sum then gives the
  // depth. For a window from 100 to 110, a read from 95 to 104 raises slot 0 and lowers slot 4,
  // covering 100 to 103. The extra slot takes reads that reach fe and is removed at the end.
  std::vector<int64_t> depth(static_cast<size_t>(fe - fb) + 1, 0);
  for (const Read* read : reads) {
    if (!isSampleRead(*read, tumorSample)) continue;
    const int64_t b = std::max<int64_t>(read->pos, fb), e = std::min<int64_t>(read->end, fe);
    if (b >= e) continue;
    ++depth[static_cast<size_t>(b - fb)];
    --depth[static_cast<size_t>(e - fb)];
  }
  for (size_t i = 1; i < depth.size(); ++i) depth[i] += depth[i - 1];
  depth.pop_back();
  return depth;
}

std::vector<ClipBreakpoint> findClipBreakpoints(const std::vector<Read*>& reads,
                                                int32_t tumorSample, const SVParam& param,
                                                const EvidenceWindow& window,
                                                const std::vector<int64_t>& depth) {
  return ClipPass(tumorSample, param, window, depth).run(reads);
}
