#pragma once
// Deletion, duplication and inversion candidates from pairs of breakpoint
// evidence records, and the clipped sequences of the records left unpaired.
//
// A right-clipped and a left-clipped record whose sequences overlap across
// the junction are a deletion (right-clipped first) or a duplication
// (left-clipped first); two breakpoints, each seen from one or two records,
// whose sequences join in reverse complement are an inversion. When the
// records involved map well (mean mapping quality 5 or more) the call is
// written at once as an imprecise record; otherwise it becomes a
// JunctionCandidate ("IS"/"ID" inversions, "DS"/"DD" deletions and
// duplications) whose sequences the external mapper places before it is
// written. Every candidate adds its junction sequences to the resolved list,
// so evidence it explains is not sent to the mapper again.
//
// The builders change evidence only by consuming it; a pair that does not
// match leaves every record untouched. All of this runs on the caller's
// thread.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "algo/sv/caller/depth_files.h"
#include "algo/sv/caller/mapper_records.h"
#include "algo/sv/caller/sv_records.h"
#include "algo/sv/caller/sv_vcf.h"

// Mean mapping quality below which a side is realigned before it is called.
inline constexpr double kPoorMapq = 5.0;

// Read support of records (null entries are skipped): the readCount of each
// ungrouped record, plus, once per distinct group among the grouped ones,
// the readCount sum of all members of that group.
int64_t evidenceSupport(const PMUGroups& groups, const EvidenceMap& evidence,
                        std::initializer_list<const PointMu*> records);

// Where the builders put what they make, and the size limits of records
// written at once. Everything is borrowed from the caller's entry.
struct CandidateOutput {
  SvVcfSink& sink;
  std::vector<JunctionSeq>& resolved;
  PMUGroups& groups;
  SvCounters& counters;
  int32_t minSize;
  int32_t maxSize;
};

// R (right-clipped) and L (left-clipped), both active: the first shift s in
// 0..10 at which R.ref+R.alt and L.alt+L.ref agree on their overlap with
// the junctions s bases apart; when no shift agrees exactly, the first at
// which they differ in one base only, more than 25 bases away from both
// junctions (the part of a consensus that one read may have carried
// alone). Consumes both and returns true when one matches: written at once
// (DEL when L lies after R, DUP otherwise; the size must lie in [minSize,
// maxSize]) when both map well, else a "DS" candidate with the poor side's
// aligned bases or a "DD" candidate with both.
bool makeDelDupCandidate(PointMu& r, PointMu& l, const std::string& contig, CandidateOutput& out,
                         std::vector<JunctionCandidate>& delDupSingle,
                         std::vector<JunctionCandidate>& delDupDouble);

// Breakpoint 1 from records[i] and records[i + 1] (records[i] alone with
// firstSingle), breakpoint 2 from records[j] and records[j + 1] (alone with
// secondSingle). Each pair's gap must lie within [-maxGap, maxGap]; at
// least one breakpoint must be tight (both records, 0 <= gap <= 10) or
// single, and the sequences must join in reverse complement. Consumes the
// records and returns true on success: written at once as an inversion of
// type `type` (size in [minSize, maxSize]) when both breakpoints map well,
// else an "IS" (one poor breakpoint) or "ID" (both) candidate carrying the
// mean depths around both breakpoints and their tumour/normal ratios.
bool makeInversionCandidate(std::vector<PointMu>& records, size_t i, size_t j, const std::string& contig,
                            const char* type, CandidateOutput& out, DepthFileSet& depths,
                            const std::vector<std::string>& depthPrefixes, bool firstSingle, bool secondSingle,
                            std::vector<JunctionCandidate>& invSingle, std::vector<JunctionCandidate>& invDouble,
                            int32_t maxGap);

// The inversion phase over every contig with more than 3 records: pairs of
// near breakpoints (gap `gaptolinit`), then a single record against a
// near pair, then a near pair against a single record (gap 10); each first
// index stops at its first success.
void findInversionCandidates(EvidenceMap& evidence, CandidateOutput& out, DepthFileSet& depths,
                             const std::vector<std::string>& depthPrefixes, int32_t gaptolinit,
                             std::vector<JunctionCandidate>& invSingle, std::vector<JunctionCandidate>& invDouble);

// The deletion/duplication phase over every contig with more than 1
// record: each active record against the later ones, then each record
// against the earlier ones; each first record stops at its first success.
void findDelDupCandidates(EvidenceMap& evidence, CandidateOutput& out, std::vector<JunctionCandidate>& delDupSingle,
                          std::vector<JunctionCandidate>& delDupDouble);

// Resizes `hits` to the records of `unpaired` (all unmapped) and writes,
// for each active, well-mapped record whose clip is long and supported
// enough (longer than minMutLen with support minReadSupport, or longer than
// initMinMutLen with support initMinReadSupport), its clipped bases as the
// record "RS_<contig>_<index>".
void writeUnpairedSequences(const std::vector<PointMu*>& unpaired, const std::string& contig,
                            const PMUGroups& groups, const EvidenceMap& evidence, std::vector<MappedHit>& hits,
                            FastqSink& sink, int32_t minMutLen, int32_t minReadSupport, int32_t initMinMutLen,
                            int32_t initMinReadSupport);
