#pragma once
// The per-thread worker of TNsnv. Per window it narrows the positions down
// to candidate somatic SNV sites in three stages:
//   1. per position, tumour base counts and the normal depth (overlapping
//      mates counted once), coverage and the wiggle values; positions where
//      a non-reference base reaches min_tumor_allele_frac go on;
//   2. per base, an initial tumour LOD at the stage-1 fraction; positions
//      where a base reaches min_init_tumor_lod go on;
//   3. a tumour and a normal pileup per surviving position, scored by the
//      locus scoring (tnsnv_scoring.cc), which writes the calls.
// Per shard it writes the VCF part through the caller base and one part
// file per text output; finish() hands them to TNsnv::merge.
//
// Coordinates are 0-based, ends exclusive. The engine borrows the reads of
// its thread's ReadCache for one window.

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/tnsnv.h"
#include "algo/vcall/core/vc_engine.h"

struct VCFLine;

// Flag bits of a pileup element.
inline constexpr uint32_t kPeTumor = 1;
inline constexpr uint32_t kPeForward = 2;
inline constexpr uint32_t kPeReverse = 4;
inline constexpr uint32_t kPeKept = 8;         // kept by the overlap resolution
inline constexpr uint32_t kPeQual = 16;        // base quality >= min_base_qual (never a deletion)
inline constexpr uint32_t kPeMapq = 32;        // read mapping quality > 0
inline constexpr uint32_t kPeReadOk = 64;      // the read passed the read test
inline constexpr uint32_t kPeBase = 128;       // a base; clear: the read has a deletion here
inline constexpr uint32_t kPeNearDel = 256;    // tumour base within 5 read bases of a deletion
inline constexpr uint32_t kPeNearIns = 512;    // tumour base within 5 read bases of an insertion

struct PileupElement {
  uint32_t flags = 0;
  double error = 0;   // 10^(-q/10); 1e-6 for a deletion
  Read* read = nullptr;
  uint8_t code = 0;   // 0..3; 0 for a deletion
  uint8_t qual = 0;   // 60 for a deletion
  bool has(uint32_t mask) const { return (flags & mask) == mask; }
};

// Element sets of the scoring.
inline constexpr uint32_t kSetKeptBase = kPeKept | kPeBase;
inline constexpr uint32_t kSetQuality = kSetKeptBase | kPeQual;
inline constexpr uint32_t kSetFinal = kSetQuality | kPeMapq;
inline constexpr uint32_t kSetT2 = kSetFinal | kPeReadOk;

// Flags of a position.
enum : uint8_t {
  kLocDbsnp = 1,
  kLocCosmic = 2,
  kLocPon = 4,
  kLocCovered = 8,
  kLocReadCoverage = 16,
};

struct TnsnvLocus {
  uint32_t position = 0;
  int32_t locusDebugLevel = 0;
  char refBase = 'N';
  int64_t tumorBaseCounts[4] = {};
  const char* dbsnpId = nullptr;     // borrowed from the window's dbSNP line
  const VCFLine* ponLine = nullptr;  // borrowed from the window's PON lines
  int32_t t_del_count = 0, t_ins_count = 0;
  int64_t normalDepth = 0, tumorDepth = 0, t_q20_count = 0, n_q20_count = 0;
  int64_t tumorBaseElements = 0, normalBaseElements = 0;
  int64_t tumorQualElements = 0, normalQualElements = 0;
  int64_t tumorMapq0Elements = 0, normalMapq0Elements = 0;
  int64_t tumorNoisyElements = 0, normalNoisyElements = 0;
  double altFraction[4] = {};
  double initTumorLod[4] = {};
  int32_t alleleStatus[4] = {};
  uint8_t flags = 0;
  int64_t total_reads = 0, map_Q0_reads = 0;
  double normal_power = 0, normal_power_nsp = 0, normal_power_wsp = 0, tumor_power = 0, power = 0;
  int32_t supportCount[4] = {}, supportSum[4] = {}, supportTotal = 0;
  int32_t normalCount[4] = {}, normalSum[4] = {}, normalTotal = 0;
};

struct TnsnvCall {
  int32_t status = 0;
  int32_t failureMask = 0;
  char altBase = 'N';
  double tumor_f = 0, init_t_lod = 0, t_lod_fstar = 0, tumorQualLod = 0, contaminant_lod = 0;
  int64_t tumorCallDepth = 0, t_alt_count = 0, t_ref_count = 0, t_alt_sum = 0, t_ref_sum = 0;
  double fpirMedian = -1, fpirMad = -1, rpirMedian = -1, rpirMad = -1;
  uint8_t t_ref_max_mapq = 0, t_alt_max_mapq = 0;
  double forwardFraction = 0, reverseFraction = 0, t_lod_fstar_forward = 0, t_lod_fstar_reverse = 0;
  double powerPositiveArtifact = 0, powerNegativeArtifact = 0;
  int64_t strandBiasCounts[4] = {};
  int64_t n_alt_count = 0, n_ref_count = 0, n_alt_sum = 0, n_ref_sum = 0;
  double normal_f = 0, init_n_lod = 0, normalQualLod = 0;
  int32_t normal_best_gt = 0;
};

// Failure reasons by bit, as the call-stats table and FILTER name them.
extern const char* const kTnsnvFailureNames[12];
extern const char* const kTnsnvFailureDescriptions[12];

// The shard's parts: the VCF part and one text part per side output.
class TNsnv::Result : public Algo::Result {
 public:
  std::unique_ptr<Algo::Result> vcf;
  std::string partPaths[kTnsnvSlots];
  std::string contig;
  int32_t first = 0, next = 0;
  bool noWiggle = true;
};

// The read test: false when the read carries XT:A:M, has no bases, is
// soft-clipped over at least `maxClipFrac` of its CIGAR, or has mismatches
// against `ref` (bases of [refStart, refStart + refLength)) of quality sum
// above `maxMismatchQualSum`.
bool tnsnvReadPasses(const Read& read, float maxClipFrac, int32_t maxMismatchQualSum, const char* ref,
                     uint32_t refStart, uint32_t refLength);

// Overlap resolution of one pileup: each element gets kPeKept, then of two
// elements of one read name the lower-quality one of equal bases loses it;
// different bases: both lose it without `keepNonRef`, else the reference
// one (the first of two non-reference ones).
void resolveOverlaps(std::vector<PileupElement>& pileup, int refCode, bool keepNonRef);

// The tumour LOD at fraction f of the elements having every bit of `mask`.
double fstarLod(const TnsnvTables& t, const std::vector<PileupElement>& pileup, uint32_t mask, int r, int k,
                double f);

// The normal LOD of the reference genotype against the others from ten
// genotype log10-likelihoods.
double normalLodOf(const double* N, int homRef, int het, int homAlt);

class TNsnv::Engine : public VariantCallAlgo::Engine {
 public:
  Engine(EngineContext* context, TNsnv* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* finish() override;

  // Writers (tnsnv_output.cc).
  void writeCall(uint32_t position, const TnsnvLocus& locus, const TnsnvCall& call);
  void writeCallStats(FILE* out, uint32_t position, const TnsnvLocus& locus, const TnsnvCall& call);
  void writeWiggle(const TnsnvLocus& locus);

  // The scoring of the window's stage-2 candidates (tnsnv_scoring.cc).
  void scoreLoci();
  // The powers of a position into `locus`.
  void computePowers(TnsnvLocus& locus) const;

 private:
  struct PairSlot;
  TNsnv* tn() const { return static_cast<TNsnv*>(algo); }
  uint32_t contigLength() const;
  bool isTumor(const Read& read) const;
  // Walks the match (1) or deletion (4) blocks of `read` inside [lo, hi)
  // after the adapter rule; calls f(refBegin, refEnd, readBegin, kind).
  template <class F>
  void walkBlocks(const Read& read, uint32_t lo, uint32_t hi, int mask, F&& f) const;
  char refAt(int64_t pos) const;
  void stage1Single(Read& read);
  void stage1Pair(Read& r1, Read& r2);
  void stage1Finish();
  void stage2Single(Read& read);
  void stage2Pair(Read& r1, Read& r2);
  void stage2Select();
  void initialLodUpdate(TnsnvLocus& locus, int b, int q);
  void stage3(const std::vector<Read*>& reads);
  void closeParts();
  void fillPairSlots(Read& r1, Read& r2, uint32_t from, uint32_t to, bool stage2);
  int pickMate(size_t i, bool mode, int refCode) const;
  void evaluateAllele(TnsnvLocus& locus, TnsnvCall& call, int k, std::vector<PileupElement>& tp,
                      std::vector<PileupElement>& np);

  // Debug lines (tnsnv_debug.cc), written while the window holds the
  // debug output lock. A read line: name, flag (low 8 bits), contig,
  // 1-based start, mapping quality, CIGAR, contig, 1-based mate position,
  // insert size, bases, qualities + 33; tab-separated, after "<index>\t"
  // when `index` >= 0.
  void printReadLine(const Read& read, int index) const;
  // The elements having every bit of `mask`, one "name base quality strand"
  // line each, sorted as text, then "Total cnt = <n>".
  static void listPileup(const std::vector<PileupElement>& pile, uint32_t mask);
  // One step of a likelihood trace: the element and the ten accumulators.
  static void traceLikelihood(int code, int qual, int mapq, int64_t count, const double* acc);

  const TnsnvParam& p_;
  const TnsnvTables& t_;
  std::vector<std::unique_ptr<VCFCache>> cosmicReaders_, ponReaders_;
  std::string partPaths_[kTnsnvSlots];
  FILE* parts_[kTnsnvSlots] = {};
  // Wiggle state of the shard.
  bool firstWiggle_ = true;
  int32_t wiggleFirst_ = 0, wiggleNext_ = 0;
  uint32_t shardEnd_ = 0;

  // Window state.
  uint32_t winBegin_ = 0, winEnd_ = 0;
  uint32_t refStart_ = 0;
  std::vector<char> ref_;
  std::vector<const VCFLine*> dbsnpWin_, cosmicWin_, ponWin_;
  std::vector<TnsnvLocus> loci_;
  std::vector<int32_t> status_;
  std::vector<int32_t> prefix1_, prefix2_;
  std::vector<uint32_t> cand1_, cand2_;
  std::vector<std::vector<PileupElement>> tumorPileups_, normalPileups_;
  std::vector<Read*> reads_;
  std::list<Read*> singles_, pairs_;
  std::vector<PairSlot> slots_;
  std::vector<uint8_t> marks_;
  std::vector<uint64_t> offsets_[2];
};
