/*
 * Turns text into booleans, integers and doubles, giving the outcome as a return code and the
 * value through a pointer. Most integer readers pass the value, end pointer and errno of strtol or
 * strtoul to one clamping routine, while the parse_whole_ readers insist that the number reaches
 * the terminating null. Code that consults errno clears it before the library call, since a
 * successful call leaves an old value in place.
 */
#include "base/parse.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <strings.h>

#include <type_traits>

namespace {

// One rule for every integer width: V is the routine's return type, T the
// result type, [lo, hi] the accepted bounds (T's limits unless a range
// member narrows them).
template <typename V, typename T>
int clamp_integer(const char* text, const char* end, int err, V value, T* result, T lo,
                  T hi) {
  constexpr V vmax = std::is_signed_v<V> ? static_cast<V>(LONG_MAX) : static_cast<V>(ULONG_MAX);
  constexpr V vmin = std::is_signed_v<V> ? static_cast<V>(LONG_MIN) : 0;
  auto clamped = [&](V v) -> T {
    if (v < static_cast<V>(lo)) return lo;
    if (v > static_cast<V>(hi)) return hi;
    return static_cast<T>(v);
  };
  // Overflow comes first, and the saturated value still has to be brought into [lo, hi]: for
  // parse_int, "99999999999999999999" becomes LONG_MAX and then 2147483647.
  if ((err == ERANGE && (value == vmax || value == vmin)) || (err != 0 && value == 0)) {
    *result = clamped(value);
    return ERANGE;
  }
  // Must precede the bounds checks: without digits value is 0, and "abc" read with bounds 1 to 10
  // would otherwise store 1 and return ERANGE.
  if (end == text) return EINVAL;
  if (value < static_cast<V>(lo)) {
    *result = lo;
    return ERANGE;
  }
  if (value > static_cast<V>(hi)) {
    *result = hi;
    return ERANGE;
  }
  *result = static_cast<T>(value);
  return 0;
}

template <typename T>
int parse_signed(const char* text, T* result, T lo, T hi) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  int err = errno;
  return clamp_integer<long, T>(text, end, err, value, result, lo, hi);
}

// A minus sign negates in unsigned long, so with 64 bits "-5" arrives as 18446744073709551611 and
// is clamped to an upper bound below that, not to lo.
template <typename T>
int parse_unsigned(const char* text, T* result, T lo, T hi) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  int err = errno;
  return clamp_integer<unsigned long, T>(text, end, err, value, result, lo, hi);
}

}  // namespace

// The whole text must match, so " true" and "1" give EINVAL.
int parse_bool(const char* text, bool* result) {
  if (strcasecmp(text, "true") == 0) {
    *result = true;
    return 0;
  }
  if (strcasecmp(text, "false") == 0) {
    *result = false;
    return 0;
  }
  return EINVAL;
}

int parse_int(const char* text, int32_t* result) {
  return parse_signed<int32_t>(text, result, INT32_MIN, INT32_MAX);
}

int parse_int_range(const char* text, int32_t* result, int32_t min, int32_t max) {
  return parse_signed<int32_t>(text, result, min, max);
}

int parse_uint(const char* text, uint32_t* result) {
  return parse_unsigned<uint32_t>(text, result, 0, UINT32_MAX);
}

int parse_uint_range(const char* text, uint32_t* result, uint32_t min, uint32_t max) {
  return parse_unsigned<uint32_t>(text, result, min, max);
}

int parse_long(const char* text, int64_t* result) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  int err = errno;
  *result = value;
  if (err == ERANGE) return ERANGE;
  if (end == text) return EINVAL;
  return 0;
}

int parse_long_range(const char* text, int64_t* result, int64_t min, int64_t max) {
  return parse_signed<int64_t>(text, result, min, max);
}

int parse_ulong(const char* text, uint64_t* result) {
  return parse_unsigned<uint64_t>(text, result, 0, UINT64_MAX);
}

int parse_ulong_range(const char* text, uint64_t* result, uint64_t min, uint64_t max) {
  return parse_unsigned<uint64_t>(text, result, min, max);
}

int parse_double_range(const char* text, double* result, double min, double max) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  int err = errno;
  if (end == text) {
    *result = value;
    return EINVAL;
  }
  // A NaN would slip through every comparison below and poison whatever
  // option it sets.
  if (std::isnan(value)) return EINVAL;
  *result = value;
  // Covers overflow to plus infinity only; minus infinity, and a literal "inf", which sets no
  // errno, go on to the clamps below.
  if (err == ERANGE && value == HUGE_VAL) {
    *result = max < DBL_MAX ? max : DBL_MAX;
    return ERANGE;
  }
  if (err != 0 && value == 0) return ERANGE;
  // A tiny nonzero value for which strtod set ERANGE gets here too and counts as success when it
  // is within the bounds.
  int code = 0;
  if (value < -DBL_MAX) {
    value = -DBL_MAX;
    code = ERANGE;
  } else if (value > DBL_MAX) {
    value = DBL_MAX;
    code = ERANGE;
  }
  if (value < min) {
    value = min;
    code = ERANGE;
  } else if (value > max) {
    value = max;
    code = ERANGE;
  }
  *result = value;
  return code;
}

int parse_double(const char* text, double* result) {
  return parse_double_range(text, result, -DBL_MAX, DBL_MAX);
}

int parse_whole_long(const char* text, int64_t* result, int64_t min, int64_t max) {
  if (!text) return EINVAL;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // Needed besides the bounds: with the default max, "9223372036854775808" saturates to exactly
  // max, so only err tells it from a valid "9223372036854775807".
  const int err = errno;
  if (end == text || *end != '\0') return EINVAL;
  // An overflow saturates strtoll, which the bounds then catch.
  if (err == ERANGE || value < min || value > max) {
    *result = value < min ? min : value > max ? max : static_cast<int64_t>(value);
    return ERANGE;
  }
  *result = value;
  return 0;
}

int parse_whole_int(const char* text, int32_t* result, int32_t min, int32_t max) {
  int64_t value = 0;
  const int code = parse_whole_long(text, &value, min, max);
  // On ERANGE value holds a bound, so it is copied too; both bounds are 32-bit, so the cast loses
  // nothing.
  if (code != EINVAL) *result = static_cast<int32_t>(value);
  return code;
}

namespace {

// A decimal real fills `text`: leading white space, a sign, digits with at
// most one point (a digit on either side of it), and an exponent of
// decimal digits. strtod alone would also read C hex ("0x10" is 16),
// "inf", "nan" and "infinity".
bool decimalReal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') ++p;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // One flag serves both sides of the point: "5." and ".5" pass, "." fails.
  bool digits = false;
  for (; digit(*p); ++p) digits = true;
  if (*p == '.')
    for (++p; digit(*p); ++p) digits = true;
  if (!digits) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!digit(*p)) return false;
    while (digit(*p)) ++p;
  }
  return *p == '\0';
}

}  // namespace

int parse_whole_double(const char* text, double* result, double min, double max) {
  if (!text || !decimalReal(text)) return EINVAL;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // strtod takes the decimal point from the locale, so it can stop at a '.' that decimalReal
  // accepted; the end check turns that into EINVAL instead of a cut-off number.
  if (end == text || *end != '\0' || std::isnan(value)) return EINVAL;
  if (!(value >= min)) {
    *result = min;
    return ERANGE;
  }
  // errno is not consulted: "1e999" reads as infinity, which fails this test against the default
  // max.
  if (!(value <= max)) {
    *result = max;
    return ERANGE;
  }
  *result = value;
  return 0;
}
