#include "algo/options.h"

#include <getopt.h>

#include <stdexcept>

#include "base/error_format.h"

namespace {
constexpr int kHelpColumn = 24;

void padTo(FILE* out, int from, int to) {
  for (; from < to; ++from) fputc(' ', out);
}
}  // namespace

OptionParser::OptionParser() = default;

OptionParser::~OptionParser() { reset(); }

OptionParser& OptionParser::add(const OptionEntry* table) {
  for (const OptionEntry* row = table; row->name; ++row) rows_.push_back(*row);
  reset();
  return *this;
}

void OptionParser::reset() {
  delete[] long_options_;
  long_options_ = nullptr;
  short_options_.clear();
}

void OptionParser::build() {
  for (const OptionEntry& row : rows_) {
    if (!row.short_letter) continue;
    short_options_ += row.short_letter;
    if (row.has_arg == 1) short_options_ += ":";
    if (row.has_arg == 2) short_options_ += "::";
  }
  long_options_ = new option[rows_.size() + 1]();
  for (size_t i = 0; i < rows_.size(); ++i)
    long_options_[i] = {rows_[i].name, rows_[i].has_arg, nullptr,
                        rows_[i].short_letter};
  // 0 makes glibc re-initialise its whole scanner (not just the word
  // position), so a parser never continues a previous parser's scan.
  optind = 0;
}

int OptionParser::parse(int argc, char** argv, int* index) {
  if (!long_options_) build();
  return getopt_long(argc, argv, short_options_.c_str(), long_options_, index);
}

void OptionParser::usage(FILE* out, const char* header) const {
  if (header) fprintf(out, "%s\n", header);
  for (const OptionEntry& row : rows_) {
    if (!row.help) continue;
    int n = row.short_letter
                ? fprintf(out, "  -%c, --%s", row.short_letter, row.name)
                : fprintf(out, "      --%s", row.name);
    if (n >= kHelpColumn) {
      fputc('\n', out);
      n = 0;
    }
    const char* text = row.help;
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

void printAlgoUsage(const std::string& name, const char* inputs, const char* operands) {
  std::fprintf(stderr, "Usage for %s:\n  driver %s [driver_options] \\\n         --algo %s %s\n\n", name.c_str(),
               inputs, name.c_str(), operands);
}

void printAlgoUsage(const std::string& name, const char* inputs, const char* operands,
                    const OptionParser& parser) {
  printAlgoUsage(name, inputs, operands);
  std::fprintf(stderr, "Options for %s:\n", name.c_str());
  parser.usage(stderr, nullptr);
}

OptionWords parseOptionWords(OptionParser& parser, int argc, char** argv) {
  OptionWords words;
  const std::vector<OptionEntry>& rows = parser.rows();
  for (int c, index = -1; (c = parser.parse(argc, argv, &index)) != -1; index = -1) {
    const OptionEntry* row = nullptr;
    if (c == 0 && index >= 0 && static_cast<size_t>(index) < rows.size()) {
      row = &rows[index];
    } else if (c != '?' && c != ':') {
      for (const OptionEntry& r : rows)
        if (r.short_letter == c) row = &r;
    }
    if (!row) {
      ++words.unknown;
      continue;
    }
    words.options.push_back(OptionValue{row->name, row->has_arg ? optarg : nullptr});
  }
  for (int i = optind; i < argc; ++i) words.operands.push_back(argv[i]);
  // The next parser starts from a clean scanner whatever its table.
  optind = 0;
  return words;
}

std::string withoutNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void throwInvalidOptionValue(const std::string& algo, const char* option, const char* text) {
  throw std::invalid_argument(
      withoutNewline(KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", algo.c_str(), option, text)));
}

void throwOptionOutOfRange(const std::string& algo, const char* option, const char* text,
                           const char* low, const char* high) {
  throw std::invalid_argument(withoutNewline(KORV_ERROR_MESSAGE(
      "%s: %s val %s is out of range [%s, %s]\n", algo.c_str(), option, text, low, high)));
}
