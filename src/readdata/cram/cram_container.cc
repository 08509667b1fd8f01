/*
 * Parses the 26-byte file definition and the container headers of a CRAM stream, and moves the
 * stream between containers. The definition has to be read first, since the version it stores in
 * the cram_fd decides how each later header is laid out. A header read leaves the stream at the
 * container's body, so length bytes must be consumed or skipped before the next header can be
 * read. The cram_fd also carries the end-of-file state from one header read to the next.
 */
#include "readdata/cram/cram_container.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "readdata/stream/crc32.h"

// The version and first_container are assigned only after the checks pass, so a rejected
// definition leaves them as they were.
int cram_file_definition_read(cram_fd* fd) {
  uint8_t def[26];
  int64_t got = fd->stream->read(def, sizeof def);
  if (got != static_cast<int64_t>(sizeof def)) return cram_fail(fd, "truncated file: no CRAM file definition");
  if (std::memcmp(def, "CRAM", 4) != 0) return cram_fail(fd, "damaged CRAM file definition: it does not begin with \"CRAM\"");
  int major = def[4], minor = def[5];
  bool known = (major == 1 && minor == 0) || (major == 2 && minor <= 1) || (major == 3 && minor == 0);
  if (!known) return cram_fail(fd, "CRAM version %d.%d is not supported", major, minor);
  std::memcpy(fd->file_def, def, sizeof def);
  cram_fd_set_version(fd, major * 256 + minor);
  fd->first_container = 26;
  return 0;
}

bool cram_container_is_eof(const cram_container_rec& c) {
  return c.num_records == 0 && c.ref_seq_id == -1 && c.ref_seq_start == kCramEofStart;
}

// Null stands for both the end of the file and a failure; at the end fd->eof is nonzero.
std::unique_ptr<cram_container_rec> cram_container_read(cram_fd* fd) {
  IOHandle* s = fd->stream.get();
  int major = cram_major(fd->version);
  auto c = std::make_unique<cram_container_rec>();
  c->file_offset = s->seek(0, 1);
  fd->err = 0;
  fd->eof = 0;
  // Saved before it is cleared: whether an end of file is expected depends on the container read
  // by the previous call.
  bool wasEof = fd->last_was_eof;
  fd->last_was_eof = false;

  int32_t length;
  int r = major == 1 ? cram_itf8_read(s, &length) : cram_int32_read(s, &length);
  if (r < 0) {
    if (s->error()) {
      cram_fail(fd, "read error: %s", s->error_string());
      return nullptr;
    }
    // Version 2.0 files end without a marker.
    fd->eof = wasEof || fd->version == 2 * 256 ? 1 : 2;
    // Here eof is 1 for an expected end and 2 when no marker container came just before it.
    return nullptr;
  }
  c->length = length;
  bool ok = cram_itf8_read(s, &c->ref_seq_id) > 0 && cram_itf8_read(s, &c->ref_seq_start) > 0 &&
            cram_itf8_read(s, &c->ref_seq_span) > 0 && cram_itf8_read(s, &c->num_records) > 0;
  if (ok && major == 2) {
    int32_t rc;
    ok = cram_itf8_read(s, &rc) > 0 && cram_ltf8_read(s, &c->num_bases) > 0;
    // Going through uint32_t keeps large counters positive: a stored -1 becomes 4294967295.
    c->record_counter = static_cast<uint32_t>(rc);
  } else if (ok && major >= 3) {
    ok = cram_ltf8_read(s, &c->record_counter) > 0 && cram_ltf8_read(s, &c->num_bases) > 0;
  }
  int32_t nl = 0;
  ok = ok && cram_itf8_read(s, &c->num_blocks) > 0 && cram_itf8_read(s, &nl) > 0;
  // Every landmark takes at least one byte of the container.
  if (ok && (nl < 0 || (length >= 0 && nl > length) || length < 0)) ok = false;
  if (ok) {
    // Grown as they are read: a damaged count must not size the vector
    // before the stream has shown that many.
    c->landmark.clear();
    for (int i = 0; ok && i < nl; ++i) {
      int32_t v = 0;
      ok = cram_itf8_read(s, &v) > 0;
      if (ok) c->landmark.push_back(v);
    }
  }
  if (ok && major >= 3) {
    // The CRC covers the header bytes as stored (writers need not use the
    // shortest integer forms), so they are read back rather than rebuilt.
    int64_t crcAt = s->seek(0, 1);
    int32_t crc;
    ok = cram_int32_read(s, &crc) > 0;
    c->crc32 = static_cast<uint32_t>(crc);
    if (ok && !fd->ignore_crc32) {
      // The read-back moves the stream, so the position after the CRC is kept and restored. With a
      // header at 26 and its CRC field at 49, 23 bytes are checked and the stream returns to 53.
      int64_t after = s->seek(0, 1);
      std::vector<uint8_t> h(static_cast<size_t>(crcAt - c->file_offset));
      ok = s->seek(c->file_offset, 0) >= 0 && s->read(h.data(), h.size()) == static_cast<int64_t>(h.size()) &&
           s->seek(after, 0) >= 0;
      uint32_t want = static_cast<uint32_t>(fast_crc32(0, h.data(), static_cast<int32_t>(h.size())));
      if (ok && want != c->crc32) {
        cram_fail(fd, "CRC error: container header at offset %lld", static_cast<long long>(c->file_offset));
        return nullptr;
      }
    }
  }
  if (!ok) {
    if (s->error()) cram_fail(fd, "read error: %s", s->error_string());
    else cram_fail(fd, "truncated or damaged container header at offset %lld", static_cast<long long>(c->file_offset));
    return nullptr;
  }
  // The header's full size, CRC included; the next container begins at file_offset + offset +
  // length.
  c->offset = s->seek(0, 1) - c->file_offset;
  c->max_slice = nl;
  c->curr_slice = 0;
  if (c->ref_seq_id == -2) {
    c->multi_ref = 1;
    fd->multi_seq = 1;
  } else if (cram_container_is_eof(*c)) {
    fd->last_was_eof = true;
  }
  return c;
}

// A slice runs to the next landmark, the last one to the container's length: landmarks 100 and 900
// with length 1500 give sizes 800 and 600. For an index out of range the outputs stay untouched.
int cram_container_slice_info(const cram_container_rec& c, int i, int* ref_id, int64_t* start, int64_t* span,
                              int32_t* landmark, int64_t* size) {
  int n = static_cast<int>(c.landmark.size());
  if (i < 0 || i >= n) return -1;
  *ref_id = c.ref_seq_id;
  *start = c.ref_seq_start;
  *span = c.ref_seq_span;
  *landmark = c.landmark[i];
  *size = (i + 1 < n ? c.landmark[i + 1] : c.length) - c.landmark[i];
  return 0;
}

int cram_seek_file(cram_fd* fd, int64_t offset, int whence) {
  fd->range_exhausted = 0;
  IOHandle* s = fd->stream.get();
  if (s->seek(offset, whence) >= 0) return 0;
  // Where seeking fails, only a forward move from the current position can be imitated, by reading
  // and discarding.
  if (whence != 1 || offset < 0) return -1;
  uint8_t buf[65536];
  while (offset > 0) {
    int64_t n = s->read(buf, static_cast<size_t>(std::min<int64_t>(offset, sizeof buf)));
    if (n <= 0) return -1;
    offset -= n;
  }
  return 0;
}

// Returns 1 when a container begins exactly at offset, 0 when none does, -1 on failure. The
// stream's position is not restored; on 1 it stands just after the found header.
int cram_container_starts_at(cram_fd* fd, int64_t offset, std::unique_ptr<cram_container_rec>* found) {
  // The end is asked first: a seek past it has left the stream's error set
  // for good, and the walk must not read the end as a failure.
  const int64_t size = fd->stream->seek(0, 2);
  if (size < 0) return -1;
  if (offset < fd->first_container || offset >= size || cram_seek_file(fd, fd->first_container, 0) != 0) return 0;
  for (;;) {
    const int64_t at = fd->stream->seek(0, 1);
    if (at < 0) return -1;
    // The walk has stepped over offset, which therefore lies inside a container: with containers
    // at 26 and 500, offset 300 ends here.
    if (at > offset) return 0;
    std::unique_ptr<cram_container_rec> c = cram_container_read(fd);
    if (!c) return fd->err ? -1 : 0;
    if (at == offset) {
      if (found) *found = std::move(c);
      return 1;
    }
    // The header read rejects negative lengths, so each round moves forward and the walk ends.
    if (cram_seek_file(fd, c->length, 1) != 0) return 0;
  }
}
