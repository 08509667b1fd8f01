#include "base/near_name.h"

#include <algorithm>
#include <cctype>

namespace {

// The word as compared: lower case, '-' read as '_'.
std::string folded(const std::string& word) {
  std::string out = word;
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Insertions, deletions and substitutions that turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string near_name(const std::string& word, const std::vector<std::string>& known) {
  const std::string w = folded(word);
  if (w.empty()) return std::string();
  const size_t limit = std::min<size_t>(2, (w.size() - 1) / 3);
  std::string best;
  size_t bestDistance = limit + 1;
  for (const std::string& name : known) {
    const size_t d = editDistance(w, folded(name));
    if (d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}
