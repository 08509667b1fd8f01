#pragma once
// Detection power of the somatic callers: for a read depth n, the least
// number of supporting reads at which a log-odds score (base-10) reaches
// its threshold, and the binomial chance of seeing at least that many, with
// a linear weight on the count just below the boundary so that the power
// grows smoothly with depth.
//
// Notation: e the per-read error rate, f a contamination fraction, T a LOD
// threshold, x an allele fraction. The objects fill their per-depth arrays
// once in init() and are read-only afterwards: any number of threads may
// then query them at once.

#include <cstdint>
#include <vector>

// The least alt count k of the tumour test at depth n (LOD of a variant at
// fraction k/n against one at min(f, k/n) reaching T) into `count`, and its
// interpolation weight into `weight` (0 for k = 0). No count reaches T:
// `count` = -1 and `weight` is left as it was. Depth 0 gives -1.
void calcMinAltCount(int n, int& count, double& weight, double e, double f, double T);

// Power of the normal test at depth n: the chance that a homozygous
// reference normal reaches LOD T against a heterozygous alternative.
double calcNormalPower(int n, double e, double T);

class PowerCalculator {
 public:
  // Fills the least counts and weights of depths [0, N).
  void init(int N, double e, double f, double T, double s);
  // Power at depth n (n >= 0) for allele fraction x; depths of N or more
  // are computed on the spot. `s` weighs the error term of the alt chance.
  double calcPower(int n, double x) const;

 private:
  double e_ = 0, f_ = 0, T_ = 0, s_ = 0;
  std::vector<int> minCount_;
  std::vector<double> weight_;
};

// Tumour power per depth at one fixed allele fraction.
class TumorPowerTable {
 public:
  void init(int N, double e, double f, double T, double x, double errorTerm);
  double power(int n) const;

 private:
  double compute(int n) const;
  double e_ = 0, f_ = 0, T_ = 0, x_ = 0;
  bool errorTerm_ = false;
  std::vector<double> power_;
};

// Normal power per depth for one normal LOD threshold.
class NormalPowerTable {
 public:
  void init(int N, double e, double T);
  double power(int n) const;

 private:
  double e_ = 0, T_ = 0;
  std::vector<double> power_;
};
