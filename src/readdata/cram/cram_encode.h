#pragma once
// Writing CRAM: BAM records of one reference (or the unplaced ones) are
// encoded into one container held in memory as bytes: the compression
// header block, and per slice the header fields (rebuilt when the container
// is renumbered into another file) and the serialized data blocks. A
// container can be written whole, as its slice data only (a part file), or
// as headers plus data copied from a part file.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/align/bam_record.h"
#include "readdata/cram/cram_fd.h"

struct cram_enc_slice {
  int32_t ref_id = -1;  // -2: records of several references
  int32_t start = 0;  // 1-based; 0 for unplaced reads
  int32_t span = 0;
  // Per run of one reference in a slice of several (for the index):
  // reference id, 1-based start and span (0 and 0 for unplaced reads).
  struct Run {
    int32_t ref_id, start, span;
  };
  std::vector<Run> runs;
  int32_t ref_base_id = -1;  // content id of the embedded reference block
  int32_t num_records = 0;
  int64_t record_counter = 0;
  int32_t num_blocks = 0;  // data blocks, the core one included
  std::vector<int32_t> content_ids;
  uint8_t md5[16] = {};
  std::string data;        // serialized data blocks; emptied once in a part file
  int64_t data_size = 0;   // their byte size
  int64_t part_offset = -1;  // where the data lies in a part file
};

struct cram_enc_container {
  int32_t ref_id = -1;
  int32_t start = 0, span = 0;
  int32_t num_records = 0;
  int64_t record_counter = 0;
  int64_t num_bases = 0;
  std::string comp_hdr;  // serialized compression header block
  std::vector<cram_enc_slice> slices;
};

// Encodes the records (in coordinate order; records of several reference
// ids make a multi-reference container) into c, whose record_counter must
// be set. Uses fd's version, options (seqs_per_slice, level, use_*, no_ref,
// embed_ref), header (@RG) and reference table and provider. methodStats,
// when given, holds kCramMethodStatsIds entries that carry the block
// method choices from one container to the next (the caller's, used by
// one encoding at a time); without it every container tries the methods
// afresh. ends, when given, holds each record's alignment end
// (bam_alignment_end, pos + 1 without a CIGAR), which the encoder works
// out itself otherwise. 0, or -1 with the reason in *why (naming the read
// and the tag for a record that cannot be described).
int cram_encode_records(cram_fd* fd, const std::vector<BamRecord*>& records, int n, cram_enc_container* c,
                        std::string* why, cram_method_stats* methodStats = nullptr,
                        const int64_t* ends = nullptr);

// The serialized header block of a slice for `version`.
std::string cram_enc_slice_header(const cram_enc_slice& s, int version);
// The container header for `version` with its landmarks and length over
// the given slice header sizes.
std::string cram_enc_container_header(const cram_enc_container& c, const std::vector<std::string>& sliceHeaders,
                                      int version);
// Serializes a block (compressed or raw) as it lies in the file.
void cram_enc_append_block(std::string* out, const cram_blk* b, int version);

// The 26-byte file definition and the SAM header container; the end-of-file
// container of `version`.
std::string cram_enc_file_start(int version, const std::string& samText, const std::string& fileId);
std::string cram_enc_eof(int version);
