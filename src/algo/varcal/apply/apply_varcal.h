#pragma once
// ApplyVarCal: applies a finished recalibration to a call set. Every input
// record of the chosen class takes the INFO entries (VQSLOD, culprit,
// training marks) of its record in the recal VCF, paired by position and
// end, and a FILTER chosen from its VQSLOD by truth-sensitivity tranche or
// by a fixed cutoff. The output holds every input record that starts in
// the traversed regions, in input order, with the recal file's INFO lines
// and the algo's FILTER lines in its header.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/parts/sharded_output.h"
#include "algo/varcal/recal/tranche.h"
#include "readdata/reference/contig.h"

class IOHandle;
class VCFCache;
class VCFWriter;
struct VCFLine;

// How a VQSLOD becomes a FILTER name. With tranches (highest target first):
// at or above the last tranche's minVQSLod "PASS"; else the name of the
// lowest-target tranche whose minVQSLod is at or below the score; else
// (below all, or NaN) the first tranche's name with "+". Without tranches:
// "LOW_VQSLOD" below the cutoff, else "PASS" (NaN passes).
struct FilterChoice {
  std::vector<Tranche> tranches;  // empty: cutoff mode
  double cutoff = 0;

  std::string choose(double vqslod) const;
  // The FILTER header lines of the names choose() can give, "PASS" last.
  std::string headerLines() const;
};

// One input line while it is edited: its allele classes, FILTER list and
// INFO entries (unique keys, byte order, "" for a flag).
struct EditableRecord {
  const VCFLine* line = nullptr;  // borrowed
  int types = 0;                  // alleleTypes of REF and ALT
  std::vector<std::string> filters;
  std::map<std::string, std::string> info;

  void parse(const VCFLine& from);
  // A list that is empty or starts with "", "." or "PASS" (any case) becomes
  // {name}; otherwise name is appended unless present.
  void addFilter(const std::string& name);
  // The line with the edited FILTER ("PASS" when empty) and INFO ("." when
  // empty); the other columns as read.
  std::string text() const;
};

// The ID of a structured header line "##KEY=<ID=...,...>"; "" when none.
// Commas inside double quotes do not split.
std::string headerLineId(const std::string& line);

class ApplyVarCal : public Algo {
 public:
  class Engine;

  // Parses and checks the options, loads the tranches file and refuses a
  // recal file without VQSLOD. Errors are texts that begin with the algo
  // name (std::invalid_argument for the options).
  ApplyVarCal(AlgoContext* context, int32_t argc, char** argv);
  ~ApplyVarCal() override;

  // Opens both VCFs and the output and writes the header. Runs in every
  // mode but help, without the base mode check.
  void init() override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  void merge(const Shard& shard, Algo::Result* result) override;
  // Moves the output into place, unless records of the class that passed
  // their filters found no recal record: the recal file then belongs to
  // other calls, the output is discarded, the refusal printed, and
  // exitStatus() is 1.
  void done() override;
  void summary(RunSummary& summary) override;
  int32_t exitStatus() const override { return status_; }

  int varType() const { return varType_; }
  const FilterChoice& filterChoice() const { return choice_; }
  const std::set<std::string>& ignoreFilters() const { return ignoreFilters_; }

 private:
  friend class Engine;
  void parseOptions(int32_t argc, char** argv);
  void loadTranches();
  // Refuses a recal file whose header defines no VQSLOD: the calls
  // themselves, or any VCF that VarCal did not write.
  void checkRecalHeader() const;
  // The output header: the input's lines up to "#CHROM" with its FILTER and
  // INFO lines merged under the recal file's INFO lines and ours.
  std::string buildHeader() const;

  int varType_ = 1;  // 1 SNP, 2 INDEL, 3 BOTH
  std::string vcf_;
  std::string recal_;
  std::string tranchesFile_;
  std::string sensitivityText_;
  std::set<std::string> ignoreFilters_;
  std::vector<Contig> contigs_;
  std::map<std::string, int> contigIds_;
  double sensitivity_ = 0;
  bool cutoffGiven_ = false;
  FilterChoice choice_;
  // Records of the class that passed their filters, and those of them that
  // found no recal record; summed over the engines.
  std::atomic<uint64_t> scorable_{0};
  std::atomic<uint64_t> unpaired_{0};
  int32_t status_ = 0;
  std::unique_ptr<VCFCache> input_;
  std::unique_ptr<VCFCache> recalCache_;
  std::unique_ptr<VCFWriter> writer_;
  ShardedOutput output_;
};

// One shard at a time; used by one walker thread.
class ApplyVarCal::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, ApplyVarCal* algo);
  ~Engine() override;

  void begin() override;
  // Writes the input records that start in the window; a record reaching
  // into later windows is written once, in the window of its start.
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* finish() override;

 private:
  // For each input line that starts in the window, the recal line it is
  // paired with (null when none).
  std::vector<const VCFLine*> pairRecalLines(uint32_t windowBegin, uint32_t windowEnd,
                                             const std::vector<EditableRecord>& records);

  ApplyVarCal* apply_;
  std::unique_ptr<VCFWriter> writer_;
  std::unique_ptr<VCFCache> input_;
  std::unique_ptr<VCFCache> recal_;
  std::string tempPath_;
  std::vector<const VCFLine*> inputLines_;
  std::vector<const VCFLine*> recalLines_;
};
