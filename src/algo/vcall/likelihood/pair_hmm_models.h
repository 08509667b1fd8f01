#pragma once
// The parameter models of the pair HMM: how one read clip becomes
// per-position base, gap-open and gap-continuation qualities for an engine.
//
// IndelModel (pileup indel alleles): gap-open qualities from the read's
// BI/BD tags, or from the homopolymer run each base sits in.
// HaploModel (assembled haplotypes): BI/BD qualities capped by tandem-repeat
// length (PCR error model), base qualities capped by mapping quality, and a
// post-pass that floors each read's likelihoods and rejects reads no
// haplotype explains.
// TumorNormalModel: one HaploModel per side, chosen by the read's sample.
//
// The cores work on plain arrays (gapOpenQualities, loadQualities,
// repeatCount, finishRow); loadRead and finishRead adapt a ReadClip.
// Models are immutable while likelihoods are computed.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/vcall/likelihood/pair_hmm.h"

class IndelModel : public PairHMM::Model {
 public:
  IndelModel(int gapOpen, int gapContinuation);
  // indelGOP (integer 0..255, rebuilds the run-length table), indelGCP
  // (integer 0..255).
  void setParams(const PairHMM::Params& params) override;
  void loadRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;

  // Gap-open quality characters (quality + 33) of n bases by the length of
  // the run of equal bases each belongs to.
  void gapOpenQualities(const char* bases, int n, char* out) const;
  void rebuildTable();

  // Gap-open quality by homopolymer run length: gop for lengths 0..3, then
  // one less per base, never below 30.
  uint8_t gapOpenByRunLength[20];
  uint8_t gop;
  uint8_t gcp;
};

class HaploModel : public PairHMM::Model {
 public:
  // pcrModel 0..3 selects the PCR error rate 0, 1, 2 or 3 (0: no repeat caps).
  explicit HaploModel(int pcrModel);
  // constantGCP, mapQualCap, baseQualThresh (integers 0..255),
  // log10MismapRate, maxErrorRatePerBase, maxErrorsForRead,
  // log10QualPerBase, pcrErrorRate (finite reals; a new pcrErrorRate rebuilds
  // the repeat caps), filterPoorModeledRead (32-bit integer).
  void setParams(const PairHMM::Params& params) override;
  void loadRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
  void finishRead(const ReadClip& clip, double* row, int haplotypeCount,
                  int referenceIndex) const override;

  // Loads n positions: base qualities (raw), BI and BD characters
  // (quality + 33) and the cap on base qualities.
  void loadQualities(PairHMM::Engine& engine, const char* bases, const uint8_t* quals,
                     const char* insQuals, const char* delQuals, int n, int mapQualCap) const;
  // Copies of the tandem repeat that follows position i (i < n - 1), counted
  // forward from i + 1 and backward through i; at most 20.
  static int repeatCount(const char* bases, int n, int i);
  // The post-pass of finishRead on a clip of clipLength bases.
  void finishRow(int clipLength, double* row, int haplotypeCount, int referenceIndex) const;
  void rebuildCaps();

  int32_t pcrModel;
  double pcrErrorRate;
  std::vector<uint8_t> repeatGapOpenCap;  // by repeat count 0..20; empty: no caps
  uint8_t constantGCP = 10;
  uint8_t mapQualCap = 0;  // 0: the read's own mapping quality
  uint8_t baseQualThresh = 18;
  double log10MismapRate = -4.5;
  double maxErrorRatePerBase = 0.02;
  double maxErrorsForRead = 2.0;
  double log10QualPerBase = -4.0;
  int32_t filterPoorModeledRead = 1;
};

class TumorNormalModel : public PairHMM::Model {
 public:
  TumorNormalModel(int pcrModel, int normalSample);
  // Names with "normal:" or "tumor:" go to that side only, others to both.
  // The normal side is applied only when the tumour side accepted all.
  void setParams(const PairHMM::Params& params) override;
  void loadRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
  void finishRead(const ReadClip& clip, double* row, int haplotypeCount,
                  int referenceIndex) const override;

  const HaploModel& modelFor(const ReadClip& clip) const;

  int32_t normalSample;
  HaploModel tumor;
  HaploModel normal;
};

// The read line of the diagnostics: name, clip reference range (1-based
// start, end), bases, base qualities + 33, insertion and deletion quality
// characters, tab-separated. Returns the status of writing the newline.
int dumpPairHMMRead(FILE* out, const ReadClip& clip, const uint8_t* quals, const char* insQuals,
                    const char* delQuals);
