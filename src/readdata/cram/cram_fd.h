#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "readdata/align/bam_record.h"
#include "readdata/cram/cram_block.h"
#include "readdata/stream/io_handle.h"

struct sam_header;
struct cram_stats;
struct cram_compression_header;
struct cram_slice_header;
struct cram_index_entry;
struct cram_slice_cache;

// Version words are major * 256 + minor.
inline constexpr int kCramVersion21 = 2 * 256 + 1;
inline constexpr int kCramVersion30 = 3 * 256;
inline int cram_major(int version) { return version >> 8; }

// Number of per-content-id method states a container keeps (ids 0..46).
inline constexpr int kCramMethodStatsIds = 47;
// Number of integer and byte data series with value statistics.
inline constexpr int kCramDataSeries = 28;
// Working blocks of a slice whose written bytes feed the size statistics.
inline constexpr int kCramSizeBlocks = 14;

struct cram_ref_entry {
  std::string name;
  int64_t length;
};

// The reference provider (opaque here) and one entry per @SQ line.
struct cram_ref_table {
  void* provider = nullptr;
  std::vector<cram_ref_entry> refs;
};

// Sizes of everything encoded so far, a hint for presizing slice buffers.
// Parallel container tasks add to them, so every count is atomic.
struct cram_size_stats {
  std::atomic<int64_t> records{0};
  std::atomic<int64_t> cigar_ops{0};
  std::atomic<int64_t> features{0};
  std::atomic<int64_t> block_bytes[kCramSizeBlocks] = {};
};

// One decoded record of a slice: positions are 1-based; offsets point into
// the slice's name, base, quality and tag buffers and its CIGAR array.
struct cram_read_rec {
  int32_t ref_id = -1;
  int32_t flags = 0;       // BAM flags
  int32_t cram_flags = 0;  // CF: 1 qualities stored whole, 2 mate detached, 4 mate later in slice, 8 no sequence
  int32_t len = 0;
  int32_t apos = 0;
  int32_t rg = -1;
  int32_t name = 0;
  int32_t name_len = 0;
  int32_t mate_line = -1;
  int32_t mate_ref_id = -1;
  int32_t mate_pos = 0;
  int32_t tlen = 0;
  int32_t ntags = 0;
  int32_t aux = 0;
  int32_t aux_size = 0;
  int32_t seq = 0;
  int32_t qual = 0;
  int32_t cigar = 0;
  int32_t ncigar = 0;
  int32_t aend = 0;  // last reference base covered
  int32_t mqual = 0;
  int32_t mate_flags = 0;
  bool stored_rg = false;  // an RG among the stored tags
};

// Template size not yet known.
inline constexpr int32_t kCramTlenUnknown = INT32_MIN;

struct cram_slice_rec {
  cram_slice_header* hdr = nullptr;
  cram_blk* hdr_block = nullptr;
  // The data blocks, owned.
  std::vector<cram_blk*> blocks;
  // Content id in 0..1023 -> external block. When every external id of the
  // slice lies there the last block of an id wins, else the first.
  std::unique_ptr<cram_blk*[]> block_by_id;
  // With an id outside 0..1023: the ids the table does not hold (all of
  // them when it could not be had), each with its first block, sorted by
  // id; empty until indexBlocks.
  std::vector<std::pair<int32_t, cram_blk*>> ids_in_order;
  int64_t hdr_size = 0;
  int64_t data_size = 0;
  int64_t last_pos = 0;

  // Decoding state: the records and the buffers they point into.
  std::vector<cram_read_rec> crecs;
  std::vector<uint32_t> cigar;
  cram_blk* name_blk = nullptr;  // owned
  cram_blk* tag_blk = nullptr;   // owned
  std::string seqs, quals;
  // Reference bases covering [ref_start, ref_end] (1-based) while the slice
  // is decoded; ref_held: they came from the provider and must go back.
  const char* ref = nullptr;
  int64_t ref_start = 0, ref_end = 0;
  bool ref_held = false;

  ~cram_slice_rec();
  // Rebuilds block_by_id or ids_in_order from the blocks.
  void indexBlocks();
  // The external block of a content id, or null. Inline: every value a
  // data series decodes asks for its block.
  cram_blk* externalBlock(int content_id) const {
    if (block_by_id) {
      if (content_id >= 0 && content_id < 1024) return block_by_id[content_id];
      if (ids_in_order.empty()) return nullptr;
    }
    return findExternalBlock(content_id);
  }

 private:
  cram_blk* findExternalBlock(int content_id) const;
};

struct cram_container_rec {
  int32_t length = 0;
  int32_t ref_seq_id = 0;
  int32_t ref_seq_start = 0;
  int32_t ref_seq_span = 0;
  int64_t record_counter = 0;
  int64_t num_bases = 0;
  int32_t num_records = 0;
  int32_t num_blocks = 0;
  std::vector<int32_t> landmark;
  int64_t file_offset = 0;
  int64_t offset = 0;
  cram_compression_header* comp_hdr = nullptr;
  cram_blk* comp_hdr_block = nullptr;
  int max_slice = 0;
  int curr_slice = 0;
  int max_rec = 0;
  int curr_rec = 0;
  int max_c_rec = 0;
  int curr_c_rec = 0;
  int slice_rec = 0;
  int curr_ref = -2;
  int64_t last_pos = 0;
  int pos_sorted = 1;
  int64_t first_base = 0, last_base = 0, ref_start = 0, ref_end = 0;
  std::vector<std::unique_ptr<cram_slice_rec>> slices;
  // A decoded slice shared with other handles of the file, never written
  // once shared; the current slice is then this one, not one of `slices`.
  std::shared_ptr<cram_slice_rec> shared_slice;
  cram_slice_rec* slice = nullptr;
  // Next record of the current slice to read; per handle, since a shared
  // slice is read by several.
  int slice_cursor = 0;
  int multi_ref = 0;
  cram_stats* stats[kCramDataSeries] = {};
  cram_method_stats method_stats[kCramMethodStatsIds];
  uint32_t crc32 = 0;

  ~cram_container_rec();
};

// One open CRAM file, for reading or writing. Used by one thread at a time,
// except that parallel container tasks add to size_stats and take record
// arrays from the free list under `mutex`.
struct cram_fd {
  std::unique_ptr<IOHandle> stream;
  int mode = 'r';
  int version = kCramVersion21;
  uint8_t file_def[26] = {};
  sam_header* header = nullptr;  // owned; released with the handle
  std::string prefix;            // last path component: generated read names
  int64_t record_counter = 0;
  int err = 0;
  std::unique_ptr<cram_container_rec> ctr;
  int first_base = -1, last_base = -1;
  cram_ref_table refs;
  int level = 5;
  int decode_md = 1;
  int verbose = 0;
  int seqs_per_slice = 10000;
  int slices_per_container = 1;
  int embed_ref = 0;
  int no_ref = 0;
  int ignore_md5 = 0;
  int use_igzip = 0;
  int use_bzip2 = 0;
  int use_rans = 0;
  int use_lzma = 0;
  int shared_ref = 0;
  int required_fields = 0x7fffffff;
  int range_refid = -2, range_start = 0, range_end = 0;
  // Version 1.x flag words: stored 9-bit flags -> BAM flags, and back;
  // identity in later versions.
  int bam_flag_swap[4096] = {};
  int cram_flag_swap[4096] = {};
  // A/C/G/T (either case) 0..3, others 4; and the same with N 4, others 5.
  uint8_t L1[256] = {};
  uint8_t L2[256] = {};
  // Substitution codes by (reference letter & 31, read letter & 31).
  uint8_t submat[32][32] = {};
  // .crai entries lent by the index (not owned): element r + 1 holds
  // reference r, element 0 the unplaced reads.
  cram_index_entry* index = nullptr;
  int index_sz = 0;
  int64_t first_container = 26;
  int eof = 1;
  bool last_was_eof = false;  // the last container read was the marker
  int last_slice = 0;
  int multi_seq = -1;
  int unsorted = 0;
  std::vector<void*> free_record_arrays;  // guarded by mutex
  std::mutex mutex;
  int range_exhausted = 0;
  int ignore_crc32 = 0;
  cram_size_stats size_stats;
  double headroom = 0.25;
  // Why the last read failed, for the reader to report with the path; empty
  // while healthy. A decode failure sets err too, so that the end of the
  // data can be told from a failure.
  std::string failure;
  // Decoding buffers of the slice last left, handed to the next slice
  // decoded: reusing their capacity spares every slice the page faults of
  // fresh bases and qualities.
  std::vector<cram_read_rec> spare_crecs;
  std::vector<uint32_t> spare_cigar;
  std::string spare_seqs, spare_quals;
  // Where the record read last has its first RG field (its type byte), or
  // kAuxAbsent / kAuxUnknown as bam_record_check gives.
  int32_t last_rg_offset = -1;
  // Decoded slices shared by the handles cloned from one another: slices
  // holding several references, which every region of those references
  // seeks to again.
  std::shared_ptr<cram_slice_cache> slice_cache;
};

// Moves the decoding buffers of c's slices into fd's spares, before the
// slices (or the container) are dropped.
void cram_keep_slice_buffers(cram_fd* fd, cram_container_rec* c);

// Records a failure: sets err (EIO when none is set) and appends one line
// to fd->failure. Returns -1.
int cram_fail(cram_fd* fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A handle over `stream` (owned) with the start values of a new file: mode
// 'r' or 'w' from the first character of mode, the compression level from
// its first digit, the version given (rANS on from 3.0), the translation
// tables for that version, and the prefix from path's last component. Null
// when memory runs out.
cram_fd* cram_fd_new(IOHandle* stream, const char* mode, const char* path, int version);
// Releases the header and frees the handle (closing the stream).
void cram_fd_free(cram_fd* fd);
// Switches the flag tables to those of `version`.
void cram_fd_set_version(cram_fd* fd, int version);

// Adds one container's counts to the handle's size statistics; safe from
// parallel tasks.
void cram_update_size_stats(cram_fd* fd, int64_t records, int64_t cigar_ops, int64_t features,
                            const int64_t* block_bytes);

// Fills r from decoded fields (1-based pos and end, extra bytes of room for
// tags): name, CIGAR, 4-bit bases of "=ACMGRSVTWYHKDBN" (others 15),
// qualities or 0xFF each. 0, or -1 when the data block cannot grow.
int cram_construct_bam_record(BamRecord* r, int extra, const char* name, int name_len, int flag, int tid,
                              int64_t pos, int64_t end, int mapq, int ncigar, const uint32_t* cigar,
                              int mate_tid, int64_t mate_pos, int64_t isize, int len, const char* seq,
                              const char* qual);
