#pragma once
// The known name a mistyped one most likely meant, for "did you mean"
// hints after an unknown option or algo name.

#include <string>
#include <vector>

// The name of `known` nearest to `word`, or "" when none is near enough.
// Letter case and the difference between '-' and '_' cost nothing
// ("--score-info" finds "score_info", "dedup" finds "Dedup"); past that, a
// letter inserted, removed or changed counts one, and a word of 4 to 6
// letters may be one off, a longer one two. The first of equally near names
// wins; a word of 3 letters or fewer must match but for case and '-'.
std::string near_name(const std::string& word, const std::vector<std::string>& known);
