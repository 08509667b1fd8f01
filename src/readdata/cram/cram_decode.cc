#include "readdata/cram/cram_decode.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/message.h"
#include "readdata/align/record_flags.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/sam_header.h"

namespace {

constexpr int kCfQualsWhole = 1, kCfDetached = 2, kCfMateDownstream = 4, kCfNoSeq = 8;
constexpr int kMfMateReverse = 1, kMfMateUnmapped = 2;
constexpr char kDefaultQual = 30;
// Quality byte of a base without one; a record whose first base has none has
// no qualities at all (BAM's QUAL '*').
constexpr char kNoQual = static_cast<char>(0xff);
// The longest CIGAR operation a BAM record holds.
constexpr int64_t kMaxCigarOpLen = (int64_t{1} << 28) - 1;

// Process-wide notes that a read reached past the reference, printed once.
std::atomic<bool> warnedBoundary{false};

std::string hex(const uint8_t md5[16]) {
  char s[33];
  for (int i = 0; i < 16; ++i) std::snprintf(s + 2 * i, 3, "%02x", md5[i]);
  return s;
}

// One read feature, collected before it is applied so that the reference
// window a record needs is known before its bases are copied.
struct Feature {
  char code;
  int32_t pos;    // 1-based read position
  int32_t value;  // base, substitution code, quality or length
  int32_t data;   // offset of its bytes in the record's scratch
  int32_t len;    // number of bytes
};

// The fields of one tag line: names MD, NM or RG among them, and each
// field's codec (found: the header has an entry, possibly empty).
struct TagLine {
  const std::string* keys = nullptr;
  bool md = false, nm = false, rg = false;
  std::vector<bool> found;
  std::vector<cram_codec*> codecs;
};

struct Decoder {
  cram_fd* fd;
  cram_container_rec* c;
  cram_slice_rec* s;
  cram_compression_header* ch;
  cram_blk* core;
  std::vector<Feature> features;
  std::string scratch;
  std::vector<char> buf;
  bool storedMd = false, storedNm = false;  // the record carries its own MD / NM
  int sliceBytes = 0;  // uncompressed bytes of the slice's blocks
  // What each tag line of the compression header needs, worked out the
  // first time a record of the slice uses it.
  std::vector<std::unique_ptr<TagLine>> tagLines;

  TagLine scanTagLine(const std::string& keys) const {
    TagLine l;
    l.keys = &keys;
    for (size_t i = 0; i + 3 <= keys.size(); i += 3) {
      l.md = l.md || keys.compare(i, 2, "MD") == 0;
      l.nm = l.nm || keys.compare(i, 2, "NM") == 0;
      l.rg = l.rg || keys.compare(i, 2, "RG") == 0;
      int32_t key = static_cast<uint8_t>(keys[i]) << 16 | static_cast<uint8_t>(keys[i + 1]) << 8 | static_cast<uint8_t>(keys[i + 2]);
      auto it = ch->tag_codecs.find(key);
      l.found.push_back(it != ch->tag_codecs.end());
      l.codecs.push_back(it != ch->tag_codecs.end() ? it->second.get() : nullptr);
    }
    return l;
  }
  const TagLine& tagLine(int32_t tl) {
    if (tagLines.size() <= static_cast<size_t>(tl)) tagLines.resize(static_cast<size_t>(tl) + 1);
    std::unique_ptr<TagLine>& l = tagLines[static_cast<size_t>(tl)];
    if (!l) l = std::make_unique<TagLine>(scanTagLine(ch->tag_lines[static_cast<size_t>(tl)]));
    return *l;
  }

  // The decoding codec of a series; null when it is missing or, in a
  // damaged header, has no decoder for the series' kind.
  cram_codec* codec(int ds) {
    cram_codec* k = ch->codecs[ds].get();
    return k && k->decode ? k : nullptr;
  }

  // One integer of a series; false when the codec is missing or fails.
  bool getInt(int ds, int32_t* v) {
    cram_codec* k = codec(ds);
    int one = 1;
    return k && k->decode(s, k, core, v, &one) == 0;
  }
  bool getByte(int ds, char* v) {
    cram_codec* k = codec(ds);
    int one = 1;
    return k && k->decode(s, k, core, v, &one) == 0;
  }
  bool getBytes(int ds, int n, char* out) {
    cram_codec* k = codec(ds);
    int count = n;
    return k && k->decode(s, k, core, out, &count) == 0 && count == n;
  }
  // A string of at most `cap` bytes appended to scratch; its length or -1.
  int getString(int ds, int cap) {
    cram_codec* k = codec(ds);
    if (!k) return -1;
    buf.resize(static_cast<size_t>(std::max(cap, 1)));
    int count = cap;
    if (k->decode(s, k, core, buf.data(), &count) != 0 || count < 0 || count > cap) return -1;
    scratch.append(buf.data(), static_cast<size_t>(count));
    return count;
  }
  bool getBlock(int ds, cram_blk* out) {
    cram_codec* k = codec(ds);
    int count = 0;
    return k && k->decode(s, k, core, out, &count) == 0;
  }

  int decodeFeatures(cram_read_rec& cr);
  int applyFeatures(cram_read_rec& cr, const char* ref, int64_t refStart, int64_t refEnd, int64_t contigLen);
};

// False when the length does not fit a CIGAR operation.
bool pushCigar(std::vector<uint32_t>& cig, uint32_t op, int64_t len) {
  if (len > kMaxCigarOpLen) return false;
  if (len > 0) cig.push_back(static_cast<uint32_t>(len) << 4 | op);
  return true;
}

int Decoder::decodeFeatures(cram_read_rec& cr) {
  features.clear();
  scratch.clear();
  int32_t fn = 0;
  if (!getInt(DS_FN, &fn) || fn < 0) return cram_fail(fd, "malformed read features (feature count)");
  // A record stored without its bases may still describe its whole
  // alignment (clips, insertions) with a stored length of 0: its features
  // are bounded by what a CIGAR operation can hold, its strings by the
  // slice's bytes, not by the stored length.
  const bool noSeq = cr.cram_flags & kCfNoSeq;
  const int64_t lastPos = noSeq ? std::max<int64_t>(cr.len, kMaxCigarOpLen) + 1 : int64_t{cr.len} + 1;
  int64_t prev = 0;
  for (int32_t i = 0; i < fn; ++i) {
    Feature f{};
    int32_t delta = 0;
    if (!getByte(DS_FC, &f.code) || !getInt(DS_FP, &delta)) return cram_fail(fd, "malformed read features");
    const int64_t pos = prev + delta;
    if (pos < 1 || pos > lastPos)
      return cram_fail(fd, "read feature at %lld beyond a read of %d bases", static_cast<long long>(pos), cr.len);
    f.pos = static_cast<int32_t>(pos);
    prev = pos;
    int room = noSeq ? std::max(cr.len - f.pos + 1, sliceBytes) : cr.len - f.pos + 1;
    bool ok = true;
    char ch1 = 0;
    switch (f.code) {
      case 'B':
        ok = getByte(DS_BA, &ch1) && getByte(DS_QS, reinterpret_cast<char*>(&f.len));
        f.value = static_cast<uint8_t>(ch1);
        break;
      case 'X':
        ok = getByte(DS_BS, &ch1);
        f.value = static_cast<uint8_t>(ch1);
        break;
      case 'i':
        ok = getByte(DS_BA, &ch1);
        f.value = static_cast<uint8_t>(ch1);
        break;
      case 'Q':
        ok = getByte(DS_QS, &ch1);
        f.value = static_cast<uint8_t>(ch1);
        break;
      case 'D': ok = getInt(DS_DL, &f.value) && f.value >= 0; break;
      case 'N': ok = getInt(DS_RS, &f.value) && f.value >= 0; break;
      case 'P': ok = getInt(DS_PD, &f.value) && f.value >= 0; break;
      case 'H': ok = getInt(DS_HC, &f.value) && f.value >= 0; break;
      case 'I':
      case 'S':
      case 'b':
      case 'q': {
        int ds = f.code == 'I' ? DS_IN : f.code == 'b' ? DS_BB : f.code == 'q' ? DS_QQ : DS_SC;
        if (f.code == 'S' && cram_major(fd->version) == 1) ds = DS_IN;
        f.data = static_cast<int32_t>(scratch.size());
        if (f.code == 'S' && !codec(ds)) {
          scratch.push_back('N');
          f.len = 1;
        } else {
          f.len = getString(ds, room);
          ok = f.len >= 0;
        }
        break;
      }
      default:
        return cram_fail(fd, "unknown read feature code %d", static_cast<uint8_t>(f.code));
    }
    if (!ok) return cram_fail(fd, "malformed read feature %c", f.code);
    features.push_back(f);
  }
  return 0;
}

// Rebuilds bases, qualities, CIGAR, MD and NM of a mapped record from its
// features. ref holds the 1-based bases [refStart, refEnd] or is null. A
// record stored without bases gets its CIGAR only. MD and NM count as a
// mismatch every base a feature gives ('X' or 'B') and every reference N:
// cram_encode.cc drops a record's MD and NM only when they equal what this
// rebuilds.
int Decoder::applyFeatures(cram_read_rec& cr, const char* ref, int64_t refStart, int64_t refEnd,
                           int64_t contigLen) {
  const bool noSeq = cr.cram_flags & kCfNoSeq;
  char* seq = s->seqs.data() + cr.seq;
  char* qual = s->quals.data() + cr.qual;
  std::vector<uint32_t>& cig = s->cigar;
  cr.cigar = static_cast<int32_t>(cig.size());
  const bool md = fd->decode_md && ref && !noSeq;
  std::string mdText;
  int64_t nm = 0, match = 0;
  uint32_t op = BAM_CMATCH;
  int64_t oplen = 0;
  bool fitsCigar = true;
  int64_t p = 1, r = cr.apos - 1;  // next read position (1-based), next reference position (0-based)
  auto push = [&](uint32_t o, int64_t n) { fitsCigar = pushCigar(cig, o, n) && fitsCigar; };
  auto close = [&](uint32_t want) {
    if (want != op && oplen) {
      push(op, oplen);
      oplen = 0;
    }
    op = want;
  };
  // Reference base at 0-based position q, 0 when unknown.
  auto refAt = [&](int64_t q) -> char {
    if (!ref || q + 1 < refStart || q + 1 > refEnd) return 0;
    return ref[q + 1 - refStart];
  };
  // A read base other than the reference's at r: MD names the reference
  // base when it is known.
  auto mismatch = [&](char rb) {
    if (md && rb) {
      mdText += std::to_string(match);
      mdText += rb;
      match = 0;
    }
    ++nm;
  };
  // Copies n matching bases from the reference at r into the read at p. A
  // reference N among them is a mismatch for MD and NM all the same.
  auto copyRef = [&](int64_t n) {
    const char* from = nullptr;
    if (ref && cr.ref_id >= 0) {
      if (r < 0 || r + n > contigLen || r + 1 < refStart || r + n > refEnd) {
        if (!noSeq && !warnedBoundary.exchange(true)) print_message("Ref pos outside of ref sequence boundary\n");
      } else {
        from = ref + (r + 1 - refStart);
        if (!noSeq) std::memcpy(seq + p - 1, from, static_cast<size_t>(n));
      }
    }
    close(BAM_CMATCH);
    oplen += n;
    r += n;
    int64_t done = 0;
    if (md && from) {
      while (const void* hit = std::memchr(from + done, 'N', static_cast<size_t>(n - done))) {
        const int64_t k = static_cast<const char*>(hit) - from;
        match += k - done;
        mismatch('N');
        done = k + 1;
      }
    }
    match += n - done;
  };
  // Bases a record without stored ones has nowhere to go: only the CIGAR
  // bounds its lengths.
  auto fits = [&](int64_t n) { return n >= 0 && (noSeq || p - 1 + n <= cr.len); };

  for (const Feature& f : features) {
    if (f.pos > p) {
      if (!fits(f.pos - p)) return cram_fail(fd, "malformed read features");
      copyRef(f.pos - p);
      p = f.pos;
    }
    switch (f.code) {
      case 'B':
        if (!fits(1)) return cram_fail(fd, "malformed read features");
        if (!noSeq) {
          seq[p - 1] = static_cast<char>(f.value);
          qual[p - 1] = static_cast<char>(f.len);
        }
        mismatch(r < contigLen ? refAt(r) : 0);
        close(BAM_CMATCH);
        ++oplen, ++p, ++r;
        break;
      case 'X': {
        if (!fits(1)) return cram_fail(fd, "malformed read features");
        char rb = r < contigLen ? refAt(r) : 0;
        if (!noSeq) {
          int row;
          switch (rb) {
            case 'A': case 'a': row = 0; break;
            case 'C': case 'c': row = 1; break;
            case 'G': case 'g': row = 2; break;
            case 'T': case 't': row = 3; break;
            default: row = 4;
          }
          seq[p - 1] = rb ? ch->substitution_matrix[row][f.value & 3] : 'N';
        }
        mismatch(rb);
        close(BAM_CMATCH);
        ++oplen, ++p, ++r;
        break;
      }
      case 'I':
      case 'i': {
        int64_t n = f.code == 'i' ? 1 : f.len;
        if (!fits(n)) return cram_fail(fd, "malformed read features");
        if (noSeq) {
        } else if (f.code == 'i') {
          seq[p - 1] = static_cast<char>(f.value);
        } else {
          std::memcpy(seq + p - 1, scratch.data() + f.data, static_cast<size_t>(n));
        }
        close(BAM_CINS);
        oplen += n;
        p += n;
        nm += n;
        break;
      }
      case 'D':
        close(BAM_CDEL);
        if (md) {
          mdText += std::to_string(match);
          mdText += '^';
          for (int64_t q = r; q < r + f.value; ++q) mdText += refAt(q) ? refAt(q) : 'N';
          match = 0;
        }
        oplen += f.value;
        r += f.value;
        nm += f.value;
        break;
      case 'N':
        close(BAM_CREF_SKIP);
        oplen += f.value;
        r += f.value;
        break;
      case 'P':
        close(BAM_CPAD);
        oplen += f.value;
        break;
      case 'H':
        close(BAM_CHARD_CLIP);
        oplen += f.value;
        break;
      case 'S':
        if (!fits(f.len)) return cram_fail(fd, "malformed read features");
        if (oplen) push(op, oplen);
        oplen = 0;
        push(BAM_CSOFT_CLIP, f.len);
        if (!noSeq) std::memcpy(seq + p - 1, scratch.data() + f.data, static_cast<size_t>(f.len));
        p += f.len;
        break;
      case 'b':
      case 'q':
        if (!fits(f.len)) return cram_fail(fd, "malformed read features");
        if (!noSeq) std::memcpy((f.code == 'b' ? seq : qual) + p - 1, scratch.data() + f.data, static_cast<size_t>(f.len));
        close(BAM_CMATCH);
        oplen += f.len;
        p += f.len;
        r += f.len;
        break;
      case 'Q':
        // Its own position: after a soft clip or insertion the read position
        // has already moved past the bases these qualities belong to.
        if (!noSeq && f.pos <= cr.len) qual[f.pos - 1] = static_cast<char>(f.value);
        break;
    }
  }
  if (p <= cr.len) copyRef(cr.len - p + 1);
  if (oplen) push(op, oplen);
  if (!fitsCigar || r > INT32_MAX) return cram_fail(fd, "malformed read features");
  cr.ncigar = static_cast<int32_t>(cig.size()) - cr.cigar;
  cr.aend = static_cast<int32_t>(r);
  // Without the whole array, the qualities are those the features gave:
  // none (the first base has none) is BAM's QUAL '*'; bases a feature left
  // without one take the default.
  if (!(cr.cram_flags & kCfQualsWhole) && !noSeq && cr.len > 0) {
    if (qual[0] == kNoQual) std::fill(qual, qual + cr.len, kNoQual);
    else std::replace(qual, qual + cr.len, kNoQual, kDefaultQual);
  }
  if (md) {
    mdText += std::to_string(match);
    cram_blk* t = s->tag_blk;
    int64_t before = static_cast<int64_t>(t->byte);
    uint8_t nmv[4];
    int32_t n32 = static_cast<int32_t>(nm);
    std::memcpy(nmv, &n32, 4);
    // Tags the writer kept (it could not rebuild them) are not added twice.
    if ((!storedMd && (cram_blk_append(t, "MDZ", 3) || cram_blk_append(t, mdText.c_str(), mdText.size() + 1))) ||
        (!storedNm && (cram_blk_append(t, "NMi", 3) || cram_blk_append(t, nmv, 4))))
      return cram_fail(fd, "out of memory");
    cr.aux_size += static_cast<int32_t>(static_cast<int64_t>(t->byte) - before);
  }
  return 0;
}

// Sizes of fixed-size tag values by BAM type letter; 0 for the others.
int tagValueSize(char type) {
  switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

void resetBlock(cram_blk*& b, int id) {
  if (!b) b = cram_blk_new(EXTERNAL, id);
  if (b) b->byte = 0;
}

// Bases a record's reference fetch asks for beyond its own.
constexpr int64_t kRefWindow = 1 << 16;

// Holds reference bases taken from the provider until the scope ends, so a
// failure or an exception never leaks a use count.
struct RefHold {
  cram_fd* fd;
  const char* p = nullptr;
  ~RefHold() { cram_release_ref(fd, p); }
};

}  // namespace

int cram_decode_slice(cram_fd* fd, cram_container_rec* c, cram_slice_rec* s, sam_header* sh) {
  cram_compression_header* ch = c->comp_hdr;
  cram_slice_header* hdr = s->hdr;
  for (cram_blk* b : s->blocks) {
    if (b->method != RAW && cram_uncompress_block(b) != 0)
      return cram_fail(fd, "failed to decompress a %s block (content id %d)", cram_method_name(b->stored_method),
                       b->content_id);
    b->read_pos = 0;
    b->byte = 0;
    b->bit = 7;
  }
  if (s->blocks.empty() || s->blocks[0]->content_type != CORE)
    return cram_fail(fd, "slice does not start with a core block");
  Decoder d{fd, c, s, ch, s->blocks[0], {}, {}, {}, false, false, 0, {}};
  int64_t sliceBytes = 0;
  for (const cram_blk* b : s->blocks) sliceBytes += b->uncomp_size;
  d.sliceBytes = static_cast<int>(std::min<int64_t>(sliceBytes, INT_MAX));

  const int major = cram_major(fd->version);
  const int nrg = sh ? sam_header_nrg(sh) : 0;
  const sam_header_rg* rgs = sh ? sam_header_rgs(sh) : nullptr;
  int unknownRg = nrg > 0 && rgs[nrg - 1].name && std::strcmp(rgs[nrg - 1].name, "UNKNOWN") == 0 ? nrg - 1 : -2;
  const int sliceRef = hdr->content_type == UNMAPPED_SLICE ? -1 : hdr->ref_seq_id;

  // Reference bases of the whole slice.
  RefHold held{fd};
  s->ref = nullptr;
  s->ref_start = s->ref_end = 0;
  // A file that needs no reference (RR false) may still carry its own.
  if (sliceRef >= 0 && (!fd->no_ref || hdr->ref_base_id >= 0) && hdr->ref_seq_span > 0) {
    int64_t start = hdr->ref_seq_start, end = int64_t{hdr->ref_seq_start} + hdr->ref_seq_span - 1;
    if (hdr->ref_base_id >= 0) {
      cram_blk* b = s->externalBlock(hdr->ref_base_id);
      if (!b) return cram_fail(fd, "slice names an embedded reference block %d it lacks", hdr->ref_base_id);
      s->ref = reinterpret_cast<const char*>(b->data);
      s->ref_start = start;
      s->ref_end = start + b->uncomp_size - 1;
    } else {
      int64_t avail = 0;
      held.p = cram_fetch_ref(fd, sliceRef, start, end, &avail);
      const std::string name = sliceRef < static_cast<int>(fd->refs.refs.size()) ? fd->refs.refs[sliceRef].name : "#" + std::to_string(sliceRef);
      if (!held.p)
        return cram_fail(fd, "unable to fetch reference %s:%lld-%lld", name.c_str(), static_cast<long long>(start),
                         static_cast<long long>(end));
      s->ref = held.p;
      s->ref_start = start;
      s->ref_end = start + avail - 1;
    }
    if (major >= 2 && !fd->ignore_md5) {
      static const uint8_t zero[16] = {};
      if (std::memcmp(hdr->md5, zero, 16) != 0) {
        int64_t len = std::min<int64_t>(hdr->ref_seq_span, s->ref_end - s->ref_start + 1);
        uint8_t digest[16];
        cram_md5(s->ref, static_cast<size_t>(std::max<int64_t>(len, 0)), digest);
        if (std::memcmp(digest, hdr->md5, 16) != 0) {
          const std::string name = fd->refs.refs[sliceRef].name;
          cram_fail(fd, "md5sum reference mismatch for ref %s pos %lld..%lld", name.c_str(),
                    static_cast<long long>(start), static_cast<long long>(end));
          cram_fail(fd, "CRAM: %s", hex(hdr->md5).c_str());
          return cram_fail(fd, "Ref : %s", hex(digest).c_str());
        }
      }
    }
  }

  const int n = hdr->num_records;
  if (s->seqs.capacity() < fd->spare_seqs.capacity()) {
    s->crecs.swap(fd->spare_crecs);
    s->cigar.swap(fd->spare_cigar);
    s->seqs.swap(fd->spare_seqs);
    s->quals.swap(fd->spare_quals);
  }
  s->crecs.assign(static_cast<size_t>(n), cram_read_rec{});
  s->cigar.clear();
  s->seqs.clear();
  s->quals.clear();
  resetBlock(s->name_blk, 11);
  resetBlock(s->tag_blk, 1);
  if (!s->name_blk || !s->tag_blk) return cram_fail(fd, "out of memory");
  int64_t lastPos = hdr->ref_seq_start;
  int result = 0;
  // Reference bases of the records of a slice without slice-wide ones,
  // fetched past the record that asked for them so that the records after
  // it on that reference (of a slice of many small contigs, often the rest
  // of the contig) find theirs there too.
  RefHold win{fd};
  int winRef = -1;
  int64_t winStart = 0, winEnd = 0;
  bool winAtEnd = false;
  for (int k = 0; k < n; ++k) {
    cram_read_rec& cr = s->crecs[static_cast<size_t>(k)];
    int32_t bf = 0;
    if (!d.getInt(DS_BF, &bf)) return cram_fail(fd, "failed to decode data series BF");
    if (bf < 0 || bf > 4095) return cram_fail(fd, "BAM flags %d out of range", bf);
    cr.flags = fd->bam_flag_swap[bf];
    if (!d.getInt(DS_CF, &cr.cram_flags)) return cram_fail(fd, "failed to decode data series CF");
    if (major >= 2 && sliceRef == -2) {
      if (!d.getInt(DS_RI, &cr.ref_id)) return cram_fail(fd, "failed to decode data series RI");
    } else {
      cr.ref_id = sliceRef;
    }
    if (!d.getInt(DS_RL, &cr.len) || cr.len < 0) return cram_fail(fd, "failed to decode data series RL");
    if (!d.getInt(DS_AP, &cr.apos)) return cram_fail(fd, "failed to decode data series AP");
    if (ch->AP_delta) {
      cr.apos = static_cast<int32_t>(cr.apos + lastPos);
      lastPos = cr.apos;
    }
    if (!d.getInt(DS_RG, &cr.rg)) return cram_fail(fd, "failed to decode data series RG");
    if (cr.rg == unknownRg) cr.rg = -1;
    cr.name_len = 0;
    if (ch->read_names_included) {
      cr.name = static_cast<int32_t>(s->name_blk->byte);
      if (!d.getBlock(DS_RN, s->name_blk)) return cram_fail(fd, "failed to decode data series RN");
      cr.name_len = static_cast<int32_t>(s->name_blk->byte) - cr.name;
    }
    cr.mate_line = -1;
    cr.mate_ref_id = -1;
    cr.mate_pos = 0;
    cr.tlen = kCramTlenUnknown;
    if (cr.cram_flags & kCfDetached) {
      if (!d.getInt(DS_MF, &cr.mate_flags)) return cram_fail(fd, "failed to decode data series MF");
      if (!ch->read_names_included) {
        cr.name = static_cast<int32_t>(s->name_blk->byte);
        if (!d.getBlock(DS_RN, s->name_blk)) return cram_fail(fd, "failed to decode data series RN");
        cr.name_len = static_cast<int32_t>(s->name_blk->byte) - cr.name;
      }
      if (!d.getInt(DS_NS, &cr.mate_ref_id) || !d.getInt(DS_NP, &cr.mate_pos) || !d.getInt(DS_TS, &cr.tlen))
        return cram_fail(fd, "failed to decode the mate fields");
    } else if (cr.cram_flags & kCfMateDownstream) {
      int32_t nf = 0;
      if (!d.getInt(DS_NF, &nf)) return cram_fail(fd, "failed to decode data series NF");
      cr.mate_line = k + 1 + nf;
    }

    // Tags.
    cram_blk* t = s->tag_blk;
    cr.aux = static_cast<int32_t>(t->byte);
    cr.aux_size = 0;
    std::string oldKeys;
    const std::string* line = &oldKeys;
    const TagLine* known = nullptr;
    if (major == 1) {
      char tc = 0;
      if (!d.getByte(DS_TC, &tc)) return cram_fail(fd, "failed to decode data series TC");
      for (int i = 0; i < static_cast<uint8_t>(tc); ++i) {
        int32_t tn = 0;
        if (!d.getInt(DS_TN, &tn)) return cram_fail(fd, "failed to decode data series TN");
        oldKeys += static_cast<char>(tn >> 16);
        oldKeys += static_cast<char>(tn >> 8);
        oldKeys += static_cast<char>(tn);
      }
    } else {
      int32_t tl = 0;
      if (!d.getInt(DS_TL, &tl)) return cram_fail(fd, "failed to decode data series TL");
      if (tl < 0 || tl >= static_cast<int32_t>(ch->tag_lines.size())) {
        result = cram_fail(fd, "tag line %d is not in the tag dictionary", tl);
      } else {
        known = &d.tagLine(tl);
        line = known->keys;
      }
    }
    const std::string& keys = *line;
    const TagLine scanned = known ? TagLine{} : d.scanTagLine(keys);
    const TagLine& info = known ? *known : scanned;
    cr.ntags = static_cast<int32_t>(keys.size() / 3);
    d.storedMd = info.md;
    d.storedNm = info.nm;
    cr.stored_rg = info.rg;
    for (size_t i = 0, j = 0; i + 3 <= keys.size(); i += 3, ++j) {
      if (!info.found[j]) {
        result = cram_fail(fd, "no codec for tag %.2s:%c", keys.c_str() + i, keys[i + 2]);
        continue;
      }
      size_t before = t->byte;
      if (cram_blk_append(t, keys.data() + i, 3)) return cram_fail(fd, "out of memory");
      cram_codec* tc = info.codecs[j];
      int count = tagValueSize(keys[i + 2]);
      if (!tc || !tc->decode || tc->decode(s, tc, d.core, t, &count) != 0) {
        result = cram_fail(fd, "failed to decode tag %.2s", keys.c_str() + i);
        t->byte = before;
        continue;
      }
      cr.aux_size += static_cast<int32_t>(t->byte - before);
    }

    // Bases and qualities.
    cr.seq = static_cast<int32_t>(s->seqs.size());
    cr.qual = static_cast<int32_t>(s->quals.size());
    s->seqs.append(static_cast<size_t>(cr.len), s->ref ? 'N' : '=');
    s->quals.append(static_cast<size_t>(cr.len), kNoQual);
    if (cr.flags & kBamFlagUnmapped) {
      cr.cigar = static_cast<int32_t>(s->cigar.size());
      cr.ncigar = 0;
      cr.mqual = 0;
      cr.aend = cr.apos;
      if (!(cr.cram_flags & kCfNoSeq) &&
          !d.getBytes(DS_BA, cr.len, s->seqs.data() + cr.seq))
        return cram_fail(fd, "failed to decode the bases of an unmapped read");
      if ((cr.cram_flags & kCfQualsWhole) && !d.getBytes(DS_QS, cr.len, s->quals.data() + cr.qual))
        return cram_fail(fd, "failed to decode the qualities of an unmapped read");
      continue;
    }
    if (d.decodeFeatures(cr) != 0) {
      result = -1;
      continue;
    }
    // A record of a slice without slice-wide bases fetches its own window,
    // reaching the alignment's end however long its deletions and skips.
    RefHold own{fd};
    const char* ref = s->ref;
    int64_t refStart = s->ref_start, refEnd = s->ref_end;
    const int64_t contigLen = cr.ref_id >= 0 && cr.ref_id < static_cast<int>(fd->refs.refs.size())
                                  ? fd->refs.refs[cr.ref_id].length : 0;
    int64_t refLen = contigLen;
    if (!ref && !fd->no_ref && cr.ref_id >= 0) {
      if (cr.ref_id >= static_cast<int>(fd->refs.refs.size()))
        return cram_fail(fd, "reference id %d is not in the header", cr.ref_id);
      int64_t span = cr.len;
      for (const Feature& f : d.features)
        if (f.code == 'D' || f.code == 'N') span += f.value;
      const int64_t want = int64_t{cr.apos} + span;
      // The bases [apos, want] are what decoding can reach, up to the
      // contig's end: a window that holds them (or reached the contig's
      // end) gives what a fetch of the record's own would.
      const bool inWindow = win.p && winRef == cr.ref_id && cr.apos >= winStart && cr.apos <= winEnd &&
                            (want <= winEnd || winAtEnd);
      if (!inWindow) {
        int64_t avail = 0;
        const int64_t asked = cr.apos >= 1 ? std::max<int64_t>(want, int64_t{cr.apos} + kRefWindow) : want;
        const char* p = cram_fetch_ref(fd, cr.ref_id, cr.apos, asked, &avail);
        if (!p) {
          return cram_fail(fd, "unable to fetch reference %s:%d-%lld",
                           fd->refs.refs[static_cast<size_t>(cr.ref_id)].name.c_str(), cr.apos,
                           static_cast<long long>(want));
        }
        // Bases fetched from before position 1 start at 1, not at apos: such
        // a record keeps them to itself.
        RefHold& keep = cr.apos >= 1 ? win : own;
        cram_release_ref(fd, keep.p);
        keep.p = p;
        if (cr.apos >= 1) {
          winRef = cr.ref_id;
          winStart = cr.apos;
          winEnd = cr.apos + avail - 1;
          winAtEnd = winEnd < asked;
        } else {
          ref = p;
          refStart = cr.apos;
          refEnd = cr.apos + avail - 1;
        }
      }
      if (cr.apos >= 1) {
        ref = win.p + (cr.apos - winStart);
        refStart = cr.apos;
        refEnd = winEnd;
      }
      if (s->seqs.size()) std::fill(s->seqs.begin() + cr.seq, s->seqs.begin() + cr.seq + cr.len, 'N');
    }
    // The reference, not the header, bounds the bases that can be copied.
    if (ref && refEnd > 0) refLen = std::max<int64_t>(refLen, refEnd);
    if (d.applyFeatures(cr, ref, refStart, refEnd, ref ? refEnd : refLen) != 0) {
      result = -1;
      continue;
    }
    if (!d.getInt(DS_MQ, &cr.mqual)) return cram_fail(fd, "failed to decode data series MQ");
    if ((cr.cram_flags & kCfQualsWhole) && !d.getBytes(DS_QS, cr.len, s->quals.data() + cr.qual))
      return cram_fail(fd, "failed to decode the qualities of a read");
  }

  // Mates linked inside the slice.
  for (int k = 0; k < n; ++k) {
    cram_read_rec& cr = s->crecs[static_cast<size_t>(k)];
    if (cr.mate_line < 0) {
      if (cr.mate_flags & kMfMateReverse) cr.flags |= kBamFlagPaired | kBamFlagMateReverse;
      if (cr.mate_flags & kMfMateUnmapped) cr.flags |= kBamFlagMateUnmapped;
      if (!(cr.flags & kBamFlagPaired)) cr.mate_ref_id = -1;
    } else if (cr.mate_line < n) {
      cram_read_rec& m = s->crecs[static_cast<size_t>(cr.mate_line)];
      if (cr.tlen == kCramTlenUnknown) {
        if (m.mate_line == -1) m.mate_line = k;
        // The writer links two mates only when their sizes are the span from
        // the leftmost start to the rightmost end, positive on the left one
        // (on a tie, on the first of the pair), so that is what comes back.
        int32_t t = 0;
        if (cr.ref_id == m.ref_id) {
          int64_t span = int64_t{std::max(cr.aend, m.aend)} - std::min(cr.apos, m.apos) + 1;
          t = static_cast<int32_t>(std::clamp<int64_t>(span, INT32_MIN + 1, INT32_MAX));
        }
        auto sign = [](const cram_read_rec& a, const cram_read_rec& b) {
          if (a.apos != b.apos) return a.apos < b.apos ? 1 : -1;
          return (a.flags & kBamFlagRead1) ? 1 : -1;
        };
        cr.tlen = sign(cr, m) * t;
        m.tlen = sign(m, cr) * t;
      }
      cr.mate_pos = m.apos;
      cr.mate_ref_id = m.ref_id;
      cr.flags |= kBamFlagPaired;
      if (m.flags & kBamFlagUnmapped) {
        cr.tlen = 0;
        cr.flags |= kBamFlagMateUnmapped;
      }
      if (cr.flags & kBamFlagUnmapped) cr.tlen = 0;
      if (m.flags & kBamFlagReverse) cr.flags |= kBamFlagMateReverse;
    } else {
      result = cram_fail(fd, "Mate line out of bounds: %d vs [0, %d]", cr.mate_line, n - 1);
    }
    if (cr.tlen == kCramTlenUnknown) cr.tlen = 0;
  }
  s->ref = nullptr;
  return result;
}

// ------------------------------------------------------------ shared slices

// Decoded slices of several references, shared by the handles cloned from
// one another. Every small contig is a region of its own, and each region
// seeks to the slice holding it: without sharing, a slice of a hundred
// contigs is decoded about once per contig. A slice being decoded is
// claimed, so a handle seeking to it waits rather than decoding it too.
struct cram_slice_cache {
  // What decoding depends on besides the file: handles that differ in it
  // do not share. Each thread has its own copy of the reference reader, so
  // the reference is told by its path.
  struct Options {
    int decode_md, ignore_md5, ignore_crc32, no_ref;
    std::string reference;
    bool operator==(const Options&) const = default;
  };
  struct Entry {
    int64_t at;
    Options options;
    bool ready = false;
    uint64_t age = 0;
    std::shared_ptr<cram_slice_rec> slice;  // null once ready: failed
  };
  // Ready slices kept. Threads work on neighbouring contigs, which share a
  // slice or two; a slice still read stays with its readers when dropped.
  static constexpr size_t kKeep = 3;

  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::shared_ptr<Entry>> entries;
  uint64_t clock = 0;
};

void cram_start_slice_cache(cram_fd* fd) { fd->slice_cache = std::make_shared<cram_slice_cache>(); }

// Only copies: the cache is made when the first handle opens, because clones
// are taken on several threads at once and a lazily made cache would be
// replaced under a handle already using it.
void cram_share_slice_cache(cram_fd* from, cram_fd* to) { to->slice_cache = from->slice_cache; }

namespace {

cram_slice_cache::Options cacheOptions(const cram_fd* fd) {
  const auto* provider = static_cast<const CramRef*>(fd->refs.provider);
  return {fd->decode_md, fd->ignore_md5, fd->ignore_crc32, fd->no_ref,
          provider ? provider->referencePath() : std::string()};
}

// The entry of the slice at `at` decoded with `options`, once ready (waiting
// while another handle decodes it), marked as just used; null when there is
// none. `lock` holds the cache's mutex.
std::shared_ptr<cram_slice_cache::Entry> readyEntry(cram_slice_cache* sc, std::unique_lock<std::mutex>& lock,
                                                    int64_t at, const cram_slice_cache::Options& options) {
  for (const std::shared_ptr<cram_slice_cache::Entry>& e : sc->entries) {
    if (e->at != at || !(e->options == options)) continue;
    std::shared_ptr<cram_slice_cache::Entry> held = e;
    sc->done.wait(lock, [&held] { return held->ready; });
    held->age = ++sc->clock;
    return held;
  }
  return nullptr;
}

// The slice at file offset `at` decoded by another handle, waiting while one
// decodes it; null when none has it (or its decoding failed).
std::shared_ptr<cram_slice_rec> sharedSlice(cram_fd* fd, int64_t at) {
  cram_slice_cache* sc = fd->slice_cache.get();
  if (!sc) return nullptr;
  const cram_slice_cache::Options options = cacheOptions(fd);
  std::unique_lock<std::mutex> lock(sc->mutex);
  std::shared_ptr<cram_slice_cache::Entry> held = readyEntry(sc, lock, at, options);
  return held ? held->slice : nullptr;
}

// The slice at `at` for a handle about to decode it: another handle's,
// when one decoded it meanwhile (or is decoding it: then after waiting);
// otherwise a claim on decoding it for the others, which whatever happens
// ends published, so no handle waits for ever.
class SliceClaim {
 public:
  SliceClaim(cram_fd* fd, int64_t at, bool share) : sc_(share ? fd->slice_cache.get() : nullptr) {
    if (!sc_) return;
    const cram_slice_cache::Options options = cacheOptions(fd);
    std::unique_lock<std::mutex> lock(sc_->mutex);
    if (std::shared_ptr<cram_slice_cache::Entry> held = readyEntry(sc_, lock, at, options)) {
      // A slice whose decoding failed is decoded again, unshared, so that
      // this handle reports the failure too.
      found_ = held->slice;
      return;
    }
    entry_ = std::make_shared<cram_slice_cache::Entry>();
    entry_->at = at;
    entry_->options = options;
    sc_->entries.push_back(entry_);
  }
  ~SliceClaim() { publish(nullptr); }
  SliceClaim(const SliceClaim&) = delete;
  SliceClaim& operator=(const SliceClaim&) = delete;

  // Another handle's decoded slice, or null.
  std::shared_ptr<cram_slice_rec> found() const { return found_; }
  bool claimed() const { return entry_ != nullptr; }

  // Hands the decoded slice (null: it failed, and is dropped) to the others
  // and lets the oldest ready slices go beyond the ones kept.
  void publish(std::shared_ptr<cram_slice_rec> slice) {
    if (!entry_) return;
    {
      std::lock_guard<std::mutex> lock(sc_->mutex);
      entry_->slice = std::move(slice);
      entry_->ready = true;
      entry_->age = ++sc_->clock;
      auto& v = sc_->entries;
      if (!entry_->slice) v.erase(std::find(v.begin(), v.end(), entry_));
      for (;;) {
        size_t ready = 0;
        auto oldest = v.end();
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!(*it)->ready) continue;
          ++ready;
          if (oldest == v.end() || (*it)->age < (*oldest)->age) oldest = it;
        }
        if (ready <= cram_slice_cache::kKeep) break;
        v.erase(oldest);
      }
    }
    sc_->done.notify_all();
    entry_.reset();
  }

 private:
  cram_slice_cache* sc_;
  std::shared_ptr<cram_slice_cache::Entry> entry_;
  std::shared_ptr<cram_slice_rec> found_;
};

// Makes the slice just read at file offset `at` the current one of c and
// decodes it. A slice of several references is first looked for among the
// shared ones (another handle may have decoded it meanwhile), and once
// decoded is shared, without the blocks it was decoded from. 0 or -1.
int decodeCurrent(cram_fd* fd, cram_container_rec* c, std::unique_ptr<cram_slice_rec> ns, int64_t at) {
  const bool share = fd->slice_cache && ns->hdr->ref_seq_id == -2 && ns->hdr->content_type == MAPPED_SLICE;
  SliceClaim claim(fd, at, share);
  if (std::shared_ptr<cram_slice_rec> other = claim.found()) {
    c->shared_slice = std::move(other);
    c->slice = c->shared_slice.get();
    c->slice_cursor = 0;
    return 0;
  }
  c->slice = ns.get();
  c->slices.push_back(std::move(ns));
  if (cram_decode_slice(fd, c, c->slice, fd->header) != 0) {
    cram_fail(fd, "failed to decode the slice at offset %lld", static_cast<long long>(at));
    c->slices.clear();
    c->slice = nullptr;
    return -1;
  }
  c->slice_cursor = 0;
  if (claim.claimed()) {
    std::shared_ptr<cram_slice_rec> done(std::move(c->slices.back()));
    c->slices.clear();
    for (cram_blk* b : done->blocks) cram_blk_free(b);
    done->blocks.clear();
    done->block_by_id.reset();
    done->ids_in_order.clear();
    c->shared_slice = done;
    claim.publish(std::move(done));
  }
  return 0;
}

}  // namespace

namespace {

// The record at the slice's cursor as a BAM record.
int recordToBam(cram_fd* fd, cram_slice_rec* s, int k, BamRecord** out) {
  const cram_read_rec& cr = s->crecs[static_cast<size_t>(k)];
  char name[1024];
  int nameLen;
  if (cr.name_len > 0) {
    nameLen = std::min(cr.name_len, 254);
    std::memcpy(name, s->name_blk->data + cr.name, static_cast<size_t>(nameLen));
  } else {
    int64_t m = cr.mate_line >= 0 && cr.mate_line < k ? cr.mate_line : k;
    nameLen = std::snprintf(name, sizeof name, "%s:%lld", fd->prefix.c_str(),
                            static_cast<long long>(s->hdr->record_counter + m + 1));
    nameLen = std::min(nameLen, 254);
  }
  const sam_header* sh = fd->header;
  const int nrg = sh ? sam_header_nrg(sh) : 0;
  if (cr.rg < -1 || cr.rg >= nrg) return cram_fail(fd, "read group %d is not in the header", cr.rg);
  const char* rgName = cr.rg >= 0 ? sam_header_rgs(sh)[cr.rg].name : nullptr;
  int rgLen = rgName ? static_cast<int>(std::strlen(rgName)) : 0;
  const bool noSeq = cr.cram_flags & kCfNoSeq;
  const int len = noSeq ? 0 : cr.len;
  int extra = cr.aux_size + (rgName ? 4 + rgLen : 0);
  if (!*out && !(*out = bam_record_new())) return cram_fail(fd, "out of memory");
  BamRecord* r = *out;
  if (cram_construct_bam_record(r, extra, name, nameLen, cr.flags, cr.ref_id, cr.apos, cr.aend, cr.mqual, cr.ncigar,
                                s->cigar.data() + cr.cigar, cr.mate_ref_id, cr.mate_pos, cr.tlen, len,
                                s->seqs.data() + cr.seq, s->quals.data() + cr.qual) != 0)
    return cram_fail(fd, "out of memory");
  uint8_t* aux = r->data + r->dataLength;
  if (cr.aux_size) std::memcpy(aux, s->tag_blk->data + cr.aux, static_cast<size_t>(cr.aux_size));
  aux += cr.aux_size;
  // The read group is the last field; the reader need not look for it
  // unless a stored field came first with the same name.
  fd->last_rg_offset = cr.stored_rg ? kAuxUnknown : rgName ? static_cast<int32_t>(aux + 2 - r->data) : kAuxAbsent;
  if (rgName) {
    std::memcpy(aux, "RGZ", 3);
    std::memcpy(aux + 3, rgName, static_cast<size_t>(rgLen) + 1);
  }
  r->dataLength += extra;
  r->auxLength = extra;
  return 0;
}

bool rangeSet(const cram_fd* fd) { return fd->range_refid != -2; }

// Reads the next non-empty container and its compression header, passing
// over containers the range lies before; null at the end, past the range
// or on failure.
std::unique_ptr<cram_container_rec> nextContainer(cram_fd* fd) {
  for (;;) {
    std::unique_ptr<cram_container_rec> c = cram_container_read(fd);
    if (!c) return nullptr;
    if (c->length == 0 || c->num_records == 0 || c->landmark.empty()) {
      if (cram_seek_file(fd, c->length, 1) != 0) {
        cram_fail(fd, "failed to skip a container");
        return nullptr;
      }
      continue;
    }
    if (rangeSet(fd) && c->ref_seq_id != -2) {
      int64_t cend = int64_t{c->ref_seq_start} + c->ref_seq_span;
      if (c->ref_seq_id != fd->range_refid && !(fd->range_refid < 0 && c->ref_seq_id < 0)) {
        bool before = fd->range_refid >= 0 ? (c->ref_seq_id >= 0 && c->ref_seq_id < fd->range_refid) : c->ref_seq_id >= 0;
        if (!before) {
          fd->range_exhausted = 1;
          return nullptr;
        }
        if (cram_seek_file(fd, c->length, 1) != 0) return nullptr;
        continue;
      }
      if (fd->range_refid >= 0 && c->ref_seq_start > fd->range_end) {
        fd->range_exhausted = 1;
        return nullptr;
      }
      if (fd->range_refid >= 0 && cend <= fd->range_start) {
        if (cram_seek_file(fd, c->length, 1) != 0) return nullptr;
        continue;
      }
    }
    if (cram_read_compression_header(fd, c.get()) != 0) return nullptr;
    return c;
  }
}

// The next decoded record of the current slice, reading containers and
// slices as needed; -1 when none. *slice and *index locate it.
int nextDecoded(cram_fd* fd, cram_slice_rec** slice, int* index) {
  for (;;) {
    if (fd->range_exhausted) return -1;
    cram_container_rec* c = fd->ctr.get();
    cram_slice_rec* s = c ? c->slice : nullptr;
    if (s && c->slice_cursor < static_cast<int>(s->crecs.size())) {
      int k = c->slice_cursor++;
      const cram_read_rec& cr = s->crecs[static_cast<size_t>(k)];
      if (!rangeSet(fd)) {
        *slice = s, *index = k;
        return 0;
      }
      if (fd->range_refid < 0) {
        if (cr.ref_id >= 0) continue;
        *slice = s, *index = k;
        return 0;
      }
      if (cr.ref_id >= 0 && cr.ref_id < fd->range_refid) continue;
      if (cr.ref_id == fd->range_refid) {
        if (cr.aend < fd->range_start && cr.apos <= fd->range_end) continue;
        if (cr.apos <= fd->range_end) {
          *slice = s, *index = k;
          return 0;
        }
      }
      fd->range_exhausted = 1;
      return -1;
    }
    // The next slice, of this container or of the next.
    if (!c || c->curr_slice >= static_cast<int>(c->landmark.size())) {
      cram_keep_slice_buffers(fd, c);
      fd->ctr.reset();
      fd->ctr = nextContainer(fd);
      if (!fd->ctr) return -1;
      c = fd->ctr.get();
      c->curr_slice = 0;
    }
    int64_t at = c->file_offset + c->offset + c->landmark[static_cast<size_t>(c->curr_slice)];
    cram_keep_slice_buffers(fd, c);
    c->slices.clear();
    c->shared_slice.reset();
    c->slice = nullptr;
    std::shared_ptr<cram_slice_rec> shared = sharedSlice(fd, at);
    std::unique_ptr<cram_slice_rec> ns;
    if (!shared) {
      if (fd->stream->seek(0, 1) != at && cram_seek_file(fd, at, 0) != 0) {
        cram_fail(fd, "failed to seek to a slice at offset %lld", static_cast<long long>(at));
        return -1;
      }
      ns = cram_slice_read(fd);
      if (!ns) return -1;
    }
    ++c->curr_slice;
    if (c->curr_slice == static_cast<int>(c->landmark.size())) {
      // Past the last slice: the stream must stand at the container's end.
      int64_t end = c->file_offset + c->offset + c->length;
      if (fd->stream->seek(0, 1) != end && cram_seek_file(fd, end, 0) != 0) return -1;
    }
    const cram_slice_header* h = shared ? shared->hdr : ns->hdr;
    if (rangeSet(fd) && fd->range_refid >= 0 && h->ref_seq_id != -2 && h->content_type == MAPPED_SLICE) {
      if (h->ref_seq_id != fd->range_refid || h->ref_seq_start > fd->range_end) {
        if (h->ref_seq_id >= 0 && h->ref_seq_id < fd->range_refid) continue;
        fd->range_exhausted = 1;
        return -1;
      }
      if (int64_t{h->ref_seq_start} + h->ref_seq_span <= fd->range_start) continue;
    }
    if (shared) {
      c->shared_slice = std::move(shared);
      c->slice = c->shared_slice.get();
      c->slice_cursor = 0;
    } else if (decodeCurrent(fd, c, std::move(ns), at) != 0) {
      return -1;
    }
  }
}

}  // namespace

int cram_next_record(cram_fd* fd, BamRecord** rec) {
  cram_slice_rec* s = nullptr;
  int k = 0;
  if (nextDecoded(fd, &s, &k) != 0) return -1;
  return recordToBam(fd, s, k, rec);
}

int cram_seek_to_slice(cram_fd* fd, int64_t container_offset, int slice, int by_landmark) {
  fd->range_exhausted = 0;
  auto toIndex = [&](const cram_container_rec& c) -> int {
    if (!by_landmark) return slice;
    for (size_t i = 0; i < c.landmark.size(); ++i)
      if (c.landmark[i] == slice) return static_cast<int>(i);
    cram_fail(fd, "slice offset within container does not match to numbers in landmarks: container offset %lld, slice offset %d",
              static_cast<long long>(container_offset), slice);
    return -1;
  };
  cram_container_rec* c = fd->ctr.get();
  if (c && c->file_offset == container_offset && c->comp_hdr) {
    int idx = toIndex(*c);
    if (idx < 0 || idx >= static_cast<int>(c->landmark.size())) return -1;
    if (c->slice && c->curr_slice == idx + 1) {
      c->slice_cursor = 0;
      return 0;
    }
  } else {
    cram_keep_slice_buffers(fd, fd->ctr.get());
    fd->ctr.reset();
    if (cram_seek_file(fd, container_offset, 0) != 0)
      return cram_fail(fd, "failed to seek to the container at offset %lld", static_cast<long long>(container_offset));
    std::unique_ptr<cram_container_rec> nc = cram_container_read(fd);
    if (!nc) {
      if (!fd->err) cram_fail(fd, "no container at offset %lld", static_cast<long long>(container_offset));
      return -1;
    }
    if (cram_read_compression_header(fd, nc.get()) != 0) return -1;
    fd->ctr = std::move(nc);
    c = fd->ctr.get();
  }
  int idx = toIndex(*c);
  if (idx < 0 || idx >= static_cast<int>(c->landmark.size())) return -1;
  cram_keep_slice_buffers(fd, c);
  c->slices.clear();
  c->shared_slice.reset();
  c->slice = nullptr;
  int64_t at = c->file_offset + c->offset + c->landmark[static_cast<size_t>(idx)];
  c->curr_slice = idx + 1;
  if (std::shared_ptr<cram_slice_rec> shared = sharedSlice(fd, at)) {
    c->shared_slice = std::move(shared);
    c->slice = c->shared_slice.get();
    c->slice_cursor = 0;
  } else {
    if (cram_seek_file(fd, at, 0) != 0) return cram_fail(fd, "failed to seek to a slice at offset %lld", static_cast<long long>(at));
    std::unique_ptr<cram_slice_rec> ns = cram_slice_read(fd);
    if (!ns) return -1;
    if (decodeCurrent(fd, c, std::move(ns), at) != 0) return -1;
  }
  // Reading on continues with the container's next slice.
  if (c->curr_slice < static_cast<int>(c->landmark.size())) {
    int64_t next = c->file_offset + c->offset + c->landmark[static_cast<size_t>(c->curr_slice)];
    if (cram_seek_file(fd, next, 0) != 0) return -1;
  } else if (cram_seek_file(fd, c->file_offset + c->offset + c->length, 0) != 0) {
    return -1;
  }
  return 0;
}

int cram_range_in_current_slice(cram_fd* fd, int ref_id, int64_t pos) {
  cram_container_rec* c = fd->ctr.get();
  if (!c || !c->slice) return 0;
  fd->range_refid = ref_id;
  fd->range_start = static_cast<int>(pos);
  fd->range_end = INT_MAX;
  fd->range_exhausted = 0;
  const cram_slice_header* h = c->slice->hdr;
  if (h->ref_seq_id == ref_id && h->ref_seq_start <= pos && pos < int64_t{h->ref_seq_start} + h->ref_seq_span) {
    c->slice_cursor = 0;
    return 1;
  }
  return 0;
}
