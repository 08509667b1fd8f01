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

bool allNucleotides(const char* s, int64_t n, int64_t from, int64_t count) {
  for (int64_t k = 0; k < count; ++k)
    if (!nucleotideAt(s, n, from + k)) return false;
  return true;
}

}  // namespace

std::string locationText(const GenomeLoc& loc) { return rangeText(loc.contigName, loc.start, loc.end); }

Haplotype::~Haplotype() = default;

void Haplotype::computeEvents(const Haplotype& ref, std::vector<HaplotypeEvent>& events) const {
  const int64_t refLen = static_cast<int64_t>(ref.len), hapLen = static_cast<int64_t>(len);
  const int32_t refStart = ref.loc.start;
  int64_t refPos = static_cast<int64_t>(loc.start) - refStart;
  int64_t hapPos = 0;
  const size_t count = cigar.size();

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

  for (size_t i = 0; i < count; ++i) {
    const uint32_t code = cigarElementCode(cigar[i]);
    const int64_t n = cigarElementLength(cigar[i]);
    switch (code) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        for (int64_t k = 0; k < n; ++k) {
          const int64_t r = refPos + k, h = hapPos + k;
          if (!nucleotideAt(ref.bases, refLen, r) || !nucleotideAt(bases, hapLen, h)) continue;
          if (ref.bases[r] != bases[h]) add(HaplotypeEvent::SNP, refStart + r, refStart + r + 1, h, 1);
        }
        refPos += n;
        hapPos += n;
        break;
      case BAM_CINS:
        // An insertion at either end has no anchor on both sides: not an event.
        if (refPos > 0 && i != 0 && i + 1 != count && nucleotideAt(ref.bases, refLen, refPos - 1) &&
            allNucleotides(bases, hapLen, hapPos, n))
          add(HaplotypeEvent::INSERTION, refStart + refPos - 1, refStart + refPos, hapPos - 1, n + 1);
        hapPos += n;
        break;
      case BAM_CDEL:
        if (refPos > 0 && nucleotideAt(ref.bases, refLen, refPos - 1) &&
            allNucleotides(ref.bases, refLen, refPos, n))
          add(HaplotypeEvent::DELETION, refStart + refPos - 1, refStart + refPos + n, hapPos - 1, 1);
        refPos += n;
        break;
      case BAM_CSOFT_CLIP:
        hapPos += n;
        break;
      default:
        if (cigarConsumesReference(code)) refPos += n;
        if (cigarConsumesRead(code)) hapPos += n;
        break;
    }
  }
}

std::string Haplotype::toString(bool withScore) const {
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
