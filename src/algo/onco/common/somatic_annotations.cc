/*
 * Turns the per-read allele likelihoods of one event into the sample and site values of a record.
 * annotateSamples drives it: for the tumour, then the normal if there is one, helpers rescan the
 * clips, keep those marked CLIP_ANNOTATE that belong to the sample and have a usable row, sort
 * them into REF or ALT and write the tallies to the record, while TNCallInfo keeps what later
 * steps need. The registered annotator classes supply only the header lines, so the keys in their
 * tables must match the strings used by the writers. The last step of annotateSamples alters the
 * shared likelihoods and ALT list, so no count may follow it.
 */
#include "algo/onco/common/somatic_annotations.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <map>

#include "algo/onco/common/clip_status.h"
#include "algo/onco/common/offset_stats.h"
#include "algo/vcall/core/annotator.h"
#include "algo/vcall/core/call_fields.h"
#include "base/message.h"
#include "base/rank_sum.h"
#include "readdata/reads/read.h"

namespace {

// The six classes declare header lines only: the values come from
// annotateSamples, which sees the event's likelihoods and read marks.
#define SOMATIC_ANNOTATOR(Name)                                              \
  class Name : public Annotator {                                            \
   public:                                                                   \
    using Annotator::Annotator;                                              \
    void annotate(VCFRecord&, AnnotationContext&) const override {}          \
    static AnnotationRawData* rawDataFor(const char*) { return nullptr; }    \
  };
SOMATIC_ANNOTATOR(PositionInReadAnnotator)
SOMATIC_ANNOTATOR(OxoGReadCountsAnnotator)
SOMATIC_ANNOTATOR(RankSumPerSampleAnnotator)
SOMATIC_ANNOTATOR(BaseQualSumPerAlleleAnnotator)
SOMATIC_ANNOTATOR(DepthPerAlleleAnnotator)
SOMATIC_ANNOTATOR(TandemRepeatAnnotator)
#undef SOMATIC_ANNOTATOR

const AnnotationDef kPositionInRead[] = {
    {1, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {1, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {1, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and "
     "the variant\""},
    {1, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
// The first field tells site keys (1, written with the addInfo calls or setFlag) from per-sample
// keys (2, written with addFormat). The row of nulls ends the table.
const AnnotationDef kOxoG[] = {
    {2, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {2, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {2, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {2, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {2, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationDef kRankSums[] = {
    {2, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {2, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {2, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {2, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {2, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {2, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationDef kQualSum[] = {
    {2, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
// Only the terminator: this class declares no header line, although annotateSamples writes AD for
// each sample it handles.
const AnnotationDef kDepth[] = {{0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationDef kTandemRepeat[] = {
    {1, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// In this order: a later registration of a name replaces an earlier one.
TemplateAnnotatorBuilder<PositionInReadAnnotator> positionInReadBuilder(kPositionInRead);
TemplateAnnotatorBuilder<OxoGReadCountsAnnotator> oxoGBuilder(kOxoG);
TemplateAnnotatorBuilder<RankSumPerSampleAnnotator> rankSumBuilder(kRankSums);
TemplateAnnotatorBuilder<BaseQualSumPerAlleleAnnotator> qualSumBuilder(kQualSum);
TemplateAnnotatorBuilder<DepthPerAlleleAnnotator> depthBuilder(kDepth);
TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeat);

// Values closer than this count as tied when best and second are ranked. It is far below
// kInformativeMargin, so it settles which index wins a near tie, not whether a read is
// informative.
constexpr double kTolerance = 1e-6;

// Debug output only: engines may set it while others read it.
std::atomic<bool> sampleDebug{false};

// A null name must not reach the %s of the debug lines.
const char* nameOf(const Read& r) { return r.name ? r.name : ""; }

// This is also the row stride of the likelihood table. It depends on the size of the ALT list and
// not on the allele lengths, so setting a length to 0 leaves the rows where they are.
size_t alleleCount(const SomaticAnnotationInput& in) { return in.alts->size() + 1; }

const double* rowOf(const SomaticAnnotationInput& in, size_t clip) {
  return in.likelihoods->data() + clip * alleleCount(in);
}

// Conditions shared by every count: a used row marked for annotation, of
// the sample.
bool annotatedOf(const SomaticAnnotationInput& in, size_t i, const SomaticSample& s) {
  // The REF value stands for the whole row: a NaN there means the clip takes no part.
  // annotateSamples uses the same mark at its end to exclude clips for later steps.
  return !std::isnan(rowOf(in, i)[0]) && ((*in.clipstatus)[i] & CLIP_ANNOTATE) &&
         readSample(*(*in.clips)[i].read) == s.id;
}

// The class of an informative read: 0 REF, 1 the record's ALT, -1 none
// (not informative, another ALT, or a tumour read of mapping quality 0
// or 255).
int informativeClass(const SomaticAnnotationInput& in, size_t i, const SomaticSample& s) {
  if (!annotatedOf(in, i, s)) return -1;
  const Read& r = *(*in.clips)[i].read;
  if (!s.normal && (r.mapq < 1 || r.mapq > 254)) return -1;
  const double* row = rowOf(in, i);
  // The best allele is sought among all ALTs of the event, not just REF and the record's ALT, so a
  // read torn between two ALTs is uninformative even when it clearly rejects REF.
  const auto [best, second] = bestAlleleIndex(row, int(alleleCount(in)), kTolerance);
  if (second < 0 || !(row[best] - row[second] > kInformativeMargin)) return -1;
  if (best == 0) return 0;
  if (best == in.altIndex + 1) return 1;
  return -1;
}

// The base quality of the read at the record's position: the read's offset
// there, 0 when the position is at or before the read's start.
bool qualityAt(const Read& r, uint32_t p, int& quality) {
  // The read's end is exclusive, so a position equal to it is not covered. The comparison is done
  // in 64 bits because the position is unsigned.
  if (!(int64_t(p) < int64_t(r.end))) return false;
  int soff = 0, eoff = 0;
  if (!r.getAlignment(int32_t(p), r.end, soff, eoff)) return false;
  const int offset = int64_t(p) <= int64_t(r.pos) ? 0 : soff;
  if (offset < 0 || offset >= r.length || !r.quals) return false;
  quality = r.quals[offset];
  return true;
}

struct SampleCounts {
  int refQual = 0, altQual = 0, refDepth = 0, altDepth = 0;
};

// The two passes apply different rules. Quality sums need an informative class and a base quality
// at the position; depths compare only REF with the record's ALT and apply no mapping quality
// limit. With REF -5, the record's ALT -1 and another ALT -1.1, the best two differ by 0.1, so the
// read adds nothing to QSS, yet -1 beats -5 by 4 and it counts in the ALT depth.
SampleCounts qualSumsAndDepths(const SomaticAnnotationInput& in, const SomaticSample& s) {
  SampleCounts c;
  const size_t n = in.clips->size();
  for (size_t i = 0; i < n; ++i) {
    const int cls = informativeClass(in, i, s);
    int q = 0;
    if (cls < 0 || !qualityAt(*(*in.clips)[i].read, in.pos, q)) continue;
    (cls == 0 ? c.refQual : c.altQual) += q;
    if (cls == 1 && sampleDebug.load(std::memory_order_relaxed))
      print_message("QSS alt : %s %d\n", nameOf(*(*in.clips)[i].read), q);
  }
  const bool debug = sampleDebug.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    if (!annotatedOf(in, i, s)) continue;
    const double* row = rowOf(in, i);
    // A difference within the margin in either direction adds to neither depth, so the two depths
    // can sum to less than the number of annotated reads.
    const double r = row[0], a = row[in.altIndex + 1];
    if (r - a > kInformativeMargin) ++c.refDepth;
    if (a - r > kInformativeMargin) {
      ++c.altDepth;
      if (debug) print_message("AD alt for %s : R%d %s \n", s.name, int(i), nameOf(*(*in.clips)[i].read));
    }
  }
  return c;
}

// Offset of the read's base at p inside its fragment window, -1 when p is
// not covered; a deletion gives the offset of the base before it.
int offsetInFragment(const Read& r, uint32_t p) {
  unsigned lo = 0, hi = UINT_MAX;
  clipWindowToInsert(r, lo, hi);
  // An empty window leaves no bases to look at, so the position counts as not covered.
  if (lo >= hi) return -1;
  ReadBlockIter it;
  r.initBlocks(it, lo, std::min(hi, unsigned(INT_MAX)), 1 | 4);
  while (r.nextBlock(it)) {
    // Blocks come in reference order, so once one starts past the position no later block can
    // cover it.
    if (int64_t(it.refBegin) > int64_t(p)) return -1;
    if (int64_t(it.refEnd) > int64_t(p)) {
      // A block without read bases is a deletion. If it precedes the first read base, the result
      // is -1, the same as not covered.
      if (it.readEnd == it.readBegin) return it.readBegin - 1;
      return it.readBegin + int(int64_t(p) - it.refBegin);
    }
  }
  return -1;
}

void positionInRead(const SomaticAnnotationInput& in, VCFRecord& record, TNCallInfo& info) {
  std::vector<uint64_t> left, right;
  const int recordEnd = int(in.pos) + in.ref.len;
  for (size_t i = 0; i < in.clips->size(); ++i) {
    if (!annotatedOf(in, i, in.tumor)) continue;
    const Read& r = *(*in.clips)[i].read;
    if (r.mapq < 1 || r.mapq > 254) continue;
    const double* row = rowOf(in, i);
    const auto [best, second] = bestAlleleIndex(row, int(alleleCount(in)), kTolerance);
    // Unlike informativeClass, this accepts a read whose best allele is any ALT of the event, not
    // just the record's.
    if (second < 0 || !(row[best] - row[second] > kInformativeMargin) || best == 0) continue;
    int s = 0, e = 0;
    if (!r.getAlignment(int32_t(in.pos), recordEnd, s, e)) continue;
    const bool debug = sampleDebug.load(std::memory_order_relaxed);
    // Both distances are taken from the read base at the record's start. In a read of 100 bases
    // with the variant at offset 30, left is 30 and right is 69.
    if (s >= 0) {
      left.push_back(uint64_t(s));
      if (debug) print_message("LEFT_PIR add read %s value %d\n", nameOf(r), s);
    }
    if (r.length - 1 - s >= 0) {
      right.push_back(uint64_t(r.length - 1 - s));
      if (debug) print_message("RIGHT_PIR add read %s value %d\n", nameOf(r), r.length - 1 - s);
    }
  }
  // With no offsets the keys are left out of the record and the fields of info keep their previous
  // values, -1 by default.
  if (!left.empty()) {
    medianAndMad(left, info.leftMedian, info.leftMad);
    record.addInfoFloat("MEDIAN_LEFT_OFFSET", info.leftMedian);
    record.addInfoFloat("MAD_LEFT_OFFSET", info.leftMad);
  }
  if (!right.empty()) {
    medianAndMad(right, info.rightMedian, info.rightMad);
    record.addInfoFloat("MEDIAN_RIGHT_OFFSET", info.rightMedian);
    record.addInfoFloat("MAD_RIGHT_OFFSET", info.rightMad);
  }
}

}  // namespace

void printClipDebug(const char* prefix, size_t index, const ReadClip& clip, char side, bool endLine) {
  std::string cigar;
  clip.read->getCigarString(cigar);
  print_message("%sR%d %s\t%u\t%d\t%s", prefix, int(index), nameOf(*clip.read), clip.refStart + 1,
                clip.readEnd - clip.readStart, cigar.c_str());
  if (side) print_message("\t%c", side);
  if (endLine) print_message("\n");
}

// Relaxed order is enough because the flag guards no other data; another thread may merely start
// printing a little later.
void enableSampleAnnotationDebug() { sampleDebug.store(true, std::memory_order_relaxed); }

// On a tie the lower index wins, so REF is preferred. For -1, -1, -5 the result is best 0 and
// second 1; for -3, -1, -2 index 1 displaces 0, then index 2 replaces 0 as second.
std::pair<int, int> bestAlleleIndex(const double* row, int count, double tolerance) {
  int best = 0, second = -1;
  for (int a = 1; a < count; ++a) {
    if (row[a] > row[best] + tolerance) {
      second = best;
      best = a;
    } else if (second < 0 || row[a] > row[second] + tolerance) {
      second = a;
    }
  }
  return {best, second};
}

// Trying the lengths in ascending order makes the first hit the shortest unit. ATATAT fails at 1
// and gives 2, while ATA gives 3 because 2 exceeds n / 2 and does not divide it.
int smallestRepeatUnit(const char* s, int n) {
  for (int i = 1; i <= n / 2; ++i) {
    if (n % i) continue;
    bool repeats = true;
    for (int j = 0; j < n - i && repeats; ++j) repeats = s[j] == s[j + i];
    if (repeats) return i;
  }
  return n;
}

// Takes the unit from the longer allele without its anchor, then counts its copies in REF and ALT,
// continuing into the haplotype. Inserting AT after C where the haplotype goes on ATATG gives REF
// C, ALT CAT, unit AT, and counts 2 and 3. Alleles of equal length are no indel and return the
// empty result.
TandemRepeat tandemRepeat(const Allele& ref, const Allele& alt, const char* hap, int hapLen, int k0) {
  TandemRepeat t;
  const int rL = ref.len, aL = alt.len;
  if (rL == aL) return t;
  const char* S = rL > aL ? ref.seq + 1 : alt.seq + 1;
  const int n = (rL > aL ? rL : aL) - 1;
  const int u = smallestRepeatUnit(S, n);
  const std::string U(S, size_t(u));
  // Counts the bases after the anchor that follow the unit cyclically, including a partial last
  // copy.
  auto prefix = [&](const Allele& x) {
    const int m = x.len - 1;
    if (m <= 0 || x.seq[1] != U[0]) return 0;
    int j = 0;
    while (j < m && x.seq[1 + j] == U[size_t(j % u)]) ++j;
    return j;
  };
  // Counts haplotype bases from k0 on that continue the unit. The phase is the place within the
  // unit where the allele's own bases stopped, so a partial copy is carried on correctly.
  auto extension = [&](int phase) {
    const int room = hapLen - k0;
    if (room <= 0) return 0;
    int j = 0;
    while (j < room && hap[k0 + j] == U[size_t((phase + j) % u)]) ++j;
    return j;
  };
  const int rl = rL - 1, al = aL - 1;
  const int cr = prefix(ref), ca = prefix(alt);
  // The haplotype from k0 on already contains REF's own bases, so adding the extension counts them
  // twice, and base takes them off again. For REF CATAT, ALT C and a haplotype continuing with
  // four copies of AT, base is 2, REF gives (4 + 8) / 2 - 2 = 4 and ALT gives (0 + 8) / 2 - 2 = 2.
  int base = 0, refCount = 0;
  if (cr == rl) {
    base = rl / u;
    refCount = (rl + extension(rl % u)) / u - base;
  } else {
    // REF has bases that break the repeat, so it cannot run on into the haplotype. Its count stays
    // 0 and no unit is reported.
    base = cr / u;
  }
  // ALT is extended only when all its bases after the anchor follow the unit; otherwise its run
  // ends inside the allele.
  const int altTotal = ca == al ? al + extension(al % u) : ca;
  const int altCount = altTotal / u - base;
  t.refCount = refCount;
  t.altCount = altCount;
  // A repeat is reported only if both alleles keep at least one whole copy. Callers test
  // unitLength, since the counts are filled either way.
  if (refCount != 0 && altCount != 0) {
    t.unitLength = u;
    t.unit = U;
  }
  return t;
}

double perSampleRankSumZ(const std::vector<double>& alt, const std::vector<double>& ref) {
  if (alt.empty() || ref.empty()) return std::numeric_limits<double>::quiet_NaN();
  // Groups equal values in ascending order as pairs of ALT and ref counts. ALT 30, 30 against ref
  // 20, 30 gives (0, 1) for 20 and (2, 1) for 30. A single group has no rank variance to divide
  // by, hence the early 0.
  std::map<double, std::pair<int32_t, int32_t>> groups;
  for (double v : alt) ++groups[v].first;
  for (double v : ref) ++groups[v].second;
  if (groups.size() == 1) return 0;  // all values equal
  RankSumTies ties;
  ties.reserve(groups.size());
  for (const auto& [value, counts] : groups) ties.push_back(counts);
  RankSumTest test;
  test.direction = -1;
  return test.rank_sum_z(int32_t(alt.size()), int32_t(ref.size()), ties);
}

void addOxoGCounts(const SomaticAnnotationInput& in, const SomaticSample& s, VCFRecord& record) {
  int refF1R2 = 0, refF2R1 = 0, altF1R2 = 0, altF2R1 = 0;
  for (size_t i = 0; i < in.clips->size(); ++i) {
    const int cls = informativeClass(in, i, s);
    if (cls < 0) continue;
    const uint32_t flag = (*in.clips)[i].read->flag;
    // Pair orientation means nothing for an unpaired read, so it is not counted.
    if (!(flag & 0x1)) continue;
    // True for a forward first read or a reverse second read; the two mates of an ordinary
    // inward-facing pair therefore fall in the same class.
    const bool f1r2 = ((flag & 0x10) != 0) != ((flag & 0x40) != 0);
    if (cls == 0)
      ++(f1r2 ? refF1R2 : refF2R1);
    else
      ++(f1r2 ? altF1R2 : altF2R1);
  }
  record.addFormat(s.name, "ALT_F1R2", "%d", altF1R2);
  record.addFormat(s.name, "ALT_F2R1", "%d", altF2R1);
  record.addFormat(s.name, "REF_F1R2", "%d", refF1R2);
  record.addFormat(s.name, "REF_F2R1", "%d", refF2R1);
  const int total = altF1R2 + altF2R1;
  const Allele* firstAlt = record.alts.empty() ? nullptr : &record.alts[0];
  // The fraction is defined only for a single-base substitution with at least one counted ALT
  // read, which also avoids dividing by zero; otherwise a dot is written. For reference C with 3
  // F2R1 and 1 F1R2 ALT reads it is 0.750.
  if (total > 0 && record.ref.len == 1 && firstAlt && firstAlt->len == 1) {
    // A and C references: the artefact reads are F2R1; G and T: F1R2.
    const bool acRef = (record.ref.seq[0] & ~0x02) == 'A';
    record.addFormat(s.name, "FOXOG", "%.3f", double(acRef ? altF2R1 : altF1R2) / total);
  } else {
    record.addFormat(s.name, "FOXOG", "%s", ".");
  }
}

void addRankSumsPerSample(const SomaticAnnotationInput& in, const SomaticSample& s, VCFRecord& record) {
  std::vector<double> baseQ[2], clipping[2], mq[2], readPos[2];
  int64_t endDistSum = 0, endDistCount = 0, neighbourSum = 0, neighbourCount = 0;
  for (size_t i = 0; i < in.clips->size(); ++i) {
    const int cls = informativeClass(in, i, s);
    if (cls < 0) continue;
    const ReadClip& c = (*in.clips)[i];
    const Read& r = *c.read;
    // Stored before the offset check, so a read that does not cover the position within its
    // fragment window still counts for clipping but not for the other lists.
    clipping[cls].push_back(double(r.length - (c.readEnd - c.readStart)));
    const int offset = offsetInFragment(r, in.pos);
    if (offset < 0 || offset >= r.length || !r.quals) continue;
    baseQ[cls].push_back(r.quals[offset]);
    mq[cls].push_back(r.mapq);
    // Distance to the nearer read end: in a read of 100 bases, offset 30 gives 30 and offset 70
    // gives 29.
    const int d = offset < r.length / 2 ? offset : r.length - 1 - offset;
    readPos[cls].push_back(d);
    endDistSum += d;
    ++endDistCount;
    if (cls == 1) {
      // The window is cut at the read's ends: offset 2 in a long read covers 0 to 7, which is 8
      // bases. The mean is therefore taken over bases and not over reads.
      const int from = std::max(offset - 5, 0), to = std::min(offset + 5, r.length - 1);
      for (int k = from; k <= to; ++k) neighbourSum += r.quals[k];
      neighbourCount += to - from + 1;
    }
  }
  auto put = [&](const char* key, double z) {
    // A NaN means that REF or ALT had no values, and the key is then left out for this sample.
    if (!std::isnan(z)) record.addFormat(s.name, key, "%.3f", z);
  };
  put("BaseQRankSumPS", perSampleRankSumZ(baseQ[1], baseQ[0]));
  put("ClippingRankSumPS", perSampleRankSumZ(clipping[1], clipping[0]));
  put("MQRankSumPS", perSampleRankSumZ(mq[1], mq[0]));
  put("ReadPosRankSumPS", perSampleRankSumZ(readPos[1], readPos[0]));
  if (endDistCount) put("ReadPosEndDistPS", double(endDistSum) / double(endDistCount));
  if (neighbourCount) put("NBQPS", double(neighbourSum) / double(neighbourCount));
}

void annotateSamples(const SomaticAnnotationInput& in, VCFRecord& record, TNCallInfo& info) {
  auto qssAndAd = [&](const SomaticSample& s) {
    const SampleCounts c = qualSumsAndDepths(in, s);
    record.addFormat(s.name, "QSS", "%d,%d", c.refQual, c.altQual);
    record.addFormat(s.name, "AD", "%d,%d", c.refDepth, c.altDepth);
    return c;
  };
  addOxoGCounts(in, in.tumor, record);
  qssAndAd(in.tumor);
  // The last argument is the haplotype index of the base after the anchor: with the record at 1005
  // and the haplotype starting at 1000, the anchor is at 5 and the argument is 6.
  const TandemRepeat t =
      tandemRepeat(in.ref, in.alt, in.refHap, in.refHapLen, int(int64_t(in.pos) - in.refHapStart + 1));
  if (t.unitLength) {
    record.addInfo("RU", "%s", t.unit.c_str());
    record.setFlag("STR", true);
    record.addInfo("RPA", "%d,%d", t.refCount, t.altCount);
  }
  info.repeatUnitLength = t.unitLength;
  info.repeatUnit = t.unit;
  info.refRepeatCount = t.refCount;
  info.altRepeatCount = t.altCount;
  if (in.perSampleRankSums) addRankSumsPerSample(in, in.tumor, record);
  // Without a normal sample, the normal fields of info are left untouched.
  if (in.normal.id != -1) {
    addOxoGCounts(in, in.normal, record);
    const SampleCounts c = qssAndAd(in.normal);
    info.normalAltQualSum = c.altQual;
    info.normalAltCount = c.altDepth;
    if (in.perSampleRankSums) addRankSumsPerSample(in, in.normal, record);
  }
  if (in.clusteredReadPosition) positionInRead(in, record, info);
  // Later steps see only the annotated reads and the record's ALT.
  const size_t A = alleleCount(in);
  for (size_t i = 0; i < in.clips->size(); ++i)
    if (!((*in.clipstatus)[i] & CLIP_ANNOTATE)) (*in.likelihoods)[i * A] = std::numeric_limits<double>::quiet_NaN();
  for (size_t j = 0; j < in.alts->size(); ++j)
    if (int(j) != in.altIndex) (*in.alts)[j].len = 0;
}
