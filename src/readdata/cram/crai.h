#pragma once
// The .crai index of a CRAM file: gzip-compressed text, one line per slice
// (per reference run of a multi-reference slice) of six numbers: reference
// id (-1 unplaced), 1-based start, span, container offset, slice offset
// from the end of the container header, slice size. In memory: one
// top-level entry per reference (element r + 1 for reference r, element 0
// for the unplaced reads) holding that reference's lines in file order, a
// line whose range lies inside the previous one's nested in it.
//
// A loaded index is never changed and may be read by any number of threads.

#include <cstdint>
#include <string>
#include <vector>

struct cram_fd;

struct cram_index_entry {
  std::vector<cram_index_entry> nested;
  int32_t refid = 0;
  int32_t start = 0;  // 1-based first position
  int32_t end = 0;    // 1-based last position
  int32_t slice = 0;  // slice offset (landmark)
  int32_t len = 0;    // slice size
  int64_t offset = 0; // container offset
};

// Reads path + ".crai" with zlib (no shell is involved). Blank lines are
// passed over; every other line must hold exactly six decimal numbers. 0,
// or -1 with the reason in *why: file missing or unreadable, a line that
// is not six numbers or holds a negative one other than the reference id
// ("malformed index file <name>, line <n>"), a reference id below -1, or
// not below `references` when that is not negative (the index is as long as
// the largest id, so a damaged id must not decide an allocation). An index
// without lines loads; whether that fits the file is for the caller.
int cram_index_read_crai(const std::string& cramPath, std::vector<cram_index_entry>& index, std::string* why,
                         int references = -1);

// The entry for 1-based position pos of reference refid: the first
// top-level line containing it, else the line before the first one that
// starts after it (the first line when pos precedes them all), else the
// last line. Null when the reference has no lines.
const cram_index_entry* cram_index_query(const cram_index_entry* index, int count, int refid, int64_t pos);

// Writes path + ".crai" (gzip) from the containers of fd, which must stand
// just after its header. 0, or -1 with the reason in fd->failure; a failed
// build leaves no index file behind.
int cram_index_build(cram_fd* fd, const std::string& cramPath);

// One .crai line as written: "%d\t%d\t%d\t%ld\t%d\t%d\n".
std::string cram_index_line(int refid, int64_t start, int64_t span, int64_t offset, int slice, int64_t size);
