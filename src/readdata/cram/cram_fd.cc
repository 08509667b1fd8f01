/*
 * Builds, fills and frees the in-memory state of a CRAM handle, and turns decoded fields into BAM
 * records. Creating a handle fills the base and substitution tables first and the
 * version-dependent flag tables last; a later version change rebuilds only the latter. Each slice
 * gets an index from content id to block, which must be rebuilt whenever its block list changes
 * because it holds bare pointers. Failures gather on the handle as an error code plus text, while
 * buffers of finished slices are parked there for reuse.
 */
#include "readdata/cram/cram_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/cram/cram_headers.h"
#include "readdata/cram/sam_header.h"

// The blocks are freed once, through the owning list; block_by_id and ids_in_order only alias
// them.
cram_slice_rec::~cram_slice_rec() {
  cram_slice_header_free(hdr);
  cram_blk_free(hdr_block);
  cram_blk_free(name_blk);
  cram_blk_free(tag_blk);
  for (cram_blk* b : blocks) cram_blk_free(b);
}

void cram_keep_slice_buffers(cram_fd* fd, cram_container_rec* c) {
  if (!c) return;
  for (const std::unique_ptr<cram_slice_rec>& s : c->slices) {
    // Base capacity alone decides for all four buffers, so they move as a set and the spares never
    // shrink in base capacity. After the swap the slice holds the former spares, so its records
    // can no longer be read.
    if (s->seqs.capacity() <= fd->spare_seqs.capacity()) continue;
    fd->spare_crecs.swap(s->crecs);
    fd->spare_cigar.swap(s->cigar);
    fd->spare_seqs.swap(s->seqs);
    fd->spare_quals.swap(s->quals);
  }
}

void cram_slice_rec::indexBlocks() {
  block_by_id.reset();
  ids_in_order.clear();
  bool small = true;
  for (cram_blk* b : blocks)
    if (b->content_type == EXTERNAL && (b->content_id < 0 || b->content_id >= 1024)) small = false;
  block_by_id.reset(new (std::nothrow) cram_blk*[1024]());
  if (small) {
    // With both indexes empty, lookups fall back to scanning the block list, so running out of
    // memory costs speed and not the slice.
    if (!block_by_id) return;
    for (cram_blk* b : blocks)
      if (b->content_type == EXTERNAL) block_by_id[b->content_id] = b;
    return;
  }
  // Wider ids (tag blocks) by value, each with the first of its blocks (a
  // stable sort keeps the blocks of one id in file order). The ids in
  // 0..1023, which the data series ask for with every record, still go to
  // the table, there too with their first block.
  for (cram_blk* b : blocks) {
    if (b->content_type != EXTERNAL) continue;
    const int id = b->content_id;
    if (block_by_id && id >= 0 && id < 1024) {
      if (!block_by_id[id]) block_by_id[id] = b;
    } else {
      ids_in_order.emplace_back(id, b);
    }
  }
  // Stability makes the erase below keep the first block in file order: ids 5000 (a), 2000 (b),
  // 5000 (c) end as 2000 (b), 5000 (a).
  std::stable_sort(ids_in_order.begin(), ids_in_order.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  ids_in_order.erase(std::unique(ids_in_order.begin(), ids_in_order.end(),
                                 [](const auto& x, const auto& y) { return x.first == y.first; }),
                     ids_in_order.end());
}

cram_blk* cram_slice_rec::findExternalBlock(int id) const {
  // A miss here is final: the list holds every external id that the table does not, so no scan is
  // needed.
  if (!ids_in_order.empty()) {
    auto it = std::lower_bound(ids_in_order.begin(), ids_in_order.end(), id,
                               [](const auto& x, int v) { return x.first < v; });
    return it != ids_in_order.end() && it->first == id ? it->second : nullptr;
  }
  for (cram_blk* b : blocks)
    if (b->content_type == EXTERNAL && b->content_id == id) return b;
  return nullptr;
}

cram_container_rec::~cram_container_rec() {
  cram_compression_header_free(comp_hdr);
  cram_blk_free(comp_hdr_block);
}

int cram_fail(cram_fd* fd, const char* fmt, ...) {
  // The first error code stays, while the text of later failures is still appended. Messages over
  // 1023 characters are cut.
  if (!fd->err) fd->err = EIO;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (!fd->failure.empty()) fd->failure += '\n';
  fd->failure += buf;
  return -1;
}

namespace {

// Stored 1.x flag bits, from 0x100 down to 0x1, and the BAM bits they mean.
constexpr int kStoredBits[9] = {0x100, 0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
// Paired by index with kStoredBits: stored 0x110 becomes BAM 0x1 | 0x40 = 0x41. BAM bits 0x8 and
// 0x20 have no partner, so translating to the stored form drops them.
constexpr int kBamBits[9] = {0x1, 0x2, 0x4, 0x10, 0x40, 0x80, 0x100, 0x200, 0x400};

void fillTables(cram_fd* fd) {
  for (int i = 0; i < 256; ++i) fd->L1[i] = 4, fd->L2[i] = 5;
  const char* bases = "ACGT";
  for (int i = 0; i < 4; ++i) {
    fd->L1[static_cast<uint8_t>(bases[i])] = fd->L1[static_cast<uint8_t>(bases[i] | 0x20)] = static_cast<uint8_t>(i);
    fd->L2[static_cast<uint8_t>(bases[i])] = fd->L2[static_cast<uint8_t>(bases[i] | 0x20)] = static_cast<uint8_t>(i);
  }
  fd->L2[static_cast<uint8_t>('N')] = fd->L2[static_cast<uint8_t>('n')] = 4;

  for (auto& row : fd->submat) {
    std::memset(row, 4, sizeof row);
    row['A' & 31] = 0;
    row['C' & 31] = 1;
    row['G' & 31] = 2;
    row['T' & 31] = 3;
    row['N' & 31] = 4;
  }
  // Four read letters per reference letter, in the order of refs; the place within the group is
  // the code. Reference G uses "ACTN", so a read T gets code 2.
  const char* order = "CGTNAGTNACTNACGNACGT";
  const char* refs = "ACGTN";
  for (int r = 0; r < 5; ++r) {
    uint8_t* row = fd->submat[refs[r] & 31];
    for (int c = 0; c < 20; ++c) row[c] = 3;
    for (int k = 0; k < 4; ++k) row[order[r * 4 + k] & 31] = static_cast<uint8_t>(k);
  }
}

}  // namespace

void cram_fd_set_version(cram_fd* fd, int version) {
  fd->version = version;
  if (cram_major(version) == 1) {
    for (int s = 0; s < 4096; ++s) {
      int b = 0;
      // Stored words have nine bits, so larger indexes map to 0.
      if (s < 512)
        for (int i = 0; i < 9; ++i)
          if (s & kStoredBits[i]) b |= kBamBits[i];
      fd->bam_flag_swap[s] = b;
    }
    for (int b = 0; b < 4096; ++b) {
      int s = 0;
      for (int i = 0; i < 9; ++i)
        if (b & kBamBits[i]) s |= kStoredBits[i];
      fd->cram_flag_swap[b] = s;
    }
  } else {
    for (int i = 0; i < 4096; ++i) fd->bam_flag_swap[i] = fd->cram_flag_swap[i] = i;
  }
  // Overwrites any earlier choice, so a caller that wants another setting must make it after this
  // call.
  fd->use_rans = cram_major(version) >= 3;
}

cram_fd* cram_fd_new(IOHandle* stream, const char* mode, const char* path, int version) {
  auto* fd = new (std::nothrow) cram_fd;
  if (!fd) {
    // The stream is taken over even on failure, so the caller must not free it again.
    delete stream;
    return nullptr;
  }
  fd->stream.reset(stream);
  fd->mode = mode && *mode ? mode[0] : 'r';
  // Only the first digit counts: "w10" gives level 1.
  for (const char* m = mode; m && *m; ++m)
    if (*m >= '0' && *m <= '9') {
      fd->level = *m - '0';
      break;
    }
  if (path) {
    const char* slash = std::strrchr(path, '/');
    fd->prefix = slash ? slash + 1 : path;
  }
  std::memcpy(fd->file_def, "CRAM", 4);
  fillTables(fd);
  cram_fd_set_version(fd, version);
  return fd;
}

void cram_fd_free(cram_fd* fd) {
  if (!fd) return;
  sam_header_release(fd->header);
  // These arrays are released with free, so whatever is put on the list must come from malloc or
  // its relatives.
  for (void* a : fd->free_record_arrays) std::free(a);
  delete fd;
}

void cram_update_size_stats(cram_fd* fd, int64_t records, int64_t cigar_ops, int64_t features,
                            const int64_t* block_bytes) {
  cram_size_stats& s = fd->size_stats;
  // Relaxed order is enough for independent sums, but a reader may see the records of a container
  // before its other counts.
  s.records.fetch_add(records, std::memory_order_relaxed);
  s.cigar_ops.fetch_add(cigar_ops, std::memory_order_relaxed);
  s.features.fetch_add(features, std::memory_order_relaxed);
  for (int i = 0; i < kCramSizeBlocks; ++i) s.block_bytes[i].fetch_add(block_bytes[i], std::memory_order_relaxed);
}

namespace {

// Picks the smallest BAM index bin that holds both ends, which are 0-based and inclusive.
// Positions 16383 and 16384 differ after >> 14 but agree after >> 17, giving bin 585; -1 and -1
// give 4680.
int binOf(int64_t beg, int64_t end) {
  if (beg >> 14 == end >> 14) return static_cast<int>(4681 + (beg >> 14));
  if (beg >> 17 == end >> 17) return static_cast<int>(585 + (beg >> 17));
  if (beg >> 20 == end >> 20) return static_cast<int>(73 + (beg >> 20));
  if (beg >> 23 == end >> 23) return static_cast<int>(9 + (beg >> 23));
  if (beg >> 26 == end >> 26) return static_cast<int>(1 + (beg >> 26));
  return 0;
}

// 4-bit codes of base letters (either case; anything else 15), built at
// compile time so the per-base lookup carries no initialisation check.
constexpr std::array<uint8_t, 256> kBaseCodes = [] {
  std::array<uint8_t, 256> t{};
  for (uint8_t& v : t) v = 15;
  for (int i = 0; i < 16; ++i) {
    char u = kBamBaseLetters[i];
    t[static_cast<uint8_t>(u)] = static_cast<uint8_t>(i);
    if (u >= 'A' && u <= 'Z') t[static_cast<uint8_t>(u | 0x20)] = static_cast<uint8_t>(i);
  }
  return t;
}();

inline uint8_t baseCode(char c) { return kBaseCodes[static_cast<uint8_t>(c)]; }

}  // namespace

int cram_construct_bam_record(BamRecord* r, int extra, const char* name, int name_len, int flag, int tid,
                              int64_t pos, int64_t end, int mapq, int ncigar, const uint32_t* cigar,
                              int mate_tid, int64_t mate_pos, int64_t isize, int len, const char* seq,
                              const char* qual) {
  // Name with its terminator, CIGAR, packed bases, qualities, then room for tags. A 3-letter name,
  // one CIGAR operation and 5 bases need 4 + 4 + 3 + 5 = 16 bytes plus extra.
  int64_t need = name_len + 1 + 4 * int64_t{ncigar} + (len + 1) / 2 + len + extra;
  if (need > r->dataCapacity) {
    int64_t cap = 1;
    while (cap < need) cap <<= 1;
    // Capacities are powers of two, so a need above 2^30 fails. On either failure the record keeps
    // its old buffer and fields.
    if (cap > INT32_MAX) return -1;
    auto* d = static_cast<uint8_t*>(std::realloc(r->data, static_cast<size_t>(cap)));
    if (!d) return -1;
    r->data = d;
    r->dataCapacity = static_cast<int32_t>(cap);
  }
  // The extra room is reserved but not counted, so tags appended later start right at this length.
  r->dataLength = static_cast<int32_t>(need - extra);
  r->tid = tid;
  // An unplaced position of 0 becomes the -1 that BAM uses; matePos follows the same rule.
  r->pos = static_cast<int32_t>(pos - 1);
  r->bin = static_cast<uint16_t>(binOf(pos - 1, end - 1));
  r->mapq = static_cast<uint8_t>(mapq);
  r->nameLength = static_cast<uint8_t>(name_len + 1);
  r->flag = static_cast<uint16_t>(flag);
  r->cigarCount = static_cast<uint16_t>(ncigar);
  r->seqLength = len;
  r->mateTid = mate_tid;
  r->matePos = static_cast<int32_t>(mate_pos - 1);
  r->insertSize = static_cast<int32_t>(isize);
  r->auxLength = 0;
  uint8_t* cp = r->data;
  std::memcpy(cp, name, static_cast<size_t>(name_len));
  cp += name_len;
  *cp++ = 0;
  if (ncigar) std::memcpy(cp, cigar, 4 * static_cast<size_t>(ncigar));
  cp += 4 * ncigar;
  // The first base of a pair takes the high four bits, and an odd last base leaves the low four at
  // 0: "ACG" packs to 0x12, 0x40.
  for (int i = 0; i + 1 < len; i += 2) *cp++ = static_cast<uint8_t>(baseCode(seq[i]) << 4 | baseCode(seq[i + 1]));
  if (len & 1) *cp++ = static_cast<uint8_t>(baseCode(seq[len - 1]) << 4);
  if (qual) std::memcpy(cp, qual, static_cast<size_t>(len));
  else std::memset(cp, 0xff, static_cast<size_t>(len));
  return 0;
}
