#pragma once
// Independent references for the aligner tests: a plain three-state affine
// dynamic programme (no striping, no shared code with the aligners), the
// score of a CIGAR walked over the two sequences, and random sequences.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algo/align/cigar.h"
#include "algo/align/smith_waterman.h"

namespace sworacle {

using SMITHWATERMAN::OverhangStrategy;
using SMITHWATERMAN::SWScoreSet;

// Score of reference byte r against read byte q as the striped fill scores
// it: upper-case A, C, G, T match themselves; any other reference byte
// matches only a read 'N'.
inline int32_t pairScore(char r, char q, const SWScoreSet& sc) {
  const bool nucleotide = r == 'A' || r == 'C' || r == 'G' || r == 'T';
  return (nucleotide ? q == r : q == 'N') ? sc.match : sc.mismatch;
}

struct Dp {
  int32_t n = 0, m = 0;  // reference and read lengths
  std::vector<int64_t> H, E, F;
  // Number of optimal paths into each state, capped at 2.
  std::vector<int> cH, cE, cF;
  int64_t& h(int32_t i, int32_t j) { return H[static_cast<size_t>(i) * (m + 1) + j]; }
  int64_t& e(int32_t i, int32_t j) { return E[static_cast<size_t>(i) * (m + 1) + j]; }
  int64_t& f(int32_t i, int32_t j) { return F[static_cast<size_t>(i) * (m + 1) + j]; }
  int& ch(int32_t i, int32_t j) { return cH[static_cast<size_t>(i) * (m + 1) + j]; }
  int& ce(int32_t i, int32_t j) { return cE[static_cast<size_t>(i) * (m + 1) + j]; }
  int& cf(int32_t i, int32_t j) { return cF[static_cast<size_t>(i) * (m + 1) + j]; }
};

constexpr int64_t kNeg = -(int64_t{1} << 40);

// Gotoh: E ends in a deletion (reference base alone), F in an insertion.
// Leading overhangs are free (SOFTCLIP, OVERHANG_AS_ALIGNED) or charged as
// one gap along the edge (ENDS_AS_GAPS, LEADING_AS_GAPS).
inline Dp affineDp(const std::string& ref, const std::string& read, const SWScoreSet& sc, OverhangStrategy st) {
  Dp d;
  d.n = static_cast<int32_t>(ref.size());
  d.m = static_cast<int32_t>(read.size());
  const size_t cells = static_cast<size_t>(d.n + 1) * (d.m + 1);
  d.H.assign(cells, kNeg);
  d.E.assign(cells, kNeg);
  d.F.assign(cells, kNeg);
  d.cH.assign(cells, 0);
  d.cE.assign(cells, 0);
  d.cF.assign(cells, 0);
  const bool gaps = st == SMITHWATERMAN::ENDS_AS_GAPS || st == SMITHWATERMAN::LEADING_AS_GAPS;
  auto add = [](int a, int b) { return std::min(2, a + b); };
  for (int32_t i = 0; i <= d.n; ++i) {
    for (int32_t j = 0; j <= d.m; ++j) {
      if (i == 0 || j == 0) {
        int32_t k = i + j;
        d.h(i, j) = (gaps && k > 0) ? sc.gapOpen + int64_t{k - 1} * sc.gapExtend : 0;
        d.ch(i, j) = 1;
        if (gaps && i == 0 && j > 0) d.f(i, j) = d.h(i, j), d.cf(i, j) = 1;
        if (gaps && j == 0 && i > 0) d.e(i, j) = d.h(i, j), d.ce(i, j) = 1;
        continue;
      }
      int64_t e1 = d.e(i - 1, j) + sc.gapExtend, e2 = d.h(i - 1, j) + sc.gapOpen;
      d.e(i, j) = std::max(e1, e2);
      d.ce(i, j) = add(e1 == d.e(i, j) ? d.ce(i - 1, j) : 0, e2 == d.e(i, j) ? d.ch(i - 1, j) : 0);
      int64_t f1 = d.f(i, j - 1) + sc.gapExtend, f2 = d.h(i, j - 1) + sc.gapOpen;
      d.f(i, j) = std::max(f1, f2);
      d.cf(i, j) = add(f1 == d.f(i, j) ? d.cf(i, j - 1) : 0, f2 == d.f(i, j) ? d.ch(i, j - 1) : 0);
      int64_t diag = d.h(i - 1, j - 1) + pairScore(ref[i - 1], read[j - 1], sc);
      int64_t best = std::max({diag, d.e(i, j), d.f(i, j)});
      d.h(i, j) = best;
      d.ch(i, j) = add(add(diag == best ? d.ch(i - 1, j - 1) : 0, d.e(i, j) == best ? d.ce(i, j) : 0),
                       d.f(i, j) == best ? d.cf(i, j) : 0);
    }
  }
  return d;
}

// The optimal score under a strategy, and how many optimal alignments
// reach it (capped at 2).
struct Optimum {
  int64_t score;
  int count;
};

inline Optimum optimum(Dp& d, OverhangStrategy st) {
  if (st == SMITHWATERMAN::ENDS_AS_GAPS) return {d.h(d.n, d.m), d.ch(d.n, d.m)};
  Optimum o{kNeg, 0};
  auto take = [&](int32_t i, int32_t j) {
    if (d.h(i, j) > o.score) o = {d.h(i, j), 0};
    if (d.h(i, j) == o.score) o.count = std::min(2, o.count + d.ch(i, j));
  };
  for (int32_t i = 0; i <= d.n; ++i) take(i, d.m);
  if (st != SMITHWATERMAN::LEADING_AS_GAPS)
    for (int32_t j = 0; j < d.m; ++j) take(d.n, j);
  return o;
}

// The optimal score alone, row by row (the same recurrences as affineDp).
inline int64_t optimalScore(const std::string& ref, const std::string& read, const SWScoreSet& sc,
                            OverhangStrategy st) {
  const int32_t n = static_cast<int32_t>(ref.size()), m = static_cast<int32_t>(read.size());
  const bool gaps = st == SMITHWATERMAN::ENDS_AS_GAPS || st == SMITHWATERMAN::LEADING_AS_GAPS;
  auto edge = [&](int32_t k) -> int64_t { return gaps && k > 0 ? sc.gapOpen + int64_t{k - 1} * sc.gapExtend : 0; };
  std::vector<int64_t> hPrev(m + 1), hCur(m + 1), e(m + 1, kNeg);
  for (int32_t j = 0; j <= m; ++j) hPrev[j] = edge(j);
  int64_t best = hPrev[m];
  for (int32_t i = 1; i <= n; ++i) {
    hCur[0] = edge(i);
    int64_t f = kNeg;
    for (int32_t j = 1; j <= m; ++j) {
      e[j] = std::max(e[j] + sc.gapExtend, hPrev[j] + sc.gapOpen);
      f = std::max(f + sc.gapExtend, hCur[j - 1] + sc.gapOpen);
      hCur[j] = std::max({hPrev[j - 1] + pairScore(ref[i - 1], read[j - 1], sc), e[j], f});
    }
    if (st != SMITHWATERMAN::ENDS_AS_GAPS) best = std::max(best, hCur[m]);
    std::swap(hPrev, hCur);
  }
  if (st == SMITHWATERMAN::ENDS_AS_GAPS) return hPrev[m];
  if (st != SMITHWATERMAN::LEADING_AS_GAPS)
    for (int32_t j = 0; j <= m; ++j) best = std::max(best, hPrev[j]);
  return best;
}

// Walks `cigar` from reference index `offset`: M/=/X score their pairs,
// each I or D element one gap, S nothing. Returns false in `ok` when the
// walk leaves either sequence.
inline int64_t cigarScore(const Cigar& cigar, int32_t offset, const std::string& ref, const std::string& read,
                          const SWScoreSet& sc, bool* ok = nullptr) {
  int64_t score = 0;
  int64_t r = offset, q = 0;
  bool inside = r >= 0;
  for (CigarElement e : cigar) {
    const int32_t len = cigarElementLength(e);
    switch (cigarElementCode(e)) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        for (int32_t k = 0; k < len; ++k, ++r, ++q) {
          if (r < 0 || q < 0 || r >= static_cast<int64_t>(ref.size()) || q >= static_cast<int64_t>(read.size())) {
            inside = false;
            continue;
          }
          score += pairScore(ref[r], read[q], sc);
        }
        break;
      case BAM_CINS:
        score += sc.gapOpen + int64_t{len - 1} * sc.gapExtend;
        q += len;
        break;
      case BAM_CDEL:
        score += sc.gapOpen + int64_t{len - 1} * sc.gapExtend;
        r += len;
        break;
      case BAM_CSOFT_CLIP:
        q += len;
        break;
      default:
        inside = false;
    }
  }
  if (r > static_cast<int64_t>(ref.size()) || q > static_cast<int64_t>(read.size())) inside = false;
  if (ok) *ok = inside;
  return score;
}

inline std::string randomBases(std::mt19937& rng, int32_t n, bool withN) {
  static constexpr char kLetters[] = "ACGTN";
  std::string s(static_cast<size_t>(n), 'A');
  for (char& c : s) c = kLetters[rng() % (withN && rng() % 20 == 0 ? 5 : 4)];
  return s;
}

// A copy of `s` with a few SNPs, insertions and deletions.
inline std::string mutate(std::mt19937& rng, const std::string& s, int events) {
  std::string out = s;
  for (int k = 0; k < events && !out.empty(); ++k) {
    size_t at = rng() % out.size();
    switch (rng() % 3) {
      case 0:
        out[at] = "ACGT"[rng() % 4];
        break;
      case 1:
        out.insert(at, randomBases(rng, 1 + static_cast<int32_t>(rng() % 6), false));
        break;
      default:
        out.erase(at, std::min<size_t>(1 + rng() % 6, out.size() - at));
        break;
    }
  }
  return out;
}

}  // namespace sworacle
