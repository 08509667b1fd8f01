#pragma once
// The statistics under circular binary segmentation (segmenter.h), on plain
// arrays of values: the random source of the permutations, the maximal arc
// statistic and its short-arc variant, the analytic tail probability of
// large segments, the permutation test of one change point and the table
// of sequential stopping boundaries that ends permutation tests early.
//
// Arcs: with partial sums P(k) = x(0) + ... + x(k), the arc (a, b), a < b,
// holds x(a + 1) .. x(b); its length L is b - a and its between-group sum
// of squares n / ((n - L) L) * (P(b) - P(a))^2, the same for the arc and
// its complement on the circle.
//
// Nothing here keeps process-wide state except the memo of boundary tables
// (sequentialBoundary), which is locked: every random source belongs to its
// caller, so segmentations may run on several threads at once.
// Distribution functions raise the mathematical library's exceptions.

#include <cstdint>
#include <memory>
#include <vector>

// A 32-bit Mersenne Twister (MT19937) seeded by a fixed linear
// congruential sequence, so that permutations are the same run after run.
class SegmentRandom {
 public:
  SegmentRandom() { seed(); }
  // x := 25; 50 steps of x := 69069 x + 1 (mod 2^32) are discarded, the
  // next 624 become the state; the first draw then runs a generation step.
  void seed();
  // The next tempered 32-bit word.
  uint32_t nextWord();
  // A draw in [0, 1): the word times 2^-32.
  double uniformRandom();
  // A position in [0, i]: a draw moved off 0 and 1, times i + 1.
  int position(int i);

 private:
  uint32_t state_[624];
  int index_ = 624;
};

// The table of sequential stopping boundaries for `nperm` permutations at
// level `alpha` with early-stop error `eta`: nb = floor(nperm alpha) + 1
// rows, row r (r + 1 entries) starting at r (r + 1) / 2. Throws the
// hypergeometric distribution's domain error when nb exceeds nperm.
std::vector<int> computeSequentialBoundary(int nperm, double alpha, double eta);
// The same table, computed once per (nperm, alpha, eta) and shared;
// thread-safe.
std::shared_ptr<const std::vector<int>> sequentialBoundary(int nperm, double alpha, double eta);

// P(X <= k) of the hypergeometric distribution (`draws` from `population`
// holding `successes`), with `logs`[i] = ln(i) for i up to population.
// Agrees with the mathematical library's distribution function to double
// precision at a small fraction of its cost: a boundary table asks for it
// a few million times.
double hypergeometricCdf(int k, int successes, int draws, int population,
                         const std::vector<double>& logs);

// The analytic estimate that the maximal statistic of m values exceeds b
// (b = sqrt(T)), over arcs longer than delta m.
double tailProbability(double b, int m, double delta, int ngrid, double tol);

// The permutation p-value of one change point between the first `a` and
// the next `b` of `values` (a + b values): 1 when a piece has one value, 0
// without permutations when the statistic exceeds 25 and the smaller
// piece has at least 10 values. Draws from `random`.
double changeTestPValue(int a, int b, const double* values, int nperm, SegmentRandom& random);

struct ArcStatistic {
  int a = 0;  // the arc holds x(a + 1) .. x(b)
  int b = 0;
  double statistic = 0;  // T
};

// The arc of `x` (n values, centred, sum of squares `tss`) with the largest
// between-group sum of squares among the global extreme pair and the arcs
// of lengths al0 .. n - al0, found block-wise; and its statistic T.
// Constant values give (n - 1, n - 1) and 0.
ArcStatistic maxArcStatistic(const double* x, int n, double tss, int al0);

// The largest statistic over the arcs of `x` taken as a circle whose length
// lies in [al0, kmax]; the permutation statistic of large segments.
double maxShortArcStatistic(const double* x, int n, double tss, int al0, int kmax);
