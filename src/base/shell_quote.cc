#include "base/shell_quote.h"

#include <sys/stat.h>

namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
}

}  // namespace

std::string shell_quote(std::string_view name) {
  const std::string word = (name.starts_with('-') ? "./" : "") + std::string(name);
  bool allPlain = !word.empty();
  for (char c : word) allPlain = allPlain && plain(c);
  if (allPlain) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string unused_file_stem(const std::string& stem, const std::vector<std::string>& suffixes) {
  auto taken = [&suffixes](const std::string& candidate) {
    struct stat st;
    for (const std::string& suffix : suffixes)
      if (::lstat((candidate + suffix).c_str(), &st) == 0) return true;
    return false;
  };
  if (!taken(stem)) return stem;
  for (int n = 2;; ++n) {
    const std::string candidate = stem + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

std::string unused_file_name(const std::string& wanted, const std::vector<std::string>& besides) {
  const size_t slash = wanted.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = wanted.rfind('.');
  // A compressed file's extension holds its format's too ("x-2.vcf.gz").
  if (dot != std::string::npos && dot > base && wanted.compare(dot, std::string::npos, ".gz") == 0) {
    const size_t inner = wanted.rfind('.', dot - 1);
    if (inner != std::string::npos && inner > base) dot = inner;
  }
  // A leading dot names a hidden file, no extension.
  const std::string ext = dot != std::string::npos && dot > base ? wanted.substr(dot) : "";
  std::vector<std::string> suffixes = {ext};
  for (const std::string& b : besides) suffixes.push_back(ext + b);
  return unused_file_stem(wanted.substr(0, wanted.size() - ext.size()), suffixes) + ext;
}
