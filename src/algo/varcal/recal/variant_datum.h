#pragma once
// One variant as the recalibration sees it: its annotation values (NaN or a
// set missing flag when absent), the marks the resources gave it, and the
// score and culprit the mixture models assign.

#include <cmath>
#include <cstdint>
#include <vector>

class MultivariateGaussian;

struct Datum {
  double prior = 2.0;  // Phred while collecting, log10 odds after the shard
  double lod = 0.0;
  MultivariateGaussian* nearest = nullptr;  // k-means assignment
  int culprit = -1;                         // worst annotation, -1 when none
  std::vector<double> values;
  // Bit i set: value i missing. While empty, a NaN value counts as missing.
  std::vector<bool> missing;

  virtual ~Datum() = default;
  Datum() = default;
  Datum(const Datum&) = default;
  Datum& operator=(const Datum&) = default;
  Datum(Datum&&) = default;
  Datum& operator=(Datum&&) = default;

  virtual void resize(int n) {
    values.resize(static_cast<size_t>(n), 0.0);
    missing.resize(static_cast<size_t>(n), true);
  }

  bool isMissing(size_t i) const {
    return missing.empty() ? std::isnan(values[i]) : static_cast<bool>(missing[i]);
  }
};

struct VariantDatum : Datum {
  bool known = false;
  bool truth = false;
  bool training = false;
  bool bad = false;
  bool ti = false;
  bool snp = false;
  bool outlier = false;
  bool aggre = false;
  int cc = 0;                 // matching consensus resource records
  uint16_t alleleTypes = 1;   // 1 SNP, 2 indel, 4 MNP among the ALTs
  uint16_t nalt = 1;
  double qual = 0.0;
  int pos = 0;                // 0-based
  int refLen = 0;
  int contig = -1;            // index in the reference contig list
};

// The model settings, copied whole by each mixture model.
struct VBEMParams {
  double shrinkage = 1.0;
  double dirichlet = 0.001;
  double prior_counts = 20.0;
  double max_mq = 0.0;
  int max_gaussians = 8;
  int max_neg_gaussians = 2;
  int kmeans_iter = 100;
  int max_iter = 150;
  int min_iter = 2;
  int min_training_variants = 1000;
  int iter_for_marginal = 20;
  int iter_for_marginal_mode = 0;
  double std_thresh = 10.0;
  double prob_tol = 0.002;
  double min_accept_lod = -2000.0;
  double bad_lod_thresh = -5.0;
  int consistent = 0;
  int partsize = 131072;
  // Least variance of a fitted component in any dimension, in the data's
  // normalised units (unit variance over the training data); 0: none.
  double min_variance = 0.01;
  // Spread of the values drawn for a missing annotation, in normalised
  // units: the same when the data are prepared for training and when a
  // datum is scored, so that a datum lacking a value scores as it trained.
  double missing_sd = 0.1;
};
