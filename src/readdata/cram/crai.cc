/*
 * Loads, queries and builds the .crai index of a CRAM file. Loading turns each text line into an
 * entry and hangs it below the top-level entry of its reference, using a stack of pointers to
 * track which earlier ranges still enclose the new one. Queries scan just the first level below a
 * reference. Building walks the containers of an open file in order, checks that slices sit where
 * their landmarks say, and writes lines to a temporary file that takes the final name once it is
 * complete.
 */
#include "readdata/cram/crai.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"

namespace {

// The root entry of one reference spans the whole int32 range, since it encloses whatever lines
// are hung below it.
cram_index_entry topLevel(int refid) {
  cram_index_entry e;
  e.refid = refid;
  e.start = INT32_MIN;
  e.end = INT32_MAX;
  return e;
}

// The whitespace-separated decimal integers of one line into v: their
// count, 0 for a blank line, -1 when anything else is on it (or more than
// six numbers, or one beyond 64 bits).
int parseLine(const char* p, int64_t* v) {
  int n = 0;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (!*p) return n;
    if (n == 6) return -1;
    // strtoll alone would also take a plus sign, so the first character after an optional minus
    // must be a digit.
    const char* digits = *p == '-' ? p + 1 : p;
    if (*digits < '0' || *digits > '9') return -1;
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(p, &end, 10);
    // A number has to end at whitespace or at the end of the text: "12x" fails the line instead of
    // being read as 12.
    if (errno == ERANGE || (*end && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n')) return -1;
    v[n++] = x;
    p = end;
  }
}

}  // namespace

int cram_index_read_crai(const std::string& cramPath, std::vector<cram_index_entry>& index, std::string* why,
                         int references) {
  const std::string name = cramPath + ".crai";
  gzFile f = gzopen(name.c_str(), "rb");
  if (!f) {
    *why = "failed to open " + name + ": " + std::strerror(errno ? errno : ENOMEM);
    return -1;
  }
  index.clear();
  // Element 0, for unplaced reads, exists even when the file has no lines. The stack and `current`
  // start on it, so the first line always has a parent.
  index.push_back(topLevel(-1));
  // Path of the current nesting: indexes into each level's nested list.
  std::vector<cram_index_entry*> stack{&index[0]};
  int current = -1;
  char line[1024];
  int lineNo = 0;
  while (gzgets(f, line, sizeof line)) {
    ++lineNo;
    int64_t v[6];
    int fields = parseLine(line, v);
    if (fields == 0) continue;
    // Starts and spans are positions of a contig, offsets lie in the file:
    // none is negative, and only the reference id may be -1.
    bool sane = fields == 6 && v[0] >= INT32_MIN && v[0] <= INT32_MAX;
    // Field 3, the container offset, is the one kept in 64 bits. The others are narrowed to int
    // below, so they must fit.
    for (int i = 1; sane && i < 6; ++i) sane = v[i] >= 0 && (i == 3 || v[i] <= INT32_MAX);
    if (!sane) {
      gzclose(f);
      *why = "malformed index file " + name + ", line " + std::to_string(lineNo);
      return -1;
    }
    const int refid = static_cast<int>(v[0]), start = static_cast<int>(v[1]), span = static_cast<int>(v[2]),
              slice = static_cast<int>(v[4]), len = static_cast<int>(v[5]);
    const int64_t offset = v[3];
    // This has to come before the resize below, because the id decides how long the index becomes.
    if (refid < -1 || (references >= 0 && refid >= references)) {
      gzclose(f);
      *why = "malformed index file " + name + ", refid " + std::to_string(refid);
      return -1;
    }
    if (refid != current) {
      // Reference 3 lives in element 4, so the index needs 5 elements. Resizing may move the
      // top-level entries and leave the stack's pointers dangling, which is why the stack is
      // rebuilt after it.
      if (static_cast<int>(index.size()) < refid + 2) {
        size_t old = index.size();
        index.resize(static_cast<size_t>(refid) + 2);
        for (size_t i = old; i < index.size(); ++i) index[i] = topLevel(static_cast<int>(i) - 1);
      }
      // Lines of a reference that come back later join its earlier ones.
      stack.assign(1, &index[static_cast<size_t>(refid) + 1]);
      current = refid;
    }
    cram_index_entry e;
    e.refid = refid;
    e.start = start;
    // The sum is made in 64 bits and capped: start 100 with span 50 ends at 149, while a start and
    // span near the int32 limit end at INT32_MAX instead of wrapping.
    e.end = static_cast<int32_t>(std::min<int64_t>(int64_t{start} + span - 1, INT32_MAX));
    e.offset = offset;
    e.slice = slice;
    e.len = len;
    while (stack.size() > 1 && !(stack.back()->start <= e.start && stack.back()->end >= e.end)) stack.pop_back();
    // The stack now ends at the innermost entry whose range holds the new one; equal ranges count
    // as holding. Growing this vector can move the new entry's siblings, but those have been
    // popped, and the ancestors still on the stack live in other vectors.
    stack.back()->nested.push_back(std::move(e));
    stack.push_back(&stack.back()->nested.back());
  }
  int err = 0;
  // gzgets returns null both at the end and on an error, so the two are told apart here. The
  // message belongs to the gzFile and is copied before gzclose.
  const char* msg = gzerror(f, &err);
  bool failed = err != Z_OK && err != Z_STREAM_END;
  std::string text = failed ? msg : "";
  gzclose(f);
  if (failed) {
    *why = "failed to read " + name + ": " + text;
    return -1;
  }
  return 0;
}

const cram_index_entry* cram_index_query(const cram_index_entry* index, int count, int refid, int64_t pos) {
  if (refid < -1 || refid + 1 >= count) return nullptr;
  const std::vector<cram_index_entry>& lines = index[refid + 1].nested;
  if (lines.empty()) return nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].start <= pos && pos <= lines[i].end) return &lines[i];
    if (lines[i].start > pos) return i ? &lines[i - 1] : &lines[0];
  }
  return &lines.back();
}

std::string cram_index_line(int refid, int64_t start, int64_t span, int64_t offset, int slice, int64_t size) {
  // The longest line is two ints of 11 characters, four 64-bit numbers of 20 and six separators:
  // 108 characters, which fits.
  char buf[128];
  std::snprintf(buf, sizeof buf, "%d\t%lld\t%lld\t%lld\t%d\t%lld\n", refid, static_cast<long long>(start),
                static_cast<long long>(span), static_cast<long long>(offset), slice, static_cast<long long>(size));
  return buf;
}

int cram_index_build(cram_fd* fd, const std::string& cramPath) {
  const std::string name = cramPath + ".crai";
  const std::string tmp = name + ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wb");
  if (!out) return cram_fail(fd, "failed to create %s: %s", tmp.c_str(), std::strerror(errno ? errno : ENOMEM));
  // Usable only while `out` is open. The error paths after the final gzclose remove the temporary
  // file themselves, since the handle must not be closed twice.
  auto fail = [&](int r) {
    gzclose(out);
    ::unlink(tmp.c_str());
    return r;
  };
  auto put = [&](const std::string& l) { return gzwrite(out, l.data(), static_cast<unsigned>(l.size())) == static_cast<int>(l.size()); };
  for (;;) {
    std::unique_ptr<cram_container_rec> c = cram_container_read(fd);
    if (!c) {
      // A null container means either the end of the input or a failure; fd->err tells which.
      if (fd->err) return fail(-1);
      break;
    }
    if (cram_container_is_eof(*c)) {
      // An end-of-file container is stepped over and does not stop the walk; the loop ends when no
      // further container can be read.
      if (cram_seek_file(fd, c->length, 1) != 0) return fail(cram_fail(fd, "truncated end-of-file container"));
      continue;
    }
    // Landmarks and the container length count from this position, the first byte after the
    // container header.
    const int64_t body = c->file_offset + c->offset;
    if (c->length == 0 || c->landmark.empty()) {
      if (cram_seek_file(fd, c->length, 1) != 0) return fail(cram_fail(fd, "truncated container"));
      continue;
    }
    if (cram_read_compression_header(fd, c.get()) != 0) return fail(-1);
    for (size_t j = 0; j < c->landmark.size(); ++j) {
      // With body at 1000 and a landmark of 200, the stream must stand at 1200 here. The slice
      // size is then the distance the stream moves while the slice is read.
      int64_t at = fd->stream->seek(0, 1);
      if (at - body != c->landmark[j])
        return fail(cram_fail(fd, "container at offset %lld: slice %zu is not where its landmark says",
                              static_cast<long long>(c->file_offset), j));
      std::unique_ptr<cram_slice_rec> s = cram_slice_read(fd);
      if (!s) return fail(-1);
      int64_t size = fd->stream->seek(0, 1) - at;
      const cram_slice_header* h = s->hdr;
      int ref = h->content_type == UNMAPPED_SLICE ? -1 : h->ref_seq_id;
      // The id -2 marks a slice with records of several references. Its header has no single range
      // to write, so the records must be decoded.
      if (ref != -2) {
        if (!put(cram_index_line(ref, h->ref_seq_start, h->ref_seq_span, c->file_offset, c->landmark[j], size)))
          return fail(cram_fail(fd, "failed to write %s", tmp.c_str()));
        continue;
      }
      // One line per run of records on one reference.
      if (cram_decode_slice(fd, c.get(), s.get(), fd->header) != 0) return fail(-1);
      const auto& recs = s->crecs;
      // Runs are consecutive records, so a reference that returns later in the slice gets another
      // line. A run starting at 100 whose furthest end is 150 is written with span 51.
      for (size_t i = 0; i < recs.size();) {
        size_t e = i;
        int64_t last = recs[i].aend;
        while (e + 1 < recs.size() && recs[e + 1].ref_id == recs[i].ref_id) last = std::max<int64_t>(last, recs[++e].aend);
        last = std::max<int64_t>(last, recs[i].aend);
        int64_t start = recs[i].ref_id < 0 ? 0 : recs[i].apos;
        int64_t span = recs[i].ref_id < 0 ? 0 : last - start + 1;
        if (!put(cram_index_line(recs[i].ref_id, start, span, c->file_offset, c->landmark[j], size)))
          return fail(cram_fail(fd, "failed to write %s", tmp.c_str()));
        i = e + 1;
      }
    }
    if (fd->stream->seek(0, 1) != body + c->length)
      return fail(cram_fail(fd, "container at offset %lld: its length does not match its slices",
                            static_cast<long long>(c->file_offset)));
  }
  // Closing flushes what zlib still holds, so a full disk may show up only here. The rename must
  // wait for this result.
  if (gzclose(out) != Z_OK) {
    ::unlink(tmp.c_str());
    return cram_fail(fd, "failed to write %s", tmp.c_str());
  }
  if (std::rename(tmp.c_str(), name.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return cram_fail(fd, "failed to rename %s: %s", tmp.c_str(), std::strerror(errno));
  }
  return 0;
}
