#pragma once

// Inverse error functions from four Chebyshev series (a central one and three
// for successively deeper tails). Pure functions: they read only constant
// tables and may run on any thread. Agree with a high-precision reference to
// a few ulps over the whole domain, down to arguments of 1e-300.

// y with erfc(y) == x, for x in [0, 2]: +inf at 0, 0 at 1, -inf at 2; NaN
// outside [0, 2] and for NaN.
double erfc_inv(double x);

// y with erf(y) == x, for x in [-1, 1]: -inf at -1, +inf at 1; NaN outside.
double erf_inv(double x);

// The four series of the coefficient table.
enum class ErfInvSeries {
  kCentral,  // erf_inv(c) / c for c = |1 - x| <= 0.8, in t = 3.125 c^2 - 1
  kTail1,    // erfc_inv(q) / f for 0.0025 <= q < 0.2, f = sqrt(-ln((2 - q) q))
  kTail2,    // the same for 5e-16 <= q < 0.0025
  kExtreme,  // the same for q < 5e-16
};

// Value of one series at t (meaningful for t in [-1, 1]), summed over its
// coefficients down to the first one below 2^-54 in magnitude.
double erf_inv_series(ErfInvSeries series, double t);
