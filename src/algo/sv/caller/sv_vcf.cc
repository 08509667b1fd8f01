#include "algo/sv/caller/sv_vcf.h"

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/error_format.h"
#include "readdata/reference/fasta_handle.h"

namespace {

#define SV_HEADER_COMMON                                                                               \
  "##fileformat=VCFv4.1\n"                                                                             \
  "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise " \
  "variants\">\n"                                                                                      \
  "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise " \
  "variants\">\n"                                                                                      \
  "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this " \
  "record\">\n"                                                                                        \
  "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"         \
  "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"              \
  "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT "    \
  "alleles\">\n"                                                                                       \
  "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"              \
  "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"                    \
  "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"               \
  "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"                           \
  "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"                                  \
  "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles\">\n" \
  "##FILTER=<ID=q30,Description=\"Quality below 30\">\n"

#define SV_ALT(id, text) "##ALT=<ID=" id ",Description=\"" text "\">\n"
#define SV_COLUMNS "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"

constexpr int32_t kNoDistance = 2147483647;

std::string secondSample(const SvVcfSink& sink, const char* text) {
  return sink.twoSample ? text : "";
}

}  // namespace

const char* const svHeaderBreakends =
    SV_HEADER_COMMON SV_ALT("BND", "Breakend") SV_ALT("INS", "Insertion") SV_ALT("INV", "Inversion")
        SV_ALT("DUP", "Duplication") SV_ALT("DEL", "Deletion") SV_ALT("FUS", "Fusion") SV_COLUMNS;
const char* const svHeaderSymbolic =
    SV_HEADER_COMMON SV_ALT("INV", "Inversion") SV_ALT("DUP", "Duplication") SV_ALT("DEL", "Deletion")
        SV_ALT("INS", "Insertion") SV_ALT("BND", "Breakend") SV_ALT("FUS", "Fusion") SV_COLUMNS;

void writeSvHeader(SvVcfSink& sink, int32_t synMode, const std::string& tumor,
                   const std::string& normal) {
  const char* tmpl = synMode != 0 ? svHeaderSymbolic : svHeaderBreakends;
  sink.twoSample = !normal.empty();
  if (sink.twoSample)
    sink.put(format_text("%s\t%s\t%s\n", tmpl, tumor.c_str(), normal.c_str()));
  else
    sink.put(format_text("%s\t%s\n", tmpl, tumor.c_str()));
}

int32_t svQual(double score) { return static_cast<int32_t>(score + 0.5); }

std::string svFilter(int32_t qual, double threshold) {
  const int32_t t = static_cast<int32_t>(threshold + 0.5);
  return qual >= t ? std::string("PASS") : format_text("q%d", t);
}

void writeImpreciseRecord(SvVcfSink& sink, const char* type, const std::string& contig, int32_t a,
                          int32_t b, SvCounters& counters, char refBase) {
  const int32_t lo = std::min(a, b);
  const int32_t hi = std::max(a, b);
  const int32_t end = hi + 1;
  if (!sink.impreciseWritten.emplace(contig, lo, end, type).second) return;
  fetchReferenceBase(sink.reference, contig, lo, refBase);
  sink.put(format_text(
      "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d"
      "\tGT\t./.%s\n",
      contig.c_str(), lo, refBase, type, 100, -100, 100, type, end - lo, -100, 100, end,
      secondSample(sink, "\t./.").c_str()));
  ++counters.sv;
}

void writeInversionCandidates(const std::vector<JunctionCandidate>& candidates, SvVcfSink& sink,
                              const char* type, SvCounters& counters, int32_t minSize, int32_t maxSize) {
  for (const JunctionCandidate& c : candidates) {
    const int32_t lo = std::min(c.pos, c.pos2);
    const int32_t hi = std::max(c.pos, c.pos2);
    const int64_t size = static_cast<int64_t>(hi) - lo + 1;
    if (minSize <= size && size <= maxSize) writeImpreciseRecord(sink, type, c.contig, lo, hi, counters, c.refBase);
  }
}

void writeDelDupCandidates(const std::vector<JunctionCandidate>& candidates, SvVcfSink& sink,
                           SvCounters& counters, int32_t minSize, int32_t maxSize) {
  for (const JunctionCandidate& c : candidates) {
    int32_t a = c.pos;
    int32_t b = c.pos2;
    if (c.orientation == 1) std::swap(a, b);
    const int32_t start = a - c.junction + 1;
    const int64_t size = std::llabs(static_cast<int64_t>(start) - b);
    if (minSize <= size && size <= maxSize)
      writeImpreciseRecord(sink, a > b ? "DEL" : "DUP", c.contig, std::min(start, b),
                           std::max(start, b) - 1, counters, c.refBase);
  }
}

void writeImpreciseSpan(SvVcfSink& sink, const char* typeIfLarger, const char* typeOtherwise,
                        const std::string& contig, int32_t first, int32_t second, int32_t offset,
                        SvCounters& counters, int32_t minSize, int32_t maxSize, char refBase) {
  const int32_t start = second - offset + 1;
  const int64_t size = std::llabs(static_cast<int64_t>(start) - first);
  if (size < minSize || size > maxSize) return;
  writeImpreciseRecord(sink, second > first ? typeIfLarger : typeOtherwise, contig, std::min(start, first),
                       std::max(start, first) - 1, counters, refBase);
}

std::pair<std::string, std::string> breakendAlts(const BreakendEnd& a, const BreakendEnd& b,
                                                 bool aLeftClipped, bool bRightClipped) {
  const char b1 = bRightClipped ? ']' : '[';
  std::string altA = aLeftClipped
                         ? format_text("%c%s:%d%c%s%c", b1, b.contig.c_str(), b.pos, b1, a.insertSeq.c_str(), a.base)
                         : format_text("%c%s%c%s:%d%c", a.base, a.insertSeq.c_str(), b1, b.contig.c_str(), b.pos, b1);
  const char b2 = aLeftClipped ? '[' : ']';
  std::string altB = bRightClipped
                         ? format_text("%c%s%c%s:%d%c", b.base, b.insertSeq.c_str(), b2, a.contig.c_str(), a.pos, b2)
                         : format_text("%c%s:%d%c%s%c", b2, a.contig.c_str(), a.pos, b2, b.insertSeq.c_str(), b.base);
  return {altA, altB};
}

void writeBreakendLines(SvVcfSink& sink, const BreakendEnd& a, const BreakendEnd& b,
                        bool aLeftClipped, bool bRightClipped, double score, double threshold,
                        SvCounters& counters) {
  auto [altA, altB] = breakendAlts(a, b, aLeftClipped, bRightClipped);
  const int32_t qual = svQual(score);
  const std::string filter = svFilter(qual, threshold);
  const int32_t n = counters.breakend++;
  const std::string idA = format_text("bnd%d_1", n);
  const std::string idB = format_text("bnd%d_2", n);
  const std::string extra = secondSample(sink, "\t./.:.,.");
  auto line = [&](const BreakendEnd& e, const std::string& id, const std::string& mate, const std::string& alt) {
    const std::string refReads = e.depth < 0 ? "." : std::to_string(std::max(0, e.depth - e.altCount));
    return format_text("%s\t%d\t%s\t%c\t%s\t%d\t%s\tSVTYPE=BND;MATEID=%s;SOMATIC\tGT:AD\t./.:%s,%d%s\n",
                       e.contig.c_str(), e.pos, id.c_str(), e.base, alt.c_str(), qual, filter.c_str(),
                       mate.c_str(), refReads.c_str(), e.altCount, extra.c_str());
  };
  sink.put(line(a, idA, idB, altA) + line(b, idB, idA, altB));
}

bool fetchReferenceBase(FASTAHandle* reference, const std::string& contig, int32_t pos, char& base) {
  if (!reference || pos < 1) return false;
  char b = 0;
  if (reference->fetch(contig.c_str(), static_cast<uint32_t>(pos - 1), static_cast<uint32_t>(pos), &b) < 1)
    return false;
  base = b;
  return true;
}

namespace {

double meanMapq(const PointMu& e) {
  return static_cast<double>(static_cast<uint32_t>(e.totalMapq)) /
         static_cast<double>(static_cast<uint32_t>(e.readCount));
}

}  // namespace

void emitBreakendPair(BreakendPair& pair, SvVcfSink& sink, int64_t distance, PMUGroups& groups,
                      const SVScoreModel& model, bool fullWeight, double threshold,
                      FASTAHandle* reference, SvCounters& counters) {
  BNDIndex& A = pair.first;
  BNDIndex& B = pair.second;
  PointMu& ea = *A.evidence;
  PointMu& eb = *B.evidence;
  deactivate(ea, groups);
  deactivate(eb, groups);
  const double m = std::min(meanMapq(ea), meanMapq(eb));
  const double r = static_cast<double>(std::min(ea.ref.size(), eb.ref.size()));
  const double k = static_cast<double>(std::min(A.matchLen, B.matchLen));
  const double s = A.contig == B.contig
                       ? static_cast<double>(std::llabs(static_cast<int64_t>(A.pos) - static_cast<int64_t>(B.pos)))
                       : static_cast<double>(kNoDistance);
  const double c = static_cast<double>(std::min(ea.readCount, eb.readCount));
  double score = model.term(0, m) + model.term(1, r) + model.term(2, k) + model.term(3, 0) +
                 model.term(4, 0) + model.term(5, -static_cast<double>(distance)) + model.term(6, -s) +
                 model.term(7, c) + model.term(8, A.offset) / (fullWeight ? 1.0 : 10.0);
  score = std::max(score, 0.0);

  BreakendEnd a{A.contig, static_cast<int32_t>(A.pos), A.insertSeq, 'N', ea.readCount, ea.depth};
  BreakendEnd b{B.contig, static_cast<int32_t>(B.pos), B.insertSeq, 'N', eb.readCount, eb.depth};
  if (!fetchReferenceBase(reference, a.contig, a.pos, a.base) && !ea.ref.empty())
    a.base = ea.side == 'L' ? ea.ref.front() : ea.ref.back();
  if (!fetchReferenceBase(reference, b.contig, b.pos, b.base) && !eb.ref.empty())
    b.base = eb.side == 'R' ? eb.ref.back() : eb.ref.front();
  writeBreakendLines(sink, a, b, ea.side == 'L', eb.side == 'R', score, threshold, counters);
}

int64_t distanceToConfirmedBreakend(const BNDIndex& mate, const ConfirmedBreakends& confirmed) {
  const bool left = mate.evidence && mate.evidence->side == 'L';
  const auto& sideMap = confirmed.sides[left ? 1 : 0];
  auto contig = sideMap.find(mate.contig);
  if (contig == sideMap.end()) return kNoDistance;
  const auto& positions = contig->second;
  if (left) {
    auto it = positions.lower_bound(mate.pos);
    if (it == positions.end()) return kNoDistance;
    return static_cast<int64_t>(it->first) - mate.pos;
  }
  auto it = positions.upper_bound(mate.pos);
  if (it == positions.begin()) return kNoDistance;
  --it;
  return static_cast<int64_t>(mate.pos) - it->first;
}

void emitBreakendPairsNearConfirmed(BreakendPairMap& pairs, const ConfirmedBreakends& confirmed,
                                    SvVcfSink& sink, int64_t limit, PMUGroups& groups,
                                    const SVScoreModel& model, double threshold, bool fullWeight,
                                    FASTAHandle* reference, SvCounters& counters) {
  for (auto& [contig, byKey] : pairs) {
    for (auto& [key, list] : byKey) {
      for (BreakendPair& pair : list) {
        if (!isActive(*pair.first.evidence, groups) || !isActive(*pair.second.evidence, groups)) continue;
        if (pair.first.pairSupport != 0) continue;
        int64_t d = distanceToConfirmedBreakend(pair.first, confirmed);
        if (d >= limit) d = distanceToConfirmedBreakend(pair.second, confirmed);
        if (d < limit)
          emitBreakendPair(pair, sink, d, groups, model, fullWeight, threshold, reference, counters);
      }
    }
  }
}

void writeInsertionRecord(SvVcfSink& sink, char altChar, const std::string& contig, int32_t pos,
                          char refBase, int32_t altCount1, double score, double threshold,
                          int32_t depth1, int32_t altCount2, int32_t depth2, SvCounters& counters) {
  const int32_t n = counters.insertion++;
  const int32_t qual = svQual(score);
  const int64_t alt = static_cast<int64_t>(altCount1) + altCount2;
  const int64_t refReads = std::max<int64_t>(0, static_cast<int64_t>(depth1) + depth2 - alt);
  sink.put(format_text("%s\t%d\t.\t%c\t%c<ctg%d>\t%d\t%s\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:%lld,%lld%s\n",
                       contig.c_str(), pos, refBase, altChar, n, qual, svFilter(qual, threshold).c_str(),
                       static_cast<long long>(refReads), static_cast<long long>(alt),
                       secondSample(sink, "\t./.:.,.").c_str()));
}

SVScoreModel SVScoreModel::standard() {
  SVScoreModel m;
  m.terms = {{{6, 40, 11.0 / 34.0},
              {20, 40, 0.1},
              {10, 20, 1.4},
              {0, 2, -15},
              {0, 10, 3.2},
              {-600, 0, 1.0 / 60.0},
              {-1000, -500, 0.02},
              {5, 10, 0.2},
              {0, 20, -1.5},
              {20, 50, 1.0 / 3.0}}};
  return m;
}
