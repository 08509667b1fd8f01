#pragma once
// The per-thread engine of the assembly somatic callers. Per shard it widens the shard,
// screens every reference position of each window for somatic activity
// (tumour allele fraction and log-odds score against errors, then the
// normal's log-odds score of reference against heterozygous), feeds the
// active positions to an ActivityMap and cuts settled active regions of 50
// to 300 bases. Each region it owns goes through the region pipeline
// (reads, assembly of candidate haplotypes, trimming; the shared assembly
// task of vcall/region) to the region calculation: the reads are scored
// against the haplotypes with the tumour/normal pair HMM in chunks on the
// pool, realigned to their best haplotypes, and summed up in one area-info
// line; the caller's genotyping step (calcTNInfo) receives the result.
//
// A shard processes the regions that reach into it and the continuation
// of its last region across its end; a region's outputs are written only
// by the shard that holds its first position, so none is written twice.
// Positions are 0-based, ends exclusive. One engine per walker thread.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembly/haplotype.h"
#include "algo/onco/common/clip_status.h"
#include "algo/onco/common/contamination_downsample.h"
#include "algo/onco/common/somatic_alleles.h"
#include "algo/onco/common/somatic_annotations.h"
#include "algo/onco/somatic_core/somatic_caller.h"
#include "algo/onco/somatic_core/somatic_genotype.h"
#include "algo/vcall/core/vc_engine.h"
#include "algo/vcall/region/activity_map.h"
#include "algo/vcall/region/depth_tracker.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_record.h"

struct AssemblyTask;
class Read;
class VCFCache;
struct VCFLine;

// The screen's tally of one reference position of a window.
struct LocusTally {
  int tumorRef = 0;
  int tumorAlt = 0;
  double tumorFrac = 0;
  double tumorRefLL = 0;
  double tumorAltLL = 0;
  double tumorLOD = 0;
  double normalRefLL = 0;
  double normalHetLL = 0;
  double normalLOD = 0;
  int normalAlt = 0;
  int depth = 0;
  int marks = 0;  // bit 0: a normal read covers the position
};

// Flag bits of a screened position (0: still a candidate).
enum LocusFlag : int {
  LOCUS_NOT_ACGT = 0x1,
  LOCUS_LOW_FRACTION = 0x2,
  LOCUS_LOW_TUMOR_LOD = 0x4,
  LOCUS_NO_TUMOR_BASES = 0x8,
  LOCUS_NORMAL_EVIDENCE = 0x10,
};

// One tumour observation of the fixed quality-30 model at the position's
// fraction t.tumorFrac: a variant at that fraction against errors only.
void addTumorObservation(LocusTally& t, bool nonReference);
// One normal observation: homozygous reference against heterozygous.
void addNormalObservation(LocusTally& t, bool nonReference);

// Whether the pair HMM may score a clip: at least 30 bases; a tumour clip
// (any read not of `normalSample`) also needs mapping quality `minMapQual`
// and its mate on the same contig.
bool clipUsable(const ReadClip& clip, int normalSample, int minMapQual);

// Whether the shard [shardBegin, shardEnd) processes region [b, e), given
// the last region it accepted [prevBegin, prevEnd) (empty when equal): not
// one that ends at or before the shard's begin; one at or after its end
// only when it continues the accepted one.
bool shardOwnsRegion(uint32_t b, uint32_t e, uint32_t shardBegin, uint32_t shardEnd, uint32_t prevBegin,
                     uint32_t prevEnd);

// The clip ranges [first, end) of the pair-HMM tasks for `clips` reads and
// `haplotypes` haplotypes with `chunkCells` cells per task: one range of
// everything unless 1 <= chunkCells < clips * haplotypes.
std::vector<std::pair<size_t, size_t>> pairHMMTaskRanges(int chunkCells, size_t haplotypes, size_t clips);

// A clip of `clipLength` bases is poor when every likelihood of its row is
// below -4 * min(ceil(0.02 * clipLength), maxErrorPerRead).
double poorReadThreshold(int clipLength, double maxErrorPerRead);
bool isPoorRow(const double* row, size_t haplotypes, double threshold);

// The read-count entropy of a region: over the clips whose row does not
// start with NaN (total), poor ones counted apart, the others for their
// best haplotype (visited in `order`, a later one winning only by more than
// 1e-6). Diploid count: the two largest haplotype counts with three or more
// haplotypes, else total - poor. False when no clip was scored.
struct EntropyCounts {
  int total = 0;
  int poor = 0;
  int diploid = 0;
  double entropy = 0;
};
bool calcEntropy(const std::vector<int>& order, const std::vector<double>& likelihoods,
                 const std::vector<ReadClip>& clips, double maxErrorPerRead, EntropyCounts& counts);

// The events of each haplotype against `ref` into `events` (events with a
// base other than A, C, G, T skipped; with `givenOnly`, also those at a
// start `events` does not hold yet; two events of one haplotype at one
// start widened into one), and each haplotype as a pair-HMM allele (the
// reference one with refSuffix 1) into `alleles`.
void buildVariants(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes, SomaticAssemblyCaller::VarMap& events,
                   std::vector<Allele>& alleles, bool givenOnly);

class SomaticAssemblyCaller::Result : public Algo::Result {
 public:
  std::string areaInfoShardPath;  // empty without an area-info output
  std::unique_ptr<Algo::Result> vcf;  // the shard's VCF part
};

class SomaticAssemblyCaller::Engine : public VariantCallAlgo::Engine, public SomaticAssemblyCaller::Param {
 public:
  Engine(EngineContext* context, SomaticAssemblyCaller* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* finish() override;

  // Marks the clips the pair HMM may score (CLIP_PASS_BASE_FILTER) and
  // puts NaN first in the likelihood row of the others.
  virtual void prefilterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                              std::vector<int>& clipstatus, std::vector<double>& likelihoods);
  // The somatic genotyping of a scored region, each caller's own: per
  // event position of the region its alleles, read counts, LODs, filters
  // and annotations; the calls are written, in position order, for the
  // events inside the shard.
  virtual void calcTNInfo(const ScoredRegion& scored) = 0;

  // In dbSNP (a line starting at p) and not in COSMIC.
  bool isGermlineAtRisk(uint32_t p, int debug);
  // ID and DB from the first dbSNP line at p with the same REF and ALT.
  void annotateDbsnp(uint32_t p, VCFRecord& record, const Allele& ref, const Allele& alt);
  // A panel-of-normals line starts or lies at p.
  bool inPanelOfNormals(uint32_t p);

  void lociCalc(uint32_t start, uint32_t end);
  void cutActiveRegions();
  void processRegion(uint32_t b, uint32_t e);
  void calcRegion(AssemblyTask& task);
  void pairhmm(const GenomeLoc& region, const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
               int debug, std::vector<int>& clipstatus, std::vector<double>& likelihoods);

  static constexpr uint32_t kRegionPadding = 100;
  static constexpr uint32_t kMinRegion = 50;
  static constexpr uint32_t kMaxRegion = 300;

  ActivityMap activityMap{50, 17.0, 1e-5};
  DepthTracker depthTracker;

 protected:
  const SomaticAssemblyCaller* caller() const { return static_cast<const SomaticAssemblyCaller*>(algo); }

  // The genotyping steps every caller takes alike (somatic_genotype.cc).
  // The contamination down-sampling of this engine's samples.
  ContaminationSettings contaminationSettings() const;
  // The normal's LOD threshold at p: the dbSNP one for a germline-risk
  // site, lowest() without a normal.
  double normalLodThreshold(uint32_t p, int debug, bool& atRisk);
  // A new record for ALT event `e` at p (the reference bases from p in
  // `refAtP`, the site's longest REF `maxRefLen`) at the end of `records`.
  VCFRecord& startRecord(std::vector<VCFRecord>& records, uint32_t p, const SomaticEvent& e, const char* refAtP,
                         int maxRefLen);
  // The sample annotations of `rec`, ALT `altIndex` of `site` (somatic_
  // annotations.h), over the clips marked CLIP_ANNOTATE.
  void annotateCall(const Haplotype& ref, const std::vector<ReadClip>& clips, SiteAlleles& site,
                    const std::vector<int>& clipstatus, int altIndex, bool clusteredReadPosition, VCFRecord& rec,
                    TNCallInfo& info);
  // The per-call filter chain: the caller's policy decides where the
  // chains differ.
  void addCallFilters(const SomaticCallFilterInput& in, const SomaticFilterPolicy& policy,
                      std::set<std::string>& filters);
  // The records that start inside the shard, in order: a region over a
  // seam is genotyped whole by both shards and written once.
  void writeOwnedRecords(std::vector<VCFRecord>& records);
  // Reference bases [start, end) of the shard's contig into `out` (cut at
  // the contig's end); the count. A reference that cannot be read is a
  // stage failure (std::runtime_error naming the reference).
  int fetchReference(uint32_t start, uint32_t end, std::vector<char>& out);
  void writeAreaInfo(const GenomeLoc& region, const EntropyCounts& counts);
  uint32_t contigLength() const;

  int tumorSampleId = -1, normalSampleId = -1;
  std::vector<std::unique_ptr<VCFCache>> cosmicReaders, ponReaders;
  uint32_t prevBegin = 0, prevEnd = 0;
  bool regionOwned = false;  // the region in hand begins inside the shard
  std::vector<char> refBuffer;
  std::vector<LocusTally> tallies;
  std::vector<int> locusFlags, candidatePrefix, tumorPassedPrefix;
  std::vector<uint32_t> candidates, tumorPassed;
  std::vector<double> activity;
  std::vector<int> extension;
  std::vector<uint32_t> depth;
  std::vector<Read*> windowReads;
  std::vector<const VCFLine*> lineBuffer;
  std::string areaInfoShardPath;
  FILE* areaInfoShardFile = nullptr;
};
