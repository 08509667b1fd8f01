#pragma once
// Reading the frame of a CRAM file: the 26-byte file definition, container
// headers (whose layout depends on the major version), the end-of-file
// container, and where each slice of a container lies.

#include <cstdint>
#include <memory>

#include "readdata/cram/cram_fd.h"

// Start of the end-of-file container (reference id -1, no records).
inline constexpr int32_t kCramEofStart = 4542278;

// Reads and checks the file definition at the stream's position: "CRAM",
// then the major and minor version and a 20-byte id. Sets fd's version (and
// its flag tables). -1 on a short read ("truncated file: no CRAM file
// definition"), a wrong magic ("damaged CRAM file definition: ...") or a
// version other than 1.0, 2.0, 2.1 or 3.0 ("CRAM version x.y is not
// supported"), each recorded with cram_fail.
int cram_file_definition_read(cram_fd* fd);

// The next container header, or null. At the end of the stream fd->eof
// becomes 1 when the previous container was the end-of-file marker (or the
// file is version 2.0, which has none) and 2 otherwise; a header cut short
// or failing its CRC (3.x, unless ignore_crc32) is a failure recorded in fd.
std::unique_ptr<cram_container_rec> cram_container_read(cram_fd* fd);

// True for the end-of-file marker: no records, reference -1, the marker start.
bool cram_container_is_eof(const cram_container_rec& c);

// Slice i of a read container: reference id, 1-based start, span (those of
// the container), landmark and byte size. -1 when i is out of range.
int cram_container_slice_info(const cram_container_rec& c, int i, int* ref_id, int64_t* start,
                              int64_t* span, int32_t* landmark, int64_t* size);

// Seeks the stream, clearing the range-passed flag; a relative forward seek
// that the stream refuses is done by reading. 0 or -1.
int cram_seek_file(cram_fd* fd, int64_t offset, int whence);

// Walks the container headers from the first container towards `offset`:
// 1 when a container starts exactly there (*found, when given, gets its
// header), 0 when none does, -1 when a header on the way cannot be read
// (the failure stays recorded in fd). Moves the stream.
int cram_container_starts_at(cram_fd* fd, int64_t offset, std::unique_ptr<cram_container_rec>* found = nullptr);
