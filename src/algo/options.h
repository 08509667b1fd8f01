#pragma once
// Option tables: rows of long name, argument kind, short letter and help,
// parsed with getopt_long and printed as the options section of a usage
// text (help text from column 24).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct option;

// One row; a table is a static array ended by a row whose name is null.
struct OptionEntry {
  const char* name;     // long name without "--"; null ends a table
  int32_t has_arg;      // 0 none, 1 required, 2 optional (getopt_long's)
  char short_letter;    // 0 when the option has no short form
  const char* help;     // may hold '\n'; null hides the row from usage()
};

class OptionParser {
 public:
  OptionParser();
  ~OptionParser();
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  // Appends every row of `table` and drops the built getopt tables.
  OptionParser& add(const OptionEntry* table);

  // The next getopt_long result over argv: the short letter of a matched
  // row; 0 for a row without one, with its position (in add order) stored
  // through `index`; '?' for an unknown option or missing argument; -1 at
  // the end. The argument is in optarg. The first call after the tables
  // are (re)built restarts the scan from argv[1]. Main thread only:
  // getopt's state is process-global.
  int parse(int argc, char** argv, int* index);

  // Prints `header` (when not null) and every row that has help.
  void usage(FILE* out, const char* header) const;

  // Drops the built getopt tables; the next parse rebuilds them.
  void reset();

  const std::vector<OptionEntry>& rows() const { return rows_; }

 private:
  void build();

  std::vector<OptionEntry> rows_;
  std::string short_options_;
  option* long_options_ = nullptr;
};

// Prints an algo's help on stderr: its command line, with `inputs` before
// the driver options and `operands` after `--algo <name>`, then the rows
// of `parser` that have help.
void printAlgoUsage(const std::string& name, const char* inputs, const char* operands,
                    const OptionParser& parser);
// The same for an algo without options: the command line only.
void printAlgoUsage(const std::string& name, const char* inputs, const char* operands);

// One option found in a word list: the long name of its row and its
// argument (null when the row takes none or an optional one was not given).
// Both point into the table and the words, which must outlive them.
struct OptionValue {
  const char* name;
  const char* value;
};

// An algo's words, parsed.
struct OptionWords {
  std::vector<OptionValue> options;   // in command-line order
  std::vector<const char*> operands;  // the words that are no options, in order
  int unknown = 0;  // words rejected as unknown or lacking their argument;
                    // getopt_long printed one line for each
};

// Parses argv[1..argc) (argv[0] is the algo name) against every row of
// `parser`, which must be fresh (no parse yet). The only place algos reach
// getopt's process-global state; afterwards it is reset for the next
// parser. Main thread only. getopt_long may reorder argv's words.
OptionWords parseOptionWords(OptionParser& parser, int argc, char** argv);

// Errors of algo option values, thrown as std::invalid_argument with the
// registered texts (without their trailing newline):
// "<algo>: Invalid <option> value <text>".
[[noreturn]] void throwInvalidOptionValue(const std::string& algo, const char* option,
                                          const char* text);
// "<algo>: <option> val <text> is out of range [<low>, <high>]".
[[noreturn]] void throwOptionOutOfRange(const std::string& algo, const char* option,
                                        const char* text, const char* low, const char* high);
// `text` without one trailing newline: registered formats end with one, a
// thrown message is printed with its own.
std::string withoutNewline(std::string text);
