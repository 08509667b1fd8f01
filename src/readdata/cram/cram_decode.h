#pragma once
// Turning the slices of a CRAM file into alignment records: decoding a
// slice's records against the reference (bases, CIGAR, qualities, MD and
// NM), linking mates inside a slice, the record iteration with its decode
// range, and positioning on a slice through the index.
//
// Every failure (a block that cannot be read or decompressed, a missing
// codec or reference, a reference MD5 mismatch, malformed features or mate
// lines) is recorded in the handle (fd->err, fd->failure) and ends the
// data: the reader tells the end from a failure by fd->err.

#include <cstdint>

#include "readdata/align/bam_record.h"
#include "readdata/cram/cram_fd.h"

struct sam_header;

// Gives a handle just opened for reading the cache of decoded slices of
// several references that its clones will share.
void cram_start_slice_cache(cram_fd* fd);
// Lets `to` (a clone of `from`) share the decoded slices of several
// references with `from` and its other clones.
void cram_share_slice_cache(cram_fd* from, cram_fd* to);

// Decodes every record of a slice just read. 0 or -1.
int cram_decode_slice(cram_fd* fd, cram_container_rec* c, cram_slice_rec* s, sam_header* h);

// The next record (allocated into *rec when null). 0 when one was read; -1
// at the end of the data or of the decode range, or on a failure.
int cram_next_record(cram_fd* fd, BamRecord** rec);

// Positions on slice `slice` (by_landmark: the slice whose landmark is
// `slice`) of the container at `container_offset` and decodes it. 0 or -1.
int cram_seek_to_slice(cram_fd* fd, int64_t container_offset, int slice, int by_landmark);

// Sets the decode range to (ref_id, pos .. end of contig), pos 1-based. 1
// when the current slice covers pos on that reference (its record cursor is
// then rewound), else 0.
int cram_range_in_current_slice(cram_fd* fd, int ref_id, int64_t pos);
