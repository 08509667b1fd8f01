// Vectorised passes of the pair-HMM engines, written once over a vector
// type V and compiled once per instruction set: the including file defines
// KORV_PHMM_TARGET (the target attribute), the namespace KORV_PHMM_NS and
// the vector types, then includes this file. Private to those files.
//
// V provides: T, R (the register type), W (lanes), load/store (unaligned),
// set1, zero, allOnes, add, mul, blend(mismatch, match, mask), up1/up2/up4
// (move lanes up, zeros in), down1/down2/down4, upIn(v, c) = [c, v0 ..
// v(W-2)], downIn(v, c) = [v1 .. v(W-1), c], bcastFirst, bcastLast,
// zeroLane0, widen (byte compare result to lane mask) and reverse (the low
// W bytes). Eight-lane types also provide the in-half moves rotUp1,
// rotDown1, rot2, lowTopUp and highBottomDown (see halfScanUp), and halfK1,
// halfK2, halfK4 (the read-major engines' per-row coefficients).
//
// The chains that run along the lanes (insertion values along the read in
// haplotype-major engines, deletion values along the haplotype in
// read-major ones) are evaluated as an affine prefix scan: within a block
// the W values are combined in log2(W) steps and joined to the value carried
// in from the block before, so the carried dependency costs one multiply and
// add per block instead of one per lane. Vector blocks may run past the end
// of a row into padding; those lanes never feed a real one (the scans and
// shifts only move values from lower to higher lanes going up, and from
// higher to lower going down).

#ifndef KORV_PHMM_TARGET
#error "define KORV_PHMM_TARGET before including pair_hmm_simd.h"
#endif

namespace KORV_PHMM_NS {

#define KORV_PHMM_INLINE KORV_PHMM_TARGET inline __attribute__((always_inline))

// Sets flush-to-zero for the scope and restores the caller's mode.
struct FlushToZeroScope {
  unsigned saved;
  FlushToZeroScope() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8000u); }
  ~FlushToZeroScope() { _mm_setcsr(saved); }
  FlushToZeroScope(const FlushToZeroScope&) = delete;
  FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;
};

// A, C, G, T, N get per-read emission tables; any other byte uses slot 5,
// filled for the byte when a row needs it.
constexpr int kOtherSlot = 5;
inline int slotOf(char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    case 'N': return 4;
    default: return kOtherSlot;
  }
}

template <int W>
KORV_PHMM_INLINE __m128i loadBytes(const char* p) {
  if constexpr (W == 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return _mm_cvtsi64_si128(static_cast<long long>(v));
  } else if constexpr (W == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  } else {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return _mm_cvtsi32_si128(v);
  }
}

// The W bytes at seq[start ..], bytes outside [0, len) read as 0.
template <int W>
KORV_PHMM_INLINE __m128i loadBytesClipped(const char* seq, int start, int len) {
  if (start >= 0 && start + W <= len) return loadBytes<W>(seq + start);
  char buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int j = 0; j < W; ++j)
    if (start + j >= 0 && start + j < len) buf[j] = seq[start + j];
  return loadBytes<W>(buf);
}

template <class V>
KORV_PHMM_INLINE typename V::R matchMask(__m128i bytes, char base) {
  __m128i eq = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(base)),
                            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N')));
  return V::widen(eq);
}

// b[t] += c1[t] * b[t-1], then with c2 over distance 2, c4 over 4.
template <class V>
KORV_PHMM_INLINE typename V::R scanUp(typename V::R b, typename V::R c1, typename V::R c2,
                                      typename V::R c4) {
  b = V::add(b, V::mul(c1, V::up1(b)));
  if constexpr (V::W >= 4) b = V::add(b, V::mul(c2, V::up2(b)));
  if constexpr (V::W >= 8) b = V::add(b, V::mul(c4, V::up4(b)));
  return b;
}

template <class V>
KORV_PHMM_INLINE typename V::R scanDown(typename V::R b, typename V::R c1, typename V::R c2,
                                        typename V::R c4) {
  b = V::add(b, V::mul(c1, V::down1(b)));
  if constexpr (V::W >= 4) b = V::add(b, V::mul(c2, V::down2(b)));
  if constexpr (V::W >= 8) b = V::add(b, V::mul(c4, V::down4(b)));
  return b;
}

// Eight-lane vectors scan each 128-bit half with in-half rotations (the
// wrapped lanes meet zero coefficients), then join the halves in one step:
// two one-instruction rotations and a two-instruction broadcast instead of
// whole-register shifts of three, three and one instructions. The wrapped
// lanes hold finite values, so the zero coefficients cancel them exactly.
template <class V>
inline constexpr bool kHalfScan = V::W == 8;

// Lane t gets sum over u <= t of b[u] times the coefficients of lanes
// u+1 .. t; k1, k2, k4 are the products over 1, 2 lanes within a half and
// over the high half's lanes up to t (see hrPrepare).
template <class V>
KORV_PHMM_INLINE typename V::R halfScanUp(typename V::R b, typename V::R k1, typename V::R k2,
                                          typename V::R k4) {
  b = V::add(b, V::mul(k1, V::rotUp1(b)));
  b = V::add(b, V::mul(k2, V::rot2(b)));
  return V::add(b, V::mul(k4, V::lowTopUp(b)));
}

template <class V>
KORV_PHMM_INLINE typename V::R halfScanDown(typename V::R b, typename V::R k1, typename V::R k2,
                                            typename V::R k4) {
  b = V::add(b, V::mul(k1, V::rotDown1(b)));
  b = V::add(b, V::mul(k2, V::rot2(b)));
  return V::add(b, V::mul(k4, V::highBottomDown(b)));
}

// ---------------------------------------------------------------- haplotype-major

// Emission-weighted transitions of slot s: e(p, letter) * matchToMatch[p]
// and e(p, letter) * gapToMatch[p], zero outside [0, L).
template <typename T>
void fillSlot(EngineHR<T>& e, int L, const char* read, int slot, char letter) {
  T* em = e.laneArray(slot);
  T* eg = e.laneArray(6 + slot);
  for (int p = 0; p < L; ++p) {
    const bool match = letter == 'N' || read[p] == letter || read[p] == 'N';
    const T x = match ? e.matchEmission[p] : e.mismatchEmission[p];
    em[p] = x * e.matchToMatch[p];
    eg[p] = x * e.gapToMatch[p];
  }
}

// Per-read tables: emission-weighted transitions per letter and the scan
// coefficients of the insertion chains (lane t of a block is read position
// p; forward blocks start at multiples of W, backward blocks end at L-1).
template <class V, typename T>
void hrPrepare(EngineHR<T>& e, int L, const char* read) {
  constexpr int W = V::W;
  constexpr int pad = kPairHMMPad;
  T* params[8] = {e.matchToMatch,    e.gapToMatch,         e.matchToInsertion, e.insertionToInsertion,
                  e.matchToDeletion, e.deletionToDeletion, e.matchEmission,    e.mismatchEmission};
  for (T* a : params) std::fill(a + L, a + L + pad, T(0));
  for (int i = 0; i < EngineHR<T>::kLaneArrays; ++i) {
    T* a = e.laneArray(i);
    std::fill(a - pad, a, T(0));
    std::fill(a + L, a + L + pad, T(0));
  }
  static const char letters[5] = {'A', 'C', 'G', 'T', 'N'};
  for (int s = 0; s < 5; ++s) fillSlot(e, L, read, s, letters[s]);

  const T* ii = e.insertionToInsertion;
  if constexpr (kHalfScan<V>) {
    // Forward blocks start at multiples of W: lane t = p % W, and the chain
    // coefficient of lane t is ii[p-1]. Backward blocks end at L-1: lane
    // t = p - i0 with coefficient ii[p].
    T* k1 = e.laneArray(18);
    T* k2 = e.laneArray(12);
    T* k4 = e.laneArray(13);
    T* full = e.laneArray(14);
    for (int p = 0; p < L + W; ++p) {
      const int t = p % W, p0 = p - t;
      k1[p] = t % 4 == 0 ? T(0) : ii[p - 1];
      k2[p] = t % 4 >= 2 ? ii[p - 1] * ii[p - 2] : T(0);
      T a = T(1);
      for (int u = 4; u <= t; ++u) a *= ii[p0 + u - 1];
      k4[p] = t >= 4 ? a : T(0);
      T f = T(1);
      for (int u = 0; u <= t; ++u) f *= ii[p0 + u - 1];
      full[p] = f;
    }
    T* b1 = e.laneArray(19);
    T* b2 = e.laneArray(15);
    T* b4 = e.laneArray(16);
    T* bfull = e.laneArray(17);
    for (int p = -W; p < L; ++p) {
      const int t = ((p - (L - W)) % W + W) % W, i0 = p - t;
      b1[p] = t % 4 == 3 ? T(0) : ii[p];
      b2[p] = t % 4 <= 1 ? ii[p] * ii[p + 1] : T(0);
      T a = T(1);
      for (int u = t; u <= 3; ++u) a *= ii[i0 + u];
      b4[p] = t <= 3 ? a : T(0);
      T f = T(1);
      for (int u = t; u < W; ++u) f *= ii[i0 + u];
      bfull[p] = f;
    }
    return;
  }
  T* f2 = e.laneArray(12);
  T* f4 = e.laneArray(13);
  T* f8 = e.laneArray(14);
  const int fend = L + W;
  for (int p = 0; p < fend; ++p) f2[p] = p % W >= 1 ? ii[p - 1] * ii[p - 2] : ii[p - 1];
  for (int p = 0; p < fend; ++p) f4[p] = p % W >= 2 ? f2[p] * f2[p - 2] : f2[p];
  for (int p = 0; p < fend; ++p) f8[p] = p % W >= 4 ? f4[p] * f4[p - 4] : f4[p];

  T* b2 = e.laneArray(15);
  T* b4 = e.laneArray(16);
  T* b8 = e.laneArray(17);
  auto lane = [&](int p) { return ((p - (L - W)) % W + W) % W; };
  for (int p = -W; p < L; ++p) b2[p] = lane(p) <= W - 2 ? ii[p] * ii[p + 1] : ii[p];
  for (int p = -W; p < L; ++p) b4[p] = lane(p) <= W - 3 ? b2[p] * b2[p + 2] : b2[p];
  for (int p = -W; p < L; ++p) b8[p] = lane(p) <= W - 5 ? b4[p] * b4[p + 4] : b4[p];
}

template <class V, typename T>
const T* fullProduct(const T* a2, const T* a4, const T* a8) {
  return V::W == 2 ? a2 : V::W == 4 ? a4 : a8;
}

template <class V, typename T>
KORV_PHMM_TARGET void hrForward(EngineHR<T>& e, int L, const char* read, const char* hap,
                                int from, int to) {
  using R = typename V::R;
  constexpr int W = V::W;
  const T *mi = e.matchToInsertion, *ii = e.insertionToInsertion, *md = e.matchToDeletion,
          *dd = e.deletionToDeletion;
  const T *a2 = e.laneArray(12), *a4 = e.laneArray(13), *a8 = e.laneArray(14);
  const T* aFull = kHalfScan<V> ? a8 : fullProduct<V>(a2, a4, a8);
  const T* k1 = e.laneArray(18);
  alignas(64) T out[W];
  for (int h = from; h <= to; ++h) {
    const T* Mp = e.fmRow(h - 1);
    const T* Yp = e.fyRow(h - 1);
    T* M = e.fmRow(h);
    T* Y = e.fyRow(h);
    const int slot = slotOf(hap[h - 1]);
    if (slot == kOtherSlot) fillSlot(e, L, read, slot, hap[h - 1]);
    const T* Emm = e.laneArray(slot);
    const T* Egm = e.laneArray(6 + slot);
    R carry = V::zero();  // X(h-1, p0-1)
    R x = V::zero();
    int p0 = 0;
    for (; p0 < L; p0 += W) {
      // Lane t: X(h-1, p) for p = p0 + t, the insertion value M(h, p+1) needs.
      R b = V::mul(V::load(mi + p0 - 1), V::load(Mp + p0 - 1));
      if (p0 == 0) b = V::zeroLane0(b);
      if constexpr (kHalfScan<V>)
        b = halfScanUp<V>(b, V::load(k1 + p0), V::load(a2 + p0), V::load(a4 + p0));
      else
        b = scanUp<V>(b, V::load(ii + p0 - 1), V::load(a2 + p0), V::load(a4 + p0));
      x = V::add(b, V::mul(V::load(aFull + p0), carry));
      // The next carry is x's last lane, formed from broadcasts that do not
      // wait for this carry, so the carried chain is one multiply and add.
      carry = V::add(V::bcastLast(b), V::mul(V::set1(aFull[p0 + W - 1]), carry));
      R m = V::add(V::mul(V::load(Emm + p0), V::load(Mp + p0)),
                   V::mul(V::load(Egm + p0), V::add(x, V::load(Yp + p0))));
      V::store(M + p0 + 1, m);
      R y = V::add(V::mul(V::load(md + p0), V::load(Mp + p0 + 1)),
                   V::mul(V::load(dd + p0), V::load(Yp + p0 + 1)));
      V::store(Y + p0 + 1, y);
    }
    V::store(out, x);
    const T xLast = out[L - 1 - (p0 - W)];  // X(h-1, L-1)
    e.fx[h - 1] = mi[L - 1] * Mp[L - 1] + ii[L - 1] * xLast;
  }
}

template <class V, typename T>
KORV_PHMM_TARGET void hrBackward(EngineHR<T>& e, int L, const char* read, const char* hap, int H,
                                 int from, int to) {
  using R = typename V::R;
  constexpr int W = V::W;
  const T *mi = e.matchToInsertion, *ii = e.insertionToInsertion, *md = e.matchToDeletion,
          *dd = e.deletionToDeletion;
  const T *b2 = e.laneArray(15), *b4 = e.laneArray(16), *b8 = e.laneArray(17);
  const T* bFull = kHalfScan<V> ? b8 : fullProduct<V>(b2, b4, b8);
  const T* k1 = e.laneArray(19);
  const R start = V::set1(e.startWeight);
  for (int k = from; k <= to; ++k) {
    const T* BMp = e.bmRow(k - 1);
    const T* BYp = e.byRow(k - 1);
    T* BM = e.bmRow(k);
    T* BY = e.byRow(k);
    const int slot = slotOf(hap[H - k]);
    if (slot == kOtherSlot) fillSlot(e, L, read, slot, hap[H - k]);
    const T* Emm = e.laneArray(slot);
    const T* Egm = e.laneArray(6 + slot);
    R carry = start;  // B_X(k, i0 + W)
    for (int i0 = L - W; i0 > -W; i0 -= W) {
      const R bmNext = V::load(BMp + i0 + 1);
      const R g = V::mul(V::load(Egm + i0), bmNext);
      R b;
      if constexpr (kHalfScan<V>)
        b = halfScanDown<V>(g, V::load(k1 + i0), V::load(b2 + i0), V::load(b4 + i0));
      else
        b = scanDown<V>(g, V::load(ii + i0), V::load(b2 + i0), V::load(b4 + i0));
      const R bx = V::add(b, V::mul(V::load(bFull + i0), carry));
      const R bxNext = V::downIn(bx, carry);
      carry = V::add(V::bcastFirst(b), V::mul(V::set1(bFull[i0]), carry));
      const R byPrev = V::load(BYp + i0);
      R m = V::add(V::add(V::mul(V::load(Emm + i0), bmNext), V::mul(V::load(mi + i0), bxNext)),
                   V::mul(V::load(md + i0 - 1), byPrev));
      V::store(BM + i0, m);
      V::store(BY + i0, V::add(V::mul(V::load(dd + i0 - 1), byPrev), g));
    }
  }
}

// The join of a haplotype-major engine without debug output, bit for bit
// that of the shared join: the terms of the split row are formed several at
// a time with vector divisions (the same IEEE operations on the same
// widened values) and added in the same order, so the divisions no longer
// set the pace, only the serial additions.
template <class V, typename T>
KORV_PHMM_TARGET double hrJoin(const EngineHR<T>& e, int L, int H, int f) {
  const double d = static_cast<double>(e.startWeight);
  double sum = 0;
  for (int j = 1; j <= f; ++j) sum += static_cast<double>(static_cast<T>(e.fmRow(j)[L] + e.fx[j - 1]));
  const int k = H - f;
  const T *fm = e.fmRow(f), *fy = e.fyRow(f), *bm = e.bmRow(k), *by = e.byRow(k);
  int r = L - 1;
  if constexpr (sizeof(typename V::R) == 32) {
    const __m256d dv = _mm256_set1_pd(d);
    alignas(32) double qm[4], qy[4];
    for (; r >= 4; r -= 4) {
      const int lo = r - 3;
      __m256d fmv, fyv, bmv, byv;
      if constexpr (sizeof(T) == 4) {
        fmv = _mm256_cvtps_pd(_mm_loadu_ps(fm + lo));
        fyv = _mm256_cvtps_pd(_mm_loadu_ps(fy + lo));
        bmv = _mm256_cvtps_pd(_mm_loadu_ps(bm + lo));
        byv = _mm256_cvtps_pd(_mm_loadu_ps(by + lo));
      } else {
        fmv = _mm256_loadu_pd(fm + lo);
        fyv = _mm256_loadu_pd(fy + lo);
        bmv = _mm256_loadu_pd(bm + lo);
        byv = _mm256_loadu_pd(by + lo);
      }
      _mm256_store_pd(qm, _mm256_mul_pd(_mm256_div_pd(bmv, dv), fmv));
      _mm256_store_pd(qy, _mm256_mul_pd(_mm256_div_pd(byv, dv), fyv));
      for (int t = 3; t >= 0; --t) sum = qy[t] + (qm[t] + sum);
    }
  } else {
    const __m128d dv = _mm_set1_pd(d);
    alignas(16) double qm[2], qy[2];
    for (; r >= 2; r -= 2) {
      const int lo = r - 1;
      const __m128d fmv = _mm_setr_pd(fm[lo], fm[lo + 1]), fyv = _mm_setr_pd(fy[lo], fy[lo + 1]);
      const __m128d bmv = _mm_setr_pd(bm[lo], bm[lo + 1]), byv = _mm_setr_pd(by[lo], by[lo + 1]);
      _mm_store_pd(qm, _mm_mul_pd(_mm_div_pd(bmv, dv), fmv));
      _mm_store_pd(qy, _mm_mul_pd(_mm_div_pd(byv, dv), fyv));
      for (int t = 1; t >= 0; --t) sum = qy[t] + (qm[t] + sum);
    }
  }
  for (; r >= 1; --r) {
    const double fmv = fm[r], fyv = fy[r], bmv = bm[r], byv = by[r];
    sum = (byv / d) * fyv + ((bmv / d) * fmv + sum);
  }
  for (int j = 1; j <= k; ++j) sum += static_cast<double>(e.byRow(j)[0]);
  return std::log10(sum / H * e.maxHaplotypeLength) - pairHMMLog10Scale<T>();
}

// ---------------------------------------------------------------- read-major

// Powers dd^1 .. dd^W of each read row's deletion continuation (row r uses
// position r - 1; row 0 has none).
template <class V, typename T>
void rhPrepare(EngineRH<T>& e, int L) {
  constexpr int W = V::W;
  for (int r = 0; r <= L; ++r) {
    const T base = e.transitions[r - 1].deletionToDeletion;
    T v = base;
    for (int t = 0; t < W; ++t) {
      e.lanes[r * W + t] = v;
      v *= base;
    }
  }
}

template <class V, typename T>
KORV_PHMM_TARGET void rhForward(EngineRH<T>& e, int L, const char* read, const char* hap, int H,
                                int from, int to) {
  using R = typename V::R;
  constexpr int W = V::W;
  if (from > to) return;
  const int P = from - 1;
  for (int r = 1; r <= L; ++r) {
    const int p = r - 1;
    const typename EngineRH<T>::Transitions& tr = e.transitions[p];
    const R mm = V::set1(tr.matchToMatch), gm = V::set1(tr.gapToMatch),
            mi = V::set1(tr.matchToInsertion), ii = V::set1(tr.insertionToInsertion),
            md = V::set1(tr.matchToDeletion);
    const R match = V::set1(e.matchEmission[p]), mismatch = V::set1(e.mismatchEmission[p]);
    const T* pw = e.lanes + r * W;
    const R powers = V::load(pw), c1 = V::set1(pw[0]), c2 = V::set1(pw[W >= 2 ? 1 : 0]),
            c4 = V::set1(pw[W >= 4 ? 3 : 0]), cW = V::set1(pw[W - 1]);
    [[maybe_unused]] R k1, k2, k4;
    if constexpr (kHalfScan<V>) {
      k1 = V::halfK1(c1);
      k2 = V::halfK2(c2);
      k4 = V::halfK4(powers);
    }
    const T* Mp = e.fmRow(r - 1);
    const T* Yp = e.fyRow(r - 1);
    T* M = e.fmRow(r);
    T* Y = e.fyRow(r);
    const char rb = read[p];
    R mCarry = V::set1(M[P]);
    R yCarry = V::set1(Y[P]);
    for (int h0 = from; h0 <= to; h0 += W) {
      const R mp = V::load(Mp + h0 - 1);
      const R yp = V::load(Yp + h0 - 1);
      const R xp = r == 1 ? V::zero() : V::load(e.fx + h0 - 1);
      const R mask = rb == 'N' ? V::allOnes()
                               : matchMask<V>(loadBytesClipped<W>(hap, h0 - 1, H), rb);
      const R em = V::blend(mismatch, match, mask);
      const R m = V::mul(em, V::add(V::mul(mm, mp), V::mul(gm, V::add(xp, yp))));
      V::store(M + h0, m);
      V::store(e.fx + h0 - 1, V::add(V::mul(mi, mp), V::mul(ii, xp)));
      R b = V::mul(md, V::upIn(m, mCarry));
      if constexpr (kHalfScan<V>)
        b = halfScanUp<V>(b, k1, k2, k4);
      else
        b = scanUp<V>(b, c1, c2, c4);
      const R y = V::add(b, V::mul(powers, yCarry));
      V::store(Y + h0, y);
      mCarry = V::bcastLast(m);
      yCarry = V::add(V::bcastLast(b), V::mul(cW, yCarry));
    }
  }
}

template <class V, typename T>
KORV_PHMM_TARGET void rhBackward(EngineRH<T>& e, int L, const char* read, const char* hap, int H,
                                 int from, int to) {
  using R = typename V::R;
  constexpr int W = V::W;
  if (from > to) return;
  const int S = from - 1;
  const R start = V::set1(e.startWeight);
  for (int r = L - 1; r >= 0; --r) {
    const int u = L - r;
    const typename EngineRH<T>::Transitions& tr = e.transitions[r];
    const R mm = V::set1(tr.matchToMatch), gm = V::set1(tr.gapToMatch),
            mi = V::set1(tr.matchToInsertion), ii = V::set1(tr.insertionToInsertion),
            md = V::set1(e.transitions[r - 1].matchToDeletion);
    const R match = V::set1(e.matchEmission[r]), mismatch = V::set1(e.mismatchEmission[r]);
    const T* pw = e.lanes + r * W;
    const R powers = V::load(pw), c1 = V::set1(pw[0]), c2 = V::set1(pw[W >= 2 ? 1 : 0]),
            c4 = V::set1(pw[W >= 4 ? 3 : 0]), cW = V::set1(pw[W - 1]);
    [[maybe_unused]] R k1, k2, k4;
    if constexpr (kHalfScan<V>) {
      k1 = V::halfK1(c1);
      k2 = V::halfK2(c2);
      k4 = V::halfK4(powers);
    }
    const T* BMn = e.bmRow(u - 1);
    T* BM = e.bmRow(u);
    T* BY = e.byRow(u);
    const char rb = read[r];
    const bool last = r == L - 1;
    R yCarry = V::set1(BY[S]);
    for (int k0 = from; k0 <= to; k0 += W) {
      // Lane t serves distance k0 + t, haplotype base H - k0 - t.
      const R mask =
          rb == 'N' ? V::allOnes()
                    : matchMask<V>(V::reverse(loadBytesClipped<W>(hap, H - k0 - W + 1, H)), rb);
      const R em = V::blend(mismatch, match, mask);
      const R t = V::mul(em, V::load(BMn + k0 - 1));
      const R bxNext = last ? start : V::load(e.bx + k0);  // B_X(r+1, k)
      const R g = V::mul(gm, t);
      V::store(e.bx + k0, V::add(g, V::mul(ii, bxNext)));
      R b;
      if constexpr (kHalfScan<V>)
        b = halfScanUp<V>(g, k1, k2, k4);
      else
        b = scanUp<V>(g, c1, c2, c4);
      const R by = V::add(b, V::mul(powers, yCarry));
      V::store(BY + k0, by);
      const R byPrev = V::upIn(by, yCarry);
      V::store(BM + k0,
               V::add(V::add(V::mul(mm, t), V::mul(mi, bxNext)), V::mul(md, byPrev)));
      yCarry = V::add(V::bcastLast(b), V::mul(cW, yCarry));
    }
  }
}

#undef KORV_PHMM_INLINE

}  // namespace KORV_PHMM_NS

// The computeLikelihood of a vectorised engine: the scalar parent's reuse
// plan, end row and join around the vector passes of V.
#define KORV_PHMM_DEFINE_HR(Engine, Type, V)                                                   \
  template <>                                                                                 \
  double Engine<Type>::computeLikelihood(int L, const char* read, int H, const char* hap,     \
                                         bool debug) {                                        \
    if (!this->checkCall(L, H)) return -std::numeric_limits<double>::infinity();              \
    KORV_PHMM_NS::FlushToZeroScope ftz;                                                       \
    if (!this->previousHaplotype) KORV_PHMM_NS::hrPrepare<V>(*this, L, read);                 \
    const Split s = this->planReuse(H, hap);                                                  \
    KORV_PHMM_NS::hrForward<V>(*this, L, read, hap, s.prefix + 1, s.forward);                 \
    if (s.suffix == 0) this->backwardEndRow(L);                                               \
    KORV_PHMM_NS::hrBackward<V>(*this, L, read, hap, H, s.suffix + 1, s.backward);            \
    if (debug) return this->finish(L, H, s.forward, debug);                                   \
    return KORV_PHMM_NS::hrJoin<V>(*this, L, H, s.forward);                                   \
  }

#define KORV_PHMM_DEFINE_RH(Engine, Type, V)                                                   \
  template <>                                                                                 \
  double Engine<Type>::computeLikelihood(int L, const char* read, int H, const char* hap,     \
                                         bool debug) {                                        \
    if (!this->checkCall(L, H)) return -std::numeric_limits<double>::infinity();              \
    KORV_PHMM_NS::FlushToZeroScope ftz;                                                       \
    if (!this->previousHaplotype) KORV_PHMM_NS::rhPrepare<V>(*this, L);                       \
    const Split s = this->planReuse(H, hap);                                                  \
    KORV_PHMM_NS::rhForward<V>(*this, L, read, hap, H, s.prefix + 1, s.forward);              \
    if (s.suffix == 0) this->backwardEndColumn(L);                                            \
    KORV_PHMM_NS::rhBackward<V>(*this, L, read, hap, H, s.suffix + 1, s.backward);            \
    return this->finish(L, H, s.forward, debug);                                              \
  }
