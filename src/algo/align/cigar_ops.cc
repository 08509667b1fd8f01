/*
 * Edits and combines alignments without touching the bases. trimCigar() cuts one to a range of
 * read positions, leftAlignCigarSequentially() feeds stretches ending in an indel to
 * leftAlignIndel(), and projectCigar() chains a read-to-haplotype alignment with a
 * haplotype-to-reference one. Results are built with append() or emit(), so neighbours of equal
 * code merge.
 */
#include "algo/align/cigar_ops.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/logging.h"

namespace {

const Logger logger("CigarOps");

bool isIndel(uint32_t code) { return code == BAM_CINS || code == BAM_CDEL; }
bool isAligned(uint32_t code) { return code == BAM_CMATCH || code == BAM_CEQUAL || code == BAM_CDIFF; }

}  // namespace

// `first` and `last` are inclusive read offsets. The result is built apart, so `cigar` is
// unchanged if an unsupported operator throws.
void trimCigar(Cigar& cigar, int32_t first, int32_t last) {
  Cigar out;
  for (CigarCursor c = cigar.cursor(); !c.done(); c.next()) {
    const int64_t pos = c.read(), len = c.length();  // read position where the element starts
    // A deletion directly after the last kept base passes this test: 5M2D5M cut to 0..4 gives
    // 5M2D.
    if (pos > last && c.kind() != kCigarDeletion) break;
    switch (c.kind()) {
      case kCigarMatch:
      case kCigarInsertion:
      case kCigarSoftClip: {
        // For 10M cut to 3..6 this is min(6, 9) - max(3, 0) + 1 = 4.
        int64_t overlap = std::min<int64_t>(last, pos + len - 1) - std::max<int64_t>(first, pos) + 1;
        if (overlap > 0) out.append(static_cast<int32_t>(overlap), c.op());
        break;
      }
      case kCigarDeletion:
        if (pos >= first && len >= 1) out.append(cigar[size_t(c.index())]);
        break;
      default:
        throw std::runtime_error("Unsupported cigar operator in trimCigar");
    }
  }
  cigar = std::move(out);
}

// Handles exactly one match followed by one indel; other shapes stay as they are. `ref` and `read`
// point at the first base of the match.
void leftAlignIndel(Cigar& cigar, const char* ref, const char* read) {
  if (cigar.size() != 2 || cigarElementCode(cigar[0]) != BAM_CMATCH) return;
  const uint32_t code = cigarElementCode(cigar[1]);
  if (!isIndel(code)) return;
  const int32_t n = cigarElementLength(cigar[0]), len = cigarElementLength(cigar[1]);
  if (n < 1) return;
  // Inserted bases exist only in the read and deleted ones only in the reference.
  const char* s = code == BAM_CINS ? read : ref;
  const int32_t c = n + len;
  // Each step compares the indel's last base with the base before the indel; if equal, the indel
  // can sit one base further left. For 4M1D on reference GCAAA, two steps succeed and C stops the
  // third, giving 2M1D2M.
  int32_t shift = 0;
  while (shift < n && s[c - 1 - shift] == s[n - 1 - shift]) ++shift;
  if (shift == 0) return;
  Cigar moved;
  if (shift < n) moved.append(n - shift, BAM_CMATCH);
  moved.append(len, code);
  moved.append(shift, BAM_CMATCH);
  cigar = std::move(moved);
}

bool leftAlignCigarSequentially(const Cigar& in, const char* ref, int32_t refLen, const char* read,
                                int32_t readLen, int32_t refIndex, int32_t readIndex, Cigar& out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  Cigar result, pending;
  int64_t r = refIndex, q = readIndex;
  auto flush = [&] {
    // Matches left behind a moved indel merge here with those of the next stretch. Shifting keeps
    // both lengths, so `r` and `q` advance as if nothing had moved.
    for (CigarElement e : pending) result.append(e);
    r += pending.getReferenceLength();
    q += pending.getReadLength();
    pending.clear();
  };
  for (CigarElement e : in) {
    pending.append(e);
    if (!isIndel(cigarElementCode(e))) continue;
    // Only a stretch inside the given bases can be compared.
    if (r >= 0 && q >= 0 && r + pending.getReferenceLength() <= refLen &&
        q + pending.getReadLength() <= readLen)
      leftAlignIndel(pending, ref + r, read + q);
    flush();
  }
  flush();
  // `out` may be the same object as `in`, so it is written only after the last use of `in`.
  if (result.getReferenceLength() != in.getReferenceLength()) {
    const std::string text = in.toString();
    logger.log(LOG_WARN, "leftAlignCigarSequentially failed for %s , alignment kept as it was", text.c_str());
    if (&out != &in) out = in;
    return false;
  }
  out = std::move(result);
  return true;
}

int32_t projectCigar(const Cigar& read, const Cigar& hap, Cigar& out, int32_t readStart) {
  // The haplotype element that holds haplotype base readStart: its code, the
  // bases of it from there on (h), and the reference position of that base.
  CigarCursor at = hap.cursor();
  while (!at.done() && !(at.consumesRead() && at.readEnd() > readStart)) at.next();
  // The start lies past the haplotype's end, so the position is extrapolated: hap 10M with
  // readStart 12 gives 12.
  if (at.done()) {
    out = read;
    return static_cast<int32_t>(at.ref() + (readStart - at.read()));
  }
  size_t hi = size_t(at.index());
  uint32_t hCode = at.op();
  int32_t h = static_cast<int32_t>(at.readEnd() - readStart);
  // Counts back from the element's end. For hap 5M2D5M and readStart 7, h is 3 and rp is 12 - 3 =
  // 9. Inside an insertion it is the reference position that follows.
  int32_t rp = static_cast<int32_t>(at.refEnd() - (at.consumesRef() ? h : 0));
  if (read.empty()) return rp;

  // A leading deletion moves the start instead of opening the CIGAR.
  auto emit = [&](int32_t len, uint32_t code) {
    // `out` must be empty on entry, since a leading deletion is recognised by that and nothing
    // here clears it.
    if (len <= 0) return;
    if (out.empty() && code == BAM_CDEL) {
      rp += len;
      return;
    }
    out.append(len, code);
  };

  size_t ri = 0;
  uint32_t rCode = cigarElementCode(read[0]);
  int32_t r = cigarElementLength(read[0]);
  for (;;) {
    const int32_t m = std::min(r, h);
    if (isAligned(rCode) || rCode == BAM_CDEL) {
      const bool readDel = rCode == BAM_CDEL;
      if (isAligned(hCode)) {
        // Written as M even for = or X, because agreement with the haplotype says nothing about
        // the reference.
        emit(m, readDel ? BAM_CDEL : BAM_CMATCH);
        r -= m;
        h -= m;
      } else if (hCode == BAM_CINS || hCode == BAM_CSOFT_CLIP) {
        // Read bases over inserted haplotype bases are insertions; a read
        // deletion over them removes nothing from the reference.
        if (!readDel) emit(m, BAM_CINS);
        r -= m;
        h -= m;
      } else if (hCode == BAM_CDEL) {
        // A haplotype deletion uses up no read element: read 8M over hap 3M2D5M gives 3M2D5M.
        emit(h, BAM_CDEL);
        h = 0;
      } else {
        h = 0;
      }
    } else if (rCode == BAM_CINS || rCode == BAM_CSOFT_CLIP) {
      emit(r, rCode);
      r = 0;
    } else {
      r = 0;
    }

    // Testing the read first means one that ends exactly where a haplotype element does gains no
    // trailing deletion: read 3M over hap 3M2D5M stays 3M.
    if (r == 0) {
      if (++ri == read.size()) return rp;
      rCode = cigarElementCode(read[ri]);
      r = cigarElementLength(read[ri]);
    }
    if (h == 0) {
      if (++hi == hap.size()) {
        if (r == 0) return rp;
        // Past the haplotype's end, the remaining read elements keep their own codes, up to the
        // first of length 0.
        emit(r, rCode);
        for (++ri; ri < read.size(); ++ri) {
          if (cigarElementLength(read[ri]) == 0) break;
          emit(cigarElementLength(read[ri]), cigarElementCode(read[ri]));
        }
        return rp;
      }
      hCode = cigarElementCode(hap[hi]);
      h = cigarElementLength(hap[hi]);
    }
  }
}
