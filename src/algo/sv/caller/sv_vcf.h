#pragma once
// The structural-variant VCF: header, imprecise symbolic records, breakend
// pairs and insertions, with QUAL/FILTER and the optional second sample
// column. The header is a VCFHeader and every record a VCFRecord, both in
// the SV layout (fileformat 4.1, declarations in their fixed order, INFO
// keys in record order, whole QUAL). They go to an SvVcfSink in the order
// they are made (unsorted); the caller sorts the scratch file into the
// output at the end, the sort taking the header from that file. All writers
// run on the caller's thread only.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "algo/sv/caller/sv_records.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

class FASTAHandle;
class IOHandle;

// Where the records go. `header` is set by writeSvHeader; its samples are
// the columns every record writes (the tumour's, then the normal's when one
// is named). `reference` (null: none) gives imprecise records their REF
// base; the set of imprecise events written keeps an event found by two
// phases to one record.
class SvVcfSink {
 public:
  virtual ~SvVcfSink() = default;
  virtual void put(const VCFRecord& record) = 0;
  // Called by writeSvHeader once `header` is set.
  virtual void headerSet() {}
  VCFHeader header;
  FASTAHandle* reference = nullptr;
  std::set<std::tuple<std::string, int32_t, int32_t, std::string>> impreciseWritten;  // contig, POS, END, type
};

// The record lines kept in memory (tests, small tools); the header stays
// in `header` only.
class SvVcfText : public SvVcfSink {
 public:
  void put(const VCFRecord& record) override { record.appendLine(text_, header.samples); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The scratch file: the header when it is set, then the record lines. A failed
// open, write or close throws a ComponentError of kind output naming the
// file ("Failed to open file %s: %s", "Failed to write file %s: %s",
// "Failed to close file %s: %s"), so a full disk never reaches the sort as
// a shorter file.
class SvVcfFile : public SvVcfSink {
 public:
  explicit SvVcfFile(const std::string& path);
  // Closes without checking when close() was not called (an error path).
  ~SvVcfFile() override;
  void put(const VCFRecord& record) override;
  void headerSet() override;
  void close();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<IOHandle> out_;
};

// The header of a call: fileformat, the INFO (CIPOS, CIEND, END, IMPRECISE,
// SVTYPE, SVLEN, SOMATIC, VAF, DPR, MATEID), FORMAT (GT, AD), FILTER (q30)
// and ALT declarations of every ID a record can use (the ALT lines
// breakend-style for syn_mode 0: BND, INS, INV, DUP, DEL, FUS; symbolic
// otherwise: INV, DUP, DEL, INS, BND, FUS), then the tumour sample and the
// normal one when its name is not empty. Replaces sink.header and hands it
// to the sink.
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
