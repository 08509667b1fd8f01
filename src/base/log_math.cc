#include "base/log_math.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

constexpr double kLog10E = 0.4342944819032518;

// One immutable snapshot of the log10 and factorial tables.
template <typename Real>
struct Log10Snapshot {
  int size = 0;
  std::unique_ptr<Real[]> log10;
  std::unique_ptr<Real[]> factorial;
};

// The growable tables. Readers take the current snapshot with one acquire
// load and never lock. Growing builds a new snapshot and publishes it; the
// old ones are kept until exit because a reader may still be using them.
template <typename Real>
class Log10Cache {
 public:
  explicit Log10Cache(int n) { extend(n); }

  const Log10Snapshot<Real>& get() const { return *current_.load(std::memory_order_acquire); }

  void extend(int n) {
    const Log10Snapshot<Real>* cur = current_.load(std::memory_order_acquire);
    if (cur != nullptr && n <= cur->size) return;
    std::lock_guard<std::mutex> lock(mutex_);
    cur = current_.load(std::memory_order_relaxed);
    if (cur != nullptr && n <= cur->size) return;
    snapshots_.push_back(build(n));
    current_.store(snapshots_.back().get(), std::memory_order_release);
  }

 private:
  // Filled in double precision whatever Real is, so that a float table holds
  // the rounded double values and a grown table equals one built at once.
  static std::unique_ptr<Log10Snapshot<Real>> build(int n) {
    auto s = std::make_unique<Log10Snapshot<Real>>();
    s->size = n;
    s->log10 = std::make_unique<Real[]>(n);
    s->factorial = std::make_unique<Real[]>(n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      const double l = i == 0 ? -std::numeric_limits<double>::infinity() : std::log10(static_cast<double>(i));
      if (i > 0) sum += l;
      s->log10[i] = static_cast<Real>(l);
      s->factorial[i] = static_cast<Real>(sum);
    }
    return s;
  }

  std::mutex mutex_;
  std::atomic<const Log10Snapshot<Real>*> current_{nullptr};
  std::vector<std::unique_ptr<Log10Snapshot<Real>>> snapshots_;
};

using log_math_internal::kCorrectionSteps;

template <typename Real>
void fill_correction_table(Real* t) {
  for (int i = 0; i <= kCorrectionSteps; ++i)
    t[i] = static_cast<Real>(std::log10(1.0 + std::pow(10.0, -i * 1e-4)));
}

// All tables, in build order: the double set, then the float set.
struct LogMathTables {
  LogMathTables() : cache(kLog10CacheInitialSize) {
    fill_correction_table(log_math_internal::log_sum_correction);
    cache_f.extend(kLog10CacheInitialSize);
    fill_correction_table(log_math_internal::log_sum_correction_f);
  }
  Log10Cache<double> cache;
  Log10Cache<float> cache_f{0};
};

// Built right after the log sink and ahead of the ordinary start-up code of
// every other file, so that their static initialisers may already use these
// functions.
__attribute__((init_priority(102))) LogMathTables g_tables;

LogMathTables& tables() { return g_tables; }

template <typename Real>
Real log10_int_impl(const Log10Snapshot<Real>& s, int n) {
  if (n < 0) return std::numeric_limits<Real>::quiet_NaN();
  if (n < s.size) return s.log10[n];
  return std::log10(static_cast<Real>(n));
}

// lgamma() stores the sign in a global; the reentrant forms keep concurrent
// callers from racing on it.
inline double log_gamma(double x) {
  int sign;
  return ::lgamma_r(x, &sign);
}
inline float log_gamma(float x) {
  int sign;
  return ::lgammaf_r(x, &sign);
}

template <typename Real>
Real log10_factorial_impl(const Log10Snapshot<Real>& s, int n) {
  if (n < 0) return std::numeric_limits<Real>::quiet_NaN();
  if (n < s.size) return s.factorial[n];
  return log_gamma(static_cast<Real>(n) + Real(1)) * static_cast<Real>(kLog10E);
}

template <typename Real>
Real log10_binomial_coefficient_impl(const Log10Snapshot<Real>& s, int n, int k) {
  if (k < 0 || k > n) return std::numeric_limits<Real>::quiet_NaN();
  return log10_factorial_impl(s, n) - log10_factorial_impl(s, k) - log10_factorial_impl(s, n - k);
}

template <typename Real>
Real log10_binomial_probability_impl(const Log10Snapshot<Real>& s, int n, int k, Real log10p) {
  if (!(log10p <= Real(1e-18))) return std::numeric_limits<Real>::quiet_NaN();
  const Real log10q = log10p > 0 ? Real(0) : std::log10(Real(1) - std::pow(Real(10), log10p));
  Real r = log10_binomial_coefficient_impl(s, n, k);
  // A side with no trials contributes nothing, even when its probability is 0
  // (0 * -inf would turn a certain outcome into NaN).
  if (k != 0) r += static_cast<Real>(k) * log10p;
  if (n - k != 0) r += static_cast<Real>(n - k) * log10q;
  return r;
}

template <typename Real>
Real log10_sum_log10_impl(const Real* first, const Real* last) {
  if (first == last) return -std::numeric_limits<Real>::infinity();
  Real m = *first;
  for (const Real* p = first + 1; p != last; ++p)
    if (m < *p) m = *p;
  if (m < -std::numeric_limits<Real>::max()) {
    // Every value is minus infinity, unless a NaN hides among them.
    for (const Real* p = first; p != last; ++p)
      if (std::isnan(*p)) return *p;
    return m;
  }
  Real sum = 0;
  for (const Real* p = first; p != last; ++p) sum += std::pow(Real(10), *p - m);
  return std::log10(sum) + m;
}

template <typename Real>
void normalize_log10_impl(Real* first, Real* last, bool log_output, bool by_max) {
  if (first == last) return;
  Real m = *first;
  for (Real* p = first + 1; p != last; ++p)
    if (m < *p) m = *p;
  if (by_max) {
    for (Real* p = first; p != last; ++p) *p -= m;
    return;
  }
  Real sum = 0;
  for (Real* p = first; p != last; ++p) sum += std::pow(Real(10), *p - m);
  const Real s = std::log10(sum) + m;
  if (log_output) {
    for (Real* p = first; p != last; ++p) *p -= s;
  } else {
    for (Real* p = first; p != last; ++p) *p = std::pow(Real(10), *p - s);
  }
}

}  // namespace

namespace log_math_internal {
double log_sum_correction[kCorrectionSteps + 1];
float log_sum_correction_f[kCorrectionSteps + 1];
}  // namespace log_math_internal

void log10_cache_extend(int n) { tables().cache.extend(n); }
double log10_int(int n) { return log10_int_impl(tables().cache.get(), n); }
double log10_factorial(int n) { return log10_factorial_impl(tables().cache.get(), n); }

double log10_binomial_coefficient(int n, int k) {
  return log10_binomial_coefficient_impl(tables().cache.get(), n, k);
}

double log10_binomial_probability(int n, int k, double log10p) {
  return log10_binomial_probability_impl(tables().cache.get(), n, k, log10p);
}

double log10_sum_log10(const double* first, const double* last) { return log10_sum_log10_impl(first, last); }

double log10_sum_log10(const std::vector<double>& v, std::size_t start, std::size_t end) {
  if (start > end || end > v.size()) throw std::out_of_range("log10_sum_log10: index range outside the vector");
  return log10_sum_log10_impl(v.data() + start, v.data() + end);
}

double log10_sum_log10(const std::vector<double>& v, std::size_t start) {
  return log10_sum_log10(v, start, v.size());
}

double approx_log10_sum_log10(double a, double b, double c) {
  return approx_log10_sum_log10(a, approx_log10_sum_log10(b, c));
}

void normalize_log10(double* first, double* last, bool log_output, bool by_max) {
  normalize_log10_impl(first, last, log_output, by_max);
}

void normalize_log10(std::vector<double>& v, bool log_output, bool by_max) {
  normalize_log10_impl(v.data(), v.data() + v.size(), log_output, by_max);
}

void log10_cache_extendf(int n) { tables().cache_f.extend(n); }
float log10_intf(int n) { return log10_int_impl(tables().cache_f.get(), n); }
float log10_factorialf(int n) { return log10_factorial_impl(tables().cache_f.get(), n); }

float log10_binomial_coefficientf(int n, int k) {
  return log10_binomial_coefficient_impl(tables().cache_f.get(), n, k);
}

float log10_binomial_probabilityf(int n, int k, float log10p) {
  return log10_binomial_probability_impl(tables().cache_f.get(), n, k, log10p);
}

float log10_sum_log10f(const float* first, const float* last) { return log10_sum_log10_impl(first, last); }

void normalize_log10f(float* first, float* last, bool log_output, bool by_max) {
  normalize_log10_impl(first, last, log_output, by_max);
}
