/*
 * Aligns the soft-clipped ends of reads to the reference and records the alleles they imply. At
 * each position the runs are grouped by shared prefix, each group is aligned once, and the alleles
 * found are added to the observations, weighted by the group's read count. Each group also leaves
 * a record of its reads and alleles, filed by position and side. Leading runs stay in reversed
 * text up to the alignment and are turned back before alleles are read off.
 */
#include <algorithm>
#include <stdexcept>

#include "algo/assembly/featuregraph/feature_graph.h"
#include "algo/align/smith_waterman.h"

namespace {

// Soft-clip groups must align almost without mismatches and gaps to count.
constexpr SMITHWATERMAN::SWScoreSet kSoftClipScores{25, -50, -110, -6};

struct Group {
  std::string text;
  std::vector<const Read*> reads;
};

std::vector<Group> groupRuns(const SoftClipRunMap& map) {
  std::vector<Group> groups;
  for (const auto& [run, reads] : map) {
    Group* into = nullptr;
    // A run can join only a longer group made before it: ACGT then ACG merge, ACG then ACGT stay
    // apart.
    for (Group& g : groups)
      if (g.text.size() > run.size() && g.text.compare(0, run.size(), run) == 0) {
        into = &g;
        break;
      }
    if (into)
      into->reads.insert(into->reads.end(), reads.begin(), reads.end());
    else
      groups.push_back(Group{run, reads});
  }
  return groups;
}

// Aligns one group and adds its alleles; `leading` groups hold reversed
// text and are aligned against the reversed reference before slot i.
void extendGroup(const Group& g, bool leading, uint32_t start, uint32_t end, uint32_t i,
                 const std::string& ref, const std::string& refReversed, int32_t threshold,
                 std::vector<Feature>& observations, SoftClipExtension& rec) {
  const uint32_t n = end - start, s = start + i;
  // Reversed offset n - i is the base just left of slot i: with n 10 and i 4, offset 6 is ref[3],
  // and 4 bases remain.
  const char* refPart = leading ? refReversed.data() + (n - i) : ref.data() + i;
  const int32_t refLen = static_cast<int32_t>(leading ? i : n - i);
  Cigar cigar;
  SMITHWATERMAN::SWAlignmentResult result(&cigar);
  SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath sw(SMITHWATERMAN::LEADING_AS_GAPS);
  sw.align(result, refPart, refLen, g.text.data(), static_cast<int32_t>(g.text.size()), kSoftClipScores);
  if (cigar.empty() ||
      static_cast<int64_t>(result.score) < static_cast<int64_t>(threshold) * static_cast<int64_t>(g.text.size()))
    return;

  const int32_t weight = static_cast<int32_t>(g.reads.size());
  std::string clip = g.text;
  if (leading) std::reverse(clip.begin(), clip.end());
  size_t next = 0;  // clip bases are consumed from the left
  // A leading alignment must end at s, so it starts its reference length earlier: s 104 with 5
  // reference bases gives 99.
  int64_t w = leading ? static_cast<int64_t>(s) - cigar.getReferenceLength() : s;
  int64_t j = -1;
  std::string text;
  auto emit = [&] {
    if (j < 0) return;
    observations[j - start].addAllele(text, weight);
    rec.generated.emplace_back(static_cast<int32_t>(j), text);
  };
  for (size_t k = 0; k < cigar.size(); ++k) {
    CigarElement e = leading ? cigar[cigar.size() - 1 - k] : cigar[k];
    const uint32_t code = cigarElementCode(e);
    const int64_t len = cigarElementLength(e);
    if (code == BAM_CINS) {
      if (j < 0) {
        // An insertion that comes first is anchored on the reference base before it; at the region
        // start there is none, so the inserted bases stand alone.
        if (static_cast<int64_t>(start) < w) {
          j = w - 1;
          text.assign(1, ref[j - start]);
        } else {
          text.clear();
          j = w;
        }
      }
      text.append(clip, next, len);
      next += len;
    } else if (code == BAM_CMATCH || code == BAM_CDEL) {
      // Each reference position closes the open allele and starts its own, empty when deleted:
      // 2M1D1M with ACG from 100 gives A, C, empty, G at 100 to 103.
      for (int64_t p = w; p < w + len; ++p) {
        emit();
        text.clear();
        if (code == BAM_CMATCH) text += clip[next++];
        j = p;
      }
      w += len;
    } else {
      throw std::runtime_error("invalid cigar op ");
    }
  }
  // The last allele has no following position to close it.
  emit();
  if (leading && w != static_cast<int64_t>(s)) throw std::runtime_error("pos != s + i");
}

}  // namespace

void extendSoftClips(uint32_t start, uint32_t end, const char* refBases,
                     const std::vector<SoftClipRuns>& runs, std::vector<Feature>& observations,
                     std::vector<SoftClipExtensions>& extensions, int32_t threshold) {
  extensions.clear();
  if (start >= end) return;
  const uint32_t n = end - start;
  extensions.resize(n);
  const std::string ref(refBases, n);
  const std::string refReversed(ref.rbegin(), ref.rend());
  for (uint32_t i = 0; i < n && i < runs.size(); ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool leading = side == 0;
      const SoftClipRunMap& map = leading ? runs[i].leading : runs[i].trailing;
      if (map.empty()) continue;
      std::vector<SoftClipExtension>& list = leading ? extensions[i].leading : extensions[i].trailing;
      for (Group& g : groupRuns(map)) {
        SoftClipExtension rec;
        rec.sequence = g.text;
        rec.reads = g.reads;
        std::sort(rec.reads.begin(), rec.reads.end());
        // A leading run at the region's first position has no reference to
        // align to; the collection never files one there.
        if (!(leading && i == 0))
          extendGroup(g, leading, start, end, i, ref, refReversed, threshold, observations, rec);
        // Filed even when the alignment was rejected; the record then names its reads but has no
        // alleles.
        list.push_back(std::move(rec));
      }
    }
  }
}
