/*
 * Checks sums, normalisation, factorials and binomials carried out on log10 values, in double and
 * in float. Minus infinity stands for a probability of zero throughout, and NaN marks input with
 * no meaningful answer. The integer and factorial functions read tables shared by the whole
 * process, which can be enlarged while the program runs. Some checks depend on how large those
 * tables are at that moment, so the order of the table tests matters.
 */
#include "base/log_math.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
const double kNaN = std::nan("");

// Equal when `want` is infinite, within `tol` otherwise.
void expect_close(double got, double want, double tol) {
  // The difference of two equal infinities is NaN, which no tolerance accepts, so infinite results
  // are compared for equality.
  if (std::isinf(want))
    EXPECT_EQ(got, want);
  else
    EXPECT_NEAR(got, want, tol);
}

// Exact log10(10^a + 10^b).
double exact_sum(double a, double b) {
  // Shifting by the larger value makes its term 10^0 = 1, so the sum cannot underflow to zero.
  // Both inputs must be finite.
  const double m = std::max(a, b);
  return m + std::log10(std::pow(10.0, a - m) + std::pow(10.0, b - m));
}

TEST(ApproxLog10SumLog10, Examples) {
  struct Case {
    double a, b, want;
  };
  // For 0 and -8 the exact sum is about 4.3e-9, but the approximation returns the larger value
  // unchanged. A difference of 0.5 falls on the 1e-4 grid, so that case matches the exact formula.
  const Case cases[] = {
      {-1, -1, -1 + std::log10(2.0)},
      {0, -8, 0},
      {-8, 0, 0},
      {0, -0.5, std::log10(1 + std::pow(10.0, -0.5))},
      {-kInf, -3, -3},
      {-3, -kInf, -3},
      {-kInf, -kInf, -kInf},
      {kInf, -2, kInf},
      {kInf, -kInf, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    expect_close(approx_log10_sum_log10(c.a, c.b), c.want, 1e-15);
  }
}

TEST(ApproxLog10SumLog10, NaNAndInfinitePairsGiveNaN) {
  // Two positive infinities give NaN, although one with a finite value or with minus infinity
  // gives infinity.
  const double bad[][2] = {{kNaN, 0}, {0, kNaN}, {kNaN, -kInf}, {-kInf, kNaN}, {kNaN, kInf}, {kNaN, kNaN}, {kInf, kInf}};
  for (const auto& p : bad) {
    EXPECT_TRUE(std::isnan(approx_log10_sum_log10(p[0], p[1]))) << p[0] << " " << p[1];
    EXPECT_TRUE(std::isnan(approx_log10_sum_log10f(static_cast<float>(p[0]), static_cast<float>(p[1]))));
  }
}

TEST(ApproxLog10SumLog10, CloseToExactAndSymmetric) {
  // Rounding the difference to the nearest 1e-4 costs at most half a step
  // times the slope of the correction (at most 1/2): 2.5e-5.
  std::mt19937 rng(3);
  // Differences reach 12, which covers both corrected sums and gaps so wide that the larger value
  // is returned alone.
  std::uniform_real_distribution<double> value(-12.0, 0.0);
  for (int i = 0; i < 100000; ++i) {
    const double a = value(rng), b = value(rng);
    const double got = approx_log10_sum_log10(a, b);
    ASSERT_NEAR(got, exact_sum(a, b), 2.5e-5) << a << " " << b;
    ASSERT_EQ(got, approx_log10_sum_log10(b, a));
    // The extra 4e-6 allowed below is for float rounding: near 12 neighbouring floats are about
    // 1e-6 apart.
    const float gf = approx_log10_sum_log10f(static_cast<float>(a), static_cast<float>(b));
    ASSERT_NEAR(gf, exact_sum(a, b), 2.5e-5 + 4e-6) << a << " " << b;
  }
  // Three values are folded from the right. The rounded correction is not associative, so equality
  // holds only for this grouping.
  EXPECT_EQ(approx_log10_sum_log10(-1, -2, -3), approx_log10_sum_log10(-1, approx_log10_sum_log10(-2, -3)));
  EXPECT_EQ(approx_log10_sum_log10f(-1.f, -1.f), -1.f + static_cast<float>(std::log10(2.0)));
  EXPECT_EQ(approx_log10_sum_log10f(-kInfF, -3.f), -3.f);
}

TEST(Log10SumLog10, Cases) {
  struct Case {
    std::vector<double> v;
    double want;
  };
  // An empty range sums to zero, hence minus infinity. The last case adds 0.25 + 0.5 + 0.125 =
  // 0.875.
  const Case cases[] = {
      {{-1, -1}, -1 + std::log10(2.0)},
      {{-1000, -1000}, -1000 + std::log10(2.0)},  // shifted by the maximum, no underflow
      {{0, -400, -kInf}, 0},
      {{-2}, -2},
      {{-kInf, -kInf}, -kInf},
      {{}, -kInf},
      {{std::log10(0.25), std::log10(0.5), std::log10(0.125)}, std::log10(0.875)},
  };
  for (const Case& c : cases) {
    expect_close(log10_sum_log10(c.v.data(), c.v.data() + c.v.size()), c.want, 1e-13);
    EXPECT_EQ(log10_sum_log10(c.v, 0), log10_sum_log10(c.v.data(), c.v.data() + c.v.size()));
  }
  // Comparisons with NaN are false, so a plain search for the maximum would stay at minus infinity
  // and hide the NaN.
  const std::vector<double> nan_under_minus_inf = {-kInf, kNaN};
  EXPECT_TRUE(std::isnan(log10_sum_log10(nan_under_minus_inf, 0)));

  const std::vector<double> v = {-5, -1, -1, -7};
  // The range is half-open: positions 1 and 2 hold the two -1 values.
  EXPECT_NEAR(log10_sum_log10(v, 1, 3), -1 + std::log10(2.0), 1e-15);
  // A start equal to the size is an empty range, not an error; a start beyond it throws, as does
  // an end before the start or past the size.
  EXPECT_EQ(log10_sum_log10(v, 4), -kInf);
  EXPECT_THROW(log10_sum_log10(v, 3, 2), std::out_of_range);
  EXPECT_THROW(log10_sum_log10(v, 1, 5), std::out_of_range);
  EXPECT_THROW(log10_sum_log10(v, 5), std::out_of_range);

  const float f[] = {-1.f, -1.f};
  EXPECT_NEAR(log10_sum_log10f(f, f + 2), -1 + std::log10(2.0), 1e-6);
}

TEST(NormalizeLog10, Modes) {
  struct Case {
    std::vector<double> in;
    bool log_output, by_max;
    std::vector<double> want;
  };
  // With by_max the maximum is subtracted and the result stays in log10 whatever log_output says,
  // so the first two cases agree. Otherwise the values are divided by their sum: 0.1 / 0.11 =
  // 10/11.
  const Case cases[] = {
      {{-1, -2}, false, true, {0, -1}},
      {{-1, -2}, true, true, {0, -1}},
      {{-1, -2}, false, false, {10.0 / 11, 1.0 / 11}},
      {{-1, -2}, true, false, {std::log10(10.0 / 11), std::log10(1.0 / 11)}},
      {{-300, -301, -kInf}, false, false, {10.0 / 11, 1.0 / 11, 0}},
      {{-3, -3, -3, -3}, false, false, {0.25, 0.25, 0.25, 0.25}},
      {{}, false, false, {}},
      {{}, true, true, {}},
  };
  for (const Case& c : cases) {
    std::vector<double> v = c.in;
    normalize_log10(v, c.log_output, c.by_max);
    ASSERT_EQ(v.size(), c.want.size());
    // Rounding in the log-sum grows with the magnitude of the inputs.
    const double scale = 1 + (c.in.empty() ? 0 : std::fabs(c.in[0]));
    // The first input is the largest in magnitude or close to it: -300 gives a scale of 301 and a
    // tolerance of about 3e-13.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.want[i], 1e-15 * scale) << i;

    std::vector<float> f(c.in.begin(), c.in.end());
    // Inputs of -300 work in float too, although 10^-300 itself is far below the float range.
    normalize_log10f(f.data(), f.data() + f.size(), c.log_output, c.by_max);
    for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], c.want[i], 1e-6 * scale) << i;
  }
}

TEST(Log10Tables, IntegersAndFactorials) {
  EXPECT_TRUE(std::isnan(log10_int(-1)));
  EXPECT_EQ(log10_int(0), -kInf);
  EXPECT_EQ(log10_int(100), 2.0);
  EXPECT_EQ(log10_int(1000000), 6.0);  // beyond the table
  EXPECT_TRUE(std::isnan(log10_factorial(-1)));
  EXPECT_EQ(log10_factorial(0), 0.0);
  EXPECT_NEAR(log10_factorial(5), std::log10(120.0), 1e-15);
  EXPECT_NEAR(log10_factorial(1000), 2567.6046442221327, 1e-9);
  EXPECT_EQ(log10_intf(0), -kInfF);
  EXPECT_TRUE(std::isnan(log10_factorialf(-1)));

  // Adding in ascending order repeats the table's own rounding, so 200! can be compared exactly.
  // The check of 201! expects the lgamma formula instead, which needs a table still ending at 200:
  // no test that grows it may run earlier in the process.
  double sum = 0;
  for (int i = 1; i <= 200; ++i) sum += std::log10(static_cast<double>(i));
  EXPECT_EQ(log10_factorial(200), sum);
  EXPECT_EQ(log10_factorialf(200), static_cast<float>(sum));
  EXPECT_EQ(log10_factorial(201), std::lgamma(202.0) * 0.4342944819032518);
  EXPECT_NEAR(log10_factorial(201), sum + std::log10(201.0), 1e-11);

  // Growing: 201..399 move into the table, 400 stays computed; never shrinks.
  log10_cache_extend(400);
  // A smaller request must leave the table alone, or 399! below would no longer equal the running
  // sum.
  log10_cache_extend(10);
  for (int i = 201; i < 400; ++i) sum += std::log10(static_cast<double>(i));
  EXPECT_EQ(log10_factorial(399), sum);
  EXPECT_EQ(log10_factorial(400), std::lgamma(401.0) * 0.4342944819032518);
  EXPECT_EQ(log10_int(399), std::log10(399.0));

  // log10(299!) is about 612, where neighbouring floats are some 6e-5 apart, hence the wide
  // tolerance.
  log10_cache_extendf(300);
  EXPECT_NEAR(log10_factorialf(299), log10_factorial(299), 1e-3);
}

TEST(Log10Tables, GrowingWhileOthersRead) {
  std::atomic<bool> stop{false};
  // Readers only count mismatches; the single check comes after they have been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (int n = 0; n < 3000; n += 7) {
          // Computed without the tables, so it holds whether n is already inside the table or not.
          // The tolerance grows with the value, which reaches thousands.
          const double want = std::lgamma(n + 1.0) / std::log(10.0);
          if (std::fabs(log10_factorial(n) - want) > 1e-9 * (1 + want)) ++bad;
          // A binomial coefficient is n! divided by factorials of at least 1, so it can never
          // exceed n!.
          if (log10_binomial_coefficient(n, n / 2) > log10_factorial(n) + 1e-9) ++bad;
        }
      }
    });
  }
  for (int n = 500; n <= 3000; n += 100) log10_cache_extend(n);
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The last growth was to 3000, so 2999 is a table entry, built by adding one logarithm to the
  // entry before it.
  EXPECT_EQ(log10_factorial(2999), log10_factorial(2998) + log10_int(2999));
}

TEST(Log10Binomial, CoefficientAndProbability) {
  EXPECT_NEAR(log10_binomial_coefficient(10, 3), std::log10(120.0), 1e-14);
  EXPECT_EQ(log10_binomial_coefficient(7, 0), 0.0);
  // In turn: k above n, k negative, n negative.
  for (auto [n, k] : {std::pair{3, 4}, std::pair{3, -1}, std::pair{-2, -1}}) {
    EXPECT_TRUE(std::isnan(log10_binomial_coefficient(n, k))) << n << " " << k;
    EXPECT_TRUE(std::isnan(log10_binomial_coefficientf(n, k))) << n << " " << k;
  }

  struct Case {
    int n, k;
    double log10p, want;
  };
  // With k = 0 and probability zero, plain arithmetic would multiply 0 by minus infinity and yield
  // NaN, yet the answer is certain. In the last case the coefficient's logarithm, about 149.07,
  // nearly cancels 500 * log10(0.5), about -150.51.
  const Case cases[] = {
      {10, 3, std::log10(0.2), std::log10(120 * std::pow(0.2, 3) * std::pow(0.8, 7))},
      {4, 4, 5e-19, 4 * 5e-19},    // probability taken as 1
      {4, 4, 0.0, 0.0},            // certain success
      {4, 0, -kInf, 0.0},          // certain failure
      {4, 1, -kInf, -kInf},        // impossible
      {500, 250, std::log10(0.5), -1.4477620877792732},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.k);
    expect_close(log10_binomial_probability(c.n, c.k, c.log10p), c.want, 1e-12);
    // Rounding log10p to float is magnified by counts in the hundreds, so the tolerance is much
    // looser.
    expect_close(log10_binomial_probabilityf(c.n, c.k, static_cast<float>(c.log10p)), c.want, 1e-4);
  }
  EXPECT_EQ(log10_binomial_probability(4, 4, -kInf), -kInf);
  // A log10 probability above 0 is invalid: 5e-19 was accepted above as 1, but 1e-17 is already
  // refused.
  for (double p : {1e-17, 0.5, kNaN}) {
    EXPECT_TRUE(std::isnan(log10_binomial_probability(10, 3, p))) << p;
    EXPECT_TRUE(std::isnan(log10_binomial_probabilityf(10, 3, static_cast<float>(p)))) << p;
  }
}

}  // namespace
