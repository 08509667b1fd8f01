#pragma once
// The decisions of the somatic genotyping that do not need reads: which
// ALT of an event is called, the per-call filter chain's inputs and each
// caller's policy, and the region-wide event counts and filters of a
// region's calls. The steps that need the engine's readers are the
// engine's (somatic_engine.h).

#include <cstdint>
#include <vector>

#include "algo/assembly/haplotype.h"
#include "algo/onco/common/somatic_alleles.h"
#include "algo/onco/common/somatic_annotations.h"
#include "readdata/reads/read_clip.h"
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

// What the per-call filter chain reads of one call.
struct SomaticCallFilterInput {
  uint32_t pos = 0;
  bool withNormal = false;
  double tlod = 0, nlod = 0, nlodThreshold = 0;
  int passingAlts = 1;  // ALTs of the event that passed the initial LODs
  double tumorAF = 0;
  int normalAltCount = 0;
  double normalAF = 0;
  int normalAltQualSum = 0;
  const TNCallInfo* annotations = nullptr;  // repeat and read-position values
};

// Where the callers' filter chains differ.
struct SomaticFilterPolicy {
  // alt_allele_in_normal: a count or fraction at its limit already fails
  // (else only one above it), and only a call with a normal is tested.
  bool altInNormalAtLimit = false;
  bool altInNormalNeedsNormal = false;
  bool clusteredReadPosition = false;
};

// Marks with CLIP_ANNOTATE (cleared first) the clips whose reads overlap
// [lo, hi) among those covering the event that, when scored, passed the
// haplotype filter.
void markAnnotationClips(const std::vector<ReadClip>& clips, std::vector<int>& clipstatus, int64_t lo, int64_t hi);

// A scored active region as the genotyping step receives it, borrowed
// from the region calculation.
struct ScoredRegion {
  const GenomeLoc& region;
  const Haplotype& ref;                   // the region's reference haplotype
  const std::vector<ReadClip>& clips;     // realigned to their best haplotypes
  const std::vector<Allele>& haplotypes;  // as the pair HMM scored them
  const std::vector<int>& mates;          // linkClipMates of the clips
  const std::vector<double>& likelihoods;  // clips x haplotypes, log10
  SomaticEventMap& events;
  std::vector<int>& clipstatus;
  int debug;
};

// The event positions of a scored region in increasing order, each with
// its alleles and per-read allele likelihoods (calcAlleleLikelihoods):
// those inside the region and the reference haplotype. Borrows everything
// it is given; one walk per region, on the caller's thread.
class RegionEventWalk {
 public:
  RegionEventWalk(const ScoredRegion& scored, bool givenMode);
  // Moves to the next position; false after the last. The clip status
  // words get the position's per-event bits.
  bool next();

  uint32_t pos = 0;
  const char* refAtP = nullptr;  // the reference haplotype from pos on
  bool covered = false;          // a clip reaches the event
  SiteAlleles site;

 private:
  const ScoredRegion& scored_;
  SomaticEventMap::iterator it_, end_;
  bool givenMode_;
  bool started_ = false;
  std::vector<char> arena_;
  char* cursor_;
  std::vector<bool> hapBits_;
};
