/*
 * Scores reads against candidate sequences, builds those candidates and rewrites a read's
 * alignment through the chosen one. A candidate comes either from replacing REF by ALT in the
 * window or from a read's own single indel. Placements are then tried by sliding the unclipped
 * bases without gaps, and the chosen placement is turned back into a start and a CIGAR on the
 * AlignedRead. A last test compares mismatch columns before and after, reading the tentative
 * alignments set earlier. Apart from the debug level, the functions share no mutable state; what
 * passes between steps lies in the Consensus and AlignedRead objects handed in.
 */
#include "algo/preprocess/realign/consensus.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>

#include "base/message.h"
#include "readdata/align/cigar_cursor.h"
#include "readdata/reads/read.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace {

// Loaded and stored with relaxed order, which suffices because the level stands alone and no other
// data is published through it.
std::atomic<int> gDebugLevel{0};

// Lower-case letters and N keep code 4 like every other byte, so bit 2 alone tells whether a byte
// is regular; placedSum relies on this.
struct BaseCodes {
  uint8_t code[256];
  constexpr BaseCodes() : code() {
    for (int i = 0; i < 256; ++i) code[i] = 4;
    code[static_cast<uint8_t>('A')] = 0;
    code[static_cast<uint8_t>('C')] = 1;
    code[static_cast<uint8_t>('G')] = 2;
    code[static_cast<uint8_t>('T')] = 3;
  }
};
constexpr BaseCodes kBaseCodes;

bool regular(char c) { return kBaseCodes.code[static_cast<uint8_t>(c)] <= 3; }
bool isMatchOp(uint32_t op) { return cigarKind(op) == kCigarMatch; }
bool isIndelOp(uint32_t op) { return op == BAM_CINS || op == BAM_CDEL; }

// The clamp keeps clips longer than the read from giving a negative count: length 10 with clips 6
// and 7 gives 0, not -3.
int32_t unclippedCount(const Read& read, uint32_t clipStart, uint32_t clipEnd) {
  return std::max<int32_t>(0, read.length - static_cast<int32_t>(clipStart + clipEnd));
}

}  // namespace

uint8_t baseCode(char c) { return kBaseCodes.code[static_cast<uint8_t>(c)]; }

int realignDebugLevel() { return gDebugLevel.load(std::memory_order_relaxed); }
void setRealignDebugLevel(int level) { gDebugLevel.store(level, std::memory_order_relaxed); }

namespace {

// A read's unclipped bases and their qualities, looked up once for many
// placements.
struct PlacedBases {
  PlacedBases(Read& read, uint32_t clipStart, uint32_t clipEnd)
      : bases(read.getBases() + clipStart),
        quals(read.getQuals() + clipStart),
        n(unclippedCount(read, clipStart, clipEnd)) {}
  // Both pointers start at the first unclipped base, so one index names a base and its quality.
  const char* bases;
  const uint8_t* quals;
  int64_t n;
};

// The score of the bases with the first at seq index s; once the running
// sum exceeds `limit` (looked at every 8 bases) it is returned at once.
// Branch-free per base: mismatches are as unpredictable as the bases.
int64_t placedSum(std::string_view seq, const PlacedBases& p, int64_t s, int64_t limit) {
  const int64_t length = static_cast<int64_t>(seq.size());
  // Splits the read at the end of seq: with length 100, s = 95 and n = 10, overhang is 5, five
  // bases are compared and the other five cost 495. The split keeps the loops from reading past
  // seq, but s itself must not be negative.
  const int64_t overhang = std::max<int64_t>(0, s + p.n - length);
  const int64_t compared = std::max<int64_t>(0, p.n - overhang);
  const uint8_t* ref = reinterpret_cast<const uint8_t*>(seq.data()) + s;
  const uint8_t* bases = reinterpret_cast<const uint8_t*>(p.bases);
  const uint8_t* code = kBaseCodes.code;
  // i is shared by the loops below: each goes on where the one before stopped, so every compared
  // base is counted once.
  int64_t sum = 0, i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  // 16 bases at a time: a base counts where the two differ and both are
  // one of A, C, G, T; the counted qualities are summed in two halves.
  const __m128i baseA = _mm_set1_epi8('A'), baseC = _mm_set1_epi8('C');
  const __m128i baseG = _mm_set1_epi8('G'), baseT = _mm_set1_epi8('T'), zero = _mm_setzero_si128();
  auto regular16 = [&](__m128i x) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, baseA), _mm_cmpeq_epi8(x, baseC)),
                        _mm_or_si128(_mm_cmpeq_epi8(x, baseG), _mm_cmpeq_epi8(x, baseT)));
  };
  for (; i + 16 <= compared; i += 16) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + i));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.quals + i));
    // Each byte becomes 0xFF where the base counts and 0 elsewhere, so the AND with the qualities
    // on the next line keeps just the qualities that count.
    const __m128i counts = _mm_andnot_si128(_mm_cmpeq_epi8(r, b), _mm_and_si128(regular16(r), regular16(b)));
    // Summing absolute differences from zero adds eight bytes into each 64-bit half, so the byte
    // sums cannot overflow; the two halves are then added.
    const __m128i halves = _mm_sad_epu8(_mm_and_si128(q, counts), zero);
    sum += _mm_cvtsi128_si64(halves) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves));
    // A sum above the limit is already worse than the caller's best, so its exact value no longer
    // matters. Qualities only add, so the sum cannot fall back under the limit.
    if (sum > limit) return sum;
  }
#endif
  auto one = [&](int64_t k) {
    const uint8_t r = ref[k], b = bases[k];
    // For codes 0 to 3 the shift gives 0 and the XOR 1; for code 4 they give 1 and 0. counts is
    // thus 1 only for two different regular bases, and its negation is then an all-ones mask that
    // lets the quality through.
    const uint32_t counts = (r != b) & (code[r] >> 2 ^ 1) & (code[b] >> 2 ^ 1);
    sum += p.quals[k] & -counts;
  };
  for (; i + 8 <= compared; i += 8) {
    for (int64_t k = i; k < i + 8; ++k) one(k);
    if (sum > limit) return sum;
  }
  for (; i < compared; ++i) one(i);
  if (sum > limit) return sum;
  // The overhang cost is added after the last limit test, so the result may exceed limit here too.
  // The cap keeps it within the int the callers cast to.
  return std::min<int64_t>(INT_MAX, sum + 99 * overhang);
}

}  // namespace

int mismatchQualitySum(Read& read, std::string_view seq, int32_t w0, uint32_t clipStart,
                       uint32_t clipEnd, int32_t shift, int limit) {
  const PlacedBases p(read, clipStart, clipEnd);
  return static_cast<int>(placedSum(seq, p, int64_t{read.pos} - w0 + shift, limit));
}

int alignedMismatchQualitySum(Read& read, std::string_view window, int32_t w0) {
  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  int sum = 0;
  for (CigarCursor c(read.cigar, read.cigarCount, read.pos); !c.done(); c.next()) {
    if (c.kind() != kCigarMatch) continue;
    for (int64_t j = 0; j < c.length(); ++j) {
      const int64_t w = c.ref() + j - w0, q = c.read() + j;
      // Bases aligned outside the window cost nothing here, unlike the overhang in placedSum, and
      // the test on q covers a CIGAR that describes more bases than the read has.
      if (w < 0 || w >= static_cast<int64_t>(window.size()) || q >= read.length) continue;
      // Bytes are compared as they are, so an N against an A adds its quality here although
      // placedSum would ignore it.
      if (window[w] != bases[q]) sum += quals[q];
    }
  }
  return sum;
}

std::pair<int32_t, int> findBestOffset(std::string_view cons, AlignedRead& a, int32_t w0) {
  Read& read = *a.read;
  const PlacedBases p(read, a.clipStart, a.clipEnd);
  const int32_t current = read.pos - w0;
  // The current placement is scored in full, with no limit, so that every later placement has a
  // true score to beat.
  int best = static_cast<int>(placedSum(cons, p, current, INT_MAX));
  int32_t bestShift = 0;
  // Only placements that fit entirely are scanned: 100 consensus bases and n = 10 give places 0 to
  // 90. When the read is longer than the consensus, last is negative and the current placement
  // stands.
  const int32_t last = static_cast<int32_t>(cons.size()) - static_cast<int32_t>(p.n);
  for (int32_t place = 0; place <= last && best > 0; ++place) {
    if (place == current) continue;
    // Passing best as the limit stops poor placements early. A partial sum returned that way is
    // above best, so it cannot win the strict comparison below, which also keeps the leftmost of
    // equally good new places.
    const int score = static_cast<int>(placedSum(cons, p, place, best));
    if (score < best) {
      best = score;
      bestShift = place - current;
    }
  }
  return {bestShift, best};
}

Consensus createConsensus(std::string_view window, int32_t w0, int32_t pos, int32_t r,
                          std::string_view alt) {
  const int32_t a = static_cast<int32_t>(alt.size());
  // Equal lengths would leave an indel of length 0 in the CIGAR.
  if (a == r) throw std::runtime_error("altLen == refLen in createConsensus");
  const int32_t e = pos - w0, length = static_cast<int32_t>(window.size());
  Consensus c;
  c.str.reserve(window.size() + alt.size());
  c.str.append(window.substr(0, e));
  c.str.append(alt);
  // substr throws when its start lies past the end, so the start is capped; a REF that runs past
  // the window then leaves no tail to append.
  c.str.append(window.substr(std::min<size_t>(window.size(), static_cast<size_t>(e + r))));
  // The shorter allele's length is counted into the leading match, and the indel follows it. With
  // a window of 100 and e = 40, REF of 1 and ALT of 4 give 41M3I59M; REF of 4 and ALT of 1 give
  // 41M3D56M. Either way the reference side adds up to 100.
  if (a > r) {
    c.cigar = {makeCigarElement(e + r, BAM_CMATCH), makeCigarElement(a - r, BAM_CINS),
               makeCigarElement(length - r - e, BAM_CMATCH)};
  } else {
    c.cigar = {makeCigarElement(e + a, BAM_CMATCH), makeCigarElement(r - a, BAM_CDEL),
               makeCigarElement(length - r - e, BAM_CMATCH)};
  }
  return c;
}

// Walks newCigar over the window, copying window bases for matches and the read's own bases for
// the insertion. With a window of 100, e = 10 and 20M2I10M, the string is window bases 0 to 29,
// two read bases, then window bases 30 to 99: 102 in all. After a false return, out may hold a
// partly built candidate and must not be used.
bool createConsensusFromRead(std::string_view window, int32_t w0, AlignedRead& a, Consensus& out) {
  const int32_t p = a.newStart != -1 ? a.newStart : a.read->pos;
  if (p < 0 || p < w0) return false;
  const int64_t e = p - w0, length = static_cast<int64_t>(window.size());
  if (e > length) return false;
  const char* bases = a.read->getBases() + a.clipStart;
  const int64_t n = unclippedCount(*a.read, a.clipStart, a.clipEnd);
  out = Consensus{};
  out.str.assign(window.substr(0, e));
  out.positionOnReference = static_cast<int32_t>(e);
  // The cursor's reference positions are window indexes; k counts the
  // unclipped bases taken by M and I only (a soft clip takes none here).
  int64_t k = 0;
  int indels = 0;
  bool failed = false;
  CigarCursor c = a.newCigar.cursor(e);
  for (; !c.done(); c.next()) {
    const int64_t w = c.ref(), len = c.length();
    switch (c.kind()) {
      case kCigarMatch:
        k += len;
        [[fallthrough]];
      case kCigarSkip:
        // The range is tested before substr, which would otherwise shorten the piece silently and
        // let the string disagree with the CIGAR.
        if (w + len > length)
          failed = true;
        else
          out.str.append(window.substr(w, len));
        // Window bases are used even where the read mismatches, so the candidate differs from the
        // reference by the indel alone. A skip is written as a match because its reference bases
        // are copied too.
        out.cigar.push_back(makeCigarElement(static_cast<int32_t>(len), BAM_CMATCH));
        break;
      case kCigarInsertion:
        for (int64_t j = k; j < k + len; ++j) {
          if (j >= n || !regular(bases[j])) {
            failed = true;
            // Leaves only the base loop. The walk goes on to the end of the CIGAR, and failed
            // rejects the candidate afterwards.
            break;
          }
          out.str.push_back(bases[j]);
        }
        k += len;
        ++indels;
        out.cigar.push_back(static_cast<CigarElement>(c.word()));
        break;
      case kCigarDeletion:
        ++indels;
        out.cigar.push_back(static_cast<CigarElement>(c.word()));
        break;
      default:
        break;
    }
  }
  const int64_t w = c.ref();
  // The test on w must come before the substr below, which throws when its start is past the
  // window's end.
  if (indels != 1 || failed || w > length) return false;
  out.str.append(window.substr(w));
  return true;
}

// A CIGAR word keeps the length above its low four operation bits, so adding length << 4 extends
// the last M without touching its operation. Operations other than BAM_CMATCH are never joined.
void addCigarOp(Cigar& cigar, uint32_t length, uint32_t op) {
  if (op == BAM_CMATCH && !cigar.empty() && bam_cigar_op(cigar.back()) == BAM_CMATCH)
    cigar.back() += length << 4;
  else
    cigar.push_back(makeCigarElement(length, op));
}

// Finds l, the number of bases the indel can move left, and shifts that many from the match before
// it to the match after it. For seq1 GCACAT with 3M2D1M at i1 = 0, A equals A and C equals C, then
// A differs from G, so l = 2 and the result is 1M2D3M. Both describe the same read, GCAT.
Cigar leftAlignSingleIndel(const Cigar& cigar, std::string_view seq1, std::string_view seq2,
                           int32_t i1, int32_t i2) {
  size_t at = cigar.size();
  int indels = 0;
  for (size_t i = 0; i < cigar.size(); ++i)
    if (isIndelOp(bam_cigar_op(cigar[i]))) {
      ++indels;
      at = i;
    }
  if (indels != 1) return cigar;

  Cigar before;
  for (size_t i = 0; i < at; ++i) addCigarOp(before, bam_cigar_oplen(cigar[i]), bam_cigar_op(cigar[i]));
  const uint32_t indelOp = bam_cigar_op(cigar[at]);
  const int64_t g = bam_cigar_oplen(cigar[at]);
  int64_t l = 0, h = 0;
  // h stays 0 unless a single match operation precedes the indel, so an indel behind a clip or at
  // the very start is not moved.
  if (before.size() == 1 && isMatchOp(bam_cigar_op(before[0]))) h = bam_cigar_oplen(before[0]);
  if (h >= 1) {
    const int64_t L1 = static_cast<int64_t>(seq1.size()), L2 = static_cast<int64_t>(seq2.size());
    // Every base compared must lie inside its sequence.
    const bool inside = indelOp == BAM_CDEL
                            ? i1 >= 0 && i1 + h + g - 1 < L1
                            : i1 >= 0 && i1 + h - 1 < L1 && i2 >= 0 && i2 + h + g - 1 < L2;
    if (inside) {
      if (indelOp == BAM_CDEL) {
        while (l < h && seq1[i1 + h + g - 1 - l] == seq1[i1 + h - 1 - l]) ++l;
      } else {
        // The second comparison also asks for agreement with the reference: the base that moves
        // into the match block must match there, so the shift adds no mismatch.
        while (l < h && seq2[i2 + h - 1 - l] == seq2[i2 + h + g - 1 - l] &&
               seq2[i2 + h - 1 - l] == seq1[i1 + h - 1 - l])
          ++l;
      }
    }
  }
  Cigar out;
  if (l > 0) {
    // When l equals h the whole block is passed over and the indel comes first, since a match of
    // length 0 must not be written.
    if (l < h) addCigarOp(out, static_cast<uint32_t>(h - l), BAM_CMATCH);
    out.push_back(cigar[at]);
    addCigarOp(out, static_cast<uint32_t>(l), BAM_CMATCH);
  } else {
    for (CigarElement w : before) addCigarOp(out, bam_cigar_oplen(w), bam_cigar_op(w));
    out.push_back(cigar[at]);
  }
  for (size_t i = at + 1; i < cigar.size(); ++i)
    addCigarOp(out, bam_cigar_oplen(cigar[i]), bam_cigar_op(cigar[i]));
  return out;
}

// Compares the read's span on the consensus, p up to but not including q, with the indel, which
// starts at consensus index E. With E = 30, an insertion of 2, p = 15 and n = 30, the read becomes
// 15M2I13M. An emptied newCigar with a true return means the read keeps its alignment; false means
// the consensus has a shape this cannot handle.
bool updateRead(const Consensus& c, int32_t w0, AlignedRead& a, int32_t p) {
  const int32_t n = unclippedCount(*a.read, a.clipStart, a.clipEnd);
  if (c.cigar.size() == 1) {
    a.newStart = w0 + p;
    a.newCigar = {makeCigarElement(n, BAM_CMATCH)};
    return true;
  }
  if (c.cigar.size() < 2) return false;
  const uint32_t first = bam_cigar_op(c.cigar[0]), second = bam_cigar_op(c.cigar[1]);
  CigarElement indel;
  int32_t lead;
  if (first == BAM_CINS) {
    if (second != BAM_CMATCH) return false;
    indel = c.cigar[0];
    lead = 0;
  } else if (first == BAM_CMATCH) {
    if (second != BAM_CINS && second != BAM_CDEL) return false;
    indel = c.cigar[1];
    lead = static_cast<int32_t>(bam_cigar_oplen(c.cigar[0]));
  } else {
    return false;
  }
  const bool insertion = bam_cigar_op(indel) == BAM_CINS;
  const int32_t L = static_cast<int32_t>(bam_cigar_oplen(indel));
  const int32_t E = c.positionOnReference + lead, q = p + n;
  Cigar ops;
  if (p < E) {
    // Before the indel, consensus and window indexes agree, so p converts to a reference position
    // directly.
    a.newStart = w0 + p;
    if (q <= E) {
      a.newCigar.clear();
      return true;
    }
    ops.push_back(makeCigarElement(E - p, BAM_CMATCH));
    if (insertion) {
      // The read ends inside the insertion, so only the part it covers is written: E = 30, L = 5,
      // p = 10 and q = 33 give 20M3I.
      if (q < E + L) {
        ops.push_back(makeCigarElement(q - E, BAM_CINS));
        a.setCigar(ops);
        return true;
      }
      ops.push_back(makeCigarElement(L, BAM_CINS));
    } else {
      ops.push_back(makeCigarElement(L, BAM_CDEL));
    }
  } else {
    if (!insertion) {
      a.newCigar.clear();
      return true;
    }
    if (q < E + L) {
      // Every base would be inserted: a mapped record covering no
      // reference, which bins and indexes cannot place. Keep the read.
      a.newCigar.clear();
      return true;
    }
    if (p >= E + L) {
      a.newCigar.clear();
      return true;
    }
    // The read begins inside the insertion, so its first matched base is the window base at E.
    // With E = 30, L = 5 and p = 32, three bases are inserted and the match starts at window index
    // 30.
    a.newStart = w0 + E;
    ops.push_back(makeCigarElement(E + L - p, BAM_CINS));
  }
  // ops holds only M, I and D.
  const int32_t used = ops.getReadLength();
  // Bases not yet placed follow the indel as one match; a deletion uses no read bases, so it does
  // not reduce them.
  if (n - used > 0) ops.push_back(makeCigarElement(n - used, BAM_CMATCH));
  a.setCigar(ops);
  return true;
}

bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, std::string_view window,
                            int32_t w0) {
  const int64_t length = static_cast<int64_t>(window.size());
  // Per window column, mb and tb hold the mismatching and total qualities before realignment, ma
  // and ta the same after it.
  std::vector<uint32_t> mb(length), tb(length), ma(length), ta(length);
  for (AlignedRead* a : reads) {
    Read& read = *a->read;
    int matches = 0;
    for (CigarCursor c(read.cigar, read.cigarCount, read.pos); !c.done(); c.next())
      matches += c.kind() == kCigarMatch;
    // Reads with several match blocks are left out of both tallies, because the walk below takes
    // the old placement to be ungapped.
    if (matches > 1) continue;
    const char* bases = read.getBases();
    const uint8_t* quals = read.getQuals();
    const int64_t n = unclippedCount(read, a->clipStart, a->clipEnd);
    for (int64_t i = 0, w = int64_t{read.pos} - w0; i < n && w < length; ++i, ++w) {
      if (w < 0) continue;
      const int64_t k = a->clipStart + i;
      tb[w] += quals[k];
      if (window[w] != bases[k]) mb[w] += quals[k];
    }
    const bool own = a->newCigar.empty();
    // Only M, I and D move here (a skip or a clip moves nothing), so the
    // window index w and the read index k are counted along the walk.
    int64_t w = int64_t{a->newStart == -1 ? read.pos : a->newStart} - w0;
    int64_t k = a->clipStart;
    for (CigarCursor c = own ? CigarCursor(read.cigar, read.cigarCount, read.pos) : a->newCigar.cursor();
         !c.done(); c.next()) {
      const int64_t len = c.length();
      if (c.kind() == kCigarMatch) {
        for (int64_t j = 0; j < len; ++j, ++w, ++k) {
          // Bases outside the window are passed over, but w and k still advance so that later
          // bases stay on their columns.
          if (w < 0 || w >= length || k >= read.length) continue;
          ta[w] += quals[k];
          if (window[w] != bases[k]) ma[w] += quals[k];
        }
      } else if (c.kind() == kCigarInsertion) {
        k += len;
      } else if (c.kind() == kCigarDeletion) {
        w += len;
      }
    }
  }
  int before = 0, after = 0;
  for (int64_t w = 0; w < length; ++w) {
    if (ma[w] == mb[w]) continue;
    // Products of two column sums overflow 32 bits at deep targets.
    if (mb[w] > 0.15 * tb[w]) {
      ++before;
      // Asks whether the mismatch share is still above a quarter of the old one, cross-multiplied
      // so that an empty column needs no division. With mb = 100 and tb = ta = 200, ma = 20 gives
      // 4000 against 5000 and the column counts as removed; ma = 30 gives 6000 and it stays.
      if (double(uint64_t{ma[w]} * tb[w]) > double(uint64_t{mb[w]} * ta[w]) * 0.25) ++after;
    } else if (ma[w] > 0.15 * ta[w]) {
      ++after;
    }
  }
  // With no bad column before, the realignment is accepted whatever after holds; otherwise a tie
  // is refused, so 3 before and 3 after give false.
  const bool reduces = before == 0 || after < before;
  if (realignDebugLevel() & 0x02)
    print_message("nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", before, after,
                 reduces ? 't' : 'f');
  return reduces;
}

bool improvesEnough(int64_t rawMismatchSum, int64_t consensusSum) {
  // A drop from 1200 to 1150 gives 5.0 and passes; a drop of 49 gives 4.9 and fails.
  return static_cast<double>(rawMismatchSum - consensusSum) * 0.1 >= 5.0;
}

void printAlignedRead(FILE* out, AlignedRead& a) {
  Read& read = *a.read;
  std::fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t",
               (a.newStart == -1 ? read.pos : a.newStart) + 1, a.mismatchScore, a.alignedScore,
               a.mappingQuality);
  std::fprintf(out, "%s\t", read.name);
  // Written by length, so the bases need no terminating NUL.
  std::fwrite(read.getBases(), 1, static_cast<size_t>(read.length), out);
  std::fputc('\t', out);
  const uint8_t* q = read.getQuals();
  for (int i = 0; i < read.length; ++i) std::fputc(q[i] + 33, out);
  std::fputc('\t', out);
  if (a.newCigar.empty())
    printCigar(out, read.cigarCount, read.cigar);
  else
    printCigar(out, static_cast<int>(a.newCigar.size()), a.newCigar.data());
  std::fputc('\n', out);
}

void printConsensus(FILE* out, const Consensus& c) {
  // No line end is written here; printConsensusList adds one after each entry.
  std::fprintf(out, "Consensus(%d:%s:", c.positionOnReference, c.str.c_str());
  printCigar(out, static_cast<int>(c.cigar.size()), c.cigar.data());
  std::fprintf(out, ":%d)", c.mismatchSum);
}

void printConsensusList(FILE* out, const std::vector<Consensus>& list) {
  for (const Consensus& c : list) {
    printConsensus(out, c);
    std::fputc('\n', out);
  }
}
