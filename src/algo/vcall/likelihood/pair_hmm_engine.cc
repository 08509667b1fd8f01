// The scalar engines and what every engine shares: reuse planning, work
// memory, the join of forward and backward values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/vcall/likelihood/pair_hmm_engines.h"
#include "algo/vcall/likelihood/pair_hmm_tables.h"
#include "base/message.h"

namespace {

constexpr int kPad = kPairHMMPad;

template <typename T>
T scaleConstant() {
  // 2^120 still fits in a float, whose limit is just under 2^128, and keeps products of many small
  // probabilities away from underflow. pairHMMLog10Scale gives its logarithm, about 36.12, to be
  // subtracted at the end.
  return std::ldexp(T(1), 120);
}

template <typename T>
T emission(char readBase, char hapBase, const T* match, const T* mismatch, int p) {
  return readBase == hapBase || readBase == 'N' || hapBase == 'N' ? match[p] : mismatch[p];
}

// Values of T needed for one padded array of n entries.
ptrdiff_t padded(ptrdiff_t n) { return n + 2 * kPad; }

// The sum of the forward algorithm, assembled at split row f from the
// stored values of engine `e` (see the engine header), and its log10.
template <typename T, typename E>
double joinLikelihood(const E& e, int L, int H, int f, bool debug) {
  // Forward values carry the start weight from the start of the read and backward values carry it
  // from the end, so a product of the two holds it twice and is divided by it once.
  const double d = static_cast<double>(e.startWeight);
  double sum = 0;
  // Paths that finish the read within the first f haplotype positions. X is taken only up to row f
  // - 1: an insertion in row f is entered from a match in that row, so bwdM already covers it
  // below and it would count twice.
  for (int j = 1; j <= f; ++j) {
    T m = e.fwdM(L, L, j), x = e.fwdXEnd(j - 1);
    if (debug) {
      print_message("fx[%d,%d] = %f\n", L, j - 1, static_cast<double>(x));
      print_message("fm[%d,%d] = %f\n", L, j, static_cast<double>(m));
    }
    sum += static_cast<double>(static_cast<T>(m + x));
  }
  const int k = H - f;
  // Paths that cross row f with r bases read and L - r still to come, in the match or the deletion
  // state.
  for (int r = L - 1; r >= 1; --r) {
    double fmv = e.fwdM(L, r, f), fyv = e.fwdY(L, r, f);
    double bmv = e.bwdM(L, r, k), byv = e.bwdY(L, r, k);
    if (debug) {
      print_message("fm[%d,%d] = %f\tbm[%d,%d] = %f\n", r, f, fmv, L - r, k, bmv);
      print_message("fy[%d,%d] = %f\tby[%d,%d] = %f\n", r, f, fyv, L - r, k, byv);
    }
    sum = (byv / d) * fyv + ((bmv / d) * fmv + sum);
  }
  // Paths that start only after row f, with j haplotype bases still ahead of them.
  for (int j = 1; j <= k; ++j) {
    double b = e.bwdY(L, 0, j);
    if (debug) print_message("by[%d,%d] = %f\n", L, j, b);
    sum += b;
  }
  if (debug) print_message("sum = %f\n", sum);
  // startWeight was divided by the longest haplotype, so this rescales to a uniform start over the
  // H positions of this one: a maximum of 400 and H = 100 multiply the sum by 4. A sum of zero
  // gives minus infinity.
  return std::log10(sum / H * e.maxHaplotypeLength) - pairHMMLog10Scale<T>();
}

}  // namespace

template <>
double pairHMMLog10Scale<double>() {
  static const double v = std::log10(scaleConstant<double>());
  return v;
}

template <>
double pairHMMLog10Scale<float>() {
  // The logarithm is rounded to float before it is widened, so it can differ from the double
  // constant in its last digits.
  static const double v = static_cast<double>(std::log10(scaleConstant<float>()));
  return v;
}

// ------------------------------------------------------------ Engine

PairHMM::Engine::~Engine() = default;

// Matches are counted only as far as the stored rows are valid. After ACGA from scratch, 2 forward
// and 2 backward rows exist; ACGT then gets P = 2 although three bases agree, and S = 0, which
// leaves forward row 3 and backward row 1 to compute.
PairHMM::Engine::Split PairHMM::Engine::planReuse(int H, const char* hap) {
  int P = 0, S = 0;
  if (previousHaplotype) {
    const char* prev = previousHaplotype;
    const int pl = std::min(H, forwardRows);
    while (P < pl && hap[P] == prev[P]) ++P;
    const int sl = std::min(H, backwardRows);
    while (S < sl && hap[H - 1 - S] == prev[previousLength - 1 - S]) ++S;
  }
  Split s{P, S, P, S};
  if (P + S < H) {
    // Shares the missing rows between the two passes, an odd one going forward: H = 10, P = 3, S =
    // 2 give a split at 6 and 4 backward rows, so forward rows 4..6 and backward rows 3..4 are
    // computed. If P + S reaches H, nothing is computed and the join takes place at row P.
    s.forward = P + (H - P - S + 1) / 2;
    s.backward = H - s.forward;
  }
  // From here on the rows count as valid for hap, so the caller must run both passes up to the
  // split before it plans another haplotype.
  previousHaplotype = hap;
  previousLength = H;
  forwardRows = s.forward;
  backwardRows = s.backward;
  return s;
}

bool PairHMM::Engine::checkCall(int L, int H) const {
  // Empty input is turned away before planReuse runs, so the rows of the previous haplotype stay
  // usable.
  if (L <= 0 || H <= 0) return false;
  if (L > maxReadLength || H > maxHaplotypeLength)
    throw std::out_of_range("PairHMM engine: read of " + std::to_string(L) + " or haplotype of " +
                            std::to_string(H) + " bases beyond the initialised " +
                            std::to_string(maxReadLength) + " and " +
                            std::to_string(maxHaplotypeLength));
  return true;
}

void PairHMM::Engine::checkPosition(int n, int i) const {
  if (n <= 0 || n > maxReadLength || i < 0 || i >= n)
    throw std::out_of_range("PairHMM engine: position " + std::to_string(i) + " of a read of " +
                            std::to_string(n) + " bases beyond the initialised " +
                            std::to_string(maxReadLength));
}

unsigned char* PairHMM::Engine::workMemory(size_t bytes) {
  // The 63 spare bytes leave room to move the start up to a 64-byte boundary: an address with
  // remainder 16 moves by 48.
  const size_t want = bytes + 63;
  if (want > workCapacity_) {
    // Growing drops the old contents and the old block, so initialize has to derive its array
    // pointers again after each call.
    work_ = std::make_unique<unsigned char[]>(want);  // zeroed
    workCapacity_ = want;
  }
  auto addr = reinterpret_cast<uintptr_t>(work_.get());
  return work_.get() + ((64 - addr % 64) % 64);
}

// Growth may move the block, so a pointer from scratch() must be fetched again after initialize.
void PairHMM::Engine::resizeScratch(int bytes) { scratch_.resize(bytes > 0 ? bytes : 0, 0); }

// ------------------------------------------------------------ EngineHR

template <typename T>
void EngineHR<T>::initialize(int maxR, int maxH, int scratchBytes) {
  if (maxR < 0 || maxH < 0) throw std::invalid_argument("PairHMM engine: negative maximum length");
  // New maxima change the stride and the place of each matrix, so stored rows could no longer be
  // found for reuse.
  if (maxR != maxReadLength || maxH != maxHaplotypeLength || !fm) previousHaplotype = nullptr;
  maxReadLength = maxR;
  maxHaplotypeLength = maxH;
  resizeScratch(scratchBytes);

  // One row per haplotype position and one column per read position, position 0 included, with
  // padding between the rows.
  stride = maxR + 1 + kPad;
  const ptrdiff_t matrix = kPad + (maxH + 1) * stride;
  const ptrdiff_t param = padded(maxR);
  laneLength = padded(maxR) + 16;
  const ptrdiff_t values = 4 * matrix + padded(maxH + 1) + 8 * param + kLaneArrays * laneLength;
  T* p = reinterpret_cast<T*>(workMemory(values * sizeof(T)));
  fm = p + kPad;
  fy = fm + matrix;
  bm = fy + matrix;
  by = bm + matrix;
  fx = by + matrix;
  p = fx - kPad + padded(maxH + 1);
  T** arrays[8] = {&matchToMatch,    &gapToMatch,          &matchToInsertion, &insertionToInsertion,
                   &matchToDeletion, &deletionToDeletion,  &matchEmission,    &mismatchEmission};
  for (T** a : arrays) {
    // Work memory is zero only when newly allocated; after a change of layout these entries may
    // hold old values.
    std::fill(p, p + kPad, T(0));  // index -1 and below read 0
    *a = p + kPad;
    p += param;
  }
  lanes = p;

  // Based on the maximum rather than the current haplotype length, so that rows stay reusable
  // between haplotypes of different lengths; joinLikelihood corrects for the actual length.
  startWeight = scaleConstant<T>() / static_cast<T>(maxH > 0 ? maxH : 1);
  // Column 0 is the state before any read base: an alignment may start at each haplotype position,
  // through the deletion state only.
  for (int h = 0; h <= maxH; ++h) {
    fmRow(h)[0] = 0;
    fyRow(h)[0] = startWeight;
  }
  // No read base can be consumed before the first haplotype base. The join also reads this row
  // when the split falls at f = 0.
  std::fill(fmRow(0) + 1, fmRow(0) + maxR + 1, T(0));
  std::fill(fyRow(0) + 1, fyRow(0) + maxR + 1, T(0));
  fx[0] = 0;
}

template <typename T>
void EngineHR<T>::setTransitions(int n, int i, uint8_t b, uint8_t gi, uint8_t gd, uint8_t gc) {
  checkPosition(n, i);
  const PairHMMTables<T>& t = pairHMMTables<T>();
  matchToMatch[i] = matchToMatchProbability<T>(gi, gd);
  // Both gap types share the continuation quality, so leaving a gap and extending it add up to 1.
  gapToMatch[i] = T(1) - t.qualToErrorProb[gc];
  matchToInsertion[i] = t.qualToErrorProb[gi];
  insertionToInsertion[i] = t.qualToErrorProb[gc];
  matchToDeletion[i] = t.qualToErrorProb[gd];
  deletionToDeletion[i] = t.qualToErrorProb[gc];
  matchEmission[i] = T(1) - t.qualToErrorProb[b];
  // The error is split evenly over the three other bases: an error probability of 0.003 gives
  // 0.997 for a match and 0.001 for each mismatch.
  mismatchEmission[i] = t.qualToErrorProb[b] / T(3);
  if (i == 0) {
    previousHaplotype = nullptr;
    // The read may end in the match or the insertion state.
    for (int k = 0; k <= maxHaplotypeLength; ++k) {
      // The end column moves with the read length, so it is rewritten per read, and for all rows
      // because the haplotype lengths are not known here.
      bmRow(k)[n] = startWeight;
      byRow(k)[n] = 0;
    }
  }
  bmRow(0)[i] = 0;
  byRow(0)[i] = 0;
}

// Fills rows from..to, each from the row before it, so row from - 1 must be valid for this read
// and haplotype. Insertions need no matrix: a running x is enough, and only its value at the end
// of the read is kept, in fx.
template <typename T>
void EngineHR<T>::forwardPass(int L, const char* read, const char* hap, int from, int to) {
  const T *mm = matchToMatch, *gm = gapToMatch, *mi = matchToInsertion, *ii = insertionToInsertion,
          *md = matchToDeletion, *dd = deletionToDeletion;
  for (int h = from; h <= to; ++h) {
    const T* Mp = fmRow(h - 1);
    const T* Yp = fyRow(h - 1);
    T* M = fmRow(h);
    T* Y = fyRow(h);
    const char hb = hap[h - 1];
    T x = 0;  // X(h-1, r-1), one read position behind
    for (int r = 1; r <= L; ++r) {
      const int p = r - 1;
      const T e = emission(read[p], hb, matchEmission, mismatchEmission, p);
      // Uses x as left by the previous column, so x may be advanced only after M[r] is done. At h
      // = 1, r = 1 just the start remains: e * gm[0] * startWeight.
      M[r] = e * (mm[p] * Mp[r - 1] + gm[p] * (x + Yp[r - 1]));
      Y[r] = md[p] * Mp[r] + dd[p] * Yp[r];
      x = mi[p] * Mp[r - 1] + ii[p] * x;
    }
    fx[h - 1] = x;
  }
}

// Past the last haplotype base only insertions can use up the read. For L = 3 and end weight w,
// BM[2] = mi[2] * w, BM[1] = mi[1] * ii[2] * w and BM[0] = mi[0] * ii[1] * ii[2] * w.
template <typename T>
void EngineHR<T>::backwardEndRow(int L) {
  T* BM = bmRow(0);
  T* BY = byRow(0);
  T bx = startWeight;
  for (int r = L - 1; r >= 0; --r) {
    BM[r] = matchToInsertion[r] * bx;
    bx = insertionToInsertion[r] * bx;
    BY[r] = 0;
  }
}

template <typename T>
void EngineHR<T>::backwardPass(int L, const char* read, const char* hap, int H, int from, int to) {
  const T *mm = matchToMatch, *gm = gapToMatch, *mi = matchToInsertion, *ii = insertionToInsertion,
          *md = matchToDeletion, *dd = deletionToDeletion;
  for (int k = from; k <= to; ++k) {
    const T* BMp = bmRow(k - 1);
    const T* BYp = byRow(k - 1);
    T* BM = bmRow(k);
    T* BY = byRow(k);
    // Rows count the haplotype bases left, so a shared suffix has the same row numbers whatever
    // the haplotype length: for H = 5, row 1 uses hap[4].
    const char hb = hap[H - k];
    T bx = startWeight;  // B_X(k, r+1)
    for (int r = L - 1; r >= 1; --r) {
      const T t = emission(read[r], hb, matchEmission, mismatchEmission, r) * BMp[r + 1];
      // Reads bx as B_X(k, r+1) before it is advanced below. The deletion terms use r - 1, the
      // last base consumed, just as the forward pass does for Y[r].
      BM[r] = mm[r] * t + mi[r] * bx + md[r - 1] * BYp[r];
      BY[r] = dd[r - 1] * BYp[r] + gm[r] * t;
      bx = ii[r] * bx + gm[r] * t;
    }
    // Read position 0: the deletion state there is a start, not a target.
    const T t = emission(read[0], hb, matchEmission, mismatchEmission, 0) * BMp[1];
    BM[0] = mm[0] * t + mi[0] * bx;
    BY[0] = gm[0] * t;
  }
}

template <typename T>
double EngineHR<T>::finish(int L, int H, int f, bool debug) const {
  return joinLikelihood<T>(*this, L, H, f, debug);
}

template <typename T>
double EngineHR<T>::computeLikelihood(int L, const char* read, int H, const char* hap, bool debug) {
  if (!checkCall(L, H)) return -std::numeric_limits<double>::infinity();
  const Split s = planReuse(H, hap);
  forwardPass(L, read, hap, s.prefix + 1, s.forward);
  // The end row depends on the read alone, so a reused suffix implies that it is already in place.
  if (s.suffix == 0) backwardEndRow(L);
  backwardPass(L, read, hap, H, s.suffix + 1, s.backward);
  return finish(L, H, s.forward, debug);
}

// ------------------------------------------------------------ EngineRH

template <typename T>
void EngineRH<T>::initialize(int maxR, int maxH, int scratchBytes) {
  if (maxR < 0 || maxH < 0) throw std::invalid_argument("PairHMM engine: negative maximum length");
  if (maxR != maxReadLength || maxH != maxHaplotypeLength || !fm) previousHaplotype = nullptr;
  maxReadLength = maxR;
  maxHaplotypeLength = maxH;
  resizeScratch(scratchBytes);

  // Transposed against EngineHR: one row per read position, one column per haplotype position.
  stride = maxH + 1 + kPad;
  const ptrdiff_t matrix = kPad + (maxR + 1) * stride;
  const ptrdiff_t row = padded(maxH + 1);
  const ptrdiff_t recordValues = padded(maxR) * 6;
  laneLength = padded(maxR) + 16;
  const ptrdiff_t values =
      4 * matrix + 2 * row + recordValues + 2 * padded(maxR) + kLaneArrays * laneLength;
  T* p = reinterpret_cast<T*>(workMemory(values * sizeof(T)));
  fm = p + kPad;
  fy = fm + matrix;
  bm = fy + matrix;
  by = bm + matrix;
  fx = by + matrix;
  bx = fx + row;
  p = bx - kPad + row;
  // Zeroes kPad whole records of six values each, so transitions[-1] reads as zero; backwardPass
  // relies on this at read position 0.
  std::fill(p, p + kPad * 6, T(0));
  transitions = reinterpret_cast<Transitions*>(p) + kPad;
  p += recordValues;
  std::fill(p, p + kPad, T(0));
  matchEmission = p + kPad;
  p += padded(maxR);
  std::fill(p, p + kPad, T(0));
  mismatchEmission = p + kPad;
  p += padded(maxR);
  lanes = p;

  startWeight = scaleConstant<T>() / static_cast<T>(maxH > 0 ? maxH : 1);
  // Row 0 holds the free starts of the forward matrices and the ends of the backward ones.
  // Backward rows count the read bases left, so the end row does not depend on the read length and
  // can be set here instead of per read.
  for (int h = 0; h <= maxH; ++h) {
    fmRow(0)[h] = 0;
    fx[h] = 0;
    fyRow(0)[h] = startWeight;
    bmRow(0)[h] = startWeight;
    bx[h] = startWeight;
    byRow(0)[h] = 0;
  }
  for (int r = 1; r <= maxR; ++r) {
    fmRow(r)[0] = 0;
    fyRow(r)[0] = 0;
    bmRow(r)[0] = 0;
    byRow(r)[0] = 0;
  }
}

template <typename T>
void EngineRH<T>::setTransitions(int n, int i, uint8_t b, uint8_t gi, uint8_t gd, uint8_t gc) {
  checkPosition(n, i);
  const PairHMMTables<T>& t = pairHMMTables<T>();
  Transitions& tr = transitions[i];
  tr.matchToMatch = matchToMatchProbability<T>(gi, gd);
  tr.gapToMatch = T(1) - t.qualToErrorProb[gc];
  tr.matchToInsertion = t.qualToErrorProb[gi];
  tr.insertionToInsertion = t.qualToErrorProb[gc];
  tr.matchToDeletion = t.qualToErrorProb[gd];
  tr.deletionToDeletion = t.qualToErrorProb[gc];
  matchEmission[i] = T(1) - t.qualToErrorProb[b];
  mismatchEmission[i] = t.qualToErrorProb[b] / T(3);
  if (i == 0) previousHaplotype = nullptr;
}

// Fills columns from..to for each read position, continuing from the stored column from - 1. fx is
// a single row updated in place, and after the last read base its entries are the X values that
// the join reads.
template <typename T>
void EngineRH<T>::forwardPass(int L, const char* read, const char* hap, int from, int to) {
  if (from > to) return;
  const int P = from - 1;
  for (int r = 1; r <= L; ++r) {
    const int p = r - 1;
    const Transitions& tr = transitions[p];
    const T* Mp = fmRow(r - 1);
    const T* Yp = fyRow(r - 1);
    T* M = fmRow(r);
    T* Y = fyRow(r);
    const char rb = read[p];
    T y = Y[P];
    T mLeft = M[P];
    for (int h = from; h <= to; ++h) {
      const T e = emission(rb, hap[h - 1], matchEmission, mismatchEmission, p);
      // At the first read base fx still holds values of an earlier pass, so zero is used instead.
      const T xp = r == 1 ? T(0) : fx[h - 1];  // X(r-1, h-1)
      M[h] = e * (tr.matchToMatch * Mp[h - 1] + tr.gapToMatch * (xp + Yp[h - 1]));
      fx[h - 1] = tr.matchToInsertion * Mp[h - 1] + tr.insertionToInsertion * xp;
      // A deletion extends along the row, so y and mLeft carry the values of column h - 1 from one
      // step to the next.
      y = tr.matchToDeletion * mLeft + tr.deletionToDeletion * y;
      Y[h] = y;
      mLeft = M[h];
    }
  }
}

// Column 0 has no haplotype base left, so the rest of the read can only be inserted, as in
// EngineHR::backwardEndRow.
template <typename T>
void EngineRH<T>::backwardEndColumn(int L) {
  T v = startWeight;
  for (int r = L - 1; r >= 0; --r) {
    bmRow(L - r)[0] = transitions[r].matchToInsertion * v;
    v = transitions[r].insertionToInsertion * v;
    byRow(L - r)[0] = 0;
  }
}

template <typename T>
void EngineRH<T>::backwardPass(int L, const char* read, const char* hap, int H, int from, int to) {
  if (from > to) return;
  const int S = from - 1;
  for (int r = L - 1; r >= 0; --r) {
    const int u = L - r;
    const Transitions& tr = transitions[r];
    // The zero record makes both deletion terms vanish at read position 0, which EngineHR handles
    // as a separate case after its loop.
    const T md = transitions[r - 1].matchToDeletion;  // 0 at read position 0
    const T dd = transitions[r - 1].deletionToDeletion;
    const T* BMn = bmRow(u - 1);
    T* BM = bmRow(u);
    T* BY = byRow(u);
    const char rb = read[r];
    T y = BY[S];  // B_Y(r, k-1)
    for (int k = from; k <= to; ++k) {
      const T t = emission(rb, hap[H - k], matchEmission, mismatchEmission, r) * BMn[k - 1];
      // bx[k] holds the value of the row before until it is overwritten below; the first row has
      // none and takes the end weight.
      const T bxn = r == L - 1 ? startWeight : bx[k];  // B_X(r+1, k)
      // Needs y of column k - 1, so y is advanced only afterwards.
      BM[k] = tr.matchToMatch * t + tr.matchToInsertion * bxn + md * y;
      y = tr.gapToMatch * t + dd * y;
      BY[k] = y;
      bx[k] = tr.gapToMatch * t + tr.insertionToInsertion * bxn;
    }
  }
}

template <typename T>
double EngineRH<T>::finish(int L, int H, int f, bool debug) const {
  return joinLikelihood<T>(*this, L, H, f, debug);
}

template <typename T>
double EngineRH<T>::computeLikelihood(int L, const char* read, int H, const char* hap, bool debug) {
  if (!checkCall(L, H)) return -std::numeric_limits<double>::infinity();
  const Split s = planReuse(H, hap);
  forwardPass(L, read, hap, s.prefix + 1, s.forward);
  if (s.suffix == 0) backwardEndColumn(L);
  // Needs column s.suffix for each read row: either backwardEndColumn has just written it or it is
  // reused from the previous haplotype.
  backwardPass(L, read, hap, H, s.suffix + 1, s.backward);
  return finish(L, H, s.forward, debug);
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations named here.
template class EngineHR<float>;
template class EngineHR<double>;
template class EngineRH<float>;
template class EngineRH<double>;
