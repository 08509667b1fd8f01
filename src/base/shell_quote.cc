/*
 * Builds a shell word by testing each byte against a fixed ASCII set and single-quoting the whole
 * word when one falls outside it.
 */
#include "base/shell_quote.h"

namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
}

}  // namespace

std::string shell_quote(std::string_view name) {
  const std::string word = (name.starts_with('-') ? "./" : "") + std::string(name);
  // An empty word has no byte to fail the test, so it starts as not plain.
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
