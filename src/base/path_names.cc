/*
 * Splits path strings at the last '/' and strips a given extension.
 */
#include "base/path_names.h"

#include <strings.h>

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stemOf(const std::string& path, const std::string& extension) {
  // The base name must be longer than the extension, so "dir/.txt" less ".txt" gives "" rather
  // than "dir/".
  if (path.size() <= extension.size() || baseNameOf(path).size() <= extension.size()) return "";
  if (::strcasecmp(path.c_str() + path.size() - extension.size(), extension.c_str()) != 0) return "";
  return path.substr(0, path.size() - extension.size());
}
