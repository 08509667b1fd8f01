/*
 * Turns the header blocks of a CRAM file into structures for decoding its records. The read
 * functions note the stream offset, take the next block and pass it to a parser, which unpacks it
 * in place and walks its fields with one bounded reader. The fields of a parse share that reader's
 * bad flag, so one failed read makes the later ones yield zero or null until the parser tests the
 * flag. The stream is read in file order, so a container's compression header is taken before its
 * slices. Failures are recorded from the inside out: the cause, then the block and its offset.
 */
#include "readdata/cram/cram_headers.h"

#include <cstdlib>
#include <cstring>

void cram_codec_deleter::operator()(cram_codec* c) const {
  // The codec brings its own release function, so owners need not know which kind of codec they
  // hold.
  if (c) c->free(c);
}

void cram_compression_header_free(cram_compression_header* h) { delete h; }
void cram_slice_header_free(cram_slice_header* h) { delete h; }

namespace {

// Bounded reader over a block's data: any field past the end sets bad.
struct FieldReader {
  const uint8_t* p;
  const uint8_t* end;
  bool bad = false;

  int32_t itf8() {
    int32_t v = 0;
    // Once bad is set the decoder is not called again: the read gives 0 and p stays put. Callers
    // can therefore chain reads and test bad once, but must not take a 0 for a real value before
    // that test.
    int n = bad ? -1 : cram_itf8_decode(p, end, &v);
    if (n < 0) {
      bad = true;
      return 0;
    }
    p += n;
    return v;
  }
  int64_t ltf8() {
    int64_t v = 0;
    int n = bad ? -1 : cram_ltf8_decode(p, end, &v);
    if (n < 0) {
      bad = true;
      return 0;
    }
    p += n;
    return v;
  }
  // n bytes, or null (bad) when fewer remain.
  const uint8_t* take(int64_t n) {
    // The length is compared with the bytes left, not added to p first, so a huge or negative
    // length from the file cannot move the pointer out of the block.
    if (bad || n < 0 || n > end - p) {
      bad = true;
      return nullptr;
    }
    const uint8_t* at = p;
    p += n;
    return at;
  }
};

// Ties a two-letter key of the data series map to its slot in codecs and to the value kind its
// decoder must deliver.
struct SeriesKey {
  char k[3];
  cram_series ds;
  int kind;
};

constexpr SeriesKey kSeries[] = {
    {"BF", DS_BF, E_INT}, {"CF", DS_CF, E_INT}, {"RI", DS_RI, E_INT}, {"RL", DS_RL, E_INT},
    {"AP", DS_AP, E_INT}, {"RG", DS_RG, E_INT}, {"RN", DS_RN, E_BYTE_ARRAY_BLOCK}, {"MF", DS_MF, E_INT},
    {"NS", DS_NS, E_INT}, {"NP", DS_NP, E_INT}, {"TS", DS_TS, E_INT}, {"NF", DS_NF, E_INT},
    {"TC", DS_TC, E_BYTE}, {"TN", DS_TN, E_INT}, {"TL", DS_TL, E_INT}, {"FN", DS_FN, E_INT},
    {"FC", DS_FC, E_BYTE}, {"FP", DS_FP, E_INT}, {"DL", DS_DL, E_INT}, {"BA", DS_BA, E_BYTE},
    {"BS", DS_BS, E_BYTE}, {"IN", DS_IN, E_BYTE_ARRAY}, {"SC", DS_SC, E_BYTE_ARRAY}, {"RS", DS_RS, E_INT},
    {"PD", DS_PD, E_INT}, {"HC", DS_HC, E_INT}, {"BB", DS_BB, E_BYTE_ARRAY}, {"QQ", DS_QQ, E_BYTE_ARRAY},
    {"QS", DS_QS, E_BYTE}, {"MQ", DS_MQ, E_INT},
};

void defaultMatrix(cram_compression_header* h) {
  // A header without an SM key keeps these rows, in which code 0 of reference base A reads as C.
  // Each row leaves out its own base.
  const char* rows[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
  for (int r = 0; r < 5; ++r) std::memcpy(h->substitution_matrix[r], rows[r], 4);
}

// The SM byte of a reference base: four 2-bit codes, most significant pair
// first, for its alternatives in the order of the default row.
void setMatrix(cram_compression_header* h, const uint8_t* sm) {
  const char* rows[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
  // For row A, "CGTN", the byte 0xE4 holds the codes 3, 2, 1, 0, so C goes to slot 3, G to 2, T to
  // 1 and N to 0, and the row becomes "NTGC". The code is the index, so decoding is a plain
  // lookup.
  for (int r = 0; r < 5; ++r)
    for (int k = 0; k < 4; ++k) h->substitution_matrix[r][(sm[r] >> (6 - 2 * k)) & 3] = rows[r][k];
}

// A map's size field counts the bytes after it; they must all be used.
bool mapSizeMatches(const FieldReader& r, const uint8_t* start, int32_t size) {
  // The start is taken after the size field but before the entry count, so the count is included:
  // a map with one flag has size 4, from 1 count byte, 2 key bytes and 1 value byte.
  return !r.bad && r.p - start == size;
}

}  // namespace

int cram_block_read_failure(cram_fd* fd, int64_t at, const char* what) {
  // A stream error is the real cause and goes first; "truncated file" is only for the case where
  // nothing has been recorded yet.
  if (fd->stream->error()) cram_fail(fd, "read error: %s", fd->stream->error_string());
  if (!fd->err) cram_fail(fd, "truncated file");
  return cram_fail(fd, "in the %s block at offset %lld", what, static_cast<long long>(at));
}

cram_compression_header* cram_parse_compression_header(cram_fd* fd, cram_blk* b) {
  if (b->method != RAW && cram_uncompress_block(b) != 0) {
    cram_fail(fd, "failed to decompress the compression header (%s)", cram_method_name(b->stored_method));
    return nullptr;
  }
  auto h = std::make_unique<cram_compression_header>();
  FieldReader r{b->data, b->data + b->uncomp_size};
  // A block without data gets an empty range whatever its stated size, so the first read sets bad.
  if (!b->data) r.end = r.p;
  if (cram_major(fd->version) == 1) {
    h->ref_seq_id = r.itf8();
    h->ref_seq_start = r.itf8();
    h->ref_seq_span = r.itf8();
    h->num_records = r.itf8();
    int32_t n = r.itf8();
    // Each landmark takes at least one byte, so a count above the bytes left cannot be met and is
    // refused before the loop.
    if (n < 0 || n > r.end - r.p) r.bad = true;
    for (int32_t i = 0; !r.bad && i < n; ++i) h->landmark.push_back(r.itf8());
  }
  defaultMatrix(h.get());
  auto fail = [&](const char* what) {
    cram_fail(fd, "malformed compression header: %s", what);
    return nullptr;
  };

  int32_t size = r.itf8();
  const uint8_t* start = r.p;
  int32_t n = r.itf8();
  for (int32_t i = 0; !r.bad && i < n; ++i) {
    const uint8_t* k = r.take(2);
    if (!k) break;
    auto flag = [&] {
      const uint8_t* v = r.take(1);
      return v ? int32_t{*v} : 0;
    };
    if (k[0] == 'M' && k[1] == 'I') h->mapped_qs_included = flag();
    else if (k[0] == 'U' && k[1] == 'I') h->unmapped_qs_included = flag();
    else if (k[0] == 'P' && k[1] == 'I') h->unmapped_placed = flag();
    else if (k[0] == 'R' && k[1] == 'N') h->read_names_included = flag();
    else if (k[0] == 'A' && k[1] == 'P') h->AP_delta = flag();
    else if (k[0] == 'R' && k[1] == 'R') {
      h->ref_required = flag();
      fd->no_ref = !h->ref_required;
    } else if (k[0] == 'S' && k[1] == 'M') {
      const uint8_t* sm = r.take(5);
      if (sm) setMatrix(h.get(), sm);
    } else if (k[0] == 'T' && k[1] == 'D') {
      int32_t len = r.itf8();
      const uint8_t* text = r.take(len);
      if (!text) break;
      // NUL-terminated lines; the last NUL may be missing.
      const uint8_t* end = text + len;
      // Both "NMC\0MDZ\0" and "NMC\0MDZ" give the two lines NMC and MDZ. Two NULs in a row give an
      // empty line, which keeps its place so that later line numbers do not shift.
      while (text < end) {
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(text, 0, static_cast<size_t>(end - text)));
        const uint8_t* stop = nul ? nul : end;
        h->tag_lines.emplace_back(reinterpret_cast<const char*>(text), static_cast<size_t>(stop - text));
        text = nul ? nul + 1 : end;
      }
    } else {
      flag();  // unknown keys carry one byte
    }
  }
  if (!mapSizeMatches(r, start, size)) return fail("preservation map");

  size = r.itf8();
  start = r.p;
  n = r.itf8();
  for (int32_t i = 0; !r.bad && i < n; ++i) {
    const uint8_t* k = r.take(2);
    int32_t codec = r.itf8();
    // Codec 0 is followed by neither a length nor parameters, so the next key comes at once. A
    // failed read also leaves here, and the loop condition then ends the loop.
    if (r.bad || codec == 0) continue;
    int32_t len = r.itf8();
    const uint8_t* params = r.take(len);
    if (!params) break;
    // The parameters have already been taken, so a key that matches no row is skipped whole. A
    // repeated key replaces the earlier codec.
    for (const SeriesKey& s : kSeries) {
      if (k[0] != s.k[0] || k[1] != s.k[1]) continue;
      h->codecs[s.ds].reset(cram_codec_new_decoder(codec, params, len, s.kind, fd->version));
      if (!h->codecs[s.ds]) {
        cram_fail(fd, "malformed compression header: no decoder for data series %.2s (codec %s)",
                  reinterpret_cast<const char*>(k), cram_encoding_name(codec));
        return nullptr;
      }
    }
  }
  if (!mapSizeMatches(r, start, size)) return fail("data series map");

  size = r.itf8();
  start = r.p;
  n = r.itf8();
  for (int32_t i = 0; !r.bad && i < n; ++i) {
    const uint8_t* k = r.take(4);
    int32_t codec = r.itf8();
    int32_t len = r.itf8();
    const uint8_t* params = r.take(len);
    // This test covers k as well: had its read failed, bad would be set and params null too.
    if (!params) break;
    // The key is an ITF8 number that fills four bytes when the tag name starts with a letter; the
    // three low bytes hold name and type. NM:C gives 0x4E4D43.
    int32_t key = k[1] << 16 | k[2] << 8 | k[3];
    cram_codec_ptr c(cram_codec_new_decoder(codec, params, len, E_BYTE_ARRAY_BLOCK, fd->version));
    if (!c) {
      cram_fail(fd, "malformed compression header: no decoder for tag %c%c:%c (codec %s)", k[1], k[2], k[3],
                cram_encoding_name(codec));
      return nullptr;
    }
    h->tag_codecs[key] = std::move(c);
  }
  if (!mapSizeMatches(r, start, size)) return fail("tag encoding map");
  // Ownership passes to the caller, who ends it with cram_compression_header_free. The failure
  // returns above free the header and the codecs made so far.
  return h.release();
}

cram_slice_header* cram_parse_slice_header(cram_fd* fd, cram_blk* b) {
  if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
    cram_fail(fd, "unexpected block of type %s where a slice header belongs", cram_content_type_name(b->content_type));
    return nullptr;
  }
  if (b->method != RAW && cram_uncompress_block(b) != 0) {
    cram_fail(fd, "failed to decompress a slice header");
    return nullptr;
  }
  auto h = std::make_unique<cram_slice_header>();
  h->content_type = b->content_type;
  FieldReader r{b->data, b->data ? b->data + b->uncomp_size : b->data};
  int major = cram_major(fd->version);
  // Unmapped slices do not store these fields: the reference fields stay 0 and ref_base_id below
  // stays -1.
  if (b->content_type == MAPPED_SLICE) {
    h->ref_seq_id = r.itf8();
    h->ref_seq_start = r.itf8();
    h->ref_seq_span = r.itf8();
  }
  h->num_records = r.itf8();
  // The counter's width depends on the version, and a wrong choice would shift all fields after
  // it. Version 1 has no counter and leaves it 0.
  if (major == 2) h->record_counter = r.itf8();
  else if (major >= 3) h->record_counter = r.ltf8();
  h->num_blocks = r.itf8();
  int32_t n = r.itf8();
  if (n < 0 || n > r.end - r.p) r.bad = true;
  for (int32_t i = 0; !r.bad && i < n; ++i) h->content_ids.push_back(r.itf8());
  if (b->content_type == MAPPED_SLICE) h->ref_base_id = r.itf8();
  if (major >= 2) {
    const uint8_t* md5 = r.take(16);
    if (md5) std::memcpy(h->md5, md5, 16);
  }
  // One test is enough for all the reads above because bad sticks. Bytes left over after the last
  // field are accepted here, unlike in the maps of the compression header.
  if (r.bad || h->num_records < 0 || h->num_blocks < 0) {
    cram_fail(fd, "malformed slice header");
    return nullptr;
  }
  return h.release();
}

int cram_read_compression_header(cram_fd* fd, cram_container_rec* c) {
  int64_t at = fd->stream->seek(0, 1);
  cram_blk* b = cram_blk_read(fd);
  if (!b) return cram_block_read_failure(fd, at, "compression header");
  // Stored before the checks, so that the block stays reachable from c when one of them fails.
  c->comp_hdr_block = b;
  if (b->content_type != COMPRESSION_HEADER)
    return cram_fail(fd, "container at offset %lld does not start with a compression header",
                     static_cast<long long>(c->file_offset));
  c->comp_hdr = cram_parse_compression_header(fd, b);
  if (!c->comp_hdr) return cram_fail(fd, "in the compression header block at offset %lld", static_cast<long long>(at));
  // One container without position deltas marks the whole file; the mark is not taken back here
  // for later containers.
  if (!c->comp_hdr->AP_delta) fd->unsorted = 1;
  return 0;
}

std::unique_ptr<cram_slice_rec> cram_slice_read(cram_fd* fd) {
  auto s = std::make_unique<cram_slice_rec>();
  int64_t at = fd->stream->seek(0, 1);
  s->hdr_block = cram_blk_read(fd);
  if (!s->hdr_block) {
    cram_block_read_failure(fd, at, "slice header");
    return nullptr;
  }
  s->hdr = cram_parse_slice_header(fd, s->hdr_block);
  if (!s->hdr) {
    cram_fail(fd, "in the slice header block at offset %lld", static_cast<long long>(at));
    return nullptr;
  }
  s->hdr_size = fd->stream->seek(0, 1) - at;
  int64_t dataAt = fd->stream->seek(0, 1);
  // The parser has refused negative counts; a count of 0 gives a slice without blocks.
  for (int32_t i = 0; i < s->hdr->num_blocks; ++i) {
    int64_t bat = fd->stream->seek(0, 1);
    cram_blk* b = cram_blk_read(fd);
    if (!b) {
      cram_block_read_failure(fd, bat, "data");
      return nullptr;
    }
    s->blocks.push_back(b);
  }
  s->data_size = fd->stream->seek(0, 1) - dataAt;
  s->indexBlocks();
  // Positions are counted on from the slice's start, which is 0 for an unmapped slice.
  s->last_pos = s->hdr->ref_seq_start;
  return s;
}
