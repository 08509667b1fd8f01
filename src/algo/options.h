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
