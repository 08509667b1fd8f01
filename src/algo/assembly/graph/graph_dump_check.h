#pragma once
// A debugging aid for graph dumps: when switched on, a fresh dump file is
// compared with a stored copy of the same name (under a prefix) and the
// run stops at the first difference. Off unless a developer turns it on in
// code; nothing in the program does.

#include <stdexcept>
#include <string>

struct GraphDumpCheck {
  static bool enabled;             // false
  static std::string storedPrefix;  // prepended to a dump's path for the stored copy
};

// 0 the first file cannot be opened, 1 the second cannot, 2 they differ
// (or the second ends first), 3 no difference (a longer second file counts
// as no difference).
int compareFiles(const std::string& first, const std::string& second);

// A dump that differs from its stored copy, or a copy that cannot be read.
// The assembler lets it through its per-k-mer-size recovery, so that it
// ends the run like any error of a stage.
class GraphDumpMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True at once when the check is off. Otherwise prints "No diff for graph
// file ..." on standard output and returns true, or throws
// GraphDumpMismatch: "Cannot open file <path>" (either file) or "Have diff
// between <path> and <stored>".
bool checkGraphFile(const std::string& path);
