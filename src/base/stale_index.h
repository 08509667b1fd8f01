#pragma once
// An index file last changed before the file it indexes: made before the
// file was rewritten (stale), or merely copied before it. A stale index's
// offsets lead past records or into the middle of one, so a reader either
// warns and reads on (.fai, .bai, .crai; samtools warns for .bai only) or
// refuses the file (VCF indexes).

#include <string>

// True when the file at `index` was last modified in an earlier second
// than the file at `data` (modification times compared in whole seconds,
// so an index copied just before its file in the same second is not
// older); false when either cannot be looked at.
bool index_older_than(const std::string& index, const std::string& data);

// When index_older_than(index, data), prints one line through the message
// road: "Warning: index INDEX is older than DATA: it is stale if DATA
// changed after it was made; remake it with: REMAKE". Each pair is warned
// about once per process.
void warn_if_stale_index(const std::string& index, const std::string& data, const std::string& remake);
