#pragma once
// The run's target regions from the command line: --interval (a BED,
// Picard-style or region-line file, or comma-separated region texts),
// --interval_padding and --shard.

#include <cstdint>
#include <memory>

#include "readdata/reference/interval_list.h"
#include "readdata/reference/region.h"

// One --interval argument: a file that can be read is loaded, any other
// text is parsed as comma-separated region texts, except a text that can
// only name a file (it exists, or it is one word with a '/' or a .bed,
// .interval_list, .intervals, .list or .txt suffix): that fails as a file
// that cannot be opened. On success the new list's regions are added to
// `list` (IntervalList::absorb: each --interval given counts); on failure
// the reader's messages are printed (for region texts followed by "driver:
// Invalid interval value <arg>") and false is returned. Region texts that
// cover nothing are refused as --shard's are (addShardOption).
bool loadIntervalOption(const char* arg, std::unique_ptr<IntervalList>& list);

// One --shard argument: its regions are appended to `shards`. False after
// "Failed to parse interval string %s\n" for the first bad piece and
// "driver: Invalid shard value <arg>\n", or, for a text that covers
// nothing, after "Empty input intervals: --shard <arg> names no region"
// (an empty text, or commas alone) or "... covers nothing: <region> ends
// before it starts".
bool addShardOption(const char* arg, IntervalMap& shards);

// After option parsing: pads every interval by `padding`, sorts and joins
// overlaps, and enters the result into `map`.
void buildIntervalMap(IntervalList& list, int32_t padding, IntervalMap& map);
