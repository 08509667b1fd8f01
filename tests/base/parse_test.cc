/*
 * Exercises two families of readers that turn text into a typed value and return 0, EINVAL or
 * ERANGE. The lenient ones accept a number at the start and ignore what follows it, while the
 * parse_whole ones refuse leftover text. An ERANGE result still stores a value, the limit that was
 * passed or 0 for a double too small to represent. EINVAL mostly leaves the output alone, so many
 * checks preload it with a sentinel that a stray store would overwrite.
 */
#include "base/parse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <limits>

namespace {

struct IntCase {
  const char* text;
  int code;
  int32_t value;  // expected result; for EINVAL the untouched sentinel
};

TEST(ParseInt, CodesAndClamping) {
  const IntCase cases[] = {
      {"42", 0, 42},
      {"  -7", 0, -7},
      {"+13", 0, 13},
      {"12abc", 0, 12},
      {"2147483647", 0, INT32_MAX},
      {"2147483648", ERANGE, INT32_MAX},
      {"-2147483648", 0, INT32_MIN},
      {"-2147483649", ERANGE, INT32_MIN},
      {"12345678901234567890", ERANGE, INT32_MAX},
      {"-12345678901234567890", ERANGE, INT32_MIN},
      {"abc", EINVAL, 555},
      {"", EINVAL, 555},
      {"-", EINVAL, 555},
  };
  for (const IntCase& c : cases) {
    // Set afresh for each row, since a value left by the row before could hide a store. 555 is
    // expected only in the EINVAL rows, so finding it afterwards means nothing was written.
    int32_t v = 555;
    EXPECT_EQ(parse_int(c.text, &v), c.code) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(ParseInt, RangeMembersClampToTheirBounds) {
  int32_t v = 0;
  EXPECT_EQ(parse_int_range("15", &v, 0, 10), ERANGE);
  EXPECT_EQ(v, 10);
  // v still holds 10 from the call above, so reading 0 next proves that this call stored the lower
  // bound.
  EXPECT_EQ(parse_int_range("-3", &v, 0, 10), ERANGE);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(parse_int_range("10", &v, 0, 10), 0);
  EXPECT_EQ(v, 10);
  // A saturated overflow is clamped into the range, not the type.
  EXPECT_EQ(parse_int_range("99999999999999999999", &v, 0, 10), ERANGE);
  EXPECT_EQ(v, 10);

  uint32_t u = 0;
  EXPECT_EQ(parse_uint_range("7", &u, 8, 9), ERANGE);
  EXPECT_EQ(u, 8u);
  int64_t l = 0;
  // 5000000000 fits easily in an int64_t, so this ERANGE can come only from the caller's bound of
  // 4000000000.
  EXPECT_EQ(parse_long_range("5000000000", &l, 0, 4000000000LL), ERANGE);
  EXPECT_EQ(l, 4000000000LL);
  uint64_t ul = 0;
  EXPECT_EQ(parse_ulong_range("3", &ul, 1, 2), ERANGE);
  EXPECT_EQ(ul, 2u);
  // 2^64 - 1 is the largest value that fits. One more stores the same number, so only the return
  // code tells an exact maximum from a clamped one.
  EXPECT_EQ(parse_ulong("18446744073709551615", &ul), 0);
  EXPECT_EQ(ul, UINT64_MAX);
  EXPECT_EQ(parse_ulong("18446744073709551616", &ul), ERANGE);
  EXPECT_EQ(ul, UINT64_MAX);
}

// strtoul accepts a minus sign and negates in unsigned arithmetic. With a 64-bit unsigned long,
// "-1" becomes 18446744073709551615, which is above 4294967295, so it is reported as ERANGE and
// clamped. Wrapping in 32 bits would give the same stored value but a code of 0.
TEST(ParseUint, WrapsMinusLikeStrtoul) {
  uint32_t v = 1;
  EXPECT_EQ(parse_uint("-1", &v), ERANGE);
  EXPECT_EQ(v, 4294967295u);
  EXPECT_EQ(parse_uint("4294967295", &v), 0);
  EXPECT_EQ(v, 4294967295u);
  EXPECT_EQ(parse_uint("4294967296", &v), ERANGE);
  EXPECT_EQ(v, 4294967295u);
  v = 9;
  EXPECT_EQ(parse_uint("x", &v), EINVAL);
  EXPECT_EQ(v, 9u);
}

// Unlike parse_int, which keeps the old value on EINVAL, parse_long stores 0 when there are no
// digits, as that is what strtol returns then. v holds INT64_MIN just before the "none" call, so
// the final 0 must have been written by it.
TEST(ParseLong, StoresTheRoutinesValueInEveryCase) {
  int64_t v = 5;
  EXPECT_EQ(parse_long("-9223372036854775808", &v), 0);
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_EQ(parse_long("9223372036854775808", &v), ERANGE);
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_EQ(parse_long("-99999999999999999999", &v), ERANGE);
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_EQ(parse_long("none", &v), EINVAL);
  EXPECT_EQ(v, 0);
}

TEST(ParseBool, CaseInsensitiveWordsOnly) {
  bool b = false;
  EXPECT_EQ(parse_bool("TRUE", &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(parse_bool("False", &b), 0);
  EXPECT_FALSE(b);
  for (const char* bad : {"1", "0", "yes", "", "true "}) {
    // Starts as true so that a refusal which stored false would be noticed.
    b = true;
    EXPECT_EQ(parse_bool(bad, &b), EINVAL) << bad;
    EXPECT_TRUE(b) << bad;
  }
}

struct DoubleCase {
  const char* text;
  int code;
  double value;
};

// Infinity, whether spelled out or reached by overflow, comes back as ERANGE with the largest
// finite double of that sign. Underflow is ERANGE too, but stores 0. Comparing with == is sound
// here because 1.5 and -2.25 are exact in binary and the last text rounds to DBL_MAX itself.
TEST(ParseDouble, CodesAndClamping) {
  const DoubleCase cases[] = {
      {"1.5", 0, 1.5},
      {"-2.25x", 0, -2.25},
      {"1e999", ERANGE, DBL_MAX},
      {"-1e999", ERANGE, -DBL_MAX},
      {"inf", ERANGE, DBL_MAX},
      {"-inf", ERANGE, -DBL_MAX},
      {"1e-999", ERANGE, 0.0},
      {"1.7976931348623157e308", 0, DBL_MAX},
  };
  for (const DoubleCase& c : cases) {
    double v = 7;
    EXPECT_EQ(parse_double(c.text, &v), c.code) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  double v = 7;
  // Only the code is checked for text without a number; this test does not pin down what v holds
  // afterwards.
  EXPECT_EQ(parse_double("abc", &v), EINVAL);
}

// NaN compares false against both bounds, so a plain clamp would let it through as if it were in
// range. That is why the ranged reader is tried as well as the plain one, with spellings that vary
// in case, sign and payload.
TEST(ParseDouble, NanIsRejectedAndLeavesResult) {
  for (const char* text : {"nan", "NAN", "-nan", "nan(123)"}) {
    double v = 3.0;
    EXPECT_EQ(parse_double(text, &v), EINVAL) << text;
    EXPECT_EQ(v, 3.0) << text;
    v = 3.0;
    EXPECT_EQ(parse_double_range(text, &v, 0, 10), EINVAL) << text;
    EXPECT_EQ(v, 3.0) << text;
  }
}

TEST(ParseDouble, RangeClampsToNearerBound) {
  double v = 0;
  EXPECT_EQ(parse_double_range("1.5", &v, 0, 1), ERANGE);
  EXPECT_EQ(v, 1.0);
  EXPECT_EQ(parse_double_range("-0.5", &v, 0, 1), ERANGE);
  EXPECT_EQ(v, 0.0);
  // The overflowing text ends at the caller's bound of 1, not at DBL_MAX, and -inf below ends at 0
  // in the same way.
  EXPECT_EQ(parse_double_range("1e999", &v, 0, 1), ERANGE);
  EXPECT_EQ(v, 1.0);
  EXPECT_EQ(parse_double_range("-inf", &v, 0, 1), ERANGE);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(parse_double_range("0.25", &v, 0, 1), 0);
  EXPECT_EQ(v, 0.25);
}

// The strict readers refuse any text that is not one number from its first
// to its last character; bounds are inclusive and a refusal by range stores
// the side that was passed.
TEST(ParseWhole, IntegersFillTheTextAndStayInBounds) {
  // Each row carries its own bounds. For example, "-99999999999999999999" with 1..8 is too small
  // even for 64 bits and still stores 1, the lower bound of the row, not INT32_MIN.
  const struct {
    const char* text;
    int32_t min, max;
    int code;
    int32_t value;  // 555: untouched
  } cases[] = {
      {"42", INT32_MIN, INT32_MAX, 0, 42},
      {" +7", INT32_MIN, INT32_MAX, 0, 7},
      {"3O", INT32_MIN, INT32_MAX, EINVAL, 555},
      {"12abc", INT32_MIN, INT32_MAX, EINVAL, 555},
      {"30 ", INT32_MIN, INT32_MAX, EINVAL, 555},
      {"1.0", INT32_MIN, INT32_MAX, EINVAL, 555},
      {"", INT32_MIN, INT32_MAX, EINVAL, 555},
      {"-", INT32_MIN, INT32_MAX, EINVAL, 555},
      {"0", 0, 255, 0, 0},
      {"255", 0, 255, 0, 255},
      {"256", 0, 255, ERANGE, 255},
      {"-1", 0, 255, ERANGE, 0},
      {"2147483648", INT32_MIN, INT32_MAX, ERANGE, INT32_MAX},
      {"-99999999999999999999", 1, 8, ERANGE, 1},
      {"0x10", INT32_MIN, INT32_MAX, EINVAL, 555},
      {"1,000", INT32_MIN, INT32_MAX, EINVAL, 555},
  };
  for (const auto& c : cases) {
    int32_t v = 555;
    // The quotes in the failure message make an empty text or a trailing blank, as in "30 ",
    // visible.
    EXPECT_EQ(parse_whole_int(c.text, &v, c.min, c.max), c.code) << '"' << c.text << '"';
    EXPECT_EQ(v, c.value) << '"' << c.text << '"';
  }
  int64_t l = 5;
  EXPECT_EQ(parse_whole_long("9223372036854775807", &l), 0);
  EXPECT_EQ(l, INT64_MAX);
  EXPECT_EQ(parse_whole_long("9223372036854775808", &l), ERANGE);
  EXPECT_EQ(l, INT64_MAX);
  // Reset because l holds INT64_MAX from the overflow above; a null text must be refused without
  // touching it.
  l = 5;
  EXPECT_EQ(parse_whole_long(nullptr, &l), EINVAL);
  EXPECT_EQ(l, 5);
}

TEST(ParseWhole, DoublesAreFiniteWholeTexts) {
  // Two results differ from the lenient parse_double: an underflow such as "1e-400" is accepted as
  // 0 with code 0, and "inf" is EINVAL instead of being clamped. Overflow written in digits, such
  // as "-1e999", is still ERANGE.
  const struct {
    const char* text;
    int code;
    double value;  // 555: untouched
  } cases[] = {
      {"30", 0, 30},           {"10.5", 0, 10.5},       {" -2.5e1", 0, -25},
      {"1e-400", 0, 0},        {"3O", EINVAL, 555},     {"30x", EINVAL, 555},
      {"30 ", EINVAL, 555},    {"high", EINVAL, 555},   {"", EINVAL, 555},
      {"nan", EINVAL, 555},    {"inf", EINVAL, 555},    {"-1e999", ERANGE, -DBL_MAX},
      // Decimal only: what strtod reads beyond it is no number here.
      {"0x10", EINVAL, 555},   {"0x1p4", EINVAL, 555},  {"-infinity", EINVAL, 555},
      {"1e", EINVAL, 555},     {"1e+", EINVAL, 555},    {".", EINVAL, 555},
      {"1,5", EINVAL, 555},    {"+3e1", 0, 30},         {"1.", 0, 1},
      {".5E-1", 0, 0.05},
  };
  for (const auto& c : cases) {
    double v = 555;
    EXPECT_EQ(parse_whole_double(c.text, &v), c.code) << '"' << c.text << '"';
    EXPECT_EQ(v, c.value) << '"' << c.text << '"';
  }
  // The calls above pass no bounds; these two do, and show that the upper one is inclusive: 1 is
  // accepted, 1.0001 is not.
  double v = 0;
  EXPECT_EQ(parse_whole_double("1", &v, 0, 1), 0);
  EXPECT_EQ(v, 1.0);
  EXPECT_EQ(parse_whole_double("1.0001", &v, 0, 1), ERANGE);
  EXPECT_EQ(v, 1.0);
}

}  // namespace
