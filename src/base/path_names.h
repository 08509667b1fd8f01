#pragma once
// The parts of a path as text: its directory, its last component, its stem
// less an extension. Spelling only: nothing here looks at the file system.

#include <string>

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path);
// The part of `path` after its last '/'.
std::string baseNameOf(const std::string& path);
// `path` less `extension` (compared without case) when it ends so, else "".
std::string stemOf(const std::string& path, const std::string& extension);
