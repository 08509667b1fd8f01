#pragma once
// A debugging aid for graph dumps: when switched on, a fresh dump file is
// compared with a stored copy of the same name (under a prefix) and the
// process stops at the first difference. Off unless a developer turns it
// on in code; nothing in the program does.

#include <string>

struct GraphDumpCheck {
  static bool enabled;             // false
  static std::string storedPrefix;  // prepended to a dump's path for the stored copy
};

// 0 the first file cannot be opened, 1 the second cannot, 2 they differ
// (or the second ends first), 3 no difference (a longer second file counts
// as no difference).
int compareFiles(const std::string& first, const std::string& second);

// True at once when the check is off. Otherwise prints "No diff for graph
// file ..." and returns true, or reports the problem on standard error and
// ends the process with status 255.
bool checkGraphFile(const std::string& path);
