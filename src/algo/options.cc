/*
 * Turns a table of option rows into command-line parsing, help text and a record of the settings
 * in force. An algorithm registers rows on AlgoOptions, each pairing a name with a closure that
 * stores a value and usually one that shows it. AlgoOptions::parse then either answers a help
 * request or scans argv through OptionParser, a wrapper over getopt_long, and applies what it
 * found. Rejected numbers go through readValue and refuse, which ends in an exception. The
 * scanner's globals (optind, opterr, optarg) are shared by the whole process, so scans must run
 * one after another and restart from optind 0.
 */
#include "algo/options.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <stdexcept>

#include "algo/algo.h"
#include "algo/output/run_declarations.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/file_fingerprint.h"
#include "base/message.h"
#include "base/near_name.h"
#include "base/one_line_text.h"
#include "base/parse.h"
#include "readdata/reference/range_refusal.h"

namespace {
// Column where help text starts. The option prefix takes 8 characters with or without a short
// letter, so a 15-character name ends at column 23 and keeps its help on the same line, while a
// 16-character name pushes it to the next.
constexpr int kHelpColumn = 24;

// Writes nothing when from has already reached to.
void padTo(FILE* out, int from, int to) {
  for (; from < to; ++from) fputc(' ', out);
}

// A parse_whole_* code for `text` against [low, high]; with
// overflowInvalid, EINVAL for any text that does not fit the type.
template <class T>
int readNumber(int (*parse)(const char*, T*, T, T), const char* text, T* value, T low, T high,
               AlgoOptions::RangeFault fault) {
  int code = 0;
  if (fault == AlgoOptions::RangeFault::overflowInvalid) {
    // Parsing against the full range of T first separates text that is no T at all from a number
    // merely outside [low, high]. With int32_t and 0 to 255, 99999999999 ends here as EINVAL,
    // while 300 parses and becomes ERANGE below.
    if (parse(text, value, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max()) != 0)
      return EINVAL;
  } else {
    code = parse(text, value, low, high);
  }
  if (code == 0 && (*value < low || *value > high)) code = ERANGE;
  return code;
}

// A number as a part records it: the shortest text that reads back to the
// same value, so "30", "30.0" and "3e1" are one value.
template <class T>
std::string numberText(T value) {
  // 64 characters hold the shortest form of a double as well as a 64-bit integer, so the result of
  // to_chars is used without looking at its error code.
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

}  // namespace

OptionParser::OptionParser() = default;

// The parser owns the long option array; reset frees it.
OptionParser::~OptionParser() { reset(); }

// Copies rows up to the one whose name is null, which must end the table. The built getopt tables
// are dropped, so the next scan rebuilds them with the new rows included.
OptionParser& OptionParser::add(const OptionEntry* table) {
  for (const OptionEntry* row = table; row->name; ++row) rows_.push_back(*row);
  reset();
  return *this;
}

// Leaves the parser in the state build expects: a null long_options_ means not built yet, and an
// empty short_options_ keeps letters from being appended twice.
void OptionParser::reset() {
  delete[] long_options_;
  long_options_ = nullptr;
  short_options_.clear();
}

// Derives both getopt tables from rows_. A row with a short letter is reported by that letter in
// either spelling; a row without one is reported as 0, and only the index tells which row it was.
// The long table keeps the order of rows_, so that index is valid for both.
void OptionParser::build() {
  for (const OptionEntry& row : rows_) {
    if (!row.short_letter) continue;
    short_options_ += row.short_letter;
    // In getopt notation one colon demands a value and two make it optional, so letter k with
    // has_arg 1 becomes "k:".
    if (row.has_arg == 1) short_options_ += ":";
    if (row.has_arg == 2) short_options_ += "::";
  }
  // The trailing parentheses zero the array, and its extra element stays zero as the end marker
  // getopt_long looks for.
  long_options_ = new option[rows_.size() + 1]();
  for (size_t i = 0; i < rows_.size(); ++i)
    long_options_[i] = {rows_[i].name, rows_[i].has_arg, nullptr,
                        rows_[i].short_letter};
  // 0 makes glibc re-initialise its whole scanner (not just the word
  // position), so a parser never continues a previous parser's scan.
  optind = 0;
}

// Makes one step of the scan and returns -1 at its end. With its default ordering glibc moves
// operands behind the options in argv as it goes, so the operands then start at optind.
int OptionParser::parse(int argc, char** argv, int* index) {
  if (!long_options_) build();
  return getopt_long(argc, argv, short_options_.c_str(), long_options_, index);
}

// Dry scan that returns the first option lacking its required value, spelled as declared, or an
// empty string. It applies nothing, and puts opterr back and optind to 0 so that the real scan
// starts from the first word.
std::string OptionParser::missingArgument(int argc, char** argv) {
  if (!long_options_) build();
  // A leading ':' makes getopt_long answer ':' for a missing value and '?'
  // for an unknown option; opterr 0 keeps it quiet.
  const std::string shortOptions = ":" + short_options_;
  const int savedOpterr = opterr;
  opterr = 0;
  optind = 0;
  std::string missing;
  for (int c, index = -1; (c = getopt_long(argc, argv, shortOptions.c_str(), long_options_, &index)) != -1;
       index = -1) {
    // An unknown option met first ends the search with an empty answer, which leaves the complaint
    // to the scan that handles unknown options.
    if (c == '?') break;
    if (c != ':') continue;
    const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    // A short option may sit inside a cluster such as -ab, where the word does not tell which
    // letter lacked its value; optopt does.
    if (std::strncmp(word, "--", 2) != 0) {
      missing = std::string("-") + static_cast<char>(optopt);
      break;
    }
    // The word may be an abbreviation; getopt_long took the one row it
    // starts (or the row it names exactly).
    const std::string given = word + 2;
    for (const OptionEntry& row : rows_) {
      if (given == row.name) {
        // An exact name replaces a prefix match found earlier: with rows min-size and min, the
        // word --min first selects --min-size and then ends as --min.
        missing = std::string("--") + row.name;
        break;
      }
      if (missing.empty() && std::strncmp(row.name, given.c_str(), given.size()) == 0)
        missing = std::string("--") + row.name;
    }
    if (missing.empty()) missing = word;
    break;
  }
  opterr = savedOpterr;
  optind = 0;
  return missing;
}

// Dry scan for an option that takes a value, may not repeat and occurs twice. Values are not
// compared, so giving the same value twice is refused too. Returns the finished message or an
// empty string, and rewinds the scanner like missingArgument.
std::string OptionParser::repeatedOption(int argc, char** argv) {
  if (!long_options_) build();
  const int savedOpterr = opterr;
  opterr = 0;
  optind = 0;
  // One slot per row, holding the value it was first given; null means not seen yet.
  std::vector<const char*> first(rows_.size(), nullptr);
  std::string refusal;
  while (refusal.empty()) {
    int index = -1;
    const int c = getopt_long(argc, argv, short_options_.c_str(), long_options_, &index);
    if (c == -1) break;
    // The row count serves as "no row found", which the test below skips together with flags and
    // repeatable rows.
    size_t at = rows_.size();
    if (c == 0 && index >= 0) {
      at = size_t(index);
    } else if (c != '?' && c != ':') {
      for (size_t k = 0; k < rows_.size(); ++k)
        if (rows_[k].short_letter == c) at = k;
    }
    if (at >= rows_.size() || !rows_[at].has_arg || rows_[at].repeats) continue;
    // An optional value that was left out has a null optarg. An empty string keeps the slot
    // non-null, so a second occurrence is still noticed.
    const char* value = optarg ? optarg : "";
    if (first[at]) refusal = repeatedOptionText(rows_[at], first[at], value);
    first[at] = value;
  }
  opterr = savedOpterr;
  optind = 0;
  return refusal;
}

// Prints rows in the order they were added. A row without help text is left out, though it still
// parses.
void OptionParser::usage(FILE* out, const char* header) const {
  if (header) fprintf(out, "%s\n", header);
  for (const OptionEntry& row : rows_) {
    if (!row.help) continue;
    int n = row.short_letter
                ? fprintf(out, "  -%c, --%s", row.short_letter, row.name)
                : fprintf(out, "      --%s", row.name);
    // The name has used up the help column, so the help moves to a fresh line and is padded from
    // 0.
    if (n >= kHelpColumn) {
      fputc('\n', out);
      n = 0;
    }
    const char* text = row.help;
    // Help text may contain newlines; each continuation line starts at column 0 and is indented to
    // the same help column.
    for (;;) {
      padTo(out, n, kHelpColumn);
      const char* nl = text;
      while (*nl && *nl != '\n') ++nl;
      fwrite(text, 1, nl - text, out);
      fputc('\n', out);
      if (!*nl) break;
      text = nl + 1;
      n = 0;
    }
  }
}

std::string recordedNumber(double value) { return numberText(value); }

// Joins without spaces: 1, 2 and 3 become "1,2,3", and an empty list gives an empty string.
std::string commaList(const std::vector<int32_t>& values) {
  std::string text;
  for (int32_t v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

// Removes at most one newline. The message formats here end in one, which would be out of place in
// exception text or before an appended clause.
std::string withoutNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string repeatedOptionText(const OptionEntry& row, const std::string& first, const std::string& second) {
  // An empty value is shown as a pair of quotes; otherwise the sentence would have a gap where the
  // value belongs.
  auto shown = [](const std::string& value) { return value.empty() ? std::string("\"\"") : shown_excerpt(value); };
  std::string option = std::string("--") + row.name;
  if (row.short_letter) option += std::string(" (-") + row.short_letter + ")";
  return option + " is given twice: " + shown(first) + ", then " + shown(second) + "; it takes one value";
}

void throwInvalidOptionValue(const std::string& algo, const char* option, const char* text) {
  throw std::invalid_argument(
      withoutNewline(KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", algo.c_str(), option, text)));
}

// Adds what the option does accept. The newline is taken off the formatted part first, so that
// this clause continues the same line.
void throwInvalidOptionValue(const std::string& algo, const char* option, const char* text, const char* accepted) {
  const std::string shown = shown_excerpt(text);
  throw std::invalid_argument(
      withoutNewline(KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", algo.c_str(), option, shown.c_str())) + ": --" +
      option + " takes " + accepted);
}


// ------------------------------------------------------------ AlgoOptions

AlgoOptions::AlgoOptions(Algo& algo)
    : name_(algo.name), context_(algo.context), modes_(&algo.modes), record_settings_(&algo.recordSettings) {}

// For use without an Algo: modes_ and record_settings_ are not set here, and parse tests both
// before writing through them.
AlgoOptions::AlgoOptions(AlgoContext* context, std::string name)
    : name_(std::move(name)), context_(context) {}

AlgoOptions::~AlgoOptions() = default;

// Base of the row builders. The kind starts as text or flag and is refined by builders that know
// more. numberRow and custom pass a null apply and fill it in afterwards, because their closures
// need the address of the row.
AlgoOptions::Row& AlgoOptions::add(const char* name, int32_t has_arg,
                                   std::function<void(const char*)> apply) {
  Row& row = rows_.emplace_back();
  row.entry_ = OptionEntry{name, has_arg, 0, nullptr};
  row.apply_ = std::move(apply);
  row.kind_ = has_arg ? "text" : "flag";
  return row;
}

// The closures keep the pointer, so the target must outlive this object. As show_ reads it when
// called, it yields the default before parsing and the chosen value afterwards.
AlgoOptions::Row& AlgoOptions::flag(const char* name, bool* target) {
  Row& row = add(name, 0, [target](const char*) { *target = true; });
  row.show_ = [target] { return std::vector<std::string>{*target ? "true" : "false"}; };
  return row;
}

AlgoOptions::Row& AlgoOptions::flag(const char* name, int32_t* target, int32_t value) {
  Row& row = add(name, 0, [target, value](const char*) { *target = value; });
  row.show_ = [target] { return std::vector<std::string>{std::to_string(*target)}; };
  return row;
}

// Converts text to T within [low, high] or throws. The row supplies the fault policy and wording,
// and refuse does not return, so the final return is reached only with an accepted value.
template <class T>
T AlgoOptions::readValue(const Row& row, const char* text, T low, T high) const {
  T value{};
  int code = 0;
  if constexpr (std::is_same_v<T, int32_t>) {
    code = readNumber(parse_whole_int, text, &value, low, high, row.fault_);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    code = readNumber(parse_whole_long, text, &value, low, high, row.fault_);
  } else {
    // The result will be narrowed to float, so the range is cut to what a float can hold: with a
    // ceiling of DBL_MAX, 1e39 is refused here instead of overflowing in the conversion.
    if (row.float_target_) {
      low = std::max(low, double(-FLT_MAX));
      high = std::min(high, double(FLT_MAX));
    }
    code = readNumber(parse_whole_double, text, &value, low, high, row.fault_);
  }
  if (code) {
    // A row with its own refusal text skips refuse, and with it the badValue and valueFaults
    // handlers.
    if (!row.refusal_.empty()) throw std::invalid_argument(name_ + ": " + row.refusal_ + text);
    if constexpr (std::is_same_v<T, double>) {
      if (row.floor_only_ && code == ERANGE) {
        // The parsers clamp, so read the number again to tell which side it left.
        const bool below = std::strtod(text, nullptr) < low;
        refuse(row, text, code, format_text("%g", low), "", below);
      }
      // For a bound of 0, %g prints 0 and %f prints 0.000000; fixedBounds selects the latter.
      auto shown = [this](double bound) {
        return fixed_bounds_ ? format_text("%f", bound) : format_text("%g", bound);
      };
      refuse(row, text, code, shown(low), shown(high));
    } else {
      refuse(row, text, code, std::to_string(low), std::to_string(high));
    }
  }
  return value;
}

template <class T>
AlgoOptions::Row& AlgoOptions::numberRow(const char* name, std::function<void(T)> take, T low,
                                         T high) {
  // The closure needs its own row for the fault texts; rows never move
  // (a deque grows at the end without moving its elements).
  Row* row = &add(name, 1, nullptr);
  // Rows for int32_t and int64_t both report themselves as integer.
  row->kind_ = std::is_same_v<T, double> ? "real" : "integer";
  // A bound equal to the limit of the type is no restriction, so its text stays empty, and help
  // rows read that as unbounded.
  if (low > std::numeric_limits<T>::lowest()) row->range_low_ = numberText(low);
  if (high < std::numeric_limits<T>::max()) row->range_high_ = numberText(high);
  // The row is consulted when a value arrives, not now, so settings chained after registration
  // still count. The value is recorded only after take has returned; if take throws, given_values_
  // stays as it was.
  row->apply_ = [this, row, take = std::move(take), low, high](const char* text) {
    T value = readValue(*row, text, low, high);
    if constexpr (std::is_same_v<T, double>) {
      // Rounds to float before handing the value on: 0.1 reaches take as 0.10000000149011612, yet
      // is recorded as 0.1, the shortest text for that float.
      if (row->float_precision_) {
        take(double(float(value)));
        row->given_values_ = {numberText(float(value))};
        return;
      }
    }
    take(value);
    row->given_values_ = {numberText(value)};
  };
  return *row;
}

AlgoOptions::Row& AlgoOptions::integer(const char* name, int32_t* target, int32_t initial,
                                       int32_t low, int32_t high) {
  *target = initial;
  Row& row = integer(name, [target](int32_t value) { *target = value; }, low, high);
  row.show_ = [target] { return std::vector<std::string>{std::to_string(*target)}; };
  return row;
}

// Has no show_, so the settings record falls back on the last value given, and on an empty list if
// the option was absent.
AlgoOptions::Row& AlgoOptions::integer(const char* name, std::function<void(int32_t)> take,
                                       int32_t low, int32_t high) {
  return numberRow<int32_t>(name, std::move(take), low, high);
}

// Each occurrence appends, so values already in the vector stay in front of those given.
AlgoOptions::Row& AlgoOptions::integers(const char* name, std::vector<int32_t>* target,
                                        int32_t low, int32_t high) {
  Row& row = numberRow<int32_t>(name, [target](int32_t value) { target->push_back(value); }, low, high);
  row.list_ = true;
  // Without this mark repeatedOption would refuse the second occurrence.
  row.entry_.repeats = true;
  row.show_ = [target] {
    std::vector<std::string> values;
    for (int32_t v : *target) values.push_back(std::to_string(v));
    return values;
  };
  return row;
}

AlgoOptions::Row& AlgoOptions::integer64(const char* name, int64_t* target, int64_t initial,
                                         int64_t low, int64_t high) {
  *target = initial;
  Row& row = numberRow<int64_t>(name, [target](int64_t value) { *target = value; }, low, high);
  row.show_ = [target] { return std::vector<std::string>{std::to_string(*target)}; };
  return row;
}

AlgoOptions::Row& AlgoOptions::real(const char* name, double* target, double initial, double low,
                                    double high) {
  *target = initial;
  Row& row = real(name, [target](double value) { *target = value; }, low, high);
  // The row's address stays valid in the deque, and float_precision_ is read at show time because
  // it may be set after this builder returns.
  const Row* shown = &row;
  row.show_ = [target, shown] {
    return std::vector<std::string>{shown->float_precision_ ? numberText(float(*target)) : numberText(*target)};
  };
  return row;
}

AlgoOptions::Row& AlgoOptions::real(const char* name, std::function<void(double)> take, double low,
                                    double high) {
  return numberRow<double>(name, std::move(take), low, high);
}

// The target's present value becomes the default, so it must be initialised before the option is
// registered.
AlgoOptions::Row& AlgoOptions::integer(const char* name, int32_t* target) {
  return integer(name, target, *target);
}

// This fault setting makes refuse leave the interval out of the message and say only that the
// value is out of range.
AlgoOptions::Row& AlgoOptions::unbounded(const char* name, int32_t* target) {
  return integer(name, target, *target).fault(RangeFault::outOfRangeUnbounded);
}

AlgoOptions::Row& AlgoOptions::unbounded(const char* name, double* target) {
  return real(name, target, *target).fault(RangeFault::outOfRangeUnbounded);
}

// The ceiling is the limit of the type, so no upper bound is reported in the help row.
AlgoOptions::Row& AlgoOptions::count(const char* name, int32_t* target, int32_t low) {
  return integer(name, target, *target, low, INT32_MAX);
}

AlgoOptions::Row& AlgoOptions::quality(const char* name, int32_t* target) {
  return integer(name, target, *target, 0, 255);
}

AlgoOptions::Row& AlgoOptions::quality(const char* name, std::function<void(int32_t)> take) {
  return integer(name, std::move(take), 0, 255);
}

// Takes 0 or 1 as a number, unlike flag, which takes no value. It is shown as 1 or 0, the same
// form in which it is typed.
AlgoOptions::Row& AlgoOptions::onOff(const char* name, bool* target) {
  Row& row = integer(name, [target](int32_t value) { *target = value != 0; }, 0, 1);
  row.show_ = [target] { return std::vector<std::string>{*target ? "1" : "0"}; };
  return row;
}

// Only values from the command line are checked against low and high; the default already in the
// target is taken as it is.
AlgoOptions::Row& AlgoOptions::bounded(const char* name, double* target, double low, double high) {
  return real(name, target, *target, low, high);
}

AlgoOptions::Row& AlgoOptions::bounded(const char* name, float* target, double low, double high) {
  Row& row = real(name, [target](double value) { *target = float(value); }, low, high);
  row.show_ = [target] { return std::vector<std::string>{numberText(*target)}; };
  // Tells readValue and the help rows to keep the range within that of a float, since the closure
  // above narrows to one.
  row.float_target_ = true;
  return row;
}

AlgoOptions::Row& AlgoOptions::atLeast(const char* name, double* target, double low) {
  Row& row = bounded(name, target, low, DBL_MAX);
  row.floor_only_ = true;
  return row;
}

AlgoOptions::Row& AlgoOptions::atLeast(const char* name, float* target, double low,
                                       double limit) {
  Row& row = bounded(name, target, low, limit);
  // Splits the range message by side: with floor 0.5 and limit 10, 0.2 is reported with "must be
  // at least 0.5", while 12 is only called out of range.
  row.floor_only_ = true;
  return row;
}

AlgoOptions::Row& AlgoOptions::fraction(const char* name, double* target) {
  return bounded(name, target, 0, 1).bounds("0.000000", "1.000000");
}

AlgoOptions::Row& AlgoOptions::fraction(const char* name, float* target) {
  return bounded(name, target, 0, 1).bounds("0.000000", "1.000000");
}

AlgoOptions::Row& AlgoOptions::text(const char* name, std::string* target) {
  Row& row = add(name, 1, [target](const char* value) { *target = value; });
  // An empty string counts as no value, so an option set to empty text is recorded like one never
  // given.
  row.show_ = [target] { return target->empty() ? std::vector<std::string>{} : std::vector<std::string>{*target}; };
  return row;
}

AlgoOptions::Row& AlgoOptions::texts(const char* name, std::vector<std::string>* target) {
  Row& row = add(name, 1, [target](const char* value) { target->emplace_back(value); });
  row.show_ = [target] { return *target; };
  row.list_ = true;
  row.entry_.repeats = true;
  return row;
}

// Stores the position of the matching word, so the order of words must agree with the meaning of
// the target's numbers. The words and the refusal text are kept as pointers and must outlive the
// row.
AlgoOptions::Row& AlgoOptions::choice(const char* name, int32_t* target,
                                      std::vector<const char*> words, bool caseless,
                                      const char* refusal) {
  // This closure copies words because the show_ closure below moves from the same vector.
  Row& row = add(name, 1, [this, target, words, caseless, refusal](const char* value) {
    for (size_t i = 0; i < words.size(); ++i) {
      if ((caseless ? strcasecmp(value, words[i]) : std::strcmp(value, words[i])) == 0) {
        *target = static_cast<int32_t>(i);
        return;
      }
    }
    throw std::invalid_argument(name_ + ": " + refusal + value);
  });
  row.kind_ = "choice";
  row.show_ = [target, words = std::move(words)] {
    // A target outside the list, such as a default of -1, is shown as its number instead of
    // indexing past the words.
    const bool known = *target >= 0 && size_t(*target) < words.size();
    return std::vector<std::string>{known ? std::string(words[*target]) : std::to_string(*target)};
  };
  return row;
}

// The closure receives null for a flag and for an optional value left out, and must cope with
// that.
AlgoOptions::Row& AlgoOptions::custom(const char* name, int32_t has_arg,
                                      std::function<void(const char*)> apply) {
  Row* row = &add(name, has_arg, nullptr);
  row->kind_ = has_arg ? "custom" : "flag";
  row->apply_ = [row, apply = std::move(apply)](const char* value) {
    apply(value);
    // Occurrences add up here, where a number row keeps only its last. A flag adds an empty string
    // each time, which tells a given flag from an absent one.
    row->given_values_.push_back(value ? value : "");
  };
  return *row;
}

// The separator is printed before this form, and only when another form precedes it.
AlgoOptions& AlgoOptions::usage(const char* inputs, const char* operands,
                                const char* separator) {
  forms_.push_back(UsageForm{inputs, operands, separator});
  return *this;
}

AlgoOptions& AlgoOptions::usageTitle(const char* title) {
  usage_title_ = title;
  return *this;
}

// Replaces the heading and the usage forms; the option rows are still listed after it.
AlgoOptions& AlgoOptions::usageText(std::string text) {
  usage_text_ = std::move(text);
  return *this;
}

AlgoOptions& AlgoOptions::unknownText(const char* text) {
  unknown_text_ = text;
  return *this;
}

// Switches parse to applying each row as it is scanned. Options before a faulty one have then
// already taken effect, whereas by default an unknown option stops parsing before anything is
// applied.
AlgoOptions& AlgoOptions::stopAtFirstFault() {
  stop_at_first_fault_ = true;
  return *this;
}

// The note runs once, for the first unknown option, and receives the code the scanner returned.
AlgoOptions& AlgoOptions::unknownNote(std::function<void(int)> note) {
  unknown_note_ = std::move(note);
  return *this;
}

// Takes precedence over valueFaults. The handler must not return; refuse throws a logic_error if
// it does.
AlgoOptions& AlgoOptions::badValue(std::function<void(const char*, const char*)> handler) {
  bad_value_ = std::move(handler);
  return *this;
}

AlgoOptions& AlgoOptions::valueFaults(std::function<void(const ValueFault&)> handler) {
  value_faults_ = std::move(handler);
  return *this;
}

AlgoOptions& AlgoOptions::fixedBounds() {
  fixed_bounds_ = true;
  return *this;
}

// Expects the name without dashes. The answer is useful once parse has scanned the words; a name
// with no row gives false.
bool AlgoOptions::given(const char* name) const {
  for (const Row& row : rows_)
    if (std::strcmp(row.entry_.name, name) == 0) return row.given_;
  return false;
}

// Checks a number that is not a registered row's value, such as one inside a longer text. The
// temporary row only lends its name to the messages, so nothing is stored or marked as given.
int32_t AlgoOptions::readInteger(const char* option, const char* text, int32_t low,
                                 int32_t high) const {
  Row row;
  row.entry_.name = option;
  return readValue<int32_t>(row, text, low, high);
}

AlgoOptions& AlgoOptions::refuseDashOperands() {
  refuse_dash_operands_ = true;
  return *this;
}

// Wording for each kind of fault. The bounds matter to belowFloor, which names the lower one, and
// to outOfRange, which passes both to the shared text after the switch.
std::string AlgoOptions::faultText(const std::string& algo, const ValueFault& fault) {
  switch (fault.kind) {
    case ValueFault::Kind::invalid:
      return withoutNewline(KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", algo.c_str(),
                                               fault.option, fault.text));
    case ValueFault::Kind::unbounded:
      return withoutNewline(KORV_ERROR_MESSAGE("%s: %s val %s is out of range\n", algo.c_str(),
                                               fault.option, fault.text));
    case ValueFault::Kind::belowFloor:
      // A ceiling of the largest number would only print 309 digits.
      return withoutNewline(KORV_ERROR_MESSAGE("%s: %s val %s is out of range\n", algo.c_str(),
                                               fault.option, fault.text)) +
             ": must be at least " + fault.low;
    case ValueFault::Kind::outOfRange:
      break;
  }
  return outOfRangeText(algo, fault.option, fault.text, fault.low, fault.high);
}

// Reports a rejected number and does not return. The first match wins: the badValue handler, then
// the valueFaults handler, then an invalid_argument.
void AlgoOptions::refuse(const Row& row, const char* text, int code, const std::string& low,
                         const std::string& high, bool belowFloor) const {
  if (bad_value_) {
    bad_value_(row.entry_.name, text);
    // Returning instead would let readValue hand the rejected number on as if it were accepted.
    throw std::logic_error("option value handler returned");
  }
  using Kind = ValueFault::Kind;
  // EINVAL is tested first, since text that is not a number has no side of the range to name.
  const Kind kind = code == EINVAL ? Kind::invalid
                    : belowFloor    ? Kind::belowFloor
                    : row.fault_ == RangeFault::outOfRangeUnbounded || row.floor_only_
                        ? Kind::unbounded
                        : Kind::outOfRange;
  // Bound texts set on the row win over the computed ones.
  const ValueFault fault{kind, row.entry_.name, text, row.low_text_ ? row.low_text_ : low,
                         row.high_text_ ? row.high_text_ : high};
  if (value_faults_) {
    value_faults_(fault);
    throw std::logic_error("option value handler returned");
  }
  throw std::invalid_argument(faultText(name_, fault));
}

void AlgoOptions::printUsage(FILE* out) const {
  std::vector<OptionEntry> table;
  for (const Row& row : rows_) table.push_back(row.entry_);
  // The row with the null name ends the table for OptionParser::add.
  table.push_back(OptionEntry{nullptr, 0, 0, nullptr});
  OptionParser parser;
  parser.add(table.data());
  if (!usage_text_.empty()) {
    // fputs adds no newline, so the text must bring its own before the option list.
    fputs(usage_text_.c_str(), out);
    parser.usage(out, nullptr);
    return;
  }
  const char* name = name_.c_str();
  fprintf(out, "Usage for %s%s:\n", name, usage_title_);
  for (size_t i = 0; i < forms_.size(); ++i) {
    const UsageForm& form = forms_[i];
    if (i > 0) fprintf(out, "%s\n", form.separator);
    if (form.inputs)
      fprintf(out, "  driver %s [driver_options] \\\n         --algo %s %s\n", form.inputs, name,
              form.operands);
    else
      fprintf(out, "  driver --algo %s %s\n", name, form.operands);
  }
  if (!forms_.empty()) fputc('\n', out);
  if (rows_.empty()) return;
  fprintf(out, "Options for %s:\n", name);
  parser.usage(out, nullptr);
}

// Returns true when the algorithm should go on and false when the call only served help or the
// collection of settings. Bad options end in an exception.
bool AlgoOptions::parse(int32_t argc, char** argv) {
  if (context_->mode == kModeHelp) {
    // Rows are checked before anything is printed: each needs help text or the hidden mark, and a
    // way to be recorded. A row that lacks either is a programming error, hence logic_error.
    for (const Row& row : rows_) {
      if (!row.entry_.help && !row.hidden_)
        throw std::logic_error(name_ + ": option --" + row.entry_.name +
                               " has no help text and is not hidden");
      if (row.stamp_ == Row::Stamp::undeclared && !row.show_)
        throw std::logic_error(name_ + ": option --" + row.entry_.name +
                               " does not say how a part records it (shows, inputFile or unrecorded)");
    }
    if (modes_) *modes_ |= 1u << kModeHelp;
    if (context_->help_rows)
      for (const Row& row : rows_) {
        HelpRow help{name_, row.entry_.name, row.entry_.help != nullptr, row.kind_,
                     row.show_ ? row.show_() : std::vector<std::string>{}};
        help.has_arg = row.entry_.has_arg;
        help.stamp = row.stamp_ == Row::Stamp::file   ? "file"
                     : row.stamp_ == Row::Stamp::none ? "none"
                                                      : "value";
        help.any_order = row.any_order_;
        help.list = row.list_;
        help.repeats = row.entry_.repeats;
        help.conditional = bool(row.in_effect_);
        help.low = row.range_low_;
        help.high = row.range_high_;
        help.reads = row.reads_;
        help.empty_means_none = row.empty_means_none_;
        // An empty bound is tested before std::stod, which throws on empty text. A row declared
        // from 0 to DBL_MAX has no upper text and so reports FLT_MAX.
        if (row.float_target_) {
          // No float holds a number beyond its own range.
          if (help.low.empty() || std::stod(help.low) < -FLT_MAX) help.low = numberText(double(-FLT_MAX));
          if (help.high.empty() || std::stod(help.high) > FLT_MAX) help.high = numberText(double(FLT_MAX));
        }
        // Nothing is applied in help mode: the targets hold the defaults.
        if (help.stamp == "value") help.defaults = help.initial;
        context_->help_rows->push_back(std::move(help));
      }
    printUsage(message_stream());
    return false;
  }
  if (rows_.empty()) {
    // Without rows nothing is an option: every word is an operand, and one
    // that looks like an option is left to output()'s checks.
    operands_.assign(argv + 1, argv + argc);
    return true;
  }
  std::vector<OptionEntry> table;
  // The same order as rows_, because the index returned by the scan is used directly on rows_
  // below.
  for (const Row& row : rows_) table.push_back(row.entry_);
  table.push_back(OptionEntry{nullptr, 0, 0, nullptr});
  OptionParser parser;
  parser.add(table.data());
  // The next parser starts from a clean scanner whatever its table, also
  // when a value below throws.
  struct ScannerReset {
    ~ScannerReset() { optind = 0; }
  } reset;
  // The text thrown for an unknown option, given the word the scanner
  // refused (may be null): a long option close to one shown in help names
  // the one it may have meant.
  auto unknownOptionText = [this](const char* word) {
    std::string text = name_ + unknown_text_;
    if (!word || std::strncmp(word, "--", 2) != 0) return text;
    std::string given = word + 2;
    // Cuts off an attached value, so --min-size=5 is compared as min-size. Without an equals sign
    // the whole word stays.
    given = given.substr(0, given.find('='));
    std::vector<std::string> names;
    for (const Row& row : rows_) {
      if (given == row.entry_.name) return text;  // known, its argument is missing
      if (!row.hidden_) names.push_back(row.entry_.name);
    }
    const std::string near = near_name(given, names);
    if (near.empty()) return text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + " (did you mean --" + near + "?)";
  };
  // What a row that may not count records in its place: its default.
  for (Row& row : rows_)
    if (row.in_effect_) row.default_values_ = row.show_ ? row.show_() : std::vector<std::string>{};
  // A value missing for a known option is said once, as such.
  const std::string missing = parser.missingArgument(argc, argv);
  if (!missing.empty()) throw std::invalid_argument(name_ + ": option '" + missing + "' requires an argument");
  // Before any value is applied: a row applied as read may load a file.
  if (const std::string repeated = parser.repeatedOption(argc, argv); !repeated.empty())
    throw std::invalid_argument(name_ + ": " + repeated);
  // Values wait here until the whole command line is known to hold no unknown option.
  std::vector<std::pair<const Row*, const char*>> found;
  int unknown = 0;
  std::string refusal;  // the text thrown for the first unknown option
  for (int c, index = -1; (c = parser.parse(argc, argv, &index)) != -1; index = -1) {
    const Row* row = nullptr;
    // A 0 stands for a long option without a short letter, identified by index; other known
    // options are found by their letter.
    if (c == 0 && index >= 0 && static_cast<size_t>(index) < rows_.size()) {
      row = &rows_[index];
    } else if (c != '?' && c != ':') {
      for (const Row& r : rows_)
        if (r.entry_.short_letter == c) row = &r;
    }
    if (!row) {
      if (unknown_note_ && !unknown) unknown_note_(c);
      // Only the first unknown option shapes the message; later ones are counted and passed over.
      if (!unknown) refusal = unknownOptionText(optind > 0 && optind <= argc ? argv[optind - 1] : nullptr);
      if (stop_at_first_fault_) throw std::invalid_argument(refusal);
      ++unknown;
      continue;
    }
    const char* value = row->entry_.has_arg ? optarg : nullptr;
    row->given_ = true;
    if (stop_at_first_fault_) {
      // The file is checked before the closure runs, since the closure may open it.
      declareFile(*row, value);
      row->apply_(value);
    } else {
      found.emplace_back(row, value);
    }
  }
  // The scan has moved the operands behind the options. The pointers refer to argv, which must
  // outlive this object.
  for (int i = optind; i < argc; ++i) operands_.push_back(argv[i]);
  if (unknown) throw std::invalid_argument(refusal);
  // A separate pass ahead of the values, so that a bad path in the last option is reported before
  // the first option loads anything.
  for (const auto& [row, value] : found) declareFile(*row, value);
  for (const auto& [row, value] : found) row->apply_(value);
  // Runs after all values are in place and before the settings are recorded, so adjustments made
  // by these rules are part of the record.
  for (const std::function<void()>& rules : settle_rules_) rules();
  if (context_ && context_->mode == kModeShardedTraversal) {
    std::vector<PartSetting> settings = recordSettings();
    // A context that collects settings wants only the list, so they are appended to it and the run
    // is called off.
    if (context_->recorded_settings) {
      context_->recorded_settings->insert(context_->recorded_settings->end(), settings.begin(), settings.end());
      return false;
    }
    if (record_settings_) *record_settings_ = std::move(settings);
  }
  return true;
}

// Checks a file option's path and registers it as an input of the run. Both ways through parse
// call it before the row's closure. Empty or absent values are skipped.
void AlgoOptions::declareFile(const Row& row, const char* value) const {
  // A check over all algos' rows reads them in a context that only
  // records: it declares nothing.
  if (row.stamp_ != Row::Stamp::file || !value || !*value || (context_ && context_->recorded_settings)) return;
  // Before its reader opens it, and before the run: a file that is not
  // there or cannot be read is named with its option here, not by its
  // reader once the run has started.
  const std::string fault =
      optionInputFault(std::string("--") + row.entry_.name, value, row.reads_(value), row.empty_means_none_);
  if (!fault.empty()) throw ComponentError(ErrorKind::input, name_, name_ + ": " + fault);
  // "-" is a stream, no file an output could replace (and as an output
  // name it is standard output).
  if (std::strcmp(value, "-") != 0) declareRunVcfInput(value);
}

// Gives one entry per non-empty path, in order, so the result can be shorter than the input.
std::vector<std::string> fileFingerprints(const std::vector<std::string>& paths) {
  std::vector<std::string> fingerprints;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // A FIFO or device is never opened here: its bytes belong to the one
    // reader of the run (a FIFO opened again would wait for a writer that
    // is gone, or take the data from the run's own reader).
    if (isNonRegularFile(path)) {
      fingerprints.push_back(kStreamFile);
      continue;
    }
    const std::string fingerprint = contentFingerprint(path);
    // An unreadable file still gets an entry, which keeps it distinct from no file at all.
    fingerprints.push_back(fingerprint.empty() ? kUnreadableFile : fingerprint);
  }
  return fingerprints;
}

// Lists what a part must record about its settings, in row order, followed by the environment
// entries. It reads the targets as they stand, so it belongs after the values are applied.
std::vector<PartSetting> AlgoOptions::recordSettings() const {
  std::vector<PartSetting> settings;
  for (const Row& row : rows_) {
    if (row.stamp_ == Row::Stamp::none) continue;
    PartSetting setting;
    setting.name = std::string("--") + row.entry_.name;
    setting.file = row.stamp_ == Row::Stamp::file;
    setting.values = row.show_ ? row.show_() : row.given_values_;
    // A row without effect records its default, so a value that changes nothing does not make two
    // records differ. This comes before fingerprinting, because for a file row the default is
    // still a path.
    if (row.in_effect_ && !row.in_effect_()) setting.values = row.default_values_;
    if (setting.file) setting.values = fileFingerprints(setting.values);
    // The order is that of text, so 10 comes before 9; it only has to be the same for the same
    // values. It also puts equal fingerprints side by side, as std::unique needs.
    if (row.any_order_) std::sort(setting.values.begin(), setting.values.end());
    // Files taken in any order are a set: one given twice (or through a
    // link, or as a copy) holds the records it holds once.
    if (row.any_order_ && setting.file)
      setting.values.erase(std::unique(setting.values.begin(), setting.values.end()), setting.values.end());
    settings.push_back(std::move(setting));
  }
  for (const auto& [name, show] : environment_) {
    std::vector<std::string> values = show();
    // An entry with nothing to show leaves no trace in the record.
    if (!values.empty()) settings.push_back(PartSetting{name, false, std::move(values)});
  }
  return settings;
}

// Returns the first operand, to be called after parse has filled operands_. The pointer refers to
// argv.
const char* AlgoOptions::output(bool extrasAllowed) const {
  if (operands_.empty()) throw std::invalid_argument(name_ + ": missing output file");
  // Dashed words can get this far after a -- separator, or when the algorithm has no rows and
  // parse took every word as an operand. A lone "-" passes.
  if (refuse_dash_operands_)
    for (const char* word : operands_)
      if (word[0] == '-' && word[1] != '\0') throw std::invalid_argument(name_ + ": invalid option " + word);
  if (operands_.size() > 1 && !extrasAllowed)
    throw std::invalid_argument(name_ + ": extra argument after output");
  if (const std::string fault = outputNameFault(operands_.front()); !fault.empty())
    throw std::invalid_argument(name_ + ": " + fault);
  return operands_.front();
}
