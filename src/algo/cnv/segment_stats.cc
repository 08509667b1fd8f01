#include "algo/cnv/segment_stats.h"

#include <algorithm>
#include <boost/math/distributions/hypergeometric.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cfloat>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

// ---- random source ----

void SegmentRandom::seed() {
  uint32_t x = 25;
  for (int i = 0; i < 50; ++i) x = 69069u * x + 1u;
  // A 625-word array whose first word is not used: the state is the next
  // 624 words of the sequence after the first.
  x = 69069u * x + 1u;
  for (int i = 0; i < 624; ++i) {
    x = 69069u * x + 1u;
    state_[i] = x;
  }
  index_ = 624;
}

uint32_t SegmentRandom::nextWord() {
  constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu, kMatrix = 0x9908b0dfu;
  if (index_ >= 624) {
    for (int k = 0; k < 624; ++k) {
      const uint32_t y = (state_[k] & kUpper) | (state_[(k + 1) % 624] & kLower);
      state_[k] = state_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    index_ = 0;
  }
  uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

double SegmentRandom::uniformRandom() { return nextWord() * 2.3283064365386963e-10; }

int SegmentRandom::position(int i) {
  double u = uniformRandom();
  if (u <= 0.0) u = 1.1641532185403984e-10;
  if (1.0 - u <= 0.0) u = 0.9999999998835847;
  return static_cast<int>((i + 1) * u);
}

// ---- sequential boundary ----

namespace {

// ln(i!) for i = 0 .. m: the binomial coefficients of one boundary table,
// looked up instead of recomputed.
std::vector<double> logFactorials(int m) {
  std::vector<double> lf(static_cast<size_t>(m) + 1);
  for (int i = 0; i <= m; ++i) lf[i] = boost::math::lgamma(static_cast<double>(i) + 1);
  return lf;
}

// ln(i) for i = 0 .. m (ln 0 = -inf).
std::vector<double> logIntegers(int m) {
  std::vector<double> logs(static_cast<size_t>(m) + 1);
  for (int i = 0; i <= m; ++i) logs[i] = std::log(static_cast<double>(i));
  return logs;
}

// ln C(a, b), or -DBL_MAX when a < b.
double logChoose(const std::vector<double>& lf, int a, int b) {
  if (a < b) return -DBL_MAX;
  return lf[a] - lf[b] - lf[a - b];
}

}  // namespace

double hypergeometricCdf(int k, int successes, int draws, int population,
                         const std::vector<double>& logs) {
  const int L = successes, m = population;
  const int lo = std::max(0, L + draws - m), hi = std::min(L, draws);
  if (k < lo) return 0;
  if (k >= hi) return 1;
  // ln P(X = x) as C(L, x) times the falling products (draws)_x (m -
  // draws)_(L - x) over (m)_L: short sums of logarithms of whole numbers,
  // so no difference of large log-factorials loses the last digits.
  auto logPdf = [&](int x) {
    double v = boost::math::lgamma(L + 1.0) - boost::math::lgamma(x + 1.0) -
               boost::math::lgamma(L - x + 1.0);
    for (int i = 0; i < x; ++i) v += logs[draws - i];
    for (int i = 0; i < L - x; ++i) v += logs[m - draws - i];
    for (int i = 0; i < L; ++i) v -= logs[m - i];
    return v;
  };
  // Sum the shorter tail from its largest term outwards, so that no
  // partial sum starts from an underflowed term.
  const int mode = static_cast<int>((static_cast<double>(L) + 1) * (draws + 1.0) / (m + 2.0));
  if (k < mode) {
    double term = std::exp(logPdf(k)), sum = term;
    for (int x = k; x > lo; --x) {
      term *= static_cast<double>(x) * (m - L - draws + x) / ((L - x + 1.0) * (draws - x + 1.0));
      sum += term;
    }
    return sum;
  }
  double term = std::exp(logPdf(k + 1)), sum = term;
  for (int x = k + 1; x < hi; ++x) {
    term *= (L - static_cast<double>(x)) * (draws - x) / ((x + 1.0) * (m - L - draws + x + 1.0));
    sum += term;
  }
  return 1 - sum;
}

namespace {

// The least number of draws (in (lo, hi]) at which P(X <= k) of the
// hypergeometric (population m, L successes) falls to e or below.
int boundaryBisect(int lo, int hi, int m, int L, int k, double e, const std::vector<double>& logs) {
  while (hi - lo >= 2) {
    const int mid = (lo + hi) / 2;
    const double F = k < L + mid - m ? 0.0 : hypergeometricCdf(k, L, mid, m, logs);
    if (F <= e) hi = mid;
    else lo = mid;
  }
  return hi;
}

// The probability that the L boundary entries of `row` are crossed with m
// permutations when each is placed at tail level e; fills row[0..L) first.
double exceedanceProbability(int m, int L, int* row, double e, const std::vector<double>& lf,
                             const std::vector<double>& logs) {
  int lo = 1;
  for (int k = 0; k < L; ++k) {
    row[k] = boundaryBisect(lo, m, m, L, k, e, logs);
    lo = row[k] + 1;
  }
  auto lc = [&](int a, int b) { return logChoose(lf, a, b); };
  const double D = lc(m, L);
  double P = std::exp(lc(m - row[0], L) - D);
  if (L >= 2) P += std::exp(std::log(row[0]) + lc(m - row[1], L - 1) - D);
  if (L >= 3) {
    const int c = m - row[2];
    P += std::exp(std::log(row[0]) + std::log(row[0] - 1.0) - std::log(2.0) + lc(c, L - 2) - D) +
         std::exp(std::log(row[0]) + std::log(static_cast<double>(row[1] - row[0])) + lc(c, L - 2) - D);
  }
  for (int j = 3; j < L; ++j) {
    const int r1 = row[j - 3], r2 = row[j - 2], r3 = row[j - 1];
    const double tail = lc(m - row[j], L - j) - D;
    P += std::exp(lc(r1, j) + tail) +
         std::exp(lc(r1, j - 1) + std::log(static_cast<double>(r3 - r1)) + tail) +
         std::exp(lc(r1, j - 2) + std::log(static_cast<double>(r2 - r1)) +
                  std::log(static_cast<double>(r3 - r2)) + tail) +
         std::exp(lc(r1, j - 2) + std::log(static_cast<double>(r2 - r1)) - std::log(2.0) +
                  std::log(r2 - r1 - 1.0) + tail);
  }
  return P;
}

}  // namespace

std::vector<int> computeSequentialBoundary(int nperm, double alpha, double eta) {
  const int nb = static_cast<int>(std::floor(nperm * alpha)) + 1;
  if (nb > nperm) {
    // The hypergeometric distribution's own check, with its text.
    const boost::math::hypergeometric_distribution<double> check(static_cast<unsigned>(nb), 1,
                                                                 static_cast<unsigned>(nperm));
    (void)check;
  }
  const std::vector<double> lf = logFactorials(nperm), logs = logIntegers(nperm);
  std::vector<int> table(static_cast<size_t>(nb) * (nb + 1) / 2, 0);
  table[0] = nperm - static_cast<int>(nperm * eta);
  double e0 = eta;
  for (int r = 1; r < nb; ++r) {
    const int L = r + 1;
    int* row = table.data() + static_cast<size_t>(r) * (r + 1) / 2;
    double hi = 1.1 * e0, phi = exceedanceProbability(nperm, L, row, hi, lf, logs);
    double lo = 0.25 * e0, plo = exceedanceProbability(nperm, L, row, lo, lf, logs);
    // The false-position search ends once the bracket is within 1%; the
    // cap only guards a bracket that stops shrinking.
    for (int step = 0; (hi - lo) / lo > 0.01 && step < 1000; ++step) {
      e0 = lo + (eta - plo) * (hi - lo) / (phi - plo);
      const double p = exceedanceProbability(nperm, L, row, e0, lf, logs);
      if (p > eta) {
        hi = e0;
        phi = p;
      } else {
        lo = e0;
        plo = p;
      }
    }
  }
  return table;
}

std::shared_ptr<const std::vector<int>> sequentialBoundary(int nperm, double alpha, double eta) {
  static std::mutex mutex;
  static std::map<std::tuple<int, double, double>, std::shared_ptr<const std::vector<int>>> memo;
  const auto key = std::make_tuple(nperm, alpha, eta);
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = memo.find(key);
    if (it != memo.end()) return it->second;
  }
  // Computed outside the lock: two threads asking for the same new table
  // both compute it, and the first stored wins (the tables are equal).
  auto table = std::make_shared<const std::vector<int>>(computeSequentialBoundary(nperm, alpha, eta));
  std::lock_guard<std::mutex> lock(mutex);
  return memo.emplace(key, std::move(table)).first->second;
}

// ---- tail probability ----

namespace {

// 2 Phi(-x sqrt(d) / 2) / d. The C library's erfc: the series runs to millions
// of terms for small x, and it is several times faster than the generic one.
double nuTerm(double x, int d) {
  return std::erfc(x * std::sqrt(static_cast<double>(d)) / (2.0 * std::sqrt(2.0))) / d;
}

double nu(double x, double tol) {
  if (x <= 0.01) return std::exp(-0.583 * x);
  double l = std::log(2.0) - 2.0 * std::log(x);
  double l0 = l;
  int d = 1;
  for (; d <= 2; ++d) l -= nuTerm(x, d);
  for (int K = 2; std::fabs((l - l0) / l) > tol; K *= 2) {
    l0 = l;
    for (int i = 0; i < K; ++i, ++d) l -= nuTerm(x, d);
  }
  return std::exp(l);
}

double gfun(double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); }

}  // namespace

double tailProbability(double b, int m, double delta, int ngrid, double tol) {
  const double step = (0.5 - delta) / ngrid;
  const double c = b / std::sqrt(static_cast<double>(m));
  double x0 = 0.5 - step, t = 0.5 - 0.5 * step, sum = 0;
  for (int i = 0; i < ngrid; ++i) {
    x0 += step;
    t += step;
    const double x = c / std::sqrt(t * (1 - t));
    const double v = nu(x, tol);
    sum += v * v * (gfun(x0 + step - 0.5) - gfun(x0 - 0.5));
  }
  return 0.19947114 * b * b * b * std::exp(-b * b / 2) * sum;
}

// ---- change-point test ----

double changeTestPValue(int a, int b, const double* values, int nperm, SegmentRandom& random) {
  if (a == 1 || b == 1) return 1.0;
  const int n = a + b;
  double s1 = 0, s2 = 0, squares = 0;
  for (int i = 0; i < a; ++i) s1 += values[i];
  for (int i = a; i < n; ++i) s2 += values[i];
  for (int i = 0; i < n; ++i) squares += values[i] * values[i];
  const double mean = (s1 + s2) / n;
  const double tss = squares - n * mean * mean;
  int m1;
  double o, t;
  if (b < a) {
    m1 = b;
    o = 0.99999 * std::fabs(s2 / b - mean);
    t = o * o * b * n / a;
  } else {
    m1 = a;
    o = 0.99999 * std::fabs(s1 / a - mean);
    t = o * o * a * n / b;
  }
  const double T = t / ((tss - t) / (n - 2));
  if (T > 25 && m1 >= 10) return 0.0;
  std::vector<double> work(values, values + n);
  int rejections = 0;
  for (int perm = 0; perm < nperm; ++perm) {
    double sum = 0;
    for (int p = n - 1; p >= n - m1; --p) {
      const int j = random.position(p);
      std::swap(work[p], work[j]);
      sum += work[p];
    }
    if (o <= std::fabs(sum / m1 - mean)) ++rejections;
  }
  return static_cast<double>(rejections) / nperm;
}

// ---- arc statistics ----

namespace {

double weight(int n, int L) { return static_cast<double>(n) / (static_cast<double>(n - L) * L); }

double toStatistic(double best, double tss, int n, bool inclusive) {
  const bool degenerate = inclusive ? tss <= best + 0.0001 : tss < best + 0.0001;
  return degenerate ? best * (n - 2) : best / ((tss - best) / (n - 2));
}

struct Block {
  int lo, hi;          // first and last index
  double mn, mx;       // extreme partial sums
  int mnAt, mxAt;
};

struct BlockPair {
  double bound, v;
  int len, p, q, loLen, hiLen;
};

}  // namespace

ArcStatistic maxArcStatistic(const double* x, int n, double tss, int al0) {
  std::vector<double> P(static_cast<size_t>(n));
  double run = 0;
  for (int i = 0; i < n; ++i) P[i] = run += x[i];

  const int nb = n >= 50 ? static_cast<int>(std::lround(std::sqrt(static_cast<double>(n)))) : 1;
  std::vector<Block> blocks(static_cast<size_t>(nb));
  int next = 0;
  for (int i = 0; i < nb; ++i) {
    Block& bl = blocks[i];
    bl.lo = next;
    bl.hi = static_cast<int>(std::round((i + 1) * static_cast<double>(n) / nb) - 1);
    next = bl.hi + 1;
    bl.mn = bl.mx = P[bl.lo];
    bl.mnAt = bl.mxAt = bl.lo;
    for (int k = bl.lo + 1; k <= bl.hi; ++k) {
      if (P[k] < bl.mn) { bl.mn = P[k]; bl.mnAt = k; }
      if (P[k] > bl.mx) { bl.mx = P[k]; bl.mxAt = k; }
    }
  }
  double mn = 0, mx = 0;
  int mnAt = n - 1, mxAt = n - 1;
  for (const Block& bl : blocks) {
    if (bl.mn < mn) { mn = bl.mn; mnAt = bl.mnAt; }
    if (bl.mx > mx) { mx = bl.mx; mxAt = bl.mxAt; }
  }

  ArcStatistic arc;
  arc.a = arc.b = n - 1;
  double bssmax = 0;
  const int L0 = std::abs(mxAt - mnAt);
  if (mx - mn <= 0 || L0 == 0) {
    arc.statistic = toStatistic(0, tss, n, true);
    return arc;
  }
  bssmax = weight(n, L0) * (mx - mn) * (mx - mn);
  arc.a = std::min(mnAt, mxAt);
  arc.b = std::max(mnAt, mxAt);

  std::vector<BlockPair> pairs;
  for (int p = 0; p < nb; ++p) {
    for (int q = p; q < nb; ++q) {
      const Block& bp = blocks[p];
      const Block& bq = blocks[q];
      const int hiLen = std::min(n - al0, bq.hi - bp.lo);
      const int loLen = std::max(p == q ? 1 : bq.lo - bp.hi, al0);
      const double s1 = std::fabs(bp.mx - bq.mn), s2 = std::fabs(bq.mx - bp.mn);
      const double s = std::max(s1, s2);
      const double denominator = std::min(static_cast<double>(n - loLen) * loLen,
                                          static_cast<double>(n - hiLen) * hiLen);
      const double bound = n / denominator * s * s;
      if (!(bssmax <= bound)) continue;
      BlockPair pair{bound, 0, 0, p, q, loLen, hiLen};
      if (s1 < s2) {
        pair.len = std::abs(bq.mxAt - bp.mnAt);
        if (pair.len > 0) pair.v = s2 * s2 * weight(n, pair.len);
      } else {
        pair.len = std::abs(bq.mnAt - bp.mxAt);
        if (pair.len > 0) pair.v = s1 * s1 * weight(n, pair.len);
      }
      pairs.push_back(pair);
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const BlockPair& l, const BlockPair& r) { return l.v > r.v; });

  for (const BlockPair& pair : pairs) {
    if (pair.bound < bssmax) continue;
    const Block& bp = blocks[pair.p];
    const Block& bq = blocks[pair.q];
    const int amax = std::min(pair.len, n - pair.len);
    auto search = [&](int L) {
      const int first = std::max(bp.lo, bq.lo - L), last = std::min(bp.hi, bq.hi - L);
      if (first > last) return;
      double d = 0;
      int at = first;
      for (int a = first; a <= last; ++a) {
        const double diff = std::fabs(P[a + L] - P[a]);
        if (diff > d) { d = diff; at = a; }
      }
      const double bss = weight(n, L) * d * d;
      if (bss > bssmax) {
        bssmax = bss;
        arc.a = at;
        arc.b = at + L;
      }
    };
    if (2 * pair.loLen <= n && pair.loLen <= amax)
      for (int L = pair.loLen; L <= amax; ++L) search(L);
    if (2 * pair.hiLen >= n && pair.hiLen >= n - amax)
      for (int L = pair.hiLen; L >= n - amax; --L) search(L);
  }
  arc.statistic = toStatistic(bssmax, tss, n, true);
  return arc;
}

double maxShortArcStatistic(const double* x, int n, double tss, int al0, int kmax) {
  std::vector<double> P(static_cast<size_t>(n));
  double run = 0;
  for (int i = 0; i < n; ++i) P[i] = run += x[i];
  const int k = std::min(kmax, n - 1);
  double best = 0;
  // Arcs inside the line: pairs of partial sums L = al0 .. k apart.
  for (int L = al0; L <= k; ++L) {
    const double w = weight(n, L);
    double d = 0;
    for (int a = 0; a + L < n; ++a) d = std::max(d, std::fabs(P[a + L] - P[a]));
    best = std::max(best, w * d * d);
  }
  // Arcs that wrap past the last value: their complements, n - k .. n - al0
  // apart, reach from the first values to the last ones.
  for (int L = std::max(n - k, k + 1); L <= n - al0; ++L) {
    const double w = weight(n, L);
    double d = 0;
    for (int a = 0; a + L < n; ++a) d = std::max(d, std::fabs(P[a + L] - P[a]));
    best = std::max(best, w * d * d);
  }
  return toStatistic(best, tss, n, false);
}
