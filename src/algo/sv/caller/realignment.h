#pragma once
// The realignment phase of the caller: the candidates whose breakpoints
// are unsure (poorly mapped sides) and the evidence records that no
// candidate explains are sent to the external read mapper as FASTQ; its SAM
// output moves their breakpoints, and the realigned candidates and placed
// records are written as imprecise records. Runs on the caller's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/caller/realigned_sam.h"
#include "algo/sv/caller/sv_records.h"
#include "algo/sv/caller/sv_vcf.h"
#include "algo/sv/sv_param.h"

// The active records whose junction sequences (either strand) overlap no
// sequence of `resolved`, per contig in vector order; every such contig
// gets an (empty) entry in `hits`.
void collectUnpairedEvidence(EvidenceMap& evidence, const PMUGroups& groups,
                             const std::vector<JunctionSeq>& resolved, UnpairedEvidenceMap& unpaired,
                             MappedHitMap& hits);

// What the phase works on; everything borrowed from the caller's entry.
struct RealignmentInputs {
  EvidenceMap* evidence = nullptr;
  PMUGroups* groups = nullptr;
  std::vector<JunctionSeq>* resolved = nullptr;
  std::vector<JunctionCandidate>* invSingle = nullptr;    // "IS"
  std::vector<JunctionCandidate>* invDouble = nullptr;    // "ID"
  std::vector<JunctionCandidate>* delDupSingle = nullptr; // "DS"
  std::vector<JunctionCandidate>* delDupDouble = nullptr; // "DD"
  const RealignDepths* depths = nullptr;
  const SVParam* params = nullptr;
  bool fusionSelected = false;
  bool inversionSelected = false;
  std::string command;        // the mapper, a shell text
  std::string referencePath;  // its argument
  const std::vector<Contig>* contigs = nullptr;  // that reference's contigs
  std::string scratchPrefix;  // ".fq", ".sam" and ".log" are added to it
  bool debug = false;         // the mapper's standard error stays on ours
};

// Runs the phase and returns the number of imprecise records and breakend
// pairs it wrote. A
// mapper that fails (see runMapper) or a SAM file the reader refuses
// throws a ComponentError of kind input naming the command or the file;
// the mapper's files are then left in place. On success they are removed.
int32_t realignCandidates(const RealignmentInputs& in, SvVcfSink& sink, SvCounters& counters);
