/*
 * Folds both words, takes the known name at the smallest edit distance and returns it in its own
 * spelling.
 */
#include "base/near_name.h"

#include <algorithm>
#include <cctype>

#include "base/error_format.h"

namespace {

// The word as compared: lower case, '-' read as '_'.
std::string folded(const std::string& word) {
  std::string out = word;
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string near_name(const std::string& word, const std::vector<std::string>& known) {
  const std::string w = folded(word);
  // An empty word would make size() - 1 wrap below and get the full limit of 2.
  if (w.empty()) return std::string();
  const size_t limit = std::min<size_t>(2, (w.size() - 1) / 3);
  std::string best;
  // One past the limit, so the strict < rejects farther names.
  size_t bestDistance = limit + 1;
  for (const std::string& name : known) {
    const size_t d = edit_distance(w, folded(name));
    if (d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}
