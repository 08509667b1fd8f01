#pragma once

// Arithmetic on probabilities held as base-10 logarithms.
//
// The tables behind these functions (log10 of small integers, log10
// factorials and the pairwise log-sum correction) are built before main()
// runs. Every function may be called from any number of threads at once;
// log10_cache_extend() may run concurrently with readers: a grown table is
// published as a new immutable copy, so a reader never sees a half-filled
// entry.
//
// The float twins (suffix "f") keep their own float tables, whose values are
// computed in double precision and then rounded to float.

#include <cstddef>
#include <limits>
#include <vector>

// Number of entries the log10 and factorial tables hold from start-up.
inline constexpr int kLog10CacheInitialSize = 201;

// Grows the log10-of-integer and log10-factorial tables to n entries when they
// hold fewer; never shrinks them. Values of log10_factorial(i) for i below n
// come from the table afterwards.
void log10_cache_extend(int n);

// log10(n): NaN for n < 0, minus infinity for 0.
double log10_int(int n);

// log10(n!): NaN for n < 0. Inside the table the running sum of log10(i);
// beyond it lgamma(n + 1) scaled to base 10.
double log10_factorial(int n);

// log10 of C(n, k); NaN unless 0 <= k <= n.
double log10_binomial_coefficient(int n, int k);

// log10 of the binomial probability of k successes in n trials with success
// probability 10^log10p. NaN when log10p > 1e-18 (or is NaN); log10p in
// (0, 1e-18] is taken as probability 1.
double log10_binomial_probability(int n, int k, double log10p);

// log10 of the sum of 10^x over [first, last); minus infinity when empty.
double log10_sum_log10(const double* first, const double* last);
// The same over v[start, end) and over v[start, v.size()); throws
// std::out_of_range when the index range does not lie inside v.
double log10_sum_log10(const std::vector<double>& v, std::size_t start, std::size_t end);
double log10_sum_log10(const std::vector<double>& v, std::size_t start);

// Table estimate of log10(10^a + 10^b), within 2.5e-5 of the exact value
// (exact when one side is minus infinity or the two are 8 or more apart).
// NaN when either argument is NaN or both are plus infinity. Inline: it sits
// in the innermost loops of the callers.
inline double approx_log10_sum_log10(double a, double b);
// approx_log10_sum_log10(a, approx_log10_sum_log10(b, c)).
double approx_log10_sum_log10(double a, double b, double c);

// Rewrites [first, last) in place.
//  by_max:                 x - max (log10 values, largest 0).
//  log_output, !by_max:    log10 probabilities that sum to 1 in linear space.
//  !log_output, !by_max:   linear probabilities that sum to 1.
// An empty range is left alone. A range whose maximum is minus infinity
// becomes NaN (the probabilities cannot be normalised).
void normalize_log10(double* first, double* last, bool log_output, bool by_max);
void normalize_log10(std::vector<double>& v, bool log_output, bool by_max);

// Single-precision twins, same contracts, on the float tables.
void log10_cache_extendf(int n);
float log10_intf(int n);
float log10_factorialf(int n);
float log10_binomial_coefficientf(int n, int k);
float log10_binomial_probabilityf(int n, int k, float log10p);
float log10_sum_log10f(const float* first, const float* last);
inline float approx_log10_sum_log10f(float a, float b);
void normalize_log10f(float* first, float* last, bool log_output, bool by_max);

namespace log_math_internal {

// The pairwise log-sum correction log10(1 + 10^(-i / 10000)) for differences
// 0, 1e-4, ..., 8; beyond 8 the correction is below 5e-9 and is dropped.
// Filled before any other start-up code runs, read-only afterwards.
inline constexpr int kCorrectionSteps = 80000;
extern double log_sum_correction[kCorrectionSteps + 1];
extern float log_sum_correction_f[kCorrectionSteps + 1];

template <typename Real>
inline Real approx_log10_sum_log10(const Real* correction, Real a, Real b) {
  Real big, small;
  if (a > b) {
    big = a;
    small = b;
  } else {
    big = b;
    small = a;
  }
  constexpr Real kMinusMax = -std::numeric_limits<Real>::max();
  if (small < kMinusMax) return big;  // big may be NaN and passes through
  if (big < kMinusMax) return small;  // small is minus infinity or NaN here
  const Real d = big - small;
  if (!(d < Real(8))) {
    // d is NaN when an argument is NaN or both are plus infinity.
    return d >= Real(8) ? big : std::numeric_limits<Real>::quiet_NaN();
  }
  return big + correction[static_cast<int>(d * Real(kCorrectionSteps / 8) + Real(0.5))];
}

}  // namespace log_math_internal

inline double approx_log10_sum_log10(double a, double b) {
  return log_math_internal::approx_log10_sum_log10(log_math_internal::log_sum_correction, a, b);
}

inline float approx_log10_sum_log10f(float a, float b) {
  return log_math_internal::approx_log10_sum_log10(log_math_internal::log_sum_correction_f, a, b);
}
