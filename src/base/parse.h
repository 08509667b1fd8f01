#pragma once
// Option-value parsers. None of them throws: each returns 0 on success,
// EINVAL (22) when the text holds no number, or ERANGE (34) when the number
// does not fit or lies outside the bounds, in which case the result holds the
// clamped value. Callers turn a non-zero code into a catalogued message
// (see error_format.h).
//
// As with strtol/strtod, leading white space and a sign are accepted and
// characters after the number are ignored ("12abc" parses as 12, code 0).
// Integers are read in base 10. Unless stated otherwise, EINVAL leaves the
// result unchanged.

#include <cfloat>
#include <cstdint>

// "true"/"false", compared without regard to case.
int parse_bool(const char* text, bool* result);

int parse_int(const char* text, int32_t* result);
int parse_int_range(const char* text, int32_t* result, int32_t min, int32_t max);

// Read with strtoul, which wraps a leading minus: "-1" gives 4294967295 with
// ERANGE.
int parse_uint(const char* text, uint32_t* result);
int parse_uint_range(const char* text, uint32_t* result, uint32_t min, uint32_t max);

// Stores strtol's value in every case (also the saturated value of an
// overflow, and 0 when there are no digits); the code still says which.
int parse_long(const char* text, int64_t* result);
int parse_long_range(const char* text, int64_t* result, int64_t min, int64_t max);

int parse_ulong(const char* text, uint64_t* result);
int parse_ulong_range(const char* text, uint64_t* result, uint64_t min, uint64_t max);

// Bounds are plus and minus the largest finite double: an overflow or an
// infinity is clamped with ERANGE; an underflow to exactly 0 stores 0 with
// ERANGE. NaN is never a valid value: it gives EINVAL and leaves the result
// unchanged. A text without digits stores strtod's 0 and gives EINVAL.
int parse_double(const char* text, double* result);
// As parse_double, then a value outside [min, max] is clamped to the nearer
// bound with ERANGE.
int parse_double_range(const char* text, double* result, double min, double max);

// Strict readers for option texts: the number must fill the whole text
// (leading white space and a sign allowed, as above), so "3O", "12abc",
// "30 " and "" give EINVAL and leave the result unchanged. A number outside
// [min, max] (an overflow included) gives ERANGE and stores the nearer
// bound, so a caller can tell which side was passed. Integers are base 10.
int parse_whole_int(const char* text, int32_t* result, int32_t min = INT32_MIN,
                    int32_t max = INT32_MAX);
int parse_whole_long(const char* text, int64_t* result, int64_t min = INT64_MIN,
                     int64_t max = INT64_MAX);
// Decimal only: C hex ("0x10"), "inf" and "nan" give EINVAL; a decimal
// beyond a double ("1e999") lies beyond the default bounds (ERANGE). A
// value too small to represent reads as the nearest double, as strtod
// gives it.
int parse_whole_double(const char* text, double* result, double min = -DBL_MAX,
                       double max = DBL_MAX);
