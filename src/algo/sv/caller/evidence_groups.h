#pragma once
// Evidence groups and the single-breakpoint hits of realignment.
//
// Records whose junction sequences overlap (possibly on opposite strands)
// describe one event: grouping them makes them share one activity flag, so
// that a call consuming one consumes the whole group, and extends each
// member's sequences to the union of the overlapping junction sequences.
// After realignment, the records that were sent to the mapper on their own
// and were placed by it become imprecise records according to where their
// clipped bases landed. Both run on the caller's thread.

#include <cstdint>
#include <vector>

#include "algo/sv/caller/sv_records.h"
#include "algo/sv/caller/sv_vcf.h"

// Puts A and B into one group when their junction sequences overlap, or
// overlap once B is reverse-complemented; then both take the merged
// sequences cut at their own junctions, each in its own orientation. The
// group is A's, else B's, else a new one appended to `groups`. Nothing
// happens when both are grouped already (even in different groups). True
// when it grouped them.
bool groupOverlappingEvidence(PointMu& a, PointMu& b, PMUGroups& groups, const EvidenceRef& refA,
                              const EvidenceRef& refB);

// groupOverlappingEvidence over every ordered pair of records (contigs in
// name order, records in vector order; each record against every later
// one), so groups grow transitively. Quadratic in the number of records.
// With `debug`, one progress line per contig.
void groupAllOverlappingEvidence(EvidenceMap& evidence, PMUGroups& groups, bool debug);

// Imprecise records for the active records of `unpaired` that the mapper
// placed: on their own contig a DEL or DUP between the breakpoint and the
// hit (size window [minSize, maxSize]), or, for a hit on the reverse
// strand, an INV (clipped bases that come back reversed are an inversion's
// junction; written when inversions are selected); elsewhere, with fusions
// selected, a breakend pair joining the breakpoint to the placed bases on
// the other contig when the mapper placed them uniquely (a hit named "="
// counts as the own contig). Every
// placed record is consumed and its junction joins `resolved`, written or
// not. A contig without hit table prints "Unable to find hit record for "
// and its name, and is passed over.
void writeUnresolvedHits(const UnpairedEvidenceMap& unpaired, const MappedHitMap& hits, SvVcfSink& sink,
                         SvCounters& counters, PMUGroups& groups, std::vector<JunctionSeq>& resolved,
                         bool fusionSelected, int32_t minSize, int32_t maxSize, bool inversionSelected);
