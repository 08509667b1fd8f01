/*
 * Cuts candidate haplotypes down to the stretch around their variant events. Trimmer::trim first
 * derives one window from the events of all haplotypes and the given ones, then hands each
 * haplotype to trimHaplotype, which walks its CIGAR and returns a new object or null. The window
 * is fixed before the first cut, so all results share one location and can be compared by their
 * bases. A cut that throws or gives null costs only that haplotype.
 */
#include "algo/assembly/trimmer.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include "algo/assembly/assembly_result.h"
#include "base/logging.h"

namespace {

Logger logger("Trimmer");

// Takes the contig from `like`; the bounds are computed in 64 bits and narrowed only here.
GenomeLoc span(const GenomeLoc& like, int64_t start, int64_t end) {
  GenomeLoc l = like;
  l.start = static_cast<int32_t>(start);
  l.end = static_cast<int32_t>(end);
  return l;
}

}  // namespace

// Walks the CIGAR once, shortening the elements that cross a window edge and noting the base
// offset at each edge. With h starting at 100, CIGAR 10M2D10M and window [105, 118), a is 5 and b
// is 18: the cut is 5M2D6M and the bases are [5, 16), 11 in all.
Haplotype* trimHaplotype(const Haplotype& h, int32_t start, int32_t end, const GenomeLoc& loc) {
  const int64_t a = static_cast<int64_t>(start) - h.loc.start;
  const int64_t b = static_cast<int64_t>(end) - h.loc.start;
  if (h.cigar.empty() || b < 1) throw std::runtime_error("aln_start < 0 || aln_end < 0");
  Cigar cut;
  // -1 marks an edge no match or deletion has reached; a window that sticks out of the haplotype
  // on either side leaves one at -1 and ends in the throw below.
  int64_t alnStart = -1, alnEnd = -1;
  // Reference positions relative to the haplotype's start; base offsets.
  for (CigarCursor c = h.cigar.cursor(); !c.done() && c.ref() < b; c.next()) {
    const int64_t refPos = c.ref(), basePos = c.read(), n = c.length();
    switch (c.kind()) {
      case kCigarMatch:
      case kCigarDeletion: {
        const int64_t opEnd = c.refEnd();
        const bool del = c.kind() == kCigarDeletion;
        if (a < opEnd) {
          const int64_t cutLeft = std::max<int64_t>(a - refPos, 0);
          const int64_t cutRight = std::max<int64_t>(opEnd - b, 0);
          cut.append(static_cast<int32_t>(n - cutLeft - cutRight), c.op());
          // Holds only for the element covering the edge. A deletion consumes no bases, so an edge
          // inside it maps to the base offset where it stands.
          if (refPos + cutLeft == a) alnStart = del ? basePos : basePos + cutLeft;
          if (opEnd - cutRight == b) alnEnd = del ? basePos : basePos + n - cutRight;
        }
        break;
      }
      // An insertion exactly at the window's end is left out, since the loop stops once the
      // reference offset reaches b.
      case kCigarInsertion:
        // Kept whole, never merged: an insertion at the window's start must
        // show as the first element.
        if (refPos >= a) cut.push_back(h.cigar[size_t(c.index())]);
        break;
      default:
        throw std::runtime_error("Unsupported cigar operator in trimCigar");
    }
  }
  if (alnStart < 0 || alnEnd < 0) throw std::runtime_error("aln_start < 0 || aln_end < 0");
  auto indel = [](CigarElement e) {
    uint32_t c = cigarElementCode(e);
    return c == BAM_CINS || c == BAM_CDEL;
  };
  if (cut.empty() || indel(cut.front()) || indel(cut.back())) return nullptr;
  auto t = std::make_unique<Haplotype>();
  t->len = static_cast<uint64_t>(alnEnd - alnStart);
  t->ownBases(copyBases(h.bases + alnStart, t->len));
  t->loc = loc;
  t->isRef = h.isRef;
  t->score = h.score;
  t->cigar = std::move(cut);
  return t.release();
}

void Trimmer::trim(const GenomeLoc& active, int32_t maxExtension, const Haplotype& ref,
                   const std::vector<Haplotype*>& haplotypes,
                   const std::vector<HaplotypeEvent>& givenEvents, GenomeLoc& trimmedRegion,
                   GenomeLoc& extendedTrimmedRegion, std::vector<Haplotype*>& out, bool gvcf,
                   FILE* debug) const {
  std::vector<HaplotypeEvent> events = givenEvents;
  for (const Haplotype* h : haplotypes) {
    try {
      h->computeEvents(ref, events);
    } catch (const std::exception& e) {
      if (debug) logger.log(LOG_ERROR, "%s", e.what());
    }
  }
  // Tests all events, not just those touching the active region: if none touches it, the span
  // below stays the whole active region with SNP padding.
  if (events.empty()) return;

  const int64_t refStart = ref.loc.start, refEnd = ref.loc.end;
  const int64_t maxStart = std::max<int64_t>(std::max<int64_t>(int64_t{active.start} - regionExtension, 0), refStart);
  const int64_t maxEnd = std::min<int64_t>(int64_t{active.end} + regionExtension, refEnd);

  int64_t cs = active.start, ce = active.end;
  bool any = false, indel = false;
  for (const HaplotypeEvent& ev : events) {
    // Half-open overlap: an event ending exactly at active.start does not count.
    if (!(ev.start < active.end && ev.end > active.start)) continue;
    if (!any) {
      cs = ev.start;
      ce = ev.end;
      any = true;
    } else {
      cs = std::min<int64_t>(cs, ev.start);
      ce = std::max<int64_t>(ce, ev.end);
    }
    if (ev.type != HaplotypeEvent::SNP) indel = true;
  }
  const int32_t padding = indel ? paddingIfIndel : paddingIfSnpOnly;
  cs = std::max(cs, refStart);
  ce = std::min(ce, refEnd);

  // The reach limits the padding, not the events: with maxStart 975, an event starting at 960
  // keeps es at 960.
  const int64_t es = std::min(cs, std::max(std::max<int64_t>(cs - padding, 0), maxStart));
  const int64_t ee = std::max(ce, std::min(maxEnd, ce + padding));

  int64_t ts = gvcf ? cs : es, te = gvcf ? ce : ee;
  ts = std::max<int64_t>(ts, active.start);
  te = std::min<int64_t>(te, active.end);

  // The larger shortfall widens both sides. For active [1000, 1200) and one SNP at [1010, 1011),
  // the padded span is [990, 1031); without gvcf the trimmed region is [1000, 1031), ext is 10 and
  // the window becomes [990, 1041).
  int64_t ext = std::max<int64_t>({ee - te, ts - es, 0});
  ext = std::min<int64_t>(ext, maxExtension);
  const int64_t xs = std::max(std::max<int64_t>(ts - ext, 0), refStart);
  const int64_t xe = std::min(te + ext, refEnd);

  const GenomeLoc trimmed = span(active, ts, te);
  const GenomeLoc extended = span(active, xs, xe);

  // `kept` orders and deduplicates by raw pointer while `owned` holds the objects, so an exception
  // frees them.
  std::set<const Haplotype*, HaplotypeBasesLess> kept;
  std::vector<std::unique_ptr<Haplotype>> owned;
  for (const Haplotype* h : haplotypes) {
    try {
      std::unique_ptr<Haplotype> t(trimHaplotype(*h, static_cast<int32_t>(xs), static_cast<int32_t>(xe), extended));
      if (!t || kept.count(t.get())) continue;
      kept.insert(t.get());
      owned.push_back(std::move(t));
    } catch (const std::runtime_error& e) {
      if (debug) logger.log(LOG_ERROR, "%s", e.what());
    }
  }
  for (const Haplotype* h : kept) out.push_back(const_cast<Haplotype*>(h));
  for (auto& o : owned) o.release();

  if (debug && out.size() >= 2) {
    fputs("after trimm :\n", debug);
    fprintf(debug, "callableSpan : %s\n", locationText(span(active, cs, ce)).c_str());
    fprintf(debug, "padding      : %d\n", padding);
    fprintf(debug, "maxSpan      : %s\n", locationText(span(active, maxStart, maxEnd)).c_str());
    fprintf(debug, "extendedSpan : %s\n", locationText(span(active, es, ee)).c_str());
    fprintf(debug, "active region %s\n", locationText(trimmed).c_str());
    fprintf(debug, "extened active region %s\n", locationText(extended).c_str());
    Haplotype cutRef(ref.bases + (xs - refStart), static_cast<uint64_t>(xe - xs));
    cutRef.loc = extended;
    cutRef.isRef = true;
    cutRef.cigar.append(static_cast<int32_t>(xe - xs), BAM_CMATCH);
    fputs("refHaplotype : ", debug);
    dumpHaplotype(debug, cutRef, ref, false);
    fputc('\n', debug);
    for (size_t i = 0; i < out.size(); ++i) {
      fprintf(debug, "%d : ", static_cast<int>(i));
      dumpHaplotype(debug, *out[i], ref, false);
      fputc('\n', debug);
    }
  }
  // Set even when every haplotype was dropped.
  trimmedRegion = trimmed;
  extendedTrimmedRegion = extended;
}
