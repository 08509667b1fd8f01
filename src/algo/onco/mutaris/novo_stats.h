#pragma once
// The estimators of the refined somatic genotyping, per event of an active
// region: per read class the tumour allele fractions and the tumour and
// normal genotype likelihoods of every ALT (calcClassTNInfo), per ALT the
// high-confidence read counts (calcAltRefCnt), the one-sided Fisher exact
// test behind the PV values (fisherExactTest) and, per region, the
// haplotypes the phaser works with (selectSupportedHaplotypes).
//
// Likelihoods are log10. A likelihood row holds nAlts + 1 values per clip,
// REF first; a row whose first value is NaN belongs to an unusable read,
// which never carries a class bit. A read is a class read when every bit of
// the class mask is set in its status word. Everything runs on the
// caller's thread.

#include <array>
#include <cstdint>
#include <vector>

#include "readdata/reads/read_clip.h"

// One read class of one event. Index 0 of the likelihood vectors is the
// REF (or germline background) hypothesis, index k + 1 ALT k.
struct AlleleClassStats {
  explicit AlleleClassStats(int nAlts);
  int bestI = -1, bestJ = -1;  // the normal's most likely genotype, bestI <= bestJ
  std::vector<double> af;
  std::vector<int> refCount, altCount;  // informative tumour reads per ALT
  std::vector<double> tumorGL, normalGL, normalGLF;
};

// The event's reads as the estimators see them; everything borrowed.
struct ClassStatsInput {
  const std::vector<ReadClip>* clips = nullptr;
  const std::vector<int>* clipstatus = nullptr;
  // Rows of nAlts + 1 values per clip. calcClassTNInfo may replace the REF
  // value of class reads' rows by the germline background.
  std::vector<double>* rows = nullptr;
  int nAlts = 0;
  int tumorSampleId = -1;  // a read of any other sample (or none) is a normal read
  bool withNormal = false;
  int synMode = 0;
  double hcDiffScale = 0.5;
  double tumorAfFloor = 0.0;
  double normalAfFloor = 0.2;
  bool debug = false;  // the region's genotyping debug lines on stderr
};

// Fills `st` from the class reads of `mask`: the normal's best genotype, at
// syn modes 1 to 4 the germline background (written into the rows' REF
// column when that genotype is not REF/REF), the informative tumour
// counts, the allele fractions and the three likelihood vectors.
void calcClassTNInfo(const ClassStatsInput& in, int mask, AlleleClassStats& st);

// High-confidence counts of ALT k: c[0] tumour alt, c[1] tumour ref (over
// all tumour reads, whatever their bits), c[2] normal alt, c[3] normal ref,
// c[4] normal high-confidence alt, c[5] normal high-confidence ref (over
// the class reads of the normal; zero without a normal).
void calcAltRefCnt(const ClassStatsInput& in, int mask, int k, std::array<int, 6>& c);

// Upper-tail p-value of the 2 x 2 table with rows (x, a) and (y, b): the
// chance of at least x in the first cell with the margins fixed. The sum of
// its hypergeometric terms is not clamped.
double fisherExactTest(unsigned a, unsigned b, unsigned x, unsigned y);

// Greedy choice of the haplotypes that explain the reads: `matrix` holds
// one row of `haplotypeCount` log10 likelihoods per read (a NaN first value
// skips the read); a read supports every haplotype within 1e-4 of its best
// value, and only a read with one such haplotype supports it uniquely.
// selected[h] is set to 1 for a chosen haplotype;
// `selected` must hold haplotypeCount zeros. Ends when no unselected
// haplotype keeps a positive support at least `minSupport`.
void selectSupportedHaplotypes(int readCount, int haplotypeCount, const std::vector<double>& matrix,
                               std::vector<int>& selected, int minSupport);

// The read x haplotype log10 likelihoods with each haplotype's start weight
// taken out: the pair HMM lets a read start anywhere on a haplotype of L
// bases with weight 1/L, so a read that sees two haplotypes alike still
// scores the shorter one higher by log10 of their length ratio. That is no
// evidence for either; `lengths` holds one length per haplotype (a length
// below 1 leaves its column as it is). NaN first values stay NaN.
std::vector<double> withoutStartWeight(int readCount, const std::vector<int>& lengths,
                                       const std::vector<double>& matrix);
