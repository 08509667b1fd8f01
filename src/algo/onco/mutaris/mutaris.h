#pragma once
// Mutaris: the combined somatic caller. One algo that runs a refined
// VUvizedaduve (DEravozudevaDuda, novo.h) for small variants and the
// structural-variant evidence collector TNsv side by side over one
// traversal. It owns both as parts, built from its own parameter blocks,
// and forwards init, engines, shard results, merge and done to them.
//
// What a run does, by mode: with the structural-variant detector off the
// small-variant VCF is the positional output. With it on, a run calls
// structural variants from the evidence after the traversal (callSV) and
// merges both call sets into the one output (mergeOutputs), small
// variants near a passing structural variant left out. A sharded run
// instead leaves its partial files (the small-variant VCF and the
// evidence at the tmp-output paths) for the merge modes; sv_solver runs
// only the two steps on files named by options.
//
// Construction runs on the main thread; engines share only the read-only
// settings of the algo and its parts.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/output/failure_scratch.h"
#include "algo/parts/sharded_output.h"
#include "algo/onco/mutaris/novo.h"
#include "algo/sv/evidence/tnsv.h"
#include "algo/sv/sv_param.h"

class AlgoOptions;

// The command line of Mutaris, read into the parameter blocks of its
// parts and its own settings. Kept apart from the algo so that what a
// command line sets can be examined without inputs.
struct MutarisOptions {
  // The options that change records, for the parts' stamps.
  std::vector<PartSetting> partSettings;
  // Reads argv (argv[0] the algo word) for a run of `context`'s mode.
  // Prints the usage in help mode; joins the partial files in merge mode.
  // Throws std::invalid_argument "<name>: ..." for a bad command line and
  // std::runtime_error for a numeric value that does not read or lies
  // outside its range. True when the parts are to be built.
  bool read(AlgoContext* context, const std::string& name, int32_t argc, char** argv);

  SomaticAssemblyCaller::Param param;
  NovoNames names;
  SVParam svParam;
  TNsvNames svNames;
  SynThresholdSet synThresholds;

  // The environment's syndbgmode text (null when unset), taken by the algo
  // at construction.
  const char* syndbgmode = nullptr;
  bool helpRun = false;
  int32_t svMaskExt = 1000;
  std::string svMapCmd;
  bool outputSvPileup = false, svDebug = false;
  bool snvIndelDisabled = false, svDisabled = false;
  int32_t mergeMode = 0;
  // Set for a traversal that ends with callSV and mergeOutputs.
  bool mergesOutputs = false;
  bool svSolver = false, keepTmpOutput = false;
  std::string outputPath, smallVariantVcfPath, svDataPath, svBamPath, svMatePath;

  // The steps of read().
  // A disable_detector or enable_detector list.
  void setDetectors(const std::string& name, const char* list, bool disable);
  // What the run uses once every value is read (AlgoOptions::settle):
  // the detectors, the synthetic mode (the environment's syndbgmode
  // before `synSwitch`) with its presets, the SV evidence threshold
  // (--min_maq_sv given, else --min_map_qual given) and the assembly's
  // base quality (--min_base_qual given without --fg_min_base_qual).
  // Throws std::invalid_argument for detectors that cannot run together.
  void settle(const AlgoOptions& options, const std::string& name, bool synSwitch, int32_t svMinMapQ,
              const SynThresholdSet& givenThresholds);
  // The synthetic mode's settings, where no option gave them.
  void applySyntheticPresets(const AlgoOptions& options, const SynThresholdSet& given);
  // Refuses output_sv_pileup when a sample has no depth file.
  void requireDepthFiles(AlgoContext* context, const std::string& name) const;
  // The merge modes: joins `parts` into outputPath.
  void mergePartials(AlgoContext* context, const std::string& name,
                     const std::vector<std::string>& parts) const;
  // The intermediate and output paths of the run `mode`, checked.
  void setRunPaths(int mode, const std::string& name);
  // --sv_solver: refuses evidence files whose merge kept the settings of
  // their parts (mergeEvidenceParts) when they differ from `own`, this
  // run's as a part records them, but for the settings of the step itself.
  // Evidence without the line (one run's, or joined by an earlier build)
  // is taken as it is.
  void checkSolverSettings(const std::string& name, const std::vector<PartSetting>& own) const;
};

// After a merged output is written: removes the small-variant VCF unless
// pre_output named it, the structural-variant VCF, and each evidence file
// unless its tmp-output option named it, each with its index files;
// nothing with keep_tmp_output. Failed removals are ignored.
void removeIntermediateFiles(const MutarisOptions& run, const std::string& svVcfPath);

class Mutaris : public Algo, public MutarisOptions {
 public:
  class Engine;
  class Result;

  // argv[0] is the algo word, the others options and positional words.
  // Throws as MutarisOptions::read, and what the parts' constructors throw.
  Mutaris(AlgoContext* context, int32_t argc, char** argv);
  ~Mutaris() override;

  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  void done() override;
  // "output file size": the size of the positional output (-1 when it
  // cannot be examined).
  void summary(RunSummary& summary) override;

  // Runs the structural-variant caller on the evidence; sets svVcfPath.
  void callSV();
  // Writes the merged output and removes the intermediate files (unless
  // kept or named by options).
  void mergeOutputs();

  // Before the parts, which use them until they go. The parts' context is
  // the run's with the scratch directory as temp dir; the directory is
  // made by init.
  AlgoContext partContext;
  ScratchDir scratchDir;

  std::string svVcfPath;
  ShardedOutput mergedOutput;
  std::unique_ptr<DEravozudevaDuda> novoPart;
  std::unique_ptr<TNsv> svPart;

 private:
  // A run that merges its outputs makes its intermediate files in a
  // directory of its own (in the run's temp dir, else beside the output),
  // so that a failed run removes them all and no name beside the output is
  // taken.
  // The --pre_output file in the run's files, so that no other output
  // lands on it.
  void declareSmallVariantVcf();
  void makeScratchDir();
  void removeScratchDir();
};

class Mutaris::Result : public Algo::Result {
 public:
  // Handed on to the parts' merges, which free them.
  std::unique_ptr<Algo::Result> novoResult, svResult;
};

class Mutaris::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, Mutaris* algo);
  ~Engine() override;

  // The union of what the part engines need.
  void begin() override;
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* finish() override;

  std::unique_ptr<Algo::Engine> novoEngine, svEngine;
  bool svSolver = false, snvIndelDisabled = false;
};
