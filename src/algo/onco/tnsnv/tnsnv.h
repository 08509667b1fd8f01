#pragma once
// TNsnv: the pileup somatic SNV caller. Every position of the traversal is
// screened in cheap stages (tnsnv_engine.h); the few candidates left get a
// tumour and a normal pileup that the locus scoring (tnsnv_scoring.cc)
// turns into a KEEP/REJECT decision with its reasons. Outputs: the somatic
// VCF (the caller base's output road), and on request the call-stats table
// and five wiggle tracks, each a text output on the sharded road whose
// shard parts are appended in shard order.
//
// The algo owns its settings, lookup tables, power tables and likelihood
// models; two TNsnv groups in one run each keep their own. After
// construction and init everything here is read-only for the engines.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/common/power.h"
#include "algo/onco/common/somatic_defaults.h"
#include "algo/onco/tnsnv/tnsnv_models.h"
#include "algo/parts/sharded_output.h"
#include "algo/parts/text_part_sink.h"
#include "algo/vcall/core/variant_call_algo.h"
#include "algo/vcall/region/region_debug.h"

class Read;
class VCFCache;

// The option values of one TNsnv group; defaults are the values in force
// when an option is absent.
struct TnsnvParam {
  bool detect_pon = false;
  bool out_only_pass = false;
  float min_init_tumor_lod = somatic_defaults::kMinInitTumorLod;
  float min_tumor_lod = somatic_defaults::kMinTumorLod;
  float contamination_frac = 0.02f;
  float min_cell_mutation_frac = 0;
  double min_normal_lod = double(somatic_defaults::kMinNormalLod);
  float min_strand_bias_lod = somatic_defaults::kMinStrandBiasLod;
  float min_strand_bias_power = somatic_defaults::kMinStrandBiasPower;
  float min_dbsnp_normal_lod = somatic_defaults::kMinDbsnpNormalLod;
  float min_normal_allele_frac = 0;
  float min_tumor_allele_frac = 0.005f;
  int32_t min_base_qual = 5;
  int32_t max_indel = 3;
  float max_read_clip_frac = 0.3f;
  float max_mapq0_frac = 0.5f;
  double min_pir_median = somatic_defaults::kMinPirMedian;
  double min_pir_mad = somatic_defaults::kMinPirMad;
  uint8_t max_alt_mapq = 20;
  int32_t max_normal_alt_cnt = 2;
  int32_t max_normal_alt_qsum = somatic_defaults::kMaxNormalAltQsum;
  double max_normal_alt_frac = somatic_defaults::kMaxNormalAltFrac;
  double power_allele_frac = double(0.3f);
  bool out_all_locus = false;
  bool out_all_allele = false;
  bool verbose_wiggle_file = false;
  bool more_info_in_vcf = false;

  // Fixed settings no option changes.
  double baseErrorRate = double(0.001f);
  int32_t maxPowerDepth = 1024;
  bool countNormalMapq0 = true;
  int32_t minSupportBaseQual = 13;
  int32_t maxMismatchQualSum = 100;
};

// Output slots, in the order every per-shard array uses.
enum TnsnvSlot : int {
  kCallStatsSlot = 0,
  kVcfSlot = 1,
  kStdCovSlot = 2,
  kQ20CovSlot = 3,
  kPowerSlot = 4,
  kTumorDepthSlot = 5,
  kNormalDepthSlot = 6,
  kTnsnvSlots = 7,
};

// Where the wiggle values appended so far leave off: a shard whose first
// value continues that run needs no "fixedStep" line.
struct WiggleCursor {
  std::string contig;
  int32_t next = 0;
  bool empty = true;
  // True when a run starting at `first` on `contig` needs its own
  // "fixedStep" line; then the cursor moves to that run's end `next`.
  bool advance(const std::string& contig, int32_t first, int32_t next, bool verbose);
};

// One shard's part of one wiggle file, as the wiggle sink takes it.
struct WigglePart : Algo::Result {
  std::string partPath;
  std::string contig;
  int32_t first = 0;  // 0-based position of the part's first value
  int32_t next = 0;   // one past the part's last value
  bool noWiggle = true;
};

// A wiggle file on the sharded road: each part is appended after a
// "fixedStep" line unless it continues the previous part's run.
class WiggleSink : public TextPartSink {
 public:
  WiggleSink(std::string algo, bool verbose);
  void merge(Algo::Result* result) override;

 private:
  WiggleCursor cursor_;
  bool verbose_;
};

// The header of every wiggle file.
inline constexpr const char* kWiggleTrackLine = "track type=wiggle_0 name=SomaticCoverage\n";
// The header of the call-stats table, after its "##korvnta <algo>" line.
extern const char* const kCallStatsColumns;

// Joins partial text outputs (call-stats tables or wiggle files) of earlier
// sharded runs into `output`, in genome order (orderMergeParts; parts
// without stamps as given), without their stamp lines: a later call-stats
// part loses its two header lines; a later wiggle part loses its track
// line, and a "fixedStep" line that continues the previous part's run is
// dropped. Throws std::runtime_error naming the file that fails, also a
// part that lacks its end (readdata/reference/part_end.h), one whose rows
// (a table's by contig and position, a track's values by the position
// each stands at) are out of order or whose header lines stand among them
// (PartRecordOrder), a table row without a position ("holds a
// malformed record at line N") and a track value before the part's first
// run line ("holds a value before its first fixedStep line, at line N").
void mergeTnsnvText(const std::string& algo, const std::string& output, const std::vector<std::string>& parts);

class TNsnv : public VariantCallAlgo {
 public:
  class Engine;
  class Result;

  // argv[0] is the algo name. Throws std::invalid_argument "<name>: ..."
  // for a bad option or input.
  TNsnv(AlgoContext* context, int32_t argc, char** argv);
  ~TNsnv() override;

  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  void done() override;

  TnsnvParam param;
  double effectiveContamination = 0;
  std::string tumor_sample, normal_sample;
  int32_t tumorSampleId = -1, normalSampleId = -1;
  std::vector<std::string> cosmicPaths, ponPaths;
  std::vector<std::unique_ptr<VCFCache>> cosmicReaders, ponReaders;
  // Paths of the text outputs by slot (slot 1, the VCF, is `outputPath`).
  std::array<std::string, kTnsnvSlots> sidePaths;
  std::array<ShardedOutput, kTnsnvSlots> sideOutputs;  // slots 0, 2..6

  std::unique_ptr<TnsnvTables> tables;
  TumorPowerTable tumorPowerTable;
  PowerCalculator strandBiasPowerCalc;
  NormalPowerTable normalPowerTable, dbsnpNormalPowerTable;
  std::unique_ptr<VarAlleleDiploidModelWithCache> hetModel, contaminationModel;
  // The dbgloc regions and level of this group. Level bits: 1 the
  // dbSNP/COSMIC/PON events, the per-position depth line, the pileup
  // listings, fractions, offsets and candidate rows of the scoring; 2 the
  // likelihood traces of the scoring; 4 the read lists of a window.
  DebugRegions debugRegions;

  bool hasNormal() const { return !normal_sample.empty(); }

 private:
  void resolveSamples();
  void addHeaderLines();
};

// The read window of the adapter rule: [lo, hi) narrowed to the read's
// span and, for a short fragment of a pair whose mates face each other
// (0 < |insert size| <= 100), to the bases before the mate's end: a
// reverse read starts no earlier than its mate, a forward read ends within
// |insert size| of its start. A read whose insert size lies beyond 100 on
// either side is never cut.
void tnsnvAdapterWindow(const Read& read, uint32_t& lo, uint32_t& hi);

// Read-offset marks of bases near an indel: for each insertion or deletion
// operation, the read offsets [offset - 5, offset + 6) around the read
// offset where it starts (clipped to the read) get 1 (insertion) or 2
// (deletion) where still 0. Only read-consuming operations advance the
// offset. `marks` is resized to `length`.
void nearIndelMarks(const Read& read, int32_t length, std::vector<uint8_t>& marks);
