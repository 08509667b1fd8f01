#pragma once
// Messages that name the outputs as the user gave them, never by the names
// the run writes them under. Thread-safe.

#include <string>

// Registers a file the run writes for the output `output` under another
// name (its temporary name, an index's, a part), or with `directory` every
// file under a directory of such files (a part or scratch directory), so
// that messages name the output as the user gave it. Thread-safe.
void addOutputAlias(const std::string& written, const std::string& output, bool directory = false);

// `message` with every file registered by addOutputAlias named as its
// output, and then, when it named one that an algo declared and does not
// begin with that algo's name, with "<algo>: " put first; so is a message
// that names a declared output (or index) as given. A registered name is
// found whole whatever it holds (blanks, commas, colons, parentheses). A
// file in the temp folder is named as its output followed by "(written
// first in the temp folder <dir>)"; so is a descriptor output named as
// given in a failure for want of room (no space, too large, over quota)
// while its bytes lay in the temp folder, before they were sent. A message
// that begins with a declared algo's name gets no other. A file is left as
// it is in a message that also names its output (a failed rename). The
// driver's report filter (set_report_filter): every failure a run prints
// names its outputs as given. Thread-safe.
std::string withOutputsAsGiven(const std::string& message);
