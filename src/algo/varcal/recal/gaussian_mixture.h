#pragma once
// The recalibration's density model: a mixture of Gaussians fitted by
// variational-Bayes expectation maximisation (random means refined by
// k-means, random covariances), re-estimated by maximum likelihood from the
// last responsibilities, then used to score data in log10 space. Every
// component's variance in every dimension is kept at or above
// params.min_variance after each maximisation. A datum with missing
// annotations is scored by averaging over Gaussian draws (spread
// params.missing_sd) of the missing values.
//
// Typical use (one thread drives the model; its loops run in parts of
// `partsize` data as tasks on the pool):
//   GaussianMixtureModel good(K, dim, params, &rng, pool, "good model");
//   good.fit(positive);
//   good.evaluateData(all, false);      // lod = log10 likelihood
//   bad.fit(negative);
//   bad.evaluateData(scored, true);     // lod = prior + good - bad
//   if (!good.isValid() || !bad.isValid()) fail(good.errorText() ...);
//   findCulprit(scored, good, bad);
//
// Every random draw comes from the borrowed generator, in an order fixed by
// the data, never by the schedule: results are identical for any thread
// count and with no pool. Parts' sums are combined in part order, so their
// last bits depend on `partsize`.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/recal/gaussian.h"
#include "algo/varcal/recal/variant_datum.h"
#include "base/message.h"

namespace JavaUtil {
class Random;
}
class thread_coop;

class GaussianMixtureModel {
 public:
  // Copies `params`; borrows `rng` and `pool` (null: every part runs on the
  // calling thread). `name` starts every error text. Throws
  // std::invalid_argument for K < 1, dim < 1, max_iter < 1,
  // iter_for_marginal < 1, partsize < 1 or kmeans_iter < 0.
  GaussianMixtureModel(int K, int dim, const VBEMParams& params, JavaUtil::Random* rng,
                       thread_coop* pool = nullptr, std::string name = "GaussianMixtureModel");
  virtual ~GaussianMixtureModel();
  GaussianMixtureModel(const GaussianMixtureModel&) = delete;
  GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

  // Random start, k-means, the EM loop and the final re-estimate. A
  // component whose covariance cannot be repaired leaves the model invalid
  // (the fit stops there). An error thrown by a step (a part task included)
  // reaches the caller as std::runtime_error starting with the model's name;
  // the model is then invalid too.
  void fit(const std::vector<Datum*>& data);
  // Scores every datum: negative false sets `lod` to the log10 likelihood;
  // negative true turns the good model's `lod` into prior + good - bad.
  // A NaN score leaves the model invalid and stops the scoring. Errors as
  // for fit. Both throw std::invalid_argument, before anything else, for a
  // datum with fewer values or missing flags than the model's dimension.
  void evaluateData(const std::vector<Datum*>& data, bool negative);

  bool isValid() const { return valid; }
  // Why the model is invalid; empty while it is valid.
  const std::string& errorText() const { return errorText_; }
  const std::string& name() const { return name_; }
  // Index, in the list of the failing loop, of the first datum that could
  // not be scored (SIZE_MAX when none).
  size_t firstBadDatum() const { return firstBadDatum_.load(); }
  // Covariances repaired (a ridge added) so they could be inverted.
  int repairs() const { return repairs_; }

  // The steps, public for tests and tools. fit copies the data's values
  // into rows once and runs every step on them.
  void initRandomModel(const DataRows& x, int iterations);
  // Sets kmeansNearest[i] to the component whose mean is nearest row i
  // (-1 when no distance is below DBL_MAX).
  void kmeansAssign(const DataRows& x);
  // Each component's mean becomes the mean of the rows assigned to it (a
  // fresh random mean when none is).
  void kmeansUpdate(const DataRows& x);
  void kmeans(const DataRows& x, int n);
  void EStep(const DataRows& x);
  // Both use the responsibilities (and the sums the E step made of them)
  // of the last E step, which must have run on the same rows.
  void MStep(const DataRows& x);
  double updateMixtureWeights();
  void evaluateModelParam(const DataRows& x);
  void precomputeForEvaluation();
  double evaluateDatum(Datum& d, JavaUtil::Random& r) const;
  double evaluateDatumMarginalized(Datum& d, JavaUtil::Random& r) const;
  double evaluateDatumInOneDimension(const Datum& d, int annotation) const;
  void print(FILE* f) const;

  int numGaussians;
  int dim;
  VBEMParams params;
  GaussVector empiricalMu;      // prior mean: zero
  GaussMatrix empiricalSigma;   // prior scale: identity / 200
  std::vector<BayesianMultivariateGaussian*> gaussians;  // owned by `owned_`
  std::vector<double> mixtureWeightLog10;
  Responsibilities responsibility;  // of the last E step
  PartMoments responsibilityMoments;  // their first moments, for the M step
  std::vector<int> kmeansNearest;   // of the last k-means assignment
  bool evaluated = false;
  std::atomic<bool> valid{true};  // only ever cleared; parts read it between data
  JavaUtil::Random* rng;
  thread_coop* pool;
  // Progress lines and model dumps; null keeps the model quiet.
  FILE* trace = message_stream();

 private:
  void invalidate(const std::string& why);
  // Marks the model invalid when component k's last precompute failed.
  bool checkComponent(size_t k, const char* step);
  void evaluateDataPart(const std::vector<Datum*>& data, size_t begin, size_t end, bool negative,
                        JavaUtil::Random& r);
  void fitSteps(const std::vector<Datum*>& data, const DataRows& x);
  // Throws std::invalid_argument for a datum with fewer values (or, when it
  // has flags, fewer missing flags) than annotations.
  void checkShapes(const std::vector<Datum*>& data) const;
  // Records datum i as the first bad one of a parallel loop.
  void noteBadDatum(size_t i);

  std::atomic<size_t> firstBadDatum_{SIZE_MAX};
  ComponentDensities densities_;  // of the current E step
  int iteration_ = -1;  // of the EM loop, for messages
  int repairs_ = 0;     // covariance repairs over the model's life

  std::vector<std::unique_ptr<BayesianMultivariateGaussian>> owned_;
  std::string name_;
  std::string errorText_;
};

// Names each datum's culprit: the non-missing annotation whose
// one-dimensional good-minus-bad log10 density is lowest (-1 when none).
// Runs on the good model's pool in parts of its partsize (cut finer when
// they are few); draws nothing.
void findCulprit(const std::vector<Datum*>& data, const GaussianMixtureModel& good,
                 const GaussianMixtureModel& bad);
