#pragma once
// The compression header of a container (preservation flags, substitution
// matrix, tag dictionary and the codec of every data series and tag) and
// the header of a slice, as read from their blocks; and reading a slice's
// blocks from the stream. Parsers stop at the end of their block: a field
// that runs past it fails the parse.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"

// Data series, in the order of the codec table.
enum cram_series : int {
  DS_BF, DS_CF, DS_RI, DS_RL, DS_AP, DS_RG, DS_RN, DS_MF, DS_NS, DS_NP, DS_TS, DS_NF, DS_TC, DS_TN,
  DS_TL, DS_FN, DS_FC, DS_FP, DS_DL, DS_BA, DS_BS, DS_IN, DS_SC, DS_RS, DS_PD, DS_HC, DS_BB, DS_QQ,
  DS_QS, DS_MQ, DS_COUNT
};

struct cram_codec_deleter {
  void operator()(cram_codec* c) const;
};
using cram_codec_ptr = std::unique_ptr<cram_codec, cram_codec_deleter>;

struct cram_compression_header {
  // Version 1.x keeps its container fields here.
  int32_t ref_seq_id = 0, ref_seq_start = 0, ref_seq_span = 0, num_records = 0;
  std::vector<int32_t> landmark;
  int32_t mapped_qs_included = 0, unmapped_qs_included = 0, unmapped_placed = 0;
  int32_t read_names_included = 0;
  int32_t AP_delta = 1;
  int32_t ref_required = 1;
  // [row of reference base A, C, G, T, N][code] -> read base.
  char substitution_matrix[5][4];
  // Tag lines: runs of 3-byte descriptors (two name letters, type letter).
  std::vector<std::string> tag_lines;
  cram_codec_ptr codecs[DS_COUNT];
  // Tag codec by name1 << 16 | name2 << 8 | type.
  std::unordered_map<int32_t, cram_codec_ptr> tag_codecs;
};

struct cram_slice_header {
  int32_t content_type = 0;
  int32_t ref_seq_id = 0, ref_seq_start = 0, ref_seq_span = 0;
  int32_t num_records = 0;
  int64_t record_counter = 0;
  int32_t num_blocks = 0;
  std::vector<int32_t> content_ids;
  int32_t ref_base_id = -1;  // content id of an embedded reference, -1 none
  uint8_t md5[16] = {};
};

void cram_compression_header_free(cram_compression_header* h);
void cram_slice_header_free(cram_slice_header* h);

// Parses a compression header block (decompressed in place first). Null on
// failure, recorded in fd. Sets fd->no_ref from the RR key.
cram_compression_header* cram_parse_compression_header(cram_fd* fd, cram_blk* b);
// Parses a raw slice header block; null, recorded in fd, on failure.
cram_slice_header* cram_parse_slice_header(cram_fd* fd, cram_blk* b);

// Reads the next slice (header block and data blocks) from the stream.
std::unique_ptr<cram_slice_rec> cram_slice_read(cram_fd* fd);
// Records why a block at offset `at` could not be read; -1.
int cram_block_read_failure(cram_fd* fd, int64_t at, const char* what);
// Reads the compression header block of a container just read; 0 or -1.
int cram_read_compression_header(cram_fd* fd, cram_container_rec* c);
