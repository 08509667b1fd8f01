#pragma once
// The refusal of a number outside the range its setting allows, written
// down once for the whole program: the driver's options, read filters,
// algo options and the fields of interval files all report through
// outOfRangeText. Its catalogued wordings are the registered places of
// those formats (base/error_format.h); it lives above base, which
// registers none.

#include <string>

// How the refusal reads.
enum class RangeWording {
  // "<who>: <option> val <value> is out of range [<low>, <high>]", the
  // common form.
  val,
  // "<who>: <option> value <value> is out of range [<low>, <high>].", the
  // form of a family that words its option faults as sentences.
  valueSentence,
  // "<option> <value> is out of range [<low>, <high>]", not catalogued and
  // `who` unused: a check between settings, whose caller names the algo.
  bare,
};

// The refusal as `wording` gives it, without a trailing newline (a thrown
// message is printed with its own; a printing caller adds one). The
// bounds are texts as the caller shows them ("2147483647", "INT_MAX",
// "0.000000", "1e+06").
std::string outOfRangeText(const std::string& who, const std::string& option,
                           const std::string& value, const std::string& low,
                           const std::string& high, RangeWording wording = RangeWording::val);
