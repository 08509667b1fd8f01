/*
 * Moves each read of a range from its original alignment to one that goes through its best-scoring
 * haplotype. The read is aligned to that haplotype, the result is combined with the haplotype's
 * own CIGAR to reach reference coordinates, and indels are then shifted left. A new read object
 * takes the place of the old one in the clip, while the bases and qualities stay where they were,
 * so the original reads must outlive the new ones.
 */
#include "algo/vcall/region/read_realign.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/align/cigar_ops.h"
#include "algo/align/smith_waterman.h"
#include "base/profile.h"
#include "readdata/reads/read.h"

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// A read as aligned to its best haplotype and carried onto the reference.
// Bases, qualities and name are borrowed from the replaced read, which the
// thread's cache keeps while the region is evaluated.
class RealignedRead : public Read {
 public:
  // Storage behind this read's `cigar` pointer; it must not grow once that pointer is set.
  std::vector<uint32_t> ops;
};

}  // namespace

// `owned` must already be as long as `clips`. A call writes only the elements of its own range,
// which lets disjoint ranges run at the same time.
void realignReadChunk(const std::vector<const Haplotype*>& haps,
                      const std::vector<double>& readHap, const Haplotype& refHap,
                      std::vector<ReadClip>& clips, std::vector<std::unique_ptr<Read>>& owned,
                      size_t first, size_t end, int debug,
                      double tieMargin) {
  PROFILE_SCOPE(timer, "realign");
  const size_t H = haps.size();
  SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SOFTCLIP);
  for (size_t i = first; i < end; ++i) {
    const double* row = readHap.data() + i * H;
    if (H == 0 || std::isnan(row[0])) continue;
    double best = kMinusInf;
    int b = -1;
    for (size_t h = 0; h < H; ++h)
      if (row[h] > best + (b < 0 ? 0 : tieMargin)) {
        best = row[h];
        b = int(h);
      }
    if (b < 0) continue;
    ReadClip& c = clips[i];
    Read* orig = c.read;
    const int32_t n = c.readEnd - c.readStart;
    const char* bases = orig->getBases() + c.readStart;
    const Haplotype& hap = *haps[size_t(b)];
    Cigar sw;
    SMITHWATERMAN::SWAlignmentResult res(&sw);
    aligner.align(res, hap.bases, int32_t(hap.len), bases, n, SMITHWATERMAN::kSWScores);
    if (res.alignmentOffset < 0) continue;
    Cigar projected;
    // projectCigar counts from the haplotype's first base; adding hap.loc.start makes it a
    // position on the contig.
    int32_t start = projectCigar(sw, hap.cigar, projected, res.alignmentOffset) + hap.loc.start;
    Cigar left;
    // The start is passed relative to refHap, whose bases are the reference sequence here.
    leftAlignCigarSequentially(projected, refHap.bases, int32_t(refHap.len), bases, n, start - refHap.loc.start,
                               0, left);
    if (debug & 16) {
      // Each step must keep every base of the read.
      const char* failed = sw.getReadLength() != n          ? "swCigar.getReadLength() == len"
                           : projected.getReadLength() != n ? "cigar1.getReadLength() == len"
                           : left.getReadLength() != n      ? "cigar2.getReadLength() == len"
                                                            : nullptr;
      if (failed)
        throw std::logic_error(std::string("Vorodazivu: realigned read ") + (orig->name ? orig->name : "") +
                               " at " + (hap.loc.contigName ? hap.loc.contigName : "") + ":" +
                               std::to_string(start + 1) + ": check failed: " + failed);
    }
    // Leading deletions move the start; the rest is the read's CIGAR.
    CigarCursor k = left.cursor(start);
    while (!k.done() && k.kind() == kCigarDeletion) k.next();
    start = int32_t(k.ref());
    auto rr = std::make_unique<RealignedRead>();
    const int64_t first = k.ref();
    for (; !k.done(); k.next()) rr->ops.push_back(uint32_t(left[size_t(k.index())]));
    // The reference bases passed since the new start, so deletions inside the read count and
    // insertions do not.
    const int32_t refLen = int32_t(k.ref() - first);
    rr->name = orig->name;
    // The new read begins at the clip's first base, which is why the clip's own range is reset to
    // 0 and n below.
    rr->bases = const_cast<char*>(bases);
    rr->quals = orig->getQuals() + c.readStart;
    rr->length = n;
    rr->mapq = orig->mapq;
    rr->extFlags = orig->extFlags;
    rr->flag = orig->flag;
    rr->tid = orig->tid;
    rr->pos = start;
    rr->end = start + refLen;
    rr->mateTid = orig->mateTid;
    rr->matePos = orig->matePos;
    rr->insertSize = orig->insertSize;
    rr->inputIndex = orig->inputIndex;
    rr->readGroup = orig->readGroup;
    rr->cigar = rr->ops.data();
    rr->cigarCount = int32_t(rr->ops.size());
    c.read = rr.get();
    c.readStart = 0;
    c.readEnd = n;
    c.refStart = uint32_t(rr->pos);
    c.refEnd = uint32_t(rr->end);
    // Moving the pointer leaves the object in place, so c.read stays valid for as long as `owned`
    // keeps it.
    owned[i] = std::move(rr);
  }
}
