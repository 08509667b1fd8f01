/*
 * Builds the message for a number outside its allowed range in one of three wordings. Two go
 * through the catalogued formats, which end in a newline that is then stripped; the third is plain
 * concatenation and ignores `who`.
 */
#include "readdata/reference/range_refusal.h"

#include "base/error_format.h"

namespace {

std::string withoutNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string outOfRangeText(const std::string& who, const std::string& option,
                           const std::string& value, const std::string& low,
                           const std::string& high, RangeWording wording) {
  switch (wording) {
    case RangeWording::valueSentence:
      return withoutNewline(KORV_ERROR_MESSAGE("%s: %s value %s is out of range [%s, %s].\n",
                                               who.c_str(), option.c_str(), value.c_str(),
                                               low.c_str(), high.c_str()));
    case RangeWording::bare:
      return option + " " + value + " is out of range [" + low + ", " + high + "]";
    // Leaves the switch for the return below, so a value outside the enumerators also gets the
    // common wording.
    case RangeWording::val:
      break;
  }
  return withoutNewline(KORV_ERROR_MESSAGE("%s: %s val %s is out of range [%s, %s]\n",
                                           who.c_str(), option.c_str(), value.c_str(),
                                           low.c_str(), high.c_str()));
}
