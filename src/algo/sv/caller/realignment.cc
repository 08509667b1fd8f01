/*
 * Gives breakpoints the caller could not settle a second chance through the external mapper.
 * Evidence that no resolved junction explains is gathered per contig, written with the four
 * candidate vectors as FASTQ, and mapped; the SAM reader then updates candidates and hits in place
 * for the writers. Read names carry indices into these vectors, so nothing may be added, removed
 * or reordered between writing the FASTQ and reading the SAM.
 */
#include "algo/sv/caller/realignment.h"

#include <cerrno>
#include <cstdio>

#include "algo/sv/caller/evidence_groups.h"
#include "algo/sv/caller/junction.h"
#include "algo/sv/caller/junction_candidates.h"
#include "algo/sv/caller/mapper_records.h"
#include "algo/sv/caller/mapper_run.h"
#include "algo/sv/caller/sv_types.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/message.h"

namespace {

// A file that does not exist counts as removed; other failures throw with the system's error text.
void removeScratch(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    throw ComponentError(ErrorKind::output, "SV realignment",
                         KORV_ERROR_MESSAGE("Failed to remove file %s: %s", path.c_str(),
                                            errno_text(errno).c_str()));
}

}  // namespace

// Stores pointers into the vectors of `evidence`, so those vectors must not grow or be reordered
// while `unpaired` is in use.
void collectUnpairedEvidence(EvidenceMap& evidence, const PMUGroups& groups,
                             const std::vector<JunctionSeq>& resolved, UnpairedEvidenceMap& unpaired,
                             MappedHitMap& hits) {
  for (auto& [contig, records] : evidence) {
    for (PointMu& r : records) {
      if (!isActive(r, groups)) continue;
      const auto [fwd, rev] = junctionSequences(r);
      bool explained = false;
      for (const JunctionSeq& j : resolved) {
        if (junctionsOverlap(fwd, j) || junctionsOverlap(rev, j)) {
          explained = true;
          break;
        }
      }
      if (explained) continue;
      unpaired[contig].push_back(&r);
      // The bare subscript creates the contig's empty entry; records and hits thus share the same
      // contig keys.
      hits[contig];
    }
  }
}

int32_t realignCandidates(const RealignmentInputs& in, SvVcfSink& sink, SvCounters& counters) {
  const SVParam& p = *in.params;
  if (in.debug) print_message("\rRealigning...   \r");
  UnpairedEvidenceMap unpaired;
  MappedHitMap hits;
  collectUnpairedEvidence(*in.evidence, *in.groups, *in.resolved, unpaired, hits);

  MapperRun run;
  run.command = in.command;
  run.referencePath = in.referencePath;
  run.fastqPath = in.scratchPrefix + ".fq";
  run.samPath = in.scratchPrefix + ".sam";
  // In debug the path stays empty, which is also what skips the log's removal at the end.
  if (!in.debug) run.logPath = in.scratchPrefix + ".log";
  {
    FastqFile fastq(run.fastqPath);
    writeFastqSingles(*in.invSingle, fastq, kSvPrefixIS);
    writeFastqPairs(*in.invDouble, fastq, kSvPrefixID);
    writeFastqSingles(*in.delDupSingle, fastq, kSvPrefixDS);
    writeFastqPairs(*in.delDupDouble, fastq, kSvPrefixDD);
    for (auto& [contig, records] : unpaired)
      writeUnpairedSequences(records, contig, *in.groups, *in.evidence, hits[contig], fastq, p.MinMutLen,
                             p.MinReadSupport, p.InitMinMutLen, p.InitMinReadSupport);
    fastq.close();
  }
  // The count is taken from the closed file rather than from the vectors, so it is the number of
  // records the mapper really finds there.
  const int64_t sent = countFastqRecords(run.fastqPath);
  if (sent < 0)
    throw ComponentError(ErrorKind::input, "SV realignment", "Cannot read the mapper's input " + run.fastqPath);
  runMapper(run, sent);
  if (readRealignedSam(run.samPath, *in.contigs, unpaired, *in.depths, hits, *in.invSingle, *in.invDouble, *in.delDupSingle,
                       *in.delDupDouble, p.MaxSVSize) != 0)
    throw ComponentError(ErrorKind::input, "SV realignment",
                         "Malformed SAM output of the read mapper: " + run.samPath + " (from " + in.command + ")");

  // The counters run on from earlier phases, so the result is a difference: 12 before and 16 after
  // gives 4.
  const int32_t before = counters.sv + counters.breakend;
  writeInversionCandidates(*in.invSingle, sink, kSvTypeINV, counters, p.MinSVSize, p.MaxSVSize);
  writeInversionCandidates(*in.invDouble, sink, kSvTypeINV, counters, p.MinSVSize, p.MaxSVSize);
  writeDelDupCandidates(*in.delDupSingle, sink, counters, p.MinSVSize, p.MaxSVSize);
  writeDelDupCandidates(*in.delDupDouble, sink, counters, p.MinSVSize, p.MaxSVSize);
  writeUnresolvedHits(unpaired, hits, sink, counters, *in.groups, *in.resolved, in.fusionSelected, p.MinSVSize,
                      p.MaxSVSize, in.inversionSelected);
  removeScratch(run.fastqPath);
  removeScratch(run.samPath);
  if (!run.logPath.empty()) removeScratch(run.logPath);
  return counters.sv + counters.breakend - before;
}
