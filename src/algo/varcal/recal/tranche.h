#pragma once
// Truth-sensitivity tranches of scored variants, and the tranches file that
// carries them from the recalibration to the run that applies it. A tranche
// at level t holds every datum whose lod is at or above the threshold that
// keeps t percent of the truth data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Datum;

// Model numbers are --var_type's: 1 SNP, 2 INDEL, 3 BOTH.
extern const char* const modelNames[5];  // NON_VARIANT, SNP, INDEL, BOTH, MNP

struct Tranche {
  std::string filterName = "anonymous";  // set only when read from a file
  double targetTruthSensitivity = 0;     // percent
  double minVQSLod = 0;                  // the tranche: lod >= minVQSLod
  double knownTiTv = 0;                  // 0 without a transversion
  double novelTiTv = 0;
  int32_t numKnown = 0;
  int32_t numNovel = 0;
  int32_t model = 0;
  int32_t accessibleTruthSites = 0;  // truth data, whatever their lod
  int32_t callsAtTruthSites = 0;     // truth data in the tranche

  // Throws std::invalid_argument when the target lies outside [0, 100]
  // (a NaN target passes).
  void checkTarget() const;
};

// A running quality measure over data sorted by lod ascending. The list is
// borrowed and must outlive the metric.
class SelectionMetric {
 public:
  SelectionMetric(std::string name, const std::vector<Datum*>& data);
  virtual ~SelectionMetric();
  // The running value a tranche level asks for.
  virtual double thresholdFor(double level) const = 0;
  virtual void computeRunning() = 0;
  virtual double valueAt(int index) const;

  const std::string name;

 protected:
  std::vector<double> running;
  const std::vector<Datum*>& data;
};

// Running value i: the fraction of the truth data that lies below index i.
class TruthSensitivityMetric : public SelectionMetric {
 public:
  TruthSensitivityMetric(const std::vector<Datum*>& data, int32_t truthSites);
  double thresholdFor(double level) const override;  // 1 - level / 100
  void computeRunning() override;

 private:
  int32_t truthSites_;
};

// Every datum must be a VariantDatum. Sorts a copy of `data` by lod (NaN
// last, equal lods in list order) and returns one tranche per level that
// finds a threshold, levels ascending. Data without a truth datum make no
// tranche, which is reported on standard error.
std::vector<Tranche> createTranches(const std::vector<Datum*>& data, const std::vector<double>& levels,
                                    int32_t model);
// One level over `sorted` (ascending lod) and a computed metric over the
// same list; nothing when no running value reaches the level's threshold.
std::optional<Tranche> trancheForLevel(const std::vector<Datum*>& sorted, const SelectionMetric& metric,
                                       double level, int32_t model);

// Writes the tranches file, rows by ascending target, under a temporary
// name moved into place when complete. Throws std::invalid_argument
// "cannot open file <path>, <error>" and std::runtime_error when a write
// fails.
void saveTrancheFile(const std::vector<Tranche>& tranches, const std::string& path);
// Reads a tranches file; rows come back from the highest target to the
// lowest. Throws a ComponentError of the input kind for a file that cannot
// be opened or read, a row that does not scan, an unsupported model or a NaN
// target or minVQSLod (naming the 1-based line), and std::invalid_argument
// for a target out of range.
std::vector<Tranche> loadTrancheFile(const std::string& path);
