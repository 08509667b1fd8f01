#pragma once
// The decisions of the somatic genotyping that do not need reads: which
// ALT of an event is called, and the region-wide event counts and filters
// of a region's calls.

#include <vector>

#include "algo/onco/common/somatic_annotations.h"
#include "readdata/vcf/vcf_record.h"

struct AltChoice {
  int called = -1;  // index of the called ALT, -1 for none
  int passing = 0;  // ALTs that pass the initial LOD thresholds
};

// An ALT passes with TLOD >= minInitTumorLod and, with a normal, NLOD >=
// minInitNormalLod (NaN fails); the passing ALT with the highest TLOD is
// called, the first of equal ones.
AltChoice chooseSomaticAlt(const std::vector<double>& tlod, const std::vector<double>& nlod, bool withNormal,
                           double minInitTumorLod, double minInitNormalLod);

// INFO ECNT, MIN_ED and MAX_ED of every call of one region (positions in
// increasing order), the multi-event filters (unless detectPon), and the
// FILTER column: the call's names in byte order joined by ';', or PASS.
void finishRegionCalls(std::vector<VCFRecord>& records, std::vector<TNCallInfo>& infos, bool detectPon);
