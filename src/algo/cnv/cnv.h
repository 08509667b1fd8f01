#pragma once
// CNV: copy number over a panel of capture targets. The counting half runs
// in the traversal: every walker's engine (cnv_engine.h) counts, per target
// and sample, the reads that overlap the padded target, and the algo adds
// the shard results into one targets-by-samples matrix, written as the
// coverage table (coverage_file.h). A coverage table given with --coverage
// replaces or extends the counting.
//
// Modes, chosen by the options:
//   --create_coverage   writes the coverage table to the output path;
//   --create_pon        panel-of-normals creation;
//   --pon FILE          copy-number call of one sample against a panel.
// Panel creation writes the counts to <output>.targetWeights and the panel
// to the output path; the call writes the counts, the tangent-normalised
// ratios (<output>.tn.tsv) and the segment table (segment_table.h) at the
// output path, one table for every sample called. Every one of them is
// declared (run_declarations.h) and written under a temporary name; the text files
// are moved into place only once the run's main output is made, so a run
// that fails leaves none of them.
//
// After init() everything the engines read (targets by contig, sample
// columns) is read-only; merge() is the only writer of the counts matrix.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/reference/interval_list.h"

class TargetWeightMatrix;
class PanelOfNormals;
struct CoverageTable;

// The copy-number debug level, set by the debug option of CNV (0 at start);
// read by every part of the copy-number path.
extern int cnvDebugLevel;

class CNV : public Algo {
 public:
  class Engine;
  class Result;

  // One contig's targets, padded and with overlaps split, within the
  // contig, sorted by start:
  // `index[i]` is the row of entries[i] in the counts matrix, -1 for a
  // target that has none (empty, or its contig is not in the reference).
  struct ContigTargets {
    std::vector<IntervalListEntry> entries;
    std::vector<int32_t> index;
  };

  // The option values; defaults are those in force without the option.
  struct Options {
    std::string target;
    int32_t target_padding = 250;
    bool create_pon = false;
    bool create_coverage = false;
    std::string coverage;
    std::string pon;
    double min_median_target_percentile = 25.0;
    double max_zero_sample_percentile = 2.0;
    double max_zero_target_percentile = 5.0;
    double outlier_median_sample_percentile = 2.5;
    double truncate_percentile = 0.1;
    int32_t num_eigen_samples = -1;
    bool no_qc = false;
    double alpha = 0.01;
    int32_t nperm = 10000;
    int32_t min_target_per_segment = 2;
    int32_t kmax = 25;
    int32_t nmin = 200;
    double trim = 0.025;
    std::string undo_splits;  // empty, "prune" or "sdundo"
    double undo_prune = 0.05;
    int32_t undo_SD = 3;
    double outlier_cutoff = 0.1;
    double neutral_threshold = 2.0;
    bool dump_pon = false;
    int32_t debug = 0;
  };

  // argv[0] is the algo name. Throws std::invalid_argument whose text
  // begins with the algo name (the panel message excepted) for a bad
  // option, a missing output or reference, or a mode without its inputs;
  // and naming the target file for targets that overlap before padding,
  // lack a name, share one or do not fit the reference. The targets are
  // numbered here, so that a target file the run cannot use ends it
  // before the stages, as an unreadable one does.
  CNV(AlgoContext* context, int32_t argc, char** argv);
  ~CNV() override;

  // Makes the sample columns and the counts matrix, reads and matches the
  // coverage table; a sample named twice (twice in the table, or both
  // counted from the BAM files and in the table) is refused naming the
  // files. Throws std::invalid_argument.
  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Writes the coverage table, then builds and saves the panel or calls
  // copy number; throws ComponentError when a file cannot be written.
  void done() override;

  // The early-stop error of the segmentation's permutation tests.
  static constexpr double kSegmentEta = 0.05;
  // Builds the panel of normals from the counts matrix (columns already
  // divided by their totals) and saves it at the output path. Throws
  // std::runtime_error when no sample or no target is left.
  void createPanelOfNormals();
  // Normalises `caseMatrix` (changed) against the loaded panel, segments
  // and calls every sample and writes the segment table at the output
  // path. A target without a factor in the panel is an input error naming
  // it.
  void callCopyNumber(TargetWeightMatrix& caseMatrix);

  void printConfig(FILE* out) const;
  // The targets of `contig`, or null.
  const ContigTargets* findContigTargets(const char* contig) const;

  const Options& options() const { return opt_; }
  int64_t numSamples() const { return numSamples_; }
  int64_t numTargets() const { return numTargets_; }
  // Sample name to matrix column (sorted by name when counted from inputs).
  const std::map<std::string, int32_t>& sampleIndex() const { return sampleIndex_; }

 private:
  // Every file the run reads or writes (run_declarations.h), so that no output
  // lands on an input or on another group's output.
  void declareFiles();
  // The files the run names after the output (the counts, the ratios, the
  // debug and panel dumps), placed before the run: refused beside an
  // output that is no file, none made for the null device.
  std::vector<std::string> sideOutputPaths() const;
  void placeSideOutputFiles();
  // The checks of the target file and the numbering of its targets; every
  // fault names the file on a line of its own.
  void checkTargets();
  // Some target lies on a reference contig, and none starts past its
  // contig's end; else std::invalid_argument naming the target file and the
  // line.
  void checkTargetsOnReference() const;
  // Every target on a reference contig has a name, and no two the same;
  // else std::invalid_argument naming the file and the line.
  void checkTargetNames() const;
  void checkUnpaddedOverlaps();
  void numberTargets();
  // No sample is named twice among the columns of the loaded table and
  // the samples of the input BAM headers.
  void refuseRepeatedSamples() const;
  // The input BAM files that hold reads of `sample`, comma-separated.
  std::string bamFilesOf(const std::string& sample) const;
  // Per column of the counts matrix, the files its counts came from: the
  // input BAM files holding the sample, or the coverage table.
  std::vector<std::string> sampleSources() const;

  Options opt_;
  std::string output_;
  std::string coverageOutput_;
  // The output is the null device: the files named after it are not made.
  bool sideOutputsNowhere_ = false;
  bool noBamInput_ = false;
  std::unique_ptr<IntervalList> targetList_;
  std::map<std::string, ContigTargets> targetsByContig_;
  std::map<std::string, int32_t> targetIndex_;
  std::vector<IntervalListEntry*> targets_;  // by row; into targetsByContig_
  std::vector<std::string> sampleNames_;     // by column
  std::vector<const char*> samplePointers_;  // into sampleNames_
  std::map<std::string, int32_t> sampleIndex_;
  int64_t numSamples_ = 0;
  int64_t numTargets_ = 0;
  std::unique_ptr<TargetWeightMatrix> counts_;  // null when the loaded table is the counts
  std::unique_ptr<CoverageTable> loaded_;
  TargetWeightMatrix* countsView_ = nullptr;    // counts_ or the loaded table
  // The panel (built, or loaded in call mode) and the log-normal matrix a
  // built panel borrows; both freed at the end of done().
  std::unique_ptr<PanelOfNormals> panel_;
  std::unique_ptr<TargetWeightMatrix> filtered_;
  int64_t readsWithoutSample_ = 0;
};

// Divides every value of each column by the column's total, as panel
// creation normalises the counts of each sample. Throws
// std::invalid_argument naming the sample when a column's total is 0, and
// on a line of its own the column's entry of `sources` (the files its
// counts came from) when there is one.
void divideColumnsByTotals(TargetWeightMatrix& counts, const std::vector<std::string>& sources = {});
// Throws the same error for the first column whose total is 0.
void refuseSamplesWithoutReads(const TargetWeightMatrix& counts, const std::vector<std::string>& sources = {});
