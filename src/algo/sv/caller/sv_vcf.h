#pragma once
// The structural-variant VCF (4.1): header, imprecise symbolic records,
// breakend pairs and insertions, with QUAL/FILTER and the optional second
// sample column. Lines go to an SvVcfSink in the order they are made
// (unsorted); the caller sorts the scratch file into the output at the end.
// All writers run on the caller's thread only.

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "algo/sv/caller/sv_records.h"
#include "algo/sv/caller/text_sink.h"

class FASTAHandle;

// Where the lines go. `twoSample` is set by the header writer (a normal
// sample is named) and read by every record writer.
// `reference` (null: none) gives imprecise records their REF base; the
// set of imprecise events written keeps an event found by two phases to
// one record.
class SvVcfSink {
 public:
  virtual ~SvVcfSink() = default;
  virtual void put(const std::string& text) = 0;
  bool twoSample = true;
  FASTAHandle* reference = nullptr;
  std::set<std::tuple<std::string, int32_t, int32_t, std::string>> impreciseWritten;  // contig, POS, END, type
};

using SvVcfText = TextBufferSink<SvVcfSink>;  // lines kept in memory (tests, small tools)
using SvVcfFile = TextFileSink<SvVcfSink>;    // the scratch file

// The two header templates (from "##fileformat=VCFv4.1" to the column line
// ending in "FORMAT", without a line end): breakend-style for syn_mode 0,
// symbolic otherwise. Each declares every INFO, FORMAT, FILTER and ALT ID
// that any record of the caller uses.
extern const char* const svHeaderBreakends;
extern const char* const svHeaderSymbolic;

// The template, a tab and the tumour name, then a tab and the normal name
// when it is not empty, and a line end. Sets sink.twoSample.
void writeSvHeader(SvVcfSink& sink, int32_t synMode, const std::string& tumor,
                   const std::string& normal);

// Run-wide counters of one call, owned by its entry.
struct SvCounters {
  int32_t sv = 0;         // imprecise records written
  int32_t insertion = 0;  // next insertion contig number (<ctgN>)
  int32_t breakend = 0;   // next breakend pair number (IDs bndN_1 / bndN_2)
};

// QUAL of a score: (int)(score + 0.5). FILTER: "PASS" when QUAL reaches the
// threshold (rounded the same way), else "q" and the threshold.
int32_t svQual(double score);
std::string svFilter(int32_t qual, double threshold);

// One imprecise symbolic record <type> over [min(a, b), max(a, b)]: QUAL
// 100, PASS, CIPOS/CIEND -100,100, END = max + 1, SVLEN = END - min. REF
// is the sink's reference base at POS, `refBase` only without one. Counts
// one SV; an event already written (same contig, POS, END and type) is
// passed over.
void writeImpreciseRecord(SvVcfSink& sink, const char* type, const std::string& contig, int32_t a,
                          int32_t b, SvCounters& counters, char refBase);

// Imprecise records for candidates whose size lies in [minSize, maxSize].
void writeInversionCandidates(const std::vector<JunctionCandidate>& candidates, SvVcfSink& sink,
                              const char* type, SvCounters& counters, int32_t minSize, int32_t maxSize);
void writeDelDupCandidates(const std::vector<JunctionCandidate>& candidates, SvVcfSink& sink,
                           SvCounters& counters, int32_t minSize, int32_t maxSize);
// One imprecise record from two breakpoint positions of one contig, when
// its size lies in [minSize, maxSize].
void writeImpreciseSpan(SvVcfSink& sink, const char* typeIfLarger, const char* typeOtherwise,
                        const std::string& contig, int32_t first, int32_t second, int32_t offset,
                        SvCounters& counters, int32_t minSize, int32_t maxSize, char refBase);

// The two ends of one breakend pair.
struct BreakendEnd {
  std::string contig;
  int32_t pos = 0;
  std::string insertSeq;
  char base = 'N';
  int32_t altCount = 0;
  int32_t depth = 0;  // negative: not known (the reference reads print ".")
};
// The ALT texts of the two ends (any length).
std::pair<std::string, std::string> breakendAlts(const BreakendEnd& a, const BreakendEnd& b,
                                                 bool aLeftClipped, bool bRightClipped);
// The two lines of one breakend pair, each with its own ID (bndN_1,
// bndN_2) and the other's as MATEID; both carry the same QUAL and FILTER.
void writeBreakendLines(SvVcfSink& sink, const BreakendEnd& a, const BreakendEnd& b,
                        bool aLeftClipped, bool bRightClipped, double score, double threshold,
                        SvCounters& counters);

// The base at the 1-based position; false without a reference or when the
// fetch gives nothing.
bool fetchReferenceBase(FASTAHandle* reference, const std::string& contig, int32_t pos, char& base);

// Scores one pair, consumes both evidences and writes its two lines.
void emitBreakendPair(BreakendPair& pair, SvVcfSink& sink, int64_t distance, PMUGroups& groups,
                      const SVScoreModel& model, bool fullWeight, double threshold,
                      FASTAHandle* reference, SvCounters& counters);

// The distance from the mate's position to the nearest confirmed breakend
// of the opposite side (a left-clipped mate looks right in map 1, any other
// left in map 0); 2147483647 when there is none.
int64_t distanceToConfirmedBreakend(const BNDIndex& mate, const ConfirmedBreakends& confirmed);

// The late pass over pairs not yet written: a pair whose evidences are both
// active and whose first end has no read support is written when either end
// lies within `limit` of a confirmed breakend.
void emitBreakendPairsNearConfirmed(BreakendPairMap& pairs, const ConfirmedBreakends& confirmed,
                                    SvVcfSink& sink, int64_t limit, PMUGroups& groups,
                                    const SVScoreModel& model, double threshold, bool fullWeight,
                                    FASTAHandle* reference, SvCounters& counters);

// One insertion line, ALT "<altChar><ctgN>" with N the next insertion
// number; AD is (reference reads, supporting reads) of both sides together.
void writeInsertionRecord(SvVcfSink& sink, char altChar, const std::string& contig, int32_t pos,
                          char refBase, int32_t altCount1, double score, double threshold,
                          int32_t depth1, int32_t altCount2, int32_t depth2, SvCounters& counters);
