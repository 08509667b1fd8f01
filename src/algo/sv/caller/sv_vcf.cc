/*
 * Turns structural-variant calls into VCF records and hands them to an SvVcfSink one at a time.
 * writeSvHeader has to come first, since it sets the sample names from which the records take
 * their columns. Deletion, duplication and inversion candidates are reduced to one interval and
 * end in writeImpreciseRecord, which drops repeats through the sink's set of written events.
 * Breakend pairs are scored from their two evidence records, which are consumed at that moment,
 * and become two lines naming each other. SvCounters and the activity flags carry over from call
 * to call, so the output depends on call order.
 */
#include "algo/sv/caller/sv_vcf.h"

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/error_format.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/stream/posix_io_handle.h"

namespace {

// Stands for "no confirmed breakend found" and for the span between different contigs. Negated, it
// lies far below the lower bounds of score terms 5 and 6 (-600 and -1000), so both then add 0.
constexpr int32_t kNoDistance = 2147483647;

[[noreturn]] void scratchError(const char* what, const std::string& path, const char* reason) {
  throw ComponentError(ErrorKind::output, "SV caller",
                       KORV_ERROR_MESSAGE("Failed to %s file %s: %s", what, path.c_str(), reason));
}

// The sample columns: the tumour's GT (and AD when given); the normal's
// values are never known, so they are written as missing.
void addSampleValues(VCFRecord& r, const SvVcfSink& sink, const std::string* ad) {
  const std::vector<std::string>& samples = sink.header.samples;
  if (samples.empty()) return;
  auto& tumor = r.format[samples[0]];
  tumor["GT"] = {"./."};
  if (!ad) return;
  tumor["AD"] = {*ad};
  if (samples.size() > 1) r.format[samples[1]] = {{"GT", {"./."}}, {"AD", {".,."}}};
}

// A record at the 1-based position with one REF base and one ALT text, both
// borrowed until the record is put. The SV line layout is fixed: INFO keys
// in the order written here, QUAL whole, REF as the reference gives it.
VCFRecord svRecord(const std::string& contig, int32_t pos, const char& base, const std::string& alt) {
  VCFRecord r;
  r.infoInOrderAdded = true;
  r.wholeQual = true;
  r.refAsGiven = true;
  r.chrom = contig;
  // The 1-based position becomes a 0-based half-open interval of one base: position 100 is stored
  // as 99 to 100.
  r.pos = pos - 1;
  r.end = pos;
  r.ref = Allele::view(&base, 1);
  r.alts.push_back(Allele::view(alt.c_str(), static_cast<int>(alt.size())));
  return r;
}

}  // namespace

SvVcfFile::SvVcfFile(const std::string& path) : path_(path) {
  POSIXIOHandle proto(-1, false);
  out_.reset(proto.open(path.c_str(), "w"));
  if (!out_) scratchError("open", path_, errno_text(errno).c_str());
}

// Defined here because the header only forward-declares IOHandle, and unique_ptr needs the
// complete type to delete it.
SvVcfFile::~SvVcfFile() = default;

void SvVcfFile::put(const VCFRecord& record) {
  record.write(out_.get(), header.samples);
  // The handle's error state is checked after each record, so a failed write stops the call at
  // that record.
  if (out_->error()) scratchError("write", path_, out_->error_string());
}

void SvVcfFile::headerSet() {
  header.write(out_.get());
  if (out_->error()) scratchError("write", path_, out_->error_string());
}

void SvVcfFile::close() {
  // Moving the handle out first makes a second close() do nothing and destroys the handle even
  // when the error below is thrown. After this, out_ is null, so put() must not follow.
  std::unique_ptr<IOHandle> out = std::move(out_);
  if (out && out->close() != 0) scratchError("close", path_, out->error_string());
}

void writeSvHeader(SvVcfSink& sink, int32_t synMode, const std::string& tumor,
                   const std::string& normal) {
  VCFHeader h;
  h.fileformat = "VCFv4.1";
  h.keepEntryOrder = true;
  h.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
  h.addInfo("CIEND", "2", "Integer", "\"Confidence interval around END for imprecise variants\"");
  h.addInfo("END", "1", "Integer", "\"End position of the variant described in this record\"");
  h.addInfo("IMPRECISE", "0", "Flag", "\"Imprecise structural variation\"");
  h.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
  h.addInfo("SVLEN", ".", "Integer", "\"Difference in length between REF and ALT alleles\"");
  h.addInfo("SOMATIC", "0", "Flag", "\"Somatic mutation in primary\"");
  h.addInfo("VAF", "1", "Float", "\"Variant Allele Frequency\"");
  h.addInfo("DPR", "1", "Float", "\"Avg Depth in Region (+/- 1bp)\"");
  h.addInfo("MATEID", "1", "String", "\"Breakend mate\"");
  h.addFormat("GT", "1", "String", "\"Genotype\"");
  h.addFormat("AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles\"");
  h.addEntry("FILTER", "q30", "Description", "\"Quality below 30\"", nullptr);
  static const char* const breakendAlts[][2] = {{"BND", "\"Breakend\""},     {"INS", "\"Insertion\""},
                                                {"INV", "\"Inversion\""},    {"DUP", "\"Duplication\""},
                                                {"DEL", "\"Deletion\""},     {"FUS", "\"Fusion\""}};
  static const char* const symbolicAlts[][2] = {{"INV", "\"Inversion\""},    {"DUP", "\"Duplication\""},
                                                {"DEL", "\"Deletion\""},     {"INS", "\"Insertion\""},
                                                {"BND", "\"Breakend\""},     {"FUS", "\"Fusion\""}};
  for (const auto& [id, description] : synMode != 0 ? symbolicAlts : breakendAlts)
    h.addEntry("ALT", id, "Description", description, nullptr);
  h.addSample(tumor.c_str());
  if (!normal.empty()) h.addSample(normal.c_str());
  // The header must be in the sink before headerSet(), because SvVcfFile writes it from there.
  sink.header = std::move(h);
  sink.headerSet();
}

// The cast cuts towards zero, so this rounds half up for scores from 0 upwards: 29.4 gives 29 and
// 29.5 gives 30.
int32_t svQual(double score) { return static_cast<int32_t>(score + 0.5); }

std::string svFilter(int32_t qual, double threshold) {
  // Rounded like QUAL, so that two whole numbers are compared. With a threshold of 29.6, t is 30
  // and a QUAL of 29 gets "q30".
  const int32_t t = static_cast<int32_t>(threshold + 0.5);
  return qual >= t ? std::string("PASS") : format_text("q%d", t);
}

void writeImpreciseRecord(SvVcfSink& sink, const char* type, const std::string& contig, int32_t a,
                          int32_t b, SvCounters& counters, char refBase) {
  const int32_t lo = std::min(a, b);
  const int32_t hi = std::max(a, b);
  const int32_t end = hi + 1;
  // Tested before anything is fetched or counted, so a repeat leaves the counter unchanged. The
  // key uses the sorted ends, which makes (200, 500) and (500, 200) the same event.
  if (!sink.impreciseWritten.emplace(contig, lo, end, type).second) return;
  fetchReferenceBase(sink.reference, contig, lo, refBase);
  // The record borrows this text and refBase, so both must stay alive until sink.put returns.
  const std::string alt = std::string("<") + type + ">";
  VCFRecord r = svRecord(contig, lo, refBase, alt);
  // With a = 500 and b = 200 the record's own interval ends at 500, while INFO END is 501 and
  // SVLEN is 301.
  r.end = end - 1;
  r.qual = 100;
  r.filter = "PASS";
  r.addInfo("CIPOS", "%d,%d", -100, 100);
  r.setFlag("IMPRECISE", true);
  r.addInfo("SVTYPE", "%s", type);
  r.addInfoInt("SVLEN", end - lo);
  r.setFlag("SOMATIC", true);
  r.addInfo("CIEND", "%d,%d", -100, 100);
  r.addInfoInt("END", end);
  addSampleValues(r, sink, nullptr);
  sink.put(r);
  ++counters.sv;
}

void writeInversionCandidates(const std::vector<JunctionCandidate>& candidates, SvVcfSink& sink,
                              const char* type, SvCounters& counters, int32_t minSize, int32_t maxSize) {
  for (const JunctionCandidate& c : candidates) {
    const int32_t lo = std::min(c.pos, c.pos2);
    const int32_t hi = std::max(c.pos, c.pos2);
    // Both ends count, so the size tested equals the SVLEN written: 200 to 500 is 301. The 64-bit
    // type keeps the addition from overflowing.
    const int64_t size = static_cast<int64_t>(hi) - lo + 1;
    if (minSize <= size && size <= maxSize) writeImpreciseRecord(sink, type, c.contig, lo, hi, counters, c.refBase);
  }
}

void writeDelDupCandidates(const std::vector<JunctionCandidate>& candidates, SvVcfSink& sink,
                           SvCounters& counters, int32_t minSize, int32_t maxSize) {
  for (const JunctionCandidate& c : candidates) {
    int32_t a = c.pos;
    int32_t b = c.pos2;
    // Orientation 1 swaps the breakpoints, so that the junction offset below is applied to pos2
    // instead of pos.
    if (c.orientation == 1) std::swap(a, b);
    // Moves a back by the junction offset. With a = 1000, b = 500 and junction = 100, start is 901
    // and the size 401. Since a > b this is a DEL over 500 to 900, written with END 901 and SVLEN
    // 401. The type comes from a and b as they were before the shift.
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
  // Same arithmetic as in writeDelDupCandidates, with second as the shifted end. For first = 500,
  // second = 1000 and offset = 50, start is 951 and the size 451; typeIfLarger is written with POS
  // 500 and END 951.
  const int32_t start = second - offset + 1;
  const int64_t size = std::llabs(static_cast<int64_t>(start) - first);
  if (size < minSize || size > maxSize) return;
  writeImpreciseRecord(sink, second > first ? typeIfLarger : typeOtherwise, contig, std::min(start, first),
                       std::max(start, first) - 1, counters, refBase);
}

std::pair<std::string, std::string> breakendAlts(const BreakendEnd& a, const BreakendEnd& b,
                                                 bool aLeftClipped, bool bRightClipped) {
  // The bracket in one end's ALT follows the clipping of the other end, while the end's own
  // clipping decides whether the mate is placed before or after its base. With neither flag set, a
  // at chr1:100 (base A, insert GG) and b at chr2:200 (base T, no insert) give "AGG[chr2:200[" and
  // "]chr1:100]T".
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
  // One number serves both lines, and both IDs are built before either is written because each
  // record names the other as its mate.
  const int32_t n = counters.breakend++;
  const std::string idA = format_text("bnd%d_1", n);
  const std::string idB = format_text("bnd%d_2", n);
  auto put = [&](const BreakendEnd& e, const std::string& id, const std::string& mate, const std::string& alt) {
    VCFRecord r = svRecord(e.contig, e.pos, e.base, alt);
    r.id = id;
    r.qual = qual;
    r.filter = filter;
    r.addInfo("SVTYPE", "%s", "BND");
    r.addInfo("MATEID", "%s", mate.c_str());
    r.setFlag("SOMATIC", true);
    // Reference reads are the depth less the supporting reads, held at 0 or above: depth 40 with
    // 12 supporting reads gives "28,12", an unknown depth ".,12".
    const std::string ad = (e.depth < 0 ? std::string(".") : std::to_string(std::max(0, e.depth - e.altCount))) +
                           "," + std::to_string(e.altCount);
    addSampleValues(r, sink, &ad);
    sink.put(r);
  };
  put(a, idA, idB, altA);
  put(b, idB, idA, altB);
}

bool fetchReferenceBase(FASTAHandle* reference, const std::string& contig, int32_t pos, char& base) {
  // A position below 1 would wrap round in the unsigned start coordinate.
  if (!reference || pos < 1) return false;
  char b = 0;
  if (reference->fetch(contig.c_str(), static_cast<uint32_t>(pos - 1), static_cast<uint32_t>(pos), &b) < 1)
    return false;
  // Assigned only after a successful fetch, so on failure the caller's own fallback base stays in
  // place.
  base = b;
  return true;
}

namespace {

// Needs a readCount above 0, as it is the divisor. A total of 300 over 10 reads gives 30.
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
  // Does not test whether the evidence is still active; that is up to the caller. Clearing a
  // grouped record retires its whole group, so later passes skip pairs built on any of its
  // members.
  deactivate(ea, groups);
  deactivate(eb, groups);
  // Mapping quality, aligned length, match length and read count are each taken from the weaker
  // end, so one strong end cannot carry a pair.
  const double m = std::min(meanMapq(ea), meanMapq(eb));
  const double r = static_cast<double>(std::min(ea.ref.size(), eb.ref.size()));
  const double k = static_cast<double>(std::min(A.matchLen, B.matchLen));
  const double s = A.contig == B.contig
                       ? static_cast<double>(std::llabs(static_cast<int64_t>(A.pos) - static_cast<int64_t>(B.pos)))
                       : static_cast<double>(kNoDistance);
  const double c = static_cast<double>(std::min(ea.readCount, eb.readCount));
  // Distances go in negated, so nearer scores higher. With m = 40, r = 40, k = 20, distance 0, s =
  // 700, c = 10 and offset 0 the terms give 11 + 2 + 14 + 10 + 6 + 1 = 44; on different contigs
  // the 6 is lost. Terms 3 and 4 add 0 for the input 0. A positive offset is a penalty: 5 costs
  // 7.5 at full weight, else 0.75.
  double score = model.term(0, m) + model.term(1, r) + model.term(2, k) + model.term(3, 0) +
                 model.term(4, 0) + model.term(5, -static_cast<double>(distance)) + model.term(6, -s) +
                 model.term(7, c) + model.term(8, A.offset) / (fullWeight ? 1.0 : 10.0);
  score = std::max(score, 0.0);

  BreakendEnd a{A.contig, static_cast<int32_t>(A.pos), A.insertSeq, 'N', ea.readCount, ea.depth};
  BreakendEnd b{B.contig, static_cast<int32_t>(B.pos), B.insertSeq, 'N', eb.readCount, eb.depth};
  // Without a reference base, the evidence base next to the breakpoint is used: the first aligned
  // base of left-clipped reads, the last of right-clipped ones. If that is empty too, 'N' remains.
  if (!fetchReferenceBase(reference, a.contig, a.pos, a.base) && !ea.ref.empty())
    a.base = ea.side == 'L' ? ea.ref.front() : ea.ref.back();
  if (!fetchReferenceBase(reference, b.contig, b.pos, b.base) && !eb.ref.empty())
    b.base = eb.side == 'R' ? eb.ref.back() : eb.ref.front();
  // The two flags ask opposite questions: whether a is left-clipped, but whether b is
  // right-clipped.
  writeBreakendLines(sink, a, b, ea.side == 'L', eb.side == 'R', score, threshold, counters);
}

int64_t distanceToConfirmedBreakend(const BNDIndex& mate, const ConfirmedBreakends& confirmed) {
  // An end without evidence counts as not left-clipped.
  const bool left = mate.evidence && mate.evidence->side == 'L';
  const auto& sideMap = confirmed.sides[left ? 1 : 0];
  auto contig = sideMap.find(mate.contig);
  if (contig == sideMap.end()) return kNoDistance;
  const auto& positions = contig->second;
  if (left) {
    // Finds the first position at or after the mate. With confirmed positions 100 and 250 and a
    // mate at 200, the distance is 50; an equal position gives 0.
    auto it = positions.lower_bound(mate.pos);
    if (it == positions.end()) return kNoDistance;
    return static_cast<int64_t>(it->first) - mate.pos;
  }
  // Steps back from the first position beyond the mate to the last one at or before it: for 100
  // and 250 and a mate at 200, that is 100, at distance 100.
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
        // Tested afresh for each pair, because writing one pair consumes its evidence and thereby
        // rules out later pairs that share a record or group with it.
        if (!isActive(*pair.first.evidence, groups) || !isActive(*pair.second.evidence, groups)) continue;
        if (pair.first.pairSupport != 0) continue;
        int64_t d = distanceToConfirmedBreakend(pair.first, confirmed);
        // The second end is looked up only when the first is not within the limit, so the score
        // uses the first end's distance even if the second is nearer. A distance equal to the
        // limit does not count.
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
  // Summed in 64 bits and held at 0 or above. Depths 30 and 28 with 8 and 6 supporting reads give
  // an AD of "44,14".
  const int64_t refReads = std::max<int64_t>(0, static_cast<int64_t>(depth1) + depth2 - alt);
  const std::string altText = format_text("%c<ctg%d>", altChar, n);
  VCFRecord r = svRecord(contig, pos, refBase, altText);
  r.qual = qual;
  r.filter = svFilter(qual, threshold);
  r.addInfo("SVTYPE", "%s", "INS");
  r.setFlag("SOMATIC", true);
  const std::string ad = std::to_string(refReads) + "," + std::to_string(alt);
  addSampleValues(r, sink, &ad);
  sink.put(r);
}

SVScoreModel SVScoreModel::standard() {
  SVScoreModel m;
  // The order matters, since emitBreakendPair picks terms 0 to 8 by index. A term reaches at most
  // slope * (hi - lo) in size: term 0 adds up to 11, and a mean mapping quality of 23 gives 17 *
  // 11 / 34 = 5.5. Terms 5 and 6 have negative ranges because they receive negated distances;
  // terms 3 and 8 have negative slopes and so lower the score.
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
