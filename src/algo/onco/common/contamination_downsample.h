#pragma once
// Contamination downsampling of one event's reads: per sample (tumour and
// normal apart), as many informative reads as the sample's contamination
// fraction of them are dropped, taken from the alleles whose counts fit a
// clean genotype worst. A kept read gets CLIP_PASS_DOWNSAMPLE; later counts
// of the event ignore the others. Only clips whose status holds `mask`
// (kClipUsableAtEvent) take part; other status words are left as they are.
//
// The pseudo-random mode uses a small generator of its own, in unsigned
// 32-bit arithmetic, so the same input gives the same reads on every run
// and every compiler. Runs on the caller's thread; no state between calls.

#include <string>
#include <utility>
#include <vector>

#include "readdata/reads/read_clip.h"

// min(total - largest count, total - 2 x second largest); counts holds at
// least two entries. 0 for a clean homozygous or balanced heterozygous
// site.
int contaminationScore(std::vector<int> counts, int total);

struct ContaminationSettings {
  int tumorSampleId = -1;  // reads of any other sample are the normal's
  int normalSampleId = -1;
  double tumorFraction = 0, normalFraction = 0;
  int mode = 1;  // 0: the first reads of an allele in clip order; else pseudo-random
  const char* tumorName = "";
  const char* normalName = "";
};

// The allele texts and indexes (REF with index 0 first), the order in
// which removal plans are tried.
using AlleleNames = std::vector<std::pair<std::string, int>>;

// One side: `likelihoods` holds one row of nAllele log10 values per clip.
// Throws std::logic_error when its size is not clips x nAllele.
void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& clipstatus, int mask,
                             bool tumorSide, double fraction, const ContaminationSettings& settings,
                             const std::vector<double>& likelihoods, int nAllele, const AlleleNames& names,
                             bool debug);

// Both sides; a side whose fraction is 0 or less keeps every read.
void applyContaminationDownsample(const std::vector<ReadClip>& clips, const AlleleNames& names,
                                  const std::vector<double>& likelihoods, int nAllele,
                                  const ContaminationSettings& settings, bool debug, std::vector<int>& clipstatus);
