/*
 * Builds a reading handle over a CRAM stream: file definition first, then the SAM header, whose
 * contigs fill the handle's reference table. The order is fixed, because the header's layout
 * depends on fd->version and reading it leaves the stream at the first container. cram_fd_clone
 * runs the same steps over a duplicated stream, then takes settings, index entries and reference
 * provider from the first handle. Failures come back as null with the reason in *why.
 */
#include "readdata/cram/cram_io.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/sam_header.h"
#include "readdata/stream/posix_io_handle.h"

namespace {

// The end-of-file containers writers put at the end: 3.x, then 2.x.
constexpr uint8_t kEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                               0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                               0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
constexpr uint8_t kEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46, 0x00, 0x00,
                               0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

// Lets every early return in openStream close the half-built handle; release() hands it over once
// all steps have passed.
struct FdCloser {
  void operator()(cram_fd* fd) const { cram_fd_close(fd); }
};

// Reads n bytes; false on a short read.
bool readExact(IOHandle* s, void* buf, int64_t n) { return s->read(buf, static_cast<size_t>(n)) == n; }

// Compares the file's last bytes with the marker of its major version, then seeks back, so the
// caller can go on reading from where it stood. A file shorter than the marker fails at the seek
// from the end and counts as having none.
bool hasEofContainer(cram_fd* fd) {
  IOHandle* s = fd->stream.get();
  const bool v3 = cram_major(fd->version) >= 3;
  const uint8_t* want = v3 ? kEof3 : kEof2;
  int64_t n = v3 ? 38 : 30;
  int64_t here = s->seek(0, 1);
  uint8_t got[38];
  bool ok = s->seek(-n, 2) >= 0 && readExact(s, got, n) && std::memcmp(got, want, static_cast<size_t>(n)) == 0;
  s->seek(here, 0);
  return ok;
}

// Opens over a stream positioned at the file's start.
cram_fd* openStream(IOHandle* stream, const std::string& path, std::string* why) {
  std::unique_ptr<cram_fd, FdCloser> fd(cram_fd_new(stream, "r", path.c_str(), kCramVersion30));
  if (!fd) {
    *why = "out of memory";
    return nullptr;
  }
  if (cram_file_definition_read(fd.get()) != 0) {
    *why = fd->failure;
    return nullptr;
  }
  sam_header* h = cram_read_sam_header(fd.get());
  if (!h) {
    *why = fd->failure.empty() ? "failed to read the SAM header" : fd->failure;
    return nullptr;
  }
  fd->header = h;
  int n = sam_header_nref(h);
  const sam_header_ref* refs = sam_header_refs(h);
  // The position in this table is the contig number in header order, which cram_fetch_ref later
  // takes as ref_id.
  for (int i = 0; i < n; ++i) fd->refs.refs.push_back({refs[i].name, refs[i].len});
  fd->eof = 1;
  fd->err = 0;
  return fd.release();
}

}  // namespace

sam_header* cram_read_sam_header(cram_fd* fd) {
  IOHandle* s = fd->stream.get();
  std::string text;
  if (cram_major(fd->version) == 1) {
    // Major version 1 keeps the header outside any container: a 32-bit length, then the plain
    // text.
    int32_t len;
    if (cram_int32_read(s, &len) < 0 || len < 0) {
      cram_fail(fd, "truncated SAM header");
      return nullptr;
    }
    // Read in pieces: a damaged length must not size the text before the
    // file has shown that many bytes.
    for (int32_t left = len; left > 0;) {
      // With pieces of at most 1048576 bytes, a length of 3000000 is read as 1048576, 1048576 and
      // 902848.
      int32_t piece = std::min<int32_t>(left, 1 << 20);
      size_t at = text.size();
      text.resize(at + static_cast<size_t>(piece));
      if (!readExact(s, text.data() + at, piece)) {
        cram_fail(fd, "truncated SAM header");
        return nullptr;
      }
      left -= piece;
    }
    fd->first_container += 4 + len;
  } else {
    std::unique_ptr<cram_container_rec> c = cram_container_read(fd);
    if (!c || c->num_blocks < 1) {
      // cram_container_read may have recorded a more exact reason already, so the general message
      // is used only when fd->err is unset.
      if (!fd->err) cram_fail(fd, "truncated file: no SAM header container");
      return nullptr;
    }
    // Taken before the block is read, since c->length counts from the start of the container's
    // first block.
    int64_t body = s->seek(0, 1);
    cram_blk* b = cram_blk_read(fd);
    if (!b) {
      cram_block_read_failure(fd, body, "SAM header");
      return nullptr;
    }
    std::unique_ptr<cram_blk, void (*)(cram_blk*)> hold(b, cram_blk_free);
    if (b->method != RAW && cram_uncompress_block(b) != 0) {
      cram_fail(fd, "failed to decompress the SAM header");
      return nullptr;
    }
    int32_t len;
    // The size test comes first, so the length is copied only from a block that has four bytes for
    // it. A block of 104 bytes admits a text of up to 100; bytes left over behind the text are
    // accepted.
    if (b->uncomp_size < 4 || (std::memcpy(&len, b->data, 4), len < 0) || len > b->uncomp_size - 4) {
      cram_fail(fd, "malformed SAM header block");
      return nullptr;
    }
    text.assign(reinterpret_cast<const char*>(b->data) + 4, static_cast<size_t>(len));
    // The rest of the container (padding blocks) is skipped.
    if (cram_seek_file(fd, body + c->length, 0) != 0) {
      cram_fail(fd, "truncated SAM header container");
      return nullptr;
    }
    fd->first_container = body + c->length;
  }
  sam_header* h = sam_header_parse(text.c_str(), text.size());
  if (!h) cram_fail(fd, "malformed SAM header");
  return h;
}

cram_fd* cram_open_read(const std::string& path, std::string* why) {
  int d = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (d < 0) {
    *why = std::string("cannot open: ") + std::strerror(errno);
    return nullptr;
  }
  cram_fd* fd = openStream(new POSIXIOHandle(d, false), path, why);
  if (!fd) return nullptr;
  cram_start_slice_cache(fd);
  int v = fd->version;
  // 2 * 256 + 1 is version 2.1. Versions 1.0 and 2.0 are opened without this test.
  if ((v == 2 * 256 + 1 || cram_major(v) == 3) && !hasEofContainer(fd)) {
    *why = "truncated file: missing end-of-file container";
    cram_fd_close(fd);
    return nullptr;
  }
  return fd;
}

// The duplicate starts again at offset 0 because openStream parses the file from its beginning,
// which gives the clone a header and reference table of its own. Options are copied as they stand
// now, so later changes on fd do not reach the clone, and fd's decode range is not carried over.
cram_fd* cram_fd_clone(cram_fd* fd, const std::string& path, std::string* why) {
  IOHandle* s = fd->stream->dup();
  if (!s || s->seek(0, 0) != 0) {
    delete s;
    *why = "cannot open a second stream";
    return nullptr;
  }
  cram_fd* c = openStream(s, path, why);
  if (!c) return nullptr;
  c->index = fd->index;
  c->index_sz = fd->index_sz;
  c->verbose = fd->verbose;
  c->decode_md = fd->decode_md;
  c->ignore_md5 = fd->ignore_md5;
  c->ignore_crc32 = fd->ignore_crc32;
  // Both handles now draw on the same provider, whose cache is guarded by its own mutex.
  c->refs.provider = fd->refs.provider;
  cram_share_slice_cache(fd, c);
  return c;
}

int cram_fd_set_option(cram_fd* fd, const std::string& name, int value) {
  // The value is stored as given; an unknown name leaves the handle unchanged.
  if (name == "verbose") fd->verbose = value;
  else if (name == "decode_md") fd->decode_md = value;
  else if (name == "ignore_md5") fd->ignore_md5 = value;
  else if (name == "ignore_crc32") fd->ignore_crc32 = value;
  else return -1;
  return 0;
}

void cram_fd_set_range(cram_fd* fd, int refid, int64_t start, int64_t end) {
  fd->range_refid = refid == -1 ? -2 : refid;
  // The fields are int, so larger positions are capped instead of wrapping: an end of 3000000000
  // becomes 2147483647.
  fd->range_start = static_cast<int>(std::min<int64_t>(start, INT_MAX));
  fd->range_end = static_cast<int>(std::min<int64_t>(end, INT_MAX));
  fd->range_exhausted = 0;
}

// Accepts null. The current container is released first, while the rest of the handle still
// exists.
void cram_fd_close(cram_fd* fd) {
  if (!fd) return;
  fd->ctr.reset();
  cram_fd_free(fd);
}
