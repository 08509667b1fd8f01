#pragma once
// Loading the evidence data file into an EvidenceMap, and the run settings
// that depend on what was loaded.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/sv_param.h"
#include "algo/sv/caller/sv_records.h"
#include "readdata/reference/contig.h"

class VCFCache;
class thread_coop;

// Step of the windows through which the data file is read, in bases.
inline constexpr uint32_t kEvidenceWindow = 1000;

// The mapping-quality threshold records must exceed: min_mapQ when it was
// given, else 6 at syn_mode 0 and -1 otherwise.
float evidenceMapqThreshold(const SVParam& params);

struct EvidenceLoad {
  EvidenceMap evidence;
  int64_t linesRead = 0;  // lines counted (each line once), kept or not
};

// Reads every contig of `contigs` from the indexed data file in windows of
// kEvidenceWindow bases; a line that starts before the window it is fetched
// in was seen in an earlier window and is skipped. A record is kept at
// syn_mode != 0, or when it has supporting reads and its mean mapping
// quality (tmapq / rct, as unsigned numbers) is strictly above
// `mapqThreshold` (a NaN ratio is not). Contigs are read as tasks of
// `pool` (null: one after another on this thread), each through its own
// copy of `data`; the result does not depend on the pool. Reader failures
// are thrown, and so is a line that is not whole (readDataLine of
// evidence_files.h) or that the file holds twice ("Repeated data line at
// <contig>:<POS> in <file>", a ComponentError of kind input).
EvidenceLoad loadEvidence(VCFCache& data, const std::vector<Contig>& contigs, int32_t synMode,
                          float mapqThreshold, thread_coop* pool);

// Records with readCount above `above`, over all contigs.
int64_t countEvidenceAbove(const EvidenceMap& evidence, int32_t above);

// The adaptive read-support threshold for n records with readCount > 3:
// 12 above 1800000, 10 above 1500000, 7 above 1000000, 5 above 100000,
// else 3.
int32_t adaptiveMinReadSupport(int64_t n);
// caller_min_read_support replaces the adaptive value when above -1000.
int32_t settleMinReadSupport(int32_t adaptive, int32_t callerMinReadSupport);

// The discordant-pair work list: evidence contigs (in name order) that the
// contig list also holds, numbered from 0, with their Contig records.
void indexEvidenceContigs(const std::vector<Contig>& contigs, const EvidenceMap& evidence,
                          std::map<std::string, int32_t>& numbers, std::vector<Contig>& workList);
