#pragma once
// Opening and closing a CRAM file for reading, its options, its SAM header
// and second handles for other threads.

#include <cstdint>
#include <string>

#include "readdata/cram/cram_fd.h"

// Opens path for reading: file definition (versions 1.0, 2.0, 2.1 and 3.0
// only), SAM header, reference table from its @SQ lines, and, for versions
// 2.1 and 3.x, the end-of-file container at the file's end. Null with the
// reason in *why.
cram_fd* cram_open_read(const std::string& path, std::string* why);

// A second reading handle on fd's file with its own position, fd's options
// and its index entries; null with the reason in *why. fd must outlive it.
cram_fd* cram_fd_clone(cram_fd* fd, const std::string& path, std::string* why);

// Reads the SAM header at the stream's position (after the definition).
// Null with the reason recorded in fd.
sam_header* cram_read_sam_header(cram_fd* fd);

// Sets a reading option by name ("verbose", "decode_md", "ignore_md5",
// "ignore_crc32"). -1 for an unknown name.
int cram_fd_set_option(cram_fd* fd, const std::string& name, int value);

// Sets the decode range: reference (-1 becomes -2: no range), 1-based start
// and end; clears the range-passed flag.
void cram_fd_set_range(cram_fd* fd, int refid, int64_t start, int64_t end);

// Frees the handle with its header and current container.
void cram_fd_close(cram_fd* fd);
