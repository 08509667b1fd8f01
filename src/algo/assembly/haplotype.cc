/*
 * Reads variant events off a haplotype's CIGAR and writes haplotypes as text. computeEvents
 * follows the CIGAR with a cursor that tracks the position on both sequences, giving one event per
 * mismatched base and at most one per indel. dumpHaplotype calls it and cuts each alternative
 * allele out of the haplotype by the event's offset and length. Events hold pointers to the
 * haplotype and to the contig name, so they must not outlive either.
 */
#include "algo/assembly/haplotype.h"

#include <cmath>

#include "algo/assembly/base_codes.h"

namespace {

std::string rangeText(const char* contigName, int32_t start, int32_t end) {
  if (!contigName || !*contigName) return "unmapped";
  return std::string(contigName) + ":" + std::to_string(start) + "-" + std::to_string(end);
}

// A base at `i` of a sequence of `n` bases that is a nucleotide; indexes
// outside the sequence are not.
bool nucleotideAt(const char* s, int64_t n, int64_t i) { return i >= 0 && i < n && isNucleotide(s[i]); }

// One base that is no nucleotide, or lies outside the sequence, fails the whole run, so an indel
// containing it gives no event. A count of 0 passes.
bool allNucleotides(const char* s, int64_t n, int64_t from, int64_t count) {
  for (int64_t k = 0; k < count; ++k)
    if (!nucleotideAt(s, n, from + k)) return false;
  return true;
}

}  // namespace

std::string locationText(const GenomeLoc& loc) { return rangeText(loc.contigName, loc.start, loc.end); }

Haplotype::~Haplotype() = default;

// The cursor starts at the distance between the two starts: a haplotype at 1020 against a
// reference at 1000 begins at reference offset 20. Positions stay 64-bit until an event is stored.
void Haplotype::computeEvents(const Haplotype& ref, std::vector<HaplotypeEvent>& events) const {
  const int64_t refLen = static_cast<int64_t>(ref.len), hapLen = static_cast<int64_t>(len);
  const int32_t refStart = ref.loc.start;
  const int count = static_cast<int>(cigar.size());

  auto add = [&](int32_t type, int64_t start, int64_t end, int64_t offset, int64_t length) {
    HaplotypeEvent ev;
    ev.type = type;
    ev.contigIndex = ref.loc.contigIndex;
    ev.start = static_cast<int32_t>(start);
    ev.end = static_cast<int32_t>(end);
    ev.contigName = ref.loc.contigName;
    ev.haplotype = this;
    ev.offset = static_cast<int32_t>(offset);
    ev.length = static_cast<int32_t>(length);
    events.push_back(ev);
  };

  // Reference positions relative to ref's start; haplotype offsets.
  for (CigarCursor c = cigar.cursor(static_cast<int64_t>(loc.start) - refStart); !c.done(); c.next()) {
    const int64_t refPos = c.ref(), hapPos = c.read(), n = c.length();
    switch (c.kind()) {
      case kCigarMatch:
        // A match element also covers mismatches, so the bases are compared one by one. With the
        // reference at 1000 and refPos 5, a difference at k = 2 is a SNP at 1007-1008.
        for (int64_t k = 0; k < n; ++k) {
          const int64_t r = refPos + k, h = hapPos + k;
          if (!nucleotideAt(ref.bases, refLen, r) || !nucleotideAt(bases, hapLen, h)) continue;
          if (ref.bases[r] != bases[h]) add(HaplotypeEvent::SNP, refStart + r, refStart + r + 1, h, 1);
        }
        break;
      // For 10M2I5M with both starts at 1000, refPos and hapPos are 10: the event covers
      // 1009-1010, with offset 9 and length 3 for the anchor and two inserted bases.
      case kCigarInsertion:
        // An insertion at either end has no anchor on both sides: not an event.
        if (refPos > 0 && c.index() != 0 && c.index() + 1 != count &&
            nucleotideAt(ref.bases, refLen, refPos - 1) && allNucleotides(bases, hapLen, hapPos, n))
          add(HaplotypeEvent::INSERTION, refStart + refPos - 1, refStart + refPos, hapPos - 1, n + 1);
        break;
      // For 10M3D5M at 1000 the event covers 1009-1013, with offset 9 and length 1. Unlike an
      // insertion, a deletion may be the first or last element, since its anchor is checked on the
      // reference alone; as first element its offset is -1.
      case kCigarDeletion:
        if (refPos > 0 && nucleotideAt(ref.bases, refLen, refPos - 1) &&
            allNucleotides(ref.bases, refLen, refPos, n))
          add(HaplotypeEvent::DELETION, refStart + refPos - 1, refStart + refPos + n, hapPos - 1, 1);
        break;
      default:  // the cursor steps over what the rest consume
        break;
    }
  }
}

std::string Haplotype::toString(bool withScore) const {
  // Thousandths rounded to the nearest whole number: -1.2346 prints as -1235*.001.
  long long milli = withScore ? std::llround(score * 1000) : 0;
  std::string out = "bases=";
  out.append(bases ? bases : "", bases ? len : 0);
  out += ",len=" + std::to_string(len);
  out += ",GenomeLoc=" + locationText(loc);
  out += ",isRef=";
  out += isRef ? 't' : 'f';
  out += ",score=" + std::to_string(milli) + "*.001";
  out += ",cigar=" + cigar.toString();
  return out;
}

void dumpHaplotype(FILE* out, const Haplotype& hap, const Haplotype& ref, bool withScore) {
  std::vector<HaplotypeEvent> events;
  hap.computeEvents(ref, events);
  std::string text = hap.toString(withScore) + ",events=EventMap{";
  // A SNP to T at 1007 on chr1 is written as "chr1:1007-1008/T,".
  for (const HaplotypeEvent& ev : events) {
    text += rangeText(ev.contigName, ev.start, ev.end);
    text += '/';
    // A deletion at the haplotype's first base has its anchor before it.
    for (int64_t k = ev.offset; k < int64_t{ev.offset} + ev.length; ++k)
      if (k >= 0 && k < static_cast<int64_t>(hap.len)) text += hap.bases[k];
    text += ',';
  }
  text += '}';
  std::fputs(text.c_str(), out);
}
