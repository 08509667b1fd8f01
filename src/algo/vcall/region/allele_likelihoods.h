#pragma once
// One candidate site of an active region on its way to a call: its alleles,
// gathered from the region's event map, and per read the log10 likelihood
// of each allele, taken from the read-by-haplotype scores of the pair HMM
// (an allele is as likely as the best haplotype that carries it). What a
// caller decides from them (genotypes, somatic evidence) is its own.
//
// Positions are 0-based. A read-by-haplotype matrix `readHap` holds H
// scores per read, row l for clips[l]; NaN as a row's first entry marks a
// read that is not scored. Plain functions over the caller's data; no
// state, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/vcall/region/assembly_task.h"
#include "algo/vcall/region/event_map.h"
#include "readdata/reads/read_clip.h"

// An ALT of a site: its bases extended with reference bases to the site's
// longest REF, how many of them are such reference bases, and the
// haplotypes that carry it.
struct SiteAllele {
  std::string bases;
  int refSuffix = 0;
  std::vector<int> haplotypes;
  bool given = false;
};

// One candidate site of a region as it is called.
struct RegionSite {
  uint32_t pos = 0;
  size_t refLen = 0;                // the longest REF among the site's entries
  std::vector<SiteAllele> alleles;  // the ALTs
  std::vector<int> refHaps;         // the haplotypes that carry none of them
  bool allSnp = true;
  size_t A = 0;  // the ALTs and, with a <NON_REF> allele, that one
  // Per read A + 1 log10 likelihoods: REF, the ALTs, <NON_REF>. NaN first:
  // the read does not count at this site.
  std::vector<double> readAllele;
};

// The site's alleles from its event map entries at `p` among H haplotypes
// (REF bases from task.refBases). False when no entry gives it a REF (with
// `given` only the given alleles do, and assembled entries only add their
// haplotypes to a given ALT they match). With `nonRef` the site carries a
// <NON_REF> allele after its ALTs.
bool collectSiteAlleles(const AssemblyTask& task, uint32_t p, const std::vector<VarEntry>& entries,
                        int H, bool given, bool nonRef, RegionSite& site);

// Fills site.readAllele: a read whose clip, widened by its clipped ends and
// 2 bases, reaches the site gets for each allele the best score of the
// haplotypes carrying it (REF: site.refHaps), and with `nonRef` for
// <NON_REF> the second best of those scores (minus infinity with one
// allele); every other read gets NaN.
void readAlleleLikelihoods(RegionSite& site, const std::vector<ReadClip>& clips, const std::vector<double>& readHap,
                           int H, bool nonRef);

// Keeps the maxAlts ALTs best supported by the R reads (the largest sum of
// their likelihoods; the earlier one on a tie), with their likelihood
// columns; <NON_REF> is not one of them and always stays. Nothing to do
// when maxAlts is 0 or not below the count.
void keepBestAlleles(RegionSite& site, size_t R, int maxAlts, bool nonRef);
