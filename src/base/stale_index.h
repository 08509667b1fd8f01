#pragma once
// An index file last changed before the file it indexes: made before the
// file was rewritten (stale), or merely copied before it (cp of the index
// and then of its file can cross a second). A stale index's offsets lead
// past records or into the middle of one, so an older index is used only
// when it fits its file as far as a cheap look can tell (its records end
// where the file's do, its contigs are the file's); one that does not fit
// is refused.

#include <functional>
#include <string>

// True when the file at `index` was last modified in an earlier second
// than the file at `data` (modification times compared in whole seconds,
// so an index copied just before its file in the same second is not
// older); false when either cannot be looked at.
bool index_older_than(const std::string& index, const std::string& data);

// Judges an index against its data file. Nothing happens unless
// index_older_than(index, data); then `misfit` is called and says why the
// index does not fit the data (empty: it fits). A misfit gives the refusal
// "Stale index for KIND file DATA: INDEX is older than the file and does
// not fit it (WHY); remake it with: REMAKE", returned for the caller to
// throw as its own error. A fit prints, once per pair through the message
// road, "Warning: index INDEX is older than DATA but fits it, so it is
// used; if DATA changed after the index was made, remake it with: REMAKE"
// and returns "".
std::string judge_older_index(const std::string& index, const std::string& data, const std::string& kind,
                              const std::string& remake, const std::function<std::string()>& misfit);
