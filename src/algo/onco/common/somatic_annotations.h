#pragma once
// Per-sample read evidence of a somatic call: allele depths (AD), base
// quality sums (QSS), read-orientation counts (F1R2/F2R1 and FOXOG),
// optional per-sample rank sums, and for the site the tandem-repeat and
// read-position values. annotateSamples computes them all for one record
// from the event's per-read allele likelihoods; the six somatic annotator
// classes (registered by name in somatic_annotations.cc) only declare the
// header lines of these keys and write nothing themselves.
//
// Positions are 0-based. Likelihood rows are log10, nAlts + 1 values per
// clip, REF first. Everything runs on the caller's thread.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_record.h"

// What the genotyping of one call keeps until its record is written.
struct TNCallInfo {
  double tumorAF = 0;
  int normalAltCount = 0;
  double normalAF = 0;
  int normalAltQualSum = 0;
  // Tandem repeat: unit length 0 and an empty unit when there is none.
  int repeatUnitLength = 0;
  std::string repeatUnit;
  int refRepeatCount = 0;
  int altRepeatCount = 0;
  // Read-position statistics of the tumour's ALT reads; -1 when not known.
  double leftMedian = -1, rightMedian = -1, leftMad = -1, rightMad = -1;
  std::set<std::string> filters;  // kept in byte order
};

// Best and second-best index of a likelihood row of `count` values:
// scanning from 0, a value becomes best only when above the best by more
// than `tolerance` (the old best becomes second); otherwise it becomes
// second when there is none yet or it is above the second by more than
// `tolerance`. Second is -1 for a row of one value.
std::pair<int, int> bestAlleleIndex(const double* row, int count, double tolerance);

// A read counts for an allele only when its best value stands out by more
// than this (log10 units).
inline constexpr double kInformativeMargin = 0.2;

// One sample of a call: which reads are its, and its FORMAT column name.
struct SomaticSample {
  int id = -1;
  const char* name = "";
  bool normal = false;  // the normal accepts any mapping quality
};

// The inputs of one record's sample annotations.
struct SomaticAnnotationInput {
  uint32_t pos = 0;  // the record's position
  // The region's reference haplotype and the contig position of its first
  // base.
  const char* refHap = nullptr;
  int refHapLen = 0;
  uint32_t refHapStart = 0;
  // The record's REF and ALT, anchor base first.
  Allele ref, alt;
  const std::vector<ReadClip>* clips = nullptr;
  std::vector<double>* likelihoods = nullptr;  // rows of nAlts + 1
  std::vector<Allele>* alts = nullptr;         // the event's ALT alleles
  const std::vector<int>* clipstatus = nullptr;
  int altIndex = 0;  // the record's ALT in `alts`
  SomaticSample tumor, normal;  // normal.id -1: tumour only
  bool perSampleRankSums = false;
  bool clusteredReadPosition = false;
};

// Writes the FORMAT values AD, QSS, ALT_F1R2, ALT_F2R1, REF_F1R2,
// REF_F2R1, FOXOG (and with perSampleRankSums the *PS values) of each
// sample, the INFO RU, STR and RPA of a tandem repeat and, with
// clusteredReadPosition, the INFO read-position values; fills the repeat,
// read-position and normal fields of `info`. At its end the rows of clips
// without CLIP_ANNOTATE get a NaN REF value and every ALT but the record's
// gets length 0.
void annotateSamples(const SomaticAnnotationInput& in, VCFRecord& record, TNCallInfo& info);

// The five OxoG values of one sample.
void addOxoGCounts(const SomaticAnnotationInput& in, const SomaticSample& sample, VCFRecord& record);
// The six per-sample rank-sum values of one sample.
void addRankSumsPerSample(const SomaticAnnotationInput& in, const SomaticSample& sample, VCFRecord& record);
// Mann-Whitney z of `alt` against `ref` with the continuity correction
// toward -1; NaN when either list is empty.
double perSampleRankSumZ(const std::vector<double>& alt, const std::vector<double>& ref);
// The shortest unit i (1 <= i <= n / 2, dividing n) that repeats through
// the n bases; n when there is none.
int smallestRepeatUnit(const char* bases, int n);

// Debug line of a clip: `prefix`, then "R%d %s\t%u\t%d\t%s" (index, read
// name, reference start + 1, clip length, CIGAR), then "\t%c" with `side`
// ('T' or 'N') unless it is 0, then a line feed unless `endLine` is false.
void printClipDebug(const char* prefix, size_t index, const ReadClip& clip, char side, bool endLine = true);
// The per-read lines of annotateSamples (AD, QSS and read-position values
// of ALT reads): switched on for the rest of the process by a region with
// genotyping debug lines.
void enableSampleAnnotationDebug();

// Tandem-repeat counts of an indel whose REF and ALT (anchor first) sit at
// haplotype index k0 - 1 (k0 the index of the base after the anchor).
struct TandemRepeat {
  int unitLength = 0;  // 0: no repeat written
  std::string unit;
  int refCount = 0, altCount = 0;
};
TandemRepeat tandemRepeat(const Allele& ref, const Allele& alt, const char* hap, int hapLen, int k0);

