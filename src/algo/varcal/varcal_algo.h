#pragma once
// VarCal: variant quality recalibration. The traversal only collects: each
// walker's engine turns the input VCF records of the chosen class (and the
// records of the aggregate files) into VariantDatum values marked by the
// resource files, and merge() gathers them shard by shard. Everything
// computed from the data happens once, in done().

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/varcal/recal/gaussian_mixture.h"
#include "algo/varcal/recal/java_random.h"
#include "algo/varcal/recal/variant_datum.h"
#include "readdata/reference/contig.h"

class OutputFile;
class VCFCache;
struct VCFLine;

// A Phred-scaled prior p as log10 odds, log10(t) - log10(1 - t) with
// t = 1 - 10^(-p/10), written so that it stays finite for large p.
double phredToLog10Odds(double phred);

// The assembly named in the recal VCF's contig lines, guessed from the
// reference path ("hg19" when nothing matches).
const char* guessRecalAssembly(const std::string& referencePath);

// Before normalisation: values below 0.01 in magnitude of HaplotypeScore,
// FS, InbreedingCoeff and SQR (in this order, whatever the annotation
// order) get Gaussian noise of 0.01; MQ becomes logit-like
// ln((v + 0.01) / (maxMq + 0.01 - v)) with noise of 0.05 at the cap, or
// missing above maxMq (with maxMq 0: raw, noise below 0.01). Returns the
// largest MQ seen when maxMq > 0, else 0.
double jitterAnnotations(std::vector<VariantDatum>& data, const std::vector<std::string>& annotations, double maxMq,
                         JavaUtil::Random& rng);

class VarCal : public Algo {
 public:
  class Engine;
  class Result;

  // One --resource / --resource_param pair. Engines hold copies with caches
  // of their own.
  struct Resource {
    std::string path;
    std::unique_ptr<VCFCache> cache;  // opened by init
    bool known = false;
    bool training = false;
    bool bad = false;
    bool truth = false;
    bool consensus = false;
    double prior = 0.0;  // Phred
    std::string name;
  };

  // Parses and checks every option; option errors are std::invalid_argument
  // texts that begin with the algo name. Seeds the run's generator.
  VarCal(AlgoContext* context, int32_t argc, char** argv);
  ~VarCal() override;

  // Opens the aggregate caches, the resource caches and the input cache.
  // Runs in every mode but help, without the base mode check.
  void init() override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Appends a shard's data; takes ownership of `result` (null is ignored).
  void merge(const Shard& shard, Algo::Result* result) override;
  void done() override;

  // Fills a resource's flags, prior and name from its parameter text
  // "name,key=value,...". Throws std::invalid_argument naming `algo`.
  static void parseResource(const std::string& algo, const std::string& text, Resource& resource);

  // Debug dump, one line per datum. An empty list writes nothing, creates
  // no file and returns 0; otherwise returns fclose's result. Throws
  // std::invalid_argument when the file cannot be opened.
  int dumpData(const std::vector<Datum*>& list, const std::string& path) const;
  int dumpData(std::vector<VariantDatum>& data, const std::string& path) const;

  // Every value i of every datum: value * sigma[i] + mean[i], in place.
  void denormalize(const std::vector<Datum*>& list) const;

  int varType() const { return varType_; }
  const std::vector<std::string>& annotations() const { return annotations_; }
  const VBEMParams& params() const { return params_; }
  const std::vector<double>& tranches() const { return tranches_; }
  const std::vector<Resource>& resources() const { return resources_; }
  const std::set<std::string>& ignoreFilters() const { return ignoreFilters_; }
  JavaUtil::Random& rng() { return *rng_; }
  // The run's data: every input record in genome order, then each
  // aggregate file's records in genome order, files in option order. Filled
  // by done(); the order does not depend on how the genome was sharded.
  std::vector<VariantDatum>& data() { return data_; }

 private:
  friend class Engine;
  void parseOptions(int32_t argc, char** argv);
  // Moves the per-source lists gathered by merge() into data_.
  void gatherData();
  // Jitter for annotations that pile up at zero, and the MQ transform.
  void prepareValues();
  // Normalises, trains both models, scores, writes the three outputs.
  void recalibrate();
  void normalizeData();
  // The negative training set: data the good model scores below
  // bad_lod_thresh, or the worst-scoring data when those are too few.
  std::vector<Datum*> chooseNegative();
  // Throws when a model could not score (or fit) every datum of `list`.
  void checkModel(const GaussianMixtureModel& model, const std::vector<Datum*>& list, const char* step) const;
  std::vector<Datum*> plotSample(std::vector<Datum*>& positive, std::vector<Datum*>& negative);
  // Writes and closes the recal VCF and its index under the temporary names
  // of `file`; the caller commits it.
  void writeRecalVcf(const std::vector<Datum*>& list, OutputFile& file);
  void writeTranches(const std::vector<Datum*>& list);
  // Writes the plot data to `path` (the plot file's temporary name).
  void writePlotData(std::vector<Datum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad,
                     const std::string& path);
  std::string datumPlace(const Datum& d) const;

  int varType_ = 1;  // 1 SNP, 2 INDEL, 3 BOTH
  std::string varTypeText_ = "SNP";
  bool allPoly_ = false;
  double targetTiTv_ = 2.15;
  int plotSampleSize_ = 1000;
  int plotSimuSteps_ = 60;
  std::vector<std::string> annotations_;
  std::string output_;
  std::string plotFile_;
  std::string vcf_;
  std::vector<double> tranches_;
  std::string tranchesFile_;
  std::set<std::string> ignoreFilters_;
  std::vector<std::string> aggregatePaths_;
  std::vector<std::pair<std::string, std::string>> resourcePairs_;
  VBEMParams params_;
  std::vector<Contig> contigs_;
  std::map<std::string, int> contigIds_;
  std::unique_ptr<JavaUtil::Random> rng_;
  std::vector<std::unique_ptr<VCFCache>> aggregateCaches_;
  std::vector<Resource> resources_;
  std::unique_ptr<VCFCache> input_;
  // Source 0 is the input, source 1 + i the aggregate file i; each in
  // genome order as merged.
  std::vector<std::vector<VariantDatum>> sourceData_;
  std::vector<VariantDatum> data_;
  std::vector<double> mean_, sigma_;  // per annotation, over the training data
};

// Collects one shard at a time; used by one walker thread.
class VarCal::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, VarCal* algo);
  ~Engine() override;

  void begin() override;
  // Collects the records that start in the window and marks them with the
  // resource records that start in it too, so each record is matched once
  // whatever the window and shard layout.
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  // Converts the priors to log10 odds and hands the shard's data over.
  Algo::Result* finish() override;

 private:
  void addLines(uint32_t windowBegin, uint32_t windowEnd, const std::vector<const VCFLine*>& lines,
                size_t source);
  bool fillDatum(VariantDatum& datum, const VCFLine& line) const;
  void markResources(uint32_t windowBegin, uint32_t windowEnd, const std::vector<size_t>& firstNew);

  VarCal* varCal_;
  std::vector<std::unique_ptr<VCFCache>> aggregates_;
  std::vector<Resource> resources_;
  std::unique_ptr<VCFCache> input_;
  std::vector<const VCFLine*> lines_;
  std::vector<VariantDatum*> window_;  // this window's data, by position
  int contigIndex_ = -1;
  std::vector<std::vector<VariantDatum>> data_;  // per source, as VarCal's
};

// One shard's data, per source.
class VarCal::Result : public Algo::Result {
 public:
  std::vector<std::vector<VariantDatum>> data;
};
